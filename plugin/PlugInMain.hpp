// The plug-in base: the one plug-in object of the module and the list of
// script functions registered through it.
#pragma once

#include <string>
#include <vector>

#include "host/Host.hpp"

namespace quellix::plugin {

class PlugInMain {
 public:
  // The object constructed last becomes the module's plug-in instance.
  PlugInMain();
  PlugInMain(const PlugInMain &) = delete;
  PlugInMain &operator=(const PlugInMain &) = delete;
  virtual ~PlugInMain();

  virtual void Start() {}
  virtual void Run() {}
  virtual void Cleanup() {}
  virtual void End() {}

  static PlugInMain *instance();

  // Registers a script function and keeps it for unregistration.
  void AddFunction(const std::string &signature, DMHostFunctionAddress address);
  // Unregisters and releases every kept function, the last registered
  // first; a refusal stops none of the others, and the first one is thrown
  // once all were tried.
  void RemoveAllFunctions();

 private:
  std::vector<host::Function> functions_;
};

}  // namespace quellix::plugin
