// The two imports: one EMSA/MAS file as a spectrum image, and a numbered
// series of them as a line profile.
#pragma once

#include <cstdint>

#include "host/Host.hpp"

namespace quellix::import {

// Quellix_EMSAtoDM. A failure throws, and the image goes with it.
host::ImageRef EMSAtoDM(DMHostString *path);

// Quellix_EMSAstoDMLP: builds the profile in `profile` (which starts
// empty). A failure throws and leaves the profile as far as it was built,
// for the glue to hand back.
void EMSAstoDMLP(DMHostString *folder, DMHostString *prefix, DMHostString *extension,
                 std::int32_t first, std::int32_t last, double step, DMHostString *unit,
                 host::ImageRef &profile);

}  // namespace quellix::import
