// The record's file handling and its derived values.
#include "emsa/EMSASpectrum.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <system_error>

namespace quellix::emsa {

namespace {

constexpr std::int64_t kSecondsPerHour = 3600;
constexpr std::int64_t kSecondsPerMinute = 60;
// Longer durations are clamped before they are split into whole hours, so the
// integer arithmetic stays defined: about 31 million years.
constexpr double kLongestDuration = 1e15;

std::string decimal(std::int64_t n) { return std::to_string(n); }

// The 12-hour clock of the time texts: h > 12 gives h - 12 PM; then 12 shows
// as 0 with the suffix swapped, so noon is 0 PM and midnight (24) 0 AM.
std::string twelveHourClock(std::int64_t h, std::int64_t m, std::int64_t s) {
  bool pm = false;
  if (h > 12) {
    h -= 12;
    pm = true;
  }
  if (h == 12) {
    h = 0;
    pm = !pm;
  }
  return decimal(h) + ":" + decimal(m) + ":" + decimal(s) + (pm ? " PM" : " AM");
}

// Whole units of a duration in seconds, not positive ones as 0.
std::int64_t wholeUnits(double seconds, std::int64_t unit) {
  const double units = std::trunc(seconds / static_cast<double>(unit));
  return units > 0 ? static_cast<std::int64_t>(units) : 0;
}

namespace fs = std::filesystem;

// What keeps `path` from being read as a file before it is opened: opening a
// FIFO blocks, and a device or a folder never gives a bounded file. Empty
// when the path is a regular file or cannot be asked about, so that the
// open itself gives the reason then.
std::string notARegularFile(const std::string &path) {
  std::error_code error;
  switch (fs::status(path, error).type()) {
    case fs::file_type::regular:
    case fs::file_type::not_found:
    case fs::file_type::none:
      return "";
    case fs::file_type::directory:
      return "not a regular file: a folder";
    case fs::file_type::block:
    case fs::file_type::character:
      return "not a regular file: a device";
    case fs::file_type::fifo:
      return "not a regular file: a FIFO";
    case fs::file_type::socket:
      return "not a regular file: a socket";
    default:
      return "not a regular file";
  }
}

// Why an open of `path` failed; `openError` is errno just after it.
std::string openFailureOf(const std::string &path, int openError) {
  std::error_code error;
  const fs::file_status status = fs::status(path, error);
  if (status.type() == fs::file_type::not_found) return "not found";
  const std::error_code opened(openError, std::generic_category());
  if (error == std::errc::permission_denied || opened == std::errc::permission_denied)
    return "permission denied";
  if (error) return error.message();
  if (openError != 0) return opened.message();
  return "cannot be opened";
}

}  // namespace

bool EMSASpectrum::open(std::string fileName, std::ifstream &in) {
  if (in.is_open()) {
    in.clear();
    openFailureReason = "the input stream has another file open";
    return false;
  }
  openFailureReason = notARegularFile(fileName);
  if (!openFailureReason.empty()) return false;
  // Binary, so that stream positions count bytes on every platform; the
  // reader handles CR LF (and a lone CR) itself.
  errno = 0;
  in.open(fileName, std::ios::in | std::ios::binary);
  const int openError = errno;
  const bool opened = in.is_open();
  in.clear();
  if (opened) {
    sourceName = std::move(fileName);
  } else {
    openFailureReason = openFailureOf(fileName, openError);
  }
  return opened;
}

void EMSASpectrum::close(std::ifstream &in) {
  in.close();
  in.clear();
}

double EMSASpectrum::windowThickness() const {
  switch (windowType) {
    case WindowType::Beryllium:
      return beWindow;
    case WindowType::Aluminium:
      return alWindow;
    case WindowType::Pyrolene:
      return pyWindow;
    case WindowType::BoronNitride:
      return bnWindow;
    case WindowType::Diamond:
      return diWindow;
    case WindowType::Hydrocarbon:
      return hcWindow;
  }
  return 0.0;
}

double EMSASpectrum::countRate() const {
  double sum = 0.0;
  if (valueSum) {
    sum = *valueSum;
  } else {
    for (const double y : data) sum += y;
  }
  return sum / liveTime;
}

double EMSASpectrum::energyRange() const {
  const double range =
      std::trunc((static_cast<double>(nPoints) - static_cast<double>(chOffset)) * xPerChannel);
  // A range above -1 truncates to -0, which readers show as "-0".
  return range == 0.0 ? 0.0 : range;
}

std::string EMSASpectrum::imagingMode() const {
  return opMode == OperatingMode::Diffraction || opMode == OperatingMode::ScanningDiffraction
             ? "DIFF"
             : "IMG";
}

std::string EMSASpectrum::illuminationMode() const {
  return opMode == OperatingMode::ScanningImage || opMode == OperatingMode::ScanningDiffraction
             ? "STEM"
             : "TEM";
}

std::string EMSASpectrum::operationMode() const {
  switch (opMode) {
    case OperatingMode::Image:
      return "IMAGE";
    case OperatingMode::Diffraction:
      return "DIFFR";
    case OperatingMode::ScanningImage:
      return "SCIMG";
    case OperatingMode::ScanningDiffraction:
      return "SCDIF";
    case OperatingMode::None:
      break;
  }
  return "";
}

std::string EMSASpectrum::detectorType() const {
  if (signalType == SignalType::EDS) {
    switch (edsDetector) {
      case EdsDetector::SiBeW:
        return "SIBEW";
      case EdsDetector::SiUTW:
        return "SIUTW";
      case EdsDetector::SiWLS:
        return "SIWLS";
      case EdsDetector::GeBeW:
        return "GEBEW";
      case EdsDetector::GeUTW:
        return "GEUTW";
      case EdsDetector::GeWLS:
        return "GEWLS";
      case EdsDetector::None:
        break;
    }
  } else if (signalType == SignalType::ELS) {
    if (elsDetector == ElsDetector::Parallel) return "PARALL";
    if (elsDetector == ElsDetector::Serial) return "SERIAL";
  }
  return "";
}

std::string EMSASpectrum::dateString() const {
  return decimal(std::int64_t{month} + 1) + "/" + decimal(day) + "/" + decimal(year);
}

std::string EMSASpectrum::startTimeString() const { return twelveHourClock(hour, minute, second); }

std::string EMSASpectrum::endTimeString() const {
  double duration = 0.0;
  if (signalType == SignalType::EDS) duration = realTime;
  if (signalType == SignalType::ELS) duration = elsTime;
  duration = std::clamp(duration, 0.0, kLongestDuration);

  std::int64_t hours = wholeUnits(duration, kSecondsPerHour);
  std::int64_t minutes =
      wholeUnits(duration - static_cast<double>(kSecondsPerHour * hours), kSecondsPerMinute);
  const std::int64_t seconds = wholeUnits(
      duration - static_cast<double>(kSecondsPerHour * hours + kSecondsPerMinute * minutes), 1);

  std::int64_t s = second + seconds;
  if (s >= 60) {
    s -= 60;
    ++minutes;
  }
  std::int64_t m = minute + minutes;
  if (m >= 60) {
    m -= 60;
    ++hours;
  }
  return twelveHourClock(hour + hours, m, s);
}

}  // namespace quellix::emsa
