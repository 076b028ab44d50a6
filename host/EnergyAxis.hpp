// The energy axis of a spectrum image, read one way for every function that
// takes a spectrum, so that they agree on which units they accept and on
// what an eV axis is in keV.
#pragma once

#include <cstdint>
#include <string>

#include "host/Host.hpp"

namespace quellix::host {

enum class EnergyUnit {
  KeV,    // "keV" in any case, or no unit at all
  EV,     // "eV" in any case
  Other,  // anything else: not an energy the module can convert
};

// The kind of a unit text, with blanks around it dropped and case ignored.
EnergyUnit energyUnitOf(const std::string &unit);

// A calibration of dimension 0 in keV: an eV axis rounded to 4-byte reals
// as an import in keV would store it, so an eV spectrum and its keV twin
// give the same numbers; other units as given. No host operation, so that
// a program that reads an image outside the module applies the same rule.
struct KeVCalibration {
  EnergyUnit kind = EnergyUnit::KeV;
  float origin = 0.0f;
  float scale = 0.0f;
  std::string unit;  // the unit text for these values
};

KeVCalibration calibrationInKeV(float origin, float scale, const std::string &unit);

// Name and dimension 0 of an image.
struct EnergyAxis {
  std::string name;
  std::int32_t n = 0;
  float origin = 0.0f;  // as the image holds it
  float scale = 0.0f;   // as the image holds it
  std::string unit;     // as the image holds it
  EnergyUnit kind = EnergyUnit::KeV;
  // The energy of channel 0 and per channel by calibrationInKeV.
  float originKeV = 0.0f;
  float scaleKeV = 0.0f;
  std::string unitKeV;  // the unit text for the keV values
};

EnergyAxis readEnergyAxis(const ImageRef &image);

}  // namespace quellix::host
