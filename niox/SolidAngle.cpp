#include "niox/SolidAngle.hpp"

#include <cmath>

#include "niox/Report.hpp"
#include "niox/SpectrumWindows.hpp"

namespace quellix::niox {

namespace {

constexpr double kDegreesPerRadian = 57.29577951308232;  // 180 / pi
constexpr double kPicoPerNano = 1000.0;

constexpr const char *kBlockStart = "\n************ Results of solid-angle ************\n";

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

std::string wrongVoltageBlock() {
  return std::string(kBlockStart) + "\n Wrong accelerating voltage " +
         "\n Solid angle can be determined only at " + "\n 80, 100, 120, 200, 300 and 400 kV\n" +
         " \n" + kBlockEnd;
}

std::string unusableInputsBlock(double thickness, double liveTime, double probeCurrent) {
  return std::string(kBlockStart) +
         "\n Solid angle needs a film thickness, live time and probe current above 0" +
         Format("\n Film thickness: %g (nm), live time: %g (s), probe current: %g (nA)\n",
                thickness, liveTime, probeCurrent) +
         " \n" + kBlockEnd;
}

std::string noNetCountsBlock() {
  return std::string(kBlockStart) + "\n No net Ni K counts above the background" +
         "\n Solid angle needs a Ni K peak\n" + " \n" + kBlockEnd;
}

}  // namespace

double SolidAngleCoefficient(double voltage) {
  for (const VoltageCoefficient &c : kCoefficients) {
    if (voltage == c.voltage) return c.k;
  }
  return 0.0;
}

std::string SolidAngle(double thickness, double voltage, double xTilt, double yTilt,
                       double probeCurrent, double liveTime, const Array2D<double> &table) {
  const double k = SolidAngleCoefficient(kilovolts(voltage));
  if (k == 0.0) return wrongVoltageBlock();
  if (!(aboveZero(thickness) && aboveZero(liveTime) && aboveZero(probeCurrent))) {
    return unusableInputsBlock(thickness, liveTime, probeCurrent);
  }
  const WindowSums s = SumWindows(table);
  const PeakCounts ni = NetCounts(s.niLow, s.niPeak, s.niHigh);
  const double P = ni.net;
  if (!(P > 0.0)) return noNetCountsBlock();
  const double theta = combinedTilt(xTilt, yTilt);
  const double currentPA = probeCurrent * kPicoPerNano;
  const double omega = std::cos(theta) * k * P / (thickness * liveTime * currentPA);
  // Poisson error of P carried over, at 1, 2 and 3 sigma.
  const double sigma1 = omega * std::sqrt(P) / P;
  const double sigma2 = sigma1 + sigma1;
  const double sigma3 = 3.0 * sigma1;
  // Tilts that are not numbers, or inputs whose product leaves the range of
  // doubles, still leave no figure to print.
  if (!(omega > 0.0)) return wrongVoltageBlock();
  return std::string(kBlockStart) + MeasuredIntensities(ni) +
         Format(
             " (count)\n\n\t\tFilm thikness: %.1f (nm)\n\t\tAcquisition time: %.1f "
             "(s)\n\t\tProbe current: %.1f (nA)\n\n\t\tCollection angle:  %.4f (sr)\n\t\tError "
             "1sigma(68%%): %.4f (sr)\n\t\tError 2sigma(95%%): %.4f (sr)\n\t\tError "
             "3sigma(99%%): %.4f (sr)\n",
             thickness, liveTime, currentPA / kPicoPerNano, omega, sigma1, sigma2, sigma3) +
         kBlockEnd;
}

std::string SolidAngleMissingTags(const std::vector<std::string> &paths) {
  std::string block = kBlockStart;
  for (const std::string &path : paths) block += "\t\tMissing tag: " + path + "\n";
  return block + kBlockEnd;
}

}  // namespace quellix::niox
