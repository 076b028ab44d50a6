#include "niox/NiOx.hpp"

#include <algorithm>
#include <stdexcept>
#include <string>

#include "host/EnergyAxis.hpp"
#include "host/ErrorGuard.hpp"
#include "niox/Evaluate.hpp"
#include "niox/Report.hpp"
#include "numeric/Array.hpp"

namespace quellix::niox {

namespace {

// Report window placement: top, left, bottom, right.
constexpr std::int32_t kWindowTop = 200;
constexpr std::int32_t kWindowLeft = 600;
constexpr std::int32_t kWindowBottom = 600;
constexpr std::int32_t kWindowRight = 920;

constexpr const char *kFitImageName = "Gaussian Fit";
constexpr std::int32_t kReal4Bytes = 4;

class NiOxError : public std::runtime_error {
 public:
  explicit NiOxError(const std::string &reason) : std::runtime_error("NiOx: " + reason) {}
};

// Dimension 0 in keV; further dimensions are not read.
host::EnergyAxis readCalibration(const host::ImageRef &spectrum) {
  host::EnergyAxis in = host::ReadEnergyAxis(spectrum);
  if (in.n < 1) {
    throw NiOxError("the spectrum \"" + in.name + "\" has no channels in its first dimension");
  }
  if (in.kind == host::EnergyUnit::Other) {
    throw NiOxError("image '" + in.name + "' has its energy axis in '" + in.unit +
                    "'; the test needs keV or eV");
  }
  return in;
}

// The locked data must hold the first dimension's n values (row 0 of an
// image of more than one dimension).
void checkValueCount(const host::ImageDataLock &lock, const host::EnergyAxis &in) {
  if (lock.count() < in.n) {
    throw NiOxError("the spectrum \"" + in.name + "\" holds fewer values than its first dimension");
  }
}

// The analyses read the host's reals where they lie, 4-byte ones widened
// as they are read.
Spectrum lockedSpectrum(const host::ImageDataLock &lock, const host::EnergyAxis &in) {
  if (lock.dataType() == host::ImageData::REAL4_DATA) {
    return Spectrum(static_cast<const float *>(lock.data()), in.n, in.originKeV, in.scaleKeV);
  }
  return Spectrum(lock.real8(), in.n, in.originKeV, in.scaleKeV);
}

// The fitted curve as a new image of n 4-byte reals, 0 outside the fit
// window, put into `result` as soon as it exists. Each value is the 8-byte
// one narrowed, as the host's type change narrows it; every value is
// written, since a new image's values are not set.
void makeFitImage(const FittedWindow &curve, std::int32_t n, host::ImageRef &result) {
  result = host::CreateReal1DImage(kFitImageName, kReal4Bytes, n);
  host::ImageDataLock lock(result);
  if (lock.count() < n) throw NiOxError("the new fit image holds too few values");
  if (lock.dataType() != host::ImageData::REAL4_DATA) {
    throw NiOxError("the new fit image does not hold 4-byte reals");
  }
  float *values = static_cast<float *>(lock.data());
  const std::int32_t end = curve.first + curve.values.size();
  std::fill(values, values + curve.first, 0.0f);
  for (std::int32_t k = 0; k < curve.values.size(); ++k) {
    values[curve.first + k] = static_cast<float>(curve.values[k]);
  }
  std::fill(values + end, values + n, 0.0f);
  lock.unlock();
}

SolidAngleInputs readSolidAngleInputs(const host::ImageRef &spectrum) {
  const host::TagGroup tags = host::ImageGetTagGroup(spectrum);
  SolidAngleInputs inputs;
  for (std::int32_t i = 0; i < kSolidAngleInputs; ++i) {
    double value = 0.0;
    if (host::TagGroupGetTagAsDouble(tags, kSolidAngleTagPaths[i], value)) inputs[i] = value;
  }
  return inputs;
}

void runNiOx(const host::ImageRef &image, const Selection &selection, double thickness,
             host::ImageRef &result) {
  if (!selection.any()) return;

  // Reals are read from the caller's image itself: reading alone leaves it
  // as it was, and a spectrum of a million channels is not copied. Other
  // types are converted on a clone, by the host's own rules.
  host::ImageRef clone;
  const std::int32_t type = host::ImageGetDataType(image);
  if (type != host::ImageData::REAL8_DATA && type != host::ImageData::REAL4_DATA) {
    clone = host::ImageClone(image);
    host::ImageChangeDataType(clone, host::ImageData::REAL8_DATA);
  }
  const host::ImageRef &spectrum = clone ? clone : image;
  const host::EnergyAxis in = readCalibration(spectrum);

  const host::Window window = host::NewScriptWindow("Results from " + in.name, kWindowTop,
                                                    kWindowLeft, kWindowBottom, kWindowRight);
  host::EditorWindowAddText(window, "Summary of results from the NiOx thin specimen\n");

  host::ImageDataLock lock(spectrum);
  checkValueCount(lock, in);
  host::EditorWindowAddText(window,
                            SpectrumHeader(in.name, in.originKeV, in.scaleKeV, in.unitKeV, in.n));
  const SolidAngleInputs inputs =
      selection.solidAngle ? readSolidAngleInputs(spectrum) : SolidAngleInputs{};
  FittedWindow curve;
  const NiOxRecords records =
      EvaluateNiOx(lockedSpectrum(lock, in), in.scaleKeV, selection, thickness, inputs, curve);

  if (records.energyResolution) {
    host::EditorWindowAddText(window, EnergyResolutionBlock(*records.energyResolution));
    makeFitImage(curve, in.n, result);
  }
  if (records.inverseHoleCount) {
    host::EditorWindowAddText(window, InverseHoleCountBlock(*records.inverseHoleCount));
  }
  if (records.peakToBackground) {
    const PeakToBackgroundRecord &pb = *records.peakToBackground;
    host::EditorWindowAddText(window, (selection.fioriPB ? FioriBlock(pb) : std::string()) +
                                          (selection.totalPB ? TotalBlock(pb) : std::string()));
  }
  if (records.solidAngle) host::EditorWindowAddText(window, SolidAngleBlock(*records.solidAngle));
  lock.unlock();
}

}  // namespace

void NiOx(const host::ImageRef &image, bool energyResolution, bool inverseHoleCount, bool fioriPB,
          bool totalPB, bool solidAngle, double thickness, host::ImageRef &result) {
  host::ErrorGuard([&] {
    runNiOx(image, {energyResolution, inverseHoleCount, fioriPB, totalPB, solidAngle}, thickness,
            result);
  });
}

}  // namespace quellix::niox
