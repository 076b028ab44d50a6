#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <memory>

#include "cli/Commands.hpp"
#include "history/ControlChart.hpp"
#include "history/HtmlReport.hpp"
#include "history/Limits.hpp"
#include "history/QcHistory.hpp"
#include "history/TableColumns.hpp"
#include "history/TrendPlot.hpp"

namespace quellix::cli {

namespace {

struct QcArgs {
  std::string database;
  std::optional<std::string> since, csv, trend, html;
  bool json = false;
  std::vector<std::string> limitTexts;
  // Which rows, and taking one out.
  std::optional<std::string> detector, microscope, reason;
  std::optional<long long> retire;
  bool withRetired = false;
  // Control charts.
  std::optional<std::size_t> baseline;
  std::optional<std::string> baselineUntil;
  std::vector<std::string> chartTexts;
  std::string rules = "1";
  bool byDetector = false;
  // Copying the whole history to another.
  std::optional<std::string> copyTo;
};

using Column = history::TableColumn;
constexpr const auto &kColumns = history::kTableColumns;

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

// The rules broken on a row for the CSV: "energyResolution.fwhmMnKa_eV 1;
// fioriPB.per10eV 2", empty for none.
std::string rulesField(const records::Json &row) {
  const auto it = row.find("rules");
  if (it == row.end()) return "";
  std::string text;
  for (const records::Json &broken : *it)
    text += (text.empty() ? "" : "; ") + broken["figure"].get<std::string>() + " " +
            std::to_string(broken["rule"].get<int>());
  return text;
}

// The run rules broken on a row: "FWHM Mn 1, Fiori P/B 2"; "-" for none.
std::string rulesCell(const records::Json &row) {
  const auto it = row.find("rules");
  if (it == row.end() || !it->is_array() || it->empty()) return "-";
  std::string text;
  for (const records::Json &broken : *it) {
    std::string name = broken["figure"].get<std::string>();
    for (const Column &c : kColumns)
      if (name == c.path) name = c.heading;
    text += (text.empty() ? "" : ", ") + name + " " + std::to_string(broken["rule"].get<int>());
  }
  return text;
}

std::vector<std::string> tableHeading(bool ruled) {
  std::vector<std::string> heading = {"id", "acquired", "detector", "name", "thickness (nm)"};
  for (const Column &c : kColumns) heading.push_back(c.heading);
  if (ruled) heading.push_back("rules broken");
  return heading;
}

std::vector<std::string> tableLine(const records::Json &row, bool ruled) {
  std::vector<std::string> line = factCells(row);
  char thickness[32] = "-";
  if (row["thickness_nm"].is_number())
    std::snprintf(thickness, sizeof thickness, "%.1f", row["thickness_nm"].get<double>());
  line.push_back(thickness);
  for (const Column &c : kColumns) line.push_back(cell(row, c));
  if (ruled) line.push_back(rulesCell(row));
  return line;
}

// The columns are as wide as their widest cell, so the cells are kept,
// not the rows they came from: end to end in one text, since a string a
// cell would cost more than its text on a long history.
class TableCells {
 public:
  void add(const std::vector<std::string> &line) {
    if (widths_.empty()) widths_.assign(line.size(), 0);
    for (std::size_t i = 0; i < line.size() && i < widths_.size(); ++i) {
      widths_[i] = std::max(widths_[i], line[i].size());
      text_ += line[i];
      ends_.push_back(text_.size());
    }
    for (std::size_t i = line.size(); i < widths_.size(); ++i) ends_.push_back(text_.size());
  }

  std::string text() const {
    std::string out;
    std::size_t start = 0;
    for (std::size_t k = 0; k < ends_.size(); ++k) {
      const std::size_t i = k % widths_.size();
      out += (i ? "  " : "") +
             padded(text_.substr(start, ends_[k] - start), widths_[i], i == 0 || i >= kFactCells);
      if (i + 1 == widths_.size()) out += "\n";
      start = ends_[k];
    }
    return out;
  }

 private:
  std::string text_;
  std::vector<std::size_t> ends_, widths_;
};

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

std::vector<const records::Figure *> csvFigures() {
  std::vector<const records::Figure *> figures;
  for (const records::Figure &f : records::allFigures())
    if (inCsv(f)) figures.push_back(&f);
  return figures;
}

std::string csvHeading(const std::vector<const records::Figure *> &figures, bool withRules) {
  std::string text =
      "id,file,name,acquired,recorded,detector,microscope,detector_type,operator,"
      "note,retired,retired_reason,thickness_nm";
  for (const char *analysis : kCsvErrorAnalyses) text += std::string(",") + analysis + "_error";
  for (const records::Figure *f : figures) text += "," + f->column;
  if (withRules) text += ",rules";
  return text + "\n";
}

std::string csvLine(const records::Json &row, const std::vector<const records::Figure *> &figures,
                    bool withRules) {
  std::string text = csvFacts(row);
  for (const records::Figure *f : figures) {
    const std::optional<double> v = records::figureIn(row, *f);
    const records::Json value = v ? records::figureValue(*v) : records::Json(nullptr);
    text += "," + (value.is_number()   ? value.dump()
                   : value.is_string() ? value.get<std::string>()
                                       : "");
  }
  if (withRules) text += "," + records::csvText(rulesField(row));
  return text + "\n";
}

// `value` as a dump of it would lay it out `depth` levels in.
std::string indentedJson(const records::Json &value, int depth) {
  const std::string text = records::jsonText(value, 2);
  const std::string margin(static_cast<std::size_t>(2 * depth), ' ');
  std::string indented;
  indented.reserve(text.size() + text.size() / 8);
  for (const char c : text) {
    indented += c;
    if (c == '\n') indented += margin;
  }
  return indented;
}

// One element of the array `qc --json` prints, `depth` levels in, laid
// out as the whole array's dump would lay it out.
std::string jsonElement(const records::Json &row, bool first, int depth) {
  return (first ? "[\n" : ",\n") + std::string(static_cast<std::size_t>(2 * depth), ' ') +
         indentedJson(row, depth);
}

// What the trend and the page draw from a row: its texts and the figures
// of the trend, the table and the limits, without the rest of its tree.
std::vector<const records::Figure *> drawnFigures(
    const std::vector<history::Limit> &limits, const std::vector<history::ChartRequest> &charted) {
  std::vector<std::string> paths = history::trendFigures();
  for (const Column &c : kColumns) paths.push_back(c.path);
  for (const history::Limit &l : limits) paths.push_back(l.figure.path);
  for (const history::ChartRequest &r : charted) paths.push_back(r.figure.path);
  std::vector<const records::Figure *> figures;
  for (const records::Figure &f : records::allFigures())
    if (std::find(paths.begin(), paths.end(), f.path) != paths.end()) figures.push_back(&f);
  return figures;
}

records::Json drawnRow(const records::Json &row,
                       const std::vector<const records::Figure *> &figures) {
  records::Json slim;
  for (const char *key :
       {"id", "file", "name", "acquired", "microscope", "detector", "retired", "thickness_nm"})
    slim[key] = row[key];
  for (const records::Figure *f : figures) {
    const std::optional<double> v = records::figureIn(row, *f);
    if (v) records::setFigure(slim, *f, *v);
  }
  return slim;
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

// Each detector's latest evaluation, as indices into `recordings`, in the
// order of the detectors' names; a retired one is never a detector's
// latest, even when shown.
std::vector<std::size_t> latestRows(const std::vector<history::Recording> &recordings) {
  std::vector<history::Recording> current;
  std::vector<std::size_t> rowOf;
  for (std::size_t i = 0; i < recordings.size(); ++i) {
    if (recordings[i].retired) continue;
    current.push_back(recordings[i]);
    rowOf.push_back(i);
  }
  std::vector<std::size_t> latest;
  for (const std::size_t at : history::latestPerDetector(current)) latest.push_back(rowOf[at]);
  return latest;
}

// The limits on each detector's latest evaluation, checked as its row
// passes and told once all are checked, in the detectors' order.
class LatestLimits {
 public:
  LatestLimits(const std::vector<history::Limit> &limits,
               const std::vector<history::Recording> &recordings)
      : limits_(limits),
        order_(limits.empty() ? std::vector<std::size_t>() : latestRows(recordings)) {
    for (const std::size_t at : order_) checks_[at];
  }
  bool noneToCheck() const { return !limits_.empty() && order_.empty(); }
  // The row's "limits", or null when it is no detector's latest.
  records::Json check(std::size_t index, const records::Json &row) {
    const auto it = checks_.find(index);
    if (it == checks_.end()) return nullptr;
    it->second.file = textOf(row, "file", "");
    it->second.detector = textOf(row, "detector", history::kUnnamedDetector);
    it->second.outcomes = history::checkLimits(row, limits_);
    return history::limitsJson(it->second.outcomes);
  }
  void tell(Tool &tool) const {
    for (const std::size_t at : order_) {
      const Check &c = checks_.at(at);
      for (const history::LimitOutcome &o : c.outcomes) {
        if (o.pass) continue;
        tool.message(history::limitFailure(c.file, o) + " (detector " + c.detector + ")\n");
        tool.raiseStatus(kLimitFailed);
      }
    }
  }

 private:
  struct Check {
    std::string file, detector;
    std::vector<history::LimitOutcome> outcomes;
  };
  const std::vector<history::Limit> &limits_;
  std::vector<std::size_t> order_;
  std::map<std::size_t, Check> checks_;
};

// Control charts: --baseline or --baseline-until, --chart, --rules.

bool chartsAsked(const QcArgs &a) { return a.baseline || a.baselineUntil || !a.chartTexts.empty(); }

// The rules are checked on the figures with a limit or named by --chart;
// the table's figures are charted too, for their drift.
std::vector<history::ChartRequest> chartRequests(const QcArgs &a,
                                                 const std::vector<history::Limit> &limits) {
  std::vector<records::Figure> named;
  for (const std::string &name : a.chartTexts) named.push_back(history::chartedFigure(name));
  return history::chartRequests(limits, named);
}

// The rules broken on each flagged row, by its index.
std::map<std::size_t, records::Json> rulesByRow(
    const std::vector<history::DetectorCharts> &charts) {
  std::map<std::size_t, records::Json> rules;
  for (const history::DetectorCharts &detector : charts)
    for (const history::FigureChart &figure : detector.figures)
      for (const history::FlaggedPoint &p : figure.flags)
        rules[p.row].push_back({{"figure", figure.figure.path},
                                {"rule", p.rule},
                                {"text", history::ruleText(p.rule)}});
  return rules;
}

// A key of a row, null where it has none.
records::Json keyOf(const records::Json &row, const char *key) {
  const auto it = row.find(key);
  return it == row.end() ? records::Json(nullptr) : *it;
}

std::string detectorOf(const records::Json &row) {
  const auto it = row.find("detector");
  return it != row.end() && it->is_string() ? it->get<std::string>() : "";
}

// Retired rows hold when and why.
bool isRetired(const records::Json &row) {
  const auto it = row.find("retired");
  return it != row.end() && (it->is_object() || (it->is_boolean() && it->get<bool>()));
}

// Rule 1 on a detector's latest evaluation fails as a limit does; the
// others only flag, unless --rules all.
void checkLatestRules(Tool &tool, const std::vector<records::Json> &rows,
                      const std::vector<history::Recording> &recordings,
                      const std::vector<history::DetectorCharts> &charts, bool allRules) {
  for (const history::DetectorCharts &detector : charts) {
    std::vector<std::size_t> at;
    std::vector<history::Recording> theirs;
    for (std::size_t r = 0; r < rows.size(); ++r)
      if (!isRetired(rows[r]) && detectorOf(rows[r]) == detector.detector) {
        at.push_back(r);
        theirs.push_back(recordings[r]);
      }
    const std::optional<std::size_t> latest = history::latestEvaluation(theirs);
    if (!latest) continue;
    const records::Json &row = rows[at[*latest]];
    const records::Json file = keyOf(row, "file");
    for (const history::FigureChart &figure : detector.figures)
      for (const history::FlaggedPoint &p : figure.flags) {
        if (p.row != at[*latest] || (p.rule != 1 && !allRules)) continue;
        tool.message(
            history::ruleBroken(file.is_string() ? file.get<std::string>() : "", figure, p) + "\n");
        tool.raiseStatus(kLimitFailed);
      }
  }
}

// Under the table: per detector its baseline, and per figure the mean,
// sigma, drift and how many points broke a rule.
std::string chartsFooter(const std::vector<history::DetectorCharts> &charts) {
  std::string text;
  for (const history::DetectorCharts &detector : charts) {
    text += "\ndetector " + (detector.detector.empty() ? "unnamed" : detector.detector) + ": " +
            std::to_string(detector.rows.size()) + " dated evaluations";
    if (detector.baselineEnd)
      text += ", baseline the first " + std::to_string(detector.baselineEnd);
    text += "\n";
    for (const history::FigureChart &f : detector.figures) {
      if (f.drift.points == 0 && f.baselinePoints == 0) continue;
      std::string name = f.figure.path;
      const char *format = "%.4g";
      for (const Column &c : kColumns)
        if (name == c.path) name = c.heading, format = c.format;
      text += "  " + name + ":";
      if (std::isfinite(f.mean))
        text += " mean " + history::chartNumber(f.mean, format) + ", sigma " +
                history::chartNumber(f.sigma, "%.3g") + ";";
      text += " drift " + history::chartNumber(f.drift.per30Days, "%+.3g") + " +/- " +
              history::chartNumber(f.drift.standardError, "%.2g") + " per 30 days";
      if (f.checked) text += "; " + std::to_string(f.flags.size()) + " rule(s) broken";
      text += "\n";
    }
  }
  return text;
}

// The rows are visited as they come from the database: the table keeps its
// cells, the CSV its text, the JSON is printed as it goes, and the trend,
// the page and the control charts keep the figures they draw. The charts
// need every row before the first is shown, so with them the rows are
// visited twice.
void streamRows(Tool &tool, const QcArgs &a, const std::vector<history::Limit> &limits,
                history::QcHistory &database) {
  const history::RowFilter filter = rowFilter(a);
  const std::vector<history::Recording> recordings = database.recordings(filter);
  LatestLimits latest(limits, recordings);
  if (latest.noneToCheck()) {
    tool.message("limit failed: " + database.name() + ": no evaluation to check\n");
    tool.raiseStatus(kLimitFailed);
  }
  const bool charted = chartsAsked(a);
  const std::vector<history::ChartRequest> requests =
      charted ? chartRequests(a, limits) : std::vector<history::ChartRequest>();
  const std::vector<const records::Figure *> drawnOnes = drawnFigures(limits, requests);
  std::vector<records::Json> drawn;
  std::vector<history::DetectorCharts> charts;
  std::map<std::size_t, records::Json> rules, limitsOf;
  if (charted) {
    std::size_t index = 0;
    database.forEachRow(filter, [&](records::Json &&row, const history::Recording &) {
      const records::Json checked = latest.check(index, row);
      if (!checked.is_null()) limitsOf[index] = checked;
      drawn.push_back(drawnRow(row, drawnOnes));
      ++index;
    });
    latest.tell(tool);
    charts =
        history::controlCharts(drawn, history::Baseline{a.baseline, a.baselineUntil}, requests);
    rules = rulesByRow(charts);
    checkLatestRules(tool, drawn, recordings, charts, a.rules == "all");
  }
  const bool tableOut = !a.json && !a.csv;
  TableCells cells;
  if (tableOut) cells.add(tableHeading(!rules.empty()));
  const std::vector<const records::Figure *> figures = csvFigures();
  std::string csvOut = a.csv ? csvHeading(figures, charted) : "";
  const bool keepDrawn = (a.trend || a.html) && !charted;
  const int depth = charted ? 2 : 1;
  if (a.json && charted) tool.print("{\n  \"evaluations\": ");
  std::size_t index = 0;
  database.forEachRow(filter, [&](records::Json &&row, const history::Recording &) {
    if (charted) {
      const auto checked = limitsOf.find(index);
      if (checked != limitsOf.end()) row["limits"] = checked->second;
      const auto broken = rules.find(index);
      if (broken != rules.end()) row["rules"] = broken->second;
    } else {
      records::Json checked = latest.check(index, row);
      if (!checked.is_null()) row["limits"] = std::move(checked);
    }
    if (tableOut) cells.add(tableLine(row, !rules.empty()));
    if (a.csv) csvOut += csvLine(row, figures, charted);
    if (a.json) tool.print(jsonElement(row, index == 0, depth));
    if (keepDrawn) drawn.push_back(drawnRow(row, drawnOnes));
    ++index;
  });
  if (!charted) latest.tell(tool);
  if (a.json && charted)
    tool.print((index == 0 ? std::string("[]") : std::string("\n  ]")) +
               ",\n  \"charts\": " + indentedJson(history::chartsJson(drawn, charts), 1) + "\n}\n");
  else if (a.json)
    tool.print(index == 0 ? "[]\n" : "\n]\n");
  if (a.trend)
    Tool::writeOutput(*a.trend, history::plotTrend(drawn, limits, charts, {a.byDetector}));
  if (a.csv) Tool::writeOutput(*a.csv, csvOut);
  if (a.html)
    Tool::writeOutput(*a.html, history::htmlReport(database.name(), drawn, recordings, limits,
                                                   charted ? &charts : nullptr));
  if (tableOut) tool.print(cells.text() + chartsFooter(charts));
}

// Every row, retired ones too, into the other history in one transaction;
// a row whose identity is there is not added again.
void copyHistory(Tool &tool, const QcArgs &a) {
  const bool others = a.since || a.csv || a.trend || a.html || a.json || !a.limitTexts.empty() ||
                      a.detector || a.microscope || a.reason || a.retire || a.withRetired ||
                      a.baseline || a.baselineUntil || !a.chartTexts.empty() || a.byDetector;
  if (others) throw UsageError("--copy-to copies the whole history: it takes no other option");
  history::QcHistory source(a.database, history::QcHistory::Mode::Read);
  history::QcHistory destination(*a.copyTo, history::QcHistory::Mode::Append);
  const history::CopyOutcome copied = source.copyTo(destination);
  tool.print("copied " + std::to_string(copied.added) + " evaluation" +
             (copied.added == 1 ? "" : "s") + " from " + source.name() + " to " +
             destination.name() + "; " + std::to_string(copied.present) + " there already\n");
}

void runQc(Tool &tool, const QcArgs &a) {
  if (a.copyTo) return copyHistory(tool, a);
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
  if (a.html) Tool::checkOutput(*a.html, OutputKind::Html);
  if (a.retire) return retireEvaluation(tool, a);
  history::QcHistory database(a.database, history::QcHistory::Mode::Read);
  streamRows(tool, a, limits, database);
}

void addChartOptions(CLI::App &qc, QcArgs &args) {
  auto *baseline = qc.add_option("--baseline", args.baseline,
                                 "Control charts: each detector's first N evaluations (20 or more) "
                                 "set each figure's mean and sigma");
  auto *until = qc.add_option("--baseline-until", args.baselineUntil,
                              "Control charts: those acquired up to this date set the baseline");
  baseline->excludes(until);
  qc.add_option("--chart", args.chartTexts,
                "A figure whose later evaluations are checked against the run rules (besides "
                "those with a limit)")
      ->expected(1)
      ->take_all();
  qc.add_option("--rules", args.rules,
                "Which broken run rules on a detector's latest evaluation fail: 1 (beyond 3 "
                "sigma) or all")
      ->check(CLI::IsMember({"1", "all"}));
  qc.add_flag("--by-detector", args.byDetector,
              "--trend draws one panel set a detector, not one line a detector");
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
  qc->add_option("DB", args->database,
                 "QC history: an SQLite file, or a PostgreSQL server's connection URI "
                 "(postgresql://...)")
      ->required();
  qc->add_option("--copy-to", args->copyTo,
                 "Copy every evaluation of DB, retired ones too, to this history (a file or a "
                 "server), in one transaction; those there already are not copied again");
  qc->add_option("--since", args->since, "Only evaluations acquired on or after this date");
  qc->add_option("--csv", args->csv, "Write the history as CSV, one row per evaluation");
  qc->add_flag("--json", args->json, "Print the history as a JSON array");
  qc->add_option("--trend", args->trend,
                 "Draw the figures against acquisition time as an SVG file");
  qc->add_option("--html", args->html,
                 "Write a self-contained HTML page: per detector, the latest evaluation against "
                 "the limits and bands, the control charts, the trend and the evaluations");
  qc->add_option(
        "--limit", args->limitTexts,
        "A QC limit on each detector's latest evaluation, FIGURE OP NUMBER; drawn on --trend")
      ->expected(1)
      ->take_all();
  addSelectionFlags(*qc, *args);
  addChartOptions(*qc, *args);
  qc->callback([&tool, args] { runQc(tool, *args); });
}

}  // namespace quellix::cli
