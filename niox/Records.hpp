// The numbers of the NiOx analyses. The report blocks are written from
// these (niox/Report.hpp) and programs outside the module read them as
// data; a block that reports a case in place of numbers says which.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "niox/SpectrumWindows.hpp"

namespace quellix::niox {

// The channel energies (keV) of a spectrum that does not span the windows
// an analysis needs; a record that holds one holds no figures.
struct SpectrumRange {
  double eMin = 0.0;
  double eMax = 0.0;
};

// A count ratio and its errors at 1, 2 and 3 standard deviations.
struct RatioRecord {
  double value = 0.0;
  std::array<double, 3> errors{};
};

// Widths in eV.
struct EnergyResolutionRecord {
  // After a missing fit window: no figure below exists either.
  std::optional<SpectrumRange> notSpanned;
  bool fitWindowFound = false;  // otherwise no figure below exists
  double peakHeight = 0.0;      // counts
  double peakPosition = 0.0;    // keV
  double sigma = 0.0;
  double fwhmNiKa = 0.0;
  double fwtmNiKa = 0.0;
  double fwhmMnKa = 0.0;  // the Ni Ka width times the fixed factor
  // Not in the report.
  double fwhmMnKaFano = 0.0;      // the measured Ni Ka width carried to Mn Ka
  double fwhmNiKaMeasured = 0.0;  // on the counts less the background
  double fwtmNiKaMeasured = 0.0;
};

struct InverseHoleCountRecord {
  std::optional<SpectrumRange> notSpanned;
  PeakCounts ni{};
  PeakCounts mo{};
  RatioRecord ratio;
};

struct PeakToBackgroundRecord {
  std::optional<SpectrumRange> notSpanned;  // for both ratios
  PeakCounts ni{};
  RatioRecord fiori;
  // Not in the report: the Fiori ratio against the background per 10 eV
  // rather than per channel.
  double fioriPer10eV = 0.0;
  RatioRecord total;
};

enum class SolidAngleCase {
  Measured,
  MissingTags,     // the image lacks tags the solid angle needs
  WrongVoltage,    // no coefficient for the voltage, or no finite angle
  UnusableInputs,  // thickness, live time or probe current not finite and above 0
  NotSpanned,      // the spectrum does not span the Ni K windows
  NoNetCounts,     // no net Ni K counts above 0
};

struct SolidAngleRecord {
  SolidAngleCase outcome = SolidAngleCase::Measured;
  std::vector<std::string> missingTags;  // tag paths, for MissingTags
  // The spectrum's range, for NotSpanned.
  std::optional<SpectrumRange> notSpanned;
  // The inputs, as given (none for MissingTags).
  double thickness = 0.0;     // nm
  double voltage = 0.0;       // kV, or V from 1000 up
  double voltageKV = 0.0;     // in kV whichever it was
  double xTilt = 0.0;         // degrees
  double yTilt = 0.0;         // degrees
  double probeCurrent = 0.0;  // nA
  double liveTime = 0.0;      // s
  // Measured only.
  PeakCounts ni{};
  double omega = 0.0;  // sr
  std::array<double, 3> errors{};
};

}  // namespace quellix::niox
