#include <cmath>
#include <cstdio>
#include <memory>

#include "cli/Commands.hpp"
#include "history/Limits.hpp"
#include "history/QcHistory.hpp"
#include "history/TrendPlot.hpp"

namespace quellix::cli {

namespace {

struct QcArgs {
  std::string database;
  std::optional<std::string> since, csv, trend;
  bool json = false;
  std::vector<std::string> limitTexts;
  // Which rows, and taking one out.
  std::optional<std::string> detector, microscope, reason;
  std::optional<long long> retire;
  bool withRetired = false;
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

std::string textOf(const records::Json &row, const char *key, const char *absent) {
  return row.contains(key) && row[key].is_string() ? row[key].get<std::string>() : absent;
}

// A row's recording facts as the table's first columns, left aligned.
constexpr std::size_t kFactCells = 4;
std::vector<std::string> factCells(const records::Json &row) {
  std::string name = textOf(row, "name", "");
  if (row.contains("retired") && row["retired"].is_object()) name += " (retired)";
  return {row.contains("id") && row["id"].is_number() ? row["id"].dump() : "-",
          textOf(row, "acquired", "-"), textOf(row, "detector", history::kUnnamedDetector), name};
}

std::string table(const std::vector<records::Json> &rows) {
  std::vector<std::vector<std::string>> cells;
  std::vector<std::string> heading = {"id", "acquired", "detector", "name", "thickness (nm)"};
  for (const Column &c : kColumns) heading.push_back(c.heading);
  cells.push_back(heading);
  for (const records::Json &row : rows) {
    std::vector<std::string> line = factCells(row);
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
      text += (i ? "  " : "") + padded(line[i], widths[i], i == 0 || i >= kFactCells);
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

// The recording facts of a row as CSV columns, then its thickness and each
// analysis's error text, as the database keeps them.
const char *const kCsvFacts[] = {"id",       "file",       "name",         "acquired", "recorded",
                                 "detector", "microscope", "detectorType", "operator", "note"};
const char *const kCsvErrorAnalyses[] = {"energyResolution", "inverseHoleCount", "fioriPB",
                                         "totalPB", "solidAngle"};

std::string csvFacts(const records::Json &row) {
  std::string text;
  for (const char *key : kCsvFacts) {
    if (key != kCsvFacts[0]) text += ",";
    const records::Json &v = row.contains(key) ? row[key] : records::Json(nullptr);
    text += v.is_string() ? records::csvText(v.get<std::string>()) : v.is_number() ? v.dump() : "";
  }
  const records::Json &retired = row.contains("retired") ? row["retired"] : records::Json(nullptr);
  for (const char *key : {"at", "reason"})
    text += "," + (retired.is_object() && retired[key].is_string()
                       ? records::csvText(retired[key].get<std::string>())
                       : std::string());
  text += "," + (row["thickness_nm"].is_number() ? row["thickness_nm"].dump() : "");
  for (const char *analysis : kCsvErrorAnalyses) {
    const bool error = row.contains(analysis) && row[analysis].is_object() &&
                       row[analysis].contains("error") && row[analysis]["error"].is_string();
    text += "," + (error ? records::csvText(row[analysis]["error"].get<std::string>()) : "");
  }
  return text;
}

std::string csv(const std::vector<records::Json> &rows) {
  std::vector<const records::Figure *> figures;
  for (const records::Figure &f : records::allFigures())
    if (inCsv(f)) figures.push_back(&f);
  std::string text =
      "id,file,name,acquired,recorded,detector,microscope,detector_type,operator,"
      "note,retired,retired_reason,thickness_nm";
  for (const char *analysis : kCsvErrorAnalyses) text += std::string(",") + analysis + "_error";
  for (const records::Figure *f : figures) text += "," + f->column;
  text += "\n";
  for (const records::Json &row : rows) {
    text += csvFacts(row);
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

// "YYYY-MM-DD", or a whole time "YYYY-MM-DDTHH:MM:SS", of the calendar.
void checkDate(const char *flag, const std::optional<std::string> &date) {
  if (date && !history::parseDate(*date))
    throw UsageError(std::string(flag) + " " + *date +
                     ": expected a date YYYY-MM-DD or YYYY-MM-DDTHH:MM:SS of the calendar");
}

void checkSelection(const QcArgs &a) {
  checkDate("--since", a.since);
  if (a.reason && !a.retire) throw UsageError("--reason goes with --retire ID");
  if (a.retire && (!a.reason || a.reason->empty()))
    throw UsageError("--retire " + std::to_string(*a.retire) +
                     " needs --reason TEXT: a retired evaluation keeps why");
  for (const auto &[flag, value] :
       {std::pair{"--detector", &a.detector}, std::pair{"--microscope", &a.microscope}})
    if (*value && (*value)->empty()) throw UsageError(std::string(flag) + " is empty");
}

history::RowFilter rowFilter(const QcArgs &a) {
  history::RowFilter filter;
  filter.since = a.since;
  filter.detector = a.detector;
  filter.microscope = a.microscope;
  filter.retired =
      a.withRetired ? history::RowFilter::Retired::Kept : history::RowFilter::Retired::Left;
  return filter;
}

// The row stays, marked with when and why; the command shows nothing else.
void retireEvaluation(Tool &tool, const QcArgs &a) {
  history::QcHistory database(a.database, history::QcHistory::Mode::Update);
  database.retire(*a.retire, *a.reason);
  tool.print("evaluation " + std::to_string(*a.retire) + " retired: " + *a.reason + "\n");
}

// Each detector's latest evaluation against the limits; a retired one is
// never a detector's latest, even when shown.
void checkLatestPerDetector(Tool &tool, const QcArgs &a, const std::vector<history::Limit> &limits,
                            std::vector<records::Json> &rows,
                            const std::vector<history::Recording> &recordings) {
  std::vector<history::Recording> current;
  std::vector<std::size_t> rowOf;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (rows[i].contains("retired") && rows[i]["retired"].is_object()) continue;
    current.push_back(recordings[i]);
    rowOf.push_back(i);
  }
  const std::vector<std::size_t> latest = history::latestPerDetector(current);
  if (latest.empty()) {
    tool.message("limit failed: " + a.database + ": no evaluation to check\n");
    tool.raiseStatus(kLimitFailed);
  }
  for (const std::size_t at : latest) {
    records::Json &row = rows[rowOf[at]];
    const std::vector<history::LimitOutcome> outcomes = history::checkLimits(row, limits);
    row["limits"] = history::limitsJson(outcomes);
    const std::string file = textOf(row, "file", "");
    for (const history::LimitOutcome &o : outcomes) {
      if (o.pass) continue;
      tool.message(history::limitFailure(file, o) + " (detector " +
                   textOf(row, "detector", history::kUnnamedDetector) + ")\n");
      tool.raiseStatus(kLimitFailed);
    }
  }
}

void runQc(Tool &tool, const QcArgs &a) {
  std::vector<history::Limit> limits;
  for (const std::string &text : a.limitTexts) limits.push_back(history::parseLimit(text));
  checkSelection(a);
  if (a.json && a.csv) throw UsageError("--json and --csv: choose one");
  if (a.csv) Tool::checkOutput(*a.csv, OutputKind::Csv);
  if (a.trend) {
    const std::size_t dot = a.trend->find_last_of('.');
    if (dot == std::string::npos || a.trend->substr(dot) != ".svg")
      throw UsageError("--trend writes SVG: " + *a.trend + " does not end in .svg");
    Tool::checkOutput(*a.trend, OutputKind::Svg);
  }
  if (a.retire) return retireEvaluation(tool, a);
  history::QcHistory database(a.database, history::QcHistory::Mode::Read);
  std::vector<history::Recording> recordings;
  std::vector<records::Json> rows = database.rows(rowFilter(a), &recordings);

  if (!limits.empty()) checkLatestPerDetector(tool, a, limits, rows, recordings);
  if (a.trend) Tool::writeOutput(*a.trend, history::plotTrend(rows, limits));
  if (a.csv) Tool::writeOutput(*a.csv, csv(rows));
  if (a.json)
    tool.print(records::jsonText(records::Json(rows), 2) + "\n");
  else if (!a.csv)
    tool.print(table(rows));
}

// The flags that choose rows of the history and take one out.
void addSelectionFlags(CLI::App &qc, QcArgs &args) {
  qc.add_option("--detector", args.detector,
                "Only this detector's evaluations (\"unnamed\": also those recorded without one)");
  qc.add_option("--microscope", args.microscope, "Only this microscope's evaluations");
  qc.add_flag("--with-retired", args.withRetired,
              "Show retired evaluations too, marked (retired); limits never check them");
  qc.add_option("--retire", args.retire,
                "Mark evaluation ID (the table's id) retired, kept with when and why (needs "
                "--reason)");
  qc.add_option("--reason", args.reason, "Why the evaluation --retire names is retired");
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
  qc->add_option(
        "--limit", args->limitTexts,
        "A QC limit on each detector's latest evaluation, FIGURE OP NUMBER; drawn on --trend")
      ->expected(1)
      ->take_all();
  addSelectionFlags(*qc, *args);
  qc->callback([&tool, args] { runQc(tool, *args); });
}

}  // namespace quellix::cli
