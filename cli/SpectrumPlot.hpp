// An SVG drawing of a spectrum's Ni K region with the test's windows.
#pragma once

#include <stdexcept>
#include <string>

#include "standalone/Objects.hpp"

namespace quellix::cli {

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
// zero). Throws EmptyPlot when no channel lies from 6 to 9.5 keV.
std::string plotNiKRegion(const standalone::Image &spectrum, const standalone::Image *fit);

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

}  // namespace quellix::cli
