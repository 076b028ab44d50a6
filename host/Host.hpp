// The module's side of the host interface: the host's operations by the
// host's names, over the C table of DMHostInterface.h, with move-only
// handles that give their reference back exactly once.
//
// Every operation that fails in the host throws HostError with the host's
// message. "new" marks a call that gives the caller a reference of its own
// (held by the returned handle); "borrowed" a call whose result the caller
// must not release.
#pragma once

#include <cstdint>
#include <exception>
#include <string>
#include <utility>

#include "host/DMHostInterface.h"

namespace quellix::host {

// A failed host operation, carried to the error guard and reported to the
// host with the host's own message.
class HostError : public std::exception {
 public:
  explicit HostError(std::string message) : message_(std::move(message)) {}
  const char *what() const noexcept override { return message_.c_str(); }
  const std::string &message() const { return message_; }

 private:
  std::string message_;
};

// The table handed over by DMPlugIn_Link_2. bind(nullptr) lets go of it.
void bind(const DMHostInterface *table);
bool bound();
// Throws HostError when no table is bound.
const DMHostInterface &table();
// The bound table or null, for the calls that must not throw.
const DMHostInterface *boundTable() noexcept;

// A counted host handle of one kind. Kind supplies the raw type and the
// AddRef and Release members of the table. Giving a reference back never
// throws: with no table bound there is no host left to give it to, so it
// is dropped.
template <typename Kind>
class Handle {
 public:
  using Raw = typename Kind::Raw;

  Handle() = default;
  Handle(const Handle &) = delete;
  Handle &operator=(const Handle &) = delete;
  Handle(Handle &&other) noexcept : raw_(std::exchange(other.raw_, nullptr)) {}
  Handle &operator=(Handle &&other) noexcept {
    if (this != &other) {
      reset();
      raw_ = std::exchange(other.raw_, nullptr);
    }
    return *this;
  }
  ~Handle() { reset(); }

  // Takes over a reference the caller already owns (a "new" result).
  static Handle adopt(Raw *raw) {
    Handle h;
    h.raw_ = raw;
    return h;
  }
  // Takes a reference of its own to a borrowed object.
  static Handle hold(Raw *raw) {
    if (raw) Kind::addRef(raw);
    return adopt(raw);
  }

  Raw *get() const { return raw_; }
  explicit operator bool() const { return raw_ != nullptr; }
  // Hands the reference to the caller (for results passed to the host).
  Raw *release() { return std::exchange(raw_, nullptr); }
  void reset() noexcept {
    if (Raw *raw = std::exchange(raw_, nullptr)) Kind::release(raw);
  }

 private:
  Raw *raw_ = nullptr;
};

struct ImageKind {
  using Raw = DMHostImage;
  static void addRef(Raw *r) { table().ImageAddRef(r); }
  static void release(Raw *r) noexcept {
    if (const DMHostInterface *t = boundTable()) t->ImageRelease(r);
  }
};
struct TagGroupKind {
  using Raw = DMHostTagGroup;
  static void addRef(Raw *r) { table().TagGroupAddRef(r); }
  static void release(Raw *r) noexcept {
    if (const DMHostInterface *t = boundTable()) t->TagGroupRelease(r);
  }
};
struct WindowKind {
  using Raw = DMHostWindow;
  static void addRef(Raw *r) { table().WindowAddRef(r); }
  static void release(Raw *r) noexcept {
    if (const DMHostInterface *t = boundTable()) t->WindowRelease(r);
  }
};
struct StringKind {
  using Raw = DMHostString;
  static void addRef(Raw *r) { table().StringAddRef(r); }
  static void release(Raw *r) noexcept {
    if (const DMHostInterface *t = boundTable()) t->StringRelease(r);
  }
};
struct FunctionKind {
  using Raw = DMHostFunction;
  static void addRef(Raw *r) { table().FunctionAddRef(r); }
  static void release(Raw *r) noexcept {
    if (const DMHostInterface *t = boundTable()) t->FunctionRelease(r);
  }
};

using ImageRef = Handle<ImageKind>;
using TagGroup = Handle<TagGroupKind>;  // a tag group or a tag list
using Window = Handle<WindowKind>;
using Function = Handle<FunctionKind>;

// A host string; text() copies its content.
class dm_string : public Handle<StringKind> {
 public:
  dm_string() = default;
  dm_string(Handle<StringKind> &&h) : Handle<StringKind>(std::move(h)) {}
  static dm_string adopt(DMHostString *raw) { return Handle<StringKind>::adopt(raw); }
  static dm_string hold(DMHostString *raw) { return Handle<StringKind>::hold(raw); }
  std::string text() const;
};

// Host data-type codes the module uses.
namespace ImageData {
inline constexpr std::int32_t REAL4_DATA = DMHOST_REAL4;
inline constexpr std::int32_t REAL8_DATA = DMHOST_REAL8;
}  // namespace ImageData

// ------------------------------------------------------------- host, output

std::uint32_t GetHostVersion();
// Raises a script error in the host for the call in progress.
void ReportScriptError(const std::string &message);
// Appends text to the host's results output.
void Result(const std::string &text);
// Threads the module may use within a script call, the script thread
// included: at least 1, and 1 when the host's table has no such member.
std::int32_t GetWorkerThreadCount();
// Writes diagnostic text where the host says; with no say in its table, to
// the process's standard output.
void WriteDiagnostic(const std::string &text);

// -------------------------------------------------------------- functions

Function NewCallbackFunction(const std::string &signature,
                             DMHostFunctionAddress address);  // new
void UnregisterFunction(const Function &function);

// ----------------------------------------------------------------- strings

dm_string NewString(const std::string &text);  // new
// Text of a borrowed host string (an argument of a script call).
std::string StringGetText(DMHostString *string);

// ------------------------------------------------------------------ images

ImageRef CreateReal1DImage(const std::string &name, std::int32_t bytesPerValue,
                           std::int32_t size);  // new
ImageRef CreateReal2DImage(const std::string &name, std::int32_t bytesPerValue, std::int32_t width,
                           std::int32_t height);  // new
ImageRef ImageClone(const ImageRef &image);       // new
std::int32_t ImageGetDataType(const ImageRef &image);
void ImageChangeDataType(const ImageRef &image, std::int32_t dataType);
std::string ImageGetName(const ImageRef &image);
std::int32_t ImageGetNumDimensions(const ImageRef &image);
std::int32_t ImageGetDimensionSize(const ImageRef &image, std::int32_t dimension);
float ImageGetDimensionOrigin(const ImageRef &image, std::int32_t dimension);
float ImageGetDimensionScale(const ImageRef &image, std::int32_t dimension);
std::string ImageGetDimensionUnitString(const ImageRef &image, std::int32_t dimension);
std::string ImageGetIntensityUnitString(const ImageRef &image);
void ImageSetDimensionCalibration(const ImageRef &image, std::int32_t dimension, float origin,
                                  float scale, const std::string &unit,
                                  std::int32_t calibratedDisplay);
void ImageSetIntensityUnitString(const ImageRef &image, const std::string &unit);
void ImageDataChanged(const ImageRef &image);
TagGroup ImageGetTagGroup(const ImageRef &image);  // new reference to the live group

// What a held data lock gives: the values where they lie, their host data
// type and their count, all from one host call. Borrowed: valid until the
// lock is given back or the image's type changes.
struct LockedData {
  void *data = nullptr;
  std::int32_t dataType = 0;
  std::int64_t count = 0;

  // The values as 4-byte or 8-byte reals; throw std::logic_error when they
  // are of another type.
  float *real4() const;
  double *real8() const;
};

// The image's data lock for one scope. lock() takes it; unlock() gives it
// back and throws when the host refuses; the destructor gives back a lock
// still held (ignoring a refusal, since it may run while unwinding).
class ImageDataLock {
 public:
  ImageDataLock() = default;
  explicit ImageDataLock(const ImageRef &image);  // locks
  ImageDataLock(const ImageDataLock &) = delete;
  ImageDataLock &operator=(const ImageDataLock &) = delete;
  ~ImageDataLock();

  void lock(const ImageRef &image);
  void unlock();
  bool held() const { return image_ != nullptr; }

  // The locked values as they are now; throws std::logic_error when no lock
  // is held.
  LockedData view() const;

 private:
  DMHostImage *image_ = nullptr;  // borrowed: the caller's handle outlives the lock
};

// -------------------------------------------------------------------- tags

TagGroup NewTagGroup();  // new
TagGroup NewTagList();   // new
void TagGroupSetTagAsString(const TagGroup &group, const std::string &path,
                            const std::string &value);
void TagGroupSetTagAsDouble(const TagGroup &group, const std::string &path, double value);
void TagGroupSetTagAsLong(const TagGroup &group, const std::string &path, std::int32_t value);
// Stores a copy of `value`.
void TagGroupSetTagAsTagGroup(const TagGroup &group, const std::string &path,
                              const TagGroup &value);
// True and `value` set when found; `value` left alone otherwise.
bool TagGroupGetTagAsDouble(const TagGroup &group, const std::string &path, double &value);
// True and `value` holding a new reference to the live group when found.
bool TagGroupGetTagAsTagGroup(const TagGroup &group, const std::string &path, TagGroup &value);
void TagGroupCopyTagsFrom(const TagGroup &destination, const TagGroup &source);
TagGroup TagGroupGetOrCreateTagList(const TagGroup &group, const std::string &path);  // new
// Inserts a copy of `value`; DMHOST_LIST_END appends.
void TagGroupInsertTagAsTagGroup(const TagGroup &list, std::int32_t position,
                                 const TagGroup &value);

// ----------------------------------------------------------------- windows

Window NewScriptWindow(const std::string &title, std::int32_t top, std::int32_t left,
                       std::int32_t bottom, std::int32_t right);  // new
void EditorWindowAddText(const Window &window, const std::string &text);

}  // namespace quellix::host
