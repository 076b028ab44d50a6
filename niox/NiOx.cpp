#include "niox/NiOx.hpp"

#include <algorithm>
#include <stdexcept>
#include <string>

#include "host/EnergyAxis.hpp"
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
  host::EnergyAxis in = host::readEnergyAxis(spectrum);
  if (in.n < 1) {
    throw NiOxError("the spectrum \"" + in.name + "\" has no channels in its first dimension");
  }
  if (in.kind == host::EnergyUnit::Other) {
    throw NiOxError("image '" + in.name + "' has its energy axis in '" + in.unit +
                    "'; the test needs keV or eV");
  }
  return in;
}

// The analyses read the host's reals where they lie, 4-byte ones widened
// as they are read. The locked data must hold the first dimension's n
// values (row 0 of an image of more than one dimension).
Spectrum lockedSpectrum(const host::LockedData &locked, const host::EnergyAxis &in) {
  if (locked.count < in.n) {
    throw NiOxError("the spectrum \"" + in.name + "\" holds fewer values than its first dimension");
  }
  if (locked.dataType == host::ImageData::REAL4_DATA) {
    return Spectrum(locked.real4(), in.n, in.originKeV, in.scaleKeV);
  }
  return Spectrum(locked.real8(), in.n, in.originKeV, in.scaleKeV);
}

// The fitted curve as a new image of n 4-byte reals, 0 outside the fit
// window, put into `result` as soon as it exists. Each value is the 8-byte
// one narrowed, as the host's type change narrows it; every value is
// written, since a new image's values are not set.
void makeFitImage(const FittedWindow &curve, std::int32_t n, host::ImageRef &result) {
  result = host::CreateReal1DImage(kFitImageName, kReal4Bytes, n);
  host::ImageDataLock lock(result);
  const host::LockedData locked = lock.view();
  if (locked.count < n) throw NiOxError("the new fit image holds too few values");
  if (locked.dataType != host::ImageData::REAL4_DATA) {
    throw NiOxError("the new fit image does not hold 4-byte reals");
  }
  float *values = locked.real4();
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
  const Spectrum values = lockedSpectrum(lock.view(), in);
  host::EditorWindowAddText(window,
                            spectrumHeader(in.name, in.originKeV, in.scaleKeV, in.unitKeV, in.n));
  const SolidAngleInputs inputs =
      selection.solidAngle ? readSolidAngleInputs(spectrum) : SolidAngleInputs{};
  FittedWindow curve;
  const NiOxRecords records =
      evaluateNiOx(values, in.scaleKeV, selection, thickness, inputs, curve);

  if (records.energyResolution) {
    host::EditorWindowAddText(window, energyResolutionBlock(*records.energyResolution));
    makeFitImage(curve, in.n, result);
  }
  if (records.inverseHoleCount) {
    host::EditorWindowAddText(window, inverseHoleCountBlock(*records.inverseHoleCount));
  }
  if (records.peakToBackground) {
    const PeakToBackgroundRecord &pb = *records.peakToBackground;
    host::EditorWindowAddText(window, (selection.fioriPB ? fioriBlock(pb) : std::string()) +
                                          (selection.totalPB ? totalBlock(pb) : std::string()));
  }
  if (records.solidAngle) host::EditorWindowAddText(window, solidAngleBlock(*records.solidAngle));
  lock.unlock();
}

}  // namespace

void NiOx(const host::ImageRef &image, bool energyResolution, bool inverseHoleCount, bool fioriPB,
          bool totalPB, bool solidAngle, double thickness, host::ImageRef &result) {
  runNiOx(image, {energyResolution, inverseHoleCount, fioriPB, totalPB, solidAngle}, thickness,
          result);
}

}  // namespace quellix::niox
