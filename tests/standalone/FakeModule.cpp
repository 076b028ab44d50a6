// A minimal module file for the loader's tests: it links, registers one
// script function at start-up and unregisters it at shut-down, using only
// the C table. FAKE_KEEPS_FUNCTION makes one that registers another and
// leaves it registered, its reference held, at shut-down.
#include <cstdint>

#include "host/DMHostInterface.h"

#ifdef FAKE_KEEPS_FUNCTION
#define FAKE_SIGNATURE "long Fake_kept(void)"
#else
#define FAKE_SIGNATURE "long Fake_runs(void)"
#endif

#ifndef FAKE_INTERFACE_VERSION
#define FAKE_INTERFACE_VERSION 2
#endif

#if defined(_WIN32)
#define FAKE_EXPORT extern "C" __declspec(dllexport)
#else
#define FAKE_EXPORT extern "C" __attribute__((visibility("default")))
#endif

namespace {

const DMHostInterface *gTable = nullptr;
DMHostFunction *gFunction = nullptr;
int gRuns = 0;

// Counts the calls of PlugInRun and PlugInCleanup, so that the test sees
// that each entry point reached the module.
std::int32_t DMHOST_CALL Fake_runs() { return gRuns; }

}  // namespace

FAKE_EXPORT std::int32_t DMHOST_CALL DMPlugIn_GetVersion() { return FAKE_INTERFACE_VERSION; }

FAKE_EXPORT void DMHOST_CALL DMPlugIn_Link_2(const DMHostInterface *table) {
  if (table) table->InterfaceAddRef();
  if (gTable) gTable->InterfaceRelease();
  gTable = table;
}

FAKE_EXPORT void DMHOST_CALL PlugInStartup() {
  if (gTable->GetHostVersion() < 0x03080000) {
    gTable->ReportScriptError("fake module: host too old");
    return;
  }
  DMHostError error;
  if (gTable->NewCallbackFunction(FAKE_SIGNATURE,
                                  reinterpret_cast<DMHostFunctionAddress>(&Fake_runs), &gFunction,
                                  &error) != 0)
    gTable->ReportScriptError(error.message);
}

#ifndef FAKE_WITHOUT_RUN
FAKE_EXPORT void DMHOST_CALL PlugInRun() { ++gRuns; }
#endif

FAKE_EXPORT void DMHOST_CALL PlugInCleanup() { gRuns += 10; }

FAKE_EXPORT void DMHOST_CALL PlugInShutdown() {
#ifndef FAKE_KEEPS_FUNCTION
  if (!gFunction) return;
  DMHostError error;
  if (gTable->UnregisterFunction(gFunction, &error) != 0) gTable->ReportScriptError(error.message);
  gTable->FunctionRelease(gFunction);
  gFunction = nullptr;
#endif
}
