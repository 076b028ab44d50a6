#include "filter/SpectrumFilter.hpp"

#include <cmath>
#include <ctime>
#include <locale>
#include <sstream>
#include <stdexcept>
#include <string>

#include "filter/Kernels.hpp"
#include "host/EnergyAxis.hpp"
#include "numeric/Array.hpp"
#include "numeric/TagPaths.hpp"
#include "numeric/Units.hpp"

namespace quellix::filter {

namespace {

enum FilterType : std::uint32_t {
  kFirstDerivative = 1,
  kSecondDerivative = 2,
  kFixedTopHat = 3,
  kVariableTopHat = 4,
};

constexpr const char *kErrorPrefix = "SpectrumFilter run-time error: ";
constexpr const char *kResolutionTag = numeric::kEnergyResolutionTag;
constexpr const char *kProcessingList = "Processing";
// 12-hour clock with AM or PM; at most 64 characters with the terminator.
constexpr const char *kTimeFormat = "%m/%d/%Y, %I:%M:%S %p";
constexpr std::size_t kTimeBufferSize = 64;

class FilterError : public std::runtime_error {
 public:
  explicit FilterError(const std::string &reason) : std::runtime_error(kErrorPrefix + reason) {}
};

bool isTopHat(std::uint32_t type) { return type == kFixedTopHat || type == kVariableTopHat; }

const char *operationName(std::uint32_t type) {
  switch (type) {
    case kFirstDerivative:
      return "first derivative";
    case kSecondDerivative:
      return "second derivative";
    case kFixedTopHat:
      return "fixed tophat";
    case kVariableTopHat:
      return "variable tophat";
    default:
      throw FilterError("FilterType is out of range, should be 1-4.");
  }
}

// Locale-independent text of a number for messages.
std::string numberText(double value) {
  std::ostringstream text;
  text.imbue(std::locale::classic());
  text << value;
  return text.str();
}

// What the filter needs from the input image. Read from the input itself,
// which reading leaves as it is, so that a refusal comes before any image
// (work copy included) is made.
struct SpectrumInput {
  host::EnergyAxis axis;
  std::string yUnit;
  bool hasResolution = false;
  double resolutionEv = 0.0;
  host::TagGroup tags;
};

SpectrumInput readInput(const host::ImageRef &image) {
  SpectrumInput in;
  in.axis = host::readEnergyAxis(image);
  in.yUnit = host::ImageGetIntensityUnitString(image);
  in.tags = host::ImageGetTagGroup(image);
  in.hasResolution = host::TagGroupGetTagAsDouble(in.tags, kResolutionTag, in.resolutionEv);
  return in;
}

double resolutionKeV(const SpectrumInput &in) { return in.resolutionEv / numeric::kEvPerKeV; }

// A resolution under one channel's lobe leaves the top-hat nothing but NaN:
// refused, naming the smallest the energy axis allows.
void checkLobes(std::uint32_t type, const SpectrumInput &in) {
  const host::EnergyAxis &axis = in.axis;
  const double h = axis.scaleKeV;
  const double origin = axis.originKeV;
  const double R = resolutionKeV(in);
  const std::string filter =
      std::string("the ") + operationName(type) + " of image '" + axis.name + "' needs ";
  const std::string given =
      "; " + std::string(kResolutionTag) + " is " + numberText(in.resolutionEv) + " eV.";
  if (type == kFixedTopHat) {
    if (fixedTopHatHasLobes(h, R)) return;
    throw FilterError(filter + "an energy resolution of at least " +
                      numberText(numeric::kEvPerKeV * fixedTopHatSmallestResolution(h)) +
                      " eV, half its energy step of " + numberText(numeric::kEvPerKeV * h) +
                      " eV, for lobes of one channel" + given);
  }
  if (variableTopHatHasLobes(axis.n, origin, h, R)) return;
  if (!std::isfinite(origin)) {
    throw FilterError(filter + "a finite energy of channel 0; the image's origin is " +
                      numberText(axis.origin) + ".");
  }
  throw FilterError(
      filter + "an energy resolution of at least " +
      numberText(numeric::kEvPerKeV * variableTopHatSmallestResolution(axis.n, origin, h)) +
      " eV for a lobe of one channel at its highest energy" + given);
}

// Refuses what the formulas cannot take, naming the filter and the reason.
void checkInput(std::uint32_t type, const SpectrumInput &in) {
  const host::EnergyAxis &axis = in.axis;
  const std::string filter = operationName(type);
  if (axis.n < 1)
    throw FilterError("the " + filter + " needs a spectrum; the image has no channels.");
  const std::int32_t minChannels = type == kFirstDerivative    ? kFirstDerivativeMinChannels
                                   : type == kSecondDerivative ? kSecondDerivativeMinChannels
                                                               : 1;
  if (axis.n < minChannels) {
    throw FilterError("the " + filter + " needs at least " + std::to_string(minChannels) +
                      " channels; the image has " + std::to_string(axis.n) + ".");
  }
  if (!isTopHat(type)) return;
  if (axis.kind == host::EnergyUnit::Other) {
    throw FilterError("image '" + axis.name + "' has its energy axis in '" + axis.unit + "'; the " +
                      filter + " needs keV or eV.");
  }
  if (!(std::isfinite(axis.scaleKeV) && axis.scaleKeV > 0.0f)) {
    throw FilterError("the " + filter +
                      " needs a finite energy step above 0; the image's scale is " +
                      numberText(axis.scale) + ".");
  }
  if (!in.hasResolution) {
    throw FilterError("the " + filter + " needs the tag " + kResolutionTag +
                      ", which the image does not have.");
  }
  if (!(std::isfinite(in.resolutionEv) && in.resolutionEv > 0.0)) {
    throw FilterError("the " + filter + " needs a finite energy resolution above 0; " +
                      kResolutionTag + " is " + numberText(in.resolutionEv) + " eV.");
  }
  checkLobes(type, in);
}

// Copies the first n values of the locked 8-byte real data.
numeric::Array1D<double> readSpectrum(const host::LockedData &locked, std::int32_t n) {
  if (locked.count < n) throw FilterError("the image holds fewer values than its first dimension.");
  const double *values = locked.real8();
  numeric::Array1D<double> y(n, 0.0);
  for (std::int32_t i = 0; i < n; ++i) y[i] = values[i];
  return y;
}

// The derivatives take the energy step in the axis's own unit; the top-hats
// the axis in keV, to match the resolution.
void applyFilter(std::uint32_t type, numeric::Array1D<double> &y, const SpectrumInput &in) {
  const host::EnergyAxis &axis = in.axis;
  switch (type) {
    case kFirstDerivative:
      firstDerivative(y, axis.scale);
      break;
    case kSecondDerivative:
      secondDerivative(y, axis.scale);
      break;
    case kFixedTopHat:
      fixedTopHat(y, axis.scaleKeV, resolutionKeV(in));
      break;
    case kVariableTopHat:
      variableTopHat(y, axis.originKeV, axis.scaleKeV, resolutionKeV(in));
      break;
  }
}

void writeSpectrum(const host::LockedData &locked, const numeric::Array1D<double> &y) {
  if (locked.count < y.size())
    throw FilterError("the new image holds fewer values than asked for.");
  double *values = locked.real8();
  for (std::int32_t i = 0; i < y.size(); ++i) values[i] = y[i];
}

std::string intensityUnit(std::uint32_t type, const SpectrumInput &in) {
  const std::string perEnergy = in.yUnit + "/" + in.axis.unit;
  return type == kFirstDerivative ? perEnergy : perEnergy + "**2";
}

bool toLocalTime(std::time_t time, std::tm &local) {
#if defined(_WIN32)
  return localtime_s(&local, &time) == 0;
#else
  return localtime_r(&time, &local) != nullptr;
#endif
}

std::string localTimeText() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  if (now == static_cast<std::time_t>(-1) || !toLocalTime(now, local)) {
    throw FilterError("the local time is not available.");
  }
  char buffer[kTimeBufferSize];
  const std::size_t length = std::strftime(buffer, sizeof buffer, kTimeFormat, &local);
  if (length == 0) throw FilterError("the local time does not fit its format.");
  return std::string(buffer, length);
}

// The "Processing" entry: Operation, Parameters (top-hats only), Time.
host::TagGroup processingEntry(std::uint32_t type, double resolutionEv) {
  host::TagGroup entry = host::NewTagGroup();
  host::TagGroupSetTagAsString(entry, "Operation", operationName(type));
  if (isTopHat(type)) {
    const host::TagGroup parameters = host::NewTagGroup();
    const char *label = type == kFixedTopHat ? "Fixed lobe width (eV)" : "Variable lobe width (eV)";
    host::TagGroupSetTagAsDouble(parameters, label, resolutionEv);
    host::TagGroupSetTagAsTagGroup(entry, "Parameters", parameters);
  }
  host::TagGroupSetTagAsString(entry, "Time", localTimeText());
  return entry;
}

void filterSpectrum(const host::ImageRef &image, std::uint32_t type, host::ImageRef &result) {
  const std::string operation = operationName(type);
  const SpectrumInput in = readInput(image);
  checkInput(type, in);

  // The work copy gives the values as 8-byte reals whatever the input's
  // type, and leaves the input as it is.
  const host::ImageRef copy = host::ImageClone(image);
  if (host::ImageGetDataType(copy) != host::ImageData::REAL8_DATA) {
    host::ImageChangeDataType(copy, host::ImageData::REAL8_DATA);
  }
  host::ImageDataLock copyLock(copy);
  const host::EnergyAxis &axis = in.axis;
  numeric::Array1D<double> y = readSpectrum(copyLock.view(), axis.n);
  applyFilter(type, y, in);

  result = host::CreateReal1DImage(axis.name + " (" + operation + ")", 8, axis.n);
  host::ImageDataLock resultLock(result);
  writeSpectrum(resultLock.view(), y);
  host::ImageChangeDataType(result, host::ImageData::REAL4_DATA);
  host::ImageSetDimensionCalibration(result, 0, axis.origin, axis.scale, axis.unit, 0);
  host::ImageSetIntensityUnitString(result, intensityUnit(type, in));

  const host::TagGroup tags = host::ImageGetTagGroup(result);
  host::TagGroupCopyTagsFrom(tags, in.tags);
  const host::TagGroup entry = processingEntry(type, in.resolutionEv);
  const host::TagGroup processing = host::TagGroupGetOrCreateTagList(tags, kProcessingList);
  host::TagGroupInsertTagAsTagGroup(processing, DMHOST_LIST_END, entry);

  host::ImageDataChanged(result);
  resultLock.unlock();
  copyLock.unlock();
}

}  // namespace

void SpectrumFilter(const host::ImageRef &image, std::uint32_t filterType, host::ImageRef &result) {
  filterSpectrum(image, filterType, result);
}

}  // namespace quellix::filter
