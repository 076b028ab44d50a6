// The energy axis of a spectrum image, read one way for every function that
// takes a spectrum, by the unit rule of numeric/EnergyUnit.hpp.
#pragma once

#include <cstdint>
#include <string>

#include "host/Host.hpp"
#include "numeric/EnergyUnit.hpp"

namespace quellix::host {

using numeric::EnergyUnit;

// Name and dimension 0 of an image.
struct EnergyAxis {
  std::string name;
  std::int32_t n = 0;
  float origin = 0.0f;  // as the image holds it
  float scale = 0.0f;   // as the image holds it
  std::string unit;     // as the image holds it
  EnergyUnit kind = EnergyUnit::KeV;
  // The energy of channel 0 and per channel by numeric::calibrationInKeV.
  float originKeV = 0.0f;
  float scaleKeV = 0.0f;
  std::string unitKeV;  // the unit text for the keV values
};

EnergyAxis readEnergyAxis(const ImageRef &image);

}  // namespace quellix::host
