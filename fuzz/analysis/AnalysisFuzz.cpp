// The four filters, the five NiOx analyses and the Ni K plot on any
// spectrum, through the loaded module as a script calls them. Each call
// must give its result or a refusal of its own, leave the input as it was
// and give back every host reference and data lock it took.
#include <dlfcn.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <string>

#include "fuzz/analysis/AnalysisInput.hpp"
#include "plots/SpectrumPlot.hpp"
#include "standalone/Module.hpp"
#include "standalone/ScriptCall.hpp"

namespace qf = quellix::fuzz;
namespace qs = quellix::standalone;

namespace {

constexpr const char *kFilterRefusal = "SpectrumFilter run-time error: ";
constexpr const char *kNiOxRefusal = "NiOx: ";
constexpr const char *kSummary = "Summary of results from the NiOx thin specimen\n";
// Titles of the report's blocks, in the order of the analysis bits.
constexpr const char *kBlockTitles[] = {
    "Results of energy-resolution", "Results of inverse hole-count", "Results of Fiori P/B ratio",
    "Results of total P/B ratio",   "Results of solid-angle",
};
// Every solid-angle tag but the energy resolution, which it does not read.
constexpr std::size_t kFirstSolidAngleTag = 1;
// A drawing of at most kMaxValues channels is far smaller than this.
constexpr std::size_t kMaxPlotBytes = std::size_t{16} << 20;

[[noreturn]] void fail(const std::string &what) {
  std::fprintf(stderr, "fuzz_analysis: %s\n", what.c_str());
  std::abort();
}

bool startsWith(const std::string &s, const char *prefix) { return s.rfind(prefix, 0) == 0; }

bool sameBits(float a, float b) { return std::memcmp(&a, &b, sizeof a) == 0; }
// Passing a float through a double quiets a signalling NaN.
bool sameNumber(float a, float b) { return sameBits(a, b) || (std::isnan(a) && std::isnan(b)); }

bool sameImage(const qs::Image &a, const qs::Image &b) {
  if (a.name != b.name || a.dataType() != b.dataType() || a.count() != b.count() ||
      a.intensityUnit != b.intensityUnit || a.dimensions.size() != b.dimensions.size() ||
      !(*a.tags == *b.tags) || std::memcmp(a.data(), b.data(), a.byteSize()) != 0)
    return false;
  for (std::size_t d = 0; d < a.dimensions.size(); ++d) {
    const qs::Dimension &x = a.dimensions[d], &y = b.dimensions[d];
    if (x.size != y.size || !sameBits(x.origin, y.origin) || !sameBits(x.scale, y.scale) ||
        x.unit != y.unit)
      return false;
  }
  return true;
}

bool readable(const std::optional<qs::TagValue> &tag, double &value) {
  return tag && tag->asDouble(value);
}

// A fresh host for each input, so that each input's allocations balance
// (the host keeps every report window), around a module that stays loaded
// for the whole run: libFuzzer keeps pointers into its coverage counters.
class Harness {
 public:
  Harness() {
    if (!dlopen(QUELLIX_FUZZ_MODULE_FILE, RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE))
      fail(std::string("cannot load the module: ") + dlerror());
  }

  qs::Host &start() {
    session_ = std::make_unique<qs::Session>(QUELLIX_FUZZ_MODULE_FILE);
    if (auto error = session_->host().takeScriptError()) fail("start-up: " + *error);
    baseline_ = session_->host().liveReferences();
    return session_->host();
  }

  // Nothing may be left behind once the fuzz target has given back its own.
  void finish() {
    qs::Host &h = session_->host();
    if (h.liveReferences() != baseline_)
      fail(std::to_string(h.liveReferences() - baseline_) + " host references left behind");
    if (h.heldLocks() != 0) fail(std::to_string(h.heldLocks()) + " data locks left held");
    if (!h.misuses().empty()) fail("host misuse: " + h.misuses().front());
    session_.reset();
  }

 private:
  std::unique_ptr<qs::Session> session_;
  std::size_t baseline_ = 0;
};

void checkFilter(qs::Host &host, DMHostImage *input, const qf::AnalysisInput &in,
                 std::uint32_t type) {
  const std::string label = "filter type " + std::to_string(type);
  DMHostImage *out = nullptr;
  const qs::ScriptResult call =
      qs::callScriptFunction(host, "Quellix_SpectrumFilter", {input, type, &out});

  double resolution = 0.0;
  const bool topHat = type >= 3;
  const bool mustRefuse = (type == 1 && in.channels < 6) || (type == 2 && in.channels < 5) ||
                          (topHat && !(std::isfinite(in.scale) && in.scale > 0.0f)) ||
                          (topHat && !(readable(in.tags[qf::kResolutionTag], resolution) &&
                                       std::isfinite(resolution) && resolution > 0.0));
  if (call.error) {
    if (!startsWith(*call.error, kFilterRefusal)) fail(label + ": " + *call.error);
    if (out) fail(label + " refused and still gave an image");
    return;
  }
  if (mustRefuse) fail(label + " accepted what it cannot filter");
  if (!out) fail(label + " gave no image");
  const qs::Image &result = host.image(out);
  if (result.dimensions.size() != 1 || result.dimensions[0].size != in.channels ||
      result.dataType() != DMHOST_REAL4)
    fail(label + " gave an image of another shape or type");
  const qs::Dimension &axis = result.dimensions[0];
  if (!sameNumber(axis.origin, in.origin) || !sameNumber(axis.scale, in.scale) ||
      axis.unit != in.unit)
    fail(label + " changed the calibration");
  host.release(out);
}

// The fitted curve, when one was asked for and made, for the plot.
DMHostImage *checkNiOx(qs::Host &host, DMHostImage *input, const qf::AnalysisInput &in,
                       unsigned analyses) {
  const std::string label = "NiOx analyses " + std::to_string(analyses);
  const std::size_t windows = host.windows().size();
  DMHostImage *fit = nullptr;
  const qs::ScriptResult call = qs::callScriptFunction(
      host, "Quellix_NiOx",
      {input, (analyses & qf::kEnergyResolution) != 0, (analyses & qf::kInverseHoleCount) != 0,
       (analyses & qf::kFioriPB) != 0, (analyses & qf::kTotalPB) != 0,
       (analyses & qf::kSolidAngle) != 0, in.thickness, &fit});
  if (call.error) {
    if (!startsWith(*call.error, kNiOxRefusal)) fail(label + ": " + *call.error);
    if (fit) fail(label + " refused and still gave a fit");
    return nullptr;
  }
  if (analyses == 0) {
    if (host.windows().size() != windows || fit) fail(label + " reported on nothing asked");
    return nullptr;
  }
  if (host.windows().size() != windows + 1) fail(label + " opened no single report window");
  const qs::WindowRecord &report = host.windows().back();
  if (report.title != "Results from " + in.name || !startsWith(report.text, kSummary))
    fail(label + " wrote another report");
  std::size_t at = 0;
  for (unsigned bit = 0; bit < 5; ++bit) {
    if (!(analyses & (1u << bit))) continue;
    const std::size_t found = report.text.find(kBlockTitles[bit], at);
    if (found == std::string::npos) fail(label + ": no block \"" + kBlockTitles[bit] + "\"");
    at = found;
  }
  if (analyses & qf::kSolidAngle) {
    double ignored = 0.0;
    for (std::size_t t = kFirstSolidAngleTag; t < qf::kTagCount; ++t) {
      if (!readable(in.tags[t], ignored) &&
          report.text.find(std::string("Missing tag: ") + qf::kTagPaths[t]) == std::string::npos)
        fail(label + ": the missing tag " + qf::kTagPaths[t] + " is not named");
    }
  }
  if (!(analyses & qf::kEnergyResolution)) {
    if (fit) fail(label + " gave a fit without the energy resolution");
    return nullptr;
  }
  if (!fit) fail(label + " gave no fit");
  const qs::Image &curve = host.image(fit);
  if (curve.name != "Gaussian Fit" || curve.dimensions.size() != 1 ||
      curve.dimensions[0].size != in.channels || curve.dataType() != DMHOST_REAL4)
    fail(label + " gave a fit of another shape or type");
  return fit;
}

void checkPlot(const qs::Image &spectrum, const qs::Image *fit) {
  std::string svg;
  try {
    svg = quellix::plots::plotNiKRegion(spectrum, fit);
  } catch (const std::exception &e) {
    if (!*e.what()) fail("the plot refused without a reason");
    return;
  }
  if (svg.size() > kMaxPlotBytes) fail("the plot is " + std::to_string(svg.size()) + " bytes");
  if (!startsWith(svg, "<svg ") || svg.size() < 7 ||
      svg.compare(svg.size() - 7, 7, "</svg>\n") != 0)
    fail("the plot is not one SVG drawing");
}

Harness &harness() {
  static Harness instance;
  return instance;
}

}  // namespace

// Loads the module before libFuzzer counts the code it covers.
extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  harness();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  const qf::AnalysisInput in = qf::decodeAnalysisInput(data, size);
  qs::Host &host = harness().start();

  std::unique_ptr<qs::Image> image = qf::makeImage(in);
  const std::unique_ptr<qs::Image> original = image->clone();
  qs::OwnedImage owned = host.addImage(std::move(image));
  DMHostImage *input = owned.get();

  for (std::uint32_t type = 1; type <= 4; ++type) checkFilter(host, input, in, type);
  if (DMHostImage *fit = checkNiOx(host, input, in, in.analyses)) host.release(fit);
  DMHostImage *fit = checkNiOx(host, input, in, qf::kAllAnalyses);
  checkPlot(host.image(input), nullptr);
  if (fit) checkPlot(host.image(input), &host.image(fit));

  if (!sameImage(host.image(input), *original)) fail("the input image was changed");
  if (fit) host.release(fit);
  owned.reset();
  harness().finish();
  return 0;
}
