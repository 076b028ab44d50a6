// The stand-alone host's objects: images, tag groups and lists. These are
// plain data; the object store (Host) adds handles, reference counts, data
// locks and the C table around them, and the image files (JSON, CSV, DM)
// read and write them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "standalone/Error.hpp"

namespace quellix::standalone {

// Where a writer of an image file hands its bytes, in order, a piece at a
// time; it throws to stop the writer.
using ByteSink = std::function<void(const char *bytes, std::size_t size)>;

// ---------------------------------------------------------------- tags

enum class TagType {
  String,  // text
  Double,  // 8-byte real
  Float,   // 4-byte real
  Long,    // 4-byte signed
  ULong,   // 4-byte unsigned
  Short,   // 2-byte signed
  UShort,  // 2-byte unsigned
  Long8,   // 8-byte signed
  ULong8,  // 8-byte unsigned
  Char,    // 1-byte signed
  Octet,   // 1-byte unsigned
  Bool,    // truth value
  Group,   // named tags
  List,    // unnamed entries
  // Other programs' records, kept so that their files save back unchanged.
  Array,   // simple values of one type, or structs of one layout
  Struct,  // a fixed sequence of simple values (fields)
};

// Name used for the type in JSON image files and messages ("double", ...).
const char *tagTypeName(TagType type);
// Inverse of tagTypeName; throws HostFailure for an unknown name.
TagType tagTypeFromName(const std::string &name);

class TagGroup;
using TagGroupPtr = std::shared_ptr<TagGroup>;
class TagArray;
using TagArrayPtr = std::shared_ptr<const TagArray>;

// A value: text for String; double for Double and Float; int64_t for the
// signed integer kinds and Bool; uint64_t for the unsigned kinds; the
// group for Group and List; the fields as the entries of a list for
// Struct. An Array holds its elements packed in a TagArray (as the DM
// reader makes them) or as the entries of a list (as built one by one);
// the two forms compare equal and are written alike. Arrays and structs
// are not group-like: scripts see them as values of their own kind.
struct TagValue {
  TagType type = TagType::Long;
  std::variant<std::string, double, std::int64_t, std::uint64_t, TagGroupPtr, TagArrayPtr> value;

  static TagValue string(std::string text);
  static TagValue real(double x, TagType type = TagType::Double);
  static TagValue integer(std::int64_t x, TagType type = TagType::Long);
  static TagValue unsignedInteger(std::uint64_t x, TagType type = TagType::ULong);
  static TagValue group(TagGroupPtr g);  // Group or List, from g->isList()
  // Array or Struct over the unnamed entries of a tag list; throws
  // HostFailure for a group.
  static TagValue array(TagGroupPtr elements);
  // Array over packed elements; throws HostFailure for none.
  static TagValue array(TagArrayPtr elements);
  static TagValue structure(TagGroupPtr fields);

  bool isGroupLike() const { return type == TagType::Group || type == TagType::List; }
  // Numeric value as a double; false for text and groups.
  bool asDouble(double &out) const;
  // Deep copy: nested groups are copied, not shared (a packed array is
  // never changed, so copies share it).
  TagValue clone() const;
};

// The elements of an array tag packed into one buffer, each field in the
// machine's byte order and without padding: simple values of one type, or
// structs whose fields have the same types in every element. A record of
// millions of bytes thus costs its bytes, not a tag per byte.
class TagArray {
 public:
  // `count` zero elements of `elementType`, a simple value type; throws
  // HostFailure for any other type.
  TagArray(TagType elementType, std::size_t count);
  // `count` zero structs of the given simple field types (at least one).
  TagArray(std::vector<TagType> fieldTypes, std::size_t count);

  bool ofStructs() const { return structs_; }
  // Simple for one value per element, Struct for structs.
  TagType elementType() const { return structs_ ? TagType::Struct : fields_.front(); }
  // The type of each field of an element; one for simple elements.
  const std::vector<TagType> &fieldTypes() const { return fields_; }
  std::size_t size() const { return count_; }
  std::size_t elementBytes() const { return elementBytes_; }
  unsigned char *data() { return bytes_.data(); }
  const unsigned char *data() const { return bytes_.data(); }

  // Element `i` as a tag value of its own: a simple value, or a Struct of
  // its fields.
  TagValue element(std::size_t i) const;

  // Bytes of a simple value type, 0 for any other type.
  static int simpleBytes(TagType type);

 private:
  TagValue field(const unsigned char *at, TagType type) const;

  bool structs_;
  std::vector<TagType> fields_;
  std::size_t count_;
  std::size_t elementBytes_ = 0;
  std::vector<unsigned char> bytes_;
};

// The number of elements of an Array value in either form, and element
// `i` as a value of its own.
std::size_t arraySize(const TagValue &array);
TagValue arrayElement(const TagValue &array, std::size_t i);

struct Tag {
  std::string name;  // empty for list entries
  TagValue value;
};

// A tag group (named tags, kept in written order) or a tag list (entries
// without names).
class TagGroup {
 public:
  explicit TagGroup(bool list = false) : list_(list) {}
  static TagGroupPtr make(bool list = false) { return std::make_shared<TagGroup>(list); }

  bool isList() const { return list_; }
  std::vector<Tag> &tags() { return tags_; }
  const std::vector<Tag> &tags() const { return tags_; }

  // Tag named `name` directly in this group, or null.
  Tag *find(const std::string &name);
  const Tag *find(const std::string &name) const;
  // Follows a ':'-separated path through nested groups; null when a part
  // is missing or not a group.
  const Tag *findPath(const std::string &path) const;
  // Creates or replaces the tag at `path`, making missing groups on the
  // way. Replacing keeps the tag's place in the order. Throws HostFailure
  // for an empty path part or a part that names a non-group tag.
  void setPath(const std::string &path, TagValue value);
  // Inserts a list entry before `position` (past the end appends).
  void insert(std::int64_t position, TagValue value);
  // Copies every tag of `source` (deeply), replacing same-named tags.
  void copyTagsFrom(const TagGroup &source);

  TagGroupPtr clone() const;

 private:
  bool list_;
  std::vector<Tag> tags_;
};

bool operator==(const TagValue &a, const TagValue &b);
bool operator==(const TagGroup &a, const TagGroup &b);

// -------------------------------------------------------------- images

// Bytes per value of a host data-type code, or 0 when the host does not
// know the code; and its name (DataTypes.hpp holds the whole table).
int dataTypeSize(std::int32_t dataType);
const char *dataTypeName(std::int32_t dataType);

struct Dimension {
  std::int64_t size = 0;
  float origin = 0.0f;  // calibrated value of channel 0
  float scale = 1.0f;   // calibrated step per channel
  std::string unit;
};

// The bytes of an image's values, 8-byte aligned for every type. Resized
// in place where the allocator can (realloc): a type change to a narrower
// type gives the freed part back at once, so the image never holds more
// than its values.
class ValueBuffer {
 public:
  ValueBuffer() = default;
  explicit ValueBuffer(std::size_t size);  // zeroed; throws std::bad_alloc
  ValueBuffer(const ValueBuffer &other);
  ValueBuffer &operator=(const ValueBuffer &other);
  ValueBuffer(ValueBuffer &&other) noexcept;
  ValueBuffer &operator=(ValueBuffer &&other) noexcept;
  ~ValueBuffer();

  unsigned char *data() { return bytes_; }
  const unsigned char *data() const { return bytes_; }
  std::size_t size() const { return size_; }
  // Keeps the first min(size, size()) bytes; new bytes are zero. Throws
  // std::bad_alloc and leaves the buffer as it was.
  void resize(std::size_t size);

 private:
  unsigned char *bytes_ = nullptr;
  std::size_t size_ = 0;
};

// An image of one or more dimensions; the values lie in storage order,
// dimension 0 fastest (2-D: `height` rows of `width` values, row 0 first).
class Image {
 public:
  // Throws HostFailure for an unknown type or a size below 1.
  Image(std::string name, std::int32_t dataType, std::vector<std::int64_t> sizes);

  std::string name;
  std::vector<Dimension> dimensions;
  std::string intensityUnit;
  TagGroupPtr tags = TagGroup::make();
  int lockCount = 0;

  std::int32_t dataType() const { return dataType_; }
  std::int64_t count() const { return count_; }
  void *data() { return storage_.data(); }
  const void *data() const { return storage_.data(); }
  std::size_t byteSize() const {
    return static_cast<std::size_t>(count_) * dataTypeSize(dataType_);
  }

  double value(std::int64_t i) const;
  void setValue(std::int64_t i, double x);  // converts as changeDataType does
  // Converts every value to the new type: integers saturate and round to
  // nearest, NaN becomes 0 in integer types, binary is 0 or 1.
  void changeDataType(std::int32_t dataType);

  std::unique_ptr<Image> clone() const;

 private:
  std::int32_t dataType_;
  std::int64_t count_;
  ValueBuffer storage_;
};

}  // namespace quellix::standalone
