// Writes inputs of fuzz_analysis into a folder: the example NiOx spectra as
// the module imports them, with the detector's energy resolution that an
// import does not carry, and variants of them that reach the other
// branches: an eV calibration, a line profile, missing tags, non-finite
// counts in the Ni K windows and a spectrum too short for the derivatives.
#include <cmath>
#include <fstream>
#include <iostream>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "fuzz/analysis/AnalysisInput.hpp"
#include "standalone/Module.hpp"
#include "standalone/ScriptCall.hpp"

using namespace quellix::fuzz;
using namespace quellix::standalone;

namespace {

AnalysisInput describe(const Image &image) {
  AnalysisInput in;
  in.name = image.name;
  in.dataType = image.dataType();
  in.channels = image.dimensions.at(0).size;
  in.origin = image.dimensions[0].origin;
  in.scale = image.dimensions[0].scale;
  in.unit = image.dimensions[0].unit;
  in.intensityUnit = image.intensityUnit;
  for (std::int64_t i = 0; i < in.channels; ++i) in.values.push_back(image.value(i));
  for (std::size_t t = 0; t < kTagCount; ++t) {
    const Tag *tag = image.tags->findPath(kTagPaths[t]);
    double x = 0.0;
    if (tag && tag->value.asDouble(x)) in.tags[t] = TagValue::real(x);
  }
  return in;
}

AnalysisInput imported(Host &host, const std::string &file, double resolutionEv) {
  const OwnedString path = host.newString(std::string(QUELLIX_EXAMPLES_DIR) + "/" + file);
  ScriptResult result = callScriptFunction(host, "Quellix_EMSAtoDM", {path.get()});
  if (result.error) throw std::runtime_error(file + ": " + *result.error);
  AnalysisInput in = describe(host.image(result.image()));
  result = ScriptResult();
  in.tags[kResolutionTag] = TagValue::real(resolutionEv);
  in.analyses = kAllAnalyses;
  in.thickness = 50.0;
  return in;
}

// A seed is only worth its name if it decodes to the spectrum it was made from.
void checkRoundTrip(const std::string &name, const AnalysisInput &input,
                    const std::vector<std::uint8_t> &bytes) {
  const AnalysisInput back = decodeAnalysisInput(bytes.data(), bytes.size());
  const auto sameValues = [](const std::vector<double> &a, const std::vector<double> &b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
      if (!(a[i] == b[i] || (std::isnan(a[i]) && std::isnan(b[i])))) return false;
    return true;
  };
  if (back.name != input.name || back.dataType != input.dataType ||
      back.channels != input.channels || back.rows != input.rows || back.origin != input.origin ||
      back.scale != input.scale || back.unit != input.unit ||
      back.intensityUnit != input.intensityUnit || back.analyses != input.analyses ||
      back.thickness != input.thickness || !sameValues(back.values, input.values))
    throw std::runtime_error(name + " does not decode to the spectrum it was made from");
  for (std::size_t t = 0; t < kTagCount; ++t) {
    if (back.tags[t].has_value() != input.tags[t].has_value() ||
        (back.tags[t] && !(*back.tags[t] == *input.tags[t])))
      throw std::runtime_error(name + ": the tag " + kTagPaths[t] + " does not decode back");
  }
}

// The channel nearest to an energy in keV.
std::size_t channelAt(const AnalysisInput &in, double keV) {
  return static_cast<std::size_t>(std::lround((keV - in.origin) / in.scale));
}

}  // namespace

int main(int argc, char **argv) {
  if (argc != 2) {
    std::cerr << "usage: seed_analysis FOLDER\n";
    return 2;
  }
  try {
    Session session(QUELLIX_MODULE_FILE);
    const AnalysisInput good = imported(session.host(), "niox_good.msa", 128.0);
    std::vector<std::pair<std::string, AnalysisInput>> seeds = {
        {"niox_good", good},
        {"niox_poor", imported(session.host(), "niox_poor.msa", 175.0)},
    };

    AnalysisInput ev = good;
    ev.origin *= 1000.0f;
    ev.scale *= 1000.0f;
    ev.unit = "eV";
    seeds.emplace_back("niox_good_ev", ev);

    AnalysisInput profile = good;
    profile.rows = 2;
    profile.dataType = DMHOST_REAL4;
    for (std::int64_t i = 0; i < good.channels; ++i)
      profile.values.push_back(std::floor(good.values[static_cast<std::size_t>(i)] / 2));
    seeds.emplace_back("niox_good_profile", profile);

    AnalysisInput untagged = good;
    for (auto &tag : untagged.tags) tag.reset();
    untagged.tags[kTagCount - 1] = TagValue::string("15");
    untagged.analyses = kSolidAngle | kFioriPB;
    seeds.emplace_back("niox_good_untagged", untagged);

    AnalysisInput extremes = good;
    extremes.values[channelAt(good, 7.478)] = std::numeric_limits<double>::quiet_NaN();
    extremes.values[channelAt(good, 8.9)] = std::numeric_limits<double>::infinity();
    extremes.values[channelAt(good, 6.8)] = -1e300;
    seeds.emplace_back("niox_good_extremes", extremes);

    AnalysisInput shortSpectrum = good;
    shortSpectrum.channels = 4;
    shortSpectrum.values.assign({3, 40, 41, 2});
    seeds.emplace_back("short", shortSpectrum);

    for (const auto &[name, input] : seeds) {
      const std::vector<std::uint8_t> bytes = encodeAnalysisInput(input);
      checkRoundTrip(name, input, bytes);
      std::ofstream out(std::string(argv[1]) + "/" + name, std::ios::binary | std::ios::trunc);
      out.write(reinterpret_cast<const char *>(bytes.data()),
                static_cast<std::streamsize>(bytes.size()));
      if (!out) throw std::runtime_error("cannot write " + name);
      std::cout << name << ": " << bytes.size() << " bytes\n";
    }
  } catch (const std::exception &e) {
    std::cerr << "seed_analysis: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
