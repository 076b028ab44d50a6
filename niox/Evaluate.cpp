#include "niox/Evaluate.hpp"

#include <algorithm>
#include <new>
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

NiOxRecords EvaluateNiOx(const Spectrum &spectrum, float scaleKeV, const Selection &selection,
                         double thickness, const SolidAngleInputs &inputs, FittedWindow &curve) {
  const WindowSums sums = SumWindows(spectrum);
  NiOxRecords r;
  curve = FittedWindow{};
  if (selection.energyResolution) {
    r.energyResolution = MeasureEnergyResolution(spectrum, scaleKeV, curve);
    if (r.energyResolution->fitWindowFound) MeasureNiKaWidths(spectrum, sums, *r.energyResolution);
  }
  if (selection.inverseHoleCount) r.inverseHoleCount = MeasureInverseHoleCount(sums);
  if (selection.fioriPB || selection.totalPB) {
    r.peakToBackground = MeasurePeakToBackground(sums, scaleKeV);
  }
  if (selection.solidAngle) r.solidAngle = solidAngleRecord(inputs, thickness, sums);
  return r;
}

NiOxRecords EvaluateNiOx(const double *counts, std::int32_t n, float originKeV, float scaleKeV,
                         const Selection &selection, double thickness,
                         const SolidAngleInputs &inputs) {
  // No spectrum has fewer than one channel; such a count fails like an
  // allocation of it.
  if (n < 1) throw std::bad_array_new_length();
  FittedWindow curve;
  NiOxRecords r = EvaluateNiOx(Spectrum(counts, n, originKeV, scaleKeV), scaleKeV, selection,
                               thickness, inputs, curve);
  r.fittedCurve = Array1D<double>(n, 0.0);
  std::copy(curve.values.begin(), curve.values.end(), r.fittedCurve.begin() + curve.first);
  return r;
}

}  // namespace quellix::niox
