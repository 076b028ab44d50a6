/*
 * Loads a plug-in module as a shared library, with one set of helpers for Windows and one for
 * dlopen platforms, and drives it through its exported entry points. A Module resolves the entry
 * points once, at construction, and its methods just forward to the stored pointers. A Session
 * pairs a host with one module: it checks the interface version, links the host's table, then
 * starts the module up, and its destructor shuts the module down before unloading it. Failures to
 * load, to find an entry point or to match the version are thrown as ModuleError.
 */
#include "standalone/Module.hpp"

#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#endif

namespace quellix::standalone {

namespace {

#if defined(_WIN32)
void *openLibrary(const std::string &path, std::string &why) {
  HMODULE library = LoadLibraryA(path.c_str());
  if (!library) why = "error " + std::to_string(GetLastError());
  return reinterpret_cast<void *>(library);
}
void *findSymbol(void *library, const char *name) {
  return reinterpret_cast<void *>(GetProcAddress(static_cast<HMODULE>(library), name));
}
void closeLibrary(void *library) { FreeLibrary(static_cast<HMODULE>(library)); }
// The loaded file that holds `address`, or null.
const void *fileOf(const void *address) {
  HMODULE module = nullptr;
  // Leaving the reference count unchanged matters: otherwise each lookup would hold the module
  // loaded past its FreeLibrary.
  if (!GetModuleHandleExA(
          GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
          static_cast<LPCSTR>(address), &module))
    return nullptr;
  return module;
}
#else
// RTLD_NOW makes unresolved functions fail here, with a reason, rather than at a later call into
// the module.
void *openLibrary(const std::string &path, std::string &why) {
  // Local binding: the module's own symbols never stand in for ours.
  void *library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!library) {
    // dlerror clears its message when read, so it is called once and the result kept.
    const char *text = dlerror();
    why = text ? text : "unknown reason";
  }
  return library;
}
void *findSymbol(void *library, const char *name) { return dlsym(library, name); }
void closeLibrary(void *library) { dlclose(library); }
// The loaded file that holds `address` (its load address), or null.
const void *fileOf(const void *address) {
  Dl_info info;
  return dladdr(address, &info) != 0 ? info.dli_fbase : nullptr;
}
#endif

const void *addressOf(DMHostFunctionAddress function) {
  return reinterpret_cast<const void *>(function);
}

template <typename Fn>
Fn entryPoint(void *library, const std::string &path, const char *name) {
  void *symbol = findSymbol(library, name);
  if (!symbol) {
    // The throw leaves Module's constructor, so its destructor will not run; the library has to be
    // closed here.
    closeLibrary(library);
    throw ModuleError("module file " + path + " has no entry point " + name);
  }
  return reinterpret_cast<Fn>(symbol);
}

}  // namespace

Module::Module(const std::string &path) : path_(path) {
  std::string why;
  library_ = openLibrary(path, why);
  if (!library_) throw ModuleError("cannot load module file " + path + ": " + why);
  getVersion_ = entryPoint<DMPlugIn_GetVersion_Fn>(library_, path, "DMPlugIn_GetVersion");
  link_ = entryPoint<DMPlugIn_Link_2_Fn>(library_, path, "DMPlugIn_Link_2");
  startup_ = entryPoint<PlugIn_Entry_Fn>(library_, path, "PlugInStartup");
  run_ = entryPoint<PlugIn_Entry_Fn>(library_, path, "PlugInRun");
  cleanup_ = entryPoint<PlugIn_Entry_Fn>(library_, path, "PlugInCleanup");
  shutdown_ = entryPoint<PlugIn_Entry_Fn>(library_, path, "PlugInShutdown");
  // Any address inside the module identifies its file; the destructor compares against this one.
  file_ = fileOf(reinterpret_cast<const void *>(getVersion_));
}

Module::~Module() {
  // Whatever the module left registered, no script call may reach an
  // address of a file that is no longer mapped.
  if (Host *host = Host::current(); host && file_)
    host->removeFunctions(
        [this](DMHostFunctionAddress function) { return fileOf(addressOf(function)) == file_; });
  closeLibrary(library_);
}

std::int32_t Module::GetVersion() { return getVersion_(); }
void Module::Link(const DMHostInterface *table) { link_(table); }
void Module::Startup() { startup_(); }
void Module::Run() { run_(); }
void Module::Cleanup() { cleanup_(); }
void Module::Shutdown() { shutdown_(); }

Session::Session(const std::string &modulePath, std::uint32_t hostVersion) {
  host_.setHostVersion(hostVersion);
  module_ = std::make_unique<Module>(modulePath);
  const std::int32_t version = module_->GetVersion();
  // Checked before Link, so a module with another interface version never receives the host table.
  if (version != kPlugInInterfaceVersion)
    throw ModuleError("module file " + modulePath + " implements plug-in interface version " +
                      std::to_string(version) + "; this host speaks version " +
                      std::to_string(kPlugInInterfaceVersion));
  module_->Link(host_.table());
  module_->Startup();
}

// Shutdown runs module code, so it must come before the reset that unloads the library.
Session::~Session() {
  module_->Shutdown();
  module_.reset();
}

}  // namespace quellix::standalone
