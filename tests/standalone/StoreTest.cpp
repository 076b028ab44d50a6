// The object store through its C table: refusals, conversions, tag paths
// and copy semantics, lock and reference accounting, fault injection.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "standalone/StandaloneHost.hpp"

namespace qs = quellix::standalone;

namespace {

void DMHOST_CALL nothing() {}

class Store : public ::testing::Test {
 protected:
  // Runs a failable member; a failure fails the test with its message.
  void ok(int status) { ASSERT_EQ(status, 0) << error.message; }

  DMHostImage *image1D(std::int32_t size, std::int32_t bytes = 8) {
    DMHostImage *image = nullptr;
    ok(t.CreateReal1DImage("spectrum", bytes, size, &image, &error));
    return image;
  }
  DMHostTagGroup *group() {
    DMHostTagGroup *g = nullptr;
    ok(t.NewTagGroup(&g, &error));
    return g;
  }
  DMHostTagGroup *list() {
    DMHostTagGroup *l = nullptr;
    ok(t.NewTagList(&l, &error));
    return l;
  }
  double number(DMHostTagGroup *g, const char *path) {
    double x = -1.0;
    std::int32_t found = 0;
    EXPECT_EQ(t.TagGroupGetTagAsDouble(g, path, &x, &found, &error), 0) << error.message;
    EXPECT_EQ(found, 1) << path;
    return x;
  }
  std::vector<double> values(DMHostImage *image) {
    const qs::Image &im = host.image(image);
    std::vector<double> v;
    for (std::int64_t i = 0; i < im.count(); ++i) v.push_back(im.value(i));
    return v;
  }

  qs::Host host;
  const DMHostInterface &t = *host.table();
  DMHostError error{};
};

// ------------------------------------------------------------- refusals

TEST_F(Store, RefusesWhatItCannotDoAndSaysWhy) {
  DMHostImage *image = image1D(4);
  DMHostImage *stale = image1D(2);
  t.ImageRelease(stale);
  DMHostTagGroup *g = group();
  DMHostTagGroup *l = list();
  ok(t.TagGroupSetTagAsDouble(g, "x", 1.0, &error));
  ok(t.TagGroupInsertTagAsTagGroup(l, DMHOST_LIST_END, g, &error));
  DMHostTagGroup *sub = nullptr;
  ok(t.TagGroupGetOrCreateTagList(g, "L", &sub, &error));
  t.TagGroupRelease(sub);
  DMHostString *s = host.newString("s").detach();
  int foreign = 0;
  DMHostImage *out = nullptr;
  DMHostTagGroup *outGroup = nullptr;
  DMHostFunction *function = nullptr;
  const auto address = reinterpret_cast<DMHostFunctionAddress>(&nothing);
  ok(t.NewCallbackFunction("void Once()", address, &function, &error));

  struct Case {
    const char *label;
    std::function<int()> call;
    const char *message;
  };
  const Case cases[] = {
      {"size 0", [&] { return t.CreateReal1DImage("a", 8, 0, &out, &error); },
       "CreateReal1DImage: image dimension size 0 is not positive"},
      {"negative height", [&] { return t.CreateReal2DImage("a", 4, 3, -2, &out, &error); },
       "CreateReal2DImage: image dimension size -2 is not positive"},
      {"2-byte reals", [&] { return t.CreateReal1DImage("a", 2, 5, &out, &error); },
       "CreateReal1DImage: bytesPerValue 2 is not 4 or 8 (a real image holds 4- or 8-byte values)"},
      {"null name", [&] { return t.CreateReal1DImage(nullptr, 8, 5, &out, &error); },
       "CreateReal1DImage: the name is a null pointer"},
      {"unknown type", [&] { return t.ImageChangeDataType(image, 3, &error); },
       "ImageChangeDataType: unknown image data type 3"},
      {"unlock without lock", [&] { return t.ImageUnlockData(image, &error); },
       "ImageUnlockData: the data of image \"spectrum\" are not locked"},
      {"data without lock",
       [&] {
         void *data;
         std::int32_t type;
         std::int64_t count;
         return t.ImageGetLockedData(image, &data, &type, &count, &error);
       },
       "ImageGetLockedData: the data of image \"spectrum\" are not locked"},
      {"null handle", [&] { return t.ImageDataChanged(nullptr, &error); },
       "ImageDataChanged: the image handle is null"},
      {"stale handle", [&] { return t.ImageLockData(stale, &error); },
       "ImageLockData: unknown image handle"},
      {"foreign pointer",
       [&] { return t.ImageLockData(reinterpret_cast<DMHostImage *>(&foreign), &error); },
       "ImageLockData: unknown image handle"},
      {"wrong kind", [&] { return t.ImageLockData(reinterpret_cast<DMHostImage *>(s), &error); },
       "is a host string, not an image"},
      {"dimension past the end",
       [&] {
         std::int32_t size;
         return t.ImageGetDimensionSize(image, 1, &size, &error);
       },
       "ImageGetDimensionSize: dimension 1 is out of range (image \"spectrum\" has 1 dimension)"},
      {"negative dimension",
       [&] { return t.ImageSetDimensionCalibration(image, -1, 0, 1, "eV", 0, &error); },
       "ImageSetDimensionCalibration: dimension -1 is out of range"},
      {"null output", [&] { return t.ImageGetDataType(image, nullptr, &error); },
       "ImageGetDataType: the output for the data type is a null pointer"},
      {"named tag in a list", [&] { return t.TagGroupSetTagAsString(l, "a", "b", &error); },
       "is a tag list, not a tag group"},
      {"insert into a group", [&] { return t.TagGroupInsertTagAsTagGroup(g, 0, g, &error); },
       "is a tag group, not a tag list"},
      {"negative position", [&] { return t.TagGroupInsertTagAsTagGroup(l, -1, g, &error); },
       "TagGroupInsertTagAsTagGroup: list position -1 is negative"},
      {"empty path part", [&] { return t.TagGroupSetTagAsLong(g, "a::b", 1, &error); },
       "TagGroupSetTagAsLong: tag path \"a::b\" has an empty name"},
      {"path through a number", [&] { return t.TagGroupSetTagAsLong(g, "x:y", 1, &error); },
       "TagGroupSetTagAsLong: tag path \"x:y\": \"x\" is a double, not a tag group"},
      {"path through a list", [&] { return t.TagGroupSetTagAsDouble(g, "L:y", 1, &error); },
       "TagGroupSetTagAsDouble: tag path \"L:y\": \"L\" is a list, not a tag group"},
      {"list where a number is",
       [&] { return t.TagGroupGetOrCreateTagList(g, "x", &outGroup, &error); },
       "TagGroupGetOrCreateTagList: the tag at \"x\" is a double, not a tag list"},
      {"list copied into a group", [&] { return t.TagGroupCopyTagsFrom(g, l, &error); },
       "TagGroupCopyTagsFrom: cannot copy the tags of a tag list into a tag group"},
      {"bad signature",
       [&] { return t.NewCallbackFunction("void f(int)", address, &function, &error); },
       "NewCallbackFunction: signature \"void f(int)\": unknown type \"int\" of argument 1"},
      {"same name twice",
       [&] { return t.NewCallbackFunction("long Once(long)", address, &function, &error); },
       "NewCallbackFunction: a script function named Once is already registered"},
      {"null address",
       [&] { return t.NewCallbackFunction("void g()", nullptr, &function, &error); },
       "NewCallbackFunction: the address of \"void g()\" is null"},
      {"null text", [&] { return t.Result(nullptr, &error); },
       "Result: the text is a null pointer"},
  };
  const std::size_t references = host.liveReferences();
  for (const auto &c : cases) {
    std::snprintf(error.message, sizeof error.message, "untouched");
    EXPECT_NE(c.call(), 0) << c.label;
    EXPECT_NE(std::string(error.message).find(c.message), std::string::npos)
        << c.label << ": " << error.message;
  }
  EXPECT_EQ(host.liveReferences(), references) << "a refusal handed out a reference";
  EXPECT_EQ(host.heldLocks(), 0u);

  ok(t.UnregisterFunction(function, &error));
  EXPECT_NE(t.UnregisterFunction(function, &error), 0);
  EXPECT_STREQ(error.message,
               "UnregisterFunction: script function Once is not registered "
               "(unregistered before)");
}

TEST_F(Store, ErrorMessagesAreCutToTheBuffer) {
  const std::string longName(3000, 'n');
  DMHostImage *image = nullptr;
  ok(t.CreateReal1DImage(longName.c_str(), 8, 1, &image, &error));
  EXPECT_NE(t.ImageUnlockData(image, &error), 0);
  EXPECT_EQ(std::string(error.message).size(), sizeof error.message - 1);
  EXPECT_NE(t.ImageUnlockData(image, nullptr), 0);  // no buffer: status only
}

// ----------------------------------------------------------- conversions

TEST_F(Store, TypeChangesConvertTheValues) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const std::vector<double> input = {-1.5, 2.5, 300.0, -40000.0, 1e10, nan, 0.25};
  struct Case {
    std::int32_t type;
    std::vector<double> expected;  // NaN compared as NaN
  };
  const Case cases[] = {
      {DMHOST_REAL4, {-1.5, 2.5, 300.0, -40000.0, 1e10, nan, 0.25}},
      // Integers round to nearest (ties to even), saturate, and take NaN as 0.
      {DMHOST_INT32, {-2, 2, 300, -40000, 2147483647.0, 0, 0}},
      {DMHOST_INT16, {-2, 2, 300, -32768, 32767, 0, 0}},
      {DMHOST_UINT8, {0, 2, 255, 0, 255, 0, 0}},
      {DMHOST_UINT16, {0, 2, 300, 0, 65535, 0, 0}},
      {DMHOST_UINT32, {0, 2, 300, 0, 4294967295.0, 0, 0}},
      {DMHOST_BINARY, {1, 1, 1, 1, 1, 0, 1}},
  };
  for (const auto &c : cases) {
    DMHostImage *image = image1D(static_cast<std::int32_t>(input.size()));
    for (std::size_t i = 0; i < input.size(); ++i)
      host.image(image).setValue(static_cast<std::int64_t>(i), input[i]);
    ok(t.ImageChangeDataType(image, c.type, &error));
    std::int32_t type = 0;
    ok(t.ImageGetDataType(image, &type, &error));
    EXPECT_EQ(type, c.type);
    const auto got = values(image);
    for (std::size_t i = 0; i < input.size(); ++i) {
      if (std::isnan(c.expected[i]))
        EXPECT_TRUE(std::isnan(got[i])) << "type " << c.type << " value " << i;
      else
        EXPECT_EQ(got[i], c.expected[i]) << "type " << c.type << " value " << i;
    }
    t.ImageRelease(image);
  }
}

TEST_F(Store, WideningKeepsEveryValue) {
  // Converted in place back to front: each value must be read before the
  // wider values below it are written over it.
  for (std::int32_t from : {DMHOST_UINT8, DMHOST_INT16, DMHOST_REAL4}) {
    DMHostImage *image = image1D(5);
    ok(t.ImageChangeDataType(image, from, &error));
    for (std::int64_t i = 0; i < 5; ++i)
      host.image(image).setValue(i, static_cast<double>(10 * i + 1));
    ok(t.ImageChangeDataType(image, DMHOST_REAL8, &error));
    EXPECT_EQ(values(image), (std::vector<double>{1, 11, 21, 31, 41})) << "from type " << from;
    t.ImageRelease(image);
  }
}

TEST_F(Store, TypeChangeUnderALockKeepsItAndGivesTheNewBlock) {
  DMHostImage *image = image1D(3);
  ok(t.ImageLockData(image, &error));
  void *data = nullptr;
  std::int32_t type = 0;
  std::int64_t count = 0;
  ok(t.ImageGetLockedData(image, &data, &type, &count, &error));
  ASSERT_EQ(type, DMHOST_REAL8);
  ASSERT_EQ(count, 3);
  static_cast<double *>(data)[2] = 0.1;
  ok(t.ImageChangeDataType(image, DMHOST_REAL4, &error));
  EXPECT_EQ(host.heldLocks(), 1u);
  ok(t.ImageGetLockedData(image, &data, &type, &count, &error));
  EXPECT_EQ(type, DMHOST_REAL4);
  EXPECT_EQ(count, 3);
  EXPECT_EQ(static_cast<float *>(data)[2], 0.1f);
  ok(t.ImageUnlockData(image, &error));
  EXPECT_EQ(host.heldLocks(), 0u);
  t.ImageRelease(image);
}

TEST_F(Store, ImagesKeepCalibrationNameAndUnitsAndCloneIndependently) {
  DMHostImage *image = nullptr;
  ok(t.CreateReal2DImage("profile", 4, 5, 2, &image, &error));
  ok(t.ImageSetDimensionCalibration(image, 0, -0.2f, 0.01f, "keV", 0, &error));
  ok(t.ImageSetDimensionCalibration(image, 1, 0.0f, 2.5f, "nm", 0, &error));
  ok(t.ImageSetIntensityUnitString(image, "counts", &error));
  DMHostTagGroup *tags = nullptr;
  ok(t.ImageGetTagGroup(image, &tags, &error));
  ok(t.TagGroupSetTagAsDouble(tags, "EDS:Live time", 12.5, &error));
  host.image(image).setValue(9, 7.0);

  DMHostImage *clone = nullptr;
  ok(t.ImageClone(image, &clone, &error));
  host.image(image).setValue(9, 1.0);
  ok(t.TagGroupSetTagAsDouble(tags, "EDS:Live time", 99.0, &error));
  t.TagGroupRelease(tags);
  ok(t.ImageSetDimensionCalibration(image, 0, 1.0f, 1.0f, "eV", 0, &error));
  t.ImageRelease(image);

  std::int32_t n = 0, width = 0, height = 0, type = 0;
  float origin = 0, scale = 0;
  ok(t.ImageGetNumDimensions(clone, &n, &error));
  ok(t.ImageGetDimensionSize(clone, 0, &width, &error));
  ok(t.ImageGetDimensionSize(clone, 1, &height, &error));
  ok(t.ImageGetDataType(clone, &type, &error));
  ok(t.ImageGetDimensionOrigin(clone, 0, &origin, &error));
  ok(t.ImageGetDimensionScale(clone, 1, &scale, &error));
  EXPECT_EQ(n, 2);
  EXPECT_EQ(width, 5);
  EXPECT_EQ(height, 2);
  EXPECT_EQ(type, DMHOST_REAL4);
  EXPECT_EQ(origin, -0.2f);
  EXPECT_EQ(scale, 2.5f);
  DMHostString *unit = nullptr, *intensity = nullptr, *name = nullptr;
  ok(t.ImageGetDimensionUnitString(clone, 0, &unit, &error));
  ok(t.ImageGetIntensityUnitString(clone, &intensity, &error));
  ok(t.ImageGetName(clone, &name, &error));
  EXPECT_EQ(host.stringText(unit), "keV");
  EXPECT_EQ(host.stringText(intensity), "counts");
  EXPECT_EQ(host.stringText(name), "profile");
  EXPECT_EQ(values(clone)[9], 7.0);
  ok(t.ImageGetTagGroup(clone, &tags, &error));
  EXPECT_EQ(number(tags, "EDS:Live time"), 12.5);
  for (DMHostString *s : {unit, intensity, name}) t.StringRelease(s);
  t.TagGroupRelease(tags);
  t.ImageRelease(clone);
  EXPECT_EQ(host.liveReferences(), 0u);
}

// ------------------------------------------------------------------ tags

TEST_F(Store, PathsMakeGroupsAndLookUpsLeaveMissesAlone) {
  DMHostTagGroup *g = group();
  ok(t.TagGroupSetTagAsDouble(g, "a:b:c", 1.5, &error));
  ok(t.TagGroupSetTagAsLong(g, "a:n", -7, &error));
  ok(t.TagGroupSetTagAsString(g, "a:s", "text", &error));
  ok(t.TagGroupSetTagAsDouble(g, "a:b:c", 2.5, &error));  // replaces in place
  EXPECT_EQ(number(g, "a:b:c"), 2.5);
  EXPECT_EQ(number(g, "a:n"), -7.0);

  const auto &a = std::get<qs::TagGroupPtr>(host.tagGroup(g).find("a")->value.value);
  ASSERT_EQ(a->tags().size(), 3u);
  EXPECT_EQ(a->tags()[0].name, "b");
  EXPECT_EQ(a->tags()[1].value.type, qs::TagType::Long);
  EXPECT_EQ(a->tags()[2].value.type, qs::TagType::String);

  for (const char *miss : {"a:s", "a:b", "a:zz", "zz:c", "a:b:c:d"}) {
    double x = 42.0;
    std::int32_t found = 7;
    ok(t.TagGroupGetTagAsDouble(g, miss, &x, &found, &error));
    EXPECT_EQ(found, 0) << miss;
    EXPECT_EQ(x, 42.0) << miss;
  }
  DMHostTagGroup *sub = nullptr;
  std::int32_t found = 7;
  ok(t.TagGroupGetTagAsTagGroup(g, "a:b:c", &sub, &found, &error));
  EXPECT_EQ(found, 0);
  EXPECT_EQ(sub, nullptr);
  t.TagGroupRelease(g);
  EXPECT_EQ(host.liveReferences(), 0u);
}

TEST_F(Store, GettersGiveTheLiveGroupSettersAndInsertsStoreCopies) {
  DMHostTagGroup *root = group();
  DMHostTagGroup *source = group();
  ok(t.TagGroupSetTagAsDouble(source, "v", 1.0, &error));
  ok(t.TagGroupSetTagAsTagGroup(root, "copy", source, &error));
  ok(t.TagGroupSetTagAsDouble(source, "v", 2.0, &error));
  EXPECT_EQ(number(root, "copy:v"), 1.0) << "the stored group followed its source";

  // The getter's group is the stored one: writing through it shows at the root.
  DMHostTagGroup *live = nullptr, *again = nullptr;
  std::int32_t found = 0;
  ok(t.TagGroupGetTagAsTagGroup(root, "copy", &live, &found, &error));
  ASSERT_EQ(found, 1);
  ok(t.TagGroupSetTagAsDouble(live, "w", 3.0, &error));
  EXPECT_EQ(number(root, "copy:w"), 3.0);
  ok(t.TagGroupGetTagAsTagGroup(root, "copy", &again, &found, &error));
  EXPECT_EQ(again, live);  // one handle per live group, counted twice

  // A group stored into itself is the group as it was.
  ok(t.TagGroupSetTagAsTagGroup(live, "self", live, &error));
  EXPECT_EQ(number(root, "copy:self:w"), 3.0);

  // Lists: inserts copy, at the given place; past the end appends.
  DMHostTagGroup *processing = nullptr, *same = nullptr;
  ok(t.TagGroupGetOrCreateTagList(root, "History:Processing", &processing, &error));
  ok(t.TagGroupGetOrCreateTagList(root, "History:Processing", &same, &error));
  EXPECT_EQ(same, processing);
  const double order[] = {10, 20, 30, 40};
  const std::int32_t positions[] = {DMHOST_LIST_END, 0, 1, 99};  // -> 20 30 10 40
  for (int i = 0; i < 4; ++i) {
    ok(t.TagGroupSetTagAsDouble(source, "v", order[i], &error));
    ok(t.TagGroupInsertTagAsTagGroup(processing, positions[i], source, &error));
  }
  ok(t.TagGroupSetTagAsDouble(source, "v", -1, &error));
  std::vector<double> seen;
  for (const auto &entry : host.tagGroup(processing).tags())
    std::get<qs::TagGroupPtr>(entry.value.value)
        ->findPath("v")
        ->value.asDouble(seen.emplace_back());
  EXPECT_EQ(seen, (std::vector<double>{20, 30, 10, 40}));

  // CopyTagsFrom replaces same-named tags in place and appends the others.
  DMHostTagGroup *patch = group();
  ok(t.TagGroupSetTagAsDouble(patch, "new", 5, &error));
  ok(t.TagGroupSetTagAsDouble(patch, "copy", 6, &error));
  ok(t.TagGroupCopyTagsFrom(root, patch, &error));
  const auto &tags = host.tagGroup(root).tags();
  ASSERT_EQ(tags.size(), 3u);
  EXPECT_EQ(tags[0].name, "copy");
  EXPECT_EQ(number(root, "copy"), 6.0);
  EXPECT_EQ(tags[2].name, "new");
  // The replaced group lives on for the handles still held on it.
  EXPECT_EQ(number(live, "w"), 3.0);

  for (DMHostTagGroup *h : {root, source, live, again, processing, same, patch})
    t.TagGroupRelease(h);
  EXPECT_EQ(host.liveReferences(), 0u);
}

// Names already there, and names the copy repeats, are replaced in their
// first place; a list takes every entry; a group copies into itself.
TEST_F(Store, CopyTagsFromReplacesTheFirstOfEachNameAndAppendsTheRest) {
  DMHostTagGroup *to = group(), *from = group();
  auto &dest = host.tagGroup(to).tags();
  dest.push_back({"a", qs::TagValue::real(1)});
  dest.push_back({"b", qs::TagValue::real(2)});
  dest.push_back({"a", qs::TagValue::real(3)});
  auto &src = host.tagGroup(from).tags();
  src.push_back({"c", qs::TagValue::real(10)});
  src.push_back({"a", qs::TagValue::real(11)});
  src.push_back({"c", qs::TagValue::real(12)});
  ok(t.TagGroupCopyTagsFrom(to, from, &error));
  std::vector<std::pair<std::string, double>> seen;
  for (const auto &tag : dest) tag.value.asDouble(seen.emplace_back(tag.name, 0).second);
  EXPECT_EQ(seen, (std::vector<std::pair<std::string, double>>{
                      {"a", 11}, {"b", 2}, {"a", 3}, {"c", 12}}));

  ok(t.TagGroupCopyTagsFrom(to, to, &error));
  EXPECT_EQ(dest.size(), 4u);
  EXPECT_EQ(number(to, "a"), 3.0) << "the second \"a\" copied over the first";

  DMHostTagGroup *l = list(), *entries = list();
  ok(t.TagGroupInsertTagAsTagGroup(entries, DMHOST_LIST_END, from, &error));
  ok(t.TagGroupInsertTagAsTagGroup(entries, DMHOST_LIST_END, from, &error));
  ok(t.TagGroupCopyTagsFrom(l, entries, &error));
  ok(t.TagGroupCopyTagsFrom(l, entries, &error));
  EXPECT_EQ(host.tagGroup(l).tags().size(), 4u);
  for (DMHostTagGroup *h : {to, from, l, entries}) t.TagGroupRelease(h);
  EXPECT_EQ(host.liveReferences(), 0u);
}

// A packed array is a value of its own kind to the table, as a list of
// elements is: no number, no group, nothing to pass through; copies and
// clones keep it.
TEST_F(Store, PackedArraysAreNeitherNumbersNorGroups) {
  DMHostImage *image = image1D(4);
  DMHostTagGroup *tags = nullptr;
  ok(t.ImageGetTagGroup(image, &tags, &error));
  auto bytes = std::make_shared<qs::TagArray>(qs::TagType::Octet, 3);
  bytes->data()[1] = 60;
  host.tagGroup(tags).setPath("Record:Data", qs::TagValue::array(bytes));

  double x = 42;
  std::int32_t found = 7;
  ok(t.TagGroupGetTagAsDouble(tags, "Record:Data", &x, &found, &error));
  EXPECT_EQ(found, 0);
  DMHostTagGroup *sub = nullptr;
  ok(t.TagGroupGetTagAsTagGroup(tags, "Record:Data", &sub, &found, &error));
  EXPECT_EQ(found, 0);
  EXPECT_NE(t.TagGroupSetTagAsDouble(tags, "Record:Data:x", 1, &error), 0);
  EXPECT_NE(std::string(error.message).find("\"Record:Data\" is a"), std::string::npos)
      << error.message;
  EXPECT_NE(std::string(error.message).find("not a tag group"), std::string::npos) << error.message;
  EXPECT_NE(t.TagGroupGetOrCreateTagList(tags, "Record:Data", &sub, &error), 0);

  DMHostImage *clone = nullptr;
  ok(t.ImageClone(image, &clone, &error));
  DMHostTagGroup *copy = group();
  ok(t.TagGroupCopyTagsFrom(copy, tags, &error));
  for (DMHostTagGroup *g : {tags, copy}) {
    const qs::Tag *data = host.tagGroup(g).findPath("Record:Data");
    ASSERT_NE(data, nullptr);
    EXPECT_TRUE(data->value == qs::TagValue::array(bytes));
  }
  EXPECT_TRUE(*host.image(clone).tags == *host.image(image).tags);
  for (DMHostTagGroup *g : {tags, copy}) t.TagGroupRelease(g);
  for (DMHostImage *im : {image, clone}) t.ImageRelease(im);
  EXPECT_EQ(host.liveReferences(), 0u);
}

// ------------------------------------------------------------ accounting

TEST_F(Store, LocksNestAndAreCountedUntilGivenBack) {
  DMHostImage *a = image1D(2), *b = image1D(2);
  ok(t.ImageLockData(a, &error));
  ok(t.ImageLockData(a, &error));
  ok(t.ImageLockData(b, &error));
  EXPECT_EQ(host.heldLocks(), 3u);
  DMHostImage *clone = nullptr;
  ok(t.ImageClone(a, &clone, &error));
  EXPECT_EQ(host.heldLocks(), 3u) << "a clone is not locked";
  ok(t.ImageUnlockData(a, &error));
  void *data = nullptr;
  std::int32_t type = 0;
  std::int64_t count = 0;
  ok(t.ImageGetLockedData(a, &data, &type, &count, &error));  // one lock still held
  ok(t.ImageUnlockData(a, &error));
  EXPECT_NE(t.ImageUnlockData(a, &error), 0);
  EXPECT_EQ(host.heldLocks(), 1u);
  t.ImageRelease(b);  // destroyed while locked: the lock stays counted
  EXPECT_EQ(host.heldLocks(), 1u);
  t.ImageRelease(a);
  t.ImageRelease(clone);
}

TEST_F(Store, ReferencesAreCountedAcrossKindsAndTheLastReleaseDestroys) {
  EXPECT_EQ(host.liveReferences(), 0u);
  DMHostImage *image = image1D(3);
  DMHostTagGroup *tags = nullptr;
  ok(t.ImageGetTagGroup(image, &tags, &error));
  DMHostString *name = nullptr;
  ok(t.ImageGetName(image, &name, &error));
  DMHostWindow *window = nullptr;
  ok(t.NewScriptWindow("Report", 10, 20, 300, 400, &window, &error));
  ok(t.EditorWindowAddText(window, "line 1\n", &error));
  EXPECT_EQ(host.liveReferences(), 4u);

  t.ImageAddRef(image);
  t.ImageRelease(image);
  t.ImageRelease(image);  // the last: the image goes, its tag group stays held
  EXPECT_THROW(host.image(image), qs::ArgumentError);
  ok(t.TagGroupSetTagAsLong(tags, "still", 1, &error));
  t.ImageRelease(image);  // one too many: recorded, not a crash
  ASSERT_EQ(host.misuses().size(), 1u);
  EXPECT_EQ(host.misuses()[0].rfind("ImageRelease: unknown image handle", 0), 0u);

  t.WindowRelease(window);  // the window stays open in the host
  ASSERT_EQ(host.windows().size(), 1u);
  EXPECT_EQ(host.windows()[0].title, "Report");
  EXPECT_EQ(host.windows()[0].bottom, 300);
  EXPECT_EQ(host.windows()[0].text, "line 1\n");
  EXPECT_NE(t.EditorWindowAddText(window, "more", &error), 0);

  t.TagGroupRelease(tags);
  t.StringRelease(name);
  t.ImageAddRef(nullptr);  // null handles are ignored
  t.StringRelease(nullptr);
  EXPECT_EQ(host.liveReferences(), 0u);
  EXPECT_EQ(host.misuses().size(), 1u);
}

TEST_F(Store, ForgottenWindowsAreThoseNoHandleNamesBeforeTheFirstNamedOne) {
  const auto open = [this](const char *title) {
    DMHostWindow *w = nullptr;
    ok(t.NewScriptWindow(title, 0, 0, 1, 1, &w, &error));
    return w;
  };
  DMHostWindow *first = open("first");
  DMHostWindow *second = open("second");
  DMHostWindow *third = open("third");
  t.WindowRelease(first);
  t.WindowRelease(third);
  host.forgetWindows();  // the second is still named: it and the third stay
  ASSERT_EQ(host.windows().size(), 2u);
  EXPECT_EQ(host.windows()[0].title, "second");
  ok(t.EditorWindowAddText(second, "still written", &error));
  EXPECT_EQ(host.windows()[0].text, "still written");
  t.WindowRelease(second);
  host.forgetWindows();
  EXPECT_TRUE(host.windows().empty());
  DMHostWindow *fourth = open("fourth");
  ok(t.EditorWindowAddText(fourth, "after", &error));
  ASSERT_EQ(host.windows().size(), 1u);
  EXPECT_EQ(host.windows()[0].text, "after");
  t.WindowRelease(fourth);
}

TEST_F(Store, ResultsAndScriptErrorsAreCollected) {
  ok(t.Result("one\n", &error));
  ok(t.Result("two\n", &error));
  EXPECT_EQ(host.results(), "one\ntwo\n");
  std::string sunk;
  host.setResultSink([&](const std::string &text) { sunk += text; });
  ok(t.Result("three", &error));
  EXPECT_EQ(sunk, "three");
  EXPECT_EQ(host.results(), "one\ntwo\n");

  EXPECT_FALSE(host.takeScriptError());
  t.ReportScriptError("first");
  t.ReportScriptError("second");
  EXPECT_EQ(host.takeScriptError(), "first\nsecond");
  EXPECT_FALSE(host.takeScriptError());
  EXPECT_EQ(t.GetHostVersion(), 0x03080000u);
  host.setHostVersion(0x04000000);
  EXPECT_EQ(t.GetHostVersion(), 0x04000000u);
}

// ------------------------------------------------------- fault injection

TEST_F(Store, FaultInjectionFailsExactlyTheKthFailableCall) {
  DMHostImage *image = image1D(2);
  host.resetOperationCount();
  t.ImageAddRef(image);  // not failable: not counted
  t.ImageRelease(image);
  t.GetHostVersion();
  EXPECT_EQ(host.operationCount(), 0u);

  host.failOperation(3);
  std::int32_t type = 0;
  ok(t.ImageGetDataType(image, &type, &error));
  ok(t.ImageLockData(image, &error));
  EXPECT_NE(t.ImageChangeDataType(image, DMHOST_REAL4, &error), 0);
  EXPECT_STREQ(error.message, "injected failure of ImageChangeDataType (operation 3)");
  ok(t.ImageGetDataType(image, &type, &error));
  EXPECT_EQ(type, DMHOST_REAL8) << "the failed call changed the image";
  ok(t.ImageChangeDataType(image, DMHOST_REAL4, &error));  // once only
  EXPECT_EQ(host.operationCount(), 5u);

  // An injected failure of a creator hands out nothing.
  host.failOperation(1);
  DMHostImage *none = nullptr;
  const std::size_t before = host.liveReferences();
  EXPECT_NE(t.CreateReal1DImage("x", 8, 1, &none, &error), 0);
  EXPECT_EQ(none, nullptr);
  EXPECT_EQ(host.liveReferences(), before);

  host.failOperation(2);
  host.failOperation(0);
  for (int i = 0; i < 4; ++i) ok(t.ImageDataChanged(image, &error));
  host.resetOperationCount();
  EXPECT_EQ(host.operationCount(), 0u);
  ok(t.ImageUnlockData(image, &error));
  t.ImageRelease(image);
}

TEST_F(Store, AnImageLargerThanTheMachineIsRefusedWhenItIsMade) {
  // 2^40 values of 8 bytes, the most values an image may have: more than
  // any machine's memory, and than a 32-bit process can address.
  DMHostImage *out = nullptr;
  EXPECT_NE(t.CreateReal2DImage("huge", 8, 1 << 20, 1 << 20, &out, &error), 0);
  const std::string message = error.message;
  EXPECT_EQ(message.rfind("CreateReal2DImage: image of 1048576 x 1048576 values of 8 bytes "
                          "(8796093022208 bytes) is larger than this ",
                          0),
            0u)
      << message;
  EXPECT_EQ(out, nullptr);
  EXPECT_THROW(qs::Image("huge", DMHOST_REAL4, {std::int64_t{1} << 20, 1 << 10, 1 << 10}),
               qs::HostFailure);
  // What fits is still made.
  ok(t.CreateReal2DImage("fits", 8, 1 << 10, 1 << 10, &out, &error));
  t.ImageRelease(out);
}

}  // namespace
