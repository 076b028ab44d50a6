#include "host/Host.hpp"

#include <cstddef>
#include <iostream>
#include <stdexcept>

namespace quellix::host {

namespace {

const DMHostInterface *gTable = nullptr;

// Runs one failable table call; a failure becomes HostError with the
// host's message.
template <typename Call>
void check(Call &&call) {
  DMHostError error;
  error.message[0] = '\0';
  if (call(&error) != 0) {
    error.message[sizeof error.message - 1] = '\0';
    throw HostError(error.message[0] ? error.message : "host operation failed");
  }
}

std::string takeString(DMHostString *raw) { return dm_string::adopt(raw).text(); }

}  // namespace

void bind(const DMHostInterface *t) { gTable = t; }
bool bound() { return gTable != nullptr; }
const DMHostInterface *boundTable() noexcept { return gTable; }

const DMHostInterface &table() {
  if (!gTable) throw HostError("the module has no host interface (DMPlugIn_Link_2 was not called)");
  return *gTable;
}

std::string dm_string::text() const { return StringGetText(get()); }

std::uint32_t GetHostVersion() { return table().GetHostVersion(); }

void ReportScriptError(const std::string &message) { table().ReportScriptError(message.c_str()); }

void Result(const std::string &text) {
  check([&](DMHostError *e) { return table().Result(text.c_str(), e); });
}

std::int32_t GetWorkerThreadCount() {
  const DMHostInterface &t = table();
  constexpr std::size_t kEnd =
      offsetof(DMHostInterface, GetWorkerThreadCount) + sizeof t.GetWorkerThreadCount;
  if (t.size < kEnd || t.GetWorkerThreadCount == nullptr) return 1;
  const std::int32_t count = t.GetWorkerThreadCount();
  return count < 1 ? 1 : count;
}

void WriteDiagnostic(const std::string &text) {
  const DMHostInterface &t = table();
  constexpr std::size_t kEnd =
      offsetof(DMHostInterface, WriteDiagnostic) + sizeof t.WriteDiagnostic;
  if (t.size >= kEnd && t.WriteDiagnostic != nullptr) {
    t.WriteDiagnostic(text.c_str());
  } else {
    std::cout << text;
  }
}

Function NewCallbackFunction(const std::string &signature, DMHostFunctionAddress address) {
  DMHostFunction *raw = nullptr;
  check([&](DMHostError *e) {
    return table().NewCallbackFunction(signature.c_str(), address, &raw, e);
  });
  return Function::adopt(raw);
}

void UnregisterFunction(const Function &function) {
  check([&](DMHostError *e) { return table().UnregisterFunction(function.get(), e); });
}

dm_string NewString(const std::string &text) {
  DMHostString *raw = nullptr;
  check([&](DMHostError *e) { return table().StringCreate(text.c_str(), &raw, e); });
  return dm_string::adopt(raw);
}

std::string StringGetText(DMHostString *string) {
  const char *text = nullptr;
  check([&](DMHostError *e) { return table().StringGetText(string, &text, e); });
  return text ? std::string(text) : std::string();
}

ImageRef CreateReal1DImage(const std::string &name, std::int32_t bytesPerValue, std::int32_t size) {
  DMHostImage *raw = nullptr;
  check([&](DMHostError *e) {
    return table().CreateReal1DImage(name.c_str(), bytesPerValue, size, &raw, e);
  });
  return ImageRef::adopt(raw);
}

ImageRef CreateReal2DImage(const std::string &name, std::int32_t bytesPerValue, std::int32_t width,
                           std::int32_t height) {
  DMHostImage *raw = nullptr;
  check([&](DMHostError *e) {
    return table().CreateReal2DImage(name.c_str(), bytesPerValue, width, height, &raw, e);
  });
  return ImageRef::adopt(raw);
}

ImageRef ImageClone(const ImageRef &image) {
  DMHostImage *raw = nullptr;
  check([&](DMHostError *e) { return table().ImageClone(image.get(), &raw, e); });
  return ImageRef::adopt(raw);
}

std::int32_t ImageGetDataType(const ImageRef &image) {
  std::int32_t type = 0;
  check([&](DMHostError *e) { return table().ImageGetDataType(image.get(), &type, e); });
  return type;
}

void ImageChangeDataType(const ImageRef &image, std::int32_t dataType) {
  check([&](DMHostError *e) { return table().ImageChangeDataType(image.get(), dataType, e); });
}

std::string ImageGetName(const ImageRef &image) {
  DMHostString *raw = nullptr;
  check([&](DMHostError *e) { return table().ImageGetName(image.get(), &raw, e); });
  return takeString(raw);
}

std::int32_t ImageGetNumDimensions(const ImageRef &image) {
  std::int32_t count = 0;
  check([&](DMHostError *e) { return table().ImageGetNumDimensions(image.get(), &count, e); });
  return count;
}

std::int32_t ImageGetDimensionSize(const ImageRef &image, std::int32_t dimension) {
  std::int32_t size = 0;
  check([&](DMHostError *e) {
    return table().ImageGetDimensionSize(image.get(), dimension, &size, e);
  });
  return size;
}

float ImageGetDimensionOrigin(const ImageRef &image, std::int32_t dimension) {
  float origin = 0.0f;
  check([&](DMHostError *e) {
    return table().ImageGetDimensionOrigin(image.get(), dimension, &origin, e);
  });
  return origin;
}

float ImageGetDimensionScale(const ImageRef &image, std::int32_t dimension) {
  float scale = 0.0f;
  check([&](DMHostError *e) {
    return table().ImageGetDimensionScale(image.get(), dimension, &scale, e);
  });
  return scale;
}

std::string ImageGetDimensionUnitString(const ImageRef &image, std::int32_t dimension) {
  DMHostString *raw = nullptr;
  check([&](DMHostError *e) {
    return table().ImageGetDimensionUnitString(image.get(), dimension, &raw, e);
  });
  return takeString(raw);
}

std::string ImageGetIntensityUnitString(const ImageRef &image) {
  DMHostString *raw = nullptr;
  check([&](DMHostError *e) { return table().ImageGetIntensityUnitString(image.get(), &raw, e); });
  return takeString(raw);
}

void ImageSetDimensionCalibration(const ImageRef &image, std::int32_t dimension, float origin,
                                  float scale, const std::string &unit,
                                  std::int32_t calibratedDisplay) {
  check([&](DMHostError *e) {
    return table().ImageSetDimensionCalibration(image.get(), dimension, origin, scale, unit.c_str(),
                                                calibratedDisplay, e);
  });
}

void ImageSetIntensityUnitString(const ImageRef &image, const std::string &unit) {
  check([&](DMHostError *e) {
    return table().ImageSetIntensityUnitString(image.get(), unit.c_str(), e);
  });
}

void ImageDataChanged(const ImageRef &image) {
  check([&](DMHostError *e) { return table().ImageDataChanged(image.get(), e); });
}

TagGroup ImageGetTagGroup(const ImageRef &image) {
  DMHostTagGroup *raw = nullptr;
  check([&](DMHostError *e) { return table().ImageGetTagGroup(image.get(), &raw, e); });
  return TagGroup::adopt(raw);
}

ImageDataLock::ImageDataLock(const ImageRef &image) { lock(image); }

ImageDataLock::~ImageDataLock() {
  if (const DMHostInterface *t = boundTable(); image_ && t) {
    DMHostError error;
    t->ImageUnlockData(image_, &error);
  }
}

void ImageDataLock::lock(const ImageRef &image) {
  if (image_) throw std::logic_error("image data lock already held");
  check([&](DMHostError *e) { return table().ImageLockData(image.get(), e); });
  image_ = image.get();
}

void ImageDataLock::unlock() {
  if (!image_) return;
  check([&](DMHostError *e) { return table().ImageUnlockData(image_, e); });
  image_ = nullptr;
}

LockedData ImageDataLock::view() const {
  if (!image_) throw std::logic_error("image data are not locked");
  LockedData locked;
  check([&](DMHostError *e) {
    return table().ImageGetLockedData(image_, &locked.data, &locked.dataType, &locked.count, e);
  });
  return locked;
}

float *LockedData::real4() const {
  if (dataType != ImageData::REAL4_DATA)
    throw std::logic_error("locked image data are not 4-byte reals");
  return static_cast<float *>(data);
}

double *LockedData::real8() const {
  if (dataType != ImageData::REAL8_DATA)
    throw std::logic_error("locked image data are not 8-byte reals");
  return static_cast<double *>(data);
}

TagGroup NewTagGroup() {
  DMHostTagGroup *raw = nullptr;
  check([&](DMHostError *e) { return table().NewTagGroup(&raw, e); });
  return TagGroup::adopt(raw);
}

TagGroup NewTagList() {
  DMHostTagGroup *raw = nullptr;
  check([&](DMHostError *e) { return table().NewTagList(&raw, e); });
  return TagGroup::adopt(raw);
}

void TagGroupSetTagAsString(const TagGroup &group, const std::string &path,
                            const std::string &value) {
  check([&](DMHostError *e) {
    return table().TagGroupSetTagAsString(group.get(), path.c_str(), value.c_str(), e);
  });
}

void TagGroupSetTagAsDouble(const TagGroup &group, const std::string &path, double value) {
  check([&](DMHostError *e) {
    return table().TagGroupSetTagAsDouble(group.get(), path.c_str(), value, e);
  });
}

void TagGroupSetTagAsLong(const TagGroup &group, const std::string &path, std::int32_t value) {
  check([&](DMHostError *e) {
    return table().TagGroupSetTagAsLong(group.get(), path.c_str(), value, e);
  });
}

void TagGroupSetTagAsTagGroup(const TagGroup &group, const std::string &path,
                              const TagGroup &value) {
  check([&](DMHostError *e) {
    return table().TagGroupSetTagAsTagGroup(group.get(), path.c_str(), value.get(), e);
  });
}

bool TagGroupGetTagAsDouble(const TagGroup &group, const std::string &path, double &value) {
  std::int32_t found = 0;
  double out = value;
  check([&](DMHostError *e) {
    return table().TagGroupGetTagAsDouble(group.get(), path.c_str(), &out, &found, e);
  });
  if (found) value = out;
  return found != 0;
}

bool TagGroupGetTagAsTagGroup(const TagGroup &group, const std::string &path, TagGroup &value) {
  std::int32_t found = 0;
  DMHostTagGroup *raw = nullptr;
  check([&](DMHostError *e) {
    return table().TagGroupGetTagAsTagGroup(group.get(), path.c_str(), &raw, &found, e);
  });
  if (found) value = TagGroup::adopt(raw);
  return found != 0;
}

void TagGroupCopyTagsFrom(const TagGroup &destination, const TagGroup &source) {
  check([&](DMHostError *e) {
    return table().TagGroupCopyTagsFrom(destination.get(), source.get(), e);
  });
}

TagGroup TagGroupGetOrCreateTagList(const TagGroup &group, const std::string &path) {
  DMHostTagGroup *raw = nullptr;
  check([&](DMHostError *e) {
    return table().TagGroupGetOrCreateTagList(group.get(), path.c_str(), &raw, e);
  });
  return TagGroup::adopt(raw);
}

void TagGroupInsertTagAsTagGroup(const TagGroup &list, std::int32_t position,
                                 const TagGroup &value) {
  check([&](DMHostError *e) {
    return table().TagGroupInsertTagAsTagGroup(list.get(), position, value.get(), e);
  });
}

Window NewScriptWindow(const std::string &title, std::int32_t top, std::int32_t left,
                       std::int32_t bottom, std::int32_t right) {
  DMHostWindow *raw = nullptr;
  check([&](DMHostError *e) {
    return table().NewScriptWindow(title.c_str(), top, left, bottom, right, &raw, e);
  });
  return Window::adopt(raw);
}

void EditorWindowAddText(const Window &window, const std::string &text) {
  check([&](DMHostError *e) { return table().EditorWindowAddText(window.get(), text.c_str(), e); });
}

}  // namespace quellix::host
