// Writing DM3/DM4 files: the image's own structure in DM's label order,
// the host's tags as they are. The structure is laid out in memory with
// the places of the image's values and of packed array tags left out; the
// file then goes to its sink piece by piece, those bytes straight from
// the image and the tags, so that writing costs no copy of the data.
#include <algorithm>
#include <cstring>
#include <fstream>
#include <limits>
#include <type_traits>

#include "standalone/dmfile/DMFile.hpp"
#include "standalone/dmfile/DMFormat.hpp"

namespace quellix::standalone {

namespace {

using namespace dm;

// Display kinds of DocumentObjectList: an image view and a line plot.
constexpr std::int32_t kImageDisplay = 1;
constexpr std::int32_t kLinePlotDisplay = 3;
// Annotation type of an image display, and the id shared by the display
// and the image's view.
constexpr std::int32_t kImageDisplayAnnotation = 20;
constexpr std::uint32_t kDisplayId = 8;

[[noreturn]] void refuse(const std::string &what) { throw DMFileError(what); }

// Where an entry's DM4 size word lies: its place among the laid-out bytes
// and in the file.
struct Entry {
  std::size_t at = 0;
  std::uint64_t inFile = 0;
};

// Bytes of the file that are not laid out but taken from where they lie:
// the image's values or a packed array's buffer, inserted before the
// laid-out byte `at`.
struct Splice {
  std::size_t at;
  std::uint64_t size;
  const TagArray *array;  // null for the image's values
};

class Writer {
 public:
  Writer(int version, const Image &image) : version_(version), image_(image) {}

  std::vector<unsigned char> &bytes() { return out_; }
  int version() const { return version_; }
  // The file's size so far.
  std::uint64_t position() const { return out_.size() + spliced_; }

  void bigEndian(std::uint64_t v, int n) {
    for (int i = n - 1; i >= 0; --i) out_.push_back(static_cast<unsigned char>(v >> (8 * i)));
  }
  void sizeWord(std::uint64_t v) { bigEndian(v, version_ == 3 ? 4 : 8); }
  void patchBigEndian(std::size_t at, std::uint64_t v, int n) {
    for (int i = n - 1; i >= 0; --i, ++at) out_[at] = static_cast<unsigned char>(v >> (8 * i));
  }

  // Values are written little-endian (byte order flag 1).
  template <typename T>
  void value(T v) {
    unsigned char b[sizeof(T)];
    std::memcpy(b, &v, sizeof v);
    if (!hostIsLittleEndian())
      for (std::size_t i = 0; i < sizeof(T) / 2; ++i) std::swap(b[i], b[sizeof(T) - 1 - i]);
    out_.insert(out_.end(), b, b + sizeof(T));
  }

  // `size` bytes of the image's values (array null) or of a packed array
  // at the current place.
  void splice(std::uint64_t size, const TagArray *array) {
    splices_.push_back(Splice{out_.size(), size, array});
    spliced_ += size;
  }

  // Starts an entry, one more of the open group's; its DM4 size word is
  // filled in by endEntry.
  Entry beginEntry(std::uint8_t kind, const std::string &label) {
    if (!open_.empty()) ++open_.back().entries;
    out_.push_back(kind);
    bigEndian(label.size(), 2);
    out_.insert(out_.end(), label.begin(), label.end());
    if (version_ == 3) return Entry{};
    const Entry entry{out_.size(), position()};
    sizeWord(0);
    return entry;
  }
  void endEntry(Entry entry) {
    if (version_ == 4) patchBigEndian(entry.at, position() - entry.inFile - 8, 8);
  }

  // A group's body: its flags and the count of the entries written into
  // it until it is closed.
  void openGroupBody(bool sorted) {
    out_.push_back(sorted ? 1 : 0);
    out_.push_back(0);
    open_.push_back(OpenGroup{out_.size(), 0});
    sizeWord(0);
  }
  void closeGroupBody() {
    patchBigEndian(open_.back().countAt, open_.back().entries, version_ == 3 ? 4 : 8);
    open_.pop_back();
  }
  Entry beginGroup(const std::string &label, bool sorted) {
    const Entry at = beginEntry(kGroupEntry, label);
    openGroupBody(sorted);
    return at;
  }
  void endGroup(Entry entry) {
    closeGroupBody();
    endEntry(entry);
  }

  Entry beginData(const std::string &label, const std::vector<std::uint64_t> &info) {
    const Entry at = beginEntry(kDataEntry, label);
    out_.insert(out_.end(), {'%', '%', '%', '%'});
    sizeWord(info.size());
    for (std::uint64_t word : info) sizeWord(word);
    return at;
  }

  template <typename T>
  void scalar(const std::string &label, std::uint32_t code, T v) {
    const Entry at = beginData(label, {code});
    value(v);
    endEntry(at);
  }
  void u32(const std::string &label, std::uint32_t v) { scalar(label, kUInt32, v); }
  void i32(const std::string &label, std::int32_t v) { scalar(label, kInt32, v); }
  void f32(const std::string &label, float v) { scalar(label, kFloat32, v); }
  void boolean(const std::string &label, bool v) {
    scalar(label, kBool, static_cast<std::uint8_t>(v ? 1 : 0));
  }

  // Text: UTF-16 code units, no terminator.
  void text(const std::string &label, const std::string &utf8) {
    const std::u16string units = utf16FromUtf8(utf8);
    const Entry at = beginData(label, {kArray, kUInt16, units.size()});
    for (char16_t u : units) value(static_cast<std::uint16_t>(u));
    endEntry(at);
  }

  // The whole file, in order, to `sink`.
  void emit(const ByteSink &sink) const;

 private:
  void emitValues(const ByteSink &sink) const;
  static void emitArray(const TagArray &array, const ByteSink &sink);

  // A group whose entries are being written: where its count goes.
  struct OpenGroup {
    std::size_t countAt;
    std::uint64_t entries;
  };

  int version_;
  const Image &image_;
  std::vector<unsigned char> out_;
  std::vector<OpenGroup> open_;
  std::vector<Splice> splices_;
  std::uint64_t spliced_ = 0;
};

// Pieces of reordered or byte-swapped values go out in blocks of this
// size.
constexpr std::size_t kBlockBytes = std::size_t{1} << 16;

void swapFields(unsigned char *p, std::size_t elements, const std::vector<TagType> &fields) {
  for (std::size_t i = 0; i < elements; ++i)
    for (TagType type : fields) {
      const int size = TagArray::simpleBytes(type);
      for (int a = 0, b = size - 1; a < b; ++a, --b) std::swap(p[a], p[b]);
      p += size;
    }
}

// A packed array's buffer goes out as it is, each field little-endian.
void Writer::emitArray(const TagArray &array, const ByteSink &sink) {
  const auto *bytes = array.data();
  const std::size_t size = array.size() * array.elementBytes();
  if (hostIsLittleEndian()) {
    sink(reinterpret_cast<const char *>(bytes), size);
    return;
  }
  const std::size_t perBlock = std::max<std::size_t>(1, kBlockBytes / array.elementBytes());
  std::vector<unsigned char> block;
  for (std::size_t first = 0; first < array.size(); first += perBlock) {
    const std::size_t n = std::min(perBlock, array.size() - first);
    const unsigned char *from = bytes + first * array.elementBytes();
    block.assign(from, from + n * array.elementBytes());
    swapFields(block.data(), n, array.fieldTypes());
    sink(reinterpret_cast<const char *>(block.data()), block.size());
  }
}

// The image's values: a spectrum image kept energy first (energy x X x Y)
// goes out X x Y x energy, as DM has it; every value little-endian.
void Writer::emitValues(const ByteSink &sink) const {
  const auto *in = static_cast<const unsigned char *>(image_.data());
  const std::size_t size = static_cast<std::size_t>(dataTypeSize(image_.dataType()));
  const bool reorder = image_.dimensions.size() == 3 && isSpectrumImage(image_);
  const bool swap = size > 1 && !hostIsLittleEndian();
  if (!reorder && !swap) {
    sink(reinterpret_cast<const char *>(in), image_.byteSize());
    return;
  }
  std::vector<unsigned char> block;
  block.reserve(kBlockBytes);
  const auto put = [&](const unsigned char *value) {
    block.insert(block.end(), value, value + size);
    if (swap) std::reverse(block.end() - static_cast<std::ptrdiff_t>(size), block.end());
    if (block.size() + size > kBlockBytes) {
      sink(reinterpret_cast<const char *>(block.data()), block.size());
      block.clear();
    }
  };
  if (reorder) {
    const std::int64_t nz = image_.dimensions[0].size, nx = image_.dimensions[1].size,
                       ny = image_.dimensions[2].size;
    for (std::int64_t z = 0; z < nz; ++z)
      for (std::int64_t y = 0; y < ny; ++y)
        for (std::int64_t x = 0; x < nx; ++x)
          put(in + static_cast<std::size_t>(z + nz * (x + nx * y)) * size);
  } else {
    for (std::int64_t i = 0; i < image_.count(); ++i) put(in + static_cast<std::size_t>(i) * size);
  }
  if (!block.empty()) sink(reinterpret_cast<const char *>(block.data()), block.size());
}

void Writer::emit(const ByteSink &sink) const {
  std::size_t from = 0;
  const auto laidOut = [&](std::size_t to) {
    if (to > from) sink(reinterpret_cast<const char *>(out_.data() + from), to - from);
    from = to;
  };
  for (const Splice &s : splices_) {
    laidOut(s.at);
    if (s.array)
      emitArray(*s.array, sink);
    else
      emitValues(sink);
  }
  laidOut(out_.size());
}

// ---------------------------------------------------------------- tags

std::string labelOf(const std::string &name, const std::string &path) {
  std::string label;
  if (!windows1252FromUtf8(name, label))
    refuse("tag \"" + path + "\": the name has a character that DM labels (Windows-1252) lack");
  if (label.size() > 0xFFFF) refuse("tag \"" + path + "\": the name is too long for a DM label");
  return label;
}

template <typename Int, typename Held>
Int checkedInteger(Held v, const std::string &path, TagType type) {
  bool fits =
      static_cast<std::uint64_t>(v) <= static_cast<std::uint64_t>(std::numeric_limits<Int>::max());
  if constexpr (std::is_signed<Held>::value) {
    if (v < 0)
      fits = std::is_signed<Int>::value &&
             v >= static_cast<std::int64_t>(std::numeric_limits<Int>::min());
  }
  if (!fits)
    refuse("tag \"" + path + "\": value " + std::to_string(v) + " does not fit a " +
           tagTypeName(type));
  return static_cast<Int>(v);
}

// The value bytes of a simple tag in the DM type `code`.
void simpleValue(Writer &w, const TagValue &tag, std::uint32_t code, const std::string &path) {
  const auto mismatch = [&]() {
    refuse("tag \"" + path + "\": its " + tagTypeName(tag.type) + " value is of another kind");
  };
  if (code == kFloat32 || code == kFloat64) {
    const auto *d = std::get_if<double>(&tag.value);
    if (!d) mismatch();
    if (code == kFloat32)
      w.value(static_cast<float>(*d));
    else
      w.value(*d);
    return;
  }
  const auto integer = [&](auto v) {
    switch (code) {
      case kInt16:
        w.value(checkedInteger<std::int16_t>(v, path, tag.type));
        break;
      case kInt32:
        w.value(checkedInteger<std::int32_t>(v, path, tag.type));
        break;
      case kInt64:
        w.value(checkedInteger<std::int64_t>(v, path, tag.type));
        break;
      case kInt8:
        w.value(checkedInteger<std::int8_t>(v, path, tag.type));
        break;
      case kUInt16:
        w.value(checkedInteger<std::uint16_t>(v, path, tag.type));
        break;
      case kUInt32:
        w.value(checkedInteger<std::uint32_t>(v, path, tag.type));
        break;
      case kUInt64:
        w.value(checkedInteger<std::uint64_t>(v, path, tag.type));
        break;
      case kUInt8:
        w.value(checkedInteger<std::uint8_t>(v, path, tag.type));
        break;
      default:
        w.value(static_cast<std::uint8_t>(v != 0 ? 1 : 0));
        break;  // kBool
    }
  };
  if (const auto *i = std::get_if<std::int64_t>(&tag.value))
    integer(*i);
  else if (const auto *u = std::get_if<std::uint64_t>(&tag.value))
    integer(*u);
  else
    mismatch();
}

// The simple codes of a struct's fields.
std::vector<std::uint32_t> structCodes(const TagValue &tag, const std::string &path) {
  std::vector<std::uint32_t> codes;
  const auto &fields = std::get<TagGroupPtr>(tag.value)->tags();
  if (fields.empty()) refuse("tag \"" + path + "\": a struct needs at least one field");
  for (const auto &field : fields) {
    const std::uint32_t code = codeOfTagType(field.value.type);
    if (code == 0)
      refuse("tag \"" + path + "\": a struct field of type " + tagTypeName(field.value.type) +
             " is not a simple value");
    codes.push_back(code);
  }
  return codes;
}

void structValue(Writer &w, const TagValue &tag, const std::string &path) {
  for (const auto &field : std::get<TagGroupPtr>(tag.value)->tags())
    simpleValue(w, field.value, codeOfTagType(field.value.type), path);
}

std::vector<std::uint64_t> structInfo(const std::vector<std::uint32_t> &codes) {
  std::vector<std::uint64_t> info = {kStruct, 0, codes.size()};
  for (std::uint32_t code : codes) info.insert(info.end(), {0, code});
  return info;
}

bool holdsGroup(const TagValue &tag) { return std::get_if<TagGroupPtr>(&tag.value) != nullptr; }

// An array's elements are simple values of one type or structs of one
// layout; an empty array keeps no element type and is written as bytes.
void writeEmptyArray(Writer &w, const std::string &label) {
  w.endEntry(w.beginData(label, {kArray, kUInt8, 0}));
}

// A packed array's buffer goes out as it is, each field little-endian.
void writePackedArray(Writer &w, const std::string &label, const TagArray &array) {
  if (array.size() == 0) {
    writeEmptyArray(w, label);
    return;
  }
  std::vector<std::uint32_t> codes;
  for (TagType type : array.fieldTypes()) codes.push_back(codeOfTagType(type));
  std::vector<std::uint64_t> info;
  if (array.ofStructs()) {
    info = structInfo(codes);
    info.insert(info.begin(), kArray);
    info.push_back(array.size());
  } else {
    info = {kArray, codes.front(), array.size()};
  }
  const Entry at = w.beginData(label, info);
  w.splice(array.size() * array.elementBytes(), &array);
  w.endEntry(at);
}

void writeArray(Writer &w, const std::string &label, const TagValue &tag, const std::string &path) {
  if (const auto *packed = std::get_if<TagArrayPtr>(&tag.value)) {
    if (!*packed) refuse("tag \"" + path + "\": its array holds no elements");
    writePackedArray(w, label, **packed);
    return;
  }
  const auto &elements = std::get<TagGroupPtr>(tag.value)->tags();
  if (elements.empty()) {
    writeEmptyArray(w, label);
    return;
  }
  const TagType type = elements.front().value.type;
  for (const auto &e : elements)
    if (e.value.type != type)
      refuse("tag \"" + path + "\": an array's elements are of different types");
  if (type == TagType::Struct) {
    std::vector<std::uint32_t> codes;
    for (const auto &e : elements) {
      if (!holdsGroup(e.value)) refuse("tag \"" + path + "\": an array struct holds no fields");
      const auto c = structCodes(e.value, path);
      if (!codes.empty() && c != codes)
        refuse("tag \"" + path + "\": an array's structs differ in layout");
      codes = c;
    }
    std::vector<std::uint64_t> info = structInfo(codes);
    info.insert(info.begin(), kArray);
    info.push_back(elements.size());
    const Entry at = w.beginData(label, info);
    for (const auto &e : elements) structValue(w, e.value, path);
    w.endEntry(at);
    return;
  }
  const std::uint32_t code = codeOfTagType(type);
  if (code == 0)
    refuse("tag \"" + path + "\": an array of " + tagTypeName(type) + " values cannot be saved");
  const Entry at = w.beginData(label, {kArray, code, elements.size()});
  for (const auto &e : elements) simpleValue(w, e.value, code, path);
  w.endEntry(at);
}

void writeTagGroupBody(Writer &w, const TagGroup &group, const std::string &path, int depth,
                       const TagGroup *insertion);

void writeTag(Writer &w, const Tag &tag, const std::string &path, int depth) {
  const std::string label = labelOf(tag.name, path);
  const TagValue &v = tag.value;
  switch (v.type) {
    case TagType::String: {
      const auto *s = std::get_if<std::string>(&v.value);
      if (!s) refuse("tag \"" + path + "\": its string value is not text");
      w.text(label, *s);
      return;
    }
    case TagType::Group:
    case TagType::List: {
      if (!holdsGroup(v)) refuse("tag \"" + path + "\": its group holds no tags");
      const TagGroup &group = *std::get<TagGroupPtr>(v.value);
      const Entry at = w.beginGroup(label, !group.isList());
      writeTagGroupBody(w, group, path, depth + 1, nullptr);
      w.endGroup(at);
      return;
    }
    case TagType::Array:
      if (!holdsGroup(v) && !std::holds_alternative<TagArrayPtr>(v.value))
        refuse("tag \"" + path + "\": its array holds no elements");
      writeArray(w, label, v, path);
      return;
    case TagType::Struct: {
      if (!holdsGroup(v)) refuse("tag \"" + path + "\": its struct holds no fields");
      const Entry at = w.beginData(label, structInfo(structCodes(v, path)));
      structValue(w, v, path);
      w.endEntry(at);
      return;
    }
    default: {
      const std::uint32_t code = codeOfTagType(v.type);
      const Entry at = w.beginData(label, {code});
      simpleValue(w, v, code, path);
      w.endEntry(at);
    }
  }
}

// The entries of a group body: a group's tags, or a list's entries.
// `insertion` (a group named "Meta Data") goes before the first tag that
// DM's order puts after it.
void writeTagGroupBody(Writer &w, const TagGroup &group, const std::string &path, int depth,
                       const TagGroup *insertion) {
  if (depth > kMaxNesting - kImageTagsDepth)
    refuse("tag \"" + path + "\": groups nested deeper than " +
           std::to_string(kMaxNesting - kImageTagsDepth));
  const auto &tags = group.tags();
  const std::string prefix = path.empty() ? "" : path + ":";
  const auto writeInsertion = [&]() {
    const Entry at = w.beginGroup("Meta Data", true);
    writeTagGroupBody(w, *insertion, prefix + "Meta Data", depth + 1, nullptr);
    w.endGroup(at);
    insertion = nullptr;
  };
  for (std::size_t i = 0; i < tags.size(); ++i) {
    if (insertion && labelLess("Meta Data", tags[i].name)) writeInsertion();
    const std::string name = tags[i].name.empty() ? "[" + std::to_string(i) + "]" : tags[i].name;
    writeTag(w, tags[i], prefix + name, depth);
  }
  if (insertion) writeInsertion();
}

// --------------------------------------------------------------- image

bool hasGroup(const Image &image, const char *name) {
  const Tag *tag = image.tags->find(name);
  return tag && tag->value.type == TagType::Group;
}

// What kind of signal the image holds, for readers, unless the image
// already says: 1-D spectra; the series import's 2-D line profiles
// (energy along dimension 0, with "SI" and "DataBar" groups); X-rays for
// an image with an "EDS" group.
TagGroupPtr signalDescription(const Image &image) {
  if (image.tags->find("Meta Data")) return nullptr;
  auto description = TagGroup::make();
  if (image.dimensions.size() == 1)
    description->tags().push_back(Tag{"Format", TagValue::string("Spectrum")});
  else if (image.dimensions.size() == 2 && hasGroup(image, "SI") && hasGroup(image, "DataBar"))
    description->tags().push_back(Tag{"Format", TagValue::string("Spectrum image")});
  if (hasGroup(image, "EDS"))
    description->tags().push_back(Tag{"Signal", TagValue::string("X-ray")});
  return description->tags().empty() ? nullptr : description;
}

// The file's dimensions as indices of the image's: a spectrum image kept
// energy first (energy x X x Y) is stored X x Y x energy, as DM has it.
std::vector<std::size_t> fileOrder(const Image &image) {
  if (image.dimensions.size() == 3 && isSpectrumImage(image)) return {1, 2, 0};
  std::vector<std::size_t> order(image.dimensions.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  return order;
}

void writeCalibration(Writer &w, const std::string &label, float origin, float scale,
                      const std::string &unit) {
  // The file keeps the channel of the axis's zero, the host the value at
  // channel 0.
  const double zeroChannel = scale != 0.0f ? -static_cast<double>(origin) / scale + 0.0 : 0.0;
  const Entry at = w.beginGroup(label, true);
  w.f32("Origin", static_cast<float>(zeroChannel));
  w.f32("Scale", scale);
  w.text("Units", unit);
  w.endGroup(at);
}

void writeCalibrations(Writer &w, const Image &image, const std::vector<std::size_t> &order) {
  const Entry at = w.beginGroup("Calibrations", true);
  writeCalibration(w, "Brightness", 0.0f, 1.0f, image.intensityUnit);
  const Entry dims = w.beginGroup("Dimension", false);
  for (std::size_t i : order) {
    const Dimension &d = image.dimensions[i];
    writeCalibration(w, "", d.origin, d.scale, d.unit);
  }
  w.endGroup(dims);
  w.boolean("DisplayCalibratedUnits", true);
  w.endGroup(at);
}

void writePixels(Writer &w, const Image &image) {
  const std::uint64_t count = static_cast<std::uint64_t>(image.count());
  if (w.version() == 3 && count > std::numeric_limits<std::uint32_t>::max())
    refuse("image of " + std::to_string(count) + " values is too large for a DM3 file");
  const Entry at = w.beginData("Data", {kArray, pixelCodeOfDataType(image.dataType()), count});
  w.splice(image.byteSize(), nullptr);
  w.endEntry(at);
}

void writeImageData(Writer &w, const Image &image) {
  const std::vector<std::size_t> order = fileOrder(image);
  const Entry at = w.beginGroup("ImageData", true);
  writeCalibrations(w, image, order);
  writePixels(w, image);
  w.u32("DataType", static_cast<std::uint32_t>(image.dataType()));
  const Entry dims = w.beginGroup("Dimensions", false);
  for (std::size_t i : order) {
    const std::int64_t size = image.dimensions[i].size;
    if (size > std::numeric_limits<std::uint32_t>::max())
      refuse("dimension of " + std::to_string(size) + " values is too large for a DM file");
    w.u32("", static_cast<std::uint32_t>(size));
  }
  w.endGroup(dims);
  w.u32("PixelDepth", static_cast<std::uint32_t>(dataTypeSize(image.dataType())));
  w.endGroup(at);
}

// Readers ignore the image's UniqueID; it is made from the name and shape
// (FNV-1a) so that the same image always gives the same file.
std::uint32_t uniqueIdSeed(const Image &image) {
  std::uint32_t h = 2166136261u;                                        // FNV-1a offset basis
  const auto mix = [&h](unsigned char b) { h = (h ^ b) * 16777619u; };  // FNV prime 2^24 + 403
  for (char c : image.name) mix(static_cast<unsigned char>(c));
  for (const auto &d : image.dimensions)
    for (int i = 0; i < 8; ++i) mix(static_cast<unsigned char>(d.size >> (8 * i)));
  mix(static_cast<unsigned char>(image.dataType()));
  return h;
}

void writeImage(Writer &w, const Image &image) {
  const Entry at = w.beginGroup("", true);
  writeImageData(w, image);
  const TagGroupPtr description = signalDescription(image);
  const Entry tags = w.beginGroup("ImageTags", true);
  writeTagGroupBody(w, *image.tags, "", 0, description.get());
  w.endGroup(tags);
  w.text("Name", image.name);
  const Entry id = w.beginGroup("UniqueID", false);
  const std::uint32_t seed = uniqueIdSeed(image);
  for (std::uint32_t k = 0; k < 4; ++k) w.u32("", seed ^ (k * 0x9E3779B9u));  // 2^32 / golden ratio
  w.endGroup(id);
  w.endGroup(at);
}

// The root: the image, its display and its source, in DM's label order.
void writeRoot(Writer &w, const Image &image) {
  w.openGroupBody(true);

  Entry list = w.beginGroup("DocumentObjectList", false);
  Entry entry = w.beginGroup("", true);
  w.i32("AnnotationType", kImageDisplayAnnotation);
  w.i32("ImageDisplayType", image.dimensions.size() == 1 ? kLinePlotDisplay : kImageDisplay);
  w.u32("ImageSource", 0);
  w.u32("UniqueID", kDisplayId);
  w.endGroup(entry);
  w.endGroup(list);

  Entry behavior = w.beginGroup("Image Behavior", true);
  w.u32("ViewDisplayID", kDisplayId);
  w.endGroup(behavior);

  list = w.beginGroup("ImageList", false);
  writeImage(w, image);
  w.endGroup(list);

  list = w.beginGroup("ImageSourceList", false);
  entry = w.beginGroup("", true);
  w.text("ClassName", "ImageSource:Simple");
  const Entry id = w.beginGroup("Id", false);
  w.u32("", 0);
  w.endGroup(id);
  w.u32("ImageRef", 0);
  w.endGroup(entry);
  w.endGroup(list);

  w.boolean("InImageMode", true);
  w.closeGroupBody();
}

}  // namespace

namespace {

// The file laid out, its values left where they lie.
void layOut(Writer &w, const Image &image, int version) {
  w.bigEndian(static_cast<std::uint64_t>(version), 4);
  const std::size_t lengthAt = w.bytes().size();
  w.sizeWord(0);
  w.bigEndian(1, 4);  // byte order of values: little-endian
  const std::uint64_t rootStart = w.position();
  writeRoot(w, image);
  const std::uint64_t rootLength = w.position() - rootStart;
  if (version == 3 && rootLength > std::numeric_limits<std::uint32_t>::max())
    refuse("image of " + std::to_string(image.byteSize()) + " bytes is too large for a DM3 file");
  w.patchBigEndian(lengthAt, rootLength, version == 3 ? 4 : 8);
  w.bytes().insert(w.bytes().end(), 8, 0);
}

void checkVersion(int version) {
  if (version != 3 && version != 4)
    refuse("DM file version " + std::to_string(version) + ": only 3 and 4 are written");
}

}  // namespace

void writeDM(const Image &image, int version, const ByteSink &sink) {
  checkVersion(version);
  Writer w(version, image);
  layOut(w, image, version);
  w.emit(sink);
}

std::vector<unsigned char> writeDMBytes(const Image &image, int version) {
  checkVersion(version);
  Writer w(version, image);
  layOut(w, image, version);
  std::vector<unsigned char> bytes;
  bytes.reserve(static_cast<std::size_t>(w.position()));
  w.emit([&bytes](const char *piece, std::size_t size) {
    bytes.insert(bytes.end(), piece, piece + size);
  });
  return bytes;
}

void writeDMFile(const Image &image, const std::string &path, int version) {
  checkVersion(version);
  Writer w(version, image);
  layOut(w, image, version);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) refuse(path + ": cannot create the file");
  w.emit([&out](const char *piece, std::size_t size) {
    out.write(piece, static_cast<std::streamsize>(size));
  });
  out.close();
  if (!out) refuse(path + ": cannot write the file");
}

}  // namespace quellix::standalone
