#include "standalone/ObjectStore.hpp"

#include <algorithm>
#include <cstdio>
#include <iterator>
#include <utility>

namespace quellix::standalone {

namespace {
std::uintptr_t gLastHandle = 0x51000;
constexpr std::uintptr_t kHandleStep = 0x10;  // looks like an aligned address in a debugger
}  // namespace

std::uintptr_t newHandleNumber() { return gLastHandle += kHandleStep; }

std::string handleText(const void *handle) {
  char text[32];
  std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(handleNumber(handle)));
  return text;
}

ObjectStore::ObjectStore()
    : images_("image", [this](const void *h) { return kindOf(h); }),
      tagGroups_("tag group", [this](const void *h) { return kindOf(h); }),
      windowEntries_("script window", [this](const void *h) { return kindOf(h); }),
      strings_("host string", [this](const void *h) { return kindOf(h); }),
      functions_("script function", [this](const void *h) { return kindOf(h); }) {}

std::string ObjectStore::kindOf(const void *handle) const {
  if (images_.holds(handle)) return "an image";
  if (tagGroups_.holds(handle)) return "a tag group";
  if (windowEntries_.holds(handle)) return "a script window";
  if (strings_.holds(handle)) return "a host string";
  if (functions_.holds(handle)) return "a script function";
  return "";
}

// ------------------------------------------------------------- look-ups

Image &ObjectStore::image(DMHostImage *handle) { return *images_.at(handle).image; }

Image &ObjectStore::lockedImage(DMHostImage *handle) {
  Image &im = image(handle);
  if (im.lockCount == 0) throw HostFailure("the data of image \"" + im.name + "\" are not locked");
  return im;
}

TagGroupPtr ObjectStore::group(DMHostTagGroup *handle) { return tagGroups_.at(handle).group; }

TagGroupPtr ObjectStore::namedGroup(DMHostTagGroup *handle) {
  TagGroupPtr g = group(handle);
  if (g->isList())
    throw HostFailure("handle " + handleText(handle) + " is a tag list, not a tag group");
  return g;
}

TagGroupPtr ObjectStore::list(DMHostTagGroup *handle) {
  TagGroupPtr g = group(handle);
  if (!g->isList())
    throw HostFailure("handle " + handleText(handle) + " is a tag group, not a tag list");
  return g;
}

const std::string &ObjectStore::text(DMHostString *handle) { return strings_.at(handle).text; }

WindowRecord &ObjectStore::window(DMHostWindow *handle) {
  return windows_[windowEntries_.at(handle).index - windowsForgotten_];
}

// ------------------------------------------------------- new references

DMHostImage *ObjectStore::newImage(std::unique_ptr<Image> image) {
  return images_.add<DMHostImage>(ImageEntry{std::move(image), 1});
}

DMHostTagGroup *ObjectStore::groupHandle(const TagGroupPtr &group) {
  const auto known = groupHandles_.find(group.get());
  if (known != groupHandles_.end()) {
    tagGroups_.addReference(known->second);
    return known->second;
  }
  DMHostTagGroup *handle = tagGroups_.add<DMHostTagGroup>(TagGroupEntry{group, 1});
  groupHandles_[group.get()] = handle;
  return handle;
}

DMHostString *ObjectStore::newString(std::string text) {
  return strings_.add<DMHostString>(StringEntry{std::move(text), 1});
}

DMHostWindow *ObjectStore::newWindow(WindowRecord window) {
  windows_.push_back(std::move(window));
  return windowEntries_.add<DMHostWindow>(WindowEntry{windowsForgotten_ + windows_.size() - 1, 1});
}

DMHostFunction *ObjectStore::registerFunction(RegisteredFunction function) {
  if (findFunction(function.signature.name))
    throw HostFailure("a script function named " + function.signature.name +
                      " is already registered");
  return functions_.add<DMHostFunction>(FunctionEntry{std::move(function), true, 1});
}

void ObjectStore::forgetWindows() {
  std::size_t keepFrom = windowsForgotten_ + windows_.size();
  for (const auto &entry : windowEntries_.entries())
    keepFrom = std::min(keepFrom, entry.second.index);
  windows_.erase(windows_.begin(),
                 windows_.begin() + static_cast<std::ptrdiff_t>(keepFrom - windowsForgotten_));
  windowsForgotten_ = keepFrom;
}

// ------------------------------------------------------------ references

void ObjectStore::addReference(DMHostImage *handle) { images_.addReference(handle); }
void ObjectStore::addReference(DMHostTagGroup *handle) { tagGroups_.addReference(handle); }
void ObjectStore::addReference(DMHostWindow *handle) { windowEntries_.addReference(handle); }
void ObjectStore::addReference(DMHostString *handle) { strings_.addReference(handle); }
void ObjectStore::addReference(DMHostFunction *handle) { functions_.addReference(handle); }

void ObjectStore::release(DMHostImage *handle) {
  images_.release(handle, [this](ImageEntry &e) {
    orphanedLocks_ += static_cast<std::size_t>(e.image->lockCount);
    return false;
  });
}

void ObjectStore::release(DMHostTagGroup *handle) {
  tagGroups_.release(handle, [this](TagGroupEntry &e) {
    groupHandles_.erase(e.group.get());
    return false;
  });
}

void ObjectStore::release(DMHostWindow *handle) { windowEntries_.release(handle); }
void ObjectStore::release(DMHostString *handle) { strings_.release(handle); }

void ObjectStore::release(DMHostFunction *handle) {
  functions_.release(handle, [](FunctionEntry &e) { return e.registered; });
}

void ObjectStore::unregister(DMHostFunction *handle) {
  FunctionEntry &e = functions_.at(handle);
  if (!e.registered)
    throw HostFailure("script function " + e.function.signature.name +
                      " is not registered (unregistered before)");
  e.registered = false;
  if (e.references == 0) functions_.erase(handle);
}

// ------------------------------------------------------------- functions

std::vector<RegisteredFunction> ObjectStore::functions() const {
  std::vector<RegisteredFunction> list;
  for (const auto &e : functions_.entries())
    if (e.second.registered) list.push_back(e.second.function);
  return list;
}

const RegisteredFunction *ObjectStore::findFunction(const std::string &name) const {
  for (const auto &e : functions_.entries())
    if (e.second.registered && e.second.function.signature.name == name) return &e.second.function;
  return nullptr;
}

void ObjectStore::removeFunctions(const std::function<bool(DMHostFunctionAddress)> &inModule) {
  auto &entries = functions_.entries();
  for (auto it = entries.begin(); it != entries.end();)
    it = inModule(it->second.function.address) ? entries.erase(it) : std::next(it);
}

// ------------------------------------------------------------ accounting

std::size_t ObjectStore::liveReferences() const {
  return static_cast<std::size_t>(images_.references() + tagGroups_.references() +
                                  windowEntries_.references() + strings_.references() +
                                  functions_.references());
}

std::size_t ObjectStore::heldLocks() const {
  std::size_t total = orphanedLocks_;
  for (const auto &e : images_.entries())
    total += static_cast<std::size_t>(e.second.image->lockCount);
  return total;
}

std::size_t ObjectStore::liveObjects() const {
  return images_.size() + tagGroups_.size() + windowEntries_.size() + strings_.size() +
         functions_.size();
}

}  // namespace quellix::standalone
