// The header reader: keyword lines into record fields.
#include <algorithm>
#include <climits>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>

#include "emsa/EMSASpectrum.hpp"
#include "emsa/LineReader.hpp"
#include "emsa/NumberScan.hpp"

namespace quellix::emsa {

namespace {

// Standard layout: "#", keyword (and "-unit") in columns 2 to 13, ":" in 14,
// a blank in 15, the value from 16. Positions are 0-based.
constexpr std::size_t kKeywordStart = 1;
constexpr std::size_t kKeywordWidth = 12;
constexpr std::size_t kValueStart = 15;

constexpr std::string_view kSpectrumKeyword = "SPECTRUM";

// Unit factors of the three beam keywords.
constexpr double kKilo = 1000.0;

struct RealKeyword {
  std::string_view name;
  double EMSASpectrum::*field;
};

// Keywords whose value is stored as read, in the standard's unit.
constexpr RealKeyword kRealKeywords[] = {
    {"XPERCHAN", &EMSASpectrum::xPerChannel},  {"OFFSET", &EMSASpectrum::offset},
    {"BEAMDIAM", &EMSASpectrum::beamDiameter}, {"MAGCAM", &EMSASpectrum::magCam},
    {"CONVANGLE", &EMSASpectrum::convAngle},   {"THICKNESS", &EMSASpectrum::thickness},
    {"XTILTSTGE", &EMSASpectrum::xTilt},       {"YTILTSTGE", &EMSASpectrum::yTilt},
    {"XPOSITION", &EMSASpectrum::xPosition},   {"YPOSITION", &EMSASpectrum::yPosition},
    {"ZPOSITION", &EMSASpectrum::zPosition},   {"COLLANGLE", &EMSASpectrum::collAngle},
    {"ELEVANGLE", &EMSASpectrum::elevAngle},   {"AZIMANGLE", &EMSASpectrum::azimAngle},
    {"SOLIDANGLE", &EMSASpectrum::solidAngle}, {"LIVETIME", &EMSASpectrum::liveTime},
    {"REALTIME", &EMSASpectrum::realTime},     {"TDEADLYR", &EMSASpectrum::deadLayer},
    {"TACTLYR", &EMSASpectrum::activeLayer},   {"TAUWIND", &EMSASpectrum::auWindow},
    {"TBEWIND", &EMSASpectrum::beWindow},      {"TALWIND", &EMSASpectrum::alWindow},
    {"TPYWIND", &EMSASpectrum::pyWindow},      {"TBNWIND", &EMSASpectrum::bnWindow},
    {"TDIWIND", &EMSASpectrum::diWindow},      {"THCWIND", &EMSASpectrum::hcWindow},
    {"FWHMMNKA", &EMSASpectrum::fwhmMnKa},
};

struct TextKeyword {
  std::string_view name;
  std::string EMSASpectrum::*field;
};

constexpr TextKeyword kTextKeywords[] = {
    {"TITLE", &EMSASpectrum::title},   {"OWNER", &EMSASpectrum::owner},
    {"XUNITS", &EMSASpectrum::xUnits}, {"XLABEL", &EMSASpectrum::xLabel},
    {"YLABEL", &EMSASpectrum::yLabel},
};

constexpr std::string_view kMonthNames[] = {"JAN", "FEB", "MAR", "APR", "MAY", "JUN",
                                            "JUL", "AUG", "SEP", "OCT", "NOV", "DEC"};

std::string cutAtBlank(const std::string &text) {
  return text.substr(0, text.find_first_of(" \t"));
}

// An enumeration or flag value as compared: without surrounding blanks,
// upper-cased.
std::string token(const std::string &value) {
  const std::size_t first = value.find_first_not_of(" \t");
  if (first == std::string::npos) return "";
  std::string text = value.substr(first, value.find_last_not_of(" \t") - first + 1);
  EMSASpectrum::toUpper(text);
  return text;
}

// EDS_SEM, EDS_TEM and EELS are HyperSpy's names of the standard's kinds.
SignalType signalTypeOf(const std::string &t) {
  if (t == "EDS" || t == "EDS_SEM" || t == "EDS_TEM") return SignalType::EDS;
  if (t == "ELS" || t == "EELS") return SignalType::ELS;
  if (t == "CLS") return SignalType::CLS;
  return SignalType::None;
}

OperatingMode operatingModeOf(const std::string &value) {
  const std::string t = token(value);
  if (t == "IMAGE" || t == "IMAG") return OperatingMode::Image;
  if (t == "DIFFR") return OperatingMode::Diffraction;
  if (t == "SCIMG") return OperatingMode::ScanningImage;
  if (t == "SCDIF") return OperatingMode::ScanningDiffraction;
  return OperatingMode::None;
}

ElsDetector elsDetectorOf(const std::string &value) {
  const std::string t = token(value);
  if (t == "PARALL") return ElsDetector::Parallel;
  if (t == "SERIAL") return ElsDetector::Serial;
  return ElsDetector::None;
}

EdsDetector edsDetectorOf(const std::string &value) {
  const std::string t = token(value);
  if (t == "SIBEW") return EdsDetector::SiBeW;
  if (t == "SIUTW" || t == "SILI") return EdsDetector::SiUTW;
  if (t == "SIWLS") return EdsDetector::SiWLS;
  if (t == "GEBEW") return EdsDetector::GeBeW;
  if (t == "GEUTW") return EdsDetector::GeUTW;
  if (t == "GEWLS") return EdsDetector::GeWLS;
  return EdsDetector::None;
}

// A day, month or time part written with a leading zero is read from its
// second character; a lone "0" then holds no number and leaves the field.
void readDatePart(std::string_view part, int &field) {
  if (!part.empty() && part.front() == '0') part.remove_prefix(1);
  field = EMSASpectrum::toInt(part, field);
}

int saturatedDecrement(int n) { return n == INT_MIN ? n : n - 1; }

// A refused count as the file writes it, cut short enough that the message
// still names the file.
std::string shownCount(const char *first, const char *last) {
  constexpr std::ptrdiff_t kLongestShown = 32;
  if (last - first <= kLongestShown) return std::string(first, last);
  return std::string(first, first + kLongestShown) + "...";
}

// NPOINTS and NCOLUMNS: the number at the start of the value, in any notation
// the header's reals have, as long as it is a whole number an int holds. A
// value that starts with no number keeps the previous count.
int readCount(const std::string &keyword, const std::string &value, int previous,
              const std::string &source) {
  const char *first = value.data();
  const char *last = first + value.size();
  while (first < last && emsa::isWhite(*first)) ++first;
  double count = 0.0;
  const char *const after = emsa::scanHeaderDouble(first, last, count);
  if (after == nullptr) {
    if (!emsa::startsNumber(first, last)) return previous;
    // Too large for a double, so the scan gives no end: the whole value shows it.
    while (last > first && emsa::isWhite(last[-1])) --last;
    throw EMSAError(keyword + " " + shownCount(first, last) + " in " + source +
                    " does not fit a 32-bit count");
  }
  if (count < static_cast<double>(INT_MIN) || count > static_cast<double>(INT_MAX))
    throw EMSAError(keyword + " " + shownCount(first, after) + " in " + source +
                    " does not fit a 32-bit count");
  if (count != std::trunc(count))
    throw EMSAError(keyword + " " + shownCount(first, after) + " in " + source +
                    " is not a whole number");
  return static_cast<int>(count);
}

int toPosition(std::streamoff offset, const std::string &source) {
  if (offset > INT_MAX)
    throw EMSAError("SPECTRUM line of " + source + " ends beyond the 2 GiB a position can hold");
  return static_cast<int>(offset);
}

}  // namespace

int EMSASpectrum::readHeader(std::istream &in) {
  emsa::LineReader lines(in, 0, emsa::LineReader::kHeaderBlockSize);
  std::streamoff dataStart = 0;
  std::string_view line;
  bool terminated = false;
  std::string keyword;
  std::string unit;
  std::string value;
  // A last line with no line end after it is not interpreted.
  while (lines.next(line, terminated) && terminated) {
    if (line.empty()) continue;
    splitLine(std::string(line), keyword, unit, value);
    if (keyword == kSpectrumKeyword) {
      dataStart = lines.position();
      break;
    }
    decodeKeyword(keyword, unit, value);
  }
  deriveWindowType();
  normaliseXUnits();
  return toPosition(dataStart, describeSource());
}

void EMSASpectrum::splitLine(std::string line, std::string &keyword, std::string &unit,
                             std::string &value) {
  std::string field;
  const std::size_t colon = line.find(':');
  if (colon != std::string::npos) {
    // The colon marks the end of the keyword field even where the keyword is
    // not padded to its column.
    field = colon > kKeywordStart ? line.substr(kKeywordStart, colon - kKeywordStart) : "";
    value = line.substr(colon + 1);
    if (!value.empty() && emsa::isBlank(value.front())) value.erase(0, 1);
  } else {
    field = line.size() > kKeywordStart ? line.substr(kKeywordStart, kKeywordWidth) : "";
    value = line.size() > kValueStart ? line.substr(kValueStart) : "";
  }
  const std::size_t dash = field.find('-');
  if (dash != std::string::npos) {
    keyword = cutAtBlank(field.substr(0, dash));
    unit = cutAtBlank(field.substr(dash + 1));
  } else {
    keyword = cutAtBlank(field);
    unit.clear();
  }
  toUpper(keyword);
}

int EMSASpectrum::toInt(std::string_view text, int previous) {
  int value = previous;
  return emsa::scanInt(text.data(), text.data() + text.size(), value) ? value : previous;
}

double EMSASpectrum::toDouble(std::string_view text, double previous) {
  double value = previous;
  return emsa::scanHeaderDouble(text.data(), text.data() + text.size(), value) ? value : previous;
}

void EMSASpectrum::toUpper(std::string &text) {
  for (char &c : text)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
}

void EMSASpectrum::parseDate(std::string value) {
  const std::size_t dash = value.find('-');
  if (dash != std::string::npos) {
    // DD-MMM-YYYY
    readDatePart(value, day);
    const std::string rest = value.substr(dash + 1);
    const std::size_t secondDash = rest.find('-');
    std::string name = rest.substr(0, secondDash);
    if (secondDash != std::string::npos) year = toInt(rest.substr(secondDash + 1), year);
    toUpper(name);
    const auto *found = std::find(std::begin(kMonthNames), std::end(kMonthNames), name);
    month = found == std::end(kMonthNames) ? -1 : static_cast<int>(found - std::begin(kMonthNames));
    return;
  }
  const std::size_t slash = value.find('/');
  if (slash != std::string::npos) {
    // M/D/YYYY; the 1 comes off the month even when it holds no number.
    readDatePart(value, month);
    month = saturatedDecrement(month);
    const std::string rest = value.substr(slash + 1);
    const std::size_t secondSlash = rest.find('/');
    readDatePart(std::string_view(rest).substr(0, secondSlash), day);
    if (secondSlash != std::string::npos) year = toInt(rest.substr(secondSlash + 1), year);
    return;
  }
  month = -1;
  day = 0;
  year = 0;
}

void EMSASpectrum::parseTime(std::string value) {
  const std::size_t colon = value.find(':');
  if (colon == std::string::npos) {
    hour = minute = second = 0;
    return;
  }
  readDatePart(value, hour);
  const std::string_view rest = std::string_view(value).substr(colon + 1);
  const std::size_t secondColon = rest.find(':');
  if (secondColon != std::string_view::npos) {
    readDatePart(rest.substr(0, secondColon), minute);
    readDatePart(rest.substr(secondColon + 1), second);
  } else {
    readDatePart(rest, minute);
    second = 0;
  }
}

void EMSASpectrum::deriveWindowType() {
  // Beryllium first: a beryllium window with a thin aluminium coat is a
  // beryllium window. The gold layer never decides.
  if (beWindow > 0) {
    windowType = WindowType::Beryllium;
  } else if (hcWindow > 0) {
    windowType = WindowType::Hydrocarbon;
  } else if (diWindow > 0) {
    windowType = WindowType::Diamond;
  } else if (bnWindow > 0) {
    windowType = WindowType::BoronNitride;
  } else if (pyWindow > 0) {
    windowType = WindowType::Pyrolene;
  } else {
    windowType = WindowType::Aluminium;
  }
}

void EMSASpectrum::normaliseXUnits() {
  // EDS axes in keV and ELS axes in eV; a step that only makes sense in the
  // other unit tells that the file used it. XUNITS plays no part. EELS files
  // are in eV, and monochromated ones step by less than 0.1 eV.
  constexpr double kLargestKeVStep = 1.0;
  constexpr double kSmallestEvStep = 0.1;
  if (signalType == SignalType::EDS && xPerChannel > kLargestKeVStep) {
    xPerChannel /= kKilo;
    offset /= kKilo;
    xUnits = "keV";
  } else if (signalType == SignalType::ELS && !signalTypeEELS && xPerChannel < kSmallestEvStep) {
    xPerChannel *= kKilo;
    offset *= kKilo;
    xUnits = "eV";
  }
}

void EMSASpectrum::decodeKeyword(const std::string &keyword, const std::string &unit,
                                 const std::string &value) {
  for (const RealKeyword &k : kRealKeywords) {
    if (keyword == k.name) {
      this->*k.field = toDouble(value, this->*k.field);
      return;
    }
  }
  for (const TextKeyword &k : kTextKeywords) {
    if (keyword == k.name) {
      this->*k.field = value;
      return;
    }
  }
  if (keyword == "YUNITS") {
    yUnits = "Counts";
  } else if (keyword == "COMMENT") {
    comments.push_back(value);
  } else if (keyword == "NPOINTS") {
    nPoints = readCount(keyword, value, nPoints, describeSource());
  } else if (keyword == "NCOLUMNS") {
    nColumns = readCount(keyword, value, nColumns, describeSource());
  } else if (keyword == "CHOFFSET") {
    decodeChannelOffset(value);
  } else if (keyword == "BEAMKV") {
    // kV; the unit is upper-cased, so "mV" counts as megavolts.
    beamKV = toDouble(value, beamKV);
    std::string u = unit;
    toUpper(u);
    if (u == "V") beamKV /= kKilo;
    if (u == "MV") beamKV *= kKilo;
  } else if (keyword == "EMISSION") {
    // uA; the unit is compared as written.
    emission = toDouble(value, emission);
    if (unit == "nA") emission /= kKilo;
    if (unit == "mA") emission *= kKilo;
  } else if (keyword == "PROBECUR") {
    // nA
    probeCurrent = toDouble(value, probeCurrent);
    if (unit == "uA") probeCurrent *= kKilo;
  } else if (keyword == "DWELLTIME") {
    if (elsDetector == ElsDetector::Serial) elsTime = toDouble(value, elsTime);
  } else if (keyword == "INTEGTIME") {
    if (elsDetector == ElsDetector::Parallel) elsTime = toDouble(value, elsTime);
  } else if (keyword == "DATATYPE") {
    isXY = token(value) == "XY";
  } else if (keyword == "SIGNALTYPE") {
    const std::string t = token(value);
    signalType = signalTypeOf(t);
    signalTypeEELS = t == "EELS";
  } else if (keyword == "OPERMODE") {
    opMode = operatingModeOf(value);
  } else if (keyword == "ELSDET") {
    elsDetector = elsDetectorOf(value);
  } else if (keyword == "EDSDET") {
    edsDetector = edsDetectorOf(value);
  } else if (keyword == "DATE") {
    parseDate(value);
  } else if (keyword == "TIME") {
    parseTime(value);
  }
  // Anything else (FORMAT, VERSION, ENDOFDATA, user keywords) is not ours.
}

void EMSASpectrum::decodeChannelOffset(const std::string &value) {
  int n = 0;
  if (!emsa::scanInt(value.data(), value.data() + value.size(), n)) return;
  if (n != 0) {
    chOffset = n;
    return;
  }
  // 0 stands for "derive it": the channel where X = 0, from OFFSET and
  // XPERCHAN as read so far, truncated toward zero.
  if (xPerChannel == 0.0) {
    chOffset = 0;
    return;
  }
  const double channel = std::trunc(-offset / xPerChannel);
  const bool usable = std::isfinite(channel) && channel >= static_cast<double>(INT_MIN) &&
                      channel <= static_cast<double>(INT_MAX);
  chOffset = usable ? static_cast<int>(channel) : 0;
}

}  // namespace quellix::emsa
