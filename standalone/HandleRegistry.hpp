// The live objects of one kind, by handle. Handles are numbers, not
// addresses: every look-up goes through the registry, so a stale, foreign
// or wrong-kind handle is refused and never dereferenced.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <utility>

#include "standalone/Error.hpp"

namespace quellix::standalone {

// A number no handle has had before in this process, so that a handle kept
// past its object's end (or past its Host's) never names a newer object.
std::uintptr_t newHandleNumber();

inline std::uintptr_t handleNumber(const void *handle) {
  return reinterpret_cast<std::uintptr_t>(handle);
}
// "0x51010", as refusals show a handle.
std::string handleText(const void *handle);

// What names the kind of a live handle of any registry ("an image"), or ""
// for a handle no registry holds.
using KindOfHandle = std::function<std::string(const void *handle)>;

// `Entry` has a reference count, `references`.
template <typename Entry>
class HandleRegistry {
 public:
  using Map = std::map<std::uintptr_t, Entry>;

  // `kind` names the registry's objects in refusals ("image");
  // `kindOfHandle` names a handle of another registry.
  HandleRegistry(const char *kind, KindOfHandle kindOfHandle)
      : kind_(kind), kindOfHandle_(std::move(kindOfHandle)) {}

  // A new handle, whose entry holds its first reference.
  template <typename Raw>
  Raw *add(Entry entry) {
    const std::uintptr_t number = newHandleNumber();
    entries_.emplace(number, std::move(entry));
    return reinterpret_cast<Raw *>(number);
  }

  bool holds(const void *handle) const { return entries_.count(handleNumber(handle)) != 0; }

  // The entry of a live handle; HostFailure for a null or unknown handle,
  // or one of another kind.
  Entry &at(const void *handle) {
    if (!handle) throw HostFailure("the " + std::string(kind_) + " handle is null");
    const auto it = entries_.find(handleNumber(handle));
    if (it != entries_.end()) return it->second;
    const std::string other = kindOfHandle_(handle);
    if (!other.empty())
      throw HostFailure("handle " + handleText(handle) + " is " + other + ", not " + article() +
                        kind_);
    throw HostFailure("unknown " + std::string(kind_) + " handle " + handleText(handle) +
                      " (released, or never handed out)");
  }

  void addReference(const void *handle) { ++at(handle).references; }

  // Gives back one reference; a reference never held is refused. At the
  // last one `stays(entry)` decides whether the object outlives it (by
  // default it does not), after doing what the object's end needs.
  template <typename Stays>
  void release(const void *handle, Stays &&stays) {
    Entry &entry = at(handle);
    if (entry.references == 0)
      throw HostFailure("no reference to " + handleText(handle) + " is held");
    if (--entry.references == 0 && !stays(entry)) entries_.erase(handleNumber(handle));
  }
  void release(const void *handle) {
    release(handle, [](Entry &) { return false; });
  }

  void erase(const void *handle) { entries_.erase(handleNumber(handle)); }

  std::size_t size() const { return entries_.size(); }
  std::int64_t references() const {
    std::int64_t total = 0;
    for (const auto &e : entries_) total += e.second.references;
    return total;
  }
  // In handle order, which is the order of creation.
  Map &entries() { return entries_; }
  const Map &entries() const { return entries_; }

 private:
  const char *article() const {
    return std::string("aeiou").find(kind_[0]) != std::string::npos ? "an " : "a ";
  }

  const char *kind_;
  KindOfHandle kindOfHandle_;
  Map entries_;
};

}  // namespace quellix::standalone
