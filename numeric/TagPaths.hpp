// Paths of the tags that the module reads and that the stand-alone side,
// the tool, the Python package and the fuzz targets set or look for: one
// spelling for all of them.
#pragma once

namespace quellix::numeric {

// The detector's FWHM at Mn Ka, eV: the top-hat filters' width.
inline constexpr const char *kEnergyResolutionTag = "EDS:Detector info:Energy resolution";
// The solid angle's inputs.
inline constexpr const char *kStageXTiltTag = "EDS:Detector info:Stage x-tilt";
inline constexpr const char *kStageYTiltTag = "EDS:Detector info:Stage y-tilt";
inline constexpr const char *kVoltageTag = "Microscope Info:Voltage";
inline constexpr const char *kProbeCurrentTag = "Microscope Info:Probe Current (nA)";
inline constexpr const char *kLiveTimeTag = "EDS:Live time";

}  // namespace quellix::numeric
