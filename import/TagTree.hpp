// The tag trees the imports write onto their images: host scripts and
// tools find the values by these exact paths, names and types.
#pragma once

#include "emsa/EMSASpectrum.hpp"
#include "host/Host.hpp"

namespace quellix::import {

// "Microscope Info" (with "Items") and "EDS" (with "Acquisition").
void writeSpectrumTags(const host::ImageRef &image, const emsa::EMSASpectrum &record);

// "Microscope Info" (without "Items"), "DataBar", "EDS" (without
// "Acquisition") and "SI", all from the series' first file.
void writeLineProfileTags(const host::ImageRef &image, const emsa::EMSASpectrum &record);

}  // namespace quellix::import
