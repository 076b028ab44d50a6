#include "numeric/EnergyUnit.hpp"

#include "numeric/Units.hpp"

namespace quellix::numeric {

namespace {

constexpr const char *kBlanks = " \t";

std::string trimmedLowerCase(const std::string &text) {
  const std::size_t first = text.find_first_not_of(kBlanks);
  if (first == std::string::npos) return "";
  const std::size_t last = text.find_last_not_of(kBlanks);
  std::string lower = text.substr(first, last - first + 1);
  // ASCII only: a locale's case rules must not decide what a unit is.
  for (char &c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lower;
}

float toKeV(float ev) { return static_cast<float>(static_cast<double>(ev) / kEvPerKeV); }

}  // namespace

EnergyUnit energyUnitOf(const std::string &unit) {
  const std::string u = trimmedLowerCase(unit);
  if (u.empty() || u == "kev") return EnergyUnit::KeV;
  if (u == "ev") return EnergyUnit::EV;
  return EnergyUnit::Other;
}

KeVCalibration calibrationInKeV(float origin, float scale, const std::string &unit) {
  KeVCalibration keV;
  keV.kind = energyUnitOf(unit);
  if (keV.kind == EnergyUnit::EV) {
    keV.origin = toKeV(origin);
    keV.scale = toKeV(scale);
    keV.unit = "keV";
  } else {
    keV.origin = origin;
    keV.scale = scale;
    keV.unit = unit;
  }
  return keV;
}

}  // namespace quellix::numeric
