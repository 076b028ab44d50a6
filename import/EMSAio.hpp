// The two imports: one EMSA/MAS file as a spectrum image, and a numbered
// series of them as a line profile.
#pragma once

#include <cstdint>

#include "host/Host.hpp"

namespace quellix::import {

// Quellix_EMSAtoDM. Runs inside the error guard and returns the image held
// when it ended (empty when the failure came before the image existed).
host::ImageRef EMSAtoDM(DMHostString *path);

// Quellix_EMSAstoDMLP, with the same error convention.
host::ImageRef EMSAstoDMLP(DMHostString *folder, DMHostString *prefix, DMHostString *extension,
                           std::int32_t first, std::int32_t last, double step, DMHostString *unit);

}  // namespace quellix::import
