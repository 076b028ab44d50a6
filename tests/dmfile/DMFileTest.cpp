// Saving and opening host images as DM3/DM4: real files from other
// programs, round trips of every data and tag type, the bytes of the
// format, and the signal description that saving adds.
#if defined(_WIN32)
#include <process.h>
// The Windows runtime names this call _getpid; the alias lets HostSamplesThroughFiles use one
// spelling for its temporary file names.
#define getpid _getpid
#else
#include <unistd.h>
#endif

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <limits>

#include "SampleImages.hpp"
#include "standalone/dmfile/DMFile.hpp"
#include "support/SharedFixtures.hpp"

namespace quellix::standalone {
namespace {

// An empty name gives the directory itself with its trailing slash, which is how the tests name
// the whole set when no file is found.
std::string fixturePath(const std::string &name) {
  return std::string(QUELLIX_SHARED_DIR) + "/fixtures/dm/" + name;
}
// Opens the file for reading, so one that is there but cannot be read counts as missing as well.
bool exists(const std::string &path) { return std::ifstream(path).good(); }

// The round trip stays in memory. The version picks both the format written and the extension in
// the name handed to the reader.
std::unique_ptr<Image> reopen(const Image &image, int version) {
  const auto bytes = writeDMBytes(image, version);
  return readDMBytes(bytes.data(), bytes.size(), "saved.dm" + std::to_string(version));
}

// Calibrations come back through 4-byte floats (origin is stored as the
// channel of the axis's zero).
void expectClose(double expected, double actual, const std::string &what) {
  // The tolerance is relative above 1 and absolute below: 350 may be off by 7e-4, while a scale of
  // 0.005 may be off by 2e-6.
  EXPECT_NEAR(actual, expected, 2e-6 * std::max(1.0, std::fabs(expected))) << what;
}

// A failed ASSERT in here returns from this helper alone; the calling test carries on with its
// next case. The order matters: dimension counts are compared before the loop indexes both lists,
// and byte sizes before memcmp reads that many bytes from both images.
void expectSameImage(const Image &expected, const Image &actual) {
  EXPECT_EQ(actual.name, expected.name);
  ASSERT_EQ(actual.dataType(), expected.dataType());
  ASSERT_EQ(actual.dimensions.size(), expected.dimensions.size());
  for (std::size_t i = 0; i < expected.dimensions.size(); ++i) {
    const Dimension &e = expected.dimensions[i], &a = actual.dimensions[i];
    const std::string what = "dimension " + std::to_string(i);
    EXPECT_EQ(a.size, e.size) << what;
    // The origin is recomputed from a stored channel, so it may be rounded; the scale below is
    // stored as it is and has to match exactly.
    expectClose(e.origin, a.origin, what + " origin");
    EXPECT_EQ(a.scale, e.scale) << what;
    EXPECT_EQ(a.unit, e.unit) << what;
  }
  EXPECT_EQ(actual.intensityUnit, expected.intensityUnit);
  ASSERT_EQ(actual.byteSize(), expected.byteSize());
  // Comparing bytes rather than values lets NaN match itself and tells -0 from 0, which == on
  // floating-point values would not.
  EXPECT_EQ(std::memcmp(actual.data(), expected.data(), expected.byteSize()), 0) << "data";
  EXPECT_TRUE(*actual.tags == *expected.tags) << "tags";
}

// Gives NaN after recording a failure, as ASSERT cannot be used in a function that returns a
// value. A near-comparison with NaN fails too, so a missing tag cannot pass for a match.
double tagNumber(const Image &image, const std::string &path) {
  const Tag *tag = image.tags->findPath(path);
  double x = std::nan("");
  if (!tag || !tag->value.asDouble(x)) ADD_FAILURE() << "no number at " << path;
  return x;
}
// A missing tag records a failure before the empty string is returned. That keeps it apart from a
// tag whose text is empty, as Session Info:Operator is expected to be in one fixture.
std::string tagText(const Image &image, const std::string &path) {
  const Tag *tag = image.tags->findPath(path);
  const auto *s = tag ? std::get_if<std::string>(&tag->value.value) : nullptr;
  if (!s) ADD_FAILURE() << "no text at " << path;
  return s ? *s : "";
}

// ------------------------------------------------------- real files

struct Axis {
  std::int64_t size;
  double origin, scale;
  const char *unit;
};
struct FixtureCase {
  const char *file;
  const char *name;
  std::int32_t dataType;
  std::vector<Axis> axes;  // dimension 0 (energy, or X) first
  const char *intensityUnit;
  // The leading values in storage order; an empty list skips the check.
  std::vector<double> first;
  // NaN skips the sum. Otherwise it has to be positive, because the tolerance is a fraction of it.
  double sum;
  // Tag path and expected number. The tolerance is 1e-6 of the number itself, so a negative number
  // here could not match, and a zero would have to match exactly.
  std::vector<std::pair<const char *, double>> numbers;
  std::vector<std::pair<const char *, const char *>> texts;
};

// The table is built on the first call and then shared by the tests that walk the fixtures. A file
// that is absent is passed over by each of them.
const std::vector<FixtureCase> &fixtureCases() {
  static const std::vector<FixtureCase> cases = {
      {"eels_spectrum_350ev.dm3",
       "01-EELS Acquire_STO",
       2,
       {{2048, 350.0, 0.25, "eV"}},
       "Counts",
       {185028, 183662, 183547, 183839},
       162759720,
       {{"Microscope Info:Voltage", 200000.0}, {"EELS:Acquisition:Integration time (s)", 20.0}},
       {{"EELS Spectrometer:Instrument name", "Enfinium ER NION"}, {"Meta Data:Signal", "EELS"}}},
      {"eels_spectrum_350ev.dm4",
       "EELS_STO",
       2,
       {{2048, 350.0, 0.25, "eV"}},
       "Counts",
       {185028, 183662, 183547, 183839},
       162759720,
       {{"Microscope Info:Voltage", 200000.0}},
       {{"GMS Version:Saved", "3.22.1461.0"}}},
      {"eels_spectrum_minus100ev.dm3",
       "EELS Acquire",
       2,
       {{2048, -100.0, 0.5, "eV"}},
       "e-",
       {-20.679565, -54.752808, 204.5686, 51.32544},
       std::nan(""),
       {{"EELS:Acquisition:Exposure (s)", 7e-05}, {"EELS:Acquisition:Number of frames", 50}},
       {{"GMS Version:Created", "2.31.734.0"}, {"EELS Spectrometer:Aperture label", "5 mm"}}},
      {"eds_spectrum_uint32.dm3",
       "EDS Spectrum",
       11,
       {{4096, -0.478, 0.005, "keV"}},
       "Counts",
       {},
       17051,
       {{"EDS:Live time", 3.806}, {"EDS:Real time", 4.233}, {"EDS:Detector Info:Solid angle", 0.7}},
       {{"Session Info:Operator", ""}, {"Meta Data:Signal", "X-ray"}}},
      {"cl_linescan_67x1336.dm4",
       "test-CL_spectrum-SI",
       2,
       {{1336, 811.02566, 0.0934361, "nm"}, {67, 0.0, 0.0206345, "\xC2\xB5m"}},
       "Counts",
       {},
       345947083,
       {{"Microscope Info:Voltage", 5000.0}},
       {{"Meta Data:Format", "Spectrum image"},
        {"SI:Acquisition:SI Application Mode:Name", "LineScan"}}},
      {"image_float32_128x64.dm3",
       "dmTest_float32_nonSquare_diffPixelSize",
       2,
       {{128, 0.0, 1.0, "nm"}, {64, 0.0, 2.0, "A"}},
       "",
       {0, 1, 2, 3},
       520192,
       {},
       {{"GMS Version:Saved", "3.20.1314.0"}}},
      {"image_float32_128x64.dm4",
       "dmTest_float32_nonSquare_diffPixelSize",
       2,
       {{128, 0.0, 1.0, "nm"}, {64, 0.0, 2.0, "A"}},
       "",
       {0, 1, 2, 3},
       520192,
       {},
       {{"GMS Version:Saved", "3.20.1314.0"}}},
      // Stored X (position) x 1 x energy; read with energy along dimension 0.
      {"lineprofile_3x2_nionswift.dm3",
       "",
       2,
       {{2, 1.1, 2.2, "\xC2\xB5n"}, {3, 1.0, 2.0, "\xC2\xB5"}},
       "six",
       {0, 1, 2, 3, 4, 5},
       15,
       {},
       {{"Meta Data:Format", "Spectrum image"}, {"Timestamp", "2019-01-31T18:53:22.497529"}}},
      {"lineprofile_3x2_nionswift.dm4",
       "",
       2,
       {{2, 1.1, 2.2, "\xC2\xB5n"}, {3, 1.0, 2.0, "\xC2\xB5"}},
       "six",
       {0, 1, 2, 3, 4, 5},
       15,
       {},
       {{"Timestamp", "2019-11-19T19:39:47.554814"}}},
      {"two_images_haadf_plot.dm3",
       "HAADF",
       10,
       {{512, 0.0, 0.0177516, "nm"}, {512, 0.0, 0.0177516, "nm"}},
       "",
       {195, 25, 106, 281},
       std::nan(""),
       {{"Microscope Info:Voltage", 300000.0}, {"DigiScan:Sample Time", 32.4}},
       {}},
  };
  return cases;
}

void expectFixture(const FixtureCase &c, const Image &image) {
  EXPECT_EQ(image.name, c.name);
  EXPECT_EQ(image.dataType(), c.dataType);
  // Has to stop here on a mismatch, since the loop below indexes the image's dimensions by the
  // number of expected axes.
  ASSERT_EQ(image.dimensions.size(), c.axes.size());
  for (std::size_t i = 0; i < c.axes.size(); ++i) {
    const std::string what = "dimension " + std::to_string(i);
    EXPECT_EQ(image.dimensions[i].size, c.axes[i].size) << what;
    expectClose(c.axes[i].origin, image.dimensions[i].origin, what + " origin");
    expectClose(c.axes[i].scale, image.dimensions[i].scale, what + " scale");
    EXPECT_EQ(image.dimensions[i].unit, c.axes[i].unit) << what;
  }
  EXPECT_EQ(image.intensityUnit, c.intensityUnit);
  for (std::size_t i = 0; i < c.first.size(); ++i)
    EXPECT_NEAR(image.value(static_cast<std::int64_t>(i)), c.first[i], 1e-4) << "value " << i;
  if (!std::isnan(c.sum)) {
    double sum = 0;
    for (std::int64_t i = 0; i < image.count(); ++i) sum += image.value(i);
    // One part in a million: 162759720 allows about 163, enough for rounding in float data, while
    // 17051 allows 0.017, so a sum of whole counts has to be exact.
    EXPECT_NEAR(sum, c.sum, 1e-6 * c.sum);
  }
  for (const auto &[path, x] : c.numbers)
    EXPECT_NEAR(tagNumber(image, path), x, 1e-6 * x) << path;  // some are f32
  for (const auto &[path, s] : c.texts) EXPECT_EQ(tagText(image, path), s) << path;
}

// Files are skipped one by one, and the condition at the end asks for at least one opened file, so
// a partial set of fixtures is enough.
TEST(DMFileRealFiles, OpenWithTheirAxesDataAndTags) {
  int opened = 0;
  for (const auto &c : fixtureCases()) {
    const std::string path = fixturePath(c.file);
    if (!exists(path)) continue;
    SCOPED_TRACE(c.file);
    expectFixture(c, *readDMFile(path));
    ++opened;
  }
  QUELLIX_NEEDS_SHARED_FIXTURES(opened > 0, "every DM fixture file under " << fixturePath(""));
}

TEST(DMFileRealFiles, TagsOfOtherProgramsKeepTheirTypes) {
  const std::string eds = fixturePath("eds_spectrum_uint32.dm3"),
                    eels = fixturePath("eels_spectrum_350ev.dm4");
  QUELLIX_NEEDS_SHARED_FIXTURES(exists(eds) && exists(eels), eds << " or " << eels);
  // A byte array that happens to be labelled Data, outside ImageData.
  const auto spectrum = readDMFile(eds);
  const Tag *xml = spectrum->tags->findPath("EDS:Spectrometer Meta Data:Data");
  ASSERT_NE(xml, nullptr);
  ASSERT_EQ(xml->value.type, TagType::Array);
  // One buffer of bytes, not a tag per byte.
  ASSERT_TRUE(std::holds_alternative<TagArrayPtr>(xml->value.value));
  // std::get throws if the variant holds something else, so the ASSERT above has to come first.
  const TagArray &bytes = *std::get<TagArrayPtr>(xml->value.value);
  ASSERT_EQ(bytes.size(), 5890u);
  EXPECT_EQ(bytes.elementType(), TagType::Octet);
  EXPECT_EQ(bytes.elementBytes(), 1u);
  EXPECT_EQ(bytes.data()[0], '<');
  EXPECT_EQ(bytes.element(0).type, TagType::Octet);
  // A single element comes out widened: an octet is held as a 64-bit unsigned number, and its type
  // field tells how wide it is in the file.
  EXPECT_EQ(std::get<std::uint64_t>(bytes.element(0).value), std::uint64_t{'<'});

  const auto loss = readDMFile(eels);
  const Tag *size = loss->tags->findPath("Acquisition:Device:Active Size (pixels)");
  ASSERT_NE(size, nullptr);
  ASSERT_EQ(size->value.type, TagType::Struct);
  // The fields of a struct are kept as a tag group, in file order: 2048 first, then 520. The count
  // is asserted before the fields are indexed.
  const auto &fields = std::get<TagGroupPtr>(size->value.value)->tags();
  ASSERT_EQ(fields.size(), 2u);
  EXPECT_EQ(fields[0].value.type, TagType::Long8);
  EXPECT_EQ(std::get<std::int64_t>(fields[0].value.value), 2048);
  EXPECT_EQ(std::get<std::int64_t>(fields[1].value.value), 520);
}

TEST(DMFileRealFiles, SaveBackUnchangedInBothVersions) {
  int saved = 0;
  for (const auto &c : fixtureCases()) {
    const std::string path = fixturePath(c.file);
    if (!exists(path)) continue;
    const auto original = readDMFile(path);
    for (int version : {3, 4}) {
      SCOPED_TRACE(std::string(c.file) + " as DM" + std::to_string(version));
      // Each file is written in both versions, whichever it came in. Tags are compared without
      // allowance, so a description added on saving would fail here.
      expectSameImage(*original, *reopen(*original, version));
    }
    ++saved;
  }
  QUELLIX_NEEDS_SHARED_FIXTURES(saved > 0, "every DM fixture file under " << fixturePath(""));
}

// ------------------------------------------------------- round trips

// Every bit pattern of the type survives, NaN payloads and -0 included.
void fillPattern(Image &image) {
  auto *p = static_cast<unsigned char *>(image.data());
  // A fixed seed gives the same bytes on each run; unsigned overflow wraps, as the generator
  // needs.
  std::uint32_t x = 12345;
  for (std::size_t i = 0; i < image.byteSize(); ++i) {
    x = x * 1103515245u + 12345u;  // ANSI C's linear congruential step
    // The lowest bits of such a generator repeat after a few steps (the lowest byte after 256), so
    // bits 16 to 23 are taken. The first step turns 12345 into 3554416254, which gives the byte
    // 220.
    p[i] = static_cast<unsigned char>(x >> 16);
  }
  // Type 14 is limited to 0 and 1 in each byte; the other types keep the full pattern.
  if (image.dataType() == 14)
    for (std::size_t i = 0; i < image.byteSize(); ++i) p[i] &= 1;
}

TEST(DMFileRoundTrip, EveryDataTypeShapeAndVersion) {
  // Nine types, three shapes and two versions make 54 round trips. The 1 x 4 shape checks that a
  // dimension of one channel is kept, and the second axis has a negative step.
  for (std::int32_t dataType : {1, 2, 6, 7, 9, 10, 11, 12, 14}) {
    for (const auto &sizes : {std::vector<std::int64_t>{37}, std::vector<std::int64_t>{5, 3},
                              std::vector<std::int64_t>{1, 4}}) {
      Image image("type " + std::to_string(dataType), dataType, sizes);
      fillPattern(image);
      image.dimensions[0] = {sizes[0], -12.5f, 0.013f, "keV"};
      if (sizes.size() > 1) image.dimensions[1] = {sizes[1], 3.0f, -0.7f, "\xC2\xB5m"};
      image.intensityUnit = "Counts/keV**2";
      for (int version : {3, 4}) {
        SCOPED_TRACE(image.name + ", " + std::to_string(sizes.size()) + "-D, DM" +
                     std::to_string(version));
        auto back = reopen(image, version);
        // Saving described the image; that is the only change.
        Tag *added = back->tags->find("Meta Data");
        // The added group has to go before the comparison, which looks at the tags too. In the 2-D
        // shapes nothing is removed, so an addition there fails the comparison. Clearing the list
        // leaves the pointer added dangling, so it must not be used afterwards.
        if (sizes.size() == 1) {
          ASSERT_NE(added, nullptr);
          ASSERT_EQ(back->tags->tags().size(), 1u);
          back->tags->tags().clear();
        }
        expectSameImage(image, *back);
      }
    }
  }
}

TEST(DMFileRoundTrip, ZeroScaleKeepsNoOrigin) {
  // The file holds only the channel of the axis's zero, which a zero step
  // does not define.
  Image image("flat", 2, {4});
  // An origin of 7 with step 0 would need channel -7/0, so 0 is what comes back.
  image.dimensions[0] = {4, 7.0f, 0.0f, "eV"};
  const auto back = reopen(image, 4);
  EXPECT_EQ(back->dimensions[0].origin, 0.0f);
  EXPECT_EQ(back->dimensions[0].scale, 0.0f);
}

// Entries are pushed straight onto the tag list, which keeps their order and allows the repeated
// name. A group made with true is a list, whose entries have no names; the same form carries the
// fields of structs and the elements of arrays.
TagGroupPtr everyTagType() {
  auto tags = TagGroup::make();
  auto &t = tags->tags();
  // Text is stored as 16-bit units, so the last character (U+1F600) needs the pair D83D DE00,
  // while the others take one unit each.
  t.push_back({"text", TagValue::string("Kα 7.47 keV, 5 \xC2\xB5m, \xF0\x9F\x98\x80")});
  t.push_back({"empty text", TagValue::string("")});
  t.push_back({"double", TagValue::real(-1.0 / 3.0)});
  // Needs a tag comparison that counts NaN equal to NaN; a plain == on doubles would make this
  // entry differ from its own copy.
  t.push_back({"nan", TagValue::real(std::nan(""))});
  t.push_back({"float", TagValue::real(0.1f, TagType::Float)});
  // From here the integers sit at an end of their type's range, such as -2147483648 for 4 signed
  // bytes and 4294967295 for 4 unsigned ones, so a wrong width or sign on the way changes the
  // value.
  t.push_back({"long", TagValue::integer(std::numeric_limits<std::int32_t>::min())});
  t.push_back({"ulong", TagValue::unsignedInteger(4294967295u)});
  t.push_back({"short", TagValue::integer(-32768, TagType::Short)});
  t.push_back({"ushort", TagValue::unsignedInteger(65535, TagType::UShort)});
  t.push_back(
      {"long8", TagValue::integer(std::numeric_limits<std::int64_t>::min(), TagType::Long8)});
  t.push_back({"ulong8", TagValue::unsignedInteger(~std::uint64_t{0}, TagType::ULong8)});
  t.push_back({"char", TagValue::integer(-128, TagType::Char)});
  t.push_back({"octet", TagValue::unsignedInteger(255, TagType::Octet)});
  t.push_back({"bool", TagValue::integer(1, TagType::Bool)});
  // Unsorted names, a name DM's code page holds beyond ASCII, and a
  // repeated name: the order and every entry stay.
  t.push_back({"Zeta \xC2\xB5 \xC3\x84", TagValue::integer(1)});
  t.push_back({"alpha", TagValue::integer(2)});
  t.push_back({"alpha", TagValue::integer(3)});

  auto inner = TagGroup::make();
  inner->setPath("a:b:c", TagValue::real(1.5));
  t.push_back({"nested", TagValue::group(inner)});
  t.push_back({"empty group", TagValue::group(TagGroup::make())});
  t.push_back({"empty list", TagValue::group(TagGroup::make(true))});
  auto list = TagGroup::make(true);
  list->insert(-1, TagValue::string("first"));
  list->insert(-1, TagValue::group(TagGroup::make(true)));
  auto entry = TagGroup::make();
  entry->setPath("Operation", TagValue::string("first derivative"));
  list->insert(-1, TagValue::group(entry));
  t.push_back({"list", TagValue::group(list)});

  auto fields = TagGroup::make(true);
  fields->tags().push_back({"", TagValue::integer(2048, TagType::Long8)});
  fields->tags().push_back({"", TagValue::real(0.5, TagType::Float)});
  t.push_back({"struct", TagValue::structure(fields)});
  auto octets = TagGroup::make(true);
  for (unsigned v : {0u, 60u, 255u})
    octets->tags().push_back({"", TagValue::unsignedInteger(v, TagType::Octet)});
  t.push_back({"octets", TagValue::array(octets)});
  auto records = TagGroup::make(true);
  // Each record gets its own copy of the fields, so the three structs do not share one group with
  // each other or with the struct tag above.
  for (int i = 0; i < 3; ++i) records->tags().push_back({"", TagValue::structure(fields->clone())});
  t.push_back({"structs", TagValue::array(records)});
  // There is no element here to take a type from, so the writer has to manage without one.
  t.push_back({"empty array", TagValue::array(TagGroup::make(true))});
  // Code units that are no text stay numbers.
  auto units = TagGroup::make(true);
  // In the file a text and an array of UShort look alike: both are arrays of type 4. 0xD800 is the
  // first half of a surrogate pair, and without its second half it is no valid UTF-16, so the
  // reader has to give back the array.
  units->tags().push_back({"", TagValue::unsignedInteger(0xD800, TagType::UShort)});
  t.push_back({"lone surrogate", TagValue::array(units)});
  return tags;
}

TEST(DMFileRoundTrip, EveryTagTypeInOrder) {
  Image image("tags", 2, {3, 2});  // 2-D without SI: nothing is added
  image.tags = everyTagType();
  for (int version : {3, 4}) {
    SCOPED_TRACE("DM" + std::to_string(version));
    expectSameImage(image, *reopen(image, version));
  }
}

// The tree with every packed array turned into the list of its elements,
// the form arrays are built in one by one.
TagGroupPtr listed(const TagGroup &group, int &packedArrays) {
  // Keeps whether the group is a list, and rebuilds the tree beside the original, which stays as
  // it is.
  auto copy = TagGroup::make(group.isList());
  for (const auto &tag : group.tags()) {
    TagValue v = tag.value;
    if (const auto *packed = std::get_if<TagArrayPtr>(&v.value)) {
      auto elements = TagGroup::make(true);
      for (std::size_t i = 0; i < (*packed)->size(); ++i)
        elements->tags().push_back({"", (*packed)->element(i)});
      // The pointer packed leads into v, so this assignment ends its use; the elements have to be
      // collected before it.
      v = TagValue::array(elements);
      ++packedArrays;
    } else if (const auto *sub = std::get_if<TagGroupPtr>(&v.value)) {
      // Replaces the contents but not the type, so a struct or an array held as a group stays one
      // after its inside has been rebuilt.
      v.value = listed(**sub, packedArrays);
    }
    copy->tags().push_back({tag.name, v});
  }
  return copy;
}

// Packed arrays save to the bytes that the lists of their elements give.
TEST(DMFileRoundTrip, PackedArraysSaveAsTheListsOfTheirElements) {
  int packedArrays = 0;
  const auto check = [&](const Image &image, const std::string &what) {
    auto twin = image.clone();
    const int before = packedArrays;
    twin->tags = listed(*image.tags, packedArrays);
    // Without a packed array the twin is just a copy, and comparing it would prove nothing.
    if (packedArrays == before) return;
    EXPECT_TRUE(*twin->tags == *image.tags) << what;
    for (int version : {3, 4})
      EXPECT_TRUE(writeDMBytes(image, version) == writeDMBytes(*twin, version))
          << what << " as DM" << version;
  };
  for (const auto &c : fixtureCases()) {
    const std::string path = fixturePath(c.file);
    if (exists(path)) check(*readDMFile(path), c.file);
  }
  Image image("tags", 2, {3, 2});
  image.tags = everyTagType();
  // The tree is built from lists, so it goes through a file first: the reader is what produces
  // packed arrays.
  check(*reopen(image, 4), "every tag type");
  // Guards against a run that compares nothing. The tree above holds four arrays (octets, structs,
  // empty array, lone surrogate), so with no fixture files all four have to come back packed.
  EXPECT_GE(packedArrays, 4) << "too few packed arrays to compare";
}

TEST(DMFileRoundTrip, HostSamplesThroughFiles) {
  const std::string dir = ::testing::TempDir();
  for (auto &image :
       {samples::edsSpectrum(), samples::filteredSpectrum(), samples::lineProfile()}) {
    for (const char *ext : {".dm3", ".dm4"}) {
      SCOPED_TRACE(image->name + ext);
      // The process in the name: two builds may run this test at once.
      const std::string path = dir + "/sample-" + std::to_string(getpid()) + ext;
      writeDMFile(*image, path, dmVersionForPath(path));
      auto back = readDMFile(path);
      // Removed before the checks, so that a failed ASSERT leaves no file behind.
      std::remove(path.c_str());
      auto expected = image->clone();
      ASSERT_NE(back->tags->find("Meta Data"), nullptr);
      // The saved group is copied into the expected tree at the front, so this test checks where
      // it lands but not what it says; the description tests below compare its contents.
      expected->tags->tags().insert(expected->tags->tags().begin(), *back->tags->find("Meta Data"));
      expectSameImage(*expected, *back);
    }
  }
}

// ------------------------------------------------ signal description

struct DescriptionCase {
  const char *label;
  std::vector<std::int64_t> sizes;
  std::vector<const char *> groups;  // top-level tag groups of the image
  const char *format;                // null: none written
  const char *signal;
  // In the table it goes before the first group whose name sorts after Meta Data, or last if there
  // is none: EDS, Processing gives 1, and Microscope Info in front gives 0. Not looked at when
  // neither format nor signal is expected.
  std::size_t position;  // where "Meta Data" lands among the tags
};

TEST(DMFileSignalDescription, AddedOnlyWhereTheImageSaysNothing) {
  // What the rows pin down: one dimension gives Spectrum, two give Spectrum image where SI and
  // DataBar are both present, and EDS gives X-ray in either shape. The format and the signal are
  // decided apart, so a 2-D image with EDS alone gets just the signal.
  const DescriptionCase cases[] = {
      {"bare spectrum", {16}, {}, "Spectrum", nullptr, 0},
      {"EDS spectrum", {16}, {"Microscope Info", "EDS"}, "Spectrum", "X-ray", 0},
      {"after EDS, before Processing", {16}, {"EDS", "Processing"}, "Spectrum", "X-ray", 1},
      {"line profile",
       {16, 4},
       {"Microscope Info", "DataBar", "EDS", "SI"},
       "Spectrum image",
       "X-ray",
       0},
      {"2-D with EDS only", {16, 4}, {"EDS"}, nullptr, "X-ray", 1},
      {"2-D with SI but no DataBar", {16, 4}, {"SI"}, nullptr, nullptr, 0},
      {"plain image", {16, 4}, {"Microscope Info"}, nullptr, nullptr, 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.label);
    Image image(c.label, 2, c.sizes);
    // The path creates each group with one tag inside, in the order listed, and the expected
    // position depends on that order.
    for (const char *g : c.groups) image.tags->setPath(std::string(g) + ":x", TagValue::integer(1));
    const auto back = reopen(image, 4);
    const auto &tags = back->tags->tags();
    if (!c.format && !c.signal) {
      EXPECT_TRUE(*back->tags == *image.tags);
      continue;
    }
    // Exactly one group more than before; this also keeps the index c.position within the list.
    ASSERT_EQ(tags.size(), c.groups.size() + 1);
    EXPECT_EQ(tags[c.position].name, "Meta Data");
    auto description = TagGroup::make();
    if (c.format) description->setPath("Format", TagValue::string(c.format));
    if (c.signal) description->setPath("Signal", TagValue::string(c.signal));
    EXPECT_TRUE(*std::get<TagGroupPtr>(tags[c.position].value.value) == *description);
  }
}

TEST(DMFileSignalDescription, TheImagesOwnIsKept) {
  auto image = samples::edsSpectrum();
  image->tags->setPath("Meta Data:Signal", TagValue::string("EELS"));
  const auto back = reopen(*image, 3);
  // The whole tree has to match, so the image's own group is not topped up with a Format entry
  // either.
  EXPECT_TRUE(*back->tags == *image->tags);
}

// ---------------------------------------------------- bytes of the file

bool contains(const std::vector<unsigned char> &bytes, const std::vector<unsigned char> &part) {
  // Finds the part anywhere, so the patterns below carry a tag's name and type along with its
  // value to be specific enough.
  return std::search(bytes.begin(), bytes.end(), part.begin(), part.end()) != bytes.end();
}
// Spaces are skipped, quoted text stands for its own characters, and the rest is read two hex
// digits at a time: 0004 "Data" gives 00 04 44 61 74 61. Digits have to come in pairs and a quote
// has to be closed, as neither is checked.
std::vector<unsigned char> hex(const char *text) {
  std::vector<unsigned char> out;
  for (const char *p = text; *p;) {
    if (*p == ' ') {
      ++p;
      continue;
    }
    if (*p == '"') {
      for (++p; *p != '"'; ++p) out.push_back(static_cast<unsigned char>(*p));
      ++p;
      continue;
    }
    out.push_back(static_cast<unsigned char>(std::stoi(std::string(p, 2), nullptr, 16)));
    p += 2;
  }
  return out;
}

TEST(DMFileBytes, HeaderAndEnd) {
  Image image("x", 2, {4});
  for (int version : {3, 4}) {
    SCOPED_TRACE(version);
    const auto bytes = writeDMBytes(image, version);
    // Four bytes of version, the root length in 4 bytes (DM3) or 8 (DM4), and four bytes of byte
    // order.
    const std::size_t header = version == 3 ? 12 : 16;
    ASSERT_GT(bytes.size(), header + 8);
    std::uint64_t length = 0;
    // The length is big-endian, in bytes 4 to 7 for DM3 and 4 to 11 for DM4. The ASSERT above
    // keeps the subtraction below from wrapping.
    for (std::size_t i = 4; i < header - 4; ++i) length = (length << 8) | bytes[i];
    EXPECT_EQ(bytes[3], version);
    // The length leaves out the header and the eight zero bytes at the end, so it is the file size
    // less 20 for DM3 and less 24 for DM4.
    EXPECT_EQ(length, bytes.size() - header - 8);  // the exact root length
    EXPECT_EQ(bytes[header - 1], 1);               // values little-endian
    EXPECT_EQ(std::vector<unsigned char>(bytes.end() - 8, bytes.end()),
              std::vector<unsigned char>(8, 0));
  }
}

TEST(DMFileBytes, CalibrationAsTheFormatStoresIt) {
  // 350 eV at channel 0 in steps of 0.25 eV: the axis's zero is channel -1400.
  Image image("x", 2, {4});
  image.dimensions[0] = {4, 350.0f, 0.25f, "eV"};
  const auto dm3 = writeDMBytes(image, 3), dm4 = writeDMBytes(image, 4);
  // Name length, count and type are big-endian, but the value is little-endian: 0.25 as a float is
  // 3E800000 and is stored as 0000803E.
  EXPECT_TRUE(contains(dm3, hex("15 0005 \"Scale\" 25252525 00000001 00000006 0000803E")));
  // DM4 widens count and type to 8 bytes and puts the size of what follows the name in front: 0x18
  // is 24, from 4 bytes of marker, 8 of count, 8 of type and 4 of value.
  EXPECT_TRUE(contains(
      dm4, hex("15 0005 \"Scale\" 0000000000000018 25252525 0000000000000001 0000000000000006 "
               "0000803E")));
  // The channel of the zero is -350 / 0.25 = -1400, a float of C4AF0000 with its low byte first.
  EXPECT_TRUE(contains(dm3, hex("15 0006 \"Origin\" 25252525 00000001 00000006 0000AFC4")));
  // Text is an array (14) of type 4 with length 2: the letters e (65) and V (56) in two bytes
  // each, low byte first.
  EXPECT_TRUE(contains(
      dm3, hex("15 0005 \"Units\" 25252525 00000003 00000014 00000004 00000002 6500 5600")));
}

TEST(DMFileBytes, DataWithItsTypeAndShape) {
  Image image("x", 10, {3, 2});  // u16
  for (std::int64_t i = 0; i < 6; ++i) image.setValue(i, static_cast<double>(i + 1));
  const auto dm3 = writeDMBytes(image, 3);
  // Six values, 3 x 2, in one array. The length is big-endian, while the values have their low
  // byte first.
  EXPECT_TRUE(contains(dm3, hex("15 0004 \"Data\" 25252525 00000003 00000014 00000004 00000006 "
                                "0100 0200 0300 0400 0500 0600")));
  EXPECT_TRUE(contains(dm3, hex("15 0008 \"DataType\" 25252525 00000001 00000005 0A000000")));
  // A group of two nameless entries (name length 0), with dimension 0 first: 3, then 2.
  EXPECT_TRUE(contains(dm3, hex("14 000A \"Dimensions\" 00 00 00000002 "
                                "15 0000 25252525 00000001 00000005 03000000 "
                                "15 0000 25252525 00000001 00000005 02000000")));
  EXPECT_TRUE(contains(dm3, hex("15 000A \"PixelDepth\" 25252525 00000001 00000005 02000000")));
}

// ------------------------------------------------------ names, refusals

TEST(DMFileVersionForPath, ByExtension) {
  // Case does not matter, but the dot does: dm4 alone gives 0, while .dm3 without a stem gives 3.
  // An extension that is not known gives 0 rather than an exception.
  const std::pair<const char *, int> cases[] = {{"out.dm4", 4},  {"dir/OUT.DM3", 3}, {"a.Dm4", 4},
                                                {"out.json", 0}, {"dm4", 0},         {".dm3", 3}};
  for (const auto &[path, version] : cases) EXPECT_EQ(dmVersionForPath(path), version) << path;
}

// The words tie the refusal to its expected cause, so an image turned down for some other reason
// does not pass. An exception of another type is not caught here and fails the test.
void expectRefusal(const Image &image, int version, const std::string &words) {
  try {
    writeDMBytes(image, version);
    ADD_FAILURE() << "saved, expected a refusal with \"" << words << "\"";
  } catch (const DMFileError &e) {
    EXPECT_NE(std::string(e.what()).find(words), std::string::npos) << e.what();
  }
}

TEST(DMFileWrite, RefusesWhatTheFormatCannotHold) {
  Image plain("x", 2, {4});
  expectRefusal(plain, 5, "only 3 and 4");

  const auto withTag = [](const char *name, TagValue v) {
    auto image = std::make_unique<Image>("x", 2, std::vector<std::int64_t>{4});
    image->tags->tags().push_back({name, std::move(v)});
    return image;
  };
  // Tag names go into a one-byte code page. It has the micro sign and the A with dots used in
  // everyTagType but no Greek alpha, and the message has to quote the offending name.
  expectRefusal(*withTag("\xCE\xB1 angle", TagValue::integer(1)), 4, "\"\xCE\xB1 angle\"");
  // 2 to the power 40 is too large for the 4 bytes an integer tag gets by default.
  expectRefusal(*withTag("big", TagValue::integer(std::int64_t{1} << 40)), 4, "does not fit");
  expectRefusal(*withTag("neg", TagValue::integer(-1, TagType::UShort)), 4, "does not fit");
  // Built by hand so that the type says Double while the value held is a string.
  expectRefusal(*withTag("odd", TagValue{TagType::Double, std::string("1.5")}), 4, "another kind");

  auto mixed = TagGroup::make(true);
  mixed->tags().push_back({"", TagValue::integer(1)});
  mixed->tags().push_back({"", TagValue::real(1)});
  expectRefusal(*withTag("mixed", TagValue::array(mixed)), 4, "different types");
  auto textField = TagGroup::make(true);
  textField->tags().push_back({"", TagValue::string("no")});
  expectRefusal(*withTag("record", TagValue::structure(textField)), 3, "not a simple value");

  // A group that holds itself ends in a refusal, not a hang.
  auto loop = TagGroup::make();
  loop->tags().push_back({"self", TagValue::group(loop)});
  auto image = withTag("loop", TagValue::group(loop));
  expectRefusal(*image, 4, "nested deeper");
  // The group holds an owning pointer to itself, which would keep it alive for good. The cycle is
  // cut after the check, which needs it whole.
  loop->tags().clear();
}

TEST(DMFileWrite, NamesAFileItCannotCreate) {
  Image image("x", 2, {4});
  try {
    writeDMFile(image, "/nonexistent-dir/out.dm4", 4);
    ADD_FAILURE() << "no error";
  } catch (const DMFileError &e) {
    EXPECT_NE(std::string(e.what()).find("/nonexistent-dir/out.dm4"), std::string::npos);
  }
}

// The file goes to a sink in pieces that make up writeDMBytes's bytes, the
// image's values straight from the image unless they are reordered (a
// spectrum image kept energy first).
TEST(DMFileWrite, StreamsTheSameBytesWithTheValuesFromTheImage) {
  std::vector<std::unique_ptr<Image>> images;
  for (const auto &c : fixtureCases())
    if (exists(fixturePath(c.file))) images.push_back(readDMFile(fixturePath(c.file)));
  images.push_back(samples::lineProfile());
  // The 48 values all differ, so a wrong order shows up in the bytes. The Format tag set below is
  // what marks the cube as a spectrum image.
  auto cube = std::make_unique<Image>("cube", 2, std::vector<std::int64_t>{8, 3, 2});
  for (std::int64_t i = 0; i < cube->count(); ++i) cube->setValue(i, static_cast<double>(i));
  cube->tags->setPath("Meta Data:Format", TagValue::string("Spectrum image"));
  images.push_back(std::move(cube));
  for (const auto &image : images) {
    for (int version : {3, 4}) {
      std::vector<unsigned char> streamed;
      bool valuesInPlace = false;
      writeDM(*image, version, [&](const char *bytes, std::size_t size) {
        // Compares addresses, not contents: the sink has to be given the image's own buffer, whole
        // and in one piece, rather than a copy.
        valuesInPlace = valuesInPlace || (bytes == image->data() && size == image->byteSize());
        streamed.insert(streamed.end(), bytes, bytes + size);
      });
      EXPECT_TRUE(streamed == writeDMBytes(*image, version)) << image->name << " DM" << version;
      // The cube is the one image whose values are reordered and so come from elsewhere; the line
      // profile and the fixtures are expected to stream in place.
      EXPECT_EQ(valuesInPlace, image->name != "cube") << image->name << " DM" << version;
    }
  }
}

}  // namespace
}  // namespace quellix::standalone
