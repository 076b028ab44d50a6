// The NiOx test on a spectrum's values, without a host: the module's driver
// calls it on the image it reads, and programs outside the module call it
// on the same image to get the test's numbers as data.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include "niox/EnergyResolution.hpp"
#include "niox/Records.hpp"
#include "niox/SpectrumWindows.hpp"
#include "numeric/Array.hpp"
#include "numeric/TagPaths.hpp"

namespace quellix::niox {

struct Selection {
  bool energyResolution = false;
  bool inverseHoleCount = false;
  bool fioriPB = false;
  bool totalPB = false;
  bool solidAngle = false;

  bool any() const {
    return energyResolution || inverseHoleCount || fioriPB || totalPB || solidAngle;
  }
};

// The tags the solid angle reads, in the order a missing-tags block names
// them.
enum SolidAngleInput : std::int32_t {
  kXTilt,
  kYTilt,
  kVoltage,
  kProbeCurrent,
  kLiveTime,
  kSolidAngleInputs,
};
inline constexpr const char *kSolidAngleTagPaths[kSolidAngleInputs] = {
    numeric::kStageXTiltTag,   numeric::kStageYTiltTag, numeric::kVoltageTag,
    numeric::kProbeCurrentTag, numeric::kLiveTimeTag,
};
// Each tag's value as a number, or nothing when the image lacks it.
using SolidAngleInputs = std::array<std::optional<double>, kSolidAngleInputs>;

// The selected analyses' records; the others stay empty.
struct NiOxRecords {
  std::optional<EnergyResolutionRecord> energyResolution;
  std::optional<InverseHoleCountRecord> inverseHoleCount;
  std::optional<PeakToBackgroundRecord> peakToBackground;  // for either ratio
  std::optional<SolidAngleRecord> solidAngle;
  // The fitted Ni Ka curve, channel for channel: 0 outside the fit window,
  // and everywhere without the energy resolution.
  numeric::Array1D<double> fittedCurve;
};

// `n` >= 1 counts at originKeV + i x scaleKeV (dimension 0 in keV, as
// host::calibrationInKeV gives it); thickness in nm.
NiOxRecords evaluateNiOx(const double *counts, std::int32_t n, float originKeV, float scaleKeV,
                         const Selection &selection, double thickness,
                         const SolidAngleInputs &inputs);

// The same on a spectrum read where it lies, for a caller that puts the
// fitted curve elsewhere: the curve goes into `curve` (over the fit window
// only) and the records' fittedCurve stays empty.
NiOxRecords evaluateNiOx(const Spectrum &spectrum, float scaleKeV, const Selection &selection,
                         double thickness, const SolidAngleInputs &inputs, FittedWindow &curve);

}  // namespace quellix::niox
