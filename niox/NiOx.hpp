// Quellix_NiOx: the detector test on a NiOx thin-film spectrum.
#pragma once

#include "host/Host.hpp"

namespace quellix::niox {

// Runs the selected analyses, writes the report into a new script window
// and, for the energy resolution, puts the fitted curve into `result`
// (which starts empty). A failure throws; what `result` holds then is the
// glue's to hand back.
void NiOx(const host::ImageRef &image, bool energyResolution, bool inverseHoleCount, bool fioriPB,
          bool totalPB, bool solidAngle, double thickness, host::ImageRef &result);

}  // namespace quellix::niox
