#include "standalone/JsonImageFields.hpp"

#include <cmath>
#include <limits>
#include <string>

#include "host/DMHostInterface.h"
#include "standalone/DataTypes.hpp"
#include "standalone/NumberText.hpp"

namespace quellix::standalone::jsonimage {

const char *const kTagNotObject = "a tag must be an object {\"type\": ..., \"value\": ...}";

std::string Reader::message(const std::string &where, const std::string &what) const {
  return file_ + ": " + (where.empty() ? "" : where + ": ") + what;
}

void Reader::fail(const std::string &where, const std::string &what) const {
  throw ImageFileError(message(where, what));
}

const Json &Reader::field(const Json &object, const char *name, const std::string &where) const {
  const auto it = object.find(name);
  if (it == object.end()) fail(where, std::string("missing field \"") + name + "\"");
  return *it;
}

std::string Reader::text(const Json &value, const std::string &where) const {
  if (!value.is_string()) fail(where, "expected text, found " + kind(value));
  return value.get<std::string>();
}

double Reader::real(const Json &value, const std::string &where) const {
  if (value.is_number()) return value.get<double>();
  if (value.is_string()) {
    const auto &s = value.get_ref<const std::string &>();
    if (s == "NaN") return std::numeric_limits<double>::quiet_NaN();
    if (s == "Infinity") return std::numeric_limits<double>::infinity();
    if (s == "-Infinity") return -std::numeric_limits<double>::infinity();
    fail(where, "\"" + s + "\" is not a number");
  }
  fail(where, "expected a number, found " + kind(value));
}

float Reader::real4(const Json &value, const std::string &where) const {
  const double x = real(value, where);
  if (!fitsFourBytes(x)) fail(where, shortest(x) + " is out of range for a 4-byte real");
  return static_cast<float>(x);
}

std::int32_t Reader::dataType(const Json &value) const {
  const auto type = integer<std::int32_t>(
      value, "dataType", std::numeric_limits<std::int32_t>::min(),
      static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max()), "a data type code");
  if (dataTypeSize(type) == 0) fail("dataType", "unknown data type " + std::to_string(type));
  return type;
}

std::string Reader::kind(const Json &value) {
  switch (value.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return "a truth value";
    case Json::value_t::string:
      return "text";
    case Json::value_t::array:
      return "an array";
    case Json::value_t::object:
      return "an object";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
      return "a number";
    default:
      return "an unreadable value";
  }
}

std::string joinPath(const std::string &where, const std::string &name) {
  return where.empty() ? name : where + ":" + name;
}

namespace {

constexpr IntegerRange kIntegerRanges[] = {
    {TagType::Long, std::numeric_limits<std::int32_t>::min(),
     std::numeric_limits<std::int32_t>::max()},
    {TagType::ULong, 0, std::numeric_limits<std::uint32_t>::max()},
    {TagType::Short, std::numeric_limits<std::int16_t>::min(),
     std::numeric_limits<std::int16_t>::max()},
    {TagType::UShort, 0, std::numeric_limits<std::uint16_t>::max()},
    {TagType::Long8, std::numeric_limits<std::int64_t>::min(),
     std::numeric_limits<std::int64_t>::max()},
    {TagType::ULong8, 0, std::numeric_limits<std::uint64_t>::max()},
    {TagType::Char, std::numeric_limits<std::int8_t>::min(),
     std::numeric_limits<std::int8_t>::max()},
    {TagType::Octet, 0, std::numeric_limits<std::uint8_t>::max()},
};

}  // namespace

const IntegerRange *integerRange(TagType type) {
  for (const auto &range : kIntegerRanges)
    if (range.type == type) return &range;
  return nullptr;
}

// A tag from its "type" and "value" fields, null where missing.
TagValue readTagFields(const Reader &r, const Json *typeField, const Json *valueField,
                       const std::string &where, int depth) {
  if (!typeField) r.fail(where, "missing field \"type\"");
  const std::string typeName = r.text(*typeField, where + " (type)");
  TagType type;
  try {
    type = tagTypeFromName(typeName);
  } catch (const HostFailure &e) {
    r.fail(where, e.what());
  }
  if (!valueField) r.fail(where, "missing field \"value\"");
  const Json &value = *valueField;
  if (type == TagType::String) return TagValue::string(r.text(value, where));
  if (type == TagType::Double) return TagValue::real(r.real(value, where), type);
  if (type == TagType::Float) return TagValue::real(r.real4(value, where), type);
  if (type == TagType::Bool) {
    if (value.is_boolean()) return TagValue::integer(value.get<bool>() ? 1 : 0, type);
    return TagValue::integer(r.integer<std::int64_t>(value, where, 0, 1, "bool"), type);
  }
  if (const IntegerRange *range = integerRange(type)) {
    if (range->low < 0)
      return TagValue::integer(
          r.integer<std::int64_t>(value, where, range->low, range->high, typeName), type);
    return TagValue::unsignedInteger(
        r.integer<std::uint64_t>(value, where, 0, range->high, typeName), type);
  }
  if (type == TagType::Group) return TagValue::group(readGroup(r, value, false, where, depth + 1));
  // Lists, and every other kind held as unnamed entries.
  return TagValue{type, readGroup(r, value, true, where, depth + 1)};
}

namespace {

TagValue readTag(const Reader &r, const Json &tag, const std::string &where, int depth) {
  if (!tag.is_object()) r.fail(where, kTagNotObject);
  const auto type = tag.find("type"), value = tag.find("value");
  return readTagFields(r, type == tag.end() ? nullptr : &*type,
                       value == tag.end() ? nullptr : &*value, where, depth);
}

}  // namespace

TagGroupPtr readGroup(const Reader &r, const Json &value, bool list, const std::string &where,
                      int depth) {
  if (depth > kMaxTagDepth)
    r.fail(where, "tags nested deeper than " + std::to_string(kMaxTagDepth) + " levels");
  auto group = TagGroup::make(list);
  if (list) {
    if (!value.is_array())
      r.fail(where, "expected an array of entries, found " + Reader::kind(value));
    std::size_t index = 0;
    for (const auto &entry : value)
      group->tags().push_back(
          Tag{"", readTag(r, entry, where + "[" + std::to_string(index++) + "]", depth)});
    return group;
  }
  if (!value.is_object()) r.fail(where, "expected an object of tags, found " + Reader::kind(value));
  for (const auto &item : value.items()) {
    if (item.key().empty()) r.fail(where, "a tag has an empty name");
    if (item.key().find(':') != std::string::npos)
      r.fail(where, "tag name \"" + item.key() + "\" holds ':', the path separator");
    group->tags().push_back(
        Tag{item.key(), readTag(r, item.value(), joinPath(where, item.key()), depth)});
  }
  return group;
}

// Values an image of each integer type can hold.
bool integerTypeRange(std::int32_t dataType, double &low, double &high) {
  const DataType *type = findDataType(dataType);
  if (!type || !type->integral) return false;
  low = type->lowest, high = type->highest;
  return true;
}

// Value `where` of the data of an image of type `dataType`, checked.
double readDataValue(const Reader &r, const Json &value, std::int32_t dataType,
                     const std::string &where) {
  double low = 0.0, high = 0.0;
  if (integerTypeRange(dataType, low, high)) {
    if (!value.is_number_integer())
      r.fail(where, "expected an integer, found " + Reader::kind(value));
    const double x = value.get<double>();
    if (x < low || x > high)
      r.fail(where, value.dump() + " is out of range for data type " + std::to_string(dataType) +
                        " (" + dataTypeName(dataType) + ")");
    return x;
  }
  if (dataType == DMHOST_REAL4) return r.real4(value, where);
  return r.real(value, where);
}

DeclaredSizes readDeclaredSizes(const Reader &r, const Json &dims) {
  DeclaredSizes out;
  for (std::size_t d = 0; d < dims.size(); ++d) {
    const std::string where = "dimensions[" + std::to_string(d) + "]";
    if (!dims[d].is_object()) r.fail(where, "expected an object, found " + Reader::kind(dims[d]));
    const auto size = r.integer<std::int64_t>(r.field(dims[d], "size", where), where + ": size", 1,
                                              std::numeric_limits<std::int32_t>::max(),
                                              "a dimension size (1 to 2147483647)");
    out.sizes.push_back(size);
    const auto factor = static_cast<std::uint64_t>(size);
    if (factor > std::numeric_limits<std::uint64_t>::max() / out.count)
      out.overflow = true;
    else
      out.count *= factor;
  }
  return out;
}

// Each dimension's origin, scale and unit, where the file gives them.
void readCalibrations(const Reader &r, const Json &dims, Image &image) {
  for (std::size_t d = 0; d < dims.size(); ++d) {
    const std::string where = "dimensions[" + std::to_string(d) + "]";
    Dimension &dim = image.dimensions[d];
    if (dims[d].contains("origin")) dim.origin = r.real4(dims[d]["origin"], where + ": origin");
    if (dims[d].contains("scale")) dim.scale = r.real4(dims[d]["scale"], where + ": scale");
    if (dims[d].contains("unit")) dim.unit = r.text(dims[d]["unit"], where + ": unit");
  }
}

}  // namespace quellix::standalone::jsonimage
