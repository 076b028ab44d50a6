#include "niox/NiOx.hpp"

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
constexpr std::int32_t kReal8Bytes = 8;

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

// The fitted curve as a new image of 4-byte reals, put into `result` as soon
// as it exists.
void makeFitImage(const Array1D<double> &curve, host::ImageRef &result) {
  result = host::CreateReal1DImage(kFitImageName, kReal8Bytes, curve.size());
  host::ImageDataLock lock(result);
  if (lock.count() < curve.size()) throw NiOxError("the new fit image holds too few values");
  double *values = lock.real8();
  for (std::int32_t i = 0; i < curve.size(); ++i) values[i] = curve[i];
  host::ImageChangeDataType(result, host::ImageData::REAL4_DATA);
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

  const host::ImageRef spectrum = host::ImageClone(image);
  if (host::ImageGetDataType(spectrum) != host::ImageData::REAL8_DATA) {
    host::ImageChangeDataType(spectrum, host::ImageData::REAL8_DATA);
  }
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
  const NiOxRecords records =
      EvaluateNiOx(lock.real8(), in.n, in.originKeV, in.scaleKeV, selection, thickness, inputs);

  if (records.energyResolution) {
    host::EditorWindowAddText(window, EnergyResolutionBlock(*records.energyResolution));
    makeFitImage(records.fittedCurve, result);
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
