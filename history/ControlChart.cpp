#include "history/ControlChart.hpp"

#include <cmath>
#include <cstdio>
#include <limits>
#include <map>

#include "history/TableColumns.hpp"
#include "history/TrendPlot.hpp"
#include "plots/Svg.hpp"

namespace quellix::history {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// d2 for moving ranges of two: the mean range over sigma.
constexpr double kD2 = 1.128;
constexpr double kSecondsPer30Days = 30.0 * 86400.0;

// A retired row holds when and why it was retired.
bool retired(const records::Json &row) {
  const auto it = row.find("retired");
  return it != row.end() && (it->is_object() || (it->is_boolean() && it->get<bool>()));
}

struct Dated {
  std::size_t row;
  double t;
};

// Per detector, its dated and unretired rows, in the order given (which is
// acquisition order); detectors in order of first appearance.
std::vector<std::pair<std::string, std::vector<Dated>>> byDetector(
    const std::vector<records::Json> &rows) {
  std::vector<std::pair<std::string, std::vector<Dated>>> groups;
  std::map<std::string, std::size_t> at;
  for (std::size_t r = 0; r < rows.size(); ++r) {
    const records::Json &row = rows[r];
    double t = 0.0;
    const auto acquired = row.find("acquired");
    if (retired(row) || acquired == row.end() || !acquired->is_string() ||
        !secondsOf(acquired->get<std::string>(), t))
      continue;
    const auto detector = row.find("detector");
    const std::string name =
        detector != row.end() && detector->is_string() ? detector->get<std::string>() : "";
    const auto [it, added] = at.emplace(name, groups.size());
    if (added) groups.push_back({name, {}});
    groups[it->second].second.push_back({r, t});
  }
  return groups;
}

std::string shown(const std::string &detector) { return detector.empty() ? "unnamed" : detector; }

// Refused even when the history is empty.
void checkBaseline(const Baseline &baseline) {
  if (baseline.count && *baseline.count < kMinBaseline)
    throw ChartUsageError("--baseline " + std::to_string(*baseline.count) + ": a baseline needs " +
                          std::to_string(kMinBaseline) + " evaluations or more");
  if (baseline.until && !dateBound(*baseline.until))
    throw ChartUsageError("--baseline-until " + *baseline.until +
                          ": expected a date YYYY-MM-DD or YYYY-MM-DDTHH:MM:SS");
}

std::size_t baselineEnd(const std::string &detector, const std::vector<Dated> &dated,
                        const Baseline &baseline) {
  std::size_t end = 0;
  if (baseline.count) {
    if (dated.size() < *baseline.count)
      throw ChartUsageError("--baseline " + std::to_string(*baseline.count) + ": detector " +
                            shown(detector) + " has only " + std::to_string(dated.size()) +
                            " dated evaluations");
    end = *baseline.count;
  } else if (baseline.until) {
    const std::optional<double> bound = dateBound(*baseline.until);
    while (end < dated.size() && dated[end].t < *bound) ++end;
    if (end < kMinBaseline)
      throw ChartUsageError("--baseline-until " + *baseline.until + ": detector " +
                            shown(detector) + " has " + std::to_string(end) +
                            " evaluations acquired by then; a baseline needs " +
                            std::to_string(kMinBaseline) + " or more");
  }
  return end;
}

// Mean, and sigma from the mean moving range of consecutive values.
void meanAndSigma(const std::vector<double> &values, FigureChart &chart) {
  chart.baselinePoints = values.size();
  chart.mean = chart.sigma = kNaN;
  if (values.size() < 2) return;
  double sum = 0.0, ranges = 0.0;
  for (std::size_t i = 0; i < values.size(); ++i) {
    sum += values[i];
    if (i) ranges += std::fabs(values[i] - values[i - 1]);
  }
  chart.mean = sum / static_cast<double>(values.size());
  chart.sigma = ranges / static_cast<double>(values.size() - 1) / kD2;
}

struct Value {
  std::size_t row;
  double v;
};

// The side of the mean beyond `k` sigma: +1 above, -1 below, 0 neither.
int sideBeyond(double v, const FigureChart &c, double k) {
  if (v > c.mean + k * c.sigma) return 1;
  if (v < c.mean - k * c.sigma) return -1;
  return 0;
}

// `need` of the last `window` values up to i beyond k sigma on the side
// of value i, which is itself beyond; just after the baseline the window
// is shorter, so two points beyond 2 sigma there are already two of three.
bool brokenWindow(const std::vector<Value> &values, std::size_t i, const FigureChart &c,
                  std::size_t window, std::size_t need, double k) {
  const int side = sideBeyond(values[i].v, c, k);
  if (side == 0 || i + 1 < need) return false;
  std::size_t beyond = 0;
  for (std::size_t j = i + 1 < window ? 0 : i + 1 - window; j <= i; ++j)
    if (sideBeyond(values[j].v, c, k) == side) ++beyond;
  return beyond >= need;
}

void runRules(const std::vector<Value> &later, FigureChart &chart) {
  if (!std::isfinite(chart.mean) || !std::isfinite(chart.sigma)) return;
  for (std::size_t i = 0; i < later.size(); ++i) {
    const bool broken[] = {
        brokenWindow(later, i, chart, 1, 1, 3.0), brokenWindow(later, i, chart, 3, 2, 2.0),
        brokenWindow(later, i, chart, 5, 4, 1.0), brokenWindow(later, i, chart, 8, 8, 0.0)};
    for (int rule = 1; rule <= 4; ++rule)
      if (broken[rule - 1]) chart.flags.push_back({later[i].row, rule, later[i].v});
  }
}

Drift drift(const std::vector<Dated> &dated, const std::vector<records::Json> &rows,
            const records::Figure &figure) {
  std::vector<double> x, y;
  for (const Dated &d : dated) {
    const std::optional<double> v = records::figureIn(rows[d.row], figure);
    if (!v || !std::isfinite(*v)) continue;
    x.push_back(d.t / kSecondsPer30Days);
    y.push_back(*v);
  }
  Drift out{kNaN, kNaN, x.size()};
  if (x.size() < 2) return out;
  const double n = static_cast<double>(x.size());
  double mx = 0.0, my = 0.0;
  for (std::size_t i = 0; i < x.size(); ++i) mx += x[i], my += y[i];
  mx /= n;
  my /= n;
  double sxx = 0.0, sxy = 0.0;
  for (std::size_t i = 0; i < x.size(); ++i) {
    sxx += (x[i] - mx) * (x[i] - mx);
    sxy += (x[i] - mx) * (y[i] - my);
  }
  if (!(sxx > 0.0)) return out;
  out.per30Days = sxy / sxx;
  if (x.size() < 3) return out;
  double residuals = 0.0;
  for (std::size_t i = 0; i < x.size(); ++i) {
    const double e = y[i] - (my + out.per30Days * (x[i] - mx));
    residuals += e * e;
  }
  out.standardError = std::sqrt(residuals / (n - 2.0) / sxx);
  return out;
}

FigureChart figureChart(const std::vector<Dated> &dated, std::size_t end,
                        const std::vector<records::Json> &rows, const ChartRequest &request,
                        bool withBaseline) {
  FigureChart chart;
  chart.figure = request.figure;
  chart.checked = request.checked;
  std::vector<double> base;
  std::vector<Value> later;
  for (std::size_t i = 0; i < dated.size(); ++i) {
    const std::optional<double> v = records::figureIn(rows[dated[i].row], request.figure);
    if (!v || std::isnan(*v)) continue;
    if (i < end) {
      if (std::isfinite(*v)) base.push_back(*v);
    } else {
      later.push_back({dated[i].row, *v});
    }
  }
  meanAndSigma(withBaseline ? base : std::vector<double>{}, chart);
  if (request.checked) runRules(later, chart);
  chart.drift = drift(dated, rows, request.figure);
  return chart;
}

}  // namespace

std::vector<DetectorCharts> controlCharts(const std::vector<records::Json> &rows,
                                          const Baseline &baseline,
                                          const std::vector<ChartRequest> &requests) {
  const bool withBaseline = baseline.count || baseline.until;
  checkBaseline(baseline);
  std::vector<DetectorCharts> out;
  for (const auto &[detector, dated] : byDetector(rows)) {
    DetectorCharts charts;
    charts.detector = detector;
    for (const Dated &d : dated) charts.rows.push_back(d.row);
    charts.baselineEnd = withBaseline ? baselineEnd(detector, dated, baseline) : 0;
    for (const ChartRequest &request : requests)
      charts.figures.push_back(figureChart(dated, charts.baselineEnd, rows, request, withBaseline));
    out.push_back(std::move(charts));
  }
  return out;
}

records::Figure chartedFigure(const std::string &name, const std::string &label) {
  std::vector<const records::Figure *> leaves;
  for (const records::Figure &f : records::allFigures()) {
    if (f.path == name) return f;
    if (f.path.substr(f.path.find_last_of('.') + 1) == name) leaves.push_back(&f);
  }
  if (leaves.size() == 1) return *leaves.front();
  if (leaves.empty())
    throw ChartUsageError(label + " " + name +
                          ": no such figure (figures are named by their JSON path, e.g. "
                          "fioriPB.value)");
  std::string paths;
  for (const records::Figure *f : leaves) paths += (paths.empty() ? "" : ", ") + f->path;
  throw ChartUsageError(label + " " + name + ": a figure of several analyses: " + paths);
}

std::vector<ChartRequest> chartRequests(const std::vector<Limit> &limits,
                                        const std::vector<records::Figure> &named) {
  std::vector<ChartRequest> requests;
  const auto add = [&requests](const records::Figure &figure, bool checked) {
    for (ChartRequest &r : requests)
      if (r.figure.path == figure.path) {
        r.checked = r.checked || checked;
        return;
      }
    requests.push_back({figure, checked});
  };
  for (const TableColumn &c : kTableColumns) add(chartedFigure(c.path), false);
  for (const Limit &l : limits) add(l.figure, true);
  for (const records::Figure &f : named) add(f, true);
  return requests;
}

std::string chartNumber(double x, const char *format) {
  if (std::isinf(x)) return x > 0 ? "Infinity" : "-Infinity";
  if (std::isnan(x)) return "-";
  return plots::numberText(format, x);
}

namespace {

// A key of a row, null where it has none.
records::Json keyOf(const records::Json &row, const char *key) {
  const auto it = row.find(key);
  return it == row.end() ? records::Json(nullptr) : *it;
}

records::Json figureJson(const std::vector<records::Json> &rows, const FigureChart &f, RowIds ids) {
  records::Json flags = records::Json::array();
  for (const FlaggedPoint &p : f.flags) {
    records::Json flag = records::Json::object();
    if (ids == RowIds::Given) flag["id"] = keyOf(rows[p.row], "id");
    flag["file"] = keyOf(rows[p.row], "file");
    flag["acquired"] = keyOf(rows[p.row], "acquired");
    flag["value"] = records::figureValue(p.value);
    flag["rule"] = p.rule;
    flag["text"] = ruleText(p.rule);
    flags.push_back(std::move(flag));
  }
  return {{"figure", f.figure.path},
          {"checked", f.checked},
          {"baselinePoints", f.baselinePoints},
          {"mean", records::figureValue(f.mean)},
          {"sigma", records::figureValue(f.sigma)},
          {"drift_per30days", records::figureValue(f.drift.per30Days)},
          {"driftStandardError_per30days", records::figureValue(f.drift.standardError)},
          {"driftPoints", f.drift.points},
          {"flags", flags}};
}

}  // namespace

records::Json chartsJson(const std::vector<records::Json> &rows,
                         const std::vector<DetectorCharts> &charts, RowIds ids) {
  records::Json out = records::Json::array();
  for (const DetectorCharts &d : charts) {
    records::Json figures = records::Json::array();
    for (const FigureChart &f : d.figures) figures.push_back(figureJson(rows, f, ids));
    records::Json detector = {
        {"detector", d.detector.empty() ? records::Json(nullptr) : records::Json(d.detector)},
        {"evaluations", d.rows.size()},
        {"baselineEvaluations", d.baselineEnd}};
    if (ids == RowIds::Given) {
      records::Json baselineIds = records::Json::array(), laterIds = records::Json::array();
      for (std::size_t i = 0; i < d.rows.size(); ++i)
        (i < d.baselineEnd ? baselineIds : laterIds).push_back(keyOf(rows[d.rows[i]], "id"));
      detector["baselineIds"] = baselineIds;
      detector["laterIds"] = laterIds;
    }
    detector["figures"] = figures;
    out.push_back(std::move(detector));
  }
  return out;
}

std::string ruleBroken(const std::string &file, const FigureChart &figure,
                       const FlaggedPoint &point) {
  return "rule broken: " + file + ": " + figure.figure.path + " = " +
         chartNumber(point.value, "%.6g") + ", " + ruleText(point.rule) + " (mean " +
         chartNumber(figure.mean, "%.6g") + ", sigma " + chartNumber(figure.sigma, "%.3g") + ")";
}

std::string ruleText(int rule) {
  switch (rule) {
    case 1:
      return "rule 1: one point beyond 3 sigma";
    case 2:
      return "rule 2: two of three beyond 2 sigma on one side";
    case 3:
      return "rule 3: four of five beyond 1 sigma on one side";
    case 4:
      return "rule 4: eight in a row on one side";
    default:
      return "rule " + std::to_string(rule);
  }
}

std::optional<double> dateBound(const std::string &date) {
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
  char tail = 0;
  double seconds = 0.0;
  const bool day =
      date.size() == 10 && std::sscanf(date.c_str(), "%4d-%2d-%2d%c", &y, &mo, &d, &tail) == 3;
  const bool time =
      !day && date.size() == 19 &&
      std::sscanf(date.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%c", &y, &mo, &d, &h, &mi, &s, &tail) == 6;
  if (!day && !time) return std::nullopt;
  const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  const int days[] = {31, leap ? 29 : 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (mo < 1 || mo > 12 || d < 1 || d > days[mo - 1] || h > 23 || mi > 59 || s > 59 || h < 0 ||
      mi < 0 || s < 0)
    return std::nullopt;
  char whole[80];
  std::snprintf(whole, sizeof whole, "%04d-%02d-%02dT%02d:%02d:%02d", y, mo, d, h, mi, s);
  if (!secondsOf(whole, seconds)) return std::nullopt;
  return day ? seconds + 86400.0 : seconds + 1.0;
}

}  // namespace quellix::history
