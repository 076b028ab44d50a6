#include "niox/Evaluate.hpp"

#include <algorithm>
#include <initializer_list>
#include <new>
#include <optional>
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
                                  const WindowSums &sums,
                                  const std::optional<SpectrumRange> &notSpanned) {
  std::vector<std::string> missing;
  for (std::int32_t i = 0; i < kSolidAngleInputs; ++i) {
    if (!in[i]) missing.push_back(kSolidAngleTagPaths[i]);
  }
  if (!missing.empty()) return solidAngleWithoutTags(std::move(missing));
  return measureSolidAngle(thickness, *in[kVoltage], *in[kXTilt], *in[kYTilt], *in[kProbeCurrent],
                           *in[kLiveTime], sums, notSpanned);
}

// The spectrum's range when its channels do not reach from one end of an
// analysis's windows to the other, or some window it sums holds none: such
// sums would stand for counts the detector never recorded.
std::optional<SpectrumRange> notSpanning(const ChannelSpan &span, const EnergyWindow &reach,
                                         std::initializer_list<std::int32_t> windowChannels) {
  bool spanned = covers(span, reach.lower, reach.upper);
  for (const std::int32_t channels : windowChannels) spanned = spanned && channels > 0;
  if (spanned) return std::nullopt;
  return SpectrumRange{span.eMin, span.eMax};
}

}  // namespace

NiOxRecords evaluateNiOx(const Spectrum &spectrum, float scaleKeV, const Selection &selection,
                         double thickness, const SolidAngleInputs &inputs, FittedWindow &curve) {
  const WindowSums sums = sumWindows(spectrum);
  const ChannelSpan span = spectrum.span();
  const WindowChannels channels = countChannels(spectrum);
  const auto niK = notSpanning(span, kNiKReach, {channels.niLow, channels.niPeak, channels.niHigh});
  NiOxRecords r;
  curve = FittedWindow{};
  if (selection.energyResolution) {
    // A missing fit window comes first; a short one leaves the curve at 0.
    const auto fit = notSpanning(span, kNiKaFitWindow, {});
    if (fit && findFitWindow(spectrum).found) {
      r.energyResolution = EnergyResolutionRecord{};
      r.energyResolution->fitWindowFound = true;
      r.energyResolution->notSpanned = fit;
    } else {
      r.energyResolution = measureEnergyResolution(spectrum, scaleKeV, curve);
      if (r.energyResolution->fitWindowFound) {
        measureNiKaWidths(spectrum, sums, *r.energyResolution);
      }
    }
  }
  if (selection.inverseHoleCount) {
    const auto holeCount = notSpanning(span, kHoleCountReach,
                                       {channels.niLow, channels.niPeak, channels.niHigh,
                                        channels.moLow, channels.moPeak, channels.moHigh});
    r.inverseHoleCount = InverseHoleCountRecord{};
    if (holeCount)
      r.inverseHoleCount->notSpanned = holeCount;
    else
      r.inverseHoleCount = measureInverseHoleCount(sums);
  }
  if (selection.fioriPB || selection.totalPB) {
    r.peakToBackground = PeakToBackgroundRecord{};
    if (niK)
      r.peakToBackground->notSpanned = niK;
    else
      r.peakToBackground = measurePeakToBackground(sums, scaleKeV);
  }
  if (selection.solidAngle) r.solidAngle = solidAngleRecord(inputs, thickness, sums, niK);
  return r;
}

NiOxRecords evaluateNiOx(const double *counts, std::int32_t n, float originKeV, float scaleKeV,
                         const Selection &selection, double thickness,
                         const SolidAngleInputs &inputs) {
  // No spectrum has fewer than one channel; such a count fails like an
  // allocation of it.
  if (n < 1) throw std::bad_array_new_length();
  FittedWindow curve;
  NiOxRecords r = evaluateNiOx(Spectrum(counts, n, originKeV, scaleKeV), scaleKeV, selection,
                               thickness, inputs, curve);
  r.fittedCurve = numeric::Array1D<double>(n, 0.0);
  std::copy(curve.values.begin(), curve.values.end(), r.fittedCurve.begin() + curve.first);
  return r;
}

}  // namespace quellix::niox
