// The module file as the host sees it: entry points, registration, the
// version check, script calls through registered addresses, the result
// variable, and a fault-injection sweep over every call.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>

#include "plugin/MemorySize.hpp"
#include "standalone/Module.hpp"
#include "standalone/ScriptCall.hpp"
#include "support/FaultSweep.hpp"
#include "support/ModuleFixture.hpp"

namespace quellix::standalone {
namespace {

const std::vector<std::string> kSignatures = {
    "dm_string Quellix_version(void)",
    "double Quellix_GetMemorySize(ulong)",
    "ImageRef Quellix_EMSAtoDM(dm_string)",
    "ImageRef Quellix_EMSAstoDMLP(dm_string, dm_string, dm_string, long, long, double, dm_string)",
    "void Quellix_NiOx(ImageRef, bool, bool, bool, bool, bool, double, ImageRef *)",
    "void Quellix_SpectrumFilter(ImageRef, ulong, ImageRef *)",
};

std::vector<std::string> registered(const Host &host) {
  std::vector<std::string> texts;
  for (const auto &f : host.functions()) texts.push_back(f.signatureText);
  return texts;
}

TEST(ModuleFile, LifecycleRegistersTheSixInOrderAndShutdownRemovesThem) {
  Host host;
  Module module(QUELLIX_MODULE_FILE);
  EXPECT_EQ(module.GetVersion(), 2);
  module.Link(host.table());
  EXPECT_EQ(host.interfaceReferences(), 1);
  module.Startup();
  EXPECT_FALSE(host.takeScriptError());
  EXPECT_EQ(registered(host), kSignatures);
  module.Run();
  module.Cleanup();
  EXPECT_FALSE(host.takeScriptError());
  module.Shutdown();
  EXPECT_FALSE(host.takeScriptError());
  EXPECT_TRUE(host.functions().empty());
  EXPECT_EQ(host.liveReferences(), 0u) << "every function reference was given back";
  module.Link(nullptr);
  EXPECT_EQ(host.interfaceReferences(), 0);
  EXPECT_TRUE(host.misuses().empty());
}

// A second table over the same host, which counts the strings made through it.
int gStringsThroughSecond = 0;
DMHostInterface secondTable(const Host &host) {
  static decltype(DMHostInterface::StringCreate) first;
  DMHostInterface second = *host.table();
  first = second.StringCreate;
  second.StringCreate = [](const char *text, DMHostString **string, DMHostError *error) {
    ++gStringsThroughSecond;
    return first(text, string, error);
  };
  return second;
}

TEST(ModuleFile, ASecondLinkTakesOverAtOnceAndShutdownEndsCleanly) {
  Host host;
  {
    Module module(QUELLIX_MODULE_FILE);
    module.Link(host.table());
    module.Startup();
    const DMHostInterface second = secondTable(host);
    module.Link(&second);
    EXPECT_EQ(host.interfaceReferences(), 1) << "the first table was given back";

    gStringsThroughSecond = 0;
    auto result = callScriptFunction(host, "Quellix_version", {});
    EXPECT_FALSE(result.error);
    ASSERT_NE(result.string(), nullptr) << "the call found no host";
    EXPECT_EQ(host.stringText(result.string()), QUELLIX_VERSION);
    EXPECT_EQ(gStringsThroughSecond, 1) << "the string was made through the second table";
    result = ScriptResult();

    module.Shutdown();
    EXPECT_FALSE(host.takeScriptError());
    EXPECT_TRUE(host.functions().empty());
    EXPECT_EQ(host.liveReferences(), 0u);
    module.Link(nullptr);
    EXPECT_EQ(host.interfaceReferences(), 0);
  }
  EXPECT_TRUE(host.misuses().empty()) << host.misuses().front();
}

TEST(ModuleFile, ATableTooSmallToBeCountedIsNotGivenBack) {
  Host host;
  Module module(QUELLIX_MODULE_FILE);
  DMHostInterface small = *host.table();
  small.size = offsetof(DMHostInterface, InterfaceAddRef);
  module.Link(&small);
  module.Link(host.table());
  EXPECT_EQ(host.interfaceReferences(), 1);
  EXPECT_TRUE(host.misuses().empty()) << host.misuses().front();
  module.Startup();
  EXPECT_EQ(host.functions().size(), 6u) << "the second table is the one in use";
  module.Shutdown();
  module.Link(nullptr);
  EXPECT_EQ(host.interfaceReferences(), 0);
}

// The five-column example's line counts, as the module writes them.
const std::string kDiagnosticLine = "\nnPerfectLine: 409, nExtraMod: 3";

// A table without its say over the diagnostic line (one of revision 2, or
// a null member) leaves it on the process's standard output; with it, the
// line goes to the host's sink alone.
TEST(ModuleFile, TheDiagnosticLineGoesWhereTheTableSays) {
  Host host;
  std::string sunk;
  host.setDiagnosticSink([&](const std::string &text) { sunk += text; });
  DMHostInterface revision2 = *host.table();
  revision2.size = offsetof(DMHostInterface, WriteDiagnostic);
  revision2.version = 2;
  DMHostInterface nullMember = *host.table();
  nullMember.WriteDiagnostic = nullptr;
  const struct {
    const char *what;
    const DMHostInterface *table;
    std::string out, sunk;
  } cases[] = {
      {"revision 2", &revision2, kDiagnosticLine, ""},
      {"a null member", &nullMember, kDiagnosticLine, ""},
      {"revision 3", host.table(), "", kDiagnosticLine},
  };
  Module module(QUELLIX_MODULE_FILE);
  module.Link(host.table());
  module.Startup();
  for (const auto &c : cases) {
    module.Link(c.table);
    sunk.clear();
    const OwnedString path = host.newString(QUELLIX_SOURCE_DIR "/examples/niox_poor.msa");
    ::testing::internal::CaptureStdout();
    ScriptResult result = callScriptFunction(host, "Quellix_EMSAtoDM", {path.get()});
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), c.out) << c.what;
    EXPECT_EQ(sunk, c.sunk) << c.what;
    EXPECT_FALSE(result.error) << c.what << ": " << *result.error;
  }
  module.Shutdown();
  module.Link(nullptr);
  EXPECT_EQ(host.liveReferences(), 0u);
  EXPECT_TRUE(host.misuses().empty()) << host.misuses().front();
}

TEST(ModuleFile, AFailedUnregistrationStopsNoOtherAndUnloadingRemovesWhatStays) {
  Host host;
  {
    Module module(QUELLIX_MODULE_FILE);
    module.Link(host.table());
    module.Startup();
    host.failOperation(1);  // the first unregistration: the last function registered
    module.Shutdown();
    host.failOperation(0);
    EXPECT_EQ(host.takeScriptError(), "injected failure of UnregisterFunction (operation 1)");
    EXPECT_EQ(registered(host), std::vector<std::string>{kSignatures.back()})
        << "the other five were unregistered";
    EXPECT_EQ(host.liveReferences(), 0u) << "every function reference was given back";
    module.Link(nullptr);
  }
  ASSERT_TRUE(host.functions().empty()) << "unloading the module removed its function";
  EXPECT_EQ(host.liveObjects(), 0u);
  std::string refusal = "(the call went through)";
  try {
    callScriptFunction(host, "Quellix_SpectrumFilter", {});
  } catch (const ArgumentError &e) {
    refusal = e.what();
  }
  EXPECT_EQ(refusal, "no script function named Quellix_SpectrumFilter is registered");
}

TEST(ModuleFile, AnOlderHostGetsTheVersionErrorAndNoFunctions) {
  Session session(QUELLIX_MODULE_FILE, 0x03070900);
  EXPECT_EQ(session.host().takeScriptError(), "This plugin requires DM 3.8.0 or later.");
  EXPECT_TRUE(session.host().functions().empty());
}

TEST(ModuleFile, ExactlyTheMinimumVersionIsAccepted) {
  Session session(QUELLIX_MODULE_FILE, 0x03080000);
  EXPECT_FALSE(session.host().takeScriptError());
  EXPECT_EQ(session.host().functions().size(), 6u);
}

TEST(ModuleFile, ExportsExactlyTheSixEntryPoints) {
  const std::string command = std::string("nm -D --defined-only ") + QUELLIX_MODULE_FILE;
  std::unique_ptr<FILE, int (*)(FILE *)> pipe(popen(command.c_str(), "r"), pclose);
  ASSERT_TRUE(pipe);
  std::set<std::string> exported;
  char line[512];
  while (std::fgets(line, sizeof line, pipe.get())) {
    char address[64], kind[8], name[400];
    if (std::sscanf(line, "%63s %7s %399s", address, kind, name) == 3) exported.insert(name);
  }
  const std::set<std::string> expected = {"DMPlugIn_GetVersion", "DMPlugIn_Link_2",
                                          "PlugInStartup",       "PlugInRun",
                                          "PlugInCleanup",       "PlugInShutdown"};
  EXPECT_EQ(exported, expected);
}

using ScriptCalls = quellix::testing::ModuleFixture<>;

TEST_F(ScriptCalls, VersionIsTheTextOfTheModule) {
  auto result = callScriptFunction(host(), "Quellix_version", {});
  ASSERT_FALSE(result.error);
  EXPECT_EQ(host().stringText(result.string()), QUELLIX_VERSION);
  result = ScriptResult();
  EXPECT_EQ(host().liveReferences(), baseline_);
}

TEST_F(ScriptCalls, MemorySelectorsOutsideOneToSixGiveTheCommittableFigure) {
  // Figures move between calls; committable memory changes slowly enough
  // for a few calls to agree within 64 MiB.
  auto memory = [&](std::uint32_t selector) {
    const auto result = callScriptFunction(host(), "Quellix_GetMemorySize", {selector});
    EXPECT_FALSE(result.error);
    return std::get<double>(result.value);
  };
  const double committable = memory(3);
  ASSERT_GT(committable, 0.0);
  for (std::uint32_t other : {0u, 7u, 4294967295u}) EXPECT_NEAR(memory(other), committable, 64.0);
  const double total = memory(2);
  EXPECT_GT(total, 0.0);
  plugin::MemoryStatus status;
  ASSERT_TRUE(plugin::queryMemoryStatus(status));
  EXPECT_EQ(total, static_cast<double>(status.totalPhys) / 1048576.0)
      << "fractions of a MiB stay: the byte count over 2^20, unrounded";
}

// A 1-D spectrum for the operations that take an image.
DMHostImage *sampleSpectrum(Host &host, std::int64_t n = 64) {
  auto image = std::make_unique<Image>("sample", 12, std::vector<std::int64_t>{n});
  for (std::int64_t i = 0; i < n; ++i) image->setValue(i, 100.0 + static_cast<double>(i));
  image->dimensions[0].scale = 0.01f;
  image->dimensions[0].unit = "keV";
  image->tags->setPath("EDS:Detector info:Energy resolution", TagValue::real(130.0));
  return host.addImage(std::move(image)).detach();
}

TEST_F(ScriptCalls, ResultVariableEndsWithExactlyTheNewImage) {
  DMHostImage *input = sampleSpectrum(host());
  DMHostImage *old = sampleSpectrum(host());
  DMHostImage *variable = old;
  host().addRef(old);  // one reference for us, one for the variable
  const auto result = callScriptFunction(host(), "Quellix_SpectrumFilter", {input, 1u, &variable});
  ASSERT_FALSE(result.error) << *result.error;
  ASSERT_NE(variable, nullptr);
  EXPECT_NE(variable, old);
  host().release(old);  // ours: the old image now dies
  EXPECT_THROW(host().image(old), ArgumentError) << "the variable's reference was released";
  host().release(variable);
  host().release(input);
  EXPECT_EQ(host().liveReferences(), baseline_);
  EXPECT_EQ(host().heldLocks(), 0u);
}

TEST_F(ScriptCalls, AFailedCallEmptiesTheResultVariable) {
  DMHostImage *input = sampleSpectrum(host());
  DMHostImage *old = sampleSpectrum(host());
  DMHostImage *variable = old;
  host().addRef(old);
  const auto result = callScriptFunction(host(), "Quellix_SpectrumFilter", {input, 9u, &variable});
  ASSERT_TRUE(result.error);
  EXPECT_EQ(variable, nullptr);
  host().release(old);
  EXPECT_THROW(host().image(old), ArgumentError);
  host().release(input);
  EXPECT_EQ(host().liveReferences(), baseline_);
}

TEST_F(ScriptCalls, FaultSweepVersion) {
  quellix::testing::faultSweep(host(), "Quellix_version", [](Host &h) {
    return callScriptFunction(h, "Quellix_version", {}).error;
  });
}

TEST(StartupFaults, EveryRegistrationFailureIsReportedAndUndoneAtShutdown) {
  for (std::uint64_t k = 1;; ++k) {
    Host host;
    Module module(QUELLIX_MODULE_FILE);
    module.Link(host.table());
    host.failOperation(k);
    module.Startup();
    host.failOperation(0);
    const auto error = host.takeScriptError();
    if (!error) {
      EXPECT_EQ(host.functions().size(), 6u);
      EXPECT_EQ(k, 7u) << "six registrations are the start-up's host operations";
      module.Shutdown();
      break;
    }
    EXPECT_EQ(host.functions().size(), k - 1) << "registered before the failure stay";
    module.Shutdown();
    EXPECT_TRUE(host.functions().empty());
    module.Link(nullptr);
    EXPECT_EQ(host.liveReferences(), 0u);
    ASSERT_LT(k, 20u);
  }
}

}  // namespace
}  // namespace quellix::standalone
