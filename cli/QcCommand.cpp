#include <cmath>
#include <cstdio>
#include <memory>

#include "cli/Commands.hpp"
#include "history/HtmlReport.hpp"
#include "history/Limits.hpp"
#include "history/QcHistory.hpp"
#include "history/TrendPlot.hpp"

namespace quellix::cli {

namespace {

struct QcArgs {
  std::string database;
  std::optional<std::string> since, csv, trend, html;
  bool json = false;
  std::vector<std::string> limitTexts;
};

// The figures the table shows, with their headings and formats.
struct Column {
  const char *heading;
  const char *path;
  const char *format;
};
constexpr Column kColumns[] = {
    {"FWHM Mn (eV)", "energyResolution.fwhmMnKa_eV", "%.1f"},
    {"Mn measured", "energyResolution.fwhmMnKaFano_eV", "%.1f"},
    {"Fiori P/B (10 eV)", "fioriPB.per10eV", "%.2f"},
    {"inv. holes", "inverseHoleCount.value", "%.2f"},
    {"solid angle (sr)", "solidAngle.value_sr", "%.4f"},
};

std::string cell(const records::Json &row, const Column &c) {
  for (const records::Figure &f : records::allFigures()) {
    if (f.path != c.path) continue;
    const std::optional<double> v = records::figureIn(row, f);
    if (!v) return "-";
    char text[64];
    std::snprintf(text, sizeof text, c.format, *v);
    return text;
  }
  return "-";
}

std::string padded(const std::string &text, std::size_t width, bool right) {
  if (text.size() >= width) return text;
  const std::string fill(width - text.size(), ' ');
  return right ? fill + text : text + fill;
}

std::string table(const std::vector<records::Json> &rows) {
  std::vector<std::vector<std::string>> cells;
  std::vector<std::string> heading = {"acquired", "name", "thickness (nm)"};
  for (const Column &c : kColumns) heading.push_back(c.heading);
  cells.push_back(heading);
  for (const records::Json &row : rows) {
    std::vector<std::string> line;
    line.push_back(row["acquired"].is_string() ? row["acquired"].get<std::string>() : "-");
    line.push_back(row["name"].is_string() ? row["name"].get<std::string>() : "");
    char thickness[32] = "-";
    if (row["thickness_nm"].is_number())
      std::snprintf(thickness, sizeof thickness, "%.1f", row["thickness_nm"].get<double>());
    line.push_back(thickness);
    for (const Column &c : kColumns) line.push_back(cell(row, c));
    cells.push_back(line);
  }
  std::vector<std::size_t> widths(heading.size(), 0);
  for (const auto &line : cells)
    for (std::size_t i = 0; i < line.size(); ++i) widths[i] = std::max(widths[i], line[i].size());
  std::string text;
  for (const auto &line : cells) {
    for (std::size_t i = 0; i < line.size(); ++i)
      text += (i ? "  " : "") + padded(line[i], widths[i], i >= 2);
    text += "\n";
  }
  return text;
}

// Files of other channel widths are compared here, so the Fiori ratio is
// given per 10 eV of background only: its per-channel value, errors and
// uncertainty stay in the JSON.
bool inCsv(const records::Figure &f) {
  return f.analysis != "fioriPB" || f.path.compare(0, 16, "fioriPB.per10eV") == 0 ||
         f.path.compare(0, 12, "fioriPB.niK.") == 0;
}

std::string csv(const std::vector<records::Json> &rows) {
  std::vector<const records::Figure *> figures;
  for (const records::Figure &f : records::allFigures())
    if (inCsv(f)) figures.push_back(&f);
  std::string text = "file,name,acquired,recorded,microscope,detector,thickness_nm";
  for (const records::Figure *f : figures) text += "," + f->column;
  text += "\n";
  for (const records::Json &row : rows) {
    for (const char *key : {"file", "name", "acquired", "recorded", "microscope", "detector"})
      text += (std::string(key) == "file" ? "" : ",") +
              (row[key].is_string() ? records::csvText(row[key].get<std::string>()) : "");
    text += "," + (row["thickness_nm"].is_number() ? row["thickness_nm"].dump() : "");
    for (const records::Figure *f : figures) {
      const std::optional<double> v = records::figureIn(row, *f);
      const records::Json value = v ? records::figureValue(*v) : records::Json(nullptr);
      text += "," + (value.is_number()   ? value.dump()
                     : value.is_string() ? value.get<std::string>()
                                         : "");
    }
    text += "\n";
  }
  return text;
}

// "YYYY-MM-DD", or a whole time "YYYY-MM-DDTHH:MM:SS".
void checkDate(const std::string &date) {
  double seconds = 0.0;
  int y, m, d;
  char tail;
  const bool day =
      date.size() == 10 && std::sscanf(date.c_str(), "%4d-%2d-%2d%c", &y, &m, &d, &tail) == 3;
  if (!day && !history::secondsOf(date, seconds))
    throw UsageError("--since " + date + ": expected a date YYYY-MM-DD or YYYY-MM-DDTHH:MM:SS");
}

void runQc(Tool &tool, const QcArgs &a) {
  std::vector<history::Limit> limits;
  for (const std::string &text : a.limitTexts) limits.push_back(history::parseLimit(text));
  if (a.since) checkDate(*a.since);
  if (a.json && a.csv) throw UsageError("--json and --csv: choose one");
  if (a.csv) Tool::checkOutput(*a.csv, OutputKind::Csv);
  if (a.trend) {
    const std::size_t dot = a.trend->find_last_of('.');
    if (dot == std::string::npos || a.trend->substr(dot) != ".svg")
      throw UsageError("--trend writes SVG: " + *a.trend + " does not end in .svg");
    Tool::checkOutput(*a.trend, OutputKind::Svg);
  }
  if (a.html) Tool::checkOutput(*a.html, OutputKind::Html);
  history::QcHistory database(a.database, history::QcHistory::Mode::Read);
  std::vector<history::Recording> recordings;
  std::vector<records::Json> rows = database.rows(a.since, &recordings);

  if (!limits.empty()) {
    const std::optional<std::size_t> at = history::latestEvaluation(recordings);
    if (!at) {
      tool.message("limit failed: " + a.database + ": no evaluation to check\n");
      tool.raiseStatus(kLimitFailed);
    } else {
      records::Json &latest = rows[*at];
      const std::vector<history::LimitOutcome> outcomes = history::checkLimits(latest, limits);
      latest["limits"] = history::limitsJson(outcomes);
      const std::string file = latest["file"].is_string() ? latest["file"].get<std::string>() : "";
      for (const history::LimitOutcome &o : outcomes) {
        if (o.pass) continue;
        tool.message(history::limitFailure(file, o) + "\n");
        tool.raiseStatus(kLimitFailed);
      }
    }
  }
  if (a.trend) Tool::writeOutput(*a.trend, history::plotTrend(rows, limits));
  if (a.csv) Tool::writeOutput(*a.csv, csv(rows));
  if (a.html) Tool::writeOutput(*a.html, history::htmlReport(a.database, rows, recordings, limits));
  if (a.json)
    tool.print(records::jsonText(records::Json(rows), 2) + "\n");
  else if (!a.csv)
    tool.print(table(rows));
}

}  // namespace

void addQcCommand(CLI::App &app, Tool &tool) {
  auto args = std::make_shared<QcArgs>();
  auto *qc = app.add_subcommand(
      "qc", "Show the QC history that niox --record keeps, in acquisition order");
  qc->add_option("DB", args->database, "QC history (SQLite)")->required();
  qc->add_option("--since", args->since, "Only evaluations acquired on or after this date");
  qc->add_option("--csv", args->csv, "Write the history as CSV, one row per evaluation");
  qc->add_flag("--json", args->json, "Print the history as a JSON array");
  qc->add_option("--trend", args->trend,
                 "Draw the figures against acquisition time as an SVG file");
  qc->add_option("--html", args->html,
                 "Write a self-contained HTML page: per detector, the latest evaluation against "
                 "the limits, the trend and the evaluations");
  qc->add_option("--limit", args->limitTexts,
                 "A QC limit on the latest evaluation, FIGURE OP NUMBER; drawn on --trend")
      ->expected(1)
      ->take_all();
  qc->callback([&tool, args] { runQc(tool, *args); });
}

}  // namespace quellix::cli
