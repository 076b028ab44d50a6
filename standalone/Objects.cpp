#include "standalone/Objects.hpp"

#if defined(_WIN32)
#include <windows.h>
#else
#include <unistd.h>
#endif

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <unordered_map>

#include "host/DMHostInterface.h"

namespace quellix::standalone {

namespace {

struct TagTypeInfo {
  TagType type;
  const char *name;
};
constexpr TagTypeInfo kTagTypes[] = {
    {TagType::String, "string"}, {TagType::Double, "double"}, {TagType::Float, "float"},
    {TagType::Long, "long"},     {TagType::ULong, "ulong"},   {TagType::Short, "short"},
    {TagType::UShort, "ushort"}, {TagType::Long8, "long8"},   {TagType::ULong8, "ulong8"},
    {TagType::Char, "char"},     {TagType::Octet, "octet"},   {TagType::Bool, "bool"},
    {TagType::Group, "group"},   {TagType::List, "list"},     {TagType::Array, "array"},
    {TagType::Struct, "struct"},
};

std::vector<std::string> splitPath(const std::string &path) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (;;) {
    const std::size_t colon = path.find(':', start);
    parts.push_back(path.substr(start, colon - start));
    if (colon == std::string::npos) break;
    start = colon + 1;
  }
  return parts;
}

template <typename Int>
Int saturate(double x) {
  if (std::isnan(x)) return 0;
  const double r = std::nearbyint(x);
  if (r <= static_cast<double>(std::numeric_limits<Int>::min()))
    return std::numeric_limits<Int>::min();
  if (r >= static_cast<double>(std::numeric_limits<Int>::max()))
    return std::numeric_limits<Int>::max();
  return static_cast<Int>(r);
}

}  // namespace

const char *tagTypeName(TagType type) {
  for (const auto &info : kTagTypes)
    if (info.type == type) return info.name;
  return "unknown";
}

TagType tagTypeFromName(const std::string &name) {
  for (const auto &info : kTagTypes)
    if (name == info.name) return info.type;
  throw HostFailure("unknown tag type \"" + name + "\"");
}

TagValue TagValue::string(std::string text) { return TagValue{TagType::String, std::move(text)}; }
TagValue TagValue::real(double x, TagType type) { return TagValue{type, x}; }
TagValue TagValue::integer(std::int64_t x, TagType type) { return TagValue{type, x}; }
TagValue TagValue::unsignedInteger(std::uint64_t x, TagType type) { return TagValue{type, x}; }
TagValue TagValue::group(TagGroupPtr g) {
  const TagType type = g->isList() ? TagType::List : TagType::Group;
  return TagValue{type, std::move(g)};
}

TagValue TagValue::array(TagGroupPtr elements) {
  if (!elements->isList()) throw HostFailure("the elements of an array tag must be a tag list");
  return TagValue{TagType::Array, std::move(elements)};
}
TagValue TagValue::array(TagArrayPtr elements) {
  if (!elements) throw HostFailure("an array tag needs its elements");
  return TagValue{TagType::Array, std::move(elements)};
}
TagValue TagValue::structure(TagGroupPtr fields) {
  if (!fields->isList()) throw HostFailure("the fields of a struct tag must be a tag list");
  return TagValue{TagType::Struct, std::move(fields)};
}

bool TagValue::asDouble(double &out) const {
  if (const auto *d = std::get_if<double>(&value)) {
    out = *d;
    return true;
  }
  if (const auto *i = std::get_if<std::int64_t>(&value)) {
    out = static_cast<double>(*i);
    return true;
  }
  if (const auto *u = std::get_if<std::uint64_t>(&value)) {
    out = static_cast<double>(*u);
    return true;
  }
  return false;
}

TagValue TagValue::clone() const {
  if (const auto *g = std::get_if<TagGroupPtr>(&value)) return TagValue{type, (*g)->clone()};
  return *this;
}

int TagArray::simpleBytes(TagType type) {
  switch (type) {
    case TagType::Char:
    case TagType::Octet:
    case TagType::Bool:
      return 1;
    case TagType::Short:
    case TagType::UShort:
      return 2;
    case TagType::Long:
    case TagType::ULong:
    case TagType::Float:
      return 4;
    case TagType::Double:
    case TagType::Long8:
    case TagType::ULong8:
      return 8;
    default:
      return 0;
  }
}

TagArray::TagArray(TagType elementType, std::size_t count)
    : TagArray(std::vector<TagType>{elementType}, count) {
  structs_ = false;
}

TagArray::TagArray(std::vector<TagType> fieldTypes, std::size_t count)
    : structs_(true), fields_(std::move(fieldTypes)), count_(count) {
  if (fields_.empty()) throw HostFailure("an array's structs need at least one field");
  for (TagType type : fields_) {
    const int bytes = simpleBytes(type);
    if (bytes == 0)
      throw HostFailure(std::string("an array cannot hold ") + tagTypeName(type) + " values");
    elementBytes_ += static_cast<std::size_t>(bytes);
  }
  if (count_ > std::numeric_limits<std::size_t>::max() / elementBytes_)
    throw HostFailure("an array of " + std::to_string(count_) + " elements is too large");
  bytes_.resize(count_ * elementBytes_);
}

TagValue TagArray::field(const unsigned char *at, TagType type) const {
  const auto load = [at](auto v) {
    std::memcpy(&v, at, sizeof v);
    return v;
  };
  switch (type) {
    case TagType::Char:
      return TagValue::integer(load(std::int8_t{}), type);
    case TagType::Short:
      return TagValue::integer(load(std::int16_t{}), type);
    case TagType::Long:
      return TagValue::integer(load(std::int32_t{}), type);
    case TagType::Long8:
      return TagValue::integer(load(std::int64_t{}), type);
    case TagType::Bool:
      return TagValue::integer(*at != 0 ? 1 : 0, type);
    case TagType::Octet:
      return TagValue::unsignedInteger(*at, type);
    case TagType::UShort:
      return TagValue::unsignedInteger(load(std::uint16_t{}), type);
    case TagType::ULong:
      return TagValue::unsignedInteger(load(std::uint32_t{}), type);
    case TagType::ULong8:
      return TagValue::unsignedInteger(load(std::uint64_t{}), type);
    case TagType::Float:
      return TagValue::real(load(float{}), type);
    default:
      return TagValue::real(load(double{}), type);
  }
}

TagValue TagArray::element(std::size_t i) const {
  const unsigned char *at = bytes_.data() + i * elementBytes_;
  if (!structs_) return field(at, fields_.front());
  auto list = TagGroup::make(true);
  list->tags().reserve(fields_.size());
  for (TagType type : fields_) {
    list->tags().push_back(Tag{"", field(at, type)});
    at += simpleBytes(type);
  }
  return TagValue::structure(list);
}

std::size_t arraySize(const TagValue &array) {
  if (const auto *packed = std::get_if<TagArrayPtr>(&array.value)) return (*packed)->size();
  if (const auto *list = std::get_if<TagGroupPtr>(&array.value)) return (*list)->tags().size();
  return 0;
}

TagValue arrayElement(const TagValue &array, std::size_t i) {
  if (const auto *packed = std::get_if<TagArrayPtr>(&array.value)) return (*packed)->element(i);
  return std::get<TagGroupPtr>(array.value)->tags().at(i).value;
}

Tag *TagGroup::find(const std::string &name) {
  for (auto &tag : tags_)
    if (tag.name == name) return &tag;
  return nullptr;
}

const Tag *TagGroup::find(const std::string &name) const {
  return const_cast<TagGroup *>(this)->find(name);
}

const Tag *TagGroup::findPath(const std::string &path) const {
  const TagGroup *group = this;
  const Tag *tag = nullptr;
  for (const auto &part : splitPath(path)) {
    if (!group) return nullptr;
    tag = group->find(part);
    if (!tag) return nullptr;
    const auto *sub = std::get_if<TagGroupPtr>(&tag->value.value);
    group = sub && tag->value.isGroupLike() ? sub->get() : nullptr;
  }
  return tag;
}

void TagGroup::setPath(const std::string &path, TagValue value) {
  const auto parts = splitPath(path);
  TagGroup *group = this;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const std::string &part = parts[i];
    if (part.empty()) throw HostFailure("tag path \"" + path + "\" has an empty name");
    Tag *tag = group->find(part);
    if (i + 1 == parts.size()) {
      if (tag)
        tag->value = std::move(value);
      else
        group->tags_.push_back(Tag{part, std::move(value)});
      return;
    }
    if (!tag) {
      group->tags_.push_back(Tag{part, TagValue::group(TagGroup::make())});
      tag = &group->tags_.back();
    }
    auto *sub = std::get_if<TagGroupPtr>(&tag->value.value);
    if (!sub || !tag->value.isGroupLike())
      throw HostFailure("tag path \"" + path + "\": \"" + part + "\" is not a tag group");
    group = sub->get();
  }
}

void TagGroup::insert(std::int64_t position, TagValue value) {
  if (position < 0 || position >= static_cast<std::int64_t>(tags_.size()))
    tags_.push_back(Tag{"", std::move(value)});
  else
    tags_.insert(tags_.begin() + static_cast<std::ptrdiff_t>(position), Tag{"", std::move(value)});
}

void TagGroup::copyTagsFrom(const TagGroup &source) {
  // Copy first: source may be this group or lie inside it.
  std::vector<Tag> copies;
  copies.reserve(source.tags_.size());
  for (const auto &tag : source.tags_) copies.push_back(Tag{tag.name, tag.value.clone()});
  if (list_) {
    for (auto &tag : copies) tags_.push_back(std::move(tag));
    return;
  }
  // The first tag of each name, as find() would give it, kept by index
  // since the vector grows; a tag appended here is found by later copies.
  tags_.reserve(tags_.size() + copies.size());
  std::unordered_map<std::string, std::size_t> first;
  first.reserve(tags_.size() + copies.size());
  for (std::size_t i = 0; i < tags_.size(); ++i) first.emplace(tags_[i].name, i);
  for (auto &tag : copies) {
    const auto known = tag.name.empty() ? first.end() : first.find(tag.name);
    if (known != first.end()) {
      tags_[known->second].value = std::move(tag.value);
    } else {
      if (!tag.name.empty()) first.emplace(tag.name, tags_.size());
      tags_.push_back(std::move(tag));
    }
  }
}

TagGroupPtr TagGroup::clone() const {
  auto copy = TagGroup::make(list_);
  for (const auto &tag : tags_) copy->tags_.push_back(Tag{tag.name, tag.value.clone()});
  return copy;
}

namespace {

bool sameArrays(const TagValue &a, const TagValue &b) {
  const auto *pa = std::get_if<TagArrayPtr>(&a.value);
  const auto *pb = std::get_if<TagArrayPtr>(&b.value);
  if (pa && pb && (*pa)->fieldTypes() == (*pb)->fieldTypes() &&
      (*pa)->ofStructs() == (*pb)->ofStructs() && (*pa)->size() == (*pb)->size()) {
    const std::size_t bytes = (*pa)->size() * (*pa)->elementBytes();
    if (bytes == 0 || std::memcmp((*pa)->data(), (*pb)->data(), bytes) == 0) return true;
  }
  // Element by element, so that 0 equals -0 as in a list and a packed
  // array equals the list of its elements.
  const std::size_t n = arraySize(a);
  if (n != arraySize(b)) return false;
  for (std::size_t i = 0; i < n; ++i)
    if (!(arrayElement(a, i) == arrayElement(b, i))) return false;
  return true;
}

}  // namespace

bool operator==(const TagValue &a, const TagValue &b) {
  if (a.type != b.type) return false;
  if (a.type == TagType::Array && (std::holds_alternative<TagArrayPtr>(a.value) ||
                                   std::holds_alternative<TagArrayPtr>(b.value)))
    return sameArrays(a, b);
  if (a.value.index() != b.value.index()) return false;
  if (const auto *g = std::get_if<TagGroupPtr>(&a.value))
    return **g == *std::get<TagGroupPtr>(b.value);
  if (const auto *d = std::get_if<double>(&a.value)) {
    const double e = std::get<double>(b.value);
    return std::memcmp(d, &e, sizeof e) == 0 || *d == e;
  }
  return a.value == b.value;
}

bool operator==(const TagGroup &a, const TagGroup &b) {
  if (a.isList() != b.isList() || a.tags().size() != b.tags().size()) return false;
  for (std::size_t i = 0; i < a.tags().size(); ++i)
    if (a.tags()[i].name != b.tags()[i].name || !(a.tags()[i].value == b.tags()[i].value))
      return false;
  return true;
}

ValueBuffer::ValueBuffer(std::size_t size) : size_(size) {
  // One byte at least, so that a buffer always has an address.
  bytes_ = static_cast<unsigned char *>(std::calloc(size > 0 ? size : 1, 1));
  if (!bytes_) throw std::bad_alloc();
}

ValueBuffer::ValueBuffer(const ValueBuffer &other) : ValueBuffer(other.size_) {
  if (size_ > 0) std::memcpy(bytes_, other.bytes_, size_);
}

ValueBuffer &ValueBuffer::operator=(const ValueBuffer &other) {
  if (this != &other) *this = ValueBuffer(other);
  return *this;
}

ValueBuffer::ValueBuffer(ValueBuffer &&other) noexcept : bytes_(other.bytes_), size_(other.size_) {
  other.bytes_ = nullptr;
  other.size_ = 0;
}

ValueBuffer &ValueBuffer::operator=(ValueBuffer &&other) noexcept {
  std::swap(bytes_, other.bytes_);
  std::swap(size_, other.size_);
  return *this;
}

ValueBuffer::~ValueBuffer() { std::free(bytes_); }

void ValueBuffer::resize(std::size_t size) {
  if (size == size_) return;
  void *moved = std::realloc(bytes_, size > 0 ? size : 1);
  if (!moved) throw std::bad_alloc();
  bytes_ = static_cast<unsigned char *>(moved);
  if (size > size_) std::memset(bytes_ + size_, 0, size - size_);
  size_ = size;
}

namespace {

// The machine's memory in bytes; 0 when the system does not say.
std::uint64_t physicalMemory() {
#if defined(_WIN32)
  MEMORYSTATUSEX status;
  status.dwLength = sizeof status;
  return GlobalMemoryStatusEx(&status) ? status.ullTotalPhys : 0;
#else
  const long pages = ::sysconf(_SC_PHYS_PAGES), pageSize = ::sysconf(_SC_PAGE_SIZE);
  return pages > 0 && pageSize > 0
             ? static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(pageSize)
             : 0;
#endif
}

// Refused when the image is made, not when its values are first touched:
// the system may hand out far more address space than it can back, and a
// caller filling such an image runs for hours before it fails.
void checkHeld(const std::vector<std::int64_t> &sizes, std::int64_t count, int valueBytes) {
  const std::uint64_t bytes =
      static_cast<std::uint64_t>(count) * static_cast<std::uint64_t>(valueBytes);
  static const std::uint64_t memory = physicalMemory();
  const bool addressable = bytes <= std::numeric_limits<std::size_t>::max();
  if (addressable && (memory == 0 || bytes <= memory)) return;
  std::string shape = std::to_string(sizes[0]);
  for (std::size_t i = 1; i < sizes.size(); ++i) shape += " x " + std::to_string(sizes[i]);
  throw HostFailure("image of " + shape + " values of " + std::to_string(valueBytes) + " bytes (" +
                    std::to_string(bytes) + " bytes) is larger than " +
                    (addressable ? "this machine's memory (" + std::to_string(memory) + " bytes)"
                                 : std::string("this process can address")));
}

}  // namespace

Image::Image(std::string name_, std::int32_t dataType, std::vector<std::int64_t> sizes)
    : name(std::move(name_)), dataType_(dataType), count_(1) {
  if (dataTypeSize(dataType) == 0)
    throw HostFailure("unknown image data type " + std::to_string(dataType));
  if (sizes.empty()) throw HostFailure("an image needs at least one dimension");
  for (std::int64_t size : sizes) {
    if (size < 1)
      throw HostFailure("image dimension size " + std::to_string(size) + " is not positive");
    if (count_ > (std::int64_t{1} << 40) / size)
      throw HostFailure("image of " + std::to_string(count_) + " x " + std::to_string(size) +
                        " values is too large");
    count_ *= size;
    Dimension d;
    d.size = size;
    dimensions.push_back(d);
  }
  checkHeld(sizes, count_, dataTypeSize(dataType));
  storage_ = ValueBuffer(byteSize());
}

namespace {

// clang-format off
double readValue(const unsigned char *p, std::int32_t type, std::int64_t i) {
  switch (type) {
    case DMHOST_INT16: { std::int16_t v; std::memcpy(&v, p + i * 2, 2); return v; }
    case DMHOST_REAL4: { float v; std::memcpy(&v, p + i * 4, 4); return v; }
    case DMHOST_UINT8: return p[i];
    case DMHOST_INT32: { std::int32_t v; std::memcpy(&v, p + i * 4, 4); return v; }
    case DMHOST_INT8: return static_cast<std::int8_t>(p[i]);
    case DMHOST_UINT16: { std::uint16_t v; std::memcpy(&v, p + i * 2, 2); return v; }
    case DMHOST_UINT32: { std::uint32_t v; std::memcpy(&v, p + i * 4, 4); return v; }
    case DMHOST_REAL8: { double v; std::memcpy(&v, p + i * 8, 8); return v; }
    case DMHOST_BINARY: return p[i] ? 1.0 : 0.0;
    default: return 0.0;
  }
}

void writeValue(unsigned char *p, std::int32_t type, std::int64_t i, double x) {
  switch (type) {
    case DMHOST_INT16: { auto v = saturate<std::int16_t>(x); std::memcpy(p + i * 2, &v, 2); break; }
    case DMHOST_REAL4: { auto v = static_cast<float>(x); std::memcpy(p + i * 4, &v, 4); break; }
    case DMHOST_UINT8: p[i] = saturate<std::uint8_t>(x); break;
    case DMHOST_INT32: { auto v = saturate<std::int32_t>(x); std::memcpy(p + i * 4, &v, 4); break; }
    case DMHOST_INT8: p[i] = static_cast<unsigned char>(saturate<std::int8_t>(x)); break;
    case DMHOST_UINT16: { auto v = saturate<std::uint16_t>(x); std::memcpy(p + i * 2, &v, 2); break; }
    case DMHOST_UINT32: { auto v = saturate<std::uint32_t>(x); std::memcpy(p + i * 4, &v, 4); break; }
    case DMHOST_REAL8: std::memcpy(p + i * 8, &x, 8); break;
    case DMHOST_BINARY: p[i] = (x != 0.0 && !std::isnan(x)) ? 1 : 0; break;
    default: break;
  }
}
// clang-format on

}  // namespace

double Image::value(std::int64_t i) const {
  return readValue(static_cast<const unsigned char *>(data()), dataType_, i);
}

void Image::setValue(std::int64_t i, double x) {
  writeValue(static_cast<unsigned char *>(data()), dataType_, i, x);
}

// Converts in place, so that a large image never needs a second copy: a
// narrower type is written front to back and the buffer then shrunk, a
// wider one grown first and written back to front, each value read before
// its place can be overwritten.
void Image::changeDataType(std::int32_t dataType) {
  const int newSize = dataTypeSize(dataType);
  if (newSize == 0) throw HostFailure("unknown image data type " + std::to_string(dataType));
  if (dataType == dataType_) return;
  const std::int32_t oldType = dataType_;
  const int oldSize = dataTypeSize(oldType);
  const std::size_t newBytes = static_cast<std::size_t>(count_) * static_cast<std::size_t>(newSize);
  if (newSize > oldSize) storage_.resize(newBytes);
  unsigned char *p = storage_.data();
  if (newSize <= oldSize) {
    for (std::int64_t i = 0; i < count_; ++i) writeValue(p, dataType, i, readValue(p, oldType, i));
    storage_.resize(newBytes);
  } else {
    for (std::int64_t i = count_ - 1; i >= 0; --i)
      writeValue(p, dataType, i, readValue(p, oldType, i));
  }
  dataType_ = dataType;
}

std::unique_ptr<Image> Image::clone() const {
  auto copy = std::make_unique<Image>(*this);
  copy->tags = tags->clone();
  copy->lockCount = 0;
  return copy;
}

}  // namespace quellix::standalone
