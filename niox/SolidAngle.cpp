#include "niox/SolidAngle.hpp"

#include <cmath>
#include <utility>

#include "niox/Report.hpp"
#include "niox/SpectrumWindows.hpp"
#include "numeric/Units.hpp"

namespace quellix::niox {

namespace {

constexpr double kDegreesPerRadian = 57.29577951308232;  // 180 / pi

struct VoltageCoefficient {
  double voltage;  // kV
  double k;
};
constexpr VoltageCoefficient kCoefficients[] = {
    {80.0, 2.6}, {100.0, 2.9}, {120.0, 3.2}, {200.0, 4.0}, {300.0, 4.8}, {400.0, 5.3},
};

// The angle whose tangent is the root of the squared tangents.
double combinedTilt(double xTilt, double yTilt) {
  const double tx = std::tan(xTilt / kDegreesPerRadian);
  const double ty = std::tan(yTilt / kDegreesPerRadian);
  return std::atan(std::sqrt(tx * tx + ty * ty));
}

// The host keeps the voltage in V, an import in kV; no microscope runs at
// 1000 kV or above, so such a figure can only be volts.
constexpr double kVoltsPerKilovolt = 1000.0;

double kilovolts(double voltage) {
  return voltage >= kVoltsPerKilovolt ? voltage / kVoltsPerKilovolt : voltage;
}

bool aboveZero(double value) { return std::isfinite(value) && value > 0.0; }

}  // namespace

double solidAngleCoefficient(double voltage) {
  for (const VoltageCoefficient &c : kCoefficients) {
    if (voltage == c.voltage) return c.k;
  }
  return 0.0;
}

SolidAngleRecord measureSolidAngle(double thickness, double voltage, double xTilt, double yTilt,
                                   double probeCurrent, double liveTime, const WindowSums &s,
                                   const std::optional<SpectrumRange> &notSpanned) {
  SolidAngleRecord r;
  r.thickness = thickness;
  r.voltage = voltage;
  r.voltageKV = kilovolts(voltage);
  r.xTilt = xTilt;
  r.yTilt = yTilt;
  r.probeCurrent = probeCurrent;
  r.liveTime = liveTime;
  const double k = solidAngleCoefficient(r.voltageKV);
  if (k == 0.0) {
    r.outcome = SolidAngleCase::WrongVoltage;
    return r;
  }
  if (!(aboveZero(thickness) && aboveZero(liveTime) && aboveZero(probeCurrent))) {
    r.outcome = SolidAngleCase::UnusableInputs;
    return r;
  }
  if (notSpanned) {
    r.outcome = SolidAngleCase::NotSpanned;
    r.notSpanned = notSpanned;
    return r;
  }
  r.ni = netCounts(s.niLow, s.niPeak, s.niHigh);
  const double P = r.ni.net;
  if (!(P > 0.0)) {
    r.outcome = SolidAngleCase::NoNetCounts;
    return r;
  }
  const double theta = combinedTilt(xTilt, yTilt);
  const double currentPA = probeCurrent * numeric::kPicoPerNano;
  r.omega = std::cos(theta) * k * P / (thickness * liveTime * currentPA);
  // Poisson error of P carried over, at 1, 2 and 3 sigma.
  const double sigma1 = r.omega * std::sqrt(P) / P;
  r.errors = {sigma1, sigma1 + sigma1, 3.0 * sigma1};
  // Tilts that are not numbers, or inputs whose product leaves the range of
  // doubles, still leave no figure to print.
  if (!(r.omega > 0.0)) r.outcome = SolidAngleCase::WrongVoltage;
  return r;
}

SolidAngleRecord solidAngleWithoutTags(std::vector<std::string> paths) {
  SolidAngleRecord r;
  r.outcome = SolidAngleCase::MissingTags;
  r.missingTags = std::move(paths);
  return r;
}

std::string SolidAngle(double thickness, double voltage, double xTilt, double yTilt,
                       double probeCurrent, double liveTime,
                       const numeric::Array2D<double> &table) {
  return solidAngleBlock(measureSolidAngle(thickness, voltage, xTilt, yTilt, probeCurrent, liveTime,
                                           sumWindows(table)));
}

std::string solidAngleMissingTags(const std::vector<std::string> &paths) {
  return solidAngleBlock(solidAngleWithoutTags(paths));
}

}  // namespace quellix::niox
