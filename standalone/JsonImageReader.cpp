#include <cmath>
#include <cstring>
#include <iterator>
#include <limits>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <unordered_map>
#include <vector>

#include "host/DMHostInterface.h"
#include "standalone/DataTypes.hpp"
#include "standalone/ImageFiles.hpp"
#include "standalone/JsonImageFields.hpp"

namespace quellix::standalone {

namespace jsonimage {

namespace {

// The JSON image reader follows nlohmann's SAX events with a stack of frames, one
// per open object or array it reads: the image, its data, each tag group,
// list and tag. Data go straight into the image's buffer, tags straight
// into the host's groups. What a file gets wrong is kept rather than
// thrown until the whole text has parsed, so that it fails as a reader of
// the whole tree (the tests' reference) does: a syntax error anywhere wins, a name given twice
// takes its last value (dropping an error of the first), and the error reported is the first the
// tree reader meets in its order of checks.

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
        if (!fitsFourBytes(x)) return false;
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
  bool parse_error(std::size_t, const std::string &, const Json::exception &e) {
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

std::unique_ptr<Image> readStreaming(std::istream &in, const std::string &nameForErrors) {
  const std::streampos start = in.tellg();
  if (start == std::streampos(-1)) {
    // The data may need a second pass over the text.
    std::istringstream copy(std::string(std::istreambuf_iterator<char>(in), {}));
    return readStreaming(copy, nameForErrors);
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
  const std::int32_t dataType = r.dataType(*p.dataType);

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

}  // namespace

}  // namespace jsonimage

std::unique_ptr<Image> readJsonImage(std::istream &in, const std::string &nameForErrors) {
  return jsonimage::readStreaming(in, nameForErrors);
}

}  // namespace quellix::standalone
