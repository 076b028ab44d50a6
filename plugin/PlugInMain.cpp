#include "plugin/PlugInMain.hpp"

#include <exception>

namespace quellix::plugin {

namespace {
PlugInMain *gInstance = nullptr;
}

PlugInMain::PlugInMain() { gInstance = this; }

PlugInMain::~PlugInMain() {
  if (gInstance == this) gInstance = nullptr;
  // The host is gone by the time the module unloads; its references died
  // with it, so they are dropped without calling it.
  for (auto &function : functions_) function.release();
}

PlugInMain *PlugInMain::instance() { return gInstance; }

void PlugInMain::AddFunction(const std::string &signature, DMHostFunctionAddress address) {
  functions_.push_back(host::NewCallbackFunction(signature, address));
}

void PlugInMain::RemoveAllFunctions() {
  std::exception_ptr firstFailure;
  while (!functions_.empty()) {
    // Dropped from the list before the host call, so that a refusal does
    // not leave it to be unregistered twice.
    host::Function function = std::move(functions_.back());
    functions_.pop_back();
    try {
      host::UnregisterFunction(function);
    } catch (...) {
      if (!firstFailure) firstFailure = std::current_exception();
    }
  }
  if (firstFailure) std::rethrow_exception(firstFailure);
}

}  // namespace quellix::plugin
