// Fault sweeps over the failure paths of the script functions, through the
// loaded module: refusals, series with missing and short files, NiOx
// reports without solid-angle tags or at a voltage it has no coefficient
// for, result variables that already hold an image, and the shut-down.
// After every fault nothing is left behind in the host.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "standalone/Module.hpp"
#include "standalone/ScriptCall.hpp"
#include "support/EmsaText.hpp"
#include "support/FaultSweep.hpp"
#include "support/ModuleFixture.hpp"
#include "support/ScratchFolder.hpp"

namespace quellix::standalone {
namespace {

namespace fs = std::filesystem;

constexpr double kThickness = 50.0;  // nm

// A small EDS file in the standard layout.
std::string edsFile(const std::string &values, int points) {
  quellix::testing::EmsaText text;
  text.title = "sweep";
  text.points = static_cast<std::uint64_t>(points);
  return text.file(values);
}

// Whole counts of a NiOx film spectrum at 0.01 keV per channel from
// -0.2 keV: background, Ni K-alpha and K-beta, Mo K-alpha.
double nioxCount(std::int64_t channel) {
  const double E = -0.2 + 0.01 * static_cast<double>(channel);
  const auto line = [E](double centre, double height) {
    return height * std::exp(-(E - centre) * (E - centre) / (2 * 0.058 * 0.058));
  };
  return std::floor(60.0 + 300.0 * std::exp(-E / 5.0) + line(7.478, 8000.0) + line(8.265, 1100.0) +
                    line(17.48, 400.0));
}

struct NiOxTags {
  bool voltage = true, liveTime = true;
  double kilovolts = 200.0;
};

class FailurePaths;

// One call with fresh arguments, each given back afterwards except the
// result, which the sweep gives back.
using Call = std::function<ScriptResult(FailurePaths &)>;

struct FailingCall {
  const char *name;   // the test's name
  const char *error;  // text the un-faulted script error holds; null: the call succeeds
  const char *shows;  // text the un-faulted call writes to the results or its window, or null
  Call call;
};

void PrintTo(const FailingCall &c, std::ostream *os) { *os << c.name; }

class FailurePaths : public quellix::testing::ModuleFixture<::testing::TestWithParam<FailingCall>> {
 public:
  std::string path(const std::string &name) const { return (scratch_.path() / name).string(); }
  std::string write(const std::string &name, const std::string &text) {
    return scratch_.write(name, text);
  }

  ScriptResult call(const std::string &function, std::vector<ScriptArg> args) {
    return callScriptFunction(host(), function, args);
  }

  // String arguments, given back after the call.
  ScriptResult withStrings(const std::vector<std::string> &texts,
                           const std::function<ScriptResult(std::vector<DMHostString *> &)> &f) {
    std::vector<OwnedString> owned;
    std::vector<DMHostString *> strings;
    for (const std::string &text : texts) {
      owned.push_back(host().newString(text));
      strings.push_back(owned.back().get());
    }
    return f(strings);
  }
  ScriptResult importFile(const std::string &file) {
    return withStrings({file}, [&](auto &s) { return call("Quellix_EMSAtoDM", {s[0]}); });
  }
  ScriptResult profile(std::int32_t first, std::int32_t last) {
    return withStrings({scratch_.path().string(), "p", "msa", "nm"}, [&](auto &s) {
      return call("Quellix_EMSAstoDMLP", {s[0], s[1], s[2], first, last, 10.0, s[3]});
    });
  }

  // An image argument, given back after the call.
  ScriptResult withImage(std::unique_ptr<Image> image,
                         const std::function<ScriptResult(DMHostImage *)> &f) {
    const OwnedImage handle = host().addImage(std::move(image));
    return f(handle.get());
  }
  static std::unique_ptr<Image> spectrum(std::int64_t channels, bool withResolution) {
    auto image =
        std::make_unique<Image>("Spectrum", DMHOST_REAL8, std::vector<std::int64_t>{channels});
    for (std::int64_t i = 0; i < channels; ++i)
      image->setValue(i, 40.0 + static_cast<double>((i * 37) % 11));
    image->dimensions[0].scale = 0.01f;
    image->dimensions[0].unit = "keV";
    if (withResolution)
      image->tags->setPath("EDS:Detector info:Energy resolution", TagValue::real(130.0));
    return image;
  }
  static std::unique_ptr<Image> nioxSpectrum(const NiOxTags &t) {
    auto image = std::make_unique<Image>("NiOx", DMHOST_REAL8, std::vector<std::int64_t>{2048});
    for (std::int64_t i = 0; i < 2048; ++i) image->setValue(i, nioxCount(i));
    image->dimensions[0].origin = -0.2f;
    image->dimensions[0].scale = 0.01f;
    image->dimensions[0].unit = "keV";
    image->tags->setPath("EDS:Detector info:Stage x-tilt", TagValue::real(10.0));
    image->tags->setPath("EDS:Detector info:Stage y-tilt", TagValue::real(20.0));
    if (t.voltage) image->tags->setPath("Microscope Info:Voltage", TagValue::real(t.kilovolts));
    image->tags->setPath("Microscope Info:Probe Current (nA)", TagValue::real(1.5));
    if (t.liveTime) image->tags->setPath("EDS:Live time", TagValue::real(60.0));
    return image;
  }

  // The operation's result variable, holding an image of its own first.
  // Whatever the call ends in, the old image has lost the variable's
  // reference; a failure after the output exists leaves the output in it.
  // What the variable ends with is given back.
  ScriptResult intoOccupiedVariable(const std::function<ScriptResult(DMHostImage **)> &f) {
    DMHostImage *variable = host().addImage(spectrum(8, false)).detach();
    const DMHostImage *old = variable;
    ScriptResult result = f(&variable);
    EXPECT_NE(variable, old) << "the variable still holds its old image";
    if (variable && variable != old) host().release(variable);
    return result;
  }
  ScriptResult filter(std::unique_ptr<Image> input, std::uint32_t type) {
    return withImage(std::move(input), [&](DMHostImage *image) {
      return intoOccupiedVariable([&](DMHostImage **variable) {
        return call("Quellix_SpectrumFilter", {image, type, variable});
      });
    });
  }
  ScriptResult niox(const NiOxTags &tags, bool energyResolution, bool solidAngle) {
    return withImage(nioxSpectrum(tags), [&](DMHostImage *image) {
      return intoOccupiedVariable([&](DMHostImage **variable) {
        return call("Quellix_NiOx", {image, energyResolution, false, false, false, solidAngle,
                                     kThickness, variable});
      });
    });
  }

 private:
  const quellix::testing::ScratchFolder scratch_{"failure-paths"};
};

const FailingCall kFailingCalls[] = {
    {"ImportOfAMissingFile", "image dimension size 0 is not positive", "FAIL : Unable to open",
     [](FailurePaths &f) { return f.importFile(f.path("absent.msa")); }},
    {"ImportOfAFileTheReaderRefuses", "NCOLUMNS 0 in", nullptr,
     [](FailurePaths &f) {
       return f.importFile(
           f.write("nocols.msa", "#NPOINTS     : 3\n#DATATYPE    : Y\n#SPECTRUM    :\n1\n2\n3\n"));
     }},
    {"SeriesOfNegativeNumbers", "file numbers must not be negative", nullptr,
     [](FailurePaths &f) { return f.profile(-1, 2); }},
    {"SeriesWithFirstAfterLast", "is greater than the last", nullptr,
     [](FailurePaths &f) { return f.profile(3, 1); }},
    {"SeriesWithAMissingAndAShortFile", nullptr, "padded with 0",
     [](FailurePaths &f) {
       f.write("p1.msa", edsFile("1\n2\n3\n", 3));
       f.write("p3.msa", edsFile("7\n8\n", 2));  // p2.msa is missing
       return f.profile(1, 3);
     }},
    {"FilterOfType0", "FilterType is out of range, should be 1-4.", nullptr,
     [](FailurePaths &f) { return f.filter(FailurePaths::spectrum(64, true), 0); }},
    {"FilterOfATooShortSpectrum", "6 channels", nullptr,
     [](FailurePaths &f) { return f.filter(FailurePaths::spectrum(5, true), 1); }},
    {"TopHatWithoutTheResolutionTag", "EDS:Detector info:Energy resolution", nullptr,
     [](FailurePaths &f) { return f.filter(FailurePaths::spectrum(64, false), 3); }},
    {"FilterIntoAVariableHoldingAnImage", nullptr, nullptr,
     [](FailurePaths &f) { return f.filter(FailurePaths::spectrum(64, true), 2); }},
    {"NiOxWithoutSolidAngleTags", nullptr, "Missing tag: Microscope Info:Voltage",
     [](FailurePaths &f) {
       return f.niox({false, false}, false, true);
     }},
    {"NiOxAtAVoltageWithoutCoefficient", nullptr, "Wrong accelerating voltage",
     [](FailurePaths &f) {
       return f.niox({true, true, 150.0}, false, true);
     }},
    {"NiOxFitIntoAVariableHoldingAnImage", nullptr, "FWHM at MnKa",
     [](FailurePaths &f) { return f.niox({}, true, false); }},
};

TEST_P(FailurePaths, EveryFaultIsReportedAndLeavesNothingBehind) {
  const FailingCall &c = GetParam();
  const auto sweepCall = [&](Host &) {
    const ScriptResult result = c.call(*this);
    return result.error;
  };
  if (c.shows) {
    sweepCall(host());
    const std::string written =
        host().results() + (host().windows().empty() ? "" : host().windows().back().text);
    EXPECT_NE(written.find(c.shows), std::string::npos) << written;
  }
  quellix::testing::failurePathSweep(host(), c.name, sweepCall,
                                     c.error ? std::optional<std::string>(c.error) : std::nullopt);
}

INSTANTIATE_TEST_SUITE_P(Calls, FailurePaths, ::testing::ValuesIn(kFailingCalls),
                         [](const auto &call) { return std::string(call.param.name); });

// The shut-down swept with the start-up before it: each k fails one
// registration or one unregistration. At most the function whose
// unregistration failed stays registered until the module file is unloaded.
TEST(ShutdownSweep, EveryRefusedUnregistrationIsReportedAndUnloadingLeavesNothing) {
  Host host;
  quellix::testing::failurePathSweep(
      host, "PlugInShutdown",
      [](Host &h) {
        {
          Module module(QUELLIX_MODULE_FILE);
          module.Link(h.table());
          module.Startup();
          const std::size_t registered = h.functions().size();
          module.Shutdown();
          EXPECT_LE(h.functions().size(), registered < 6 ? 0u : 1u)
              << "every unregistration was tried";
          EXPECT_EQ(h.liveReferences(), 0u);
          module.Link(nullptr);
          EXPECT_EQ(h.interfaceReferences(), 0);
        }
        return h.takeScriptError();
      },
      std::nullopt);
}

}  // namespace
}  // namespace quellix::standalone
