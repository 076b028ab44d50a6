#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "standalone/ImageFiles.hpp"
#include "standalone/ImageText.hpp"
#include "standalone/NumberText.hpp"

namespace quellix::standalone {

namespace {

using Json = nlohmann::ordered_json;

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
        appendJsonReal(out_, static_cast<float>(*d));
      else
        appendJsonReal(out_, *d);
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

// The JSON text of a real, as the writers' value text takes it.
struct JsonReal {
  template <typename Real>
  char *operator()(char *out, Real x) const {
    return jsonRealText(out, x);
  }
};

}  // namespace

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
    appendJsonReal(t, dim.origin);
    t += ",\"scale\":";
    appendJsonReal(t, dim.scale);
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
                 run.wrote(valueText(p, image, i, JsonReal{}));
               });
  t += "],\n  \"tags\": ";
  TagWriter(out).group(*image.tags, 2);
  t += "\n}\n";
  out.flush();
}

void writeJsonImage(const Image &image, std::ostream &out, int threads) {
  writeJsonImage(image, streamSink(out), threads);
}

}  // namespace quellix::standalone
