// The six exported entry points, the only symbols the module file exports.
#include <cstddef>
#include <utility>

#include "host/DMHostInterface.h"
#include "host/ErrorGuard.hpp"
#include "plugin/DMQuellix.hpp"

#if defined(_WIN32)
#define QUELLIX_EXPORT extern "C" __declspec(dllexport)
#else
#define QUELLIX_EXPORT extern "C" __attribute__((visibility("default")))
#endif

namespace {

quellix::plugin::DMQuellix gPlugIn;

const DMHostInterface *gInterface = nullptr;

// Members every revision of the table has; a table too small to hold them
// cannot be used at all.
constexpr std::uint32_t kRequiredTableSize =
    offsetof(DMHostInterface, EditorWindowAddText) + sizeof(void *);
// A table this large is counted: it holds InterfaceAddRef and InterfaceRelease.
constexpr std::uint32_t kCountedTableSize =
    offsetof(DMHostInterface, InterfaceRelease) + sizeof(void *);

bool counted(const DMHostInterface *table) { return table && table->size >= kCountedTableSize; }
bool usable(const DMHostInterface *table) { return table && table->size >= kRequiredTableSize; }

}  // namespace

QUELLIX_EXPORT std::int32_t DMHOST_CALL DMPlugIn_GetVersion() { return 2; }

QUELLIX_EXPORT void DMHOST_CALL DMPlugIn_Link_2(const DMHostInterface *host) {
  if (host == gInterface) return;
  if (counted(host)) host->InterfaceAddRef();
  const DMHostInterface *previous = std::exchange(gInterface, host);
  // Handles and script calls go to the new table at once, and before the
  // old one is let go. A table too small to use stays unbound, so that a
  // call fails with the host layer's error instead of reading past it.
  quellix::host::bind(usable(host) ? host : nullptr);
  if (counted(previous)) previous->InterfaceRelease();
}

QUELLIX_EXPORT void DMHOST_CALL PlugInStartup() {
  if (!gInterface) return;  // no host to bind to, and no one to tell
  if (!usable(gInterface)) {
    // Report through the one member that lies first in every revision.
    gInterface->ReportScriptError("The host interface is too old for this plugin.");
    return;
  }
  quellix::host::errorGuard([] {
    if (quellix::host::GetHostVersion() < quellix::plugin::kMinimumHostVersion)
      throw quellix::host::HostError(quellix::plugin::kHostTooOld);
    gPlugIn.Start();
  });
}

QUELLIX_EXPORT void DMHOST_CALL PlugInRun() {
  quellix::host::errorGuard([] { gPlugIn.Run(); });
}

QUELLIX_EXPORT void DMHOST_CALL PlugInCleanup() {
  quellix::host::errorGuard([] { gPlugIn.Cleanup(); });
}

QUELLIX_EXPORT void DMHOST_CALL PlugInShutdown() {
  quellix::host::errorGuard([] { gPlugIn.End(); });
  // Whatever End did, no function may stay registered into a module file
  // the host is about to unload.
  quellix::host::errorGuard([] { gPlugIn.RemoveAllFunctions(); });
}
