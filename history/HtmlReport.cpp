#include "history/HtmlReport.hpp"

#include <cmath>
#include <cstdio>
#include <map>

#include "history/TableColumns.hpp"
#include "history/TrendPlot.hpp"
#include "plots/Svg.hpp"

namespace quellix::history {

namespace {

using plots::xmlText;

using Column = TableColumn;
constexpr const auto &kColumns = kTableColumns;

// Kept small for A4: the tables shrink in print rather than spill over
// the page's edge, and the trend scales to the page's width.
constexpr const char *kStyle = R"(<style>
@page { size: A4; margin: 12mm; }
body { font-family: sans-serif; font-size: 10pt; color: #111; margin: 1.5em; }
h1 { font-size: 16pt; } h2 { font-size: 13pt; margin-top: 1.6em; border-bottom: 1px solid #999; }
table { border-collapse: collapse; margin: 0.6em 0; }
th, td { border: 1px solid #bbb; padding: 2px 6px; text-align: right; }
th { background: #eee; } td.text { text-align: left; }
.pass { color: #070; font-weight: bold; } .fail { color: #fff; background: #c00; font-weight: bold; }
tr.latest td { background: #fff6d5; } td.fail { background: #c00; color: #fff; }
td.flag { outline: 2px solid #d62728; outline-offset: -2px; } td.flag small { color: #d62728; }
svg { max-width: 100%; height: auto; }
.note { color: #555; }
@media print { body { margin: 0; font-size: 8pt; } section + section { break-before: page; }
  figure, tr { break-inside: avoid; } svg { max-height: 255mm; width: auto; } }
</style>
)";

std::string textOf(const records::Json &row, const char *key) {
  const auto it = row.find(key);
  return it != row.end() && it->is_string() ? it->get<std::string>() : "";
}

std::string detectorOf(const records::Json &row) {
  const std::string name = textOf(row, "detector");
  return name.empty() ? "unnamed" : name;
}

std::string valueText(const std::optional<double> &v, const char *format) {
  if (!v) return "-";
  if (std::isnan(*v)) return "NaN";
  if (std::isinf(*v)) return *v > 0 ? "Infinity" : "-Infinity";
  return plots::numberText(format, *v);
}

std::optional<double> figureAt(const records::Json &row, const char *path) {
  for (const records::Figure &f : records::allFigures())
    if (f.path == path) return records::figureIn(row, f);
  return std::nullopt;
}

std::string latestSection(const records::Json &latest, const std::vector<LimitOutcome> &outcomes) {
  std::string html = "<p>Latest evaluation: <b>" + xmlText(textOf(latest, "name")) + "</b> (" +
                     xmlText(textOf(latest, "file")) + "), acquired " +
                     xmlText(textOf(latest, "acquired").empty() ? std::string("at no stated time")
                                                                : textOf(latest, "acquired")) +
                     ".</p>\n";
  if (outcomes.empty()) return html + "<p class=\"note\">No limits were given.</p>\n";
  html +=
      "<table "
      "class=\"limits\"><tr><th>figure</th><th>value</th><th>limit</th><th>outcome</th></tr>\n";
  for (const LimitOutcome &o : outcomes) {
    const char *verdict = o.pass ? "pass" : "fail";
    html += "<tr class=\"" + std::string(verdict) + "\"><td class=\"text\">" +
            xmlText(o.limit->figure.path) + "</td><td>" + valueText(o.value, "%.6g") + "</td><td>" +
            xmlText(o.limit->op + " " + o.limit->limitText) + "</td><td class=\"" + verdict +
            "\">" + (o.pass ? "PASS" : "FAIL") + "</td></tr>\n";
  }
  return html + "</table>\n";
}

// Flags of the run rules by row of the history and figure path.
using Flags = std::map<std::pair<std::size_t, std::string>, std::vector<int>>;

Flags flagsOf(const DetectorCharts *charts) {
  Flags flags;
  if (!charts) return flags;
  for (const FigureChart &f : charts->figures)
    for (const FlaggedPoint &p : f.flags) flags[{p.row, f.figure.path}].push_back(p.rule);
  return flags;
}

std::string chartSection(const DetectorCharts &charts, const std::vector<records::Json> &rows,
                         const std::optional<std::size_t> &latestRow) {
  std::string html =
      "<table class=\"charts\"><tr><th>figure</th><th>baseline</th><th>mean</th><th>&#963;</th>"
      "<th>band (mean &#177; 3&#963;)</th><th>latest</th><th>run rules broken</th>"
      "<th>drift per 30 days</th></tr>\n";
  for (const FigureChart &f : charts.figures) {
    const bool band = std::isfinite(f.mean) && std::isfinite(f.sigma);
    html += "<tr><td class=\"text\">" + xmlText(f.figure.path) + "</td><td>" +
            std::to_string(f.baselinePoints) + "</td><td>" + valueText(f.mean, "%.6g") +
            "</td><td>" + valueText(f.sigma, "%.3g") + "</td><td>" +
            (band ? valueText(f.mean - 3 * f.sigma, "%.6g") + " &#8211; " +
                        valueText(f.mean + 3 * f.sigma, "%.6g")
                  : std::string("-")) +
            "</td>";
    const std::optional<double> latest =
        latestRow ? records::figureIn(rows[*latestRow], f.figure) : std::nullopt;
    if (!band || !latest) {
      html += "<td>-</td>";
    } else {
      const bool inside = std::fabs(*latest - f.mean) <= 3 * f.sigma;
      html +=
          std::string("<td class=\"") + (inside ? "pass\">in band" : "fail\">outside") + "</td>";
    }
    std::string broken;
    for (const FlaggedPoint &p : f.flags)
      broken += (broken.empty() ? "" : "; ") + std::string("rule ") + std::to_string(p.rule) +
                " at " + xmlText(textOf(rows[p.row], "name"));
    html += "<td class=\"text\">" +
            (f.checked ? (broken.empty() ? "none" : broken) : "not checked") + "</td><td>" +
            valueText(f.drift.per30Days, "%.3g") + " &#177; " +
            valueText(f.drift.standardError, "%.2g") + "</td></tr>\n";
  }
  return html + "</table>\n";
}

// The figures of `row` that failed a limit, by path.
std::map<std::string, bool> failedPaths(const std::vector<LimitOutcome> &outcomes) {
  std::map<std::string, bool> failed;
  for (const LimitOutcome &o : outcomes)
    if (!o.pass) failed[o.limit->figure.path] = true;
  return failed;
}

std::string evaluationsTable(const std::vector<const records::Json *> &rows,
                             const std::vector<std::size_t> &members, std::size_t latest,
                             const std::vector<LimitOutcome> &outcomes, const Flags &flags) {
  const std::size_t first = rows.size() > kReportTableRows ? rows.size() - kReportTableRows : 0;
  std::string html;
  if (first > 0)
    html += "<p class=\"note\">The latest " + std::to_string(kReportTableRows) + " of " +
            std::to_string(rows.size()) + " evaluations; `qc --csv` lists them all.</p>\n";
  html +=
      "<table class=\"evaluations\"><thead><tr><th>acquired</th><th>name</th><th>file</th>"
      "<th>microscope</th><th>thickness (nm)</th>";
  for (const Column &c : kColumns) html += std::string("<th>") + c.heading + "</th>";
  html += "</tr></thead><tbody>\n";
  const std::map<std::string, bool> failed = failedPaths(outcomes);
  for (std::size_t i = first; i < rows.size(); ++i) {
    const records::Json &row = *rows[i];
    html += i == latest ? "<tr class=\"latest\">" : "<tr>";
    html += "<td class=\"text\">" +
            xmlText(textOf(row, "acquired").empty() ? std::string("-") : textOf(row, "acquired")) +
            "</td><td class=\"text\">" + xmlText(textOf(row, "name")) + "</td><td class=\"text\">" +
            xmlText(textOf(row, "file")) + "</td><td class=\"text\">" +
            xmlText(textOf(row, "microscope")) + "</td><td>";
    const auto thickness = row.find("thickness_nm");
    html += thickness != row.end() && thickness->is_number()
                ? plots::numberText("%.1f", thickness->get<double>())
                : "-";
    html += "</td>";
    for (const Column &c : kColumns) {
      const bool fails = i == latest && failed.count(c.path) > 0;
      const auto flagged = flags.find({members[i], c.path});
      std::string rules;
      if (flagged != flags.end())
        for (const int rule : flagged->second) rules += " R" + std::to_string(rule);
      html += std::string(fails           ? "<td class=\"fail\">"
                          : rules.empty() ? "<td>"
                                          : "<td class=\"flag\">") +
              valueText(figureAt(row, c.path), c.format) +
              (rules.empty() ? "" : " <small>" + rules.substr(1) + "</small>") + "</td>";
    }
    html += "</tr>\n";
  }
  return html + "</tbody></table>\n";
}

// The trend as inline SVG: an XML declaration is no part of HTML.
std::string inlineTrend(const std::vector<records::Json> &rows, const std::vector<Limit> &limits,
                        const std::vector<DetectorCharts> &charts) {
  std::string svg = plotTrend(rows, limits, charts);
  if (svg.compare(0, 5, "<?xml") == 0) svg.erase(0, svg.find('\n') + 1);
  return svg;
}

std::string detectorSection(const std::string &detector, const std::vector<std::size_t> &members,
                            const std::vector<records::Json> &rows,
                            const std::vector<Limit> &limits, const DetectorCharts *charts,
                            const std::optional<std::size_t> &latestRow) {
  std::vector<const records::Json *> own;
  std::vector<records::Json> copies;
  std::map<std::size_t, std::size_t> ownIndex;  // of a row of the history
  for (const std::size_t i : members) {
    ownIndex[i] = own.size();
    own.push_back(&rows[i]);
    copies.push_back(rows[i]);
  }
  // The trend draws the detector's own rows: its chart's rows are theirs.
  std::vector<DetectorCharts> ownCharts;
  if (charts) {
    DetectorCharts c = *charts;
    c.rows.clear();
    for (const std::size_t r : charts->rows)
      if (ownIndex.count(r)) c.rows.push_back(ownIndex[r]);
    for (FigureChart &f : c.figures) {
      std::vector<FlaggedPoint> flags;
      for (FlaggedPoint p : f.flags)
        if (ownIndex.count(p.row)) {
          p.row = ownIndex[p.row];
          flags.push_back(p);
        }
      f.flags = std::move(flags);
    }
    ownCharts.push_back(std::move(c));
  }
  std::string html = "<section class=\"detector\"><h2>Detector " + xmlText(detector) +
                     "</h2>\n<p>" + std::to_string(members.size()) + " evaluation" +
                     (members.size() == 1 ? "" : "s") + ".</p>\n";
  // own.size() where the detector has no latest.
  const std::size_t latest = latestRow ? ownIndex.at(*latestRow) : own.size();
  std::vector<LimitOutcome> outcomes;
  if (latest < own.size()) {
    outcomes = checkLimits(*own[latest], limits);
    html += latestSection(*own[latest], outcomes);
  }
  if (charts) html += chartSection(*charts, rows, latestRow);
  html += "<figure>" + inlineTrend(copies, limits, ownCharts) + "</figure>\n";
  html += evaluationsTable(own, members, latest, outcomes, flagsOf(charts));
  return html + "</section>\n";
}

}  // namespace

std::string htmlReport(const std::string &title, const std::vector<records::Json> &rows,
                       const std::vector<Recording> &recordings, const std::vector<Limit> &limits,
                       const std::vector<DetectorCharts> *charts) {
  // Detectors in the order they first appear, each with its rows in the
  // history's order.
  std::vector<std::string> order;
  std::map<std::string, std::vector<std::size_t>> members;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const std::string detector = detectorOf(rows[i]);
    auto &list = members[detector];
    if (list.empty()) order.push_back(detector);
    list.push_back(i);
  }
  // Each detector's latest by the rule for the latest evaluation; a
  // retired one is never a latest.
  std::vector<Recording> current;
  std::vector<std::size_t> rowOf;
  for (std::size_t i = 0; i < rows.size() && i < recordings.size(); ++i)
    if (!recordings[i].retired) {
      // Grouped as the page groups them, by the row's detector.
      Recording r = recordings[i];
      r.detector.reset();
      if (!textOf(rows[i], "detector").empty()) r.detector = textOf(rows[i], "detector");
      current.push_back(std::move(r));
      rowOf.push_back(i);
    }
  std::vector<std::size_t> latest;
  for (const std::size_t at : latestPerDetector(current)) latest.push_back(rowOf[at]);
  std::string html =
      "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">\n"
      "<meta name=\"viewport\" content=\"width=device-width\">\n<title>QC history " +
      xmlText(title) + "</title>\n" + kStyle + "</head><body>\n<h1>QC history " + xmlText(title) +
      "</h1>\n<p>" + std::to_string(rows.size()) + " evaluations, " + std::to_string(order.size()) +
      " detector" + (order.size() == 1 ? "" : "s") + ".</p>\n";
  if (rows.empty()) html += "<p>The history holds no evaluation.</p>\n";
  for (const std::string &detector : order) {
    const DetectorCharts *chart = nullptr;
    for (std::size_t c = 0; charts && c < charts->size(); ++c)
      if (((*charts)[c].detector.empty() ? "unnamed" : (*charts)[c].detector) == detector)
        chart = &(*charts)[c];
    std::optional<std::size_t> latestRow;
    for (const std::size_t at : latest)
      if (detectorOf(rows[at]) == detector) latestRow = at;
    html += detectorSection(detector, members[detector], rows, limits, chart, latestRow);
  }
  return html + "</body></html>\n";
}

}  // namespace quellix::history
