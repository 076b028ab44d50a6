#include <algorithm>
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

std::vector<std::string> tableHeading() {
  std::vector<std::string> heading = {"acquired", "name", "thickness (nm)"};
  for (const Column &c : kColumns) heading.push_back(c.heading);
  return heading;
}

std::vector<std::string> tableLine(const records::Json &row) {
  std::vector<std::string> line;
  line.push_back(row["acquired"].is_string() ? row["acquired"].get<std::string>() : "-");
  line.push_back(row["name"].is_string() ? row["name"].get<std::string>() : "");
  char thickness[32] = "-";
  if (row["thickness_nm"].is_number())
    std::snprintf(thickness, sizeof thickness, "%.1f", row["thickness_nm"].get<double>());
  line.push_back(thickness);
  for (const Column &c : kColumns) line.push_back(cell(row, c));
  return line;
}

// The columns are as wide as their widest cell, so the cells are kept,
// not the rows they came from.
std::string tableText(const std::vector<std::vector<std::string>> &cells) {
  std::vector<std::size_t> widths(cells.front().size(), 0);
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

std::vector<const records::Figure *> csvFigures() {
  std::vector<const records::Figure *> figures;
  for (const records::Figure &f : records::allFigures())
    if (inCsv(f)) figures.push_back(&f);
  return figures;
}

std::string csvHeading(const std::vector<const records::Figure *> &figures) {
  std::string text = "file,name,acquired,recorded,microscope,detector,thickness_nm";
  for (const records::Figure *f : figures) text += "," + f->column;
  return text + "\n";
}

std::string csvLine(const records::Json &row, const std::vector<const records::Figure *> &figures) {
  std::string text;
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
  return text + "\n";
}

// One element of the array `qc --json` prints, laid out as the whole
// array's dump would lay it out.
std::string jsonElement(const records::Json &row, bool first) {
  std::string text = records::jsonText(row, 2);
  std::string indented = first ? "[\n  " : ",\n  ";
  indented.reserve(text.size() + text.size() / 8);
  for (const char c : text) {
    indented += c;
    if (c == '\n') indented += "  ";
  }
  return indented;
}

// What the trend and the page draw from a row: its texts and the figures
// of the trend, the table and the limits, without the rest of its tree.
std::vector<const records::Figure *> drawnFigures(const std::vector<history::Limit> &limits) {
  std::vector<std::string> paths = history::trendFigures();
  for (const Column &c : kColumns) paths.push_back(c.path);
  for (const history::Limit &l : limits) paths.push_back(l.figure.path);
  std::vector<const records::Figure *> figures;
  for (const records::Figure &f : records::allFigures())
    if (std::find(paths.begin(), paths.end(), f.path) != paths.end()) figures.push_back(&f);
  return figures;
}

records::Json drawnRow(const records::Json &row,
                       const std::vector<const records::Figure *> &figures) {
  records::Json slim;
  for (const char *key : {"file", "name", "acquired", "microscope", "detector", "thickness_nm"})
    slim[key] = row[key];
  for (const records::Figure *f : figures) {
    const std::optional<double> v = records::figureIn(row, *f);
    if (v) records::setFigure(slim, *f, *v);
  }
  return slim;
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

// The rows are visited once, as they come from the database: the table
// keeps its cells, the CSV its text, the JSON is printed as it goes, and the
// trend and the page keep the figures they draw.
void streamRows(Tool &tool, const QcArgs &a, const std::vector<history::Limit> &limits,
                history::QcHistory &database) {
  const std::vector<history::Recording> recordings = database.recordings(a.since);
  const std::optional<std::size_t> latest =
      limits.empty() ? std::nullopt : history::latestEvaluation(recordings);
  if (!limits.empty() && !latest) {
    tool.message("limit failed: " + a.database + ": no evaluation to check\n");
    tool.raiseStatus(kLimitFailed);
  }
  const bool tableOut = !a.json && !a.csv;
  std::vector<std::vector<std::string>> cells;
  if (tableOut) cells.push_back(tableHeading());
  const std::vector<const records::Figure *> figures = csvFigures();
  std::string csvOut = a.csv ? csvHeading(figures) : "";
  std::vector<records::Json> drawn;
  const std::vector<const records::Figure *> drawnOnes = drawnFigures(limits);
  std::vector<history::Recording> drawnRecordings;
  std::size_t index = 0;
  database.forEachRow(a.since, [&](records::Json &&row, const history::Recording &recording) {
    if (latest && index == *latest) {
      const std::vector<history::LimitOutcome> outcomes = history::checkLimits(row, limits);
      row["limits"] = history::limitsJson(outcomes);
      const std::string file = row["file"].is_string() ? row["file"].get<std::string>() : "";
      for (const history::LimitOutcome &o : outcomes) {
        if (o.pass) continue;
        tool.message(history::limitFailure(file, o) + "\n");
        tool.raiseStatus(kLimitFailed);
      }
    }
    if (tableOut) cells.push_back(tableLine(row));
    if (a.csv) csvOut += csvLine(row, figures);
    if (a.json) tool.print(jsonElement(row, index == 0));
    if (a.trend || a.html) {
      drawn.push_back(drawnRow(row, drawnOnes));
      drawnRecordings.push_back(recording);
    }
    ++index;
  });
  if (a.json) tool.print(index == 0 ? "[]\n" : "\n]\n");
  if (a.trend) Tool::writeOutput(*a.trend, history::plotTrend(drawn, limits));
  if (a.csv) Tool::writeOutput(*a.csv, csvOut);
  if (a.html)
    Tool::writeOutput(*a.html, history::htmlReport(a.database, drawn, drawnRecordings, limits));
  if (tableOut) tool.print(tableText(cells));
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
  streamRows(tool, a, limits, database);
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
