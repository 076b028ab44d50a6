#include "niox/Evaluate.hpp"

#include <string>
#include <utility>
#include <vector>

#include "niox/EnergyResolution.hpp"
#include "niox/InverseHoleCount.hpp"
#include "niox/PeakToBackground.hpp"
#include "niox/SolidAngle.hpp"
#include "niox/SpectrumWindows.hpp"

namespace quellix::niox {

namespace {

// Absent tags are named instead of guessed.
SolidAngleRecord solidAngleRecord(const SolidAngleInputs &in, double thickness,
                                  const WindowSums &sums) {
  std::vector<std::string> missing;
  for (std::int32_t i = 0; i < kSolidAngleInputs; ++i) {
    if (!in[i]) missing.push_back(kSolidAngleTagPaths[i]);
  }
  if (!missing.empty()) return SolidAngleWithoutTags(std::move(missing));
  return MeasureSolidAngle(thickness, *in[kVoltage], *in[kXTilt], *in[kYTilt], *in[kProbeCurrent],
                           *in[kLiveTime], sums);
}

}  // namespace

NiOxRecords EvaluateNiOx(const double *counts, std::int32_t n, float originKeV, float scaleKeV,
                         const Selection &selection, double thickness,
                         const SolidAngleInputs &inputs) {
  const Array2D<double> table = MakeSpectrumTable(counts, n, originKeV, scaleKeV);
  const WindowSums sums = SumWindows(table);
  NiOxRecords r;
  r.fittedCurve = Array1D<double>(n, 0.0);
  if (selection.energyResolution) {
    r.energyResolution = MeasureEnergyResolution(table, scaleKeV, r.fittedCurve);
    if (r.energyResolution->fitWindowFound) MeasureNiKaWidths(table, sums, *r.energyResolution);
  }
  if (selection.inverseHoleCount) r.inverseHoleCount = MeasureInverseHoleCount(sums);
  if (selection.fioriPB || selection.totalPB) {
    r.peakToBackground = MeasurePeakToBackground(sums, scaleKeV);
  }
  if (selection.solidAngle) r.solidAngle = solidAngleRecord(inputs, thickness, sums);
  return r;
}

}  // namespace quellix::niox
