#include "standalone/HostTable.hpp"

#include <algorithm>
#include <cstring>
#include <iostream>
#include <limits>
#include <new>
#include <string>
#include <type_traits>
#include <utility>

#include "standalone/StandaloneHost.hpp"

namespace quellix::standalone {

// What of the Host the table's members change besides its store.
struct TableAccess {
  static Host &current() {
    Host *h = Host::current();
    if (!h) throw HostFailure("the host is gone");
    return *h;
  }
  static ObjectStore &store(Host &h) { return h.store_; }
  static void countOperation(Host &h, const char *op);
  static void misuse(Host &h, std::string what) { h.misuses_.push_back(std::move(what)); }
  static void scriptError(Host &h, std::string message) {
    h.scriptErrors_.push_back(std::move(message));
  }
  static void result(Host &h, const std::string &text) {
    if (h.resultSink_)
      h.resultSink_(text);
    else
      h.results_ += text;
  }
  static void diagnostic(Host &h, const std::string &text) {
    if (h.diagnosticSink_)
      h.diagnosticSink_(text);
    else
      std::cout << text;
  }
  static std::int64_t &interfaceReferences(Host &h) { return h.interfaceReferences_; }
};

namespace {

// A failure that fault injection caused: reported without the member's
// name in front, since its text already names it.
class InjectedFailure : public HostFailure {
 public:
  using HostFailure::HostFailure;
};

}  // namespace

void TableAccess::countOperation(Host &h, const char *op) {
  ++h.operationCount_;
  if (h.failCountdown_ != 0 && --h.failCountdown_ == 0)
    throw InjectedFailure(std::string("injected failure of ") + op + " (operation " +
                          std::to_string(h.failNumber_) + ")");
}

namespace {

void writeError(DMHostError *error, const std::string &message) {
  if (!error) return;
  const std::size_t n = std::min(message.size(), sizeof error->message - 1);
  std::memcpy(error->message, message.data(), n);
  error->message[n] = '\0';
}

// The body of a member with a DMHostError parameter, given the store (or
// the Host, for the few that need more of it).
template <typename Body>
int failable(const char *op, DMHostError *error, Body &&body) noexcept {
  try {
    Host &h = TableAccess::current();
    TableAccess::countOperation(h, op);
    if constexpr (std::is_invocable_v<Body, ObjectStore &>)
      body(TableAccess::store(h));
    else
      body(h);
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

// The body of a member that cannot fail: what goes wrong is kept as a
// misuse.
template <typename Body>
void quiet(const char *op, Body &&body) noexcept {
  try {
    Host *h = Host::current();
    if (!h) return;
    try {
      if constexpr (std::is_invocable_v<Body, ObjectStore &>)
        body(TableAccess::store(*h));
      else
        body(*h);
    } catch (const std::exception &e) {
      TableAccess::misuse(*h, std::string(op) + ": " + e.what());
    }
  } catch (...) {
    // Out of memory while recording: nothing more can be done.
  }
}

const char *requireText(const char *text, const char *what) {
  if (!text) throw HostFailure(std::string("the ") + what + " is a null pointer");
  return text;
}

template <typename T>
T *requireOutput(T *out, const char *what) {
  if (!out) throw HostFailure(std::string("the output for the ") + what + " is a null pointer");
  return out;
}

std::int32_t realTypeForBytes(std::int32_t bytesPerValue) {
  if (bytesPerValue == 4) return DMHOST_REAL4;
  if (bytesPerValue == 8) return DMHOST_REAL8;
  throw HostFailure("bytesPerValue " + std::to_string(bytesPerValue) +
                    " is not 4 or 8 (a real image holds 4- or 8-byte values)");
}

// Every part of the path before the last names a tag group or nothing
// yet: named tags never go into a list.
void requirePathThroughGroups(const TagGroup &g, const std::string &path) {
  for (std::size_t colon = path.find(':'); colon != std::string::npos;
       colon = path.find(':', colon + 1)) {
    const std::string prefix = path.substr(0, colon);
    const Tag *tag = g.findPath(prefix);
    if (!tag) return;
    if (tag->value.type != TagType::Group)
      throw HostFailure("tag path \"" + path + "\": \"" + prefix + "\" is a " +
                        tagTypeName(tag->value.type) + ", not a tag group");
  }
}

Dimension &dimension(Image &im, std::int32_t index) {
  if (index < 0 || static_cast<std::size_t>(index) >= im.dimensions.size())
    throw HostFailure("dimension " + std::to_string(index) + " is out of range (image \"" +
                      im.name + "\" has " + std::to_string(im.dimensions.size()) +
                      (im.dimensions.size() == 1 ? " dimension)" : " dimensions)"));
  return im.dimensions[static_cast<std::size_t>(index)];
}

// ------------------------------------------------------------ the host

void InterfaceAddRef() {
  quiet("InterfaceAddRef", [](Host &h) { ++TableAccess::interfaceReferences(h); });
}
void InterfaceRelease() {
  quiet("InterfaceRelease", [](Host &h) {
    std::int64_t &references = TableAccess::interfaceReferences(h);
    if (references == 0) throw HostFailure("no reference to the interface is held");
    --references;
  });
}
std::uint32_t GetHostVersion() {
  const Host *h = Host::current();
  return h ? h->hostVersion() : 0;
}

void ReportScriptError(const char *message) {
  quiet("ReportScriptError", [&](Host &h) {
    if (!message) {
      TableAccess::scriptError(h, "(a script error without a message)");
      throw HostFailure("the message is a null pointer");
    }
    TableAccess::scriptError(h, message);
  });
}

int Result(const char *text, DMHostError *error) {
  return failable("Result", error,
                  [&](Host &h) { TableAccess::result(h, requireText(text, "text")); });
}

// ---------------------------------------------------------- functions

int NewCallbackFunction(const char *signature, DMHostFunctionAddress address,
                        DMHostFunction **function, DMHostError *error) {
  return failable("NewCallbackFunction", error, [&](ObjectStore &s) {
    const std::string text = requireText(signature, "signature text");
    requireOutput(function, "function");
    if (!address) throw HostFailure("the address of \"" + text + "\" is null");
    Signature parsed;
    try {
      parsed = parseSignature(text);
    } catch (const ArgumentError &e) {
      throw HostFailure(e.what());
    }
    *function = s.registerFunction(RegisteredFunction{text, parsed, address});
  });
}

int UnregisterFunction(DMHostFunction *function, DMHostError *error) {
  return failable("UnregisterFunction", error, [&](ObjectStore &s) { s.unregister(function); });
}

// One AddRef and one Release per kind; a null handle is no reference.
template <typename Raw>
void addRef(const char *op, Raw *handle) {
  quiet(op, [&](ObjectStore &s) {
    if (handle) s.addReference(handle);
  });
}
template <typename Raw>
void release(const char *op, Raw *handle) {
  quiet(op, [&](ObjectStore &s) {
    if (handle) s.release(handle);
  });
}
void ImageAddRef(DMHostImage *x) { addRef("ImageAddRef", x); }
void TagGroupAddRef(DMHostTagGroup *x) { addRef("TagGroupAddRef", x); }
void WindowAddRef(DMHostWindow *x) { addRef("WindowAddRef", x); }
void StringAddRef(DMHostString *x) { addRef("StringAddRef", x); }
void FunctionAddRef(DMHostFunction *x) { addRef("FunctionAddRef", x); }
void ImageRelease(DMHostImage *x) { release("ImageRelease", x); }
void TagGroupRelease(DMHostTagGroup *x) { release("TagGroupRelease", x); }
void WindowRelease(DMHostWindow *x) { release("WindowRelease", x); }
void StringRelease(DMHostString *x) { release("StringRelease", x); }
void FunctionRelease(DMHostFunction *x) { release("FunctionRelease", x); }

// ------------------------------------------------------------ strings

int StringCreate(const char *text, DMHostString **string, DMHostError *error) {
  return failable("StringCreate", error, [&](ObjectStore &s) {
    std::string copy = requireText(text, "text");
    *requireOutput(string, "string") = s.newString(std::move(copy));
  });
}
int StringGetText(DMHostString *string, const char **text, DMHostError *error) {
  return failable("StringGetText", error,
                  [&](ObjectStore &s) { *requireOutput(text, "text") = s.text(string).c_str(); });
}

// ------------------------------------------------------------- images

int CreateReal1DImage(const char *name, std::int32_t bytesPerValue, std::int32_t size,
                      DMHostImage **image, DMHostError *error) {
  return failable("CreateReal1DImage", error, [&](ObjectStore &s) {
    const std::string n = requireText(name, "name");
    requireOutput(image, "image");
    auto im = std::make_unique<Image>(n, realTypeForBytes(bytesPerValue),
                                      std::vector<std::int64_t>{size});
    *image = s.newImage(std::move(im));
  });
}
int CreateReal2DImage(const char *name, std::int32_t bytesPerValue, std::int32_t width,
                      std::int32_t height, DMHostImage **image, DMHostError *error) {
  return failable("CreateReal2DImage", error, [&](ObjectStore &s) {
    const std::string n = requireText(name, "name");
    requireOutput(image, "image");
    auto im = std::make_unique<Image>(n, realTypeForBytes(bytesPerValue),
                                      std::vector<std::int64_t>{width, height});
    *image = s.newImage(std::move(im));
  });
}
int ImageClone(DMHostImage *image, DMHostImage **clone, DMHostError *error) {
  return failable("ImageClone", error, [&](ObjectStore &s) {
    const Image &im = s.image(image);
    requireOutput(clone, "clone");
    *clone = s.newImage(im.clone());
  });
}
int ImageGetDataType(DMHostImage *image, std::int32_t *dataType, DMHostError *error) {
  return failable("ImageGetDataType", error, [&](ObjectStore &s) {
    const Image &im = s.image(image);
    *requireOutput(dataType, "data type") = im.dataType();
  });
}
int ImageChangeDataType(DMHostImage *image, std::int32_t dataType, DMHostError *error) {
  return failable("ImageChangeDataType", error,
                  [&](ObjectStore &s) { s.image(image).changeDataType(dataType); });
}
int ImageGetName(DMHostImage *image, DMHostString **name, DMHostError *error) {
  return failable("ImageGetName", error, [&](ObjectStore &s) {
    const Image &im = s.image(image);
    *requireOutput(name, "name") = s.newString(im.name);
  });
}
int ImageGetNumDimensions(DMHostImage *image, std::int32_t *count, DMHostError *error) {
  return failable("ImageGetNumDimensions", error, [&](ObjectStore &s) {
    const Image &im = s.image(image);
    *requireOutput(count, "count") = static_cast<std::int32_t>(im.dimensions.size());
  });
}
int ImageGetDimensionSize(DMHostImage *image, std::int32_t index, std::int32_t *size,
                          DMHostError *error) {
  return failable("ImageGetDimensionSize", error, [&](ObjectStore &s) {
    const Dimension &d = dimension(s.image(image), index);
    requireOutput(size, "size");
    if (d.size > std::numeric_limits<std::int32_t>::max())
      throw HostFailure("dimension " + std::to_string(index) + " of size " +
                        std::to_string(d.size) + " does not fit a 32-bit size");
    *size = static_cast<std::int32_t>(d.size);
  });
}
int ImageGetDimensionOrigin(DMHostImage *image, std::int32_t index, float *origin,
                            DMHostError *error) {
  return failable("ImageGetDimensionOrigin", error, [&](ObjectStore &s) {
    const Dimension &d = dimension(s.image(image), index);
    *requireOutput(origin, "origin") = d.origin;
  });
}
int ImageGetDimensionScale(DMHostImage *image, std::int32_t index, float *scale,
                           DMHostError *error) {
  return failable("ImageGetDimensionScale", error, [&](ObjectStore &s) {
    const Dimension &d = dimension(s.image(image), index);
    *requireOutput(scale, "scale") = d.scale;
  });
}
int ImageGetDimensionUnitString(DMHostImage *image, std::int32_t index, DMHostString **unit,
                                DMHostError *error) {
  return failable("ImageGetDimensionUnitString", error, [&](ObjectStore &s) {
    const Dimension &d = dimension(s.image(image), index);
    *requireOutput(unit, "unit") = s.newString(d.unit);
  });
}
int ImageGetIntensityUnitString(DMHostImage *image, DMHostString **unit, DMHostError *error) {
  return failable("ImageGetIntensityUnitString", error, [&](ObjectStore &s) {
    const Image &im = s.image(image);
    *requireOutput(unit, "unit") = s.newString(im.intensityUnit);
  });
}
int ImageSetDimensionCalibration(DMHostImage *image, std::int32_t index, float origin, float scale,
                                 const char *unit,
                                 std::int32_t /*calibratedDisplay: no display here*/,
                                 DMHostError *error) {
  return failable("ImageSetDimensionCalibration", error, [&](ObjectStore &s) {
    Dimension &d = dimension(s.image(image), index);
    const std::string u = requireText(unit, "unit");
    d.origin = origin;
    d.scale = scale;
    d.unit = u;
  });
}
int ImageSetIntensityUnitString(DMHostImage *image, const char *unit, DMHostError *error) {
  return failable("ImageSetIntensityUnitString", error, [&](ObjectStore &s) {
    Image &im = s.image(image);
    im.intensityUnit = requireText(unit, "unit");
  });
}

int ImageLockData(DMHostImage *image, DMHostError *error) {
  return failable("ImageLockData", error, [&](ObjectStore &s) { ++s.image(image).lockCount; });
}
int ImageGetLockedData(DMHostImage *image, void **data, std::int32_t *dataType, std::int64_t *count,
                       DMHostError *error) {
  return failable("ImageGetLockedData", error, [&](ObjectStore &s) {
    Image &im = s.lockedImage(image);
    requireOutput(data, "data");
    requireOutput(dataType, "data type");
    requireOutput(count, "count");
    *data = im.data();
    *dataType = im.dataType();
    *count = im.count();
  });
}
int ImageUnlockData(DMHostImage *image, DMHostError *error) {
  return failable("ImageUnlockData", error,
                  [&](ObjectStore &s) { --s.lockedImage(image).lockCount; });
}
int ImageDataChanged(DMHostImage *image, DMHostError *error) {
  return failable("ImageDataChanged", error, [&](ObjectStore &s) { s.image(image); });
}
int ImageGetTagGroup(DMHostImage *image, DMHostTagGroup **group, DMHostError *error) {
  return failable("ImageGetTagGroup", error, [&](ObjectStore &s) {
    const Image &im = s.image(image);
    *requireOutput(group, "tag group") = s.groupHandle(im.tags);
  });
}

// --------------------------------------------------------------- tags

int NewTagGroup(DMHostTagGroup **group, DMHostError *error) {
  return failable("NewTagGroup", error, [&](ObjectStore &s) {
    *requireOutput(group, "tag group") = s.groupHandle(TagGroup::make(false));
  });
}
int NewTagList(DMHostTagGroup **list, DMHostError *error) {
  return failable("NewTagList", error, [&](ObjectStore &s) {
    *requireOutput(list, "tag list") = s.groupHandle(TagGroup::make(true));
  });
}
template <typename MakeValue>
int setTag(const char *op, DMHostTagGroup *group, const char *path, DMHostError *error,
           MakeValue &&makeValue) {
  return failable(op, error, [&](ObjectStore &s) {
    const TagGroupPtr g = s.namedGroup(group);
    const std::string p = requireText(path, "tag path");
    requirePathThroughGroups(*g, p);
    g->setPath(p, makeValue(s));
  });
}
int TagGroupSetTagAsString(DMHostTagGroup *group, const char *path, const char *value,
                           DMHostError *error) {
  return setTag("TagGroupSetTagAsString", group, path, error,
                [&](ObjectStore &) { return TagValue::string(requireText(value, "value")); });
}
int TagGroupSetTagAsDouble(DMHostTagGroup *group, const char *path, double value,
                           DMHostError *error) {
  return setTag("TagGroupSetTagAsDouble", group, path, error,
                [&](ObjectStore &) { return TagValue::real(value, TagType::Double); });
}
int TagGroupSetTagAsLong(DMHostTagGroup *group, const char *path, std::int32_t value,
                         DMHostError *error) {
  return setTag("TagGroupSetTagAsLong", group, path, error,
                [&](ObjectStore &) { return TagValue::integer(value, TagType::Long); });
}
int TagGroupSetTagAsTagGroup(DMHostTagGroup *group, const char *path, DMHostTagGroup *value,
                             DMHostError *error) {
  // The copy is taken before the store changes, so a group may be stored
  // inside itself.
  return setTag("TagGroupSetTagAsTagGroup", group, path, error,
                [&](ObjectStore &s) { return TagValue::group(s.group(value)->clone()); });
}
int TagGroupGetTagAsDouble(DMHostTagGroup *group, const char *path, double *value,
                           std::int32_t *found, DMHostError *error) {
  return failable("TagGroupGetTagAsDouble", error, [&](ObjectStore &s) {
    const TagGroupPtr g = s.group(group);
    const std::string p = requireText(path, "tag path");
    requireOutput(value, "value");
    requireOutput(found, "found flag");
    const Tag *tag = g->findPath(p);
    double x = 0.0;
    *found = tag && tag->value.asDouble(x) ? 1 : 0;
    if (*found) *value = x;
  });
}
int TagGroupGetTagAsTagGroup(DMHostTagGroup *group, const char *path, DMHostTagGroup **value,
                             std::int32_t *found, DMHostError *error) {
  return failable("TagGroupGetTagAsTagGroup", error, [&](ObjectStore &s) {
    const TagGroupPtr g = s.group(group);
    const std::string p = requireText(path, "tag path");
    requireOutput(value, "tag group");
    requireOutput(found, "found flag");
    const Tag *tag = g->findPath(p);
    const auto *sub =
        tag && tag->value.isGroupLike() ? std::get_if<TagGroupPtr>(&tag->value.value) : nullptr;
    *found = sub ? 1 : 0;
    if (sub) *value = s.groupHandle(*sub);
  });
}
int TagGroupCopyTagsFrom(DMHostTagGroup *destination, DMHostTagGroup *source, DMHostError *error) {
  return failable("TagGroupCopyTagsFrom", error, [&](ObjectStore &s) {
    const TagGroupPtr to = s.group(destination);
    const TagGroupPtr from = s.group(source);
    if (to->isList() != from->isList())
      throw HostFailure(std::string("cannot copy the tags of a tag ") +
                        (from->isList() ? "list into a tag group" : "group into a tag list"));
    to->copyTagsFrom(*from);
  });
}
int TagGroupGetOrCreateTagList(DMHostTagGroup *group, const char *path, DMHostTagGroup **list,
                               DMHostError *error) {
  return failable("TagGroupGetOrCreateTagList", error, [&](ObjectStore &s) {
    const TagGroupPtr g = s.namedGroup(group);
    const std::string p = requireText(path, "tag path");
    requireOutput(list, "tag list");
    const Tag *tag = g->findPath(p);
    if (!tag) {
      requirePathThroughGroups(*g, p);
      g->setPath(p, TagValue::group(TagGroup::make(true)));
      tag = g->findPath(p);
    }
    if (tag->value.type != TagType::List)
      throw HostFailure("the tag at \"" + p + "\" is a " + tagTypeName(tag->value.type) +
                        ", not a tag list");
    *list = s.groupHandle(std::get<TagGroupPtr>(tag->value.value));
  });
}
int TagGroupInsertTagAsTagGroup(DMHostTagGroup *list, std::int32_t position, DMHostTagGroup *value,
                                DMHostError *error) {
  return failable("TagGroupInsertTagAsTagGroup", error, [&](ObjectStore &s) {
    const TagGroupPtr l = s.list(list);
    TagValue copy = TagValue::group(s.group(value)->clone());
    if (position < 0)
      throw HostFailure("list position " + std::to_string(position) + " is negative");
    l->insert(position, std::move(copy));
  });
}

// ------------------------------------------------------------ windows

int NewScriptWindow(const char *title, std::int32_t top, std::int32_t left, std::int32_t bottom,
                    std::int32_t right, DMHostWindow **window, DMHostError *error) {
  return failable("NewScriptWindow", error, [&](ObjectStore &s) {
    const std::string t = requireText(title, "title");
    requireOutput(window, "window");
    *window = s.newWindow(WindowRecord{t, top, left, bottom, right, ""});
  });
}
int EditorWindowAddText(DMHostWindow *window, const char *text, DMHostError *error) {
  return failable("EditorWindowAddText", error, [&](ObjectStore &s) {
    WindowRecord &w = s.window(window);
    w.text += requireText(text, "text");
  });
}

std::int32_t DMHOST_CALL GetWorkerThreadCount() {
  // Outlived by the table, a Host can still be asked: one thread then.
  const Host *h = Host::current();
  return h ? h->workerThreads() : 1;
}

void DMHOST_CALL WriteDiagnostic(const char *text) {
  quiet("WriteDiagnostic", [&](Host &h) { TableAccess::diagnostic(h, requireText(text, "text")); });
}

// -------------------------------------------------------------- table

DMHostInterface makeTable() {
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
  t.WriteDiagnostic = &WriteDiagnostic;
  return t;
}

}  // namespace

const DMHostInterface &hostTable() {
  static const DMHostInterface kTable = makeTable();
  return kTable;
}

}  // namespace quellix::standalone
