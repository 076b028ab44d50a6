// An SVG drawing of a spectrum's Ni K region with the test's windows.
#pragma once

#include <string>

#include "standalone/Objects.hpp"

namespace quellix::cli {

// Counts from 6 to 9.5 keV (dimension 0 of `spectrum`, calibrated in keV),
// the integration windows of the Ni K analyses shaded, the Ni Ka fit
// window marked and, when `fit` is given (channel for channel with the
// spectrum), the fitted curve with its FWHM in the legend.
std::string plotNiKRegion(const standalone::Image &spectrum, const standalone::Image *fit);

// Full width at half maximum of a sampled Gaussian on a grid of step
// `scale`, from the curvature of its logarithm at the top; 0 when there is
// no such peak.
double peakFwhm(const standalone::Image &curve, double scale);

}  // namespace quellix::cli
