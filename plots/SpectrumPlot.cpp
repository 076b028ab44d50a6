#include "plots/SpectrumPlot.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <utility>

#include "niox/SpectrumWindows.hpp"

namespace quellix::plots {

namespace {

// The Ni K analyses' windows, keV, as the analyses sum them.
struct Band {
  niox::EnergyWindow window;
  const char *label;
  const char *colour;
};
constexpr Band kBands[] = {
    {niox::kNiKLow, "background (low)", "#9ecae1"},
    {niox::kNiKPeak, "Ni K peak", "#fdae6b"},
    {niox::kNiKHigh, "background (high)", "#9ecae1"},
};
constexpr double kPlotLow = 6.0, kPlotHigh = 9.5;

constexpr int kWidth = 800, kHeight = 480;
constexpr int kLeft = 80, kRight = 20, kTop = 30, kBottom = 60;

// `x` as "%.1f" writes it, the nearest tenth of its exact binary value, ties
// to even: points then fall in the pixel column they are drawn in.
double asWritten(double x) {
  const double size = std::fabs(x), t = size * 10.0;
  if (!(t < 0x1p50)) return x;
  const double error = std::fma(size, 10.0, -t);  // size * 10 is t + error exactly
  double k = std::floor(t);
  const double aboveHalf = t - k - 0.5;  // exact for a fraction near a half
  if (aboveHalf > -error || (aboveHalf == -error && std::fmod(k, 2.0) != 0.0)) k += 1.0;
  return std::copysign(k / 10.0, x);
}

}  // namespace

void ColumnReducer::add(PlotPoint point) {
  if (std::isnan(point.x) || std::isnan(point.y)) return;  // nowhere in the picture
  const double column = std::floor(point.x);
  if (inRun_ && column == column_) {
    last_ = point;
    ++lastAt_;
    if (point.y < low_.y) {
      low_ = point;
      lowAt_ = lastAt_;
    }
    if (point.y > high_.y) {
      high_ = point;
      highAt_ = lastAt_;
    }
    return;
  }
  closeRun();
  inRun_ = true;
  column_ = column;
  first_ = low_ = high_ = last_ = point;
  lowAt_ = highAt_ = lastAt_ = 0;
}

void ColumnReducer::closeRun() {
  if (!inRun_) return;
  inRun_ = false;
  kept_.push_back(first_);
  // The first occurrence of a strict extreme beyond both ends lies inside.
  const bool low = low_.y < std::min(first_.y, last_.y);
  const bool high = high_.y > std::max(first_.y, last_.y);
  if (low && high) {
    kept_.push_back(lowAt_ < highAt_ ? low_ : high_);
    kept_.push_back(lowAt_ < highAt_ ? high_ : low_);
  } else if (low) {
    kept_.push_back(low_);
  } else if (high) {
    kept_.push_back(high_);
  }
  if (lastAt_ > 0) kept_.push_back(last_);
}

std::vector<PlotPoint> ColumnReducer::finish() {
  closeRun();
  return std::exchange(kept_, {});
}

std::vector<PlotPoint> reduceToColumns(const std::vector<PlotPoint> &line) {
  ColumnReducer columns;
  for (const PlotPoint &point : line) columns.add(point);
  return columns.finish();
}

CountAxis countAxis(double highest) {
  if (!(highest > 0.0) || !std::isfinite(highest)) highest = 1.0;
  const double step = niceStep(highest, 5);
  // A subnormal top has no round step below it: one tick at the top.
  if (!(step > 0.0) || !std::isfinite(step)) return {highest, 1, highest};
  const double headroom = highest * 1.05;
  double divisions = std::ceil((std::isfinite(headroom) ? headroom : highest) / step);
  if (!(divisions >= 1.0 && divisions <= 20.0)) return {highest, 1, highest};
  double top = divisions * step;
  if (!std::isfinite(top)) {
    // Near the largest double the round end lies beyond it: the axis ends
    // at the data.
    divisions = std::floor(highest / step);
    top = highest;
  }
  return {step, static_cast<int>(divisions), top};
}

double peakFwhm(const standalone::Image &curve, double scale) {
  const std::int64_t n = curve.dimensions.empty() ? 0 : curve.dimensions[0].size;
  std::int64_t top = -1;
  double peak = 0.0;
  for (std::int64_t i = 0; i < n; ++i)
    if (curve.value(i) > peak) peak = curve.value(top = i);
  if (top < 1 || top + 1 >= n || !std::isfinite(peak)) return 0.0;
  // ln of a Gaussian is a parabola: its curvature about the top gives sigma.
  // On fine channels the neighbours of the top differ from it by less than
  // a 4-byte real resolves, so the points are taken where the curve has
  // fallen by a percent.
  std::int64_t d = 1;
  while (top - d > 0 && top + d + 1 < n &&
         std::max(curve.value(top - d), curve.value(top + d)) > 0.99 * peak)
    ++d;
  const double below = curve.value(top - d), above = curve.value(top + d);
  if (!(below > 0.0) || !(above > 0.0)) return 0.0;
  const double curvature = (std::log(below) - 2.0 * std::log(peak) + std::log(above)) /
                           (2.0 * static_cast<double>(d) * static_cast<double>(d));
  if (!(curvature < 0.0)) return 0.0;
  const double sigma = std::sqrt(-1.0 / (2.0 * curvature));
  constexpr double kFwhmPerSigma = 2.3548200450309493;  // 2 sqrt(2 ln 2)
  return kFwhmPerSigma * sigma * scale;
}

std::string plotNiKRegion(const standalone::Image &spectrum, const standalone::Image *fit) {
  return plotNiKRegion(spectrum, fit, LineDetail::PixelColumns);
}

std::string plotNiKRegion(const standalone::Image &spectrum, const standalone::Image *fit,
                          LineDetail detail) {
  const auto &axis = spectrum.dimensions.at(0);
  const double origin = axis.origin, scale = axis.scale;
  const std::int64_t n = axis.size;
  auto energy = [&](std::int64_t i) { return origin + static_cast<double>(i) * scale; };

  // Channels inside the plotted range.
  std::int64_t first = n, last = -1;
  double top = 0.0;
  for (std::int64_t i = 0; i < n; ++i) {
    const double e = energy(i);
    if (!(e >= kPlotLow && e <= kPlotHigh)) continue;  // NaN too
    first = std::min(first, i);
    last = std::max(last, i);
    const double y = spectrum.value(i);
    if (std::isfinite(y)) top = std::max(top, y);
    if (fit && i < fit->count() && std::isfinite(fit->value(i))) top = std::max(top, fit->value(i));
  }
  if (last < first)
    throw EmptyPlot(spectrum.name +
                    ": no channel from 6 to 9.5 keV to plot (the energy axis runs " +
                    numberText("%g", energy(0)) + " to " + numberText("%g", energy(n - 1)) + " " +
                    axis.unit + ")");
  const CountAxis counts = countAxis(top);
  const double yMax = counts.top;

  const double plotW = kWidth - kLeft - kRight, plotH = kHeight - kTop - kBottom;
  auto px = [&](double e) { return kLeft + (e - kPlotLow) / (kPlotHigh - kPlotLow) * plotW; };
  auto py = [&](double y) { return kTop + plotH - std::clamp(y / yMax, 0.0, 1.0) * plotH; };

  std::string svg;
  svg += "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" + std::to_string(kWidth) +
         "\" height=\"" + std::to_string(kHeight) +
         "\" font-family=\"sans-serif\" font-size=\"12\">\n";
  svg += "<title>" + xmlText(spectrum.name) + ": Ni K region</title>\n";
  svg += "<rect width=\"100%\" height=\"100%\" fill=\"white\"/>\n";
  for (const Band &band : kBands) {
    svg += "<rect x=\"" + numberText("%.1f", px(band.window.lower)) + "\" y=\"" +
           std::to_string(kTop) + "\" width=\"" +
           numberText("%.1f", px(band.window.upper) - px(band.window.lower)) + "\" height=\"" +
           numberText("%.1f", plotH) + "\" fill=\"" + band.colour +
           "\" fill-opacity=\"0.45\"><title>" + band.label + "</title></rect>\n";
  }
  for (double e : {niox::kNiKaFitWindow.lower, niox::kNiKaFitWindow.upper})
    svg += "<line x1=\"" + numberText("%.1f", px(e)) + "\" x2=\"" + numberText("%.1f", px(e)) +
           "\" y1=\"" + std::to_string(kTop) + "\" y2=\"" + numberText("%.1f", kTop + plotH) +
           "\" stroke=\"#31a354\" stroke-dasharray=\"6 4\"/>\n";

  // Axes, ticks and labels.
  svg += "<g stroke=\"black\" fill=\"none\"><rect x=\"" + std::to_string(kLeft) + "\" y=\"" +
         std::to_string(kTop) + "\" width=\"" + numberText("%.1f", plotW) + "\" height=\"" +
         numberText("%.1f", plotH) + "\"/></g>\n";
  for (double e = kPlotLow; e <= kPlotHigh + 1e-9; e += 0.5) {
    svg += "<line x1=\"" + numberText("%.1f", px(e)) + "\" x2=\"" + numberText("%.1f", px(e)) +
           "\" y1=\"" + numberText("%.1f", kTop + plotH) + "\" y2=\"" +
           numberText("%.1f", kTop + plotH + 5) + "\" stroke=\"black\"/>\n";
    svg += "<text x=\"" + numberText("%.1f", px(e)) + "\" y=\"" +
           numberText("%.1f", kTop + plotH + 20) + "\" text-anchor=\"middle\">" +
           numberText("%.1f", e) + "</text>\n";
  }
  for (int k = 0; k <= counts.ticks; ++k) {
    const double y = k * counts.step;
    svg += "<line x1=\"" + std::to_string(kLeft - 5) + "\" x2=\"" + std::to_string(kLeft) +
           "\" y1=\"" + numberText("%.1f", py(y)) + "\" y2=\"" + numberText("%.1f", py(y)) +
           "\" stroke=\"black\"/>\n";
    svg += "<text x=\"" + std::to_string(kLeft - 8) + "\" y=\"" + numberText("%.1f", py(y) + 4) +
           "\" text-anchor=\"end\">" + numberText("%g", y) + "</text>\n";
  }
  svg += "<text x=\"" + numberText("%.1f", kLeft + plotW / 2) + "\" y=\"" +
         std::to_string(kHeight - 15) + "\" text-anchor=\"middle\">Energy (keV)</text>\n";
  svg += "<text transform=\"translate(18," + numberText("%.1f", kTop + plotH / 2) +
         ") rotate(-90)\" text-anchor=\"middle\">Counts</text>\n";

  auto polyline = [&](const standalone::Image &image, const char *colour, double width) {
    std::string points;
    auto write = [&](PlotPoint p) {
      points += numberText("%.1f", p.x) + "," + numberText("%.1f", p.y) + " ";
    };
    ColumnReducer columns;
    for (std::int64_t i = first; i <= last && i < image.count(); ++i) {
      const double y = image.value(i);
      if (!std::isfinite(y)) continue;
      if (detail == LineDetail::EveryChannel)
        write({px(energy(i)), py(y)});
      else
        columns.add({asWritten(px(energy(i))), py(y)});
    }
    for (const PlotPoint &p : columns.finish()) write(p);
    svg += "<polyline fill=\"none\" stroke=\"" + std::string(colour) + "\" stroke-width=\"" +
           numberText("%.1f", width) + "\" points=\"" + points + "\"/>\n";
  };
  if (last >= first) polyline(spectrum, "#252525", 1.0);
  std::string fitLabel;
  if (fit && last >= first) {
    polyline(*fit, "#de2d26", 2.0);
    const double fwhm = peakFwhm(*fit, scale) * 1000.0;
    fitLabel = fwhm > 0 ? "Gaussian fit of Ni Ka, FWHM " + numberText("%.1f", fwhm) + " eV"
                        : "Gaussian fit of Ni Ka";
  }

  // Legend, on a white ground so that it stays readable over the bands.
  svg += "<rect x=\"" + std::to_string(kWidth - kRight - 268) + "\" y=\"" +
         std::to_string(kTop + 4) + "\" width=\"262\" height=\"" +
         std::to_string(18 * (fit ? 5 : 4) + 8) +
         "\" fill=\"white\" fill-opacity=\"0.85\" stroke=\"#bdbdbd\"/>\n";
  int row = 0;
  auto legend = [&](const std::string &swatch, const std::string &label) {
    const int y = kTop + 16 + 18 * row++;
    svg += swatch.empty() ? "" : swatch;
    svg += "<text x=\"" + std::to_string(kWidth - kRight - 230) + "\" y=\"" +
           std::to_string(y + 4) + "\">" + xmlText(label) + "</text>\n";
  };
  const int lx = kWidth - kRight - 260;
  auto lineSwatch = [&](const char *colour, const char *dash) {
    const int y = kTop + 16 + 18 * row;
    return "<line x1=\"" + std::to_string(lx) + "\" x2=\"" + std::to_string(lx + 22) + "\" y1=\"" +
           std::to_string(y) + "\" y2=\"" + std::to_string(y) + "\" stroke=\"" + colour +
           "\" stroke-width=\"2\"" +
           (dash[0] ? std::string(" stroke-dasharray=\"") + dash + "\"" : "") + "/>\n";
  };
  auto boxSwatch = [&](const char *colour) {
    const int y = kTop + 16 + 18 * row;
    return "<rect x=\"" + std::to_string(lx) + "\" y=\"" + std::to_string(y - 6) +
           "\" width=\"22\" height=\"12\" fill=\"" + colour + "\" fill-opacity=\"0.45\"/>\n";
  };
  legend(lineSwatch("#252525", ""), "Counts: " + spectrum.name);
  if (!fitLabel.empty()) legend(lineSwatch("#de2d26", ""), fitLabel);
  legend(lineSwatch("#31a354", "6 4"), "Ni Ka fit window 7.08-7.88 keV");
  legend(boxSwatch("#fdae6b"), "Ni K peak 7.16-7.76 keV");
  legend(boxSwatch("#9ecae1"), "Background 6.5-7.1 and 8.6-9.2 keV");
  svg += "</svg>\n";
  return svg;
}

}  // namespace quellix::plots
