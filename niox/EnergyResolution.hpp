// Energy resolution from a Gaussian fit of the Ni K-alpha peak.
#pragma once

#include <cstdint>
#include <string>

#include "niox/Records.hpp"
#include "niox/SpectrumWindows.hpp"
#include "numeric/Array.hpp"

namespace quellix::niox {

// The fit window: `count` rows from `first`, the last channel at or below
// 7.08 keV up to the row before the last channel at or below 7.88 keV.
struct FitWindow {
  bool found = false;  // a channel at or below 7.08 keV and at least one row
  std::int32_t first = 0;
  std::int32_t count = 0;
};

FitWindow FindFitWindow(const Spectrum &spectrum);
FitWindow FindFitWindow(const Array2D<double> &table);

// y[start] ... y[end] of the window samples: from just before the first
// sample above 10 % of the maximum to the first one below it after the
// maximum (or the window's last sample when none falls below). No samples
// give the empty region {0, -1}.
struct PeakRegion {
  std::int32_t start = 0;
  std::int32_t end = 0;
};

PeakRegion FindPeakRegion(const Array1D<double> &y);

// The fitted curve over the fit window alone: values[k] is channel
// first + k; no values without a fit window. The curve is 0 elsewhere.
struct FittedWindow {
  std::int32_t first = 0;
  Array1D<double> values;
};

// Fits the peak, puts the fitted Gaussian into `curve` and returns the
// report's figures; the measured widths stay 0. `step` is the energy step
// in keV per channel. The curve's buffer also holds the fit's samples, so
// that the analysis allocates nothing else.
EnergyResolutionRecord MeasureEnergyResolution(const Spectrum &spectrum, double step,
                                               FittedWindow &curve);
// The same, with the curve written into the fit window's entries of
// `fittedCurve` (n entries, all 0 on entry; the others stay 0).
EnergyResolutionRecord MeasureEnergyResolution(const Array2D<double> &table, double step,
                                               Array1D<double> &fittedCurve);

// The Ni Ka widths at half and tenth maximum on the counts themselves, less
// the Ni K background per channel of the peak window, from the largest of
// them in the peak window out to the first crossings on either side
// (linear between channels), and the half width carried to Mn Ka. Not a
// number where the peak has no such crossings.
void MeasureNiKaWidths(const Spectrum &spectrum, const WindowSums &sums,
                       EnergyResolutionRecord &record);
void MeasureNiKaWidths(const Array2D<double> &table, const WindowSums &sums,
                       EnergyResolutionRecord &record);

// The detector's width relation FWHM(E)^2 = FWHM(Mn Ka)^2 + slope (E - E(Mn Ka)),
// solved for the Mn Ka width from the width at `energy` (eV).
double FwhmAtMnKa(double fwhm, double energy);

// MeasureEnergyResolution's report block.
std::string EnergyResolution(const Array2D<double> &table, double step,
                             Array1D<double> &fittedCurve);

}  // namespace quellix::niox
