#include "records/NiOxResults.hpp"

#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <stdexcept>
#include <utility>

#include "niox/Report.hpp"
#include "numeric/EnergyUnit.hpp"

namespace quellix::records {

namespace {

constexpr const char *kDateTag = "EDS:Acquisition:Date";
constexpr const char *kStartTimeTag = "EDS:Acquisition:Start time";
constexpr const char *kMicroscopeTag = "Microscope Info:Microscope";
constexpr const char *kDetectorTag = "EDS:Detector info:Detector type";

std::string textTag(const standalone::Image &image, const char *path) {
  const standalone::Tag *tag = image.tags->findPath(path);
  if (!tag) return "";
  const auto *text = std::get_if<std::string>(&tag->value.value);
  return text ? *text : "";
}

// FNV-1a, 64 bits: enough to tell one spectrum from another in a history.
class Fnv1a {
 public:
  void add(const void *bytes, std::size_t size) {
    const auto *p = static_cast<const unsigned char *>(bytes);
    for (std::size_t i = 0; i < size; ++i) {
      hash_ ^= p[i];
      hash_ *= 1099511628211ull;
    }
  }
  template <typename T>
  void addValue(T value) {
    add(&value, sizeof value);
  }
  void addText(const std::string &text) {
    addValue(static_cast<std::uint64_t>(text.size()));
    add(text.data(), text.size());
  }
  std::string hex() const {
    char text[17];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(hash_));
    return text;
  }

 private:
  std::uint64_t hash_ = 14695981039346656037ull;
};

// Whole numbers separated by `separator`, all of them.
bool wholeNumbers(const std::string &text, char separator, int *out, int count) {
  std::size_t at = 0;
  for (int k = 0; k < count; ++k) {
    if (at >= text.size() || !std::isdigit(static_cast<unsigned char>(text[at]))) return false;
    long value = 0;
    while (at < text.size() && std::isdigit(static_cast<unsigned char>(text[at]))) {
      value = value * 10 + (text[at] - '0');
      if (value > 100000) return false;
      ++at;
    }
    out[k] = static_cast<int>(value);
    if (k + 1 < count) {
      if (at >= text.size() || text[at] != separator) return false;
      ++at;
    }
  }
  return at == text.size();
}

// Gregorian.
int daysInMonth(int month, int year) {
  static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : days[month - 1];
}

constexpr std::size_t kHeaderBytes = 64 * 1024;

// Poisson variances of the window sums: the gross window and the two
// background windows are independent counts, net = gross - (low + high)/2.
struct WindowVariances {
  double gross;       // of the gross sum
  double background;  // of the background, the mean of the side windows
  double net() const { return gross + background; }
};

WindowVariances variances(double low, double peak, double high) {
  return {peak, 0.25 * (low + high)};
}

WindowVariances niVariances(const niox::WindowSums &s) {
  return variances(s.niLow, s.niPeak, s.niHigh);
}

WindowVariances moVariances(const niox::WindowSums &s) {
  return variances(s.moLow, s.moPeak, s.moHigh);
}

// N / M of two independent nets.
double quotientUncertainty(double N, double M, double varN, double varM) {
  const double R = N / M;
  return std::sqrt(varN + R * R * varM) / std::fabs(M);
}

// P / B = G / B - 1: the net shares the background's counts, so the ratio
// is taken through the independent gross and background.
double netOverBackgroundUncertainty(const niox::PeakCounts &c, const WindowVariances &v) {
  const double G = c.gross, B = c.background;
  return std::sqrt(v.gross / (B * B) + G * G * v.background / (B * B * B * B));
}

Json counts(const niox::PeakCounts &c, const WindowVariances &v) {
  return Json{{"gross", figureValue(c.gross)},
              {"background", figureValue(c.background)},
              {"net", figureValue(c.net)},
              {"netUncertainty", figureValue(std::sqrt(v.net()))}};
}

Json errors(const std::array<double, 3> &e) {
  return Json::array({figureValue(e[0]), figureValue(e[1]), figureValue(e[2])});
}

Json caseJson(const std::string &block) { return Json{{"error", niox::blockMessage(block)}}; }

// A fit's figure, null where the fit found none.
Json fitValue(double x) { return std::isnan(x) ? Json(nullptr) : figureValue(x); }

Json energyResolutionJson(const niox::EnergyResolutionRecord &r, const ResolutionFit &fit) {
  if (!r.fitWindowFound || r.notSpanned) return caseJson(niox::energyResolutionBlock(r));
  return Json{{"peakHeight_counts", figureValue(r.peakHeight)},
              {"peakPosition_keV", figureValue(r.peakPosition)},
              {"sigma_eV", figureValue(r.sigma)},
              {"fwhmNiKa_eV", figureValue(r.fwhmNiKa)},
              {"fwtmNiKa_eV", figureValue(r.fwtmNiKa)},
              {"fwhmMnKa_eV", figureValue(r.fwhmMnKa)},
              {"fwhmMnKaFano_eV", figureValue(r.fwhmMnKaFano)},
              {"fwhmNiKaMeasured_eV", figureValue(r.fwhmNiKaMeasured)},
              {"fwtmNiKaMeasured_eV", figureValue(r.fwtmNiKaMeasured)},
              {"fwhmMnKaFit_eV", fitValue(fit.fwhmMnKa)},
              {"fwhmMnKaFit_uncertainty_eV", fitValue(fit.uncertainty)},
              {"lowCounts", std::isnan(fit.fwhmMnKa) ? Json(nullptr) : Json(fit.lowCounts)}};
}

Json calibrationJson(const Calibration &c) {
  Json peaks = Json::array();
  for (const CalibrationPeak &p : c.peaks) {
    peaks.push_back(Json{{"line", p.line},
                         {"expected_keV", figureValue(p.expectedKeV)},
                         {"measured_keV", fitValue(p.measuredKeV)},
                         {"uncertainty_eV", fitValue(p.uncertaintyEv)}});
  }
  return Json{{"offset_eV", fitValue(c.offsetEv)},
              {"gainError_ppm", fitValue(c.gainErrorPpm)},
              {"peaks", peaks}};
}

Json ratioJson(const NetRatio &r) {
  return Json{{"value", fitValue(r.value)}, {"uncertainty", fitValue(r.uncertainty)}};
}

Json lowEnergyJson(const LowEnergy &l) {
  return Json{{"fwhmOKa_eV", fitValue(l.fwhmOKa)},
              {"niLBlendFwhm_eV", fitValue(l.niLBlendFwhm)},
              {"oKToNiKa", ratioJson(l.oKToNiKa)},
              {"niLToNiKa", ratioJson(l.niLToNiKa)}};
}

Json solidAngleJson(const niox::SolidAngleRecord &r, const niox::WindowSums &sums) {
  if (r.outcome != niox::SolidAngleCase::Measured) return caseJson(niox::solidAngleBlock(r));
  // The angle is proportional to the net Ni K counts.
  const WindowVariances v = niVariances(sums);
  return Json{{"value_sr", figureValue(r.omega)},
              {"uncertainty_sr", figureValue(r.omega * std::sqrt(v.net()) / r.ni.net)},
              {"errors_sr", errors(r.errors)},
              {"niK", counts(r.ni, v)},
              {"thickness_nm", figureValue(r.thickness)},
              {"liveTime_s", figureValue(r.liveTime)},
              {"probeCurrent_nA", figureValue(r.probeCurrent)},
              {"voltage_kV", figureValue(r.voltageKV)},
              {"tilt_deg", Json::array({figureValue(r.xTilt), figureValue(r.yTilt)})}};
}

// A path's keys and array indices, in order.
struct Step {
  std::string key;
  int index = -1;  // an array element after the key
};

std::vector<Step> stepsOf(const std::string &path) {
  std::vector<Step> steps;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('.', start);
    if (end == std::string::npos) end = path.size();
    std::string part = path.substr(start, end - start);
    Step step;
    const std::size_t bracket = part.find('[');
    if (bracket != std::string::npos) {
      step.index = std::atoi(part.c_str() + bracket + 1);
      part.resize(bracket);
    }
    step.key = part;
    steps.push_back(step);
    start = end + 1;
  }
  return steps;
}

std::vector<Figure> makeFigures() {
  using K = FigureKind;
  struct Leaf {
    const char *path;
    FigureKind kind = K::Number;
  };
  const struct {
    const char *analysis;
    std::vector<Leaf> leaves;
  } analyses[] = {
      {"energyResolution",
       {{"peakHeight_counts"},
        {"peakPosition_keV"},
        {"sigma_eV"},
        {"fwhmNiKa_eV"},
        {"fwtmNiKa_eV"},
        {"fwhmMnKa_eV"},
        {"fwhmMnKaFano_eV"},
        {"fwhmNiKaMeasured_eV"},
        {"fwtmNiKaMeasured_eV"},
        {"fwhmMnKaFit_eV", K::Optional},
        {"fwhmMnKaFit_uncertainty_eV", K::Optional},
        {"lowCounts", K::Flag}}},
      {"inverseHoleCount",
       {{"value"},
        {"uncertainty"},
        {"errors[0]"},
        {"errors[1]"},
        {"errors[2]"},
        {"niK.gross"},
        {"niK.background"},
        {"niK.net"},
        {"niK.netUncertainty"},
        {"moK.gross"},
        {"moK.background"},
        {"moK.net"},
        {"moK.netUncertainty"}}},
      {"fioriPB",
       {{"value"},
        {"uncertainty"},
        {"errors[0]"},
        {"errors[1]"},
        {"errors[2]"},
        {"per10eV"},
        {"niK.gross"},
        {"niK.background"},
        {"niK.net"},
        {"niK.netUncertainty"}}},
      {"totalPB",
       {{"value"},
        {"uncertainty"},
        {"errors[0]"},
        {"errors[1]"},
        {"errors[2]"},
        {"niK.gross"},
        {"niK.background"},
        {"niK.net"},
        {"niK.netUncertainty"}}},
      {"solidAngle",
       {{"value_sr"},
        {"uncertainty_sr"},
        {"errors_sr[0]"},
        {"errors_sr[1]"},
        {"errors_sr[2]"},
        {"niK.gross"},
        {"niK.background"},
        {"niK.net"},
        {"niK.netUncertainty"},
        {"thickness_nm"},
        {"liveTime_s"},
        {"probeCurrent_nA"},
        {"voltage_kV"},
        {"tilt_deg[0]"},
        {"tilt_deg[1]"}}},
      // Without Mo K the gain is not measured; a low-energy peak not above
      // its background has no figures.
      {"calibration", {{"offset_eV", K::Optional}, {"gainError_ppm", K::Optional}}},
      {"lowEnergy",
       {{"fwhmOKa_eV", K::Optional},
        {"niLBlendFwhm_eV", K::Optional},
        {"oKToNiKa.value", K::Optional},
        {"oKToNiKa.uncertainty", K::Optional},
        {"niLToNiKa.value", K::Optional},
        {"niLToNiKa.uncertainty", K::Optional}}},
  };
  std::vector<Figure> figures;
  for (const auto &a : analyses) {
    for (const Leaf &leaf : a.leaves) {
      Figure f;
      f.analysis = a.analysis;
      f.kind = leaf.kind;
      f.path = std::string(a.analysis) + "." + leaf.path;
      for (const char c : f.path) {
        if (c == '.' || c == '[')
          f.column += '_';
        else if (c != ']')
          f.column += c;
      }
      figures.push_back(f);
    }
  }
  return figures;
}

}  // namespace

std::optional<std::string> acquisitionTime(const std::string &date, const std::string &time,
                                           const std::string &file,
                                           std::vector<std::string> &notes) {
  int mdy[3], hms[3];
  if (!wholeNumbers(date, '/', mdy, 3)) return std::nullopt;
  const std::size_t blank = time.find(' ');
  if (blank == std::string::npos) return std::nullopt;
  const std::string clock = time.substr(0, blank), half = time.substr(blank + 1);
  if (!wholeNumbers(clock, ':', hms, 3) || (half != "AM" && half != "PM")) return std::nullopt;
  const int month = mdy[0], day = mdy[1];
  int year = mdy[2];
  if (year > 9999) return std::nullopt;
  if (hms[0] > 12 || hms[1] > 59 || hms[2] > 59) return std::nullopt;
  if (month == 0 && day == 0 && year == 0) {
    notes.push_back(file + ": the acquisition date is not one the import could read; acquired " +
                    "is null");
    return std::nullopt;
  }
  // Headers that write DD-MMM-YY: the window that puts 1970 to 2069 in
  // reach covers every EDS spectrum saved so far.
  const bool twoDigits = year < 100;
  if (twoDigits) year += year < 70 ? 2000 : 1900;
  if (month < 1 || month > 12 || day < 1 || day > daysInMonth(month, year)) {
    notes.push_back(file + ": the acquisition date " + date +
                    " (month/day/year) is not a calendar date; acquired is null");
    return std::nullopt;
  }
  if (twoDigits)
    notes.push_back(file + ": the acquisition date " + date + " has a two-digit year, read as " +
                    std::to_string(year));
  // The import writes noon as 0 PM and midnight as 0 AM; 12 reads the
  // usual way.
  const int hour = hms[0] % 12 + (half == "PM" ? 12 : 0);
  char text[80];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d", year, month, day, hour, hms[1],
                hms[2]);
  return std::string(text);
}

std::string jsonText(const Json &value, int indent) {
  return value.dump(indent, ' ', false, Json::error_handler_t::replace);
}

std::string csvText(const std::string &text) {
  std::string cell;
  cell.reserve(text.size() + 1);
  if (!text.empty() && std::string("=+-@\t\r").find(text[0]) != std::string::npos) cell += '\'';
  for (const char c : text) {
    if (c == '\0')
      cell += "\xEF\xBF\xBD";
    else
      cell += c;
  }
  if (cell.find_first_of(",\"\r\n") == std::string::npos) return cell;
  std::string quoted = "\"";
  for (const char c : cell) quoted += c == '"' ? std::string("\"\"") : std::string(1, c);
  return quoted + "\"";
}

bool emsaTimeIsBlank(const std::string &path) {
  // Never a pipe or device, which could block.
  std::error_code failed;
  if (!std::filesystem::is_regular_file(path, failed)) return false;
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  // The header comes first and is short; what follows the data marker is
  // not looked at.
  std::string head(kHeaderBytes, '\0');
  in.read(&head[0], static_cast<std::streamsize>(head.size()));
  head.resize(static_cast<std::size_t>(in.gcount()));
  std::size_t at = 0;
  while (at < head.size()) {
    std::size_t end = head.find_first_of("\r\n", at);
    if (end == std::string::npos) end = head.size();
    const std::string line = head.substr(at, end - at);
    at = end + 1;
    if (line.empty() || line[0] != '#') continue;
    const std::size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string keyword = line.substr(1, colon - 1);
    keyword = keyword.substr(0, keyword.find('-'));
    keyword.erase(keyword.find_last_not_of(" \t") + 1);
    keyword.erase(0, keyword.find_first_not_of(" \t"));
    for (char &c : keyword) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (keyword == "SPECTRUM") return false;
    if (keyword == "TIME") return line.find_first_not_of(" \t", colon + 1) == std::string::npos;
  }
  return false;
}

Json figureValue(double x) {
  if (std::isnan(x)) return "NaN";
  if (std::isinf(x)) return x > 0 ? "Infinity" : "-Infinity";
  return x;
}

double figureNumber(const Json &value) {
  if (value.is_number()) return value.get<double>();
  if (value.is_string()) {
    const std::string &s = value.get_ref<const std::string &>();
    if (s == "Infinity") return std::numeric_limits<double>::infinity();
    if (s == "-Infinity") return -std::numeric_limits<double>::infinity();
  }
  return std::numeric_limits<double>::quiet_NaN();
}

FileResults evaluateImage(const std::string &file, const standalone::Image &image,
                          const niox::Selection &selection, std::optional<double> thickness,
                          const DataAnalyses &data, SpectrumHash spectrumHash) {
  if (image.dimensions.empty() || image.dimensions[0].size < 1)
    throw standalone::Error(file + ": the spectrum has no channels in its first dimension");
  const standalone::Dimension &d = image.dimensions[0];
  const numeric::KeVCalibration keV = numeric::calibrationInKeV(d.origin, d.scale, d.unit);
  if (keV.kind == numeric::EnergyUnit::Other)
    throw standalone::Error(file + ": the energy axis is in '" + d.unit +
                            "'; the test needs keV or eV");
  if (d.size > std::numeric_limits<std::int32_t>::max() || image.count() < d.size)
    throw standalone::Error(file + ": the spectrum holds fewer values than its first dimension");
  const auto n = static_cast<std::int32_t>(d.size);
  std::vector<double> values(static_cast<std::size_t>(n));
  for (std::int32_t i = 0; i < n; ++i) values[static_cast<std::size_t>(i)] = image.value(i);

  niox::SolidAngleInputs inputs;
  for (std::int32_t i = 0; i < niox::kSolidAngleInputs; ++i) {
    const standalone::Tag *tag = image.tags->findPath(niox::kSolidAngleTagPaths[i]);
    double x = 0.0;
    if (tag && tag->value.asDouble(x)) inputs[i] = x;
  }

  FileResults r;
  r.file = file;
  r.selection = selection;
  r.thickness = thickness;
  r.facts.name = image.name;
  r.facts.acquired =
      acquisitionTime(textTag(image, kDateTag), textTag(image, kStartTimeTag), file, r.facts.notes);
  // An empty start time reaches the tags as midnight; only the file tells.
  if (r.facts.acquired && r.facts.acquired->compare(11, 8, "00:00:00") == 0 &&
      emsaTimeIsBlank(file)) {
    r.facts.acquired.reset();
    r.facts.notes.push_back(file + ": the start time (#TIME) is empty; acquired is null");
  }
  r.facts.microscope = textTag(image, kMicroscopeTag);
  r.facts.detector = textTag(image, kDetectorTag);
  // The fitted curve is the module's output, not a figure: it is not kept.
  niox::FittedWindow curve;
  r.records = niox::evaluateNiOx(niox::Spectrum(values.data(), n, keV.origin, keV.scale), keV.scale,
                                 selection, thickness.value_or(0.0), inputs, curve);
  r.data = data;
  r.fits = fitSpectrum(
      values.data(), n, keV.origin, keV.scale,
      {selection.energyResolution && data.resolutionFit, data.calibration, data.lowEnergy});
  r.sums = niox::sumWindows(niox::Spectrum(values.data(), n, keV.origin, keV.scale));

  if (spectrumHash == SpectrumHash::Computed) {
    Fnv1a hash;
    hash.addValue(static_cast<std::int64_t>(n));
    hash.addValue(keV.origin);
    hash.addValue(keV.scale);
    hash.addText(keV.unit);
    hash.add(values.data(), values.size() * sizeof(double));
    for (const auto &input : inputs) {
      hash.addValue(static_cast<unsigned char>(input.has_value()));
      hash.addValue(input.value_or(0.0));
    }
    r.facts.hash = hash.hex();
  }
  std::string analyses;
  const std::pair<bool, char> letters[] = {{selection.energyResolution, 'R'},
                                           {selection.inverseHoleCount, 'H'},
                                           {selection.fioriPB, 'F'},
                                           {selection.totalPB, 'T'},
                                           {selection.solidAngle, 'S'}};
  for (const auto &[on, letter] : letters) {
    if (on) analyses += letter;
  }
  char thicknessText[40] = "none";
  if (thickness) std::snprintf(thicknessText, sizeof thicknessText, "%.17g", *thickness);
  r.facts.inputs = "analyses=" + analyses + ";thickness=" + thicknessText;
  return r;
}

Json resultsJson(const FileResults &r) {
  Json o;
  o["file"] = r.file;
  o["name"] = r.facts.name;
  o["acquired"] = r.facts.acquired ? Json(*r.facts.acquired) : Json(nullptr);
  const niox::NiOxRecords &records = r.records;
  if (records.energyResolution)
    o["energyResolution"] = energyResolutionJson(*records.energyResolution, r.fits.resolution);
  const WindowVariances ni = niVariances(r.sums);
  if (records.inverseHoleCount) {
    const niox::InverseHoleCountRecord &h = *records.inverseHoleCount;
    const WindowVariances mo = moVariances(r.sums);
    o["inverseHoleCount"] = Json{
        {"value", figureValue(h.ratio.value)},
        {"uncertainty", figureValue(quotientUncertainty(h.ni.net, h.mo.net, ni.net(), mo.net()))},
        {"errors", errors(h.ratio.errors)},
        {"niK", counts(h.ni, ni)},
        {"moK", counts(h.mo, mo)}};
  }
  if (records.peakToBackground) {
    const niox::PeakToBackgroundRecord &p = *records.peakToBackground;
    const double total = netOverBackgroundUncertainty(p.ni, ni);
    // Fiori is the total ratio times the peak window's channel count.
    const double channels = r.sums.niPeakChannels;
    if (r.selection.fioriPB)
      o["fioriPB"] = Json{{"value", figureValue(p.fiori.value)},
                          {"uncertainty", figureValue(channels * total)},
                          {"errors", errors(p.fiori.errors)},
                          {"per10eV", figureValue(p.fioriPer10eV)},
                          {"niK", counts(p.ni, ni)}};
    if (r.selection.totalPB)
      o["totalPB"] = Json{{"value", figureValue(p.total.value)},
                          {"uncertainty", figureValue(total)},
                          {"errors", errors(p.total.errors)},
                          {"niK", counts(p.ni, ni)}};
  }
  if (records.solidAngle) o["solidAngle"] = solidAngleJson(*records.solidAngle, r.sums);
  if (r.data.calibration) o["calibration"] = calibrationJson(r.fits.calibration);
  if (r.data.lowEnergy) o["lowEnergy"] = lowEnergyJson(r.fits.lowEnergy);
  // A spectrum short of the windows: the case in place of the figures, in
  // the analysis's place.
  const auto &h = records.inverseHoleCount;
  if (h && h->notSpanned) o["inverseHoleCount"] = caseJson(niox::inverseHoleCountBlock(*h));
  const auto &p = records.peakToBackground;
  if (p && p->notSpanned && r.selection.fioriPB) o["fioriPB"] = caseJson(niox::fioriBlock(*p));
  if (p && p->notSpanned && r.selection.totalPB) o["totalPB"] = caseJson(niox::totalBlock(*p));
  return o;
}

Json errorJson(const std::string &file, const std::string &message) {
  return Json{{"file", file}, {"error", message}};
}

const std::vector<Figure> &allFigures() {
  static const std::vector<Figure> figures = makeFigures();
  return figures;
}

std::optional<double> figureIn(const Json &object, const Figure &figure) {
  const Json *at = &object;
  for (const Step &step : stepsOf(figure.path)) {
    if (!at->is_object()) return std::nullopt;
    const auto it = at->find(step.key);
    if (it == at->end()) return std::nullopt;
    at = &*it;
    if (step.index >= 0) {
      if (!at->is_array() || static_cast<std::size_t>(step.index) >= at->size())
        return std::nullopt;
      at = &(*at)[static_cast<std::size_t>(step.index)];
    }
  }
  if (at->is_boolean()) return at->get<bool>() ? 1.0 : 0.0;
  if (!at->is_number() && !at->is_string()) return std::nullopt;
  return figureNumber(*at);
}

void setFigure(Json &object, const Figure &figure, double value) {
  Json *at = &object;
  for (const Step &step : stepsOf(figure.path)) {
    at = &(*at)[step.key];
    if (step.index >= 0) {
      if (!at->is_array()) *at = Json::array();
      while (at->size() <= static_cast<std::size_t>(step.index)) at->push_back(nullptr);
      at = &(*at)[static_cast<std::size_t>(step.index)];
    }
  }
  if (figure.kind != FigureKind::Number && std::isnan(value))
    *at = nullptr;
  else if (figure.kind == FigureKind::Flag)
    *at = value != 0.0;
  else
    *at = figureValue(value);
}

}  // namespace quellix::records
