#include "history/TrendPlot.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <map>
#include <utility>

#include "history/ControlChart.hpp"
#include "plots/Svg.hpp"

namespace quellix::history {

namespace {

// One figure a panel, each with its own limits and band.
struct Panel {
  const char *title;
  const char *path;  // figure path
  const char *label;
};

const Panel kPanels[] = {
    {"FWHM at Mn K\u03b1 (eV)", "energyResolution.fwhmMnKa_eV", "fixed factor 0.926"},
    {"FWHM at Mn K\u03b1 (eV)", "energyResolution.fwhmMnKaFano_eV",
     "from the measured Ni K\u03b1 width"},
    {"FWHM at Mn K\u03b1 (eV)", "energyResolution.fwhmMnKaFit_eV",
     "from the Ni K\u03b1 fit on its background"},
    // Per 10 eV of background, so that a change of channel width is no step.
    {"Fiori P/B", "fioriPB.per10eV", "per 10 eV of background"},
    {"Inverse hole count", "inverseHoleCount.value", "Ni K / Mo K"},
    {"Solid angle (sr)", "solidAngle.value_sr", "collection angle"},
    {"Energy calibration offset (eV)", "calibration.offset_eV", "measured - expected"},
    {"O K\u03b1 / Ni K\u03b1 (net counts)", "lowEnergy.oKToNiKa.value",
     "hydrocarbon absorbs it, ice hardly"},
    {"Ni L / Ni K\u03b1 (net counts)", "lowEnergy.niLToNiKa.value",
     "ice and hydrocarbon absorb it"},
};

// One colour a detector, in the order they first appear.
const char *const kColours[] = {"#3182bd", "#31a354", "#756bb1", "#e6550d",
                                "#636363", "#17becf", "#bcbd22", "#8c564b"};

constexpr int kWidth = 820, kPanelHeight = 190, kLeft = 90, kRight = 30, kTop = 40, kGap = 50;
constexpr const char *kOutsideColour = "#de2d26";

using plots::niceStep;
using plots::numberText;
using plots::xmlText;

const records::Figure *figureAt(const std::string &path) {
  for (const records::Figure &f : records::allFigures())
    if (f.path == path) return &f;
  return nullptr;
}

bool passes(const Limit &l, double v) {
  return l.op == "<="   ? v <= l.limit
         : l.op == ">=" ? v >= l.limit
         : l.op == "<"  ? v < l.limit
                        : v > l.limit;
}

}  // namespace

std::vector<std::string> trendFigures() {
  std::vector<std::string> paths;
  for (const Panel &panel : kPanels) paths.push_back(panel.path);
  return paths;
}

bool secondsOf(const std::string &time, double &seconds) {
  int y, mo, d, h, mi, s;
  char tail;
  if (std::sscanf(time.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%c", &y, &mo, &d, &h, &mi, &s, &tail) != 6)
    return false;
  // Days from the civil date (proleptic Gregorian), March-based years.
  const int yy = mo <= 2 ? y - 1 : y;
  const int era = (yy >= 0 ? yy : yy - 399) / 400;
  const int yoe = yy - era * 400;
  const int doy = (153 * (mo + (mo > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  const double days = era * 146097.0 + doe - 719468.0;
  seconds = days * 86400.0 + h * 3600.0 + mi * 60.0 + s;
  return true;
}

namespace {

// Each row's acquisition time in seconds; NaN for a row without one.
std::vector<double> acquisitionSeconds(const std::vector<records::Json> &rows) {
  std::vector<double> times;
  for (const records::Json &row : rows) {
    double t = 0.0;
    times.push_back(row["acquired"].is_string() && secondsOf(row["acquired"], t)
                        ? t
                        : std::numeric_limits<double>::quiet_NaN());
  }
  return times;
}

struct TimeAxis {
  double t0 = 0.0, t1 = 0.0;
};

// The acquisitions' span, padded a little; a minute around a single one.
TimeAxis timeAxis(const std::vector<double> &times) {
  TimeAxis a{std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity()};
  for (const double t : times) {
    if (std::isnan(t)) continue;
    a.t0 = std::min(a.t0, t);
    a.t1 = std::max(a.t1, t);
  }
  if (!(a.t0 <= a.t1)) a.t0 = a.t1 = 0.0;
  const double pad = a.t1 - a.t0 < 60.0 ? 30.0 : 0.04 * (a.t1 - a.t0);
  a.t0 -= pad;
  a.t1 += pad;
  return a;
}

// The rows one panel set draws: all, or one detector's.
using RowSet = std::vector<std::size_t>;

std::string detectorOf(const records::Json &row) {
  const auto it = row.find("detector");
  return it != row.end() && it->is_string() ? it->get<std::string>() : "";
}

// The dated rows of each detector, in the order they first appear.
std::vector<std::pair<std::string, RowSet>> detectorRows(const std::vector<records::Json> &rows,
                                                         const std::vector<double> &times) {
  std::vector<std::pair<std::string, RowSet>> groups;
  for (std::size_t r = 0; r < rows.size(); ++r) {
    if (std::isnan(times[r])) continue;
    const std::string name = detectorOf(rows[r]);
    auto it = std::find_if(groups.begin(), groups.end(),
                           [&name](const auto &g) { return g.first == name; });
    if (it == groups.end()) it = groups.insert(groups.end(), {name, {}});
    it->second.push_back(r);
  }
  return groups;
}

// A panel with neither a point (finite or not) nor a limit is left out.
std::vector<const Panel *> panelsToDraw(const std::vector<records::Json> &rows,
                                        const std::vector<std::pair<std::string, RowSet>> &groups,
                                        const std::vector<Limit> &limits) {
  std::vector<const Panel *> drawn;
  for (const Panel &panel : kPanels) {
    bool data = false;
    const records::Figure *figure = figureAt(panel.path);
    for (const auto &group : groups)
      for (std::size_t k = 0; figure && !data && k < group.second.size(); ++k) {
        const std::optional<double> v = records::figureIn(rows[group.second[k]], *figure);
        data = v && !std::isnan(*v);
      }
    for (const Limit &l : limits) data = data || l.figure.path == panel.path;
    if (data) drawn.push_back(&panel);
  }
  return drawn;
}

struct Point {
  double t, y;
  std::size_t row;
  // Where thinning let this point stand for others of its pixel column.
  std::size_t flaggedAlike = 0, outsideAlike = 0, beyondAlike = 0;
};

// What one panel draws: per detector its dated points (infinite ones too,
// drawn at the edge), its band and the points that broke a rule; the
// limits; and the value range the finite points, limits and bands decide,
// in whole tick steps.
struct DetectorSeries {
  std::string detector;
  const char *colour;
  std::vector<Point> points;
  const FigureChart *chart = nullptr;  // with a band where it has a mean and sigma
};

struct PanelData {
  std::vector<DetectorSeries> series;
  std::vector<const Limit *> limits;
  double lo = std::numeric_limits<double>::infinity(), hi = -lo, step = 1.0;
};

const FigureChart *chartOf(const std::vector<DetectorCharts> &charts, const std::string &detector,
                           const std::string &path) {
  for (const DetectorCharts &c : charts) {
    if (c.detector != detector) continue;
    for (const FigureChart &f : c.figures)
      if (f.figure.path == path) return &f;
  }
  return nullptr;
}

bool hasBand(const FigureChart *c) {
  return c && std::isfinite(c->mean) && std::isfinite(c->sigma);
}

PanelData panelData(const Panel &panel, const std::vector<records::Json> &rows,
                    const std::vector<double> &times,
                    const std::vector<std::pair<std::string, RowSet>> &groups,
                    const std::vector<Limit> &limits, const std::vector<DetectorCharts> &charts,
                    std::size_t firstColour) {
  PanelData d;
  const records::Figure *figure = figureAt(panel.path);
  for (std::size_t g = 0; g < groups.size(); ++g) {
    DetectorSeries series{groups[g].first,
                          kColours[(firstColour + g) % (sizeof kColours / sizeof *kColours)],
                          {},
                          chartOf(charts, groups[g].first, panel.path)};
    for (const std::size_t r : groups[g].second) {
      const std::optional<double> v = figure ? records::figureIn(rows[r], *figure) : std::nullopt;
      if (!v || std::isnan(*v)) continue;
      series.points.push_back({times[r], *v, r});
      if (!std::isfinite(*v)) continue;
      d.lo = std::min(d.lo, *v);
      d.hi = std::max(d.hi, *v);
    }
    if (hasBand(series.chart)) {
      d.lo = std::min(d.lo, series.chart->mean - 3.0 * series.chart->sigma);
      d.hi = std::max(d.hi, series.chart->mean + 3.0 * series.chart->sigma);
    }
    d.series.push_back(std::move(series));
  }
  for (const Limit &l : limits) {
    if (l.figure.path != panel.path) continue;
    d.limits.push_back(&l);
    d.lo = std::min(d.lo, l.limit);
    d.hi = std::max(d.hi, l.limit);
  }
  if (!(d.lo <= d.hi)) d.lo = 0.0, d.hi = 1.0;
  if (d.hi - d.lo <= 1e-12 * std::max(1.0, std::fabs(d.hi))) {
    const double half = std::max(std::fabs(d.hi) * 0.05, 1e-9);
    d.lo -= half;
    d.hi += half;
  }
  // Room above the data for the legend.
  d.hi += 0.3 * (d.hi - d.lo);
  d.step = niceStep(d.hi - d.lo, 4);
  d.lo = std::floor(d.lo / d.step) * d.step;
  d.hi = std::ceil(d.hi / d.step) * d.step;
  return d;
}

// Where a panel stands and how its values and times map onto it.
struct PanelFrame {
  int top, bottom, plotWidth;
  TimeAxis time;
  double lo, hi;
  double x(double t) const { return kLeft + (t - time.t0) / (time.t1 - time.t0) * plotWidth; }
  double y(double v) const { return bottom - (v - lo) / (hi - lo) * kPanelHeight; }
};

std::string frameAndTicks(const Panel &panel, const PanelFrame &f, double step) {
  std::string svg = "<text x=\"" + std::to_string(kLeft) + "\" y=\"" + std::to_string(f.top - 8) +
                    "\" font-size=\"13\" font-weight=\"bold\">" + xmlText(panel.title) +
                    "<tspan font-weight=\"normal\" fill=\"#444\" dx=\"8\">" + xmlText(panel.label) +
                    "</tspan></text>\n";
  svg += "<rect x=\"" + std::to_string(kLeft) + "\" y=\"" + std::to_string(f.top) + "\" width=\"" +
         std::to_string(f.plotWidth) + "\" height=\"" + std::to_string(kPanelHeight) +
         "\" fill=\"none\" stroke=\"#444\"/>\n";
  const int decimals = std::max(0, static_cast<int>(-std::floor(std::log10(step))));
  for (double v = f.lo; v <= f.hi + step * 0.5; v += step) {
    const double yy = f.y(v);
    svg += "<line x1=\"" + std::to_string(kLeft - 4) + "\" x2=\"" + std::to_string(kLeft) +
           "\" y1=\"" + numberText("%.1f", yy) + "\" y2=\"" + numberText("%.1f", yy) +
           "\" stroke=\"#444\"/><line x1=\"" + std::to_string(kLeft) + "\" x2=\"" +
           std::to_string(kLeft + f.plotWidth) + "\" y1=\"" + numberText("%.1f", yy) + "\" y2=\"" +
           numberText("%.1f", yy) + "\" stroke=\"#eee\"/>\n";
    svg += "<text x=\"" + std::to_string(kLeft - 8) + "\" y=\"" + numberText("%.1f", yy + 4) +
           "\" text-anchor=\"end\">" +
           numberText(("%." + std::to_string(decimals) + "f").c_str(), v) + "</text>\n";
  }
  // Time ticks: the first and last acquisition, and the middle.
  const double fractions[] = {0.04 / 1.08, 0.5, 1.04 / 1.08};
  const char *anchors[] = {"start", "middle", "end"};
  for (int k = 0; k < 3; ++k) {
    const double t = f.time.t0 + fractions[k] * (f.time.t1 - f.time.t0);
    const std::time_t whole = static_cast<std::time_t>(std::llround(t));
    std::tm utc{};
    gmtime_r(&whole, &utc);
    char label[32];
    std::strftime(label, sizeof label, "%Y-%m-%d %H:%M", &utc);
    svg += "<text x=\"" + numberText("%.1f", f.x(t)) + "\" y=\"" + std::to_string(f.bottom + 16) +
           "\" text-anchor=\"" + anchors[k] + "\" fill=\"#444\">" + label + "</text>\n";
  }
  return svg;
}

std::string limitLines(const std::vector<const Limit *> &limits, const PanelFrame &f) {
  std::string svg;
  for (const Limit *l : limits) {
    const double yy = f.y(l->limit);
    svg += "<line x1=\"" + std::to_string(kLeft) + "\" x2=\"" +
           std::to_string(kLeft + f.plotWidth) + "\" y1=\"" + numberText("%.1f", yy) + "\" y2=\"" +
           numberText("%.1f", yy) + "\" stroke=\"" + kOutsideColour +
           "\" stroke-dasharray=\"6 4\"/>\n<text x=\"" + std::to_string(kLeft + f.plotWidth - 4) +
           "\" y=\"" + numberText("%.1f", yy - 4) + "\" text-anchor=\"end\" fill=\"" +
           kOutsideColour + "\">limit " + xmlText(l->op) + " " + xmlText(l->limitText) +
           "</text>\n";
  }
  return svg;
}

// Each detector's mean and its band of mean -/+ 3 sigma, in its colour.
std::string bands(const PanelData &d, const PanelFrame &f) {
  std::string svg;
  for (const DetectorSeries &series : d.series) {
    if (!hasBand(series.chart)) continue;
    const FigureChart &c = *series.chart;
    const double top = f.y(c.mean + 3.0 * c.sigma), bottom = f.y(c.mean - 3.0 * c.sigma);
    svg += "<rect class=\"band\" x=\"" + std::to_string(kLeft) + "\" y=\"" +
           numberText("%.1f", top) + "\" width=\"" + std::to_string(f.plotWidth) + "\" height=\"" +
           numberText("%.1f", std::max(bottom - top, 0.5)) + "\" fill=\"" + series.colour +
           "\" fill-opacity=\"0.12\"><title>" +
           xmlText((series.detector.empty() ? "unnamed" : series.detector) + ": mean " +
                   numberText("%.4g", c.mean) + ", 3 sigma " + numberText("%.3g", 3.0 * c.sigma)) +
           "</title></rect>\n<line x1=\"" + std::to_string(kLeft) + "\" x2=\"" +
           std::to_string(kLeft + f.plotWidth) + "\" y1=\"" + numberText("%.1f", f.y(c.mean)) +
           "\" y2=\"" + numberText("%.1f", f.y(c.mean)) + "\" stroke=\"" + series.colour +
           "\" stroke-opacity=\"0.5\" stroke-dasharray=\"2 3\"/>\n";
  }
  return svg;
}

std::string valueText(double v) {
  if (std::isinf(v)) return v > 0 ? "Infinity" : "-Infinity";
  return numberText("%.6g", v);
}

// A point beyond the drawn range: an arrow at the edge it passes, its
// value in a title.
std::string edgeArrow(const Point &pt, const PanelFrame &f, const std::string &what,
                      const std::string &alike) {
  const double x = f.x(pt.t);
  const bool above = pt.y > f.hi;
  const double edge = above ? f.top : f.bottom, inward = above ? 9.0 : -9.0;
  return "<g class=\"beyond\"><title>" + xmlText(what + " = " + valueText(pt.y) + alike) +
         "</title><polygon points=\"" + numberText("%.1f", x) + "," + numberText("%.1f", edge) +
         " " + numberText("%.1f", x - 5) + "," + numberText("%.1f", edge + inward) + " " +
         numberText("%.1f", x + 5) + "," + numberText("%.1f", edge + inward) + "\" fill=\"" +
         kOutsideColour + "\"/></g>\n";
}

// A ring without its colour: the rings of a line are drawn in a group that
// holds it, which keeps a long history's SVG small.
std::string ring(double x, double y, const std::string &title) {
  return "<circle cx=\"" + numberText("%.1f", x) + "\" cy=\"" + numberText("%.1f", y) +
         "\" r=\"7\"" +
         (title.empty() ? "/>\n" : "><title>" + xmlText(title) + "</title></circle>\n");
}

std::string ringGroup(const std::string &rings, const char *colour) {
  return rings.empty() ? ""
                       : std::string("<g fill=\"none\" stroke=\"") + colour +
                             "\" stroke-width=\"2\">\n" + rings + "</g>\n";
}

constexpr const char *kRuleColour = "#fd8d3c";

bool outsideAny(const std::vector<const Limit *> &limits, double v) {
  for (const Limit *l : limits)
    if (!passes(*l, v)) return true;
  return false;
}

// Each row's broken rules on this figure, as words.
std::map<std::size_t, std::string> rulesByRow(const FigureChart *chart) {
  std::map<std::size_t, std::string> rules;
  if (!chart) return rules;
  for (const FlaggedPoint &p : chart->flags) {
    std::string &text = rules[p.row];
    text += (text.empty() ? "" : "; ") + ruleText(p.rule);
  }
  return rules;
}

// More points than columns draw nothing more. A column is as many pixels
// wide as the panel has lines, so that the panel's lines together draw
// about two points a pixel column whatever their number. Each column of a
// line keeps its lowest and highest point within the drawn range, in time
// order; of the points that broke a rule, lie outside a limit or beyond
// the range above or below, it keeps one of each kind (the first flagged,
// the farthest outside, the farthest beyond) and counts the others in its
// title, so that neither a spike nor a failure is lost and the rings stay
// one a column.
std::vector<Point> thinned(const std::vector<Point> &points, const PanelFrame &f,
                           const std::vector<const Limit *> &limits,
                           const std::map<std::size_t, std::string> &rules, int columnWidth) {
  if (points.size() * static_cast<std::size_t>(columnWidth) <=
      static_cast<std::size_t>(f.plotWidth))
    return points;
  std::vector<Point> out = points;
  std::vector<bool> keep(points.size(), false);
  const std::size_t none = points.size();
  const auto columnOf = [&](double t) { return std::floor((f.x(t) - kLeft) / columnWidth); };
  // Of one kind in the column: the point kept, how far it goes, how many.
  struct Pick {
    std::size_t at;
    double reach;
    std::size_t count;
  };
  Pick lo{}, hi{}, flagged{}, outside{}, above{}, below{};
  const auto reset = [&] {
    for (Pick *k : {&lo, &hi, &flagged, &outside, &above, &below}) *k = {none, 0.0, 0};
  };
  const auto offer = [&](Pick &k, std::size_t i, double reach) {
    if (k.count++ == 0 || reach > k.reach) k.at = i, k.reach = reach;
  };
  reset();
  double column = columnOf(points[0].t);
  for (std::size_t i = 0; i <= points.size(); ++i) {
    if (i == points.size() || columnOf(points[i].t) != column) {
      for (Pick *k : {&lo, &hi, &flagged, &outside, &above, &below})
        if (k->at != none) keep[k->at] = true;
      if (flagged.at != none) out[flagged.at].flaggedAlike = flagged.count - 1;
      if (outside.at != none) out[outside.at].outsideAlike = outside.count - 1;
      if (above.at != none) out[above.at].beyondAlike = above.count - 1;
      if (below.at != none) out[below.at].beyondAlike = below.count - 1;
      if (i == points.size()) break;
      column = columnOf(points[i].t);
      reset();
    }
    const Point &pt = points[i];
    if (pt.y > f.hi) {
      offer(above, i, pt.y);
      continue;
    }
    if (!(pt.y >= f.lo)) {
      offer(below, i, -pt.y);
      continue;
    }
    offer(lo, i, -pt.y);
    offer(hi, i, pt.y);
    // The first flagged point stands for the column's others.
    if (rules.count(pt.row)) offer(flagged, i, -static_cast<double>(flagged.count));
    double past = -1.0;
    for (const Limit *l : limits)
      if (!passes(*l, pt.y)) past = std::max(past, std::fabs(pt.y - l->limit));
    if (past >= 0.0) offer(outside, i, past);
  }
  std::vector<Point> shown;
  for (std::size_t i = 0; i < out.size(); ++i)
    if (keep[i]) shown.push_back(out[i]);
  return shown;
}

std::string alikeText(std::size_t alike, const char *what) {
  return alike == 0 ? "" : " (and " + std::to_string(alike) + " more " + what + " here)";
}

// One line a detector, its points; those outside a limit ringed red, those
// that broke a rule ringed orange, those beyond the range as edge arrows;
// and a legend of the detectors with points. Crowded series are thinned.
std::string seriesAndLegend(const Panel &panel, const PanelData &d, const PanelFrame &f) {
  std::string svg;
  int legendRow = 0;
  int columnWidth = 0;
  for (const DetectorSeries &series : d.series) columnWidth += series.points.empty() ? 0 : 1;
  columnWidth = std::max(columnWidth, 1);
  for (const DetectorSeries &series : d.series) {
    std::string line;
    const std::map<std::size_t, std::string> rules = rulesByRow(series.chart);
    const std::vector<Point> shown = thinned(series.points, f, d.limits, rules, columnWidth);
    // Where points crowd, the line alone shows them.
    const bool dots = series.points.size() * 4 <= static_cast<std::size_t>(f.plotWidth);
    const bool crowded = shown.size() < series.points.size();
    std::size_t inside = 0;
    for (const Point &pt : shown)
      if (pt.y >= f.lo && pt.y <= f.hi) {
        // Whole pixels across: a column of a crowded line is one pixel wide.
        line += numberText(crowded ? "%.0f" : "%.1f", f.x(pt.t)) + "," +
                numberText("%.1f", f.y(pt.y)) + " ";
        ++inside;
      }
    if (inside > 1)
      svg += "<polyline points=\"" + line + "\" fill=\"none\" stroke=\"" + series.colour +
             "\" stroke-width=\"1.5\"/>\n";
    std::string outsideRings, ruleRings;
    for (const Point &pt : shown) {
      const bool outside = outsideAny(d.limits, pt.y);
      const auto flagged = rules.find(pt.row);
      if (pt.y < f.lo || pt.y > f.hi) {
        svg += edgeArrow(pt, f, panel.path, alikeText(pt.beyondAlike, "beyond the range"));
        continue;
      }
      const double x = f.x(pt.t), y = f.y(pt.y);
      if (dots)
        svg += "<circle cx=\"" + numberText("%.1f", x) + "\" cy=\"" + numberText("%.1f", y) +
               "\" r=\"3.5\" fill=\"" + series.colour + "\"/>\n";
      if (outside)
        outsideRings += ring(
            x, y,
            pt.outsideAlike == 0 ? "" : "outside a limit" + alikeText(pt.outsideAlike, "outside"));
      if (flagged != rules.end())
        ruleRings += ring(x, y, flagged->second + alikeText(pt.flaggedAlike, "flagged"));
    }
    svg += ringGroup(outsideRings, kOutsideColour) + ringGroup(ruleRings, kRuleColour);
    if (series.points.empty()) continue;
    const int legendY = f.top + 16 + legendRow++ * 16;
    svg += "<circle cx=\"" + std::to_string(kLeft + 14) + "\" cy=\"" + std::to_string(legendY - 4) +
           "\" r=\"3.5\" fill=\"" + series.colour + "\"/><text x=\"" + std::to_string(kLeft + 24) +
           "\" y=\"" + std::to_string(legendY) + "\">" +
           xmlText(series.detector.empty() ? "unnamed" : series.detector) + "</text>\n";
  }
  return svg;
}

}  // namespace

std::string plotTrend(const std::vector<records::Json> &rows, const std::vector<Limit> &limits,
                      const std::vector<DetectorCharts> &charts, const TrendOptions &options) {
  const std::vector<double> times = acquisitionSeconds(rows);
  const TimeAxis time = timeAxis(times);
  const std::vector<std::pair<std::string, RowSet>> detectors = detectorRows(rows, times);
  // The panel sets: one for all detectors, or one a detector.
  struct PanelSet {
    std::string heading;
    std::vector<std::pair<std::string, RowSet>> groups;
    std::size_t firstColour;
  };
  std::vector<PanelSet> sets;
  if (options.byDetector && !detectors.empty())
    for (std::size_t g = 0; g < detectors.size(); ++g)
      sets.push_back({"Detector " + (detectors[g].first.empty() ? "unnamed" : detectors[g].first),
                      {detectors[g]},
                      g});
  else
    sets.push_back({"", detectors, 0});

  std::string body;
  int y = kTop;
  bool anyPanel = false;
  for (const PanelSet &set : sets) {
    const std::vector<const Panel *> drawn = panelsToDraw(rows, set.groups, limits);
    if (!set.heading.empty()) {
      body += "<text x=\"" + std::to_string(kLeft) + "\" y=\"" + std::to_string(y + 14) +
              "\" font-size=\"14\" font-weight=\"bold\">" + xmlText(set.heading) + "</text>\n";
      y += 30;
    }
    for (const Panel *panel : drawn) {
      const PanelData d =
          panelData(*panel, rows, times, set.groups, limits, charts, set.firstColour);
      const int top = y + 10;
      const PanelFrame frame{top, top + kPanelHeight, kWidth - kLeft - kRight, time, d.lo, d.hi};
      body += frameAndTicks(*panel, frame, d.step);
      body += bands(d, frame);
      body += limitLines(d.limits, frame);
      body += seriesAndLegend(*panel, d, frame);
      y += kPanelHeight + kGap;
      anyPanel = true;
    }
  }
  if (!anyPanel) {
    body += "<text x=\"" + std::to_string(kLeft) + "\" y=\"" + std::to_string(kTop + 30) +
            "\">No evaluation with an acquisition time holds a figure to draw</text>\n";
    y += kPanelHeight + kGap;
  }
  const int height = y + 20;
  std::string svg =
      "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" + std::to_string(kWidth) +
      "\" height=\"" + std::to_string(height) + "\" viewBox=\"0 0 " + std::to_string(kWidth) + " " +
      std::to_string(height) +
      "\" font-family=\"sans-serif\" font-size=\"12\">\n"
      "<rect width=\"100%\" height=\"100%\" fill=\"white\"/>\n"
      "<text x=\"" +
      std::to_string(kLeft) +
      "\" y=\"22\" font-size=\"15\">NiOx QC history against acquisition time</text>\n";
  svg += body;
  svg += "</svg>\n";
  return svg;
}

}  // namespace quellix::history
