/*
 * Keeps a store of images, tag groups, script windows, strings and script functions, and offers it
 * both as a C table of callbacks and as C++ methods. A table callback finds the one Host of the
 * process through gHost, resolves numeric handles through the Host's maps, and turns a failure
 * into a return code with a text or into a recorded misuse. The C++ methods use the same Impl
 * helpers on their own Host, but report a bad handle as std::invalid_argument. Objects are
 * reference counted: a creating call hands out the first reference, and the matching release drops
 * the entry at the last one, except that a function still registered stays. The table outlives a
 * Host, so its callbacks also have an answer for when none exists.
 */
#include "standalone/Host.hpp"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <limits>
#include <new>
#include <stdexcept>
#include <thread>
#include <utility>

namespace quellix::standalone {

namespace {

// The Host that the table's callbacks work on, since they get no context argument. The constructor
// sets it and the destructor clears it; null means that no Host is alive.
Host *gHost = nullptr;

// Handle numbers are process-wide and never reused, so a handle kept past
// its object's end (or past its Host's) can never name a newer object.
std::uintptr_t gLastHandle = 0x51000;
constexpr std::uintptr_t kHandleStep = 0x10;  // looks like an aligned address in a debugger

// Steps first and returns the new value, so the first handle of the process is 0x51000 + 0x10 =
// 0x51010, the next 0x51020. The starting value itself is not handed out.
std::uintptr_t newHandleNumber() { return gLastHandle += kHandleStep; }

// Dresses a number up as the table's pointer type. There is no object at that address, so the
// result may be compared and passed back but not dereferenced; handleNumber() is the way back to
// the map key.
template <typename Raw>
Raw *toHandle(std::uintptr_t number) {
  return reinterpret_cast<Raw *>(number);
}

std::uintptr_t handleNumber(const void *handle) { return reinterpret_cast<std::uintptr_t>(handle); }

// The handle as messages show it. A 64-bit value needs at most 2 + 16 characters and the
// terminator, 19 bytes, so 32 are enough.
std::string hex(const void *handle) {
  char text[32];
  std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(handleNumber(handle)));
  return text;
}

// A failure that fault injection caused: reported without the member's
// name in front, since its text already names it.
class InjectedFailure : public HostFailure {
 public:
  using HostFailure::HostFailure;
};

// Copies the message into the caller's fixed buffer. A caller may pass no error struct and then
// gets only the return code.
void writeError(DMHostError *error, const std::string &message) {
  if (!error) return;
  // One byte is kept back for the terminator, so a longer message is cut at the end instead of
  // running over the buffer.
  const std::size_t n = std::min(message.size(), sizeof error->message - 1);
  std::memcpy(error->message, message.data(), n);
  error->message[n] = '\0';
}

// Returns its argument once it is known not to be null, so that a check can stand inside an
// expression. Building a std::string from a null pointer would be undefined behaviour, hence the
// call before such a conversion.
const char *requireText(const char *text, const char *what) {
  if (!text) throw HostFailure(std::string("the ") + what + " is a null pointer");
  return text;
}

// The counterpart of requireText() for output pointers. Callbacks that create something or fill
// several outputs call it before doing so, so that a refusal leaves neither a half-written result
// nor a handle nobody received.
template <typename T>
T *requireOutput(T *out, const char *what) {
  if (!out) throw HostFailure(std::string("the output for the ") + what + " is a null pointer");
  return out;
}

// Maps a width in bytes to the real data type of the images made by the two create callbacks: 4
// gives DMHOST_REAL4, 8 gives DMHOST_REAL8, and a width such as 2 is refused.
std::int32_t realTypeForBytes(std::int32_t bytesPerValue) {
  if (bytesPerValue == 4) return DMHOST_REAL4;
  if (bytesPerValue == 8) return DMHOST_REAL8;
  throw HostFailure("bytesPerValue " + std::to_string(bytesPerValue) +
                    " is not 4 or 8 (a real image holds 4- or 8-byte values)");
}

}  // namespace

// The store's operations, reached by the table's callbacks. Each callback
// runs its body through failable() or quiet(), so that no exception ever
// crosses the table.
struct Host::Impl {
  // ------------------------------------------------------------ plumbing

  static Host &current() {
    // Throws instead of returning null, unlike Host::current(), so that failable() can report a
    // call made after the Host's end as an ordinary failure.
    if (!gHost) throw HostFailure("the host is gone");
    return *gHost;
  }

  // Counts a table operation and fires the failure armed by failOperation(). With a countdown of 2
  // the first operation lowers it to 1 and passes, the second lowers it to 0 and throws. At 0 the
  // countdown is disarmed, so the injected failure happens once.
  static void countOperation(Host &h, const char *op) {
    ++h.operationCount_;
    if (h.failCountdown_ != 0 && --h.failCountdown_ == 0)
      throw InjectedFailure(std::string("injected failure of ") + op + " (operation " +
                            std::to_string(h.failNumber_) + ")");
  }

  // The frame of callbacks that return a status: 0 when the body finished, 1 after a failure whose
  // text went to `error`. The body gets the current Host and signals a failure by throwing.
  template <typename Body>
  static int failable(const char *op, DMHostError *error, Body &&body) noexcept {
    try {
      Host &h = current();
      // Counted before the body runs, so an injected failure leaves the store as it was. Members
      // run through quiet() are not counted and do not shift the operation numbers.
      countOperation(h, op);
      body(h);
      // The handlers go from the derived types to the general one. InjectedFailure is a
      // HostFailure and must be caught ahead of std::exception, or its text would get the member's
      // name a second time.
      return 0;
    } catch (const InjectedFailure &e) {
      writeError(error, e.what());
    } catch (const std::bad_alloc &) {
      writeError(error, std::string(op) + ": out of memory");
    } catch (const std::exception &e) {
      writeError(error, std::string(op) + ": " + e.what());
    } catch (...) {
      writeError(error, std::string(op) + ": unexpected failure");
    }
    return 1;
  }

  // For members that cannot fail: what goes wrong is kept as a misuse.
  template <typename Body>
  static void quiet(const char *op, Body &&body) noexcept {
    // Two nested try blocks: the inner one turns an exception of the body into a misuse entry, the
    // outer one catches what recording that entry may throw itself. An exception not derived from
    // std::exception also lands in the outer one and leaves no entry.
    try {
      // Without a Host there is nothing to count and nowhere to record a misuse, so a release that
      // arrives late is dropped silently.
      if (!gHost) return;
      try {
        body(*gHost);
      } catch (const std::exception &e) {
        gHost->misuses_.push_back(std::string(op) + ": " + e.what());
      }
    } catch (...) {
      // Out of memory while recording: nothing more can be done.
    }
  }

  // -------------------------------------------------------------- lookup

  // Names the kind of a live handle that was passed as another kind.
  static std::string wrongKind(Host &h, const void *handle) {
    // Handle numbers come from one counter for all kinds, so a number is in at most one of these
    // maps and the order of the tests does not matter. The texts carry their article because the
    // caller puts them straight into a sentence.
    const std::uintptr_t n = handleNumber(handle);
    if (h.images_.count(n)) return "an image";
    if (h.tagGroups_.count(n)) return "a tag group";
    if (h.windowEntries_.count(n)) return "a script window";
    if (h.strings_.count(n)) return "a host string";
    if (h.functions_.count(n)) return "a script function";
    return "";
  }

  // Resolves a handle in the map of its kind, and is the step by which the callbacks reach stored
  // objects. The returned reference points into the map: adding other entries leaves it valid,
  // erasing this one does not. `kind` is used only in the messages.
  template <typename Map>
  static typename Map::mapped_type &entry(Host &h, Map &map, const void *handle, const char *kind) {
    if (!handle) throw HostFailure(std::string("the ") + kind + " handle is null");
    const auto it = map.find(handleNumber(handle));
    if (it != map.end()) return it->second;
    // Reached only when the handle is not in the expected map, so a name found here belongs to a
    // different kind and explains the mistake better than "unknown" would.
    const std::string other = wrongKind(h, handle);
    if (!other.empty())
      throw HostFailure("handle " + hex(handle) + " is " + other + ", not " +
                        (std::strchr("aeiou", kind[0]) ? "an " : "a ") + kind);
    throw HostFailure("unknown " + std::string(kind) + " handle " + hex(handle) +
                      " (released, or never handed out)");
  }

  // The image behind a handle, owned by its map entry. The reference must not be used after the
  // release that drops the last reference to the handle.
  static Image &image(Host &h, DMHostImage *handle) {
    return *entry(h, h.images_, handle, "image").image;
  }
  // Returns the pointer by value, so the caller keeps its own hold on the group while it works
  // with it. Lists come through here as well, because groups and lists share one map and one
  // handle type; namedGroup() and list() narrow it down.
  static TagGroupPtr group(Host &h, DMHostTagGroup *handle) {
    return entry(h, h.tagGroups_, handle, "tag group").group;
  }
  // A tag group that takes named tags (not a list).
  static TagGroupPtr namedGroup(Host &h, DMHostTagGroup *handle) {
    TagGroupPtr g = group(h, handle);
    if (g->isList()) throw HostFailure("handle " + hex(handle) + " is a tag list, not a tag group");
    return g;
  }
  // The opposite check to namedGroup(): for operations that address members by position.
  static TagGroupPtr list(Host &h, DMHostTagGroup *handle) {
    TagGroupPtr g = group(h, handle);
    if (!g->isList())
      throw HostFailure("handle " + hex(handle) + " is a tag group, not a tag list");
    return g;
  }
  // Gives the image only while at least one lock is held. Reading the data and unlocking both go
  // through here, so an unlock without a lock is refused and the count cannot drop below zero.
  static Image &lockedImage(Host &h, DMHostImage *handle) {
    Image &im = image(h, handle);
    if (im.lockCount == 0)
      throw HostFailure("the data of image \"" + im.name + "\" are not locked");
    return im;
  }
  // Every part of the path before the last names a tag group or nothing
  // yet: named tags never go into a list.
  static void requirePathThroughGroups(const TagGroup &g, const std::string &path) {
    // Tests the growing prefixes at the colons. For "a:b:c" these are "a" and then "a:b"; the
    // whole path is not tested, since its last part is the tag to be set. A path without a colon
    // passes at once.
    for (std::size_t colon = path.find(':'); colon != std::string::npos;
         colon = path.find(':', colon + 1)) {
      const std::string prefix = path.substr(0, colon);
      const Tag *tag = g.findPath(prefix);
      // If a prefix does not exist, nothing below it can exist either, so the longer prefixes need
      // no test.
      if (!tag) return;
      if (tag->value.type != TagType::Group)
        throw HostFailure("tag path \"" + path + "\": \"" + prefix + "\" is a " +
                          tagTypeName(tag->value.type) + ", not a tag group");
    }
  }
  // Checks a caller's index before use. The negative case is tested first, because the cast to an
  // unsigned type would turn -1 into a huge number. With two dimensions, indices 0 and 1 pass and
  // 2 is refused.
  static Dimension &dimension(Image &im, std::int32_t index) {
    if (index < 0 || static_cast<std::size_t>(index) >= im.dimensions.size())
      throw HostFailure("dimension " + std::to_string(index) + " is out of range (image \"" +
                        im.name + "\" has " + std::to_string(im.dimensions.size()) +
                        (im.dimensions.size() == 1 ? " dimension)" : " dimensions)"));
    return im.dimensions[static_cast<std::size_t>(index)];
  }

  // ------------------------------------------------------- new references

  static DMHostImage *newImage(Host &h, std::unique_ptr<Image> im) {
    const std::uintptr_t n = newHandleNumber();
    // The entry takes over the image and starts with the one reference that the caller of this
    // function receives.
    h.images_[n] = ImageEntry{std::move(im), 1};
    return toHandle<DMHostImage>(n);
  }

  // The one handle of a live group: a new reference to it.
  static DMHostTagGroup *groupHandle(Host &h, const TagGroupPtr &g) {
    // Looks the group up by its address, so asking twice for the same live group gives equal
    // handles and a count of 2, and each of the two needs its own release.
    const auto known = h.groupHandles_.find(g.get());
    if (known != h.groupHandles_.end()) {
      // groupHandles_ and tagGroups_ are kept in step: an address in the first has its number in
      // the second. at() would throw if that were ever broken, where operator[] would quietly
      // insert an empty entry.
      ++h.tagGroups_.at(known->second).references;
      return toHandle<DMHostTagGroup>(known->second);
    }
    const std::uintptr_t n = newHandleNumber();
    // The entry holds the group itself, which keeps it alive even when it is removed from its
    // parent. Its address therefore cannot pass to another group while groupHandles_ still lists
    // it.
    h.tagGroups_[n] = TagGroupEntry{g, 1};
    h.groupHandles_[g.get()] = n;
    return toHandle<DMHostTagGroup>(n);
  }

  static DMHostString *newString(Host &h, std::string text) {
    const std::uintptr_t n = newHandleNumber();
    h.strings_[n] = StringEntry{std::move(text), 1};
    return toHandle<DMHostString>(n);
  }

  // ------------------------------------------------------ giving back

  static void releaseImage(Host &h, DMHostImage *handle) {
    ImageEntry &e = entry(h, h.images_, handle, "image");
    if (--e.references > 0) return;
    // Locks still held when an image goes are added to a running total first, because the count
    // disappears with the image. heldLocks() reports them later.
    h.orphanedLocks_ += static_cast<std::size_t>(e.image->lockCount);
    h.images_.erase(handleNumber(handle));
  }
  static void releaseGroup(Host &h, DMHostTagGroup *handle) {
    TagGroupEntry &e = entry(h, h.tagGroups_, handle, "tag group");
    if (--e.references > 0) return;
    // Must come before the entry is erased, since `e` refers into that entry. Left in place, the
    // address would keep pointing at a dead number, and a later group at the same address would be
    // taken for this one.
    h.groupHandles_.erase(e.group.get());
    h.tagGroups_.erase(handleNumber(handle));
  }
  static void releaseWindow(Host &h, DMHostWindow *handle) {
    WindowEntry &e = entry(h, h.windowEntries_, handle, "script window");
    // Only the handle's entry goes. The window's record with its title and text stays in windows_,
    // so what was written can still be read after the release.
    if (--e.references == 0) h.windowEntries_.erase(handleNumber(handle));
  }
  static void releaseString(Host &h, DMHostString *handle) {
    StringEntry &e = entry(h, h.strings_, handle, "host string");
    if (--e.references == 0) h.strings_.erase(handleNumber(handle));
  }
  // A registered function outlives its last reference: the script
  // language still knows it until it is unregistered.
  static void releaseFunction(Host &h, DMHostFunction *handle) {
    FunctionEntry &e = entry(h, h.functions_, handle, "script function");
    // The other kinds lose their entry at zero references and so cannot be found with a count of
    // 0. A registered function can, and without this test its count would fall to -1.
    if (e.references == 0) throw HostFailure("no reference to " + hex(handle) + " is held");
    if (--e.references == 0 && !e.registered) h.functions_.erase(handleNumber(handle));
  }

  // ============================================== the table's members

  static void InterfaceAddRef() {
    quiet("InterfaceAddRef", [](Host &h) { ++h.interfaceReferences_; });
  }
  // Interface references are a plain counter without a handle. A release too many is recorded as a
  // misuse and leaves the counter at 0.
  static void InterfaceRelease() {
    quiet("InterfaceRelease", [](Host &h) {
      if (h.interfaceReferences_ == 0) throw HostFailure("no reference to the interface is held");
      --h.interfaceReferences_;
    });
  }
  // Reads gHost directly and answers 0 when there is no Host, as this member has no way to report
  // a failure.
  static std::uint32_t GetHostVersion() { return gHost ? gHost->hostVersion_ : 0; }

  // Queues a message for takeScriptError(). Without a message a placeholder is queued, so the
  // script error itself is not lost, and the throw then makes quiet() record the null pointer as a
  // misuse too.
  static void ReportScriptError(const char *message) {
    quiet("ReportScriptError", [&](Host &h) {
      if (!message) {
        h.scriptErrors_.push_back("(a script error without a message)");
        throw HostFailure("the message is a null pointer");
      }
      h.scriptErrors_.push_back(message);
    });
  }

  // Output goes either to the sink, if one is set, or to the end of results_, never to both. An
  // exception thrown by the sink is reported to the caller as a failure of this member.
  static int Result(const char *text, DMHostError *error) {
    return failable("Result", error, [&](Host &h) {
      const std::string line = requireText(text, "text");
      if (h.resultSink_)
        h.resultSink_(line);
      else
        h.results_ += line;
    });
  }

  // Registers a script function under the name parsed from its signature. The checks come before a
  // handle number is drawn, so a refused registration changes nothing but the operation count.
  static int NewCallbackFunction(const char *signature, DMHostFunctionAddress address,
                                 DMHostFunction **function, DMHostError *error) {
    return failable("NewCallbackFunction", error, [&](Host &h) {
      const std::string text = requireText(signature, "signature text");
      requireOutput(function, "function");
      if (!address) throw HostFailure("the address of \"" + text + "\" is null");
      Signature parsed;
      try {
        parsed = parseSignature(text);
      } catch (const std::invalid_argument &e) {
        throw HostFailure(e.what());
      }
      // findFunction() sees only registered functions, so a name is free again after
      // UnregisterFunction even while an old handle to it is still referenced.
      if (h.findFunction(parsed.name))
        throw HostFailure("a script function named " + parsed.name + " is already registered");
      const std::uintptr_t n = newHandleNumber();
      // Starts registered and with one reference, two independent holds on the entry. It goes only
      // when both have ended, in either order: UnregisterFunction covers one order,
      // releaseFunction() the other.
      h.functions_[n] = FunctionEntry{RegisteredFunction{text, parsed, address}, true, 1};
      *function = toHandle<DMHostFunction>(n);
    });
  }

  static int UnregisterFunction(DMHostFunction *function, DMHostError *error) {
    return failable("UnregisterFunction", error, [&](Host &h) {
      FunctionEntry &e = entry(h, h.functions_, function, "script function");
      if (!e.registered)
        throw HostFailure("script function " + e.function.signature.name +
                          " is not registered (unregistered before)");
      // The name is free from here on. The entry stays as long as references remain, so the handle
      // can still be released properly; with none left it is erased now, as no later release would
      // do it.
      e.registered = false;
      if (e.references == 0) h.functions_.erase(handleNumber(function));
    });
  }

  // One AddRef and one Release per kind.
  template <typename Map>
  static void addRef(const char *op, Map Host::*map, const void *handle, const char *kind) {
    quiet(op, [&](Host &h) {
      // A null handle is ignored, as in the release members, while a handle that is unknown or of
      // another kind becomes a misuse. The Host's own addRef() refuses null instead.
      if (handle) ++entry(h, h.*map, handle, kind).references;
    });
  }
  static void ImageAddRef(DMHostImage *x) { addRef("ImageAddRef", &Host::images_, x, "image"); }
  static void TagGroupAddRef(DMHostTagGroup *x) {
    addRef("TagGroupAddRef", &Host::tagGroups_, x, "tag group");
  }
  static void WindowAddRef(DMHostWindow *x) {
    addRef("WindowAddRef", &Host::windowEntries_, x, "script window");
  }
  static void StringAddRef(DMHostString *x) {
    addRef("StringAddRef", &Host::strings_, x, "host string");
  }
  static void FunctionAddRef(DMHostFunction *x) {
    addRef("FunctionAddRef", &Host::functions_, x, "script function");
  }
  static void ImageRelease(DMHostImage *x) {
    quiet("ImageRelease", [&](Host &h) {
      if (x) releaseImage(h, x);
    });
  }
  static void TagGroupRelease(DMHostTagGroup *x) {
    quiet("TagGroupRelease", [&](Host &h) {
      if (x) releaseGroup(h, x);
    });
  }
  static void WindowRelease(DMHostWindow *x) {
    quiet("WindowRelease", [&](Host &h) {
      if (x) releaseWindow(h, x);
    });
  }
  static void StringRelease(DMHostString *x) {
    quiet("StringRelease", [&](Host &h) {
      if (x) releaseString(h, x);
    });
  }
  static void FunctionRelease(DMHostFunction *x) {
    quiet("FunctionRelease", [&](Host &h) {
      if (x) releaseFunction(h, x);
    });
  }

  // ------------------------------------------------------------ strings

  static int StringCreate(const char *text, DMHostString **string, DMHostError *error) {
    return failable("StringCreate", error, [&](Host &h) {
      std::string copy = requireText(text, "text");
      *requireOutput(string, "string") = newString(h, std::move(copy));
    });
  }
  // Hands out a pointer into the stored string, not a copy. It is valid only while the string's
  // entry lives, so the caller must keep its reference as long as it reads the text.
  static int StringGetText(DMHostString *string, const char **text, DMHostError *error) {
    return failable("StringGetText", error, [&](Host &h) {
      const StringEntry &e = entry(h, h.strings_, string, "host string");
      *requireOutput(text, "text") = e.text.c_str();
    });
  }

  // ------------------------------------------------------------- images

  static int CreateReal1DImage(const char *name, std::int32_t bytesPerValue, std::int32_t size,
                               DMHostImage **image, DMHostError *error) {
    return failable("CreateReal1DImage", error, [&](Host &h) {
      const std::string n = requireText(name, "name");
      // Tested before the image is made. Otherwise a null output would leave an image in the store
      // whose handle no one knows.
      requireOutput(image, "image");
      auto im = std::make_unique<Image>(n, realTypeForBytes(bytesPerValue),
                                        std::vector<std::int64_t>{size});
      *image = newImage(h, std::move(im));
    });
  }
  static int CreateReal2DImage(const char *name, std::int32_t bytesPerValue, std::int32_t width,
                               std::int32_t height, DMHostImage **image, DMHostError *error) {
    return failable("CreateReal2DImage", error, [&](Host &h) {
      const std::string n = requireText(name, "name");
      requireOutput(image, "image");
      auto im = std::make_unique<Image>(n, realTypeForBytes(bytesPerValue),
                                        std::vector<std::int64_t>{width, height});
      *image = newImage(h, std::move(im));
    });
  }
  // Gives the copy a handle and a count of its own, so the source may be released while the clone
  // is in use.
  static int ImageClone(DMHostImage *image, DMHostImage **clone, DMHostError *error) {
    return failable("ImageClone", error, [&](Host &h) {
      // The qualified name is needed because the parameter `image` hides the look-up function of
      // the same name.
      const Image &im = Impl::image(h, image);
      requireOutput(clone, "clone");
      *clone = newImage(h, im.clone());
    });
  }
  static int ImageGetDataType(DMHostImage *image, std::int32_t *dataType, DMHostError *error) {
    return failable("ImageGetDataType", error, [&](Host &h) {
      const Image &im = Impl::image(h, image);
      *requireOutput(dataType, "data type") = im.dataType();
    });
  }
  static int ImageChangeDataType(DMHostImage *image, std::int32_t dataType, DMHostError *error) {
    return failable("ImageChangeDataType", error,
                    [&](Host &h) { Impl::image(h, image).changeDataType(dataType); });
  }
  // Makes a new host string holding the present name. A later change of the image's name does not
  // reach it, and the caller has to release it.
  static int ImageGetName(DMHostImage *image, DMHostString **name, DMHostError *error) {
    return failable("ImageGetName", error, [&](Host &h) {
      const Image &im = Impl::image(h, image);
      *requireOutput(name, "name") = newString(h, im.name);
    });
  }
  static int ImageGetNumDimensions(DMHostImage *image, std::int32_t *count, DMHostError *error) {
    return failable("ImageGetNumDimensions", error, [&](Host &h) {
      const Image &im = Impl::image(h, image);
      *requireOutput(count, "count") = static_cast<std::int32_t>(im.dimensions.size());
    });
  }
  static int ImageGetDimensionSize(DMHostImage *image, std::int32_t index, std::int32_t *size,
                                   DMHostError *error) {
    return failable("ImageGetDimensionSize", error, [&](Host &h) {
      const Dimension &d = dimension(Impl::image(h, image), index);
      requireOutput(size, "size");
      // Sizes may be larger than the table's 32-bit type. A dimension of 3000000000 is above
      // 2147483647 and is refused, since a cast would deliver a wrong and negative size.
      if (d.size > std::numeric_limits<std::int32_t>::max())
        throw HostFailure("dimension " + std::to_string(index) + " of size " +
                          std::to_string(d.size) + " does not fit a 32-bit size");
      *size = static_cast<std::int32_t>(d.size);
    });
  }
  static int ImageGetDimensionOrigin(DMHostImage *image, std::int32_t index, float *origin,
                                     DMHostError *error) {
    return failable("ImageGetDimensionOrigin", error, [&](Host &h) {
      const Dimension &d = dimension(Impl::image(h, image), index);
      *requireOutput(origin, "origin") = d.origin;
    });
  }
  static int ImageGetDimensionScale(DMHostImage *image, std::int32_t index, float *scale,
                                    DMHostError *error) {
    return failable("ImageGetDimensionScale", error, [&](Host &h) {
      const Dimension &d = dimension(Impl::image(h, image), index);
      *requireOutput(scale, "scale") = d.scale;
    });
  }
  static int ImageGetDimensionUnitString(DMHostImage *image, std::int32_t index,
                                         DMHostString **unit, DMHostError *error) {
    return failable("ImageGetDimensionUnitString", error, [&](Host &h) {
      const Dimension &d = dimension(Impl::image(h, image), index);
      *requireOutput(unit, "unit") = newString(h, d.unit);
    });
  }
  static int ImageGetIntensityUnitString(DMHostImage *image, DMHostString **unit,
                                         DMHostError *error) {
    return failable("ImageGetIntensityUnitString", error, [&](Host &h) {
      const Image &im = Impl::image(h, image);
      *requireOutput(unit, "unit") = newString(h, im.intensityUnit);
    });
  }
  static int ImageSetDimensionCalibration(DMHostImage *image, std::int32_t index, float origin,
                                          float scale, const char *unit,
                                          std::int32_t /*calibratedDisplay: no display here*/,
                                          DMHostError *error) {
    return failable("ImageSetDimensionCalibration", error, [&](Host &h) {
      Dimension &d = dimension(Impl::image(h, image), index);
      // The unit is checked and copied before the first assignment, so a null unit leaves origin
      // and scale as they were and the calibration is not changed halfway.
      const std::string u = requireText(unit, "unit");
      d.origin = origin;
      d.scale = scale;
      d.unit = u;
    });
  }
  static int ImageSetIntensityUnitString(DMHostImage *image, const char *unit, DMHostError *error) {
    return failable("ImageSetIntensityUnitString", error, [&](Host &h) {
      Image &im = Impl::image(h, image);
      im.intensityUnit = requireText(unit, "unit");
    });
  }

  // Locks nest: two locks need two unlocks, and the data can be fetched until the second. The lock
  // belongs to the image rather than to the caller, so a lock taken through one reference serves
  // the others.
  static int ImageLockData(DMHostImage *image, DMHostError *error) {
    return failable("ImageLockData", error, [&](Host &h) { ++Impl::image(h, image).lockCount; });
  }
  static int ImageGetLockedData(DMHostImage *image, void **data, std::int32_t *dataType,
                                std::int64_t *count, DMHostError *error) {
    return failable("ImageGetLockedData", error, [&](Host &h) {
      Image &im = lockedImage(h, image);
      // The three outputs are tested together before the first is written, so the caller gets the
      // data, type and count of one image or none of them.
      requireOutput(data, "data");
      requireOutput(dataType, "data type");
      requireOutput(count, "count");
      *data = im.data();
      *dataType = im.dataType();
      *count = im.count();
    });
  }
  static int ImageUnlockData(DMHostImage *image, DMHostError *error) {
    return failable("ImageUnlockData", error, [&](Host &h) { --lockedImage(h, image).lockCount; });
  }
  // Only checks the handle. Nothing is kept from the call, but a wrong handle still fails and the
  // call counts as an operation.
  static int ImageDataChanged(DMHostImage *image, DMHostError *error) {
    return failable("ImageDataChanged", error, [&](Host &h) { Impl::image(h, image); });
  }
  // Gives the image's own tags, not a copy, so changes made through the handle show in the image.
  // Repeated calls return the same handle while it is referenced and add one reference each time.
  static int ImageGetTagGroup(DMHostImage *image, DMHostTagGroup **group, DMHostError *error) {
    return failable("ImageGetTagGroup", error, [&](Host &h) {
      const Image &im = Impl::image(h, image);
      *requireOutput(group, "tag group") = groupHandle(h, im.tags);
    });
  }

  // --------------------------------------------------------------- tags

  static int NewTagGroup(DMHostTagGroup **group, DMHostError *error) {
    return failable("NewTagGroup", error, [&](Host &h) {
      *requireOutput(group, "tag group") = groupHandle(h, TagGroup::make(false));
    });
  }
  static int NewTagList(DMHostTagGroup **list, DMHostError *error) {
    return failable("NewTagList", error, [&](Host &h) {
      *requireOutput(list, "tag list") = groupHandle(h, TagGroup::make(true));
    });
  }
  // The common body of the setters, which differ only in how they build the value. `makeValue`
  // runs inside failable(), so it may throw, for example on a null text.
  template <typename MakeValue>
  static int setTag(const char *op, DMHostTagGroup *group, const char *path, DMHostError *error,
                    MakeValue &&makeValue) {
    return failable(op, error, [&](Host &h) {
      const TagGroupPtr g = namedGroup(h, group);
      const std::string p = requireText(path, "tag path");
      requirePathThroughGroups(*g, p);
      // The value is an argument and so is complete before setPath() starts. If building it fails,
      // the group has not been touched yet.
      g->setPath(p, makeValue(h));
    });
  }
  static int TagGroupSetTagAsString(DMHostTagGroup *group, const char *path, const char *value,
                                    DMHostError *error) {
    return setTag("TagGroupSetTagAsString", group, path, error,
                  [&](Host &) { return TagValue::string(requireText(value, "value")); });
  }
  static int TagGroupSetTagAsDouble(DMHostTagGroup *group, const char *path, double value,
                                    DMHostError *error) {
    return setTag("TagGroupSetTagAsDouble", group, path, error,
                  [&](Host &) { return TagValue::real(value, TagType::Double); });
  }
  static int TagGroupSetTagAsLong(DMHostTagGroup *group, const char *path, std::int32_t value,
                                  DMHostError *error) {
    return setTag("TagGroupSetTagAsLong", group, path, error,
                  [&](Host &) { return TagValue::integer(value, TagType::Long); });
  }
  static int TagGroupSetTagAsTagGroup(DMHostTagGroup *group, const char *path,
                                      DMHostTagGroup *value, DMHostError *error) {
    // The copy is taken before the store changes, so a group may be stored
    // inside itself.
    return setTag("TagGroupSetTagAsTagGroup", group, path, error,
                  [&](Host &h) { return TagValue::group(Impl::group(h, value)->clone()); });
  }
  // A missing tag, or one without a numeric reading, is not a failure: the call returns 0, sets
  // `found` to 0 and leaves `value` as it was. The caller has to look at both the return code and
  // the flag.
  static int TagGroupGetTagAsDouble(DMHostTagGroup *group, const char *path, double *value,
                                    std::int32_t *found, DMHostError *error) {
    return failable("TagGroupGetTagAsDouble", error, [&](Host &h) {
      const TagGroupPtr g = Impl::group(h, group);
      const std::string p = requireText(path, "tag path");
      requireOutput(value, "value");
      requireOutput(found, "found flag");
      const Tag *tag = g->findPath(p);
      double x = 0.0;
      *found = tag && tag->value.asDouble(x) ? 1 : 0;
      if (*found) *value = x;
    });
  }
  // Hands out the stored group or list itself, so writing through the handle changes the tree it
  // came from. TagGroupSetTagAsTagGroup, in contrast, stores a copy. When nothing suitable is
  // found, `value` is not written and no reference is taken.
  static int TagGroupGetTagAsTagGroup(DMHostTagGroup *group, const char *path,
                                      DMHostTagGroup **value, std::int32_t *found,
                                      DMHostError *error) {
    return failable("TagGroupGetTagAsTagGroup", error, [&](Host &h) {
      const TagGroupPtr g = Impl::group(h, group);
      const std::string p = requireText(path, "tag path");
      requireOutput(value, "tag group");
      requireOutput(found, "found flag");
      const Tag *tag = g->findPath(p);
      const auto *sub =
          tag && tag->value.isGroupLike() ? std::get_if<TagGroupPtr>(&tag->value.value) : nullptr;
      *found = sub ? 1 : 0;
      if (sub) *value = groupHandle(h, *sub);
    });
  }
  static int TagGroupCopyTagsFrom(DMHostTagGroup *destination, DMHostTagGroup *source,
                                  DMHostError *error) {
    return failable("TagGroupCopyTagsFrom", error, [&](Host &h) {
      const TagGroupPtr to = Impl::group(h, destination);
      const TagGroupPtr from = Impl::group(h, source);
      // The two kinds do not mix, since a group addresses its tags by name and a list by position.
      // The test comes before the copying, so a refusal leaves the destination unchanged.
      if (to->isList() != from->isList())
        throw HostFailure(std::string("cannot copy the tags of a tag ") +
                          (from->isList() ? "list into a tag group" : "group into a tag list"));
      to->copyTagsFrom(*from);
    });
  }
  // Returns the list at the path and creates an empty one if there is no tag yet. A tag of another
  // type is refused and not replaced, so existing data stay.
  static int TagGroupGetOrCreateTagList(DMHostTagGroup *group, const char *path,
                                        DMHostTagGroup **list, DMHostError *error) {
    return failable("TagGroupGetOrCreateTagList", error, [&](Host &h) {
      const TagGroupPtr g = namedGroup(h, group);
      const std::string p = requireText(path, "tag path");
      requireOutput(list, "tag list");
      const Tag *tag = g->findPath(p);
      if (!tag) {
        // Needed only when creating, because an existing tag shows that its path is good. It has
        // to run before setPath(), which would otherwise be asked to put a named tag into
        // something that is no group.
        requirePathThroughGroups(*g, p);
        g->setPath(p, TagValue::group(TagGroup::make(true)));
        // Looks the tag up again to get at the stored one, so that the handle refers to the list
        // inside the tree.
        tag = g->findPath(p);
      }
      if (tag->value.type != TagType::List)
        throw HostFailure("the tag at \"" + p + "\" is a " + tagTypeName(tag->value.type) +
                          ", not a tag list");
      *list = groupHandle(h, std::get<TagGroupPtr>(tag->value.value));
    });
  }
  static int TagGroupInsertTagAsTagGroup(DMHostTagGroup *list, std::int32_t position,
                                         DMHostTagGroup *value, DMHostError *error) {
    return failable("TagGroupInsertTagAsTagGroup", error, [&](Host &h) {
      const TagGroupPtr l = Impl::list(h, list);
      // Cloned before the list changes, so the caller's group stays independent of the stored one
      // and a list can be inserted into itself.
      TagValue copy = TagValue::group(Impl::group(h, value)->clone());
      if (position < 0)
        throw HostFailure("list position " + std::to_string(position) + " is negative");
      l->insert(position, std::move(copy));
    });
  }

  // ------------------------------------------------------------ windows

  static int NewScriptWindow(const char *title, std::int32_t top, std::int32_t left,
                             std::int32_t bottom, std::int32_t right, DMHostWindow **window,
                             DMHostError *error) {
    return failable("NewScriptWindow", error, [&](Host &h) {
      const std::string t = requireText(title, "title");
      requireOutput(window, "window");
      // Adds the lasting record of the window, with empty text. It is separate from the handle
      // entry made next, which holds only a position and a count.
      h.windows_.push_back(WindowRecord{t, top, left, bottom, right, ""});
      const std::uintptr_t n = newHandleNumber();
      // The entry refers to its record by position: after the first window the size is 1 and the
      // index 0. Positions stay right as windows_ grows, but removing or reordering records would
      // make live handles point at the wrong window.
      h.windowEntries_[n] = WindowEntry{h.windows_.size() - 1, 1};
      *window = toHandle<DMHostWindow>(n);
    });
  }
  static int EditorWindowAddText(DMHostWindow *window, const char *text, DMHostError *error) {
    return failable("EditorWindowAddText", error, [&](Host &h) {
      // Goes from the handle to its entry and from there by index to the record. The text is
      // appended as it comes, without a line break between two calls.
      const WindowEntry &e = entry(h, h.windowEntries_, window, "script window");
      h.windows_[e.index].text += requireText(text, "text");
    });
  }

  static std::int32_t DMHOST_CALL GetWorkerThreadCount() {
    // Outlived by the table, a Host can still be asked: one thread then.
    return gHost ? gHost->workerThreads_ : 1;
  }

  // -------------------------------------------------------------- table

  static DMHostInterface makeTable() {
    // The braces zero the whole struct, so a member without an assignment below is a null pointer
    // and not a random address.
    DMHostInterface t{};
    t.size = sizeof(DMHostInterface);
    t.version = DMHOST_INTERFACE_VERSION;
    t.InterfaceAddRef = &InterfaceAddRef;
    t.InterfaceRelease = &InterfaceRelease;
    t.GetHostVersion = &GetHostVersion;
    t.ReportScriptError = &ReportScriptError;
    t.Result = &Result;
    t.NewCallbackFunction = &NewCallbackFunction;
    t.UnregisterFunction = &UnregisterFunction;
    t.ImageAddRef = &ImageAddRef;
    t.ImageRelease = &ImageRelease;
    t.TagGroupAddRef = &TagGroupAddRef;
    t.TagGroupRelease = &TagGroupRelease;
    t.WindowAddRef = &WindowAddRef;
    t.WindowRelease = &WindowRelease;
    t.StringAddRef = &StringAddRef;
    t.StringRelease = &StringRelease;
    t.FunctionAddRef = &FunctionAddRef;
    t.FunctionRelease = &FunctionRelease;
    t.StringCreate = &StringCreate;
    t.StringGetText = &StringGetText;
    t.CreateReal1DImage = &CreateReal1DImage;
    t.CreateReal2DImage = &CreateReal2DImage;
    t.ImageClone = &ImageClone;
    t.ImageGetDataType = &ImageGetDataType;
    t.ImageChangeDataType = &ImageChangeDataType;
    t.ImageGetName = &ImageGetName;
    t.ImageGetNumDimensions = &ImageGetNumDimensions;
    t.ImageGetDimensionSize = &ImageGetDimensionSize;
    t.ImageGetDimensionOrigin = &ImageGetDimensionOrigin;
    t.ImageGetDimensionScale = &ImageGetDimensionScale;
    t.ImageGetDimensionUnitString = &ImageGetDimensionUnitString;
    t.ImageGetIntensityUnitString = &ImageGetIntensityUnitString;
    t.ImageSetDimensionCalibration = &ImageSetDimensionCalibration;
    t.ImageSetIntensityUnitString = &ImageSetIntensityUnitString;
    t.ImageLockData = &ImageLockData;
    t.ImageGetLockedData = &ImageGetLockedData;
    t.ImageUnlockData = &ImageUnlockData;
    t.ImageDataChanged = &ImageDataChanged;
    t.ImageGetTagGroup = &ImageGetTagGroup;
    t.NewTagGroup = &NewTagGroup;
    t.NewTagList = &NewTagList;
    t.TagGroupSetTagAsString = &TagGroupSetTagAsString;
    t.TagGroupSetTagAsDouble = &TagGroupSetTagAsDouble;
    t.TagGroupSetTagAsLong = &TagGroupSetTagAsLong;
    t.TagGroupSetTagAsTagGroup = &TagGroupSetTagAsTagGroup;
    t.TagGroupGetTagAsDouble = &TagGroupGetTagAsDouble;
    t.TagGroupGetTagAsTagGroup = &TagGroupGetTagAsTagGroup;
    t.TagGroupCopyTagsFrom = &TagGroupCopyTagsFrom;
    t.TagGroupGetOrCreateTagList = &TagGroupGetOrCreateTagList;
    t.TagGroupInsertTagAsTagGroup = &TagGroupInsertTagAsTagGroup;
    t.NewScriptWindow = &NewScriptWindow;
    t.EditorWindowAddText = &EditorWindowAddText;
    t.GetWorkerThreadCount = &GetWorkerThreadCount;
    return t;
  }

  // Host API lookups: an unknown handle is the caller's mistake.
  template <typename Body>
  static auto api(Body &&body) -> decltype(body()) {
    try {
      return body();
    } catch (const HostFailure &e) {
      throw std::invalid_argument(e.what());
    }
  }
};

// ====================================================== the Host's API

Host::Host() {
  // The callbacks can serve only one Host, so a second is refused instead of taking over from the
  // first. After the first is destroyed a new one may be made, and it goes on with fresh handle
  // numbers.
  if (gHost) throw std::logic_error("a stand-alone Host already exists; only one may at a time");
  gHost = this;
}

Host::~Host() {
  // From now on the table's callbacks find no Host: those returning a status fail with "the host
  // is gone", those run through quiet() do nothing.
  if (gHost == this) gHost = nullptr;
}

// Built at the first call and then shared by the Hosts that follow one another. It is static, so a
// pointer to it remains valid after the Host is gone.
const DMHostInterface *Host::table() const {
  static const DMHostInterface kTable = Impl::makeTable();
  return &kTable;
}

void Host::setHostVersion(std::uint32_t version) { hostVersion_ = version; }

namespace {
std::int32_t gDefaultWorkerThreads = 0;  // 0: the machine's core count
}

// Counts below 1 become 1, so zero or a negative number still leaves one thread to work with.
void Host::setWorkerThreads(std::int32_t count) { workerThreads_ = count < 1 ? 1 : count; }

void Host::setDefaultWorkerThreads(std::int32_t count) {
  gDefaultWorkerThreads = count < 1 ? 1 : count;
}

std::int32_t Host::defaultWorkerThreads() {
  // A count set by setDefaultWorkerThreads() is at least 1 and therefore wins over the detected
  // one, without the upper limit used below.
  if (gDefaultWorkerThreads > 0) return gDefaultWorkerThreads;
  const unsigned cores = std::thread::hardware_concurrency();
  // The standard library may report 0 when it cannot tell the number, which then counts as one
  // thread. A detected number is capped at 1024, which also keeps the cast in range: 64 stays 64,
  // 2000 becomes 1024.
  return cores == 0 ? 1 : static_cast<std::int32_t>(std::min<unsigned>(cores, 1024));
}

// An empty function removes the sink, and later output is gathered in results_ again. Output
// already gathered there is not sent to a new sink.
void Host::setResultSink(std::function<void(const std::string &)> sink) {
  resultSink_ = std::move(sink);
}

// Takes the queued messages as one text and empties the queue, so the same error is not reported
// twice. "a" and "b" give "a\nb"; a second call straight after gives nullopt.
std::optional<std::string> Host::takeScriptError() {
  if (scriptErrors_.empty()) return std::nullopt;
  std::string joined;
  for (const auto &message : scriptErrors_) {
    if (!joined.empty()) joined += '\n';
    joined += message;
  }
  scriptErrors_.clear();
  return joined;
}

void Host::reportScriptError(const std::string &message) { scriptErrors_.push_back(message); }

// Arms a failure of the k-th table operation from now: 1 hits the next one and 0 disarms. A new
// call replaces a countdown still running. failNumber_ keeps k for the message, since the
// countdown itself is used up by then.
void Host::failOperation(std::uint64_t k) {
  failCountdown_ = k;
  failNumber_ = k;
}

// The sum of the counts over the five kinds. Interface references are kept apart and not included.
// A registered function without references adds 0 here but still counts as one in liveObjects().
std::size_t Host::liveReferences() const {
  std::int64_t total = 0;
  for (const auto &e : images_) total += e.second.references;
  for (const auto &e : tagGroups_) total += e.second.references;
  for (const auto &e : windowEntries_) total += e.second.references;
  for (const auto &e : strings_) total += e.second.references;
  for (const auto &e : functions_) total += e.second.references;
  return static_cast<std::size_t>(total);
}

// Locks on living images plus those left on images already released. An image dropped with 2 locks
// and a living one with 1 give 3, so forgotten unlocks show up even after the image is gone.
std::size_t Host::heldLocks() const {
  std::size_t total = orphanedLocks_;
  for (const auto &e : images_) total += static_cast<std::size_t>(e.second.image->lockCount);
  return total;
}

// Takes ownership and returns a handle with one reference, which the caller has to release.
DMHostImage *Host::addImage(std::unique_ptr<Image> image) {
  if (!image) throw std::invalid_argument("addImage: the image is null");
  // The count stands for locks taken through this store. One carried over from elsewhere would let
  // the data be read without a lock and would show up in heldLocks().
  image->lockCount = 0;
  return Impl::newImage(*this, std::move(image));
}

Image &Host::image(DMHostImage *handle) {
  // The lambda names its return type because a deduced one would drop the reference and copy the
  // image.
  return Impl::api([&]() -> Image & { return Impl::image(*this, handle); });
}

DMHostString *Host::newString(const std::string &text) { return Impl::newString(*this, text); }

std::string Host::stringText(DMHostString *handle) {
  // Here the deduced type is wanted: the text is returned as a copy and stays usable after the
  // string is released.
  return Impl::api([&] { return Impl::entry(*this, strings_, handle, "host string").text; });
}

TagGroup &Host::tagGroup(DMHostTagGroup *handle) {
  // The pointer fetched here is only a temporary. The group stays alive through its map entry, so
  // the reference is good until the handle's last release.
  return Impl::api([&]() -> TagGroup & { return *Impl::group(*this, handle); });
}

void Host::addRef(DMHostImage *handle) {
  Impl::api([&] { ++Impl::entry(*this, images_, handle, "image").references; });
}

// Like the overloads below, it throws std::invalid_argument for a null or unknown handle, where
// the table's release members ignore null and record the rest as misuses.
void Host::release(DMHostImage *handle) {
  Impl::api([&] { Impl::releaseImage(*this, handle); });
}
void Host::release(DMHostString *handle) {
  Impl::api([&] { Impl::releaseString(*this, handle); });
}
void Host::release(DMHostTagGroup *handle) {
  Impl::api([&] { Impl::releaseGroup(*this, handle); });
}
void Host::release(DMHostWindow *handle) {
  Impl::api([&] { Impl::releaseWindow(*this, handle); });
}
void Host::release(DMHostFunction *handle) {
  Impl::api([&] { Impl::releaseFunction(*this, handle); });
}

std::vector<RegisteredFunction> Host::functions() const {
  // Handle numbers grow, so the map holds them in registration order.
  std::vector<RegisteredFunction> list;
  // Functions that are unregistered but still referenced remain in the map and are left out here.
  for (const auto &e : functions_)
    if (e.second.registered) list.push_back(e.second.function);
  return list;
}

// Searches one by one, as the map is ordered by handle and not by name. NewCallbackFunction
// refuses a name already registered, so at most one entry matches. The pointer leads into the map
// and is valid until that entry is erased.
const RegisteredFunction *Host::findFunction(const std::string &name) const {
  for (const auto &e : functions_)
    if (e.second.registered && e.second.function.signature.name == name) return &e.second.function;
  return nullptr;
}

// Erases the functions whose address the predicate accepts, whether or not they are registered or
// referenced. Handles to them become unknown, so a later release through the table is recorded as
// a misuse.
void Host::removeFunctions(const std::function<bool(DMHostFunctionAddress)> &inModule) {
  for (auto it = functions_.begin(); it != functions_.end();)
    it = inModule(it->second.function.address) ? functions_.erase(it) : std::next(it);
}

// Counts entries, not references: an image with three references is one object. Window records
// without a live handle are not counted.
std::size_t Host::liveObjects() const {
  return images_.size() + tagGroups_.size() + windowEntries_.size() + strings_.size() +
         functions_.size();
}

// Null when no Host exists, so callers have to test the result.
Host *Host::current() { return gHost; }

}  // namespace quellix::standalone
