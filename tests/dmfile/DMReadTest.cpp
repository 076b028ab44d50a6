// Opening files that other programs or damage made: both byte orders, and
// refusals that name the file and the byte where reading stopped.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "SampleImages.hpp"
#include "standalone/dmfile/DMFile.hpp"

namespace quellix::standalone {
namespace {

using Bytes = std::vector<unsigned char>;

// Builds DM files entry by entry, in either version and byte order.
struct Builder {
  int version = 3;
  // Only stored values and the order word follow this flag; label lengths, counts, sizes and info
  // words go through big() and are big-endian in both kinds of file.
  bool little = true;

  Bytes big(std::uint64_t v, int n) const {
    Bytes out;
    for (int i = n - 1; i >= 0; --i) out.push_back(static_cast<unsigned char>(v >> (8 * i)));
    return out;
  }
  // Counts, info words and the root size take 4 bytes in DM3 and 8 in DM4, so a byte offset worked
  // out for one version does not hold for the other.
  Bytes word(std::uint64_t v) const { return big(v, version == 3 ? 4 : 8); }
  template <typename T>
  Bytes value(T v) const {
    Bytes out(sizeof v);
    // The copy has the machine's own order, so the result is right on a little-endian machine:
    // int16 -300 gives D4 FE, and the reversal makes it FE D4 for a big-endian file.
    std::memcpy(out.data(), &v, sizeof v);
    if (!little) std::reverse(out.begin(), out.end());
    return out;
  }
  static void add(Bytes &to, const Bytes &more) { to.insert(to.end(), more.begin(), more.end()); }

  // The label must fit a 2-byte length, as big() drops higher bits. In DM4 the content size is
  // taken from `content`, so a wrong size has to be patched into the finished bytes.
  Bytes entry(std::uint8_t kind, const std::string &label, const Bytes &content) const {
    Bytes out = {kind};
    add(out, big(label.size(), 2));
    add(out, Bytes(label.begin(), label.end()));
    if (version == 4) add(out, big(content.size(), 8));
    add(out, content);
    return out;
  }
  // Groups and lists share this layout and entry kind 20; only the first flag byte tells them
  // apart.
  Bytes body(bool sorted, const std::vector<Bytes> &entries) const {
    Bytes out = {static_cast<unsigned char>(sorted), 0};
    add(out, word(entries.size()));
    for (const auto &e : entries) add(out, e);
    return out;
  }
  Bytes group(const std::string &label, const std::vector<Bytes> &entries) const {
    return entry(20, label, body(true, entries));
  }
  Bytes list(const std::string &label, const std::vector<Bytes> &entries) const {
    return entry(20, label, body(false, entries));
  }
  // `info` is written as given and is not compared with `value`, which lets badFiles() declare
  // values that are not there. An array is {20, element type, count}; a struct is {15, 0, field
  // count} followed by 0 and a type code for each field.
  Bytes data(const std::string &label, const std::vector<std::uint64_t> &info,
             const Bytes &value) const {
    Bytes content = {'%', '%', '%', '%'};
    add(content, word(info.size()));
    for (auto w : info) add(content, word(w));
    add(content, value);
    return entry(21, label, content);
  }
  Bytes u32(const std::string &label, std::uint32_t v) const { return data(label, {5}, value(v)); }
  Bytes f32(const std::string &label, float v) const { return data(label, {6}, value(v)); }
  // Text has no type of its own here: it is an array of 16-bit units, code 4, and the count is in
  // units, not characters.
  Bytes text(const std::string &label, const std::u16string &s) const {
    Bytes v;
    for (char16_t c : s) add(v, value(static_cast<std::uint16_t>(c)));
    return data(label, {20, 4, s.size()}, v);
  }
  Bytes floats(const std::vector<float> &xs) const {
    Bytes v;
    for (float x : xs) add(v, value(x));
    return data("Data", {20, 6, xs.size()}, v);
  }

  // The root size covers neither the header (12 bytes in DM3, 16 in DM4) nor the 8 zero bytes at
  // the end. The default `order` means "take it from `little`"; any other number is written as it
  // is, while the values still follow `little`.
  Bytes file(const std::vector<Bytes> &root, std::uint32_t order = 0xFFFFFFFF) const {
    const Bytes rootBody = body(true, root);
    Bytes out = big(static_cast<std::uint64_t>(version), 4);
    add(out, word(rootBody.size()));
    add(out, big(order != 0xFFFFFFFF ? order : (little ? 1 : 0), 4));
    add(out, rootBody);
    add(out, Bytes(8, 0));
    return out;
  }

  // One image: a 1-D float spectrum with calibration, name and `tags`.
  Bytes imageFile(const std::vector<Bytes> &imageData, const std::vector<Bytes> &tags = {},
                  const std::vector<Bytes> &extraRoot = {}) const {
    std::vector<Bytes> root = {
        list("ImageList", {group("", {group("ImageData", imageData), group("ImageTags", tags),
                                      text("Name", u"spectrum")})})};
    root.insert(root.end(), extraRoot.begin(), extraRoot.end());
    return file(root);
  }
  std::vector<Bytes> spectrumData(const std::vector<float> &xs) const {
    return {group("Calibrations",
                  {group("Brightness", {text("Units", u"Counts")}),
                   list("Dimension", {group("", {f32("Origin", -1400.0f), f32("Scale", 0.25f),
                                                 text("Units", u"eV")})})}),
            floats(xs), u32("DataType", 2),
            list("Dimensions", {u32("", static_cast<std::uint32_t>(xs.size()))})};
  }
};

// The name passed here is the prefix that RefusalsNameTheFileAndTheByte expects in each message.
std::unique_ptr<Image> open(const Bytes &bytes) {
  return readDMBytes(bytes.data(), bytes.size(), "test.dm");
}

TEST(DMFileRead, BothByteOrdersAndVersions) {
  for (int version : {3, 4}) {
    for (bool little : {true, false}) {
      SCOPED_TRACE("DM" + std::to_string(version) + (little ? " little" : " big") + "-endian");
      Builder b{version, little};
      const auto image = open(
          b.imageFile(b.spectrumData({1.5f, -2.0f, 1e30f}),
                      {b.data("short", {2}, b.value(std::int16_t{-300})),
                       b.data("long8", {11}, b.value(std::int64_t{-5000000000})),
                       b.data("double", {7}, b.value(0.125)), b.text("text", u"\u00B5m \u212B"),
                       b.data("pair", {15, 0, 2, 0, 3, 0, 6}, [&] {
                         // Each field is put in file order by itself and the two lie back to back,
                         // 4 bytes each. Reversing all 8 bytes at once would also swap the fields.
                         Bytes v = b.value(std::int32_t{7});
                         Builder::add(v, b.value(2.5f));
                         return v;
                       }())}));
      EXPECT_EQ(image->name, "spectrum");
      ASSERT_EQ(image->dataType(), 2);
      ASSERT_EQ(image->count(), 3);
      EXPECT_EQ(image->value(0), 1.5);
      EXPECT_EQ(image->value(1), -2.0);
      // 1e30 has no exact float, so the expected value must go through float too; comparing with
      // the double 1e30 would fail.
      EXPECT_EQ(image->value(2), static_cast<double>(1e30f));
      // The file counts the origin in channels, the image holds it in units: -(-1400) * 0.25 = 350
      // eV.
      EXPECT_EQ(image->dimensions[0].origin, 350.0f);
      EXPECT_EQ(image->dimensions[0].scale, 0.25f);
      EXPECT_EQ(image->dimensions[0].unit, "eV");
      EXPECT_EQ(image->intensityUnit, "Counts");
      const auto &tags = *image->tags;
      // Integers come back widened to int64, whatever their stored width; `type` is what still
      // tells that this one was a short.
      EXPECT_EQ(std::get<std::int64_t>(tags.find("short")->value.value), -300);
      EXPECT_EQ(tags.find("short")->value.type, TagType::Short);
      EXPECT_EQ(std::get<std::int64_t>(tags.find("long8")->value.value), -5000000000);
      EXPECT_EQ(std::get<double>(tags.find("double")->value.value), 0.125);
      // UTF-16 in the file becomes UTF-8 in memory: U+00B5 is C2 B5 and U+212B is E2 84 AB.
      EXPECT_EQ(std::get<std::string>(tags.find("text")->value.value), "\xC2\xB5m \xE2\x84\xAB");
      const auto &fields = std::get<TagGroupPtr>(tags.find("pair")->value.value)->tags();
      ASSERT_EQ(fields.size(), 2u);
      EXPECT_EQ(std::get<std::int64_t>(fields[0].value.value), 7);
      EXPECT_EQ(std::get<double>(fields[1].value.value), 2.5);
    }
  }
}

// Each array tag is one buffer in the machine's byte order, its values as
// reading each element would give them.
TEST(DMFileRead, ArrayTagsArePackedInEitherByteOrder) {
  // Throws instead of using ASSERT_*, which needs a function returning void; the exception fails
  // the test before a missing tag is dereferenced. The reference returned points into `tags`, so
  // the image must outlive it.
  const auto packed = [](const TagGroup &tags, const char *name) -> const TagArray & {
    const Tag *tag = tags.find(name);
    if (!tag || tag->value.type != TagType::Array ||
        !std::holds_alternative<TagArrayPtr>(tag->value.value))
      throw std::runtime_error(std::string(name) + " is not a packed array tag");
    return *std::get<TagArrayPtr>(tag->value.value);
  };
  // The argument `v` only selects the type and receives the bytes; its value is overwritten.
  // memcpy is used because nothing here guarantees that the address is aligned for that type.
  const auto field = [](const TagArray &array, std::size_t i, std::size_t offset, auto v) {
    std::memcpy(&v, array.data() + i * array.elementBytes() + offset, sizeof v);
    return v;
  };
  for (int version : {3, 4}) {
    for (bool little : {true, false}) {
      SCOPED_TRACE("DM" + std::to_string(version) + (little ? " little" : " big") + "-endian");
      Builder b{version, little};
      Bytes shorts = b.value(std::int16_t{-300});
      Builder::add(shorts, b.value(std::int16_t{7}));
      Bytes records;
      for (const auto &[a, x] : {std::pair<std::int32_t, float>{7, 2.5f}, {-1, -0.5f}}) {
        Builder::add(records, b.value(a));
        Builder::add(records, b.value(x));
      }
      // A signalling NaN: all exponent bits set, a non-zero fraction, and the top fraction bit
      // 0x00400000 clear.
      const std::uint32_t signalling = 0x7F800001;
      // In `records` the struct description sits between the array code 20 and the final count:
      // {15, 0, 2, 0, 3, 0, 6} is an int32 and a float, and the last 2 is the number of structs.
      const auto image = open(b.imageFile(
          b.spectrumData({1}),
          {b.data("bytes", {20, 10, 3}, {0, 60, 255}), b.data("shorts", {20, 2, 2}, shorts),
           b.data("flags", {20, 8, 3}, {0, 2, 1}),
           b.data("units", {20, 4, 1}, b.value(std::uint16_t{0xD800})),
           b.data("records", {20, 15, 0, 2, 0, 3, 0, 6, 2}, records),
           b.data("none", {20, 6, 0}, {}), b.data("quiet", {20, 6, 1}, b.value(signalling))}));
      const TagGroup &tags = *image->tags;

      const TagArray &bytes = packed(tags, "bytes");
      EXPECT_EQ(bytes.elementType(), TagType::Octet);
      ASSERT_EQ(bytes.size(), 3u);
      EXPECT_EQ(std::vector<unsigned char>(bytes.data(), bytes.data() + 3),
                (std::vector<unsigned char>{0, 60, 255}));

      const TagArray &s = packed(tags, "shorts");
      EXPECT_EQ(s.elementType(), TagType::Short);
      ASSERT_EQ(s.size(), 2u);
      EXPECT_EQ(field(s, 0, 0, std::int16_t{}), -300);
      EXPECT_EQ(std::get<std::int64_t>(s.element(1).value), 7);

      const TagArray &flags = packed(tags, "flags");
      EXPECT_EQ(flags.elementType(), TagType::Bool);
      ASSERT_EQ(flags.size(), 3u);
      // Any non-zero byte is normalised to 1, so the stored 2 must not survive in the buffer.
      EXPECT_EQ(std::vector<unsigned char>(flags.data(), flags.data() + 3),
                (std::vector<unsigned char>{0, 1, 1}));

      const TagArray &units = packed(tags, "units");  // no text: a lone surrogate
      EXPECT_EQ(units.elementType(), TagType::UShort);
      EXPECT_EQ(field(units, 0, 0, std::uint16_t{}), 0xD800);

      const TagArray &r = packed(tags, "records");
      EXPECT_TRUE(r.ofStructs());
      EXPECT_EQ(r.fieldTypes(), (std::vector<TagType>{TagType::Long, TagType::Float}));
      ASSERT_EQ(r.size(), 2u);
      // Two 4-byte fields without padding, so the float of element 1 starts at byte 1 * 8 + 4 =
      // 12.
      EXPECT_EQ(r.elementBytes(), 8u);
      EXPECT_EQ(field(r, 1, 0, std::int32_t{}), -1);
      EXPECT_EQ(field(r, 1, 4, float{}), -0.5f);
      const TagValue second = r.element(1);
      ASSERT_EQ(second.type, TagType::Struct);
      const auto &fields = std::get<TagGroupPtr>(second.value)->tags();
      ASSERT_EQ(fields.size(), 2u);
      EXPECT_EQ(std::get<std::int64_t>(fields[0].value.value), -1);
      EXPECT_EQ(std::get<double>(fields[1].value.value), -0.5);

      // An array of no elements is still a packed array tag, not a missing one.
      EXPECT_EQ(packed(tags, "none").size(), 0u);
      // Compared as bits, since a NaN is unequal even to itself. Reading sets the quiet bit and
      // keeps the rest: 0x7F800001 becomes 0x7FC00001.
      EXPECT_EQ(field(packed(tags, "quiet"), 0, 0, std::uint32_t{}), signalling | 0x00400000u);
    }
  }
}

TEST(DMFileRead, ThumbnailsAreSkipped) {
  Builder b;
  // The thumbnail stands first in ImageList and has one pixel and no Name, so a reader that simply
  // took the first entry would fail both checks below.
  const Bytes thumbnail = b.group(
      "", {b.group("ImageData", {b.data("Data", {20, 3, 1}, b.value(std::int32_t{-1})),
                                 b.u32("DataType", 23), b.list("Dimensions", {b.u32("", 1)})})});
  const Bytes spectrum =
      b.group("", {b.group("ImageData", b.spectrumData({4, 5})), b.text("Name", u"real")});
  // ImageIndex 0 refers to the first entry of ImageList, the thumbnail above.
  const Bytes thumbnails = b.list("Thumbnails", {b.group("", {b.u32("ImageIndex", 0)})});
  const auto image = open(b.file({b.list("ImageList", {thumbnail, spectrum}), thumbnails}));
  EXPECT_EQ(image->name, "real");
  EXPECT_EQ(image->count(), 2);

  // A thumbnail alone is no image.
  try {
    open(b.file({b.list("ImageList", {thumbnail}), thumbnails}));
    ADD_FAILURE() << "opened a thumbnail";
  } catch (const DMFileError &e) {
    EXPECT_NE(std::string(e.what()).find("no image besides thumbnails"), std::string::npos);
  }
}

// Without a DataType tag the pixel type has to come from Data itself, code 11, and the image gets
// type 12. The second value, 2^40, does not fit 32 bits but is exact in a double, so a narrowing
// step on the way would show.
TEST(DMFileRead, EightByteIntegerPixelsBecomeReals) {
  Builder b{4, true};
  Bytes v = b.value(std::int64_t{-3});
  Builder::add(v, b.value(std::int64_t{1} << 40));
  const auto image =
      open(b.imageFile({b.data("Data", {20, 11, 2}, v), b.list("Dimensions", {b.u32("", 2)})}));
  ASSERT_EQ(image->dataType(), 12);
  EXPECT_EQ(image->value(0), -3.0);
  EXPECT_EQ(image->value(1), 1099511627776.0);
}

struct BadFile {
  const char *label;
  Bytes bytes;
  const char *words;  // part of the message
  long offset;        // byte named in the message, -1 when not checked
};

// Apart from its one defect, each file is well formed up to the place where reading should stop;
// otherwise an earlier check would refuse it with other words. Sizes that Builder derives stay
// consistent unless a case patches the finished bytes.
std::vector<BadFile> badFiles() {
  Builder b3{3, true}, b4{4, true};
  const auto good = b3.spectrumData({1, 2, 3});
  const Bytes ok = b3.imageFile(good);
  std::vector<BadFile> cases;
  const auto add = [&](const char *label, Bytes bytes, const char *words, long offset = -1) {
    cases.push_back({label, std::move(bytes), words, offset});
  };
  // data() of an empty vector may be null, so the size must be checked before the first byte is
  // read.
  add("empty file", {}, "too short", 0);
  add(
      "version 5",
      [&] {
        Bytes f = ok;
        // The version is a 4-byte big-endian number, so byte 3 is its lowest byte.
        f[3] = 5;
        return f;
      }(),
      "version 5", 0);
  // The order word follows 4 bytes of version and 4 of root size, hence byte 8.
  add("byte order 2", b3.file({}, 2), "byte order 2", 8);
  // The root body starts at 12: flags, count (4), then the first entry at 18.
  add("unknown entry kind", b3.file({Bytes{22, 0, 0, 0, 0, 0, 0, 0, 0}}), "unknown entry kind 22",
      18);
  add(
      "group count beyond the file",
      [&] {
        Bytes f = b3.file({});
        // Bytes 14 to 17 are the root's entry count, after the two flag bytes at 12 and 13.
        f[14] = f[15] = f[16] = f[17] = 0xFF;
        return f;
      }(),
      "4294967295 entries", 14);
  // 0x40000000 floats need 2^32 bytes, a product that wraps to 0 in 32 bits, so the size check
  // must compute in a wider type or divide.
  add("array longer than the file", b3.imageFile({b3.data("Data", {20, 6, 0x40000000}, {})}),
      "1073741824 elements");
  add(
      "no %%%% mark",
      [&] {
        Bytes f = b3.file({b3.u32("x", 1)});
        // First entry at 18, then 1 byte of kind, 2 of label length and 1 for the label "x": byte
        // 22 is the first '%'.
        f[18 + 1 + 2 + 1] = '#';
        return f;
      }(),
      "%%%%", 22);
  add("no info words", b3.file({b3.data("x", {}, {})}), "0 info words");
  add("string type", b3.file({b3.data("x", {18, 2}, {0, 0, 0, 0})}), "type 18");
  add("unknown type code", b3.file({b3.data("x", {13}, {0})}), "unknown type code 13");
  add("struct without fields", b3.file({b3.data("x", {15, 0, 0}, {})}), "struct of 0 fields");
  add("array of arrays", b3.file({b3.data("x", {20, 20, 1}, {})}), "not a simple type");
  // Type 5 takes a single info word, and two are given.
  add("info words for another type", b3.file({b3.data("x", {5, 5}, {0, 0, 0, 0})}), "expected 1");
  add(
      "bytes after the root",
      [&] {
        Bytes f = ok;
        // Builder already ends the file with 8 zero bytes after the root, so one more leaves 9.
        f.push_back(0);
        return f;
      }(),
      "9 bytes before the end");
  add(
      "DM4 entry larger than its content",
      [&] {
        Bytes e = b4.u32("x", 1);
        // The content is 4 + 8 + 8 + 4 = 24 bytes and is now declared as 25. The extra byte pushed
        // below makes the declared size fit the file, so the refusal must come from comparing size
        // and content. In DM4 the first entry starts at 16 + 2 + 8 = 26.
        e[1 + 2 + 1 + 7] += 1;  // the size word's last byte
        e.push_back(0);
        return b4.file({e});
      }(),
      "1 bytes more than its content", 26);
  add(
      "nesting without end",
      [&] {
        Bytes g = b3.group("g", {});
        // Gives 101 nested groups, well past the limit of 64 that keeps recursion bounded.
        for (int i = 0; i < 100; ++i) g = b3.group("g", {g});
        return b3.file({g});
      }(),
      "nested deeper than 64");
  add("no ImageList", b3.file({b3.u32("x", 1)}), "no ImageList");
  // One element made of two floats, 8 bytes, so Data is intact and agrees with its info words; it
  // is refused for being complex.
  add("complex pixels",
      b3.imageFile({b3.data("Data", {20, 15, 0, 2, 0, 6, 0, 6, 1}, Bytes(8, 0)),
                    b3.u32("DataType", 3), b3.list("Dimensions", {b3.u32("", 1)})}),
      "complex data");
  add("DataType against Data",
      b3.imageFile({b3.floats({1}), b3.u32("DataType", 7), b3.list("Dimensions", {b3.u32("", 1)})}),
      "does not agree with DataType 7");
  add("unknown DataType",
      b3.imageFile(
          {b3.floats({1}), b3.u32("DataType", 27), b3.list("Dimensions", {b3.u32("", 1)})}),
      "DataType 27");
  // 0xFFFFFFFF would turn into -1 if narrowed to a 32-bit int, so the range has to be checked
  // before the conversion.
  add("DataType beyond any code",
      b3.imageFile(
          {b3.floats({1}), b3.u32("DataType", 0xFFFFFFFF), b3.list("Dimensions", {b3.u32("", 1)})}),
      "is not a type code");
  add("no Dimensions", b3.imageFile({b3.floats({1, 2})}), "no Dimensions");
  // 2 x 2 asks for 4 values where Data has 3.
  add("Dimensions against Data",
      b3.imageFile({b3.floats({1, 2, 3}), b3.list("Dimensions", {b3.u32("", 2), b3.u32("", 2)})}),
      "does not fit the 3 values");
  add("zero dimension", b3.imageFile({b3.floats({1}), b3.list("Dimensions", {b3.u32("", 0)})}),
      "dimension size 0");
  add(
      "Name of numbers",
      [&] {
        return b3.file({b3.list("ImageList",
                                {b3.group("", {b3.group("ImageData", good), b3.u32("Name", 1)})})});
      }(),
      "Name is not text");
  return cases;
}

TEST(DMFileRead, RefusalsNameTheFileAndTheByte) {
  for (const auto &c : badFiles()) {
    SCOPED_TRACE(c.label);
    try {
      open(c.bytes);
      ADD_FAILURE() << "opened";
    } catch (const DMFileError &e) {
      const std::string message = e.what();
      // rfind with position 0 looks only at the start, so this is a "begins with" test.
      EXPECT_EQ(message.rfind("test.dm: at byte ", 0), 0u) << message;
      EXPECT_NE(message.find(c.words), std::string::npos) << message;
      if (c.offset >= 0) {
        // The colon closes the number; without it "at byte 1" would also match "at byte 18".
        EXPECT_NE(message.find("at byte " + std::to_string(c.offset) + ":"), std::string::npos)
            << message;
      }
    }
  }
}

TEST(DMFileRead, DamagedFilesNeverReadOutOfBounds) {
  // Every cut of a saved file is refused; every damaged byte is either
  // read or refused (the sanitizers watch the bounds).
  for (int version : {3, 4}) {
    auto image = samples::lineProfile();
    // Every byte is damaged in turn and the whole file read again, so the cost grows with the
    // square of the size. 8 x 2 pixels keep it short, while the tags of the line profile still
    // supply groups, text and numbers.
    auto small = std::make_unique<Image>("p", 2, std::vector<std::int64_t>{8, 2});
    small->tags = image->tags;
    const Bytes bytes = writeDMBytes(*small, version);
    for (std::size_t n = 0; n < bytes.size(); ++n)
      EXPECT_THROW(readDMBytes(bytes.data(), n, "cut.dm"), DMFileError) << "cut at " << n;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
      for (const unsigned damage : {0x00u, 0x7Fu, 0xFFu}) {
        Bytes copy = bytes;
        // The XOR mask is never 0, so the byte always changes: 0x7F flips the low seven bits, 0xFF
        // all eight, and 0x00 is replaced by 1, which flips the lowest.
        copy[i] = static_cast<unsigned char>(copy[i] ^ damage ^ (damage == 0 ? 1u : 0u));
        try {
          readDMBytes(copy.data(), copy.size(), "damaged.dm");
        } catch (const DMFileError &) {
        }
      }
    }
  }
}

TEST(DMFileRead, NamesAFileItCannotOpen) {
  const std::pair<std::string, const char *> cases[] = {
      {"/nonexistent-dir/in.dm3", ": cannot open"},
      {::testing::TempDir(), ": not a regular file"},
  };
  for (const auto &[path, words] : cases) {
    try {
      readDMFile(path);
      ADD_FAILURE() << "no error for " << path;
    } catch (const DMFileError &e) {
      EXPECT_NE(std::string(e.what()).find(path + words), std::string::npos) << e.what();
    }
  }
}

}  // namespace
}  // namespace quellix::standalone
