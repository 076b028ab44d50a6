#include "history/TrendPlot.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>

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

std::string plotTrend(const std::vector<records::Json> &rows, const std::vector<Limit> &limits) {
  std::vector<double> times;
  for (const records::Json &row : rows) {
    double t = 0.0;
    times.push_back(row["acquired"].is_string() && secondsOf(row["acquired"], t)
                        ? t
                        : std::numeric_limits<double>::quiet_NaN());
  }
  double t0 = std::numeric_limits<double>::infinity(), t1 = -t0;
  for (const double t : times) {
    if (std::isnan(t)) continue;
    t0 = std::min(t0, t);
    t1 = std::max(t1, t);
  }
  if (!(t0 <= t1)) t0 = t1 = 0.0;
  if (t1 - t0 < 60.0) {
    t0 -= 30.0;
    t1 += 30.0;
  } else {
    const double pad = 0.04 * (t1 - t0);
    t0 -= pad;
    t1 += pad;
  }
  const int plotWidth = kWidth - kLeft - kRight;
  // A panel with neither a point nor a limit is left out.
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
  const int panels = static_cast<int>(drawn.size());
  const int height = kTop + std::max(panels, 1) * (kPanelHeight + kGap) + 20;
  const auto x = [&](double t) { return kLeft + (t - t0) / (t1 - t0) * plotWidth; };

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
    const int top = kTop + p * (kPanelHeight + kGap) + 10;
    const int bottom = top + kPanelHeight;
    // The values and the limits on them decide the range.
    std::vector<std::vector<Point>> points(panel.series.size());
    std::vector<const Limit *> panelLimits;
    double lo = std::numeric_limits<double>::infinity(), hi = -lo;
    for (std::size_t s = 0; s < panel.series.size(); ++s) {
      const records::Figure *figure = figureAt(panel.series[s].path);
      for (std::size_t r = 0; r < rows.size(); ++r) {
        const std::optional<double> v = figure ? records::figureIn(rows[r], *figure) : std::nullopt;
        if (std::isnan(times[r]) || !v || !std::isfinite(*v)) continue;
        points[s].push_back({times[r], *v});
        lo = std::min(lo, *v);
        hi = std::max(hi, *v);
      }
      for (const Limit &l : limits) {
        if (l.figure.path != panel.series[s].path) continue;
        panelLimits.push_back(&l);
        lo = std::min(lo, l.limit);
        hi = std::max(hi, l.limit);
      }
    }
    if (!(lo <= hi)) lo = 0.0, hi = 1.0;
    if (hi - lo <= 1e-12 * std::max(1.0, std::fabs(hi))) {
      const double half = std::max(std::fabs(hi) * 0.05, 1e-9);
      lo -= half;
      hi += half;
    }
    // Room above the data for the legend.
    hi += 0.3 * (hi - lo);
    const double step = niceStep(hi - lo, 4);
    lo = std::floor(lo / step) * step;
    hi = std::ceil(hi / step) * step;
    const auto y = [&](double v) { return bottom - (v - lo) / (hi - lo) * kPanelHeight; };

    svg += "<text x=\"" + std::to_string(kLeft) + "\" y=\"" + std::to_string(top - 8) +
           "\" font-size=\"13\" font-weight=\"bold\">" + xmlText(panel.title) + "</text>\n";
    svg += "<rect x=\"" + std::to_string(kLeft) + "\" y=\"" + std::to_string(top) + "\" width=\"" +
           std::to_string(plotWidth) + "\" height=\"" + std::to_string(kPanelHeight) +
           "\" fill=\"none\" stroke=\"#444\"/>\n";
    const int decimals = std::max(0, static_cast<int>(-std::floor(std::log10(step))));
    for (double v = lo; v <= hi + step * 0.5; v += step) {
      const double yy = y(v);
      svg += "<line x1=\"" + std::to_string(kLeft - 4) + "\" x2=\"" + std::to_string(kLeft) +
             "\" y1=\"" + numberText("%.1f", yy) + "\" y2=\"" + numberText("%.1f", yy) +
             "\" stroke=\"#444\"/><line x1=\"" + std::to_string(kLeft) + "\" x2=\"" +
             std::to_string(kLeft + plotWidth) + "\" y1=\"" + numberText("%.1f", yy) + "\" y2=\"" +
             numberText("%.1f", yy) + "\" stroke=\"#eee\"/>\n";
      svg += "<text x=\"" + std::to_string(kLeft - 8) + "\" y=\"" + numberText("%.1f", yy + 4) +
             "\" text-anchor=\"end\">" +
             numberText(("%." + std::to_string(decimals) + "f").c_str(), v) + "</text>\n";
    }
    // Time ticks: the first and last acquisition, and the middle.
    const double fractions[] = {0.04 / 1.08, 0.5, 1.04 / 1.08};
    const char *anchors[] = {"start", "middle", "end"};
    for (int k = 0; k < 3; ++k) {
      const double t = t0 + fractions[k] * (t1 - t0);
      const std::time_t whole = static_cast<std::time_t>(std::llround(t));
      std::tm utc{};
      gmtime_r(&whole, &utc);
      char label[32];
      std::strftime(label, sizeof label, "%Y-%m-%d %H:%M", &utc);
      svg += "<text x=\"" + numberText("%.1f", x(t)) + "\" y=\"" + std::to_string(bottom + 16) +
             "\" text-anchor=\"" + anchors[k] + "\" fill=\"#444\">" + label + "</text>\n";
    }
    for (const Limit *l : panelLimits) {
      const double yy = y(l->limit);
      svg += "<line x1=\"" + std::to_string(kLeft) + "\" x2=\"" +
             std::to_string(kLeft + plotWidth) + "\" y1=\"" + numberText("%.1f", yy) + "\" y2=\"" +
             numberText("%.1f", yy) + "\" stroke=\"" + kOutsideColour +
             "\" stroke-dasharray=\"6 4\"/>\n<text x=\"" + std::to_string(kLeft + plotWidth - 4) +
             "\" y=\"" + numberText("%.1f", yy - 4) + "\" text-anchor=\"end\" fill=\"" +
             kOutsideColour + "\">limit " + xmlText(l->op) + " " + xmlText(l->limitText) +
             "</text>\n";
    }
    int legendRow = 0;  // only the series with points are named
    for (std::size_t s = 0; s < panel.series.size(); ++s) {
      const Series &series = panel.series[s];
      std::string line;
      for (const Point &pt : points[s])
        line += numberText("%.1f", x(pt.t)) + "," + numberText("%.1f", y(pt.y)) + " ";
      if (points[s].size() > 1)
        svg += "<polyline points=\"" + line + "\" fill=\"none\" stroke=\"" + series.colour +
               "\" stroke-width=\"1.5\"/>\n";
      for (const Point &pt : points[s]) {
        bool outside = false;
        for (const Limit *l : panelLimits)
          if (l->figure.path == series.path && !passes(*l, pt.y)) outside = true;
        svg += "<circle cx=\"" + numberText("%.1f", x(pt.t)) + "\" cy=\"" +
               numberText("%.1f", y(pt.y)) + "\" r=\"3.5\" fill=\"" + series.colour + "\"/>\n";
        if (outside)
          svg += "<circle cx=\"" + numberText("%.1f", x(pt.t)) + "\" cy=\"" +
                 numberText("%.1f", y(pt.y)) + "\" r=\"7\" fill=\"none\" stroke=\"" +
                 kOutsideColour + "\" stroke-width=\"2\"/>\n";
      }
      if (points[s].empty()) continue;
      const int legendY = top + 16 + legendRow++ * 16;
      svg += "<circle cx=\"" + std::to_string(kLeft + 14) + "\" cy=\"" +
             std::to_string(legendY - 4) + "\" r=\"3.5\" fill=\"" + series.colour +
             "\"/><text x=\"" + std::to_string(kLeft + 24) + "\" y=\"" + std::to_string(legendY) +
             "\">" + xmlText(series.label) + "</text>\n";
    }
  }
  svg += "</svg>\n";
  return svg;
}

}  // namespace quellix::history
