// Fiori and total peak-to-background ratios of the Ni K line.
#pragma once

#include <cstdint>
#include <string>

#include "niox/Records.hpp"
#include "niox/SpectrumWindows.hpp"
#include "numeric/Array.hpp"

namespace quellix::niox {

// Which blocks PeakToBackground returns.
enum PeakToBackgroundMode : std::int32_t {
  kFioriPB = 1,
  kTotalPB = 2,
  kFioriAndTotalPB = 3,  // Fiori block, then total block
};

// Both ratios; `step` (keV per channel) gives the Fiori ratio per 10 eV.
PeakToBackgroundRecord measurePeakToBackground(const WindowSums &sums, double step);

// The report blocks of the table's ratios; any other mode gives empty text.
std::string PeakToBackground(const numeric::Array2D<double> &table, std::int32_t mode);

}  // namespace quellix::niox
