// The record's file handling and its derived values.
#include "emsa/EMSASpectrum.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace quellix {

namespace {

constexpr std::int64_t secondsPerHour = 3600;
constexpr std::int64_t secondsPerMinute = 60;
// Longer durations are clamped before they are split into whole hours, so the
// integer arithmetic stays defined: about 31 million years.
constexpr double longestDuration = 1e15;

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

}  // namespace

bool EMSASpectrum::open(std::string fileName, std::ifstream &in) {
  if (in.is_open()) {
    in.clear();
    return false;
  }
  // Binary, so that stream positions count bytes on every platform; the
  // reader handles CR LF (and a lone CR) itself.
  in.open(fileName, std::ios::in | std::ios::binary);
  const bool opened = in.is_open();
  in.clear();
  if (opened) sourceName = std::move(fileName);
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
  for (const double y : data) sum += y;
  return sum / liveTime;
}

double EMSASpectrum::energyRange() const {
  return std::trunc((static_cast<double>(nPoints) - static_cast<double>(chOffset)) * xPerChannel);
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
  duration = std::clamp(duration, 0.0, longestDuration);

  std::int64_t hours = wholeUnits(duration, secondsPerHour);
  std::int64_t minutes =
      wholeUnits(duration - static_cast<double>(secondsPerHour * hours), secondsPerMinute);
  const std::int64_t seconds = wholeUnits(
      duration - static_cast<double>(secondsPerHour * hours + secondsPerMinute * minutes), 1);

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

}  // namespace quellix
