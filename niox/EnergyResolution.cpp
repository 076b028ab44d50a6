#include "niox/EnergyResolution.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

#include "niox/Report.hpp"
#include "niox/SpectrumWindows.hpp"
#include "numeric/GaussianFit.hpp"
#include "numeric/Units.hpp"

namespace quellix::niox {

namespace {

// keV: the last channel at or below the lower bound opens the window.
constexpr double kWindowLow = kNiKaFitWindow.lower;
constexpr double kWindowHigh = kNiKaFitWindow.upper;
constexpr double kRegionThreshold = 0.1;             // fraction of the maximum that bounds the peak
constexpr double kFwtmPerSigma = 4.291932052578694;  // 2 sqrt(2 ln 10)
// Mn K-alpha width from the Ni K-alpha width, for detectors of about 150 eV.
constexpr double kMnPerNiWidth = 0.926;

const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInfinity = std::numeric_limits<double>::infinity();

// Fractions of the peak's height above the background at which the
// measured widths are taken: full width at half and at tenth maximum.
constexpr double kHalfMaximum = 0.5;
constexpr double kTenthMaximum = 0.1;
// The width relation of a silicon detector: the slope of the squared width
// against energy (its noise slope), and the two lines' energies.
constexpr double kWidthSlopeEv = 2.49;
constexpr double kMnKaEv = 5898.75;
constexpr double kNiKaEv = 7478.2;

// The window's counts into `y`, and the largest of them.
double windowSamples(const Spectrum &spectrum, const FitWindow &window,
                     numeric::Array1D<double> &y) {
  for (std::int32_t k = 0; k < window.count; ++k) y[k] = spectrum.counts(window.first + k);
  double ymax = y[0];
  for (std::int32_t k = 1; k < y.size(); ++k) {
    if (y[k] > ymax) ymax = y[k];
  }
  return ymax;
}

// The peak region's samples, scaled to a maximum of 1, moved to the front
// of `y`; returns their count. Each sample is read before its place is
// written, since the region never starts before the front.
std::int32_t scaleRegion(numeric::Array1D<double> &y, const PeakRegion &region, double ymax) {
  const std::int32_t m = region.end - region.start + 1;
  for (std::int32_t k = 0; k < m; ++k) y[k] = ymax == 0.0 ? 0.0 : y[region.start + k] / ymax;
  return m;
}

// The fitted Gaussian over the whole window, in counts.
void fillFittedCurve(const FitWindow &window, const PeakRegion &region,
                     const numeric::GaussianFitResult &fit, double ymax,
                     numeric::Array1D<double> &curve) {
  for (std::int32_t k = 0; k < window.count; ++k) {
    const double x = k - region.start - fit.mu;
    curve[k] = fit.A * ymax * std::exp(-x * x / (2.0 * fit.sigma * fit.sigma));
  }
}

// The fit's figures in the spectrum's units: height in counts, centre in
// keV, widths in eV, at Ni K-alpha and scaled to Mn K-alpha.
EnergyResolutionRecord resolutionFigures(const Spectrum &spectrum, double step,
                                         const FitWindow &window, const PeakRegion &region,
                                         const numeric::GaussianFitResult &fit, double ymax) {
  EnergyResolutionRecord r;
  r.fitWindowFound = true;
  r.peakHeight = fit.A * ymax;
  r.peakPosition = spectrum.energy(window.first + region.start) + fit.mu * step;
  r.sigma = fit.sigma * step * numeric::kEvPerKeV;
  r.fwhmNiKa = fit.sigma * numeric::kFwhmPerSigma * step * numeric::kEvPerKeV;
  r.fwtmNiKa = fit.sigma * kFwtmPerSigma * step * numeric::kEvPerKeV;
  r.fwhmMnKa = fit.sigma * numeric::kFwhmPerSigma * step * kMnPerNiWidth * numeric::kEvPerKeV;
  return r;
}

// The energy where the counts cross `level` between rows i and j, by
// linear interpolation; not a number when the counts do not cross it there.
double crossing(const Spectrum &spectrum, std::int32_t i, std::int32_t j, double background,
                double level) {
  const double yi = spectrum.counts(i) - background;
  const double yj = spectrum.counts(j) - background;
  const double Ei = spectrum.energy(i);
  const double Ej = spectrum.energy(j);
  if (!(yi >= level && yj < level)) return kNaN;
  return Ei + (yi - level) / (yi - yj) * (Ej - Ei);
}

// From the row of the maximum outwards to the first row below `level` on
// each side; the width between the two crossings in eV.
double widthAt(const Spectrum &spectrum, std::int32_t top, double background, double level) {
  std::int32_t low = top;
  while (low >= 0 && spectrum.counts(low) - background >= level) --low;
  std::int32_t high = top;
  while (high < spectrum.rows() && spectrum.counts(high) - background >= level) ++high;
  if (low < 0 || high >= spectrum.rows()) return kNaN;
  const double left = crossing(spectrum, low + 1, low, background, level);
  const double right = crossing(spectrum, high - 1, high, background, level);
  return (right - left) * numeric::kEvPerKeV;
}

}  // namespace

// The fit window. Energies rise with the row; a table where they do not
// still gives a window inside the table. On a rising spectrum the rows at
// or below each bound are a leading run, found without reading the others.
FitWindow findFitWindow(const Spectrum &spectrum) {
  FitWindow window;
  if (spectrum.rising()) {
    const std::int32_t above = rowsIn(spectrum, {-kInfinity, kWindowLow}).end;
    const std::int32_t beyond = rowsIn(spectrum, {-kInfinity, kWindowHigh}).end;
    window.first = above > 0 ? above - 1 : 0;
    window.count = beyond - above;
    window.found = above > 0 && window.count > 0;
    return window;
  }
  bool below = false;
  for (std::int32_t i = 0; i < spectrum.rows(); ++i) {
    const double E = spectrum.energy(i);
    if (E <= kWindowLow) {
      window.first = i;
      below = true;
    } else if (E <= kWindowHigh) {
      ++window.count;
    } else {
      break;  // above the window, or not a number
    }
  }
  if (window.count > spectrum.rows() - window.first) window.count = spectrum.rows() - window.first;
  window.found = below && window.count > 0;
  return window;
}

FitWindow findFitWindow(const numeric::Array2D<double> &table) {
  return findFitWindow(Spectrum(table));
}

// The peak region: from the sample before the first one above a tenth of
// the maximum up to the first one below it after the maximum.
PeakRegion findPeakRegion(const numeric::Array1D<double> &y) {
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

EnergyResolutionRecord measureEnergyResolution(const Spectrum &spectrum, double step,
                                               FittedWindow &curve) {
  const FitWindow window = findFitWindow(spectrum);
  curve.first = window.first;
  if (!window.found) {
    curve.values.resize(0);
    return EnergyResolutionRecord{};
  }
  // One buffer for the window's samples, the region fitted and the curve.
  curve.values.resize(window.count);
  numeric::Array1D<double> &y = curve.values;
  const double ymax = windowSamples(spectrum, window, y);
  const PeakRegion region = findPeakRegion(y);
  const std::int32_t m = scaleRegion(y, region, ymax);
  const numeric::GaussianFitResult fit = numeric::FitGaussian(y.begin(), m);
  fillFittedCurve(window, region, fit, ymax, y);
  return resolutionFigures(spectrum, step, window, region, fit, ymax);
}

EnergyResolutionRecord measureEnergyResolution(const numeric::Array2D<double> &table, double step,
                                               numeric::Array1D<double> &fittedCurve) {
  if (fittedCurve.size() != table.rows()) {
    throw std::invalid_argument(
        format("EnergyResolution: the fitted curve has %d entries for a spectrum of %d channels",
               static_cast<int>(fittedCurve.size()), static_cast<int>(table.rows())));
  }
  FittedWindow curve;
  const EnergyResolutionRecord record = measureEnergyResolution(Spectrum(table), step, curve);
  std::copy(curve.values.begin(), curve.values.end(), fittedCurve.begin() + curve.first);
  return record;
}

double fwhmAtMnKa(double fwhm, double energy) {
  return std::sqrt(fwhm * fwhm - kWidthSlopeEv * (energy - kMnKaEv));
}

void measureNiKaWidths(const Spectrum &spectrum, const WindowSums &sums,
                       EnergyResolutionRecord &record) {
  const PeakCounts ni = netCounts(sums.niLow, sums.niPeak, sums.niHigh);
  const double background = ni.background / sums.niPeakChannels;
  std::int32_t top = -1;
  const RowRange rows =
      spectrum.rising() ? rowsIn(spectrum, kNiKPeak) : RowRange{0, spectrum.rows()};
  for (std::int32_t i = rows.first; i < rows.end; ++i) {
    if (kNiKPeak.contains(spectrum.energy(i)) &&
        (top < 0 || spectrum.counts(i) > spectrum.counts(top))) {
      top = i;
    }
  }
  const double height = top < 0 ? kNaN : spectrum.counts(top) - background;
  if (!(height > 0.0 && std::isfinite(height))) {
    record.fwhmNiKaMeasured = record.fwtmNiKaMeasured = record.fwhmMnKaFano = kNaN;
    return;
  }
  record.fwhmNiKaMeasured = widthAt(spectrum, top, background, kHalfMaximum * height);
  record.fwtmNiKaMeasured = widthAt(spectrum, top, background, kTenthMaximum * height);
  record.fwhmMnKaFano = fwhmAtMnKa(record.fwhmNiKaMeasured, kNiKaEv);
}

void measureNiKaWidths(const numeric::Array2D<double> &table, const WindowSums &sums,
                       EnergyResolutionRecord &record) {
  measureNiKaWidths(Spectrum(table), sums, record);
}

std::string EnergyResolution(const numeric::Array2D<double> &table, double step,
                             numeric::Array1D<double> &fittedCurve) {
  return energyResolutionBlock(measureEnergyResolution(table, step, fittedCurve));
}

}  // namespace quellix::niox
