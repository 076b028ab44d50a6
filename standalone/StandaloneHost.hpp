// The stand-alone host: its object store behind the C table of
// DMHostInterface.h, with the accounting that tests use to prove that a
// call leaks nothing and the fault injection that walks its failure paths.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "host/DMHostInterface.h"
#include "standalone/Error.hpp"
#include "standalone/ObjectStore.hpp"
#include "standalone/Objects.hpp"
#include "standalone/Owned.hpp"
#include "standalone/Signature.hpp"

namespace quellix::standalone {

// A second Host while one exists.
class HostInUse : public Error {
 public:
  using Error::Error;
};

class Host {
 public:
  static constexpr std::uint32_t kDefaultHostVersion = 0x03080000;  // 3.8.0

  // At most one Host exists at a time: the C callbacks reach it through a
  // process-wide pointer. A second one throws HostInUse.
  Host();
  ~Host();
  Host(const Host &) = delete;
  Host &operator=(const Host &) = delete;

  // The table to hand to a module. It stays valid after the Host is gone;
  // its calls then fail (or are ignored) instead of touching freed memory.
  const DMHostInterface *table() const;

  void setHostVersion(std::uint32_t version);  // reported by GetHostVersion
  std::uint32_t hostVersion() const { return hostVersion_; }

  // Threads the module may use in a script call (GetWorkerThreadCount), and
  // the host's callers for its work (the image writers, a tool's probes);
  // below 1 counts as 1. A new Host starts from defaultWorkerThreads().
  void setWorkerThreads(std::int32_t count);
  std::int32_t workerThreads() const { return workerThreads_; }
  // The CPUs the process may run on (its affinity mask), not the machine's:
  // more threads than those only take turns.
  static std::int32_t defaultWorkerThreads();

  // Where Result text goes; the default appends it to results().
  void setResultSink(std::function<void(const std::string &)> sink);
  const std::string &results() const { return results_; }
  // Where the module's diagnostic text goes (WriteDiagnostic), on the
  // script thread; the default writes it to the process's standard output.
  // A sink that throws has the call counted as a misuse.
  void setDiagnosticSink(std::function<void(const std::string &)> sink);

  // Script errors raised since the last take, joined by newlines.
  std::optional<std::string> takeScriptError();
  void reportScriptError(const std::string &message);

  // Fault injection: the k-th failable table call from now fails with the
  // host error "injected failure of <Op> (operation k)", once; 0 switches
  // it off. Failable: every member with a DMHostError parameter.
  void failOperation(std::uint64_t k);
  std::uint64_t operationCount() const { return operationCount_; }
  void resetOperationCount() { operationCount_ = 0; }

  // References handed out (through the table or this API) and not given
  // back, images, tag groups, windows, strings and functions together.
  std::size_t liveReferences() const { return store_.liveReferences(); }
  // Data locks held, counting those of images destroyed while locked.
  std::size_t heldLocks() const { return store_.heldLocks(); }
  // References to the table itself (InterfaceAddRef less InterfaceRelease).
  std::int64_t interfaceReferences() const { return interfaceReferences_; }
  // Calls of non-failable members that could not be honoured: AddRef or
  // Release of an unknown handle, a Release of a reference never held, a
  // null error message. Each names the member and the handle.
  const std::vector<std::string> &misuses() const { return misuses_; }

  // Objects for callers outside the module. A handle that is null, unknown
  // or of another kind is an ArgumentError.
  OwnedImage addImage(std::unique_ptr<Image> image);
  // Another reference to a live image.
  OwnedImage share(DMHostImage *handle);
  Image &image(DMHostImage *handle);
  OwnedString newString(const std::string &text);
  std::string stringText(DMHostString *handle);
  TagGroup &tagGroup(DMHostTagGroup *handle);
  // References by hand, as the table gives and takes them.
  void addRef(DMHostImage *handle);
  void release(DMHostImage *handle);
  void release(DMHostString *handle);
  void release(DMHostTagGroup *handle);
  void release(DMHostWindow *handle);
  void release(DMHostFunction *handle);

  // The windows opened since the last forgetWindows(), in order.
  const std::vector<WindowRecord> &windows() const { return store_.windows(); }
  // Forgets the windows opened so far, up to the first one a handle still
  // names.
  void forgetWindows() { store_.forgetWindows(); }
  // Registered and not unregistered, in registration order.
  std::vector<RegisteredFunction> functions() const { return store_.functions(); }
  // The registered function of that name, or null.
  const RegisteredFunction *findFunction(const std::string &name) const {
    return store_.findFunction(name);
  }
  // Forgets every function whose address `inModule` claims, registered or
  // not, with the references to it: they die with the module file about to
  // be unloaded.
  void removeFunctions(const std::function<bool(DMHostFunctionAddress)> &inModule) {
    store_.removeFunctions(inModule);
  }

  // Objects in the registry, of every kind; an unregistered function counts
  // until its last reference is given back.
  std::size_t liveObjects() const { return store_.liveObjects(); }
  // The Host of the process, or null.
  static Host *current();

 private:
  friend struct TableAccess;  // the table's callbacks (HostTable.cpp)

  ObjectStore store_;
  std::uint32_t hostVersion_ = kDefaultHostVersion;
  std::int32_t workerThreads_ = defaultWorkerThreads();
  std::function<void(const std::string &)> resultSink_;
  std::string results_;
  std::function<void(const std::string &)> diagnosticSink_;
  std::vector<std::string> scriptErrors_;
  std::vector<std::string> misuses_;
  std::uint64_t operationCount_ = 0;
  std::uint64_t failCountdown_ = 0;  // 0: off
  std::uint64_t failNumber_ = 0;     // k of the armed injection
  std::int64_t interfaceReferences_ = 0;
};

}  // namespace quellix::standalone
