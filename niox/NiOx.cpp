#include "niox/NiOx.hpp"

#include <stdexcept>
#include <string>
#include <vector>

#include "host/EnergyAxis.hpp"
#include "host/ErrorGuard.hpp"
#include "niox/EnergyResolution.hpp"
#include "niox/InverseHoleCount.hpp"
#include "niox/PeakToBackground.hpp"
#include "niox/Report.hpp"
#include "niox/SolidAngle.hpp"
#include "niox/SpectrumWindows.hpp"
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

constexpr const char *kXTiltTag = "EDS:Detector info:Stage x-tilt";
constexpr const char *kYTiltTag = "EDS:Detector info:Stage y-tilt";
constexpr const char *kVoltageTag = "Microscope Info:Voltage";
constexpr const char *kProbeCurrentTag = "Microscope Info:Probe Current (nA)";
constexpr const char *kLiveTimeTag = "EDS:Live time";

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

// The first n values of the locked data: row 0 of an image of more than one
// dimension.
Array2D<double> readSpectrumTable(const host::ImageDataLock &lock, const host::EnergyAxis &in) {
  if (lock.count() < in.n) {
    throw NiOxError("the spectrum \"" + in.name + "\" holds fewer values than its first dimension");
  }
  return MakeSpectrumTable(lock.real8(), in.n, in.originKeV, in.scaleKeV);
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

std::int32_t peakToBackgroundMode(bool fioriPB, bool totalPB) {
  if (fioriPB) return totalPB ? kFioriAndTotalPB : kFioriPB;
  return kTotalPB;
}

// The five tags, in their order; absent ones are named instead of guessed.
std::string solidAngleBlock(const host::ImageRef &spectrum, double thickness,
                            const Array2D<double> &table) {
  const host::TagGroup tags = host::ImageGetTagGroup(spectrum);
  double xTilt = 0.0, yTilt = 0.0, voltage = 0.0, probeCurrent = 0.0, liveTime = 0.0;
  const struct {
    const char *path;
    double *value;
  } wanted[] = {
      {kXTiltTag, &xTilt},       {kYTiltTag, &yTilt},
      {kVoltageTag, &voltage},   {kProbeCurrentTag, &probeCurrent},
      {kLiveTimeTag, &liveTime},
  };
  std::vector<std::string> missing;
  for (const auto &tag : wanted) {
    if (!host::TagGroupGetTagAsDouble(tags, tag.path, *tag.value)) missing.push_back(tag.path);
  }
  if (!missing.empty()) return SolidAngleMissingTags(missing);
  return SolidAngle(thickness, voltage, xTilt, yTilt, probeCurrent, liveTime, table);
}

void runNiOx(const host::ImageRef &image, bool energyResolution, bool inverseHoleCount,
             bool fioriPB, bool totalPB, bool solidAngle, double thickness,
             host::ImageRef &result) {
  if (!(energyResolution || inverseHoleCount || fioriPB || totalPB || solidAngle)) return;

  const host::ImageRef spectrum = host::ImageClone(image);
  if (host::ImageGetDataType(spectrum) != host::ImageData::REAL8_DATA) {
    host::ImageChangeDataType(spectrum, host::ImageData::REAL8_DATA);
  }
  const host::EnergyAxis in = readCalibration(spectrum);

  const host::Window window = host::NewScriptWindow("Results from " + in.name, kWindowTop,
                                                    kWindowLeft, kWindowBottom, kWindowRight);
  host::EditorWindowAddText(window, "Summary of results from the NiOx thin specimen\n");

  host::ImageDataLock lock(spectrum);
  const Array2D<double> table = readSpectrumTable(lock, in);
  Array1D<double> fittedCurve(in.n, 0.0);

  host::EditorWindowAddText(window,
                            SpectrumHeader(in.name, in.originKeV, in.scaleKeV, in.unitKeV, in.n));
  if (energyResolution) {
    host::EditorWindowAddText(window, EnergyResolution(table, in.scaleKeV, fittedCurve));
    makeFitImage(fittedCurve, result);
  }
  if (inverseHoleCount) host::EditorWindowAddText(window, InverseHoleCount(table));
  if (fioriPB || totalPB) {
    host::EditorWindowAddText(window,
                              PeakToBackground(table, peakToBackgroundMode(fioriPB, totalPB)));
  }
  if (solidAngle) host::EditorWindowAddText(window, solidAngleBlock(spectrum, thickness, table));
  lock.unlock();
}

}  // namespace

void NiOx(const host::ImageRef &image, bool energyResolution, bool inverseHoleCount, bool fioriPB,
          bool totalPB, bool solidAngle, double thickness, host::ImageRef &result) {
  host::ErrorGuard([&] {
    runNiOx(image, energyResolution, inverseHoleCount, fioriPB, totalPB, solidAngle, thickness,
            result);
  });
}

}  // namespace quellix::niox
