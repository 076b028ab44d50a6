// Fiori and total peak-to-background ratios of the Ni K line.
#pragma once

#include <cstdint>
#include <string>

#include "numeric/Array.hpp"

namespace quellix::niox {

// Which blocks PeakToBackground returns.
enum PeakToBackgroundMode : std::int32_t {
  kFioriPB = 1,
  kTotalPB = 2,
  kFioriAndTotalPB = 3,  // Fiori block, then total block
};

// Any other mode gives empty text.
std::string PeakToBackground(const Array2D<double> &table, std::int32_t mode);

}  // namespace quellix::niox
