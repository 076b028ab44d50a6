// What an energy axis' unit text means, and an eV axis in keV: one rule for
// the module's functions and for every program that reads an image outside
// the module, so that they agree on which units they accept.
#pragma once

#include <string>

namespace quellix::numeric {

enum class EnergyUnit {
  KeV,    // "keV" in any case, or no unit at all
  EV,     // "eV" in any case
  Other,  // anything else: not an energy the module can convert
};

// The kind of a unit text, with blanks around it dropped and case ignored.
EnergyUnit energyUnitOf(const std::string &unit);

// A calibration of dimension 0 in keV: an eV axis rounded to 4-byte reals
// as an import in keV would store it, so an eV spectrum and its keV twin
// give the same numbers; other units as given.
struct KeVCalibration {
  EnergyUnit kind = EnergyUnit::KeV;
  float origin = 0.0f;
  float scale = 0.0f;
  std::string unit;  // the unit text for these values
};

KeVCalibration calibrationInKeV(float origin, float scale, const std::string &unit);

}  // namespace quellix::numeric
