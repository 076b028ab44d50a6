#include "history/TrendPlot.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <set>

#include "plots/Svg.hpp"

namespace quellix::history {

namespace {

struct Series {
  const char *path;  // figure path
  const char *label;
  const char *colour;
};

struct Panel {
  const char *title;
  std::vector<Series> series;
};

const Panel kPanels[] = {
    {"FWHM at Mn K\u03b1 (eV)",
     {{"energyResolution.fwhmMnKa_eV", "fixed factor 0.926", "#3182bd"},
      {"energyResolution.fwhmMnKaFano_eV", "from the measured Ni K\u03b1 width", "#31a354"},
      {"energyResolution.fwhmMnKaFit_eV", "from the Ni K\u03b1 fit on its background", "#756bb1"}}},
    // Per 10 eV of background, so that a change of channel width is no step.
    {"Fiori P/B", {{"fioriPB.per10eV", "per 10 eV of background", "#3182bd"}}},
    {"Inverse hole count", {{"inverseHoleCount.value", "Ni K / Mo K", "#3182bd"}}},
    {"Solid angle (sr)", {{"solidAngle.value_sr", "collection angle", "#3182bd"}}},
    {"Energy calibration offset (eV)",
     {{"calibration.offset_eV", "measured - expected", "#3182bd"}}},
    {"O K\u03b1 / Ni K\u03b1 (net counts)",
     {{"lowEnergy.oKToNiKa.value", "hydrocarbon absorbs it, ice hardly", "#3182bd"}}},
    {"Ni L / Ni K\u03b1 (net counts)",
     {{"lowEnergy.niLToNiKa.value", "ice and hydrocarbon absorb it", "#3182bd"}}},
};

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

struct Point {
  double t, y;
};

}  // namespace

std::vector<std::string> trendFigures() {
  std::vector<std::string> paths;
  for (const Panel &panel : kPanels)
    for (const Series &series : panel.series) paths.push_back(series.path);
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

// A panel with neither a point nor a limit is left out.
std::vector<const Panel *> panelsToDraw(const std::vector<records::Json> &rows,
                                        const std::vector<double> &times,
                                        const std::vector<Limit> &limits) {
  std::vector<const Panel *> drawn;
  for (const Panel &panel : kPanels) {
    bool data = false;
    for (const Series &series : panel.series) {
      const records::Figure *figure = figureAt(series.path);
      for (std::size_t r = 0; figure && !data && r < rows.size(); ++r) {
        const std::optional<double> v = records::figureIn(rows[r], *figure);
        data = !std::isnan(times[r]) && v && std::isfinite(*v);
      }
      for (const Limit &l : limits) data = data || l.figure.path == series.path;
    }
    if (data) drawn.push_back(&panel);
  }
  return drawn;
}

// What one panel draws: each series' dated finite points, the limits on
// them, and the value range those decide, in whole tick steps.
struct PanelData {
  std::vector<std::vector<Point>> points;
  std::vector<const Limit *> limits;
  double lo = std::numeric_limits<double>::infinity(), hi = -lo, step = 1.0;
};

PanelData panelData(const Panel &panel, const std::vector<records::Json> &rows,
                    const std::vector<double> &times, const std::vector<Limit> &limits) {
  PanelData d;
  d.points.resize(panel.series.size());
  for (std::size_t s = 0; s < panel.series.size(); ++s) {
    const records::Figure *figure = figureAt(panel.series[s].path);
    for (std::size_t r = 0; r < rows.size(); ++r) {
      const std::optional<double> v = figure ? records::figureIn(rows[r], *figure) : std::nullopt;
      if (std::isnan(times[r]) || !v || !std::isfinite(*v)) continue;
      d.points[s].push_back({times[r], *v});
      d.lo = std::min(d.lo, *v);
      d.hi = std::max(d.hi, *v);
    }
    for (const Limit &l : limits) {
      if (l.figure.path != panel.series[s].path) continue;
      d.limits.push_back(&l);
      d.lo = std::min(d.lo, l.limit);
      d.hi = std::max(d.hi, l.limit);
    }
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
                    "</text>\n";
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

bool outsideAny(const std::vector<const Limit *> &limits, const std::string &path, double v) {
  for (const Limit *l : limits)
    if (l->figure.path == path && !passes(*l, v)) return true;
  return false;
}

// More points than pixel columns draw nothing more: each column keeps its
// lowest and highest point, in time order, and every point outside a limit
// (one of those that fall on one pixel), so that neither a spike nor a
// failure is lost.
std::vector<Point> thinned(const std::vector<Point> &points, const PanelFrame &f,
                           const std::vector<const Limit *> &limits, const std::string &path) {
  if (points.size() <= static_cast<std::size_t>(f.plotWidth)) return points;
  std::vector<bool> keep(points.size(), false);
  std::size_t lo = 0, hi = 0;
  double column = std::floor(f.x(points[0].t));
  std::set<double> outsidePixels;  // of the column
  for (std::size_t i = 0; i <= points.size(); ++i) {
    if (i == points.size() || std::floor(f.x(points[i].t)) != column) {
      keep[lo] = keep[hi] = true;
      if (i == points.size()) break;
      column = std::floor(f.x(points[i].t));
      lo = hi = i;
      outsidePixels.clear();
    }
    if (points[i].y < points[lo].y) lo = i;
    if (points[i].y > points[hi].y) hi = i;
    if (outsideAny(limits, path, points[i].y) &&
        outsidePixels.insert(std::floor(f.y(points[i].y))).second)
      keep[i] = true;
  }
  std::vector<Point> shown;
  for (std::size_t i = 0; i < points.size(); ++i)
    if (keep[i]) shown.push_back(points[i]);
  return shown;
}

// Each series' line and points, those outside a limit ringed, and a legend
// naming only the series with points.
std::string seriesAndLegend(const Panel &panel, const PanelData &d, const PanelFrame &f) {
  std::string svg;
  int legendRow = 0;
  for (std::size_t s = 0; s < panel.series.size(); ++s) {
    const Series &series = panel.series[s];
    std::string line;
    const std::vector<Point> shown = thinned(d.points[s], f, d.limits, series.path);
    // Where points crowd, the line alone shows them.
    const bool dots = d.points[s].size() * 4 <= static_cast<std::size_t>(f.plotWidth);
    for (const Point &pt : shown)
      line += numberText("%.1f", f.x(pt.t)) + "," + numberText("%.1f", f.y(pt.y)) + " ";
    if (shown.size() > 1)
      svg += "<polyline points=\"" + line + "\" fill=\"none\" stroke=\"" + series.colour +
             "\" stroke-width=\"1.5\"/>\n";
    for (const Point &pt : shown) {
      const bool outside = outsideAny(d.limits, series.path, pt.y);
      if (dots)
        svg += "<circle cx=\"" + numberText("%.1f", f.x(pt.t)) + "\" cy=\"" +
               numberText("%.1f", f.y(pt.y)) + "\" r=\"3.5\" fill=\"" + series.colour + "\"/>\n";
      if (outside)
        svg += "<circle cx=\"" + numberText("%.1f", f.x(pt.t)) + "\" cy=\"" +
               numberText("%.1f", f.y(pt.y)) + "\" r=\"7\" fill=\"none\" stroke=\"" +
               kOutsideColour + "\" stroke-width=\"2\"/>\n";
    }
    if (d.points[s].empty()) continue;
    const int legendY = f.top + 16 + legendRow++ * 16;
    svg += "<circle cx=\"" + std::to_string(kLeft + 14) + "\" cy=\"" + std::to_string(legendY - 4) +
           "\" r=\"3.5\" fill=\"" + series.colour + "\"/><text x=\"" + std::to_string(kLeft + 24) +
           "\" y=\"" + std::to_string(legendY) + "\">" + xmlText(series.label) + "</text>\n";
  }
  return svg;
}

}  // namespace

std::string plotTrend(const std::vector<records::Json> &rows, const std::vector<Limit> &limits) {
  const std::vector<double> times = acquisitionSeconds(rows);
  const TimeAxis time = timeAxis(times);
  const std::vector<const Panel *> drawn = panelsToDraw(rows, times, limits);
  const int panels = static_cast<int>(drawn.size());
  const int height = kTop + std::max(panels, 1) * (kPanelHeight + kGap) + 20;

  std::string svg =
      "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" + std::to_string(kWidth) +
      "\" height=\"" + std::to_string(height) + "\" viewBox=\"0 0 " + std::to_string(kWidth) + " " +
      std::to_string(height) +
      "\" font-family=\"sans-serif\" font-size=\"12\">\n"
      "<rect width=\"100%\" height=\"100%\" fill=\"white\"/>\n"
      "<text x=\"" +
      std::to_string(kLeft) +
      "\" y=\"22\" font-size=\"15\">NiOx QC history against acquisition time</text>\n";
  if (drawn.empty())
    svg += "<text x=\"" + std::to_string(kLeft) + "\" y=\"" + std::to_string(kTop + 30) +
           "\">No evaluation with an acquisition time holds a figure to draw</text>\n";
  for (int p = 0; p < panels; ++p) {
    const Panel &panel = *drawn[static_cast<std::size_t>(p)];
    const PanelData d = panelData(panel, rows, times, limits);
    const int top = kTop + p * (kPanelHeight + kGap) + 10;
    const PanelFrame frame{top, top + kPanelHeight, kWidth - kLeft - kRight, time, d.lo, d.hi};
    svg += frameAndTicks(panel, frame, d.step);
    svg += limitLines(d.limits, frame);
    svg += seriesAndLegend(panel, d, frame);
  }
  svg += "</svg>\n";
  return svg;
}

}  // namespace quellix::history
