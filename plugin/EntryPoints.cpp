// The six exported entry points, the only symbols the module file exports.
#include <cstddef>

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

}  // namespace

QUELLIX_EXPORT std::int32_t DMHOST_CALL DMPlugIn_GetVersion() { return 2; }

QUELLIX_EXPORT void DMHOST_CALL DMPlugIn_Link_2(const DMHostInterface *host) {
  if (host == gInterface) return;
  if (host && host->size >= offsetof(DMHostInterface, InterfaceRelease) + sizeof(void *))
    host->InterfaceAddRef();
  const DMHostInterface *previous = gInterface;
  gInterface = host;
  if (previous) previous->InterfaceRelease();
  quellix::host::bind(nullptr);
}

QUELLIX_EXPORT void DMHOST_CALL PlugInStartup() {
  if (!gInterface) return;  // no host to bind to, and no one to tell
  if (gInterface->size < kRequiredTableSize) {
    // Report through the one member that lies first in every revision.
    gInterface->ReportScriptError("The host interface is too old for this plugin.");
    return;
  }
  quellix::host::bind(gInterface);
  quellix::host::ErrorGuard([] {
    if (quellix::host::GetHostVersion() < quellix::plugin::kMinimumHostVersion)
      throw quellix::host::HostError(quellix::plugin::kHostTooOld);
    gPlugIn.Start();
  });
}

QUELLIX_EXPORT void DMHOST_CALL PlugInRun() {
  quellix::host::ErrorGuard([] { gPlugIn.Run(); });
}

QUELLIX_EXPORT void DMHOST_CALL PlugInCleanup() {
  quellix::host::ErrorGuard([] { gPlugIn.Cleanup(); });
}

QUELLIX_EXPORT void DMHOST_CALL PlugInShutdown() {
  quellix::host::ErrorGuard([] {
    gPlugIn.End();
    gPlugIn.RemoveAllFunctions();
  });
}
