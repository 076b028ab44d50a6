/*
 * Tests loading plug-in modules from real files and driving them against a host. Most tests build
 * a Session, which pairs a host with one module, while the unloading test links two modules to one
 * host by hand. Checks read the host's function list, reference counts and pending script error,
 * and call Fake_runs to see state held inside the module.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "standalone/Module.hpp"
#include "standalone/ScriptCall.hpp"

namespace qs = quellix::standalone;

namespace {

double runs(qs::Host &host) {
  // The script signature says long, but the result is read as a double, so the expectations
  // compare against 0.0 and 11.0.
  return std::get<double>(qs::callScriptFunction(host, "Fake_runs", {}).value);
}

// Returns a marker text when nothing is thrown, so a caller's search for the expected message
// fails and prints that marker. Exceptions not derived from std::exception pass through.
template <typename F>
std::string errorOf(F &&f) {
  try {
    f();
  } catch (const std::exception &e) {
    return e.what();
  }
  return "(nothing thrown)";
}

}  // namespace

TEST(Module, SessionLinksStartsAndShutsDown) {
  qs::Session session(FAKE_MODULE_OK);
  qs::Host &host = session.host();
  EXPECT_FALSE(host.takeScriptError());
  ASSERT_EQ(host.functions().size(), 1u);
  EXPECT_EQ(host.functions()[0].signatureText, "long Fake_runs(void)");
  EXPECT_EQ(host.interfaceReferences(), 1);
  EXPECT_EQ(host.liveReferences(), 1u);  // the module's reference to its function

  // Each entry point reaches the module.
  EXPECT_EQ(runs(host), 0.0);
  session.module().Run();
  session.module().Cleanup();
  // One Run and one Cleanup together move the value from 0 to 11.
  EXPECT_EQ(runs(host), 11.0);

  session.module().Shutdown();
  EXPECT_TRUE(host.functions().empty());
  EXPECT_EQ(host.liveReferences(), 0u);
  EXPECT_FALSE(host.takeScriptError());
}

TEST(Module, UnloadingResetsTheModulesState) {
  // Round 0 ends with Run and then destroys the session; round 1 must read 0 again, which fails if
  // module state survives unloading.
  for (int round = 0; round < 2; ++round) {
    qs::Session session(FAKE_MODULE_OK);
    EXPECT_EQ(runs(session.host()), 0.0) << "round " << round;
    session.module().Run();
  }
}

TEST(Module, UnloadingRemovesTheFunctionsOfThatFileAlone) {
  qs::Host host;
  qs::Module ok(FAKE_MODULE_OK);
  {
    qs::Module keeps(FAKE_MODULE_KEEPS);
    for (qs::Module *m : {&ok, &keeps}) {
      m->Link(host.table());
      m->Startup();
    }
    keeps.Shutdown();
    ASSERT_TRUE(host.findFunction("Fake_kept")) << "the module left it registered";
    // Shutdown left Fake_kept registered, so the module is unlinked and then unloaded at the end
    // of this scope with its function still in the host.
    keeps.Link(nullptr);
  }
  EXPECT_FALSE(host.findFunction("Fake_kept"));
  // The one remaining reference and object belong to the module still loaded.
  EXPECT_EQ(host.liveReferences(), 1u) << "the reference the unloaded module held went with it";
  EXPECT_EQ(host.liveObjects(), 1u);
  EXPECT_EQ(runs(host), 0.0) << "the other module's function stays and works";
  ok.Shutdown();
  ok.Link(nullptr);
  EXPECT_TRUE(host.misuses().empty());
}

TEST(Module, OldHostGetsTheModulesStartUpError) {
  // Construction does not throw here; the module's refusal arrives as a script error on the host.
  qs::Session session(FAKE_MODULE_OK, 0x03070000);
  EXPECT_EQ(session.host().takeScriptError(), "fake module: host too old");
  EXPECT_TRUE(session.host().functions().empty());
}

TEST(Module, LoadFailuresNameTheFileAndTheCause) {
  const std::string missingRun = errorOf([] { qs::Module m(FAKE_MODULE_MISSING_RUN); });
  EXPECT_NE(missingRun.find(FAKE_MODULE_MISSING_RUN), std::string::npos) << missingRun;
  EXPECT_NE(missingRun.find("no entry point PlugInRun"), std::string::npos) << missingRun;

  const std::string noFile = errorOf([] { qs::Module m("/nonexistent/libNothing.so"); });
  EXPECT_NE(noFile.find("cannot load module file /nonexistent/libNothing.so"), std::string::npos)
      << noFile;

  // This goes through Session, unlike the two cases above, which fail in the Module constructor
  // alone.
  const std::string version = errorOf([] { qs::Session s(FAKE_MODULE_VERSION3); });
  EXPECT_NE(version.find("plug-in interface version 3"), std::string::npos) << version;
}

TEST(Module, OnlyOneHostAtATime) {
  qs::Host first;
  EXPECT_THROW(qs::Host second, qs::HostInUse);
}

TEST(Module, TableOutlivingItsHostRefusesCalls) {
  const DMHostInterface *table = nullptr;
  {
    qs::Host host;
    table = host.table();
  }
  // The table pointer is used after its host's scope has ended, so the call must report an error
  // through this struct.
  DMHostError error;
  DMHostString *s = nullptr;
  EXPECT_NE(table->StringCreate("x", &s, &error), 0);
  EXPECT_STREQ(error.message, "StringCreate: the host is gone");
  table->StringRelease(s);  // ignored, not a crash
}
