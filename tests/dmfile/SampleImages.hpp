// Images shaped like the host's own: an imported EDS spectrum, a filtered
// one and a line profile from the series import.
#pragma once

#include <memory>

#include "standalone/Objects.hpp"

namespace quellix::standalone::samples {

// 2048 channels from 0 keV in steps of 0.01 keV, with "Microscope Info"
// (Voltage 200) and "EDS" (Live time 100.5, Real time 120.25).
std::unique_ptr<Image> edsSpectrum();
// The spectrum after the fixed top-hat filter, with a "Processing" list.
std::unique_ptr<Image> filteredSpectrum();
// 20 positions (0.5 nm apart) of 512 channels, energy along dimension 0,
// with "Microscope Info", "DataBar", "EDS" and "SI".
std::unique_ptr<Image> lineProfile();

}  // namespace quellix::standalone::samples
