// Loading a module file through its six entry points, as the host does.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "host/DMHostInterface.h"
#include "standalone/StandaloneHost.hpp"

namespace quellix::standalone {

// A module file that cannot be loaded, lacks an entry point or speaks
// another plug-in interface version.
class ModuleError : public Error {
 public:
  using Error::Error;
};

// One loaded module file.
class Module {
 public:
  // Loads the file and resolves the six entry points; throws ModuleError
  // naming the file and what is missing.
  explicit Module(const std::string &path);
  // Unloads; the functions the module registered leave the current Host
  // first, unregistered or not.
  ~Module();
  Module(const Module &) = delete;
  Module &operator=(const Module &) = delete;

  const std::string &path() const { return path_; }

  std::int32_t GetVersion();
  void Link(const DMHostInterface *table);
  void Startup();
  void Run();
  void Cleanup();
  void Shutdown();

 private:
  std::string path_;
  void *library_ = nullptr;
  const void *file_ = nullptr;  // the loaded file, as fileOf names it
  DMPlugIn_GetVersion_Fn getVersion_ = nullptr;
  DMPlugIn_Link_2_Fn link_ = nullptr;
  PlugIn_Entry_Fn startup_ = nullptr;
  PlugIn_Entry_Fn run_ = nullptr;
  PlugIn_Entry_Fn cleanup_ = nullptr;
  PlugIn_Entry_Fn shutdown_ = nullptr;
};

// The plug-in interface version this host speaks.
inline constexpr std::int32_t kPlugInInterfaceVersion = 2;

// A Host with a module loaded, linked and started; at destruction the
// module is shut down and unloaded. A module of another plug-in interface
// version is refused with ModuleError. Script errors raised by the
// start-up wait in host().takeScriptError().
class Session {
 public:
  explicit Session(const std::string &modulePath,
                   std::uint32_t hostVersion = Host::kDefaultHostVersion);
  ~Session();
  Session(const Session &) = delete;
  Session &operator=(const Session &) = delete;

  Host &host() { return host_; }
  Module &module() { return *module_; }

 private:
  Host host_;
  std::unique_ptr<Module> module_;
};

}  // namespace quellix::standalone
