// Reading DM3/DM4 files: the bytes are parsed into a tree of entries
// (values left in place), then the first real image is taken from it.
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <set>

#include "host/DMHostInterface.h"
#include "standalone/dmfile/DMFile.hpp"
#include "standalone/dmfile/DMFormat.hpp"

namespace quellix::standalone {

namespace {

using namespace dm;

// Bounds on the info words of one value (real files: at most 19 words and
// 8 struct fields).
constexpr std::uint64_t kMaxStructFields = 64;
// The longest form is an array of structs: 5 fixed words plus a name length and a code per field.
// With 64 fields that makes 5 + 2 * 64 = 133, so parseData refuses a larger count before it
// allocates the word list.
constexpr std::uint64_t kMaxInfoWords = 5 + 2 * kMaxStructFields;
// Smallest entry (an empty DM3 group: kind, label length, two flags and
// its count), to refuse impossible counts before reading them.
constexpr std::uint64_t kMinEntryBytes = 1 + 2 + 1 + 1 + 4;

// How a data entry's value is laid out, from its info words.
struct Layout {
  enum Kind { Simple, Struct, Array, StructArray } kind = Simple;
  std::uint32_t code = 0;             // Simple and Array: the element code
  std::vector<std::uint32_t> fields;  // Struct and StructArray: field codes
  std::uint64_t count = 1;            // elements (1 unless an array)
  std::size_t elementSize = 0;        // bytes of one element
};

// One entry of the tree. A data entry records where its value starts and how it is laid out, not
// the value itself, so the byte buffer must outlive the tree's use. For a group, layout keeps its
// defaults, which look like a Simple value; test group before reading layout or valueOffset.
struct Node {
  std::size_t offset = 0;  // first byte of the entry
  std::string label;       // as stored (Windows-1252)
  bool group = false;
  bool sorted = false;
  std::vector<Node> children;
  Layout layout;
  std::size_t valueOffset = 0;

  // With duplicate labels the first one wins. The pointer goes into the children vector, so it
  // holds as long as that vector is not changed; null means no such label.
  const Node *child(const char *name) const {
    for (const auto &c : children)
      if (c.label == name) return &c;
    return nullptr;
  }
  // A data entry found under this label counts as absent. Since child stops at the first match, a
  // group that follows a data entry of the same label is not found either.
  const Node *childGroup(const char *name) const {
    const Node *c = child(name);
    return c && c->group ? c : nullptr;
  }
};

class Parser {
 public:
  Parser(const unsigned char *bytes, std::size_t size, const std::string &source)
      : bytes_(bytes), size_(size), source_(source) {}

  [[noreturn]] void fail(std::size_t offset, const std::string &what) const {
    throw DMFileError(source_ + ": at byte " + std::to_string(offset) + ": " + what);
  }

  // Parses header and tree in one forward pass. The root has no entry header of its own, so its
  // body is read directly, at depth 0. The position must land exactly on end_, which readHeader
  // has set 8 bytes before the end of the buffer.
  Node parseFile() {
    readHeader();
    Node root;
    root.group = true;
    parseGroupBody(root, 0);
    if (pos_ != end_)
      fail(pos_, "the root group ends " + std::to_string(size_ - pos_) +
                     " bytes before the end of the file; 8 are expected");
    return root;
  }

  int version() const { return version_; }
  bool littleEndian() const { return little_; }
  const unsigned char *bytes() const { return bytes_; }

 private:
  // Sets version_, end_ and little_, on which the later reads depend. The order matters: version_
  // must be known before sizeWord, whose width follows from it, and end_ starts at the full size
  // so that the version word itself can be bounds-checked.
  void readHeader() {
    if (size_ < 4) fail(0, "too short for a DM file header");
    pos_ = 0;
    end_ = size_;
    const std::uint64_t version = u32();
    if (version != 3 && version != 4)
      fail(0, "version " + std::to_string(version) + " is not 3 or 4: not a DM3 or DM4 file");
    version_ = static_cast<int>(version);
    // The header is the version (4), the length (4 in DM3, 8 in DM4) and the byte order (4), hence
    // 12 or 16 bytes. With the 8 closing bytes a DM3 file needs at least 20, and the subtraction
    // for end_ below cannot wrap.
    const std::size_t header = version_ == 3 ? 12 : 16;
    if (size_ < header + 8) fail(0, "too short for a DM" + std::to_string(version_) + " file");
    end_ = size_ - 8;  // the root group is followed by 8 zero bytes
    sizeWord();        // the length field, which no reader trusts
    const std::size_t flagAt = pos_;
    const std::uint32_t order = u32();
    if (order > 1) fail(flagAt, "byte order " + std::to_string(order) + " is not 0 or 1");
    little_ = order == 1;
  }

  // Compares with the bytes left instead of computing pos_ + n, which could wrap for a huge n from
  // a DM4 size word. This relies on pos_ never passing end_, so anything that advances pos_ must
  // be checked first.
  void need(std::uint64_t n, const char *what) {
    if (n > end_ - pos_)
      fail(pos_, std::string(what) + " of " + std::to_string(n) + " bytes runs past the end (" +
                     std::to_string(end_ - pos_) + " left)");
  }
  // Structure words (kinds, lengths, counts, info words) are big-endian whatever the byte order
  // flag says; that flag applies to values. The bytes 00 00 01 02 give 258. The position moves
  // after the bounds check has passed.
  std::uint64_t bigEndian(int n, const char *what) {
    need(static_cast<std::uint64_t>(n), what);
    std::uint64_t v = 0;
    for (int i = 0; i < n; ++i) v = (v << 8) | bytes_[pos_ + i];
    pos_ += n;
    return v;
  }
  std::uint8_t u8() { return static_cast<std::uint8_t>(bigEndian(1, "a byte")); }
  std::uint32_t u32() { return static_cast<std::uint32_t>(bigEndian(4, "a 4-byte word")); }
  // Counts and sizes: 4 bytes in DM3, 8 in DM4.
  std::uint64_t sizeWord() { return bigEndian(version_ == 3 ? 4 : 8, "a size word"); }

  // Reads flags, count and entries, recursing through parseEntry. The depth grows by one per
  // nested group, and the limit keeps a crafted or damaged file from exhausting the call stack,
  // both here and in later walks over the tree.
  void parseGroupBody(Node &group, int depth) {
    if (depth > kMaxNesting) fail(pos_, "groups nested deeper than " + std::to_string(kMaxNesting));
    group.sorted = u8() != 0;
    u8();  // "open", always 0 and of no use to a reader
    const std::size_t countAt = pos_;
    const std::uint64_t count = sizeWord();
    // The division gives the largest count that could fit: with 90 bytes left, at most 90 / 9 = 10
    // entries. It is an early refusal; the entries still have their own bounds checks.
    if (count > (end_ - pos_) / kMinEntryBytes)
      fail(countAt, "a group of " + std::to_string(count) + " entries cannot fit in the " +
                        std::to_string(end_ - pos_) + " bytes left");
    for (std::uint64_t i = 0; i < count; ++i) {
      group.children.emplace_back();
      parseEntry(group.children.back(), depth + 1);
    }
  }

  // Reads kind, label and, in DM4, the size of what follows, then hands over to the group or data
  // parser. The node is filled in place, inside its parent's vector; the parent adds no sibling
  // until this call returns, so the reference stays valid.
  void parseEntry(Node &node, int depth) {
    node.offset = pos_;
    const std::uint8_t kind = u8();
    if (kind != kGroupEntry && kind != kDataEntry)
      fail(node.offset,
           "unknown entry kind " + std::to_string(kind) + " (20 for a group, 21 for data)");
    const std::uint64_t labelLength = bigEndian(2, "a label length");
    need(labelLength, "a label");
    node.label.assign(reinterpret_cast<const char *>(bytes_ + pos_),
                      static_cast<std::size_t>(labelLength));
    pos_ += static_cast<std::size_t>(labelLength);

    // DM4 entries nest their limits: end_ shrinks to this entry's end while its content is parsed
    // and is put back afterwards. As the size was checked against the outer end_, an inner entry
    // cannot reach beyond its parent. DM3 has no size word and keeps the one limit throughout.
    const std::size_t outerEnd = end_;
    std::size_t entryEnd = 0;
    if (version_ == 4) {
      const std::uint64_t size = sizeWord();
      need(size, "an entry");
      entryEnd = pos_ + static_cast<std::size_t>(size);
      end_ = entryEnd;  // the entry's content must lie within its size
    }
    node.group = kind == kGroupEntry;
    if (node.group)
      parseGroupBody(node, depth);
    else
      parseData(node);
    if (version_ == 4) {
      // Reads are bounded by end_, so pos_ can fall short of entryEnd but not pass it, and the
      // subtraction in the message cannot wrap.
      if (pos_ != entryEnd)
        fail(node.offset, "the entry's size is " + std::to_string(entryEnd - pos_) +
                              " bytes more than its content");
      end_ = outerEnd;
    }
  }

  // Reads the mark, the number of info words and the words themselves, then steps over the value
  // after checking that it fits. Later readers can therefore use valueOffset and layout without
  // bounds checks of their own.
  void parseData(Node &node) {
    need(4, "the %%%% mark");
    if (std::memcmp(bytes_ + pos_, "%%%%", 4) != 0) fail(pos_, "expected %%%% before a value");
    pos_ += 4;
    const std::size_t infoAt = pos_;
    const std::uint64_t k = sizeWord();
    if (k == 0 || k > kMaxInfoWords)
      fail(infoAt,
           std::to_string(k) + " info words: expected 1 to " + std::to_string(kMaxInfoWords));
    std::vector<std::uint64_t> info(static_cast<std::size_t>(k));
    for (auto &word : info) word = sizeWord();
    node.layout = layoutOf(info, infoAt);
    const Layout &layout = node.layout;
    // Dividing the space left avoids the product count * elementSize, which could overflow for a
    // large count. The divisor is not zero, since layoutOf accepts simple codes of nonzero size
    // and structs of at least one field. A count of 0 passes and takes no bytes.
    if (layout.count > (end_ - pos_) / layout.elementSize)
      fail(pos_, "a value of " + std::to_string(layout.count) + " elements of " +
                     std::to_string(layout.elementSize) + " bytes runs past the end (" +
                     std::to_string(end_ - pos_) + " bytes left)");
    node.valueOffset = pos_;
    pos_ += static_cast<std::size_t>(layout.count) * layout.elementSize;
  }

  // The range test is needed besides the size lookup because the lookup sees just the low 32 bits:
  // a DM4 word of 0x100000002 would otherwise pass for code 2.
  std::uint32_t simpleCode(std::uint64_t word, std::size_t at) const {
    if (simpleSize(static_cast<std::uint32_t>(word)) == 0 || word > 0xFF)
      fail(at, "type code " + std::to_string(word) + " is not a simple type");
    return static_cast<std::uint32_t>(word);
  }

  // Must run before the count enters any arithmetic or indexing: the bound keeps 2 * f from
  // overflowing, and the lower limit of 1 keeps a struct's element size above zero.
  std::size_t structFieldCount(std::uint64_t f, std::size_t infoAt) const {
    if (f == 0 || f > kMaxStructFields)
      fail(infoAt, "a struct of " + std::to_string(f) + " fields: expected 1 to " +
                       std::to_string(kMaxStructFields));
    return static_cast<std::size_t>(f);
  }

  // The field codes of a struct whose field count is info[countAt]; each
  // follows a (zero) name length.
  void structFields(const std::vector<std::uint64_t> &info, std::size_t countAt, std::size_t infoAt,
                    Layout &layout) const {
    // For a plain struct countAt is 2, so the name lengths sit at info[3], info[5] and so on, and
    // the codes at info[4], info[6] and so on. The caller must already have checked the number of
    // words, as the indexing here is unchecked.
    const std::size_t f = structFieldCount(info[countAt], infoAt);
    layout.elementSize = 0;
    for (std::size_t i = 0; i < f; ++i) {
      const std::uint32_t code = simpleCode(info[countAt + 2 + 2 * i], infoAt);
      layout.fields.push_back(code);
      layout.elementSize += static_cast<std::size_t>(simpleSize(code));
    }
  }

  // Turns the info words into a Layout. The word count must match the type exactly, and it is
  // checked before the words it covers are read. Errors are reported at infoAt, the place of the
  // word count, rather than at the single bad word.
  Layout layoutOf(const std::vector<std::uint64_t> &info, std::size_t infoAt) const {
    Layout layout;
    const std::size_t k = info.size();
    const auto expectWords = [&](std::size_t words) {
      if (k != words)
        fail(infoAt, std::to_string(k) + " info words for type " + std::to_string(info[0]) +
                         ", expected " + std::to_string(words));
    };
    const std::uint64_t type = info[0];
    if (type <= 0xFF && simpleSize(static_cast<std::uint32_t>(type)) != 0) {
      expectWords(1);
      layout.code = static_cast<std::uint32_t>(type);
      layout.elementSize = static_cast<std::size_t>(simpleSize(layout.code));
    } else if (type == kStruct) {
      // With fewer than 3 words this call must fail, which protects the read of info[2] below. The
      // exact count, which depends on the number of fields, can be checked only after that.
      if (k < 3) expectWords(3);
      layout.kind = Layout::Struct;
      expectWords(3 + 2 * structFieldCount(info[2], infoAt));
      structFields(info, 2, infoAt, layout);
    } else if (type == kArray) {
      if (k < 3) expectWords(3);
      if (info[1] == kStruct) {
        if (k < 5) expectWords(5);
        layout.kind = Layout::StructArray;
        const std::size_t f = structFieldCount(info[3], infoAt);
        expectWords(5 + 2 * f);
        structFields(info, 3, infoAt, layout);
        // The element count comes after the field pairs. A struct of 2 fields takes 5 + 2 * 2 = 9
        // words, with the codes at info[5] and info[7] and the count at info[8].
        layout.count = info[4 + 2 * f];
      } else {
        expectWords(3);
        layout.kind = Layout::Array;
        layout.code = simpleCode(info[1], infoAt);
        layout.elementSize = static_cast<std::size_t>(simpleSize(layout.code));
        layout.count = info[2];
      }
    } else if (type == kString) {
      fail(infoAt, "string values (type 18) are not read");
    } else {
      fail(infoAt, "unknown type code " + std::to_string(type));
    }
    return layout;
  }

  const unsigned char *bytes_;
  std::size_t size_;
  // Held by reference, so the string given to the constructor must outlive the parser and the
  // ImageReader, which reports its errors through it.
  const std::string &source_;
  std::size_t pos_ = 0;
  // The limit for reads: the whole buffer during the first header checks, then the end of the root
  // group, and in DM4 the end of the innermost open entry.
  std::size_t end_ = 0;
  int version_ = 0;
  // Byte order of the values, used by ImageReader; the parser itself does not consult it.
  bool little_ = true;
};

// Turns the parsed tree into the host's image.
class ImageReader {
 public:
  explicit ImageReader(const Parser &parser) : parser_(parser) {}

  // Works from checks to copies: type and dimensions are validated against Data before the image
  // is made, so that readPixels can copy by count alone. Calibrations go in while the image still
  // has the file's axis order, and energyFirst comes last because it moves them along with their
  // axes.
  std::unique_ptr<Image> read(const Node &root) {
    const Node &entry = imageEntry(root);
    const Node *imageData = entry.childGroup("ImageData");
    // Neither pointer can be null here: imageEntry returns an entry that has an ImageData group
    // with a Data entry that is not a group.
    const Node *data = imageData->child("Data");
    const Node *tagsNode = entry.childGroup("ImageTags");

    const std::int32_t dataType = hostDataType(*imageData, *data);
    std::vector<std::int64_t> sizes = dimensionSizes(*imageData, *data);
    std::string name;
    if (const Node *n = entry.child("Name")) name = text(*n, "Name");
    auto image = makeImage(name, dataType, sizes, entry);
    readPixels(*data, *image);
    readCalibrations(*imageData, *image);
    if (tagsNode) image->tags = tagGroup(*tagsNode);
    if (isSpectrumImage(*image) && sizes.size() == 3) energyFirst(*image);
    return image;
  }

 private:
  [[noreturn]] void fail(std::size_t offset, const std::string &what) const {
    parser_.fail(offset, what);
  }

  // ---------------------------------------------------------- values

  const unsigned char *at(std::size_t offset) const { return parser_.bytes() + offset; }

  // Gathers a value most significant byte first, walking backwards for a little-endian file. The
  // bytes 02 01 give 0x0102 = 258 there, and 0x0201 = 513 in a big-endian one.
  std::uint64_t rawValue(const unsigned char *p, int size) const {
    std::uint64_t v = 0;
    if (parser_.littleEndian())
      for (int i = size - 1; i >= 0; --i) v = (v << 8) | p[i];
    else
      for (int i = 0; i < size; ++i) v = (v << 8) | p[i];
    return v;
  }

  template <typename T>
  T load(const unsigned char *p) const {
    const std::uint64_t raw = rawValue(p, sizeof(T));
    T v;
    if (hostIsLittleEndian()) {
      std::memcpy(&v, &raw, sizeof v);
    } else {
      unsigned char b[sizeof(T)];
      for (std::size_t i = 0; i < sizeof(T); ++i) b[i] = static_cast<unsigned char>(raw >> (8 * i));
      std::memcpy(&v, b, sizeof v);
    }
    return v;
  }

  TagValue scalar(std::uint32_t code, const unsigned char *p) const {
    const TagType type = tagTypeOfCode(code);
    switch (code) {
      case kInt16:
        return TagValue::integer(load<std::int16_t>(p), type);
      case kInt32:
        return TagValue::integer(load<std::int32_t>(p), type);
      case kInt64:
        return TagValue::integer(load<std::int64_t>(p), type);
      case kInt8:
        return TagValue::integer(static_cast<std::int8_t>(p[0]), type);
      case kBool:
        return TagValue::integer(p[0] != 0 ? 1 : 0, type);
      case kUInt16:
        return TagValue::unsignedInteger(load<std::uint16_t>(p), type);
      case kUInt32:
        return TagValue::unsignedInteger(load<std::uint32_t>(p), type);
      case kUInt64:
        return TagValue::unsignedInteger(load<std::uint64_t>(p), type);
      case kUInt8:
        return TagValue::unsignedInteger(p[0], type);
      case kFloat32:
        return TagValue::real(load<float>(p), type);
      default:
        return TagValue::real(load<double>(p), type);  // kFloat64
    }
  }

  // Fields lie back to back without padding, so the pointer advances by the size of the code just
  // read. Field names are left empty.
  TagValue structValue(const std::vector<std::uint32_t> &fields, const unsigned char *p) const {
    auto list = TagGroup::make(true);
    for (std::uint32_t code : fields) {
      list->tags().push_back(Tag{"", scalar(code, p)});
      p += simpleSize(code);
    }
    return TagValue::structure(list);
  }

  // Takes 2 bytes per element from the value, so callers must first make sure that the entry is an
  // array of kUInt16.
  std::u16string units(const Node &node) const {
    std::u16string out(static_cast<std::size_t>(node.layout.count), u'\0');
    const unsigned char *p = at(node.valueOffset);
    for (auto &u : out) {
      u = static_cast<char16_t>(load<std::uint16_t>(p));
      p += 2;
    }
    return out;
  }

  static bool isText(const Node &node) {
    return !node.group && node.layout.kind == Layout::Array && node.layout.code == kUInt16;
  }

  // Name and units: text, where an unpaired surrogate becomes U+FFFD.
  std::string text(const Node &node, const char *what) const {
    if (!isText(node)) fail(node.offset, std::string(what) + " is not text");
    std::u16string u = units(node);
    std::string out;
    if (utf8FromUtf16(u, out)) return out;
    // Reached when the strict conversion fails. A valid pair is skipped as a whole, so a low
    // surrogate met here is unpaired: D83D DE00 stays as it is, while D83D 0041 becomes FFFD 0041.
    // The second conversion then has no lone surrogate to stumble on.
    for (std::size_t i = 0; i < u.size(); ++i) {
      const bool high = u[i] >= 0xD800 && u[i] < 0xDC00, low = u[i] >= 0xDC00 && u[i] < 0xE000;
      const bool paired = i + 1 < u.size() && u[i + 1] >= 0xDC00 && u[i + 1] < 0xE000;
      if (low || (high && !paired)) u[i] = u'\xFFFD';
      if (high && paired) ++i;
    }
    utf8FromUtf16(u, out);
    return out;
  }

  // Returns false for a missing entry, a group, or a value that is not simple, and leaves it to
  // the caller whether that is an error: imageEntry passes over it, the other callers fail.
  bool number(const Node *node, double &out) const {
    if (!node || node->group || node->layout.kind != Layout::Simple) return false;
    return scalar(node->layout.code, at(node->valueOffset)).asDouble(out);
  }

  TagValue tagValue(const Node &node) const {
    const Layout &layout = node.layout;
    const unsigned char *p = at(node.valueOffset);
    switch (layout.kind) {
      case Layout::Simple:
        return scalar(layout.code, p);
      case Layout::Struct:
        return structValue(layout.fields, p);
      case Layout::Array: {
        // An array of 16-bit unsigned values may be text or plain numbers, and the file does not
        // tell them apart. It is taken as a string if it converts as UTF-16; otherwise it falls
        // through to a numeric array, so that no element is altered.
        if (layout.code == kUInt16) {
          std::string s;
          if (utf8FromUtf16(units(node), s)) return TagValue::string(std::move(s));
        }
        return TagValue::array(packed(node, {layout.code}));
      }
      default:  // StructArray
        return TagValue::array(packed(node, layout.fields));
    }
  }

  // An array's elements as one buffer, each field turned to the machine's
  // byte order. Values come out as reading each into its tag value would
  // make them: a truth value as 0 or 1, a signalling NaN of 4 bytes quiet.
  TagArrayPtr packed(const Node &node, const std::vector<std::uint32_t> &codes) const {
    const Layout &layout = node.layout;
    std::vector<TagType> types;
    for (std::uint32_t code : codes) types.push_back(tagTypeOfCode(code));
    const auto count = static_cast<std::size_t>(layout.count);
    auto array = layout.kind == Layout::Array ? std::make_shared<TagArray>(types.front(), count)
                                              : std::make_shared<TagArray>(types, count);
    // An empty array has no bytes to copy or adjust, so its buffer is not touched.
    if (count == 0) return array;
    unsigned char *out = array->data();
    std::memcpy(out, at(node.valueOffset), count * layout.elementSize);
    const bool swap = parser_.littleEndian() != hostIsLittleEndian();
    bool adjust = swap;
    // Even when the byte orders agree, truth values and 4-byte reals need the pass below. Arrays
    // without them, such as 16-bit integers in the machine's order, are finished after the memcpy.
    for (std::uint32_t code : codes) adjust = adjust || code == kBool || code == kFloat32;
    for (std::size_t i = 0; adjust && i < count; ++i) {
      for (std::uint32_t code : codes) {
        const int size = simpleSize(code);
        // The swap must come before the NaN test, which reads the exponent and fraction bits in
        // the machine's order.
        if (swap)
          for (int a = 0, b = size - 1; a < b; ++a, --b) std::swap(out[a], out[b]);
        if (code == kBool) *out = *out != 0 ? 1 : 0;
        if (code == kFloat32) quietNaN(out);
        out += size;
      }
    }
    return array;
  }

  // A NaN has all exponent bits set and a fraction that is not zero; the top fraction bit marks it
  // quiet. So 0x7F800001 becomes 0x7FC00001, while infinity, 0x7F800000, stays. The memcpy calls
  // are there because a field in a packed struct may be unaligned.
  static void quietNaN(unsigned char *p) {
    std::uint32_t bits;
    std::memcpy(&bits, p, 4);
    constexpr std::uint32_t kExponent = 0x7F800000, kQuiet = 0x00400000;
    if ((bits & kExponent) == kExponent && (bits & ~(kExponent | 0x80000000u)) != 0) {
      bits |= kQuiet;
      std::memcpy(p, &bits, 4);
    }
  }

  // A group whose entries are all unlabelled is a list; an empty one is
  // what its flag says.
  TagGroupPtr tagGroup(const Node &node) const {
    // One labelled entry is enough to make the whole a group, with empty names for the others. The
    // stored flag counts only when there are no entries: sorted gives a group, unsorted a list.
    bool labelled = false;
    for (const auto &c : node.children) labelled = labelled || !c.label.empty();
    auto group = TagGroup::make(!labelled && (!node.sorted || !node.children.empty()));
    group->tags().reserve(node.children.size());
    for (const auto &c : node.children) {
      const auto *label = reinterpret_cast<const unsigned char *>(c.label.data());
      group->tags().push_back(Tag{utf8FromWindows1252(label, c.label.size()),
                                  c.group ? TagValue::group(tagGroup(c)) : tagValue(c)});
    }
    return group;
  }

  // ---------------------------------------------------------- image

  // The first ImageList entry with pixel data that no thumbnail names.
  const Node &imageEntry(const Node &root) const {
    const Node *list = root.childGroup("ImageList");
    if (!list) fail(0, "no ImageList group: the file holds no image");
    // Thumbnails are named by their position in ImageList, so the loop below must count the
    // entries it skips as well. The indices are kept as doubles because number yields doubles.
    std::set<double> thumbnails;
    if (const Node *t = root.childGroup("Thumbnails")) {
      for (const auto &entry : t->children) {
        double index;
        if (entry.group && number(entry.child("ImageIndex"), index)) thumbnails.insert(index);
      }
    }
    for (std::size_t i = 0; i < list->children.size(); ++i) {
      const Node &entry = list->children[i];
      if (thumbnails.count(static_cast<double>(i)) || !entry.group) continue;
      const Node *imageData = entry.childGroup("ImageData");
      if (imageData && imageData->child("Data") && !imageData->child("Data")->group) return entry;
    }
    fail(list->offset, "ImageList holds no image besides thumbnails");
  }

  // The host type of the pixels: DataType where the file has it (it must
  // agree with the element type of Data), else from the element type.
  std::int32_t hostDataType(const Node &imageData, const Node &data) const {
    double dataType = 0;
    const Node *typeNode = imageData.child("DataType");
    const bool hasType = typeNode != nullptr;
    if (hasType && !number(typeNode, dataType)) fail(typeNode->offset, "DataType is not a number");
    // Written as a negated range so that a NaN is refused too, before the cast to an integer.
    // Without a DataType entry the value is still 0 and passes, so typeNode is not dereferenced
    // when null.
    if (!(dataType >= 0 && dataType <= 0xFFFF && dataType == std::floor(dataType)))
      fail(typeNode->offset, "DataType " + std::to_string(dataType) + " is not a type code");
    const auto code = static_cast<std::int32_t>(dataType);
    // Tested before the layout of Data, so that such a file is refused with this specific message
    // whatever the form of its Data.
    if (hasType && (code == 3 || code == 13))
      fail(typeNode->offset,
           "complex data (DataType " + std::to_string(code) + ") cannot be held by a host image");
    if (hasType && code == 23)
      fail(typeNode->offset, "RGB data (DataType 23) cannot be held by a host image");
    if (data.layout.kind != Layout::Array)
      fail(data.offset, "Data is not an array of simple values");
    const std::uint32_t element = data.layout.code;
    if (!hasType) return dataTypeOfPixelCode(element);
    if (pixelCodeOfDataType(code) == 0)
      fail(typeNode->offset, "DataType " + std::to_string(code) + " is not a host data type");
    const bool agrees =
        pixelCodeOfDataType(code) == element || (code == DMHOST_BINARY && element == kUInt8);
    if (!agrees)
      fail(data.offset, "Data of element type " + std::to_string(element) +
                            " does not agree with DataType " + std::to_string(code));
    return code;
  }

  // Takes the sizes in file order and requires their product to equal the number of values. With
  // 12 values and sizes 4 and 3, the limit is 12 / 1 = 12 for the first and 12 / 4 = 3 for the
  // second, giving a product of 12. Empty Data is refused, as no size of at least 1 fits it.
  std::vector<std::int64_t> dimensionSizes(const Node &imageData, const Node &data) const {
    const Node *dims = imageData.childGroup("Dimensions");
    if (!dims) fail(imageData.offset, "the image has no Dimensions");
    if (dims->children.empty()) fail(dims->offset, "Dimensions is empty");
    const std::uint64_t count = data.layout.count;
    std::vector<std::int64_t> sizes;
    std::uint64_t product = 1;
    for (const auto &d : dims->children) {
      double size;
      if (!number(&d, size) || d.layout.code == kFloat32 || d.layout.code == kFloat64)
        fail(d.offset, "a dimension size is not an integer");
      // product stays at most count, so product * size cannot overflow.
      if (!(size >= 1) || size > static_cast<double>(count / product))
        fail(d.offset, "dimension size " + std::to_string(static_cast<std::int64_t>(size)) +
                           " does not fit the " + std::to_string(count) + " values of Data");
      product *= static_cast<std::uint64_t>(size);
      sizes.push_back(static_cast<std::int64_t>(size));
    }
    if (product != count)
      fail(dims->offset, "Dimensions make " + std::to_string(product) + " values, but Data holds " +
                             std::to_string(count));
    return sizes;
  }

  std::unique_ptr<Image> makeImage(const std::string &name, std::int32_t dataType,
                                   const std::vector<std::int64_t> &sizes,
                                   const Node &entry) const {
    // A refusal by the host's image type is rethrown as a file error, so that it names the source
    // and the byte offset of the entry.
    try {
      return std::make_unique<Image>(name, dataType, sizes);
    } catch (const HostFailure &e) {
      fail(entry.offset, e.what());
    }
  }

  void readPixels(const Node &data, Image &image) const {
    const std::size_t count = static_cast<std::size_t>(data.layout.count);
    const std::size_t size = data.layout.elementSize;
    const unsigned char *p = at(data.valueOffset);
    auto *out = static_cast<unsigned char *>(image.data());
    // The stored and host forms match here, so the values are copied in one block and swapped in
    // place if the byte orders differ. Binary images also have any nonzero value reduced to 1.
    if (pixelCodeOfDataType(image.dataType()) == data.layout.code ||
        image.dataType() == DMHOST_BINARY) {
      std::memcpy(out, p, count * size);
      if (size > 1 && parser_.littleEndian() != hostIsLittleEndian())
        for (std::size_t i = 0; i < count; ++i)
          for (std::size_t a = i * size, b = a + size - 1; a < b; ++a, --b)
            std::swap(out[a], out[b]);
      if (image.dataType() == DMHOST_BINARY)
        for (std::size_t i = 0; i < count; ++i) out[i] = out[i] != 0 ? 1 : 0;
      return;
    }
    // 8-byte integers, which the host holds as 8-byte reals.
    for (std::size_t i = 0; i < count; ++i, p += size) {
      double x;
      scalar(data.layout.code, p).asDouble(x);
      std::memcpy(out + i * 8, &x, 8);
    }
  }

  // The file keeps the channel of the axis's zero (Origin); the host keeps
  // the value at channel 0.
  void readCalibrations(const Node &imageData, Image &image) const {
    const Node *calibrations = imageData.childGroup("Calibrations");
    if (!calibrations) return;
    if (const Node *dims = calibrations->childGroup("Dimension")) {
      // Stops at the shorter of the two lists: surplus calibrations are ignored, and dimensions
      // without one keep what the image was made with.
      for (std::size_t i = 0; i < dims->children.size() && i < image.dimensions.size(); ++i) {
        const Node &d = dims->children[i];
        if (!d.group) fail(d.offset, "a dimension's calibration is not a group");
        double origin = 0, scale = 1;
        calibrationNumber(d, "Origin", origin);
        calibrationNumber(d, "Scale", scale);
        // The axis value at channel c is (c - Origin) * Scale. With Origin 10 and Scale 0.5,
        // channel 0 is at -5, which is stored. An Origin of 0 would give -0, and adding 0.0f turns
        // that into 0.
        image.dimensions[i].origin = static_cast<float>(-origin * scale) + 0.0f;  // no -0
        image.dimensions[i].scale = static_cast<float>(scale);
        if (const Node *u = d.child("Units")) image.dimensions[i].unit = text(*u, "Units");
      }
    }
    if (const Node *brightness = calibrations->childGroup("Brightness"))
      if (const Node *u = brightness->child("Units")) image.intensityUnit = text(*u, "Units");
  }

  // A missing entry leaves out at the caller's default, 0 for Origin and 1 for Scale; one that is
  // present but not numeric is an error.
  void calibrationNumber(const Node &group, const char *name, double &out) const {
    const Node *n = group.child(name);
    if (n && !number(n, out)) fail(n->offset, std::string(name) + " is not a number");
  }

  // A spectrum image X x Y x energy becomes energy x X x Y, the host's
  // layout (energy along dimension 0); a Y of one position is dropped, so
  // that a line profile is 2-D.
  static void energyFirst(Image &image) {
    const std::int64_t nx = image.dimensions[0].size, ny = image.dimensions[1].size,
                       nz = image.dimensions[2].size;
    std::vector<std::int64_t> sizes = {nz, nx};
    if (ny != 1) sizes.push_back(ny);
    Image out(image.name, image.dataType(), sizes);
    out.dimensions[0] = image.dimensions[2];
    out.dimensions[1] = image.dimensions[0];
    if (ny != 1) out.dimensions[2] = image.dimensions[1];
    out.intensityUnit = image.intensityUnit;
    out.tags = image.tags;
    const std::size_t size = static_cast<std::size_t>(dataTypeSize(image.dataType()));
    const auto *in = static_cast<const unsigned char *>(image.data());
    auto *o = static_cast<unsigned char *>(out.data());
    // The first dimension varies fastest on both sides. For 2 x 3 x 4 (X, Y, energy), the value at
    // x = 1, y = 0, z = 2 moves from index 1 + 2 * (0 + 3 * 2) = 13 to 2 + 4 * (1 + 2 * 0) = 6.
    // When Y has one position y stays 0, so the same formula serves the 2-D result.
    for (std::int64_t z = 0; z < nz; ++z)
      for (std::int64_t y = 0; y < ny; ++y)
        for (std::int64_t x = 0; x < nx; ++x)
          std::memcpy(o + static_cast<std::size_t>(z + nz * (x + nx * y)) * size,
                      in + static_cast<std::size_t>(x + nx * (y + ny * z)) * size, size);
    image = std::move(out);
  }

  const Parser &parser_;
};

}  // namespace

// The buffer is borrowed for the duration of the call: the tree points into it by offset, while
// pixels and array tags are copied out, so the caller may free it afterwards. Problems found in
// the bytes are thrown as DMFileError with source as prefix.
std::unique_ptr<Image> readDMBytes(const unsigned char *bytes, std::size_t size,
                                   const std::string &source) {
  Parser parser(bytes, size, source);
  const Node root = parser.parseFile();
  return ImageReader(parser).read(root);
}

std::unique_ptr<Image> readDMFile(const std::string &path) {
  // Only a regular file's size can be trusted for the buffer. Asked before
  // opening, since some systems cannot open a folder at all.
  std::error_code error;
  // The error_code forms report failure without throwing. A path that does not exist passes this
  // test and is reported by the open below instead.
  if (std::filesystem::exists(path, error) && !std::filesystem::is_regular_file(path, error))
    throw DMFileError(path + ": not a regular file");
  // Opened at the end, so that tellg gives the size; the seek back to 0 must precede the read.
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) throw DMFileError(path + ": cannot open the file");
  const std::streamoff size = in.tellg();
  if (size < 0 || static_cast<std::uint64_t>(size) > std::numeric_limits<std::size_t>::max())
    throw DMFileError(path + ": cannot read the file");
  std::vector<unsigned char> bytes(static_cast<std::size_t>(size));
  in.seekg(0);
  if (!in.read(reinterpret_cast<char *>(bytes.data()), static_cast<std::streamsize>(size)))
    throw DMFileError(path + ": cannot read the file");
  return readDMBytes(bytes.data(), bytes.size(), path);
}

// Looks at just the last four characters, with ASCII letters lowered independently of the locale.
// "scan.DM4" gives 4, "scan.dm3.bak" gives 0. The length test comes first because substr would
// otherwise start from a wrapped, out-of-range position.
int dmVersionForPath(const std::string &path) {
  if (path.size() < 4) return 0;
  std::string ext = path.substr(path.size() - 4);
  for (auto &c : ext) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c);
  return ext == ".dm3" ? 3 : ext == ".dm4" ? 4 : 0;
}

}  // namespace quellix::standalone
