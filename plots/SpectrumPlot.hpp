// An SVG drawing of a spectrum's Ni K region with the test's windows.
#pragma once

#include <stdexcept>
#include <string>
#include <vector>

#include "plots/Svg.hpp"
#include "standalone/Objects.hpp"

namespace quellix::plots {

// A spectrum with no channel to draw.
class EmptyPlot : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Counts from 6 to 9.5 keV (dimension 0 of `spectrum`, calibrated in keV),
// the integration windows of the Ni K analyses shaded, the Ni Ka fit
// window marked and, when `fit` is given (channel for channel with the
// spectrum), the fitted curve with its FWHM in the legend. The count axis
// stays finite and readable whatever the values (huge, non-finite, all
// zero). Throws EmptyPlot when no channel lies from 6 to 9.5 keV. The lines
// are drawn at the picture's resolution (reduceToColumns), so the file's
// size does not grow with the channels.
std::string plotNiKRegion(const standalone::Image &spectrum, const standalone::Image *fit);

// The same picture with one point per channel, to compare against.
enum class LineDetail { PixelColumns, EveryChannel };
std::string plotNiKRegion(const standalone::Image &spectrum, const standalone::Image *fit,
                          LineDetail detail);

struct PlotPoint {
  double x, y;
};

// Takes a line's points in drawing order and keeps what a picture with
// pixel columns one unit of x wide shows of it: of each run of consecutive
// points in one column (the floor of x), the first and the last, and the
// smallest and the largest y where they lie beyond those two, in their
// order. Drawn, the kept line covers each column from the same lowest to
// the same highest y and crosses its edges at the same heights; it has at
// most four points per column whatever the number fed in.
class ColumnReducer {
 public:
  void add(PlotPoint point);
  // The kept points; the reducer starts afresh.
  std::vector<PlotPoint> finish();

 private:
  void closeRun();

  std::vector<PlotPoint> kept_;
  bool inRun_ = false;
  double column_ = 0.0;
  PlotPoint first_{}, low_{}, high_{}, last_{};
  long long lowAt_ = 0, highAt_ = 0, lastAt_ = 0;  // positions within the run
};

std::vector<PlotPoint> reduceToColumns(const std::vector<PlotPoint> &line);

// Full width at half maximum of a sampled Gaussian on a grid of step
// `scale`, from the curvature of its logarithm at the top; 0 when there is
// no such peak.
double peakFwhm(const standalone::Image &curve, double scale);

// Ticks of a count axis for data up to `highest`: 0, step, ..., ticks *
// step, all at or below `top`, the axis' upper end; finite for any input.
struct CountAxis {
  double step;
  int ticks;
  double top;
};
CountAxis countAxis(double highest);

}  // namespace quellix::plots
