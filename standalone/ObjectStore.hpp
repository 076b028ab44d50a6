// The stand-alone host's object store: the images, tag groups, script
// windows, strings and registered script functions that handles name,
// with their reference counts and data locks. Every refusal throws
// HostFailure with the reason; the table turns it into a failed status.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "host/DMHostInterface.h"
#include "standalone/HandleRegistry.hpp"
#include "standalone/Objects.hpp"
#include "standalone/Signature.hpp"

namespace quellix::standalone {

struct WindowRecord {
  std::string title;
  std::int32_t top = 0, left = 0, bottom = 0, right = 0;
  std::string text;
};

class ObjectStore {
 public:
  ObjectStore();
  ObjectStore(const ObjectStore &) = delete;
  ObjectStore &operator=(const ObjectStore &) = delete;

  // ---- look-ups, of live handles of the right kind
  Image &image(DMHostImage *handle);
  // An image whose data are locked.
  Image &lockedImage(DMHostImage *handle);
  TagGroupPtr group(DMHostTagGroup *handle);  // a group or a list
  TagGroupPtr namedGroup(DMHostTagGroup *handle);
  TagGroupPtr list(DMHostTagGroup *handle);
  const std::string &text(DMHostString *handle);
  WindowRecord &window(DMHostWindow *handle);

  // ---- new references
  DMHostImage *newImage(std::unique_ptr<Image> image);
  // The one handle of a live group, made on first use.
  DMHostTagGroup *groupHandle(const TagGroupPtr &group);
  DMHostString *newString(std::string text);
  DMHostWindow *newWindow(WindowRecord window);
  // Refuses a name already registered.
  DMHostFunction *registerFunction(RegisteredFunction function);

  // ---- references given and given back
  void addReference(DMHostImage *handle);
  void addReference(DMHostTagGroup *handle);
  void addReference(DMHostWindow *handle);
  void addReference(DMHostString *handle);
  void addReference(DMHostFunction *handle);
  void release(DMHostImage *handle);
  void release(DMHostTagGroup *handle);
  void release(DMHostWindow *handle);
  void release(DMHostString *handle);
  // A registered function outlives its last reference: the script
  // language still knows it until it is unregistered.
  void release(DMHostFunction *handle);
  void unregister(DMHostFunction *handle);

  // ---- functions
  std::vector<RegisteredFunction> functions() const;  // registered, in registration order
  const RegisteredFunction *findFunction(const std::string &name) const;
  void removeFunctions(const std::function<bool(DMHostFunctionAddress)> &inModule);

  // ---- accounting
  std::size_t liveReferences() const;
  std::size_t heldLocks() const;  // counting those of images that died locked
  std::size_t liveObjects() const;
  // Every window opened since the last forgetWindows(), in order, whether
  // or not a handle still names it.
  const std::vector<WindowRecord> &windows() const { return windows_; }
  // Forgets the windows opened so far, up to the first one a handle still
  // names: a caller that has shown them keeps none.
  void forgetWindows();

 private:
  struct ImageEntry {
    std::unique_ptr<Image> image;
    std::int64_t references = 0;
  };
  struct TagGroupEntry {
    TagGroupPtr group;
    std::int64_t references = 0;
  };
  struct WindowEntry {
    std::size_t index = 0;  // of the windows ever opened
    std::int64_t references = 0;
  };
  struct StringEntry {
    std::string text;
    std::int64_t references = 0;
  };
  struct FunctionEntry {
    RegisteredFunction function;
    bool registered = true;
    std::int64_t references = 0;
  };

  // Names the kind of a live handle of any registry.
  std::string kindOf(const void *handle) const;

  HandleRegistry<ImageEntry> images_;
  HandleRegistry<TagGroupEntry> tagGroups_;
  std::map<const TagGroup *, DMHostTagGroup *> groupHandles_;  // live group -> its handle
  HandleRegistry<WindowEntry> windowEntries_;
  HandleRegistry<StringEntry> strings_;
  HandleRegistry<FunctionEntry> functions_;
  std::vector<WindowRecord> windows_;
  std::size_t windowsForgotten_ = 0;  // opened before windows_[0]
  std::size_t orphanedLocks_ = 0;
};

}  // namespace quellix::standalone
