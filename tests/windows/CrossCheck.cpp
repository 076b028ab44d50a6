// Writes what the six script functions make of the bundled spectra and the
// shared EMSA fixtures into one folder: every result image as a JSON image
// file (numbers in round-trip form), every report and results text as it
// stands. Images hold 4-byte reals and reports few digits, so the kernels'
// and the peak fit's 8-byte results are written too, in round-trip form:
// x87 intermediates would show there. Built for Linux and for Windows, the
// two folders must be equal byte for byte (tools/windows.sh compares them),
// but for the fitted curves: the two C libraries' pow, exp and log differ in
// the last bits, and the fit's exponent search carries that to about 1e-12.
//
// usage: quellix_cross_check OUTPUT-FOLDER
#include <algorithm>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "filter/Kernels.hpp"
#include "niox/EnergyResolution.hpp"
#include "niox/SpectrumWindows.hpp"
#include "numeric/TagPaths.hpp"
#include "standalone/ImageFiles.hpp"
#include "standalone/Module.hpp"
#include "standalone/ScriptCall.hpp"

namespace fs = std::filesystem;
using namespace quellix::standalone;
using quellix::numeric::Array1D;
using quellix::numeric::Array2D;

namespace {

// The one thing allowed to differ: the clock, in each "Processing" entry.
constexpr const char *kTimeStandIn = "(time of the run)";

constexpr const char *kResolutionTag = quellix::numeric::kEnergyResolutionTag;
constexpr double kResolutionEv = 128.0;

void maskProcessingTimes(Image &image) {
  Tag *processing = image.tags->find("Processing");
  if (!processing || !processing->value.isGroupLike()) return;
  const auto &list = std::get<TagGroupPtr>(processing->value.value);
  for (Tag &entry : list->tags()) {
    if (!entry.value.isGroupLike()) continue;
    TagGroup &group = *std::get<TagGroupPtr>(entry.value.value);
    if (Tag *time = group.find("Time")) time->value = TagValue::string(kTimeStandIn);
  }
}

class Writer {
 public:
  explicit Writer(fs::path folder) : folder_(std::move(folder)) {}

  void text(const std::string &name, const std::string &content) {
    // Binary, so that Windows writes the same line ends as Linux.
    std::ofstream(folder_ / name, std::ios::binary) << content;
  }
  // Writes the image a call returned and gives it back.
  void image(Host &host, const std::string &name, OwnedImage handle) {
    if (!handle) {
      text(name + ".json", "(no image)\n");
      return;
    }
    std::unique_ptr<Image> copy = host.image(handle.get()).clone();
    handle.reset();
    maskProcessingTimes(*copy);
    std::ofstream out(folder_ / (name + ".json"), std::ios::binary);
    writeJsonImage(*copy, out);
  }

 private:
  fs::path folder_;
};

std::vector<fs::path> spectrumFiles(const fs::path &folder) {
  std::vector<fs::path> files;
  for (const auto &entry : fs::directory_iterator(folder))
    if (entry.path().extension() == ".msa") files.push_back(entry.path());
  std::sort(files.begin(), files.end());
  return files;
}

std::string roundTrip(const Array1D<double> &values) {
  std::string text;
  char number[32];
  for (double x : values) {
    std::snprintf(number, sizeof number, "%.17g\n", x);
    text += number;
  }
  return text;
}

// The kernels and the energy-resolution fit on the spectrum's 8-byte values.
void writeDoubles(Writer &out, const std::string &example, const Image &spectrum) {
  const auto n = static_cast<std::int32_t>(spectrum.count());
  Array1D<double> counts(n);
  for (std::int32_t i = 0; i < n; ++i) counts[i] = spectrum.value(i);
  const Dimension &axis = spectrum.dimensions[0];
  const double h = axis.scale, origin = axis.origin, R = kResolutionEv / 1000.0;

  const std::pair<const char *, std::function<void(Array1D<double> &)>> kernels[] = {
      {"first-derivative", [&](Array1D<double> &y) { quellix::filter::firstDerivative(y, h); }},
      {"second-derivative", [&](Array1D<double> &y) { quellix::filter::secondDerivative(y, h); }},
      {"fixed-tophat", [&](Array1D<double> &y) { quellix::filter::fixedTopHat(y, h, R); }},
      {"variable-tophat",
       [&](Array1D<double> &y) { quellix::filter::variableTopHat(y, origin, h, R); }},
  };
  for (const auto &[name, kernel] : kernels) {
    Array1D<double> y = counts;
    kernel(y);
    out.text("doubles-" + example + "-" + name + ".txt", roundTrip(y));
  }

  const quellix::numeric::Array2D<double> table =
      quellix::niox::makeSpectrumTable(counts.begin(), n, axis.origin, axis.scale);
  Array1D<double> fitted(n, 0.0);
  quellix::niox::EnergyResolution(table, h, fitted);  // its text is in the report
  out.text("doubles-" + example + "-gaussian-fit.txt", roundTrip(fitted));
}

// The call's script error, or "" when it raised none.
std::string errorOf(const ScriptResult &result) { return result.error.value_or(""); }

OwnedImage imported(Host &host, const fs::path &file, std::string &error) {
  const OwnedString path = host.newString(file.generic_string());
  ScriptResult result = callScriptFunction(host, "Quellix_EMSAtoDM", {path.get()});
  error = errorOf(result);
  return result.takeImage();
}

void writeAll(Host &host, Writer &out) {
  const fs::path source = QUELLIX_SOURCE_DIR;
  const fs::path examples = source / "examples";

  std::vector<fs::path> files = spectrumFiles(examples);
  const std::vector<fs::path> series = spectrumFiles(examples / "series");
  const std::vector<fs::path> fixtures =
      spectrumFiles(fs::path(QUELLIX_SHARED_DIR) / "fixtures/emsa");
  files.insert(files.end(), series.begin(), series.end());
  files.insert(files.end(), fixtures.begin(), fixtures.end());
  std::string errors;
  for (const fs::path &file : files) {
    std::string error;
    const std::string name = "import-" + file.stem().string();
    out.image(host, name, imported(host, file, error));
    errors += name + ": " + error + "\n";
  }

  const OwnedString folder = host.newString((examples / "series").generic_string());
  const OwnedString prefix = host.newString("line_");
  const OwnedString extension = host.newString("msa");
  const OwnedString unit = host.newString("nm");
  ScriptResult profile = callScriptFunction(host, "Quellix_EMSAstoDMLP",
                                            {folder.get(), prefix.get(), extension.get(),
                                             std::int32_t{1}, std::int32_t{5}, 0.25, unit.get()});
  out.image(host, "profile-series", profile.takeImage());
  errors += "profile-series: " + errorOf(profile) + "\n";

  for (const char *example : {"niox_good", "niox_poor"}) {
    std::string error;
    const OwnedImage owned = imported(host, examples / (std::string(example) + ".msa"), error);
    DMHostImage *spectrum = owned.get();
    if (!spectrum) throw std::runtime_error(std::string(example) + " did not import: " + error);
    // The top-hats take their lobe width from the detector's resolution,
    // which EMSA files do not carry: 128 eV at Mn K-alpha, as the examples say.
    host.image(spectrum).tags->setPath(kResolutionTag, TagValue::real(kResolutionEv));
    writeDoubles(out, example, host.image(spectrum));
    for (std::uint32_t type = 0; type <= 5; ++type) {
      DMHostImage *variable = nullptr;
      const ScriptResult filtered =
          callScriptFunction(host, "Quellix_SpectrumFilter", {spectrum, type, &variable});
      const std::string name = std::string("filter-") + example + "-" + std::to_string(type);
      out.image(host, name, OwnedImage(variable));
      errors += name + ": " + errorOf(filtered) + "\n";
    }
    DMHostImage *fitted = nullptr;
    const ScriptResult niox = callScriptFunction(
        host, "Quellix_NiOx", {spectrum, true, true, true, true, true, 50.0, &fitted});
    const std::string name = std::string("niox-") + example;
    out.image(host, name + "-fit", OwnedImage(fitted));
    errors += name + ": " + errorOf(niox) + "\n";
  }

  std::string windows;
  for (const WindowRecord &w : host.windows()) windows += "== " + w.title + "\n" + w.text + "\n";
  out.text("niox-reports.txt", windows);
  out.text("script-errors.txt", errors);
  out.text("results.txt", host.results());

  const ScriptResult version = callScriptFunction(host, "Quellix_version", {});
  out.text("version.txt", host.stringText(version.string()) + "\n");
}

}  // namespace

int main(int argc, char **argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: quellix_cross_check OUTPUT-FOLDER\n");
    return 2;
  }
  try {
    const fs::path folder = argv[1];
    fs::remove_all(folder);
    fs::create_directories(folder);
    Writer out(folder);
    Session session(QUELLIX_MODULE_FILE);
    writeAll(session.host(), out);
  } catch (const std::exception &e) {
    std::fprintf(stderr, "quellix_cross_check: %s\n", e.what());
    return 1;
  }
  return 0;
}
