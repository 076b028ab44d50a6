// Unit factors that the module and the stand-alone side both convert by.
#pragma once

namespace quellix::numeric {

// The host's axes are in keV; widths and resolutions are written in eV.
inline constexpr double kEvPerKeV = 1000.0;
// The tags hold probe currents in nA; the solid angle counts in pA.
inline constexpr double kPicoPerNano = 1000.0;

}  // namespace quellix::numeric
