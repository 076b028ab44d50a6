#include "standalone/ImageFiles.hpp"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <iterator>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string_view>
#include <system_error>
#include <thread>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "host/DMHostInterface.h"
#include "standalone/DataTypes.hpp"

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

// The JSON text of a real at `out`: a number, or the quoted name of a
// non-finite one. Returns its end.
template <typename Real>
char *jsonRealText(char *out, Real x) {
  if (!std::isfinite(x)) {
    const char *name = nonFiniteName(static_cast<double>(x));
    *out++ = '"';
    while (*name) *out++ = *name++;
    *out++ = '"';
    return out;
  }
  if constexpr (std::is_same_v<Real, float>)
    return floatText(out, x);
  else
    return doubleText(out, x);
}

template <typename Real>
void appendReal(std::string &out, Real x) {
  char text[kNumberChars];
  out.append(text, jsonRealText(text, x));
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
  // Text made elsewhere, after what this holds, in pieces of the same size.
  void pass(const std::string &text) {
    flush();
    for (std::size_t at = 0; at < text.size(); at += kPiece)
      sink_(text.data() + at, std::min(kPiece, text.size() - at));
  }

 private:
  static constexpr std::size_t kPiece = std::size_t{1} << 16;
  const ByteSink &sink_;
  std::string text_;
};

// Numbers written straight into a block and appended to a text a block at
// a time: a long run of values costs no string growth per number.
class NumberRun {
 public:
  // What is not flushed when the run ends is dropped: a sink that failed
  // is not called again while its failure unwinds. With `out`, the text
  // is its own, spilled at every flush.
  explicit NumberRun(std::string &text, TextOut *out = nullptr) : text_(text), out_(out) {}
  explicit NumberRun(TextOut &out) : NumberRun(out.text(), &out) {}
  NumberRun(const NumberRun &) = delete;
  NumberRun &operator=(const NumberRun &) = delete;
  // Room for one number and a separator or two.
  char *room() {
    if (end_ - block_ > static_cast<std::ptrdiff_t>(sizeof block_) - 2 * kNumberChars) flush();
    return end_;
  }
  void wrote(char *end) { end_ = end; }
  void flush() {
    text_.append(block_, end_);
    if (out_) out_->spill();
    end_ = block_;
  }

 private:
  std::string &text_;
  TextOut *out_;
  char block_[std::size_t{1} << 12];
  char *end_ = block_;
};

// The text of units [0, count), unit i written by `format(run, i)`, to
// `out` in order. A long text is made in chunks of `chunk` units on up to
// `threads` threads, each into one of twice as many buffers as threads,
// which this thread hands on in order: writing goes as fast as the cores
// allow, in the memory of a few chunks. The text is the same on any
// thread count.
template <typename Format>
void writeInOrder(TextOut &out, std::int64_t count, std::int64_t chunk, int threads,
                  const Format &format) {
  const std::int64_t chunks = (count + chunk - 1) / chunk;
  const std::int64_t helpersWanted = std::min<std::int64_t>(threads - 1, chunks / 4);
  auto formatChunk = [&](NumberRun &run, std::int64_t k) {
    const std::int64_t to = std::min(count, (k + 1) * chunk);
    for (std::int64_t i = k * chunk; i < to; ++i) format(run, i);
    run.flush();
  };
  auto formatAlone = [&] {
    NumberRun run(out);
    for (std::int64_t k = 0; k < chunks; ++k) formatChunk(run, k);
  };
  if (helpersWanted < 1) return formatAlone();
  // Buffer k % buffers.size() holds chunk k once `holds` says k, and takes
  // chunk k + buffers.size() once `freeFor` says so.
  struct Buffer {
    std::string text;
    std::exception_ptr failure;
    std::atomic<std::int64_t> holds{-1};
    std::atomic<std::int64_t> freeFor{0};
  };
  std::vector<Buffer> buffers(static_cast<std::size_t>(2 * (helpersWanted + 1)));
  const auto slots = static_cast<std::int64_t>(buffers.size());
  for (std::int64_t b = 0; b < slots; ++b) buffers[static_cast<std::size_t>(b)].freeFor = b;
  std::atomic<std::int64_t> next{0};
  std::atomic<bool> stop{false};
  auto help = [&] {
    for (std::int64_t k = next.fetch_add(1); k < chunks; k = next.fetch_add(1)) {
      Buffer &buffer = buffers[static_cast<std::size_t>(k % slots)];
      while (buffer.freeFor.load(std::memory_order_acquire) != k)
        if (stop.load())
          return;
        else
          std::this_thread::yield();
      try {
        buffer.text.clear();
        NumberRun run(buffer.text);
        formatChunk(run, k);
      } catch (...) {
        buffer.failure = std::current_exception();
      }
      buffer.holds.store(k, std::memory_order_release);
    }
  };
  std::vector<std::thread> helpers;
  struct Join {
    std::atomic<bool> &stop;
    std::vector<std::thread> &threads;
    ~Join() {
      stop.store(true);
      for (std::thread &t : threads) t.join();
    }
  } join{stop, helpers};
  try {
    for (std::int64_t i = 0; i < helpersWanted; ++i) helpers.emplace_back(help);
  } catch (const std::system_error &) {
    // Fewer helpers; with none, this thread formats every chunk itself.
  }
  if (helpers.empty()) return formatAlone();
  for (std::int64_t k = 0; k < chunks; ++k) {
    Buffer &buffer = buffers[static_cast<std::size_t>(k % slots)];
    while (buffer.holds.load(std::memory_order_acquire) != k) std::this_thread::yield();
    if (buffer.failure) std::rethrow_exception(buffer.failure);
    out.pass(buffer.text);
    buffer.freeFor.store(k + slots, std::memory_order_release);
  }
}

// ------------------------------------------------------- reading context

class Reader {
 public:
  explicit Reader(std::string file) : file_(std::move(file)) {}

  std::string message(const std::string &where, const std::string &what) const {
    return file_ + ": " + (where.empty() ? "" : where + ": ") + what;
  }

  [[noreturn]] void fail(const std::string &where, const std::string &what) const {
    throw ImageFileError(message(where, what));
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
    } else if (const auto *n = std::get_if<std::int64_t>(&v.value)) {
      if (v.type == TagType::Bool)
        out_ += *n != 0 ? "true" : "false";
      else
        appendInteger(out_, *n);
    } else if (const auto *u = std::get_if<std::uint64_t>(&v.value)) {
      appendInteger(out_, *u);
    } else if (const auto *packed = std::get_if<TagArrayPtr>(&v.value)) {
      const TagArray &array = **packed;
      beginArray(array.size());
      for (std::size_t k = 0; k < array.size(); ++k) {
        entry(k, indent);
        tag(array.element(k), indent + 2);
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

const char *const kTagNotObject = "a tag must be an object {\"type\": ..., \"value\": ...}";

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

TagValue readTag(const Reader &r, const Json &tag, const std::string &where, int depth) {
  if (!tag.is_object()) r.fail(where, kTagNotObject);
  const auto type = tag.find("type"), value = tag.find("value");
  return readTagFields(r, type == tag.end() ? nullptr : &*type,
                       value == tag.end() ? nullptr : &*value, where, depth);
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
  const DataType *type = findDataType(dataType);
  if (!type || !type->integral) return false;
  low = type->lowest, high = type->highest;
  return true;
}

// The shortest decimal that reads back to x, as std::to_chars writes it,
// at `p`; an integer, what counts are, without the digit search. Returns
// its end.
template <typename Real>
char *shortestText(char *p, Real x) {
  if (!std::isfinite(x)) {
    for (const char *name = nonFiniteName(static_cast<double>(x)); *name; ++name) *p++ = *name;
    return p;
  }
  if (std::signbit(x)) {
    *p++ = '-';
    x = -x;
  }
  if (x < Real(16777216) && x == std::trunc(x))
    return std::to_chars(p, p + kNumberChars, static_cast<std::uint32_t>(x)).ptr;
  return std::to_chars(p, p + kNumberChars, x).ptr;
}

// Value `i` of the image in JSON's form (reals as nlohmann's dump writes
// them) or in CSV's (the shortest form), at `out`; returns its end.
char *valueText(char *out, const Image &image, std::int64_t i, bool json) {
  const auto *bytes = static_cast<const unsigned char *>(image.data());
  const auto at = static_cast<std::size_t>(i);
  switch (image.dataType()) {
    case DMHOST_REAL4: {
      float x;
      std::memcpy(&x, bytes + at * sizeof x, sizeof x);
      return json ? jsonRealText(out, x) : shortestText(out, x);
    }
    case DMHOST_REAL8: {
      double x;
      std::memcpy(&x, bytes + at * sizeof x, sizeof x);
      return json ? jsonRealText(out, x) : shortestText(out, x);
    }
    default:
      return std::to_chars(out, out + kNumberChars, static_cast<std::int64_t>(image.value(i))).ptr;
  }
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

void readData(const Reader &r, const Json &data, Image &image) {
  for (std::int64_t i = 0; i < image.count(); ++i) {
    const std::string where = "data[" + std::to_string(i) + "]";
    image.setValue(i, readDataValue(r, data[static_cast<std::size_t>(i)], image.dataType(), where));
  }
}

// ------------------------------------------------------ streamed reading
//
// readJsonImage follows nlohmann's SAX events with a stack of frames, one
// per open object or array it reads: the image, its data, each tag group,
// list and tag. Data go straight into the image's buffer, tags straight
// into the host's groups. What a file gets wrong is kept rather than
// thrown until the whole text has parsed, so that it fails as the tree
// reader does: a syntax error anywhere wins, a name given twice takes its
// last value (dropping an error of the first), and the error reported is
// the first the tree reader meets in its order of checks.

// An empty value of the kind of an object or array whose content does not
// matter: the checks look only at its kind.
Json emptyOfKind(bool object) { return object ? Json::object() : Json::array(); }

// Tag types whose value is a group (an object of tags) or a list (an array
// of entries), as readTagFields sorts them.
bool isGroupLike(TagType type) {
  return type != TagType::String && type != TagType::Double && type != TagType::Float &&
         type != TagType::Bool && !integerRange(type);
}

bool groupLikeType(const std::optional<Json> &typeField, TagType &type) {
  if (!typeField || !typeField->is_string()) return false;
  try {
    type = tagTypeFromName(typeField->get_ref<const std::string &>());
  } catch (const HostFailure &) {
    return false;
  }
  return isGroupLike(type);
}

struct GroupResult {
  TagGroupPtr group;  // null when too deep
  bool list = false;
  std::optional<std::string> error;
};

struct TagResult {
  TagValue value;
  std::optional<std::string> error;
};

// The values of one "data" array. When the data type and the sizes are
// known before the array begins, the values are checked and stored as they
// arrive; otherwise only counted, and read in a second pass.
struct DataResult {
  bool array = true;
  Json notArray;  // the kind of a "data" that is no array
  std::uint64_t count = 0;
  int occurrence = 0;  // which "data" field of the image this is
  bool typed = false;
  std::int32_t type = 0;
  std::uint64_t need = 0;  // the values the sizes known then make
  std::vector<std::int64_t> sizes;
  std::optional<std::string> error;  // of the first bad value
  // The values go to `image` once the array has shown itself to hold a
  // good part of what the sizes declare, so that a small file cannot make
  // a huge allocation; before that to `staged`.
  std::unique_ptr<Image> image;
  std::vector<double> staged;
};

// What the image's object holds, each field its last value.
struct Parsed {
  bool object = false;
  Json notObject;
  std::optional<Json> name, dataType, dimensions, intensityUnit;
  std::optional<DataResult> data;
  std::optional<Json> tagsNotObject;
  std::optional<GroupResult> tags;
};

class Frame {
 public:
  virtual ~Frame() = default;
  virtual void key(std::string &&) {}
  virtual void scalar(Json &&value) = 0;
  // An object or array begins inside the frame: the frame that reads it,
  // or null when this frame follows the nesting itself.
  virtual std::unique_ptr<Frame> open(bool object) = 0;
  // An object or array ends: true when it is the frame's own.
  virtual bool close() { return true; }
  // Hands what the frame read to the frame it is in.
  virtual void deliver(Frame &) {}
  virtual void take(Json &&) {}
  virtual void take(GroupResult &&) {}
  virtual void take(TagResult &&) {}
  virtual void take(DataResult &&) {}
};

// Passes over a value whose content does not matter, with a count for its
// depth.
class SkipFrame : public Frame {
 public:
  void scalar(Json &&) override {}
  std::unique_ptr<Frame> open(bool) override {
    ++depth_;
    return nullptr;
  }
  bool close() override { return depth_-- == 0; }

 private:
  std::size_t depth_ = 0;
};

// Builds a value as a tree for the checks of the tree reader. Objects and
// arrays nested deeper than `maxLevel` are kept empty: no check reaches
// into them.
class CaptureFrame : public Frame {
 public:
  CaptureFrame(bool object, std::size_t maxLevel)
      : root_(emptyOfKind(object)), maxLevel_(maxLevel) {
    open_.push_back(&root_);
  }
  void key(std::string &&name) override {
    if (skip_ == 0) key_ = std::move(name);
  }
  void scalar(Json &&value) override {
    if (skip_ == 0) insert(std::move(value));
  }
  std::unique_ptr<Frame> open(bool object) override {
    if (skip_ > 0) {
      ++skip_;
      return nullptr;
    }
    Json *inner = insert(emptyOfKind(object));
    if (open_.size() > maxLevel_)
      skip_ = 1;
    else
      open_.push_back(inner);
    return nullptr;
  }
  bool close() override {
    if (skip_ > 0) {
      --skip_;
      return false;
    }
    open_.pop_back();
    return open_.empty();
  }
  void deliver(Frame &parent) override { parent.take(std::move(root_)); }

 private:
  // As nlohmann's tree builder does: a repeated key takes the new value in
  // its first place.
  Json *insert(Json &&value) {
    Json &into = *open_.back();
    if (into.is_array()) {
      into.push_back(std::move(value));
      return &into.back();
    }
    Json &slot = into[key_];
    slot = std::move(value);
    return &slot;
  }

  Json root_;
  std::size_t maxLevel_;
  std::vector<Json *> open_;
  std::string key_;
  std::size_t skip_ = 0;
};

class DataFrame : public Frame {
 public:
  // Values are checked as data of `type` when `typed`.
  DataFrame(const Reader &r, DataResult data) : r_(r), d_(std::move(data)) {
    if (d_.typed && !d_.image && d_.need <= kDirect) allocate();
  }

  void scalar(Json &&value) override {
    const std::uint64_t i = d_.count++;
    if (!d_.typed || d_.error || i >= d_.need) return;
    double x;
    if (!quick(value, x)) {
      try {
        x = readDataValue(r_, value, d_.type, "data[" + std::to_string(i) + "]");
      } catch (const ImageFileError &e) {
        d_.error = e.what();
        return;
      }
    }
    put(i, x);
  }
  std::unique_ptr<Frame> open(bool object) override {
    scalar(emptyOfKind(object));
    return std::make_unique<SkipFrame>();
  }
  void deliver(Frame &parent) override { parent.take(std::move(d_)); }

 private:
  // Images up to this many values are made at once.
  static constexpr std::uint64_t kDirect = 65536;

  // The usual numbers, which pass readDataValue's checks.
  bool quick(const Json &value, double &x) const {
    switch (d_.type) {
      case DMHOST_REAL8:
        if (!value.is_number()) return false;
        x = value.get<double>();
        return true;
      case DMHOST_REAL4:
        if (!value.is_number()) return false;
        x = value.get<double>();
        if (std::isfinite(x) && std::fabs(x) > std::numeric_limits<float>::max()) return false;
        x = static_cast<float>(x);
        return true;
      default: {
        double low = 0.0, high = 0.0;
        if (!value.is_number_integer() || !integerTypeRange(d_.type, low, high)) return false;
        x = value.get<double>();
        return x >= low && x <= high;
      }
    }
  }

  void put(std::uint64_t i, double x) {
    if (!d_.image && (i + 1) * 16 >= d_.need) allocate();
    if (d_.image)
      d_.image->setValue(static_cast<std::int64_t>(i), x);
    else if (d_.typed)
      d_.staged.push_back(x);
  }

  void allocate() {
    try {
      d_.image = std::make_unique<Image>("", d_.type, d_.sizes);
    } catch (const HostFailure &) {
      d_.typed = false;  // left to the checks at the end
      return;
    }
    for (std::size_t k = 0; k < d_.staged.size(); ++k)
      d_.image->setValue(static_cast<std::int64_t>(k), d_.staged[k]);
    std::vector<double>().swap(d_.staged);
  }

  const Reader &r_;
  DataResult d_;
};

// A tag group (an object of tags) or a tag list (an array of entries).
class GroupFrame : public Frame {
 public:
  GroupFrame(const Reader &r, std::string path, int depth, bool list)
      : r_(r), path_(std::move(path)), depth_(depth) {
    result_.group = TagGroup::make(list);
    result_.list = list;
  }

  void key(std::string &&name) override {
    auto &tags = result_.group->tags();
    place_ = find(name);
    if (place_ == tags.size()) {
      if (!index_.empty()) index_.emplace(name, place_);
      if (name.empty())
        errors_[place_] = r_.message(path_, "a tag has an empty name");
      else if (name.find(':') != std::string::npos)
        errors_[place_] =
            r_.message(path_, "tag name \"" + name + "\" holds ':', the path separator");
      tags.push_back(Tag{std::move(name), TagValue{}});
    }
    where_ = joinPath(path_, tags[place_].name);
  }
  void scalar(Json &&) override {
    entry();
    set(TagValue{}, r_.message(where_, kTagNotObject));
  }
  std::unique_ptr<Frame> open(bool object) override;
  void take(TagResult &&tag) override { set(std::move(tag.value), std::move(tag.error)); }
  void deliver(Frame &parent) override {
    if (!errors_.empty()) result_.error = errors_.begin()->second;
    parent.take(std::move(result_));
  }

 private:
  class TagFrame;

  // A list's next entry; a group's tag has its place from its name.
  void entry() {
    if (!result_.list) return;
    place_ = result_.group->tags().size();
    result_.group->tags().push_back(Tag{"", TagValue{}});
    where_ = path_ + "[" + std::to_string(place_) + "]";
  }

  // The place of a group's tag of that name, or the end. Small groups, the
  // most, are searched without a table.
  std::size_t find(const std::string &name) {
    const auto &tags = result_.group->tags();
    constexpr std::size_t kSmall = 16;
    if (index_.empty() && tags.size() < kSmall) {
      for (std::size_t i = 0; i < tags.size(); ++i)
        if (tags[i].name == name) return i;
      return tags.size();
    }
    if (index_.empty()) {
      index_.reserve(2 * kSmall);
      for (std::size_t i = 0; i < tags.size(); ++i) index_.emplace(tags[i].name, i);
    }
    const auto at = index_.find(name);
    return at == index_.end() ? tags.size() : at->second;
  }

  // A value for the current place. A bad name stays the place's error: the
  // name is checked before the value.
  void set(TagValue value, std::optional<std::string> error) {
    Tag &tag = result_.group->tags()[place_];
    tag.value = std::move(value);
    if (!result_.list && (tag.name.empty() || tag.name.find(':') != std::string::npos)) return;
    if (error)
      errors_[place_] = std::move(*error);
    else if (!errors_.empty())
      errors_.erase(place_);
  }

  const Reader &r_;
  std::string path_;
  int depth_;
  GroupResult result_;
  std::unordered_map<std::string, std::size_t> index_;
  std::map<std::size_t, std::string> errors_;  // by place, the first the tree reader meets
  std::size_t place_ = 0;
  std::string where_;
};

// One tag object {"type": ..., "value": ...}: a group or list value whose
// type came first is read as it streams, any other value as a small tree.
class GroupFrame::TagFrame : public Frame {
 public:
  TagFrame(const Reader &r, std::string where, int depth)
      : r_(r), where_(std::move(where)), depth_(depth) {}

  void key(std::string &&name) override {
    field_ = name == "type" ? Field::Type : name == "value" ? Field::Value : Field::Other;
  }
  void scalar(Json &&value) override {
    if (field_ == Field::Type) type_ = std::move(value);
    if (field_ == Field::Value) take(std::move(value));
  }
  std::unique_ptr<Frame> open(bool object) override {
    if (field_ == Field::Type) type_ = emptyOfKind(object);
    if (field_ != Field::Value) return std::make_unique<SkipFrame>();
    TagType type;
    if (groupLikeType(type_, type) && object == (type == TagType::Group)) {
      if (depth_ + 1 > kMaxTagDepth) {
        take(GroupResult{nullptr, !object, r_.message(where_, tooDeep())});
        return std::make_unique<SkipFrame>();
      }
      return std::make_unique<GroupFrame>(r_, where_, depth_ + 1, !object);
    }
    // Deep enough for the tree reader to meet its depth limit.
    const auto levels = static_cast<std::size_t>(2 * (kMaxTagDepth - depth_) + 4);
    return std::make_unique<CaptureFrame>(object, levels);
  }
  void take(Json &&value) override {
    value_ = Value::Tree;
    tree_ = std::move(value);
  }
  void take(GroupResult &&group) override {
    value_ = Value::Streamed;
    streamed_ = std::move(group);
  }
  void deliver(Frame &parent) override { parent.take(result()); }

  static std::string tooDeep() {
    return "tags nested deeper than " + std::to_string(kMaxTagDepth) + " levels";
  }

 private:
  TagResult result() {
    if (value_ == Value::Streamed) {
      TagType type;
      // A "type" given again may have changed the kind the value was read as.
      if (groupLikeType(type_, type) && (type != TagType::Group) == streamed_.list) {
        if (streamed_.error) return {TagValue{}, std::move(streamed_.error)};
        if (type == TagType::Group) return {TagValue::group(std::move(streamed_.group)), {}};
        return {TagValue{type, std::move(streamed_.group)}, {}};
      }
      value_ = Value::Tree;
      tree_ = emptyOfKind(!streamed_.list);
    }
    try {
      return {readTagFields(r_, type_ ? &*type_ : nullptr, value_ == Value::None ? nullptr : &tree_,
                            where_, depth_),
              {}};
    } catch (const ImageFileError &e) {
      return {TagValue{}, std::string(e.what())};
    }
  }

  enum class Field { Type, Value, Other };
  enum class Value { None, Tree, Streamed };

  const Reader &r_;
  std::string where_;
  int depth_;
  Field field_ = Field::Other;
  std::optional<Json> type_;
  Value value_ = Value::None;
  Json tree_;
  GroupResult streamed_;
};

std::unique_ptr<Frame> GroupFrame::open(bool object) {
  entry();
  if (object) return std::make_unique<TagFrame>(r_, where_, depth_);
  set(TagValue{}, r_.message(where_, kTagNotObject));
  return std::make_unique<SkipFrame>();
}

// The data type and sizes the fields read so far give, when they are good.
bool knownShape(const Parsed &p, std::int32_t &type, std::vector<std::int64_t> &sizes,
                std::uint64_t &count) {
  if (!p.dataType || !p.dataType->is_number_integer() || !p.dimensions ||
      !p.dimensions->is_array() || p.dimensions->empty())
    return false;
  const Json &t = *p.dataType;
  if (t.is_number_unsigned() ? t.get<std::uint64_t>() > 0x7FFFFFFFu
                             : (t.get<std::int64_t>() < std::numeric_limits<std::int32_t>::min() ||
                                t.get<std::int64_t>() > std::numeric_limits<std::int32_t>::max()))
    return false;
  type = t.get<std::int32_t>();
  if (dataTypeSize(type) == 0) return false;
  count = 1;
  for (const Json &dim : *p.dimensions) {
    if (!dim.is_object()) return false;
    const auto size = dim.find("size");
    if (size == dim.end() || !size->is_number_integer()) return false;
    if (size->is_number_unsigned()
            ? size->get<std::uint64_t>() > 0x7FFFFFFFu
            : (size->get<std::int64_t>() < 1 || size->get<std::int64_t>() > 0x7FFFFFFF))
      return false;
    const auto n = size->get<std::int64_t>();
    if (n < 1 || count > (std::uint64_t{1} << 40) / static_cast<std::uint64_t>(n)) return false;
    count *= static_cast<std::uint64_t>(n);
    sizes.push_back(n);
  }
  return true;
}

// The image's object. On a second pass (`target` set) only the data field
// numbered `targetOccurrence` is read, into the image made for it.
class ImageFrame : public Frame {
 public:
  ImageFrame(const Reader &r, Parsed &p, int targetOccurrence, std::unique_ptr<Image> *target)
      : r_(r), p_(p), targetOccurrence_(targetOccurrence), target_(target) {}

  void key(std::string &&name) override {
    field_ = name == "name"            ? Field::Name
             : name == "dataType"      ? Field::DataType
             : name == "dimensions"    ? Field::Dimensions
             : name == "intensityUnit" ? Field::IntensityUnit
             : name == "data"          ? Field::Data
             : name == "tags"          ? Field::Tags
                                       : Field::Other;
    if (field_ == Field::Data) occurrence_ = dataFields_++;
    if (target_ && (field_ != Field::Data || occurrence_ != targetOccurrence_))
      field_ = Field::Other;
  }
  void scalar(Json &&value) override {
    if (std::optional<Json> *slot = textField()) *slot = std::move(value);
    if (field_ == Field::Dimensions) p_.dimensions = std::move(value);
    if (field_ == Field::Data) notArray(std::move(value));
    if (field_ == Field::Tags) {
      p_.tagsNotObject = std::move(value);
      p_.tags.reset();
    }
  }
  std::unique_ptr<Frame> open(bool object) override {
    if (std::optional<Json> *slot = textField()) *slot = emptyOfKind(object);
    switch (field_) {
      case Field::Dimensions:
        // The dimensions' fields are looked at only for their kind.
        return std::make_unique<CaptureFrame>(object, 1);
      case Field::Data:
        if (object) break;
        return std::make_unique<DataFrame>(r_, startData());
      case Field::Tags:
        if (!object) {
          p_.tagsNotObject = Json::array();
          p_.tags.reset();
          break;
        }
        return std::make_unique<GroupFrame>(r_, "tags", 0, false);
      default:
        break;
    }
    if (field_ == Field::Data) notArray(Json::object());
    return std::make_unique<SkipFrame>();
  }
  void take(Json &&value) override { p_.dimensions = std::move(value); }
  void take(GroupResult &&group) override {
    p_.tags = std::move(group);
    p_.tagsNotObject.reset();
  }
  void take(DataResult &&data) override { p_.data = std::move(data); }

 private:
  enum class Field { Name, DataType, Dimensions, IntensityUnit, Data, Tags, Other };

  std::optional<Json> *textField() {
    switch (field_) {
      case Field::Name:
        return &p_.name;
      case Field::DataType:
        return &p_.dataType;
      case Field::IntensityUnit:
        return &p_.intensityUnit;
      default:
        return nullptr;
    }
  }

  void notArray(Json &&kind) {
    p_.data.emplace();
    p_.data->array = false;
    p_.data->notArray = std::move(kind);
    p_.data->occurrence = occurrence_;
  }

  DataResult startData() {
    p_.data.reset();  // frees the values of an earlier "data"
    DataResult d;
    d.occurrence = occurrence_;
    if (target_) {
      d.typed = true;
      d.image = std::move(*target_);
      d.type = d.image->dataType();
      d.need = static_cast<std::uint64_t>(d.image->count());
    } else {
      d.typed = knownShape(p_, d.type, d.sizes, d.need);
    }
    return d;
  }

  const Reader &r_;
  Parsed &p_;
  int targetOccurrence_;
  std::unique_ptr<Image> *target_;
  Field field_ = Field::Other;
  int dataFields_ = 0;
  int occurrence_ = 0;
};

// nlohmann's SAX handler: the events go to the innermost frame.
class Stream {
 public:
  Stream(const Reader &r, Parsed &p, int targetOccurrence = -1,
         std::unique_ptr<Image> *target = nullptr)
      : r_(r), p_(p), targetOccurrence_(targetOccurrence), target_(target) {}

  // Parses the whole text; false with the parser's message for text that
  // is not JSON.
  bool parse(std::istream &in) { return Json::sax_parse(in, this); }
  const std::string &parseError() const { return parseError_; }

  bool null() { return scalar(Json(nullptr)); }
  bool boolean(bool b) { return scalar(Json(b)); }
  bool number_integer(Json::number_integer_t x) { return scalar(Json(x)); }
  bool number_unsigned(Json::number_unsigned_t x) { return scalar(Json(x)); }
  bool number_float(Json::number_float_t x, const Json::string_t &) { return scalar(Json(x)); }
  bool string(Json::string_t &s) { return scalar(Json(std::move(s))); }
  bool binary(Json::binary_t &) { return true; }  // not in JSON text
  bool start_object(std::size_t) { return open(true); }
  bool start_array(std::size_t) { return open(false); }
  bool key(Json::string_t &name) {
    frames_.back()->key(std::move(name));
    return true;
  }
  bool end_object() { return close(); }
  bool end_array() { return close(); }
  bool parse_error(std::size_t, const std::string &, const nlohmann::detail::exception &e) {
    parseError_ = e.what();
    return false;
  }

 private:
  bool scalar(Json &&value) {
    if (frames_.empty())
      p_.notObject = std::move(value);
    else
      frames_.back()->scalar(std::move(value));
    return true;
  }
  bool open(bool object) {
    if (frames_.empty()) {
      p_.object = object;
      if (object)
        frames_.push_back(std::make_unique<ImageFrame>(r_, p_, targetOccurrence_, target_));
      else {
        p_.notObject = Json::array();
        frames_.push_back(std::make_unique<SkipFrame>());
      }
      return true;
    }
    if (auto inner = frames_.back()->open(object)) frames_.push_back(std::move(inner));
    return true;
  }
  bool close() {
    if (!frames_.back()->close()) return true;
    std::unique_ptr<Frame> done = std::move(frames_.back());
    frames_.pop_back();
    if (!frames_.empty()) done->deliver(*frames_.back());
    return true;
  }

  const Reader &r_;
  Parsed &p_;
  int targetOccurrence_;
  std::unique_ptr<Image> *target_;
  std::vector<std::unique_ptr<Frame>> frames_;
  std::string parseError_;
};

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

// The dimensions' sizes and the count of values they need; overflow when
// that count passes 64 bits.
struct DeclaredSizes {
  std::vector<std::int64_t> sizes;
  std::uint64_t count = 1;
  bool overflow = false;
};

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

}  // namespace

std::unique_ptr<Image> readJsonImageThroughTree(std::istream &in,
                                                const std::string &nameForErrors) {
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
  const auto [sizes, count, overflow] = readDeclaredSizes(r, dims);
  if (overflow || count != data.size())
    r.fail("data", "holds " + std::to_string(data.size()) + " values, the dimensions need " +
                       (overflow ? "more than 2^64" : std::to_string(count)));

  std::unique_ptr<Image> image;
  try {
    image = std::make_unique<Image>(name, dataType, sizes);
  } catch (const HostFailure &e) {
    r.fail("", e.what());
  }
  readCalibrations(r, dims, *image);
  if (doc.contains("intensityUnit"))
    image->intensityUnit = r.text(doc["intensityUnit"], "intensityUnit");
  readData(r, data, *image);
  if (doc.contains("tags")) image->tags = readGroup(r, doc["tags"], false, "tags", 0);
  return image;
}

std::unique_ptr<Image> readJsonImage(std::istream &in, const std::string &nameForErrors) {
  const std::streampos start = in.tellg();
  if (start == std::streampos(-1)) {
    // The data may need a second pass over the text.
    std::istringstream copy(std::string(std::istreambuf_iterator<char>(in), {}));
    return readJsonImage(copy, nameForErrors);
  }
  const Reader r(nameForErrors);
  Parsed p;
  {
    Stream stream(r, p);
    if (!stream.parse(in)) r.fail("", "not valid JSON (" + stream.parseError() + ")");
  }
  if (!p.object) r.fail("", "expected an image object, found " + Reader::kind(p.notObject));

  // The checks and their order are those of the tree reader.
  if (!p.name) r.fail("", "missing field \"name\"");
  const std::string name = r.text(*p.name, "name");
  if (!p.dataType) r.fail("", "missing field \"dataType\"");
  const std::int32_t dataType = r.integer<std::int32_t>(
      *p.dataType, "dataType", std::numeric_limits<std::int32_t>::min(),
      static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max()), "a data type code");
  if (dataTypeSize(dataType) == 0)
    r.fail("dataType", "unknown data type " + std::to_string(dataType));

  if (!p.dimensions) r.fail("", "missing field \"dimensions\"");
  const Json &dims = *p.dimensions;
  if (!dims.is_array() || dims.empty())
    r.fail("dimensions", "expected an array of one object per dimension");
  if (!p.data) r.fail("", "missing field \"data\"");
  DataResult &data = *p.data;
  if (!data.array)
    r.fail("data", "expected an array of values, found " + Reader::kind(data.notArray));

  const auto [sizes, count, overflow] = readDeclaredSizes(r, dims);
  if (overflow || count != data.count)
    r.fail("data", "holds " + std::to_string(data.count) + " values, the dimensions need " +
                       (overflow ? "more than 2^64" : std::to_string(count)));

  // The values read as they streamed serve when they were read as this
  // type; all of them were kept unless one was bad.
  const bool streamed = data.typed && data.type == dataType && (data.error || data.need >= count);
  std::unique_ptr<Image> image;
  if (streamed && !data.error && data.image && data.sizes == sizes) {
    image = std::move(data.image);
    image->name = name;
  } else {
    if (!streamed || data.error) {
      data.image.reset();
      std::vector<double>().swap(data.staged);
    }
    try {
      image = std::make_unique<Image>(name, dataType, sizes);
    } catch (const HostFailure &e) {
      r.fail("", e.what());
    }
    if (data.image)
      std::memcpy(image->data(), data.image->data(), image->byteSize());
    else
      for (std::size_t k = 0; k < data.staged.size(); ++k)
        image->setValue(static_cast<std::int64_t>(k), data.staged[k]);
    data.image.reset();
    std::vector<double>().swap(data.staged);
  }
  readCalibrations(r, dims, *image);
  if (p.intensityUnit) image->intensityUnit = r.text(*p.intensityUnit, "intensityUnit");

  if (!streamed) {
    // The data came before their type or sizes were known: read them again.
    in.clear();
    in.seekg(start);
    Parsed again;
    Stream stream(r, again, data.occurrence, &image);
    if (!in || !stream.parse(in) || !again.data || !again.data->image)
      r.fail("", "cannot read the file a second time");
    image = std::move(again.data->image);
    if (again.data->error) throw ImageFileError(*again.data->error);
  } else if (data.error) {
    throw ImageFileError(*data.error);
  }

  if (p.tagsNotObject) image->tags = readGroup(r, *p.tagsNotObject, false, "tags", 0);
  if (p.tags) {
    if (p.tags->error) throw ImageFileError(*p.tags->error);
    image->tags = std::move(p.tags->group);
  }
  return image;
}

// Values a chunk of text holds when the writers share the work.
constexpr std::int64_t kValuesPerChunk = 8192;

void writeJsonImage(const Image &image, const ByteSink &sink, int threads) {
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
  writeInOrder(out, image.count(), kValuesPerChunk, threads,
               [&image](NumberRun &run, std::int64_t i) {
                 char *p = run.room();
                 if (i > 0) *p++ = ',';
                 run.wrote(valueText(p, image, i, true));
               });
  t += "],\n  \"tags\": ";
  TagWriter(out).group(*image.tags, 2);
  t += "\n}\n";
  out.flush();
}

void writeCsvImage(const Image &image, const ByteSink &sink, int threads) {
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
  // A line a unit: its energy, then the value of every row.
  const std::int64_t linesPerChunk = std::max<std::int64_t>(1, kValuesPerChunk / (rows + 1));
  writeInOrder(out, channels, linesPerChunk, threads, [&](NumberRun &run, std::int64_t i) {
    const double energy =
        static_cast<double>(axis.origin) + static_cast<double>(i) * static_cast<double>(axis.scale);
    run.wrote(shortestText(run.room(), static_cast<float>(energy)));
    for (std::int64_t row = 0; row < rows; ++row) {
      char *p = run.room();
      *p++ = ',';
      run.wrote(valueText(p, image, row * channels + i, false));
    }
    char *p = run.room();
    *p++ = '\n';
    run.wrote(p);
  });
  out.flush();
}

namespace {

ByteSink streamSink(std::ostream &out) {
  return [&out](const char *bytes, std::size_t size) {
    out.write(bytes, static_cast<std::streamsize>(size));
  };
}

}  // namespace

void writeJsonImage(const Image &image, std::ostream &out, int threads) {
  writeJsonImage(image, streamSink(out), threads);
}

void writeCsvImage(const Image &image, std::ostream &out, int threads) {
  writeCsvImage(image, streamSink(out), threads);
}

}  // namespace quellix::standalone
