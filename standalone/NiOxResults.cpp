#include "standalone/NiOxResults.hpp"

#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <utility>

#include "host/EnergyAxis.hpp"
#include "niox/Report.hpp"

namespace quellix::standalone {

namespace {

constexpr const char *kDateTag = "EDS:Acquisition:Date";
constexpr const char *kStartTimeTag = "EDS:Acquisition:Start time";
constexpr const char *kMicroscopeTag = "Microscope Info:Microscope";
constexpr const char *kDetectorTag = "EDS:Detector info:Detector type";

std::string textTag(const Image &image, const char *path) {
  const Tag *tag = image.tags->findPath(path);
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

Json counts(const niox::PeakCounts &c) {
  return Json{{"gross", figureValue(c.gross)},
              {"background", figureValue(c.background)},
              {"net", figureValue(c.net)}};
}

Json errors(const std::array<double, 3> &e) {
  return Json::array({figureValue(e[0]), figureValue(e[1]), figureValue(e[2])});
}

Json caseJson(const std::string &block) { return Json{{"error", niox::blockMessage(block)}}; }

Json energyResolutionJson(const niox::EnergyResolutionRecord &r) {
  if (!r.fitWindowFound || r.notSpanned) return caseJson(niox::energyResolutionBlock(r));
  return Json{{"peakHeight_counts", figureValue(r.peakHeight)},
              {"peakPosition_keV", figureValue(r.peakPosition)},
              {"sigma_eV", figureValue(r.sigma)},
              {"fwhmNiKa_eV", figureValue(r.fwhmNiKa)},
              {"fwtmNiKa_eV", figureValue(r.fwtmNiKa)},
              {"fwhmMnKa_eV", figureValue(r.fwhmMnKa)},
              {"fwhmMnKaFano_eV", figureValue(r.fwhmMnKaFano)},
              {"fwhmNiKaMeasured_eV", figureValue(r.fwhmNiKaMeasured)},
              {"fwtmNiKaMeasured_eV", figureValue(r.fwtmNiKaMeasured)}};
}

Json solidAngleJson(const niox::SolidAngleRecord &r) {
  if (r.outcome != niox::SolidAngleCase::Measured) return caseJson(niox::solidAngleBlock(r));
  return Json{{"value_sr", figureValue(r.omega)},
              {"errors_sr", errors(r.errors)},
              {"niK", counts(r.ni)},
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
  const struct {
    const char *analysis;
    std::vector<const char *> leaves;
  } analyses[] = {
      {"energyResolution",
       {"peakHeight_counts", "peakPosition_keV", "sigma_eV", "fwhmNiKa_eV", "fwtmNiKa_eV",
        "fwhmMnKa_eV", "fwhmMnKaFano_eV", "fwhmNiKaMeasured_eV", "fwtmNiKaMeasured_eV"}},
      {"inverseHoleCount",
       {"value", "errors[0]", "errors[1]", "errors[2]", "niK.gross", "niK.background", "niK.net",
        "moK.gross", "moK.background", "moK.net"}},
      {"fioriPB",
       {"value", "errors[0]", "errors[1]", "errors[2]", "per10eV", "niK.gross", "niK.background",
        "niK.net"}},
      {"totalPB",
       {"value", "errors[0]", "errors[1]", "errors[2]", "niK.gross", "niK.background", "niK.net"}},
      {"solidAngle",
       {"value_sr", "errors_sr[0]", "errors_sr[1]", "errors_sr[2]", "niK.gross", "niK.background",
        "niK.net", "thickness_nm", "liveTime_s", "probeCurrent_nA", "voltage_kV", "tilt_deg[0]",
        "tilt_deg[1]"}},
  };
  std::vector<Figure> figures;
  for (const auto &a : analyses) {
    for (const char *leaf : a.leaves) {
      Figure f;
      f.analysis = a.analysis;
      f.path = std::string(a.analysis) + "." + leaf;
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

std::optional<std::string> acquisitionTime(const std::string &date, const std::string &time) {
  int mdy[3], hms[3];
  if (!wholeNumbers(date, '/', mdy, 3)) return std::nullopt;
  const std::size_t blank = time.find(' ');
  if (blank == std::string::npos) return std::nullopt;
  const std::string clock = time.substr(0, blank), half = time.substr(blank + 1);
  if (!wholeNumbers(clock, ':', hms, 3) || (half != "AM" && half != "PM")) return std::nullopt;
  const int month = mdy[0], day = mdy[1], year = mdy[2];
  if (month < 1 || month > 12 || day < 1 || day > 31 || year > 9999) return std::nullopt;
  if (hms[0] > 12 || hms[1] > 59 || hms[2] > 59) return std::nullopt;
  // The import writes noon as 0 PM and midnight as 0 AM; 12 reads the
  // usual way.
  const int hour = hms[0] % 12 + (half == "PM" ? 12 : 0);
  char text[80];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d", year, month, day, hour, hms[1],
                hms[2]);
  return std::string(text);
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

FileResults evaluateImage(const std::string &file, const Image &image,
                          const niox::Selection &selection, std::optional<double> thickness) {
  if (image.dimensions.empty() || image.dimensions[0].size < 1)
    throw Error(file + ": the spectrum has no channels in its first dimension");
  const standalone::Dimension &d = image.dimensions[0];
  const host::KeVCalibration keV = host::calibrationInKeV(d.origin, d.scale, d.unit);
  if (keV.kind == host::EnergyUnit::Other)
    throw Error(file + ": the energy axis is in '" + d.unit + "'; the test needs keV or eV");
  if (d.size > std::numeric_limits<std::int32_t>::max() || image.count() < d.size)
    throw Error(file + ": the spectrum holds fewer values than its first dimension");
  const auto n = static_cast<std::int32_t>(d.size);
  std::vector<double> values(static_cast<std::size_t>(n));
  for (std::int32_t i = 0; i < n; ++i) values[static_cast<std::size_t>(i)] = image.value(i);

  niox::SolidAngleInputs inputs;
  for (std::int32_t i = 0; i < niox::kSolidAngleInputs; ++i) {
    const Tag *tag = image.tags->findPath(niox::kSolidAngleTagPaths[i]);
    double x = 0.0;
    if (tag && tag->value.asDouble(x)) inputs[i] = x;
  }

  FileResults r;
  r.file = file;
  r.selection = selection;
  r.thickness = thickness;
  r.facts.name = image.name;
  r.facts.acquired = acquisitionTime(textTag(image, kDateTag), textTag(image, kStartTimeTag));
  r.facts.microscope = textTag(image, kMicroscopeTag);
  r.facts.detector = textTag(image, kDetectorTag);
  r.records = niox::evaluateNiOx(values.data(), n, keV.origin, keV.scale, selection,
                                 thickness.value_or(0.0), inputs);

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
    o["energyResolution"] = energyResolutionJson(*records.energyResolution);
  if (records.inverseHoleCount) {
    const niox::InverseHoleCountRecord &h = *records.inverseHoleCount;
    o["inverseHoleCount"] = Json{{"value", figureValue(h.ratio.value)},
                                 {"errors", errors(h.ratio.errors)},
                                 {"niK", counts(h.ni)},
                                 {"moK", counts(h.mo)}};
  }
  if (records.peakToBackground && r.selection.fioriPB) {
    const niox::PeakToBackgroundRecord &p = *records.peakToBackground;
    o["fioriPB"] = Json{{"value", figureValue(p.fiori.value)},
                        {"errors", errors(p.fiori.errors)},
                        {"per10eV", figureValue(p.fioriPer10eV)},
                        {"niK", counts(p.ni)}};
  }
  if (records.peakToBackground && r.selection.totalPB) {
    const niox::PeakToBackgroundRecord &p = *records.peakToBackground;
    o["totalPB"] = Json{{"value", figureValue(p.total.value)},
                        {"errors", errors(p.total.errors)},
                        {"niK", counts(p.ni)}};
  }
  if (records.solidAngle) o["solidAngle"] = solidAngleJson(*records.solidAngle);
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
  *at = figureValue(value);
}

}  // namespace quellix::standalone
