// Quellix_SpectrumFilter: one of the four filters applied to a spectrum
// image, giving a new image.
#pragma once

#include <cstdint>

#include "host/Host.hpp"

namespace quellix::filter {

// Writes the new image into `result` (which starts empty). A failure
// throws; what `result` holds then is the glue's to hand back.
void SpectrumFilter(const host::ImageRef &image, std::uint32_t filterType, host::ImageRef &result);

}  // namespace quellix::filter
