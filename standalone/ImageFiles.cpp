#include "standalone/ImageFiles.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string_view>
#include <type_traits>
#include <unordered_map>

#include "host/DMHostInterface.h"

namespace quellix::standalone {

namespace {

using Json = nlohmann::ordered_json;

// Deeper tag trees than this are refused rather than followed.
constexpr int kMaxTagDepth = 256;

// ------------------------------------------------------------ numbers

const char *nonFiniteName(double x) {
  if (std::isnan(x)) return "NaN";
  return x > 0 ? "Infinity" : "-Infinity";
}

template <typename Real>
std::string shortest(Real x) {
  if (!std::isfinite(x)) return nonFiniteName(static_cast<double>(x));
  char text[64];
  const auto end = std::to_chars(text, text + sizeof text, x).ptr;
  return std::string(text, end);
}

// Room for any number's text.
constexpr int kNumberChars = 40;

// A finite double as nlohmann's dump writes it. Its digits are those of
// its own Grisu2, which for a few doubles in a thousand ends on another
// last digit than the shortest form std::to_chars gives.
char *doubleText(char *out, double x) {
  return nlohmann::detail::to_chars(out, out + kNumberChars, x);
}

// A finite 4-byte real as the double its shortest decimal reads as,
// written as nlohmann's dump writes that double: mostly the same digits,
// but for some 6 % of all 4-byte reals Grisu2 gives 16 or 17 digits of the
// double instead (-109.18506 is written -109.18505999999999), so those go
// the whole way. An integer below 2^24, what counts are, is written
// directly: for every one of them that is the same text.
char *floatText(char *out, float x) {
  const float magnitude = std::fabs(x);
  if (magnitude < 16777216.0f && magnitude == std::trunc(magnitude)) {
    if (std::signbit(x)) *out++ = '-';
    out = std::to_chars(out, out + kNumberChars, static_cast<std::uint32_t>(magnitude)).ptr;
    *out++ = '.';
    *out++ = '0';
    return out;
  }
  char shortest[kNumberChars];
  const char *end = std::to_chars(shortest, shortest + sizeof shortest, x).ptr;
  double d = 0.0;
  std::from_chars(shortest, end, d);
  return doubleText(out, d);
}

// The JSON text of a real: a number, or the quoted name of a non-finite
// one.
template <typename Real>
void appendReal(std::string &out, Real x) {
  if (!std::isfinite(x)) {
    out += '"';
    out += nonFiniteName(static_cast<double>(x));
    out += '"';
    return;
  }
  char text[kNumberChars];
  char *end;
  if constexpr (std::is_same_v<Real, float>)
    end = floatText(text, x);
  else
    end = doubleText(text, x);
  out.append(text, end);
}

template <typename Int>
void appendInteger(std::string &out, Int x) {
  char text[kNumberChars];
  out.append(text, std::to_chars(text, text + sizeof text, x).ptr);
}

// Text handed to a sink in pieces of about kPiece bytes.
class TextOut {
 public:
  explicit TextOut(const ByteSink &sink) : sink_(sink) { text_.reserve(kPiece + 1024); }
  std::string &text() { return text_; }
  void spill() {
    if (text_.size() >= kPiece) flush();
  }
  void flush() {
    if (!text_.empty()) sink_(text_.data(), text_.size());
    text_.clear();
  }

 private:
  static constexpr std::size_t kPiece = std::size_t{1} << 16;
  const ByteSink &sink_;
  std::string text_;
};

// ------------------------------------------------------- reading context

class Reader {
 public:
  explicit Reader(std::string file) : file_(std::move(file)) {}

  [[noreturn]] void fail(const std::string &where, const std::string &what) const {
    throw ImageFileError(file_ + ": " + (where.empty() ? "" : where + ": ") + what);
  }

  const Json &field(const Json &object, const char *name, const std::string &where) const {
    const auto it = object.find(name);
    if (it == object.end()) fail(where, std::string("missing field \"") + name + "\"");
    return *it;
  }

  std::string text(const Json &value, const std::string &where) const {
    if (!value.is_string()) fail(where, "expected text, found " + kind(value));
    return value.get<std::string>();
  }

  // A number, or one of the names of the non-finite numbers.
  double real(const Json &value, const std::string &where) const {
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

  float real4(const Json &value, const std::string &where) const {
    const double x = real(value, where);
    if (std::isfinite(x) && std::fabs(x) > std::numeric_limits<float>::max())
      fail(where, shortest(x) + " is out of range for a 4-byte real");
    return static_cast<float>(x);
  }

  // An integer within [low, high].
  template <typename Int>
  Int integer(const Json &value, const std::string &where, std::int64_t low, std::uint64_t high,
              const std::string &typeName) const {
    if (!value.is_number_integer()) fail(where, "expected an integer, found " + kind(value));
    bool inRange;
    if (value.is_number_unsigned()) {
      const auto u = value.get<std::uint64_t>();
      inRange = u <= high && (low <= 0 || u >= static_cast<std::uint64_t>(low));
    } else {
      const auto i = value.get<std::int64_t>();
      inRange = i >= low && (i < 0 || static_cast<std::uint64_t>(i) <= high);
    }
    if (!inRange) fail(where, value.dump() + " is out of range for " + typeName);
    return value.is_number_unsigned() ? static_cast<Int>(value.get<std::uint64_t>())
                                      : static_cast<Int>(value.get<std::int64_t>());
  }

  static std::string kind(const Json &value) {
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

 private:
  std::string file_;
};

std::string joinPath(const std::string &where, const std::string &name) {
  return where.empty() ? name : where + ":" + name;
}

// --------------------------------------------------------------- tags

// Range of each integer tag type.
struct IntegerRange {
  TagType type;
  std::int64_t low;
  std::uint64_t high;
};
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

const IntegerRange *integerRange(TagType type) {
  for (const auto &range : kIntegerRanges)
    if (range.type == type) return &range;
  return nullptr;
}

// The tag tree as text, in the layout of nlohmann's dump with an indent of
// two, written in one pass: text that needs escapes goes through
// nlohmann, the rest is written here. Building the tree as an ordered_json
// instead costs a search of the object per tag.
class TagWriter {
 public:
  explicit TagWriter(TextOut &out) : sink_(out), out_(out.text()) {}

  // A group as an object of its tags; a list (and an array or struct) as
  // an array of its entries.
  void group(const TagGroup &group, int indent) {
    if (group.isList()) {
      const auto &tags = group.tags();
      beginArray(tags.size());
      for (std::size_t i = 0; i < tags.size(); ++i) {
        entry(i, indent);
        tag(tags[i].value, indent + 2);
      }
      endArray(tags.size(), indent);
      return;
    }
    named(group, indent);
  }

 private:
  // A name written twice keeps its first place with the value of its last
  // tag, as an object's key does.
  void named(const TagGroup &group, int indent) {
    const auto &tags = group.tags();
    if (tags.empty()) {
      out_ += "{}";
      return;
    }
    const std::vector<std::size_t> value = valueOfEachPlace(tags);
    out_ += "{\n";
    bool first = true;
    for (std::size_t i = 0; i < tags.size(); ++i) {
      if (value[i] == kRepeat) continue;
      if (!first) out_ += ",\n";
      first = false;
      out_.append(static_cast<std::size_t>(indent + 2), ' ');
      text(tags[i].name);
      out_ += ": ";
      tag(tags[value[i]].value, indent + 2);
    }
    out_ += '\n';
    out_.append(static_cast<std::size_t>(indent), ' ');
    out_ += '}';
  }

  static constexpr std::size_t kRepeat = static_cast<std::size_t>(-1);

  // For each tag, the index of the tag whose value its place takes: its
  // own, that of the last tag of its name for a first one, kRepeat for a
  // later one. Small groups, the most, are searched without a table.
  static std::vector<std::size_t> valueOfEachPlace(const std::vector<Tag> &tags) {
    std::vector<std::size_t> value(tags.size());
    constexpr std::size_t kSmall = 16;
    if (tags.size() <= kSmall) {
      for (std::size_t i = 0; i < tags.size(); ++i) {
        value[i] = i;
        for (std::size_t k = 0; k < i; ++k) {
          if (value[k] != kRepeat && tags[k].name == tags[i].name) {
            value[k] = i;
            value[i] = kRepeat;
            break;
          }
        }
      }
      return value;
    }
    std::unordered_map<std::string_view, std::size_t> firstOf;
    firstOf.reserve(tags.size());
    for (std::size_t i = 0; i < tags.size(); ++i) {
      const auto [at, isNew] = firstOf.emplace(tags[i].name, i);
      value[i] = isNew ? i : kRepeat;
      if (!isNew) value[at->second] = i;
    }
    return value;
  }

  void tag(const TagValue &v, int indent) {
    sink_.spill();
    out_ += "{\n";
    out_.append(static_cast<std::size_t>(indent + 2), ' ');
    out_ += "\"type\": ";
    text(tagTypeName(v.type));
    out_ += ",\n";
    out_.append(static_cast<std::size_t>(indent + 2), ' ');
    out_ += "\"value\": ";
    value(v, indent + 2);
    out_ += '\n';
    out_.append(static_cast<std::size_t>(indent), ' ');
    out_ += '}';
  }

  void value(const TagValue &v, int indent) {
    if (const auto *s = std::get_if<std::string>(&v.value)) {
      text(*s);
    } else if (const auto *d = std::get_if<double>(&v.value)) {
      if (v.type == TagType::Float)
        appendReal(out_, static_cast<float>(*d));
      else
        appendReal(out_, *d);
    } else if (const auto *i = std::get_if<std::int64_t>(&v.value)) {
      if (v.type == TagType::Bool)
        out_ += *i != 0 ? "true" : "false";
      else
        appendInteger(out_, *i);
    } else if (const auto *u = std::get_if<std::uint64_t>(&v.value)) {
      appendInteger(out_, *u);
    } else if (const auto *packed = std::get_if<TagArrayPtr>(&v.value)) {
      const TagArray &array = **packed;
      beginArray(array.size());
      for (std::size_t i = 0; i < array.size(); ++i) {
        entry(i, indent);
        tag(array.element(i), indent + 2);
      }
      endArray(array.size(), indent);
    } else {
      group(*std::get<TagGroupPtr>(v.value), indent);
    }
  }

  void beginArray(std::size_t size) { out_ += size == 0 ? "[" : "[\n"; }
  void entry(std::size_t i, int indent) {
    if (i > 0) out_ += ",\n";
    out_.append(static_cast<std::size_t>(indent + 2), ' ');
  }
  void endArray(std::size_t size, int indent) {
    if (size > 0) {
      out_ += '\n';
      out_.append(static_cast<std::size_t>(indent), ' ');
    }
    out_ += ']';
  }

  // Printable ASCII without quote or backslash needs no escape; any other
  // text goes through nlohmann, which writes what is not UTF-8 with
  // replacement characters.
  void text(const std::string &s) {
    for (char c : s)
      if (c < 0x20 || c > 0x7E || c == '"' || c == '\\') return scalar(Json(s));
    out_ += '"';
    out_ += s;
    out_ += '"';
  }

  void scalar(const Json &j) { out_ += j.dump(-1, ' ', false, Json::error_handler_t::replace); }

  TextOut &sink_;
  std::string &out_;
};

TagGroupPtr readGroup(const Reader &r, const Json &value, bool list, const std::string &where,
                      int depth);

TagValue readTag(const Reader &r, const Json &tag, const std::string &where, int depth) {
  if (!tag.is_object()) r.fail(where, "a tag must be an object {\"type\": ..., \"value\": ...}");
  const std::string typeName = r.text(r.field(tag, "type", where), where + " (type)");
  TagType type;
  try {
    type = tagTypeFromName(typeName);
  } catch (const HostFailure &e) {
    r.fail(where, e.what());
  }
  const Json &value = r.field(tag, "value", where);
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

// --------------------------------------------------------------- data

// Values an image of each integer type can hold.
bool integerTypeRange(std::int32_t dataType, double &low, double &high) {
  switch (dataType) {
    case DMHOST_INT16:
      low = -32768.0, high = 32767.0;
      return true;
    case DMHOST_UINT8:
      low = 0.0, high = 255.0;
      return true;
    case DMHOST_INT32:
      low = -2147483648.0, high = 2147483647.0;
      return true;
    case DMHOST_INT8:
      low = -128.0, high = 127.0;
      return true;
    case DMHOST_UINT16:
      low = 0.0, high = 65535.0;
      return true;
    case DMHOST_UINT32:
      low = 0.0, high = 4294967295.0;
      return true;
    case DMHOST_BINARY:
      low = 0.0, high = 1.0;
      return true;
    default:
      return false;
  }
}

// The shortest decimal that reads back to x, as std::to_chars writes it;
// an integer, what counts are, without the digit search.
template <typename Real>
void appendShortest(std::string &out, Real x) {
  if (!std::isfinite(x)) {
    out += nonFiniteName(static_cast<double>(x));
    return;
  }
  char text[kNumberChars];
  char *p = text;
  if (std::signbit(x)) {
    *p++ = '-';
    x = -x;
  }
  if (x < Real(16777216) && x == std::trunc(x))
    p = std::to_chars(p, text + sizeof text, static_cast<std::uint32_t>(x)).ptr;
  else
    p = std::to_chars(p, text + sizeof text, x).ptr;
  out.append(text, p);
}

// Value `i` of the image in JSON's form (reals as nlohmann's dump writes
// them) or in CSV's (the shortest form).
void appendValue(std::string &out, const Image &image, std::int64_t i, bool json) {
  const auto *bytes = static_cast<const unsigned char *>(image.data());
  const auto at = static_cast<std::size_t>(i);
  switch (image.dataType()) {
    case DMHOST_REAL4: {
      float x;
      std::memcpy(&x, bytes + at * sizeof x, sizeof x);
      return json ? appendReal(out, x) : appendShortest(out, x);
    }
    case DMHOST_REAL8: {
      double x;
      std::memcpy(&x, bytes + at * sizeof x, sizeof x);
      return json ? appendReal(out, x) : appendShortest(out, x);
    }
    default:
      return appendInteger(out, static_cast<std::int64_t>(image.value(i)));
  }
}

void readData(const Reader &r, const Json &data, Image &image) {
  double low = 0.0, high = 0.0;
  const bool integral = integerTypeRange(image.dataType(), low, high);
  for (std::int64_t i = 0; i < image.count(); ++i) {
    const std::string where = "data[" + std::to_string(i) + "]";
    const Json &value = data[static_cast<std::size_t>(i)];
    double x;
    if (integral) {
      if (!value.is_number_integer())
        r.fail(where, "expected an integer, found " + Reader::kind(value));
      x = value.get<double>();
      if (x < low || x > high)
        r.fail(where, value.dump() + " is out of range for data type " +
                          std::to_string(image.dataType()) + " (" + dataTypeName(image.dataType()) +
                          ")");
    } else if (image.dataType() == DMHOST_REAL4) {
      x = r.real4(value, where);
    } else {
      x = r.real(value, where);
    }
    image.setValue(i, x);
  }
}

std::string csvCell(const std::string &text) {
  if (text.find_first_of(",\"\r\n") == std::string::npos) return text;
  std::string quoted = "\"";
  for (char c : text) {
    if (c == '"') quoted += '"';
    quoted += c;
  }
  return quoted + "\"";
}

std::string withUnit(const std::string &label, const std::string &unit) {
  return unit.empty() ? label : label + " (" + unit + ")";
}

}  // namespace

std::unique_ptr<Image> readJsonImage(std::istream &in, const std::string &nameForErrors) {
  const Reader r(nameForErrors);
  Json doc;
  try {
    doc = Json::parse(in);
  } catch (const Json::exception &e) {
    r.fail("", std::string("not valid JSON (") + e.what() + ")");
  }
  if (!doc.is_object()) r.fail("", "expected an image object, found " + Reader::kind(doc));

  const std::string name = r.text(r.field(doc, "name", ""), "name");
  const Json &typeJson = r.field(doc, "dataType", "");
  const std::int32_t dataType = r.integer<std::int32_t>(
      typeJson, "dataType", std::numeric_limits<std::int32_t>::min(),
      static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max()), "a data type code");
  if (dataTypeSize(dataType) == 0)
    r.fail("dataType", "unknown data type " + std::to_string(dataType));

  const Json &dims = r.field(doc, "dimensions", "");
  if (!dims.is_array() || dims.empty())
    r.fail("dimensions", "expected an array of one object per dimension");
  const Json &data = r.field(doc, "data", "");
  if (!data.is_array()) r.fail("data", "expected an array of values, found " + Reader::kind(data));

  // Sizes are checked against the data before anything is allocated, so a
  // declared size can never allocate more than the file holds.
  std::vector<std::int64_t> sizes;
  std::uint64_t count = 1;
  bool overflow = false;
  for (std::size_t d = 0; d < dims.size(); ++d) {
    const std::string where = "dimensions[" + std::to_string(d) + "]";
    if (!dims[d].is_object()) r.fail(where, "expected an object, found " + Reader::kind(dims[d]));
    const auto size = r.integer<std::int64_t>(r.field(dims[d], "size", where), where + ": size", 1,
                                              std::numeric_limits<std::int32_t>::max(),
                                              "a dimension size (1 to 2147483647)");
    sizes.push_back(size);
    const auto factor = static_cast<std::uint64_t>(size);
    if (factor > std::numeric_limits<std::uint64_t>::max() / count)
      overflow = true;
    else
      count *= factor;
  }
  if (overflow || count != data.size())
    r.fail("data", "holds " + std::to_string(data.size()) + " values, the dimensions need " +
                       (overflow ? "more than 2^64" : std::to_string(count)));

  std::unique_ptr<Image> image;
  try {
    image = std::make_unique<Image>(name, dataType, sizes);
  } catch (const HostFailure &e) {
    r.fail("", e.what());
  }
  for (std::size_t d = 0; d < dims.size(); ++d) {
    const std::string where = "dimensions[" + std::to_string(d) + "]";
    Dimension &dim = image->dimensions[d];
    if (dims[d].contains("origin")) dim.origin = r.real4(dims[d]["origin"], where + ": origin");
    if (dims[d].contains("scale")) dim.scale = r.real4(dims[d]["scale"], where + ": scale");
    if (dims[d].contains("unit")) dim.unit = r.text(dims[d]["unit"], where + ": unit");
  }
  if (doc.contains("intensityUnit"))
    image->intensityUnit = r.text(doc["intensityUnit"], "intensityUnit");
  readData(r, data, *image);
  if (doc.contains("tags")) image->tags = readGroup(r, doc["tags"], false, "tags", 0);
  return image;
}

void writeJsonImage(const Image &image, const ByteSink &sink) {
  // One field a line; the data on one line however long, the tags indented.
  // Text that is not UTF-8 is written with replacement characters.
  const auto text = [](const std::string &s) {
    return Json(s).dump(-1, ' ', false, Json::error_handler_t::replace);
  };
  TextOut out(sink);
  std::string &t = out.text();
  t += "{\n  \"name\": ";
  t += text(image.name);
  t += ",\n  \"dataType\": ";
  appendInteger(t, image.dataType());
  t += ",\n  \"dimensions\": [";
  for (std::size_t d = 0; d < image.dimensions.size(); ++d) {
    const Dimension &dim = image.dimensions[d];
    t += d == 0 ? "{\"size\":" : ",{\"size\":";
    appendInteger(t, dim.size);
    t += ",\"origin\":";
    appendReal(t, dim.origin);
    t += ",\"scale\":";
    appendReal(t, dim.scale);
    t += ",\"unit\":";
    t += text(dim.unit);
    t += '}';
  }
  t += "],\n  \"intensityUnit\": ";
  t += text(image.intensityUnit);
  t += ",\n  \"data\": [";
  for (std::int64_t i = 0; i < image.count(); ++i) {
    if (i > 0) t += ',';
    appendValue(t, image, i, true);
    out.spill();
  }
  t += "],\n  \"tags\": ";
  TagWriter(out).group(*image.tags, 2);
  t += "\n}\n";
  out.flush();
}

void writeCsvImage(const Image &image, const ByteSink &sink) {
  const Dimension &axis = image.dimensions.at(0);
  const std::int64_t channels = axis.size;
  const std::int64_t rows = image.count() / channels;
  TextOut out(sink);
  std::string &t = out.text();
  t += csvCell(withUnit("energy", axis.unit));
  for (std::int64_t row = 0; row < rows; ++row) {
    t += ',';
    t += csvCell(rows == 1 ? withUnit("value", image.intensityUnit) : "row " + std::to_string(row));
    out.spill();
  }
  t += '\n';
  for (std::int64_t i = 0; i < channels; ++i) {
    const double energy =
        static_cast<double>(axis.origin) + static_cast<double>(i) * static_cast<double>(axis.scale);
    appendShortest(t, static_cast<float>(energy));
    for (std::int64_t row = 0; row < rows; ++row) {
      t += ',';
      appendValue(t, image, row * channels + i, false);
      out.spill();
    }
    t += '\n';
  }
  out.flush();
}

namespace {

ByteSink streamSink(std::ostream &out) {
  return [&out](const char *bytes, std::size_t size) {
    out.write(bytes, static_cast<std::streamsize>(size));
  };
}

}  // namespace

void writeJsonImage(const Image &image, std::ostream &out) {
  writeJsonImage(image, streamSink(out));
}

void writeCsvImage(const Image &image, std::ostream &out) { writeCsvImage(image, streamSink(out)); }

}  // namespace quellix::standalone
