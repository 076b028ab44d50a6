// Energy resolution from a Gaussian fit of the Ni K-alpha peak.
#pragma once

#include <cstdint>
#include <string>

#include "numeric/Array.hpp"

namespace quellix::niox {

// The fit window: `count` rows from `first`, the last channel at or below
// 7.08 keV up to the row before the last channel at or below 7.88 keV.
struct FitWindow {
  bool found = false;  // a channel at or below 7.08 keV and at least one row
  std::int32_t first = 0;
  std::int32_t count = 0;
};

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

// Fits the peak, writes the fitted Gaussian into the fit window's entries
// of `fittedCurve` (n entries, all 0 on entry; the others stay 0) and
// returns the report block. `step` is the energy step in keV per channel.
std::string EnergyResolution(const Array2D<double> &table, double step,
                             Array1D<double> &fittedCurve);

}  // namespace quellix::niox
