// Collection solid angle of the detector from the net Ni K counts of the film.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "niox/Records.hpp"
#include "niox/SpectrumWindows.hpp"
#include "numeric/Array.hpp"

namespace quellix::niox {

// Coefficient for the accelerating voltage in kV: 80, 100, 120, 200, 300 or
// 400 exactly; 0 for any other voltage.
double solidAngleCoefficient(double voltage);

// thickness in nm, voltage in kV (1000 or more: in V), tilts in degrees,
// probe current in nA, live time in s. In place of the numbers, first that
// applies: a voltage without a coefficient gives WrongVoltage; a thickness,
// live time or current not finite and above 0 UnusableInputs; a spectrum
// that does not span the Ni K windows (`notSpanned` given) NotSpanned; no
// net Ni K counts above 0 NoNetCounts.
SolidAngleRecord measureSolidAngle(double thickness, double voltage, double xTilt, double yTilt,
                                   double probeCurrent, double liveTime, const WindowSums &sums,
                                   const std::optional<SpectrumRange> &notSpanned = std::nullopt);

// The record when tags the solid angle needs are absent.
SolidAngleRecord solidAngleWithoutTags(std::vector<std::string> paths);

// The report blocks of the two.
std::string SolidAngle(double thickness, double voltage, double xTilt, double yTilt,
                       double probeCurrent, double liveTime, const numeric::Array2D<double> &table);
std::string solidAngleMissingTags(const std::vector<std::string> &paths);

}  // namespace quellix::niox
