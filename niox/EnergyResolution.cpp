#include "niox/EnergyResolution.hpp"

#include <cmath>
#include <stdexcept>

#include "niox/Report.hpp"
#include "niox/SpectrumWindows.hpp"
#include "numeric/GaussianFit.hpp"

namespace quellix::niox {

namespace {

constexpr double kWindowLow = 7.08;       // keV: the last channel at or below opens the window
constexpr double kWindowHigh = 7.88;      // keV
constexpr double kRegionThreshold = 0.1;  // fraction of the maximum that bounds the peak
constexpr double kFwhmPerSigma = 2.3548200450309493;  // 2 sqrt(2 ln 2)
constexpr double kFwtmPerSigma = 4.291932052578694;   // 2 sqrt(2 ln 10)
// Mn K-alpha width from the Ni K-alpha width, for detectors of about 150 eV.
constexpr double kMnPerNiWidth = 0.926;
constexpr double kEvPerKev = 1000.0;

constexpr const char *kBlockStart = "\n********* Results of energy-resolution *********\n";

// Step 2: the window's counts and the largest of them.
Array1D<double> windowSamples(const Array2D<double> &table, const FitWindow &window, double &ymax) {
  Array1D<double> y(window.count);
  for (std::int32_t k = 0; k < window.count; ++k) y[k] = table[window.first + k][kCounts];
  ymax = y[0];
  for (std::int32_t k = 1; k < y.size(); ++k) {
    if (y[k] > ymax) ymax = y[k];
  }
  return y;
}

// Steps 3 and 4: the region's samples, scaled to a maximum of 1.
Array1D<double> scaledRegion(const Array1D<double> &y, const PeakRegion &region, double ymax) {
  Array1D<double> r(region.end - region.start + 1);
  for (std::int32_t k = 0; k < r.size(); ++k) r[k] = ymax == 0.0 ? 0.0 : y[region.start + k] / ymax;
  return r;
}

// Step 6: the fitted Gaussian over the whole window, in counts.
void fillFittedCurve(const FitWindow &window, const PeakRegion &region,
                     const GaussianFitResult &fit, double ymax, Array1D<double> &curve) {
  for (std::int32_t k = 0; k < window.count; ++k) {
    const double x = k - region.start - fit.mu;
    curve[window.first + k] = fit.A * ymax * std::exp(-x * x / (2.0 * fit.sigma * fit.sigma));
  }
}

// Steps 7 and 8.
std::string resolutionBlock(const Array2D<double> &table, double step, const FitWindow &window,
                            const PeakRegion &region, const GaussianFitResult &fit, double ymax) {
  const double height = fit.A * ymax;
  const double position = table[window.first + region.start][kEnergy] + fit.mu * step;
  const double deviation = fit.sigma * step * kEvPerKev;
  const double fwhmNi = fit.sigma * kFwhmPerSigma * step * kEvPerKev;
  const double fwtmNi = fit.sigma * kFwtmPerSigma * step * kEvPerKev;
  const double fwhmMn = fit.sigma * kFwhmPerSigma * step * kMnPerNiWidth * kEvPerKev;
  return std::string(kBlockStart) +
         Format(
             "\t\tFit results\n\t\tPeak height:    %.1f (count)\n\t\tPeak position:  %.3f "
             "(keV)\n\t\tstd deviation : %.1f (eV)\n\n\t\tFWHM at NiKa:   %.1f (eV)\n\t\tFWTM at "
             "NiKa:   %.1f (eV)\n\n\t\tFWHM at MnKa:  %.1f (eV)\n",
             height, position, deviation, fwhmNi, fwtmNi, fwhmMn) +
         kBlockEnd;
}

}  // namespace

// Step 1. Energies rise with the row; a table where they do not still gives
// a window inside the table.
FitWindow FindFitWindow(const Array2D<double> &table) {
  FitWindow window;
  bool below = false;
  for (std::int32_t i = 0; i < table.rows(); ++i) {
    const double E = table[i][kEnergy];
    if (E <= kWindowLow) {
      window.first = i;
      below = true;
    } else if (E <= kWindowHigh) {
      ++window.count;
    } else {
      break;  // above the window, or not a number
    }
  }
  if (window.count > table.rows() - window.first) window.count = table.rows() - window.first;
  window.found = below && window.count > 0;
  return window;
}

// Step 3.
PeakRegion FindPeakRegion(const Array1D<double> &y) {
  if (y.size() == 0) return {0, -1};
  std::int32_t kMax = 0;
  for (std::int32_t k = 1; k < y.size(); ++k) {
    if (y[k] > y[kMax]) kMax = k;
  }
  const double threshold = kRegionThreshold * y[kMax];
  PeakRegion region;
  for (std::int32_t k = 0; k < kMax; ++k) {
    if (y[k] > threshold) {
      region.start = k > 0 ? k - 1 : 0;
      break;
    }
  }
  region.end = y.size() - 1;
  for (std::int32_t k = kMax; k < y.size(); ++k) {
    if (y[k] < threshold) {
      region.end = k;
      break;
    }
  }
  return region;
}

std::string EnergyResolution(const Array2D<double> &table, double step,
                             Array1D<double> &fittedCurve) {
  if (fittedCurve.size() != table.rows()) {
    throw std::invalid_argument(
        Format("EnergyResolution: the fitted curve has %d entries for a spectrum of %d channels",
               static_cast<int>(fittedCurve.size()), static_cast<int>(table.rows())));
  }
  const FitWindow window = FindFitWindow(table);
  if (!window.found) {
    return std::string(kBlockStart) +
           "\t\tNo channels in the Ni Ka fit window (7.08 to 7.88 keV)\n" + kBlockEnd;
  }
  double ymax = 0.0;
  const Array1D<double> y = windowSamples(table, window, ymax);
  const PeakRegion region = FindPeakRegion(y);
  const GaussianFitResult fit = FitGaussian(scaledRegion(y, region, ymax));
  fillFittedCurve(window, region, fit, ymax, fittedCurve);
  return resolutionBlock(table, step, window, region, fit, ymax);
}

}  // namespace quellix::niox
