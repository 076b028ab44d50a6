#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "host/DMHostInterface.h"
#include "standalone/ImageFiles.hpp"
#include "support/JsonTreeReader.hpp"

namespace qs = quellix::standalone;

namespace {

bool sameBits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0 || a == b; }

std::unique_ptr<qs::Image> roundTrip(const qs::Image &image) {
  std::stringstream file;
  qs::writeJsonImage(image, file);
  return qs::readJsonImage(file, "round.json");
}

std::string readError(const std::string &text) {
  std::istringstream in(text);
  try {
    qs::readJsonImage(in, "bad.json");
  } catch (const qs::ImageFileError &e) {
    return e.what();
  }
  return "(read without error)";
}

// A well-formed file with one part replaced.
std::string file(const std::string &dataType = "12",
                 const std::string &dimensions = R"([{"size": 2}])",
                 const std::string &data = "[1, 2]", const std::string &tags = "{}") {
  return R"({"name": "x", "dataType": )" + dataType + R"(, "dimensions": )" + dimensions +
         R"(, "data": )" + data + R"(, "tags": )" + tags + "}";
}

}  // namespace

TEST(ImageFiles, JsonRoundTripKeepsEveryTypeAndValueExactly) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    std::int32_t type;
    std::vector<double> values;
  };
  const Case cases[] = {
      {DMHOST_REAL8, {0.1, -1e-300, 1.0 / 3.0, nan, inf, -inf}},
      {DMHOST_REAL4, {0.1f, std::nextafter(1.0f, 2.0f), 3.4e38f, nan, -inf, 1e-45f}},
      {DMHOST_INT16, {-32768, 32767, 0, 1, -1, 2}},
      {DMHOST_UINT8, {0, 255, 1, 2, 3, 4}},
      {DMHOST_INT32, {-2147483648.0, 2147483647.0, 0, -5, 6, 7}},
      {DMHOST_INT8, {-128, 127, 0, 1, 2, 3}},
      {DMHOST_UINT16, {0, 65535, 1, 2, 3, 4}},
      {DMHOST_UINT32, {0, 4294967295.0, 1, 2, 3, 4}},
      {DMHOST_BINARY, {0, 1, 1, 0, 0, 1}},
  };
  for (const auto &c : cases) {
    qs::Image image("spectrum \"1\"", c.type, {3, 2});
    for (std::int64_t i = 0; i < 6; ++i) image.setValue(i, c.values[static_cast<std::size_t>(i)]);
    image.dimensions[0] = {3, -0.2f, 0.01f, "keV"};
    image.dimensions[1] = {2, std::nextafter(0.5f, 1.0f), -7.25f, "nm"};
    image.intensityUnit = "counts";
    const auto back = roundTrip(image);
    EXPECT_EQ(back->name, image.name);
    EXPECT_EQ(back->dataType(), c.type);
    ASSERT_EQ(back->count(), 6);
    for (std::int64_t i = 0; i < 6; ++i)
      EXPECT_TRUE(sameBits(back->value(i), image.value(i)))
          << "type " << c.type << " value " << i << ": " << back->value(i);
    for (std::size_t d = 0; d < 2; ++d) {
      EXPECT_EQ(back->dimensions[d].size, image.dimensions[d].size);
      EXPECT_EQ(back->dimensions[d].origin, image.dimensions[d].origin);
      EXPECT_EQ(back->dimensions[d].scale, image.dimensions[d].scale);
      EXPECT_EQ(back->dimensions[d].unit, image.dimensions[d].unit);
    }
    EXPECT_EQ(back->intensityUnit, "counts");
  }
}

TEST(ImageFiles, JsonRoundTripKeepsTagsTypedAndInOrder) {
  qs::Image image("t", DMHOST_REAL8, {1});
  qs::TagGroup &root = *image.tags;
  root.setPath("z text", qs::TagValue::string("keV, \"quoted\""));
  root.setPath("a:double", qs::TagValue::real(0.1));
  root.setPath("a:nan", qs::TagValue::real(std::numeric_limits<double>::quiet_NaN()));
  root.setPath("a:float", qs::TagValue::real(0.1f, qs::TagType::Float));
  root.setPath("a:long", qs::TagValue::integer(-2147483647 - 1));
  root.setPath("a:ulong", qs::TagValue::unsignedInteger(4294967295u));
  root.setPath("a:long8",
               qs::TagValue::integer(std::numeric_limits<std::int64_t>::min(), qs::TagType::Long8));
  root.setPath("a:ulong8", qs::TagValue::unsignedInteger(std::numeric_limits<std::uint64_t>::max(),
                                                         qs::TagType::ULong8));
  root.setPath("a:short", qs::TagValue::integer(-32768, qs::TagType::Short));
  root.setPath("a:octet", qs::TagValue::unsignedInteger(255, qs::TagType::Octet));
  root.setPath("a:bool", qs::TagValue::integer(1, qs::TagType::Bool));
  root.setPath("a:empty", qs::TagValue::group(qs::TagGroup::make()));
  auto list = qs::TagGroup::make(true);
  auto entry = qs::TagGroup::make();
  entry->setPath("Operation", qs::TagValue::string("filter"));
  list->insert(0, qs::TagValue::group(entry));
  list->insert(1, qs::TagValue::group(qs::TagGroup::make(true)));
  root.setPath("b:Processing", qs::TagValue::group(list));

  const auto back = roundTrip(image);
  EXPECT_TRUE(*back->tags == root);
  EXPECT_EQ(back->tags->tags()[0].name, "z text");  // written order, not sorted
}

TEST(ImageFiles, JsonTextFollowsTheDocumentedForm) {
  qs::Image image("s", DMHOST_REAL4, {2});
  image.setValue(0, 0.1);
  image.setValue(1, std::numeric_limits<double>::quiet_NaN());
  image.dimensions[0] = {2, -0.2f, 0.01f, "keV"};
  image.tags->setPath("EDS:Live time", qs::TagValue::real(12.5));
  image.tags->setPath("EDS:Gain", qs::TagValue::real(0.3f, qs::TagType::Float));
  std::ostringstream out;
  qs::writeJsonImage(image, out);
  EXPECT_EQ(out.str(), R"({
  "name": "s",
  "dataType": 2,
  "dimensions": [{"size":2,"origin":-0.2,"scale":0.01,"unit":"keV"}],
  "intensityUnit": "",
  "data": [0.1,"NaN"],
  "tags": {
    "EDS": {
      "type": "group",
      "value": {
        "Live time": {
          "type": "double",
          "value": 12.5
        },
        "Gain": {
          "type": "float",
          "value": 0.3
        }
      }
    }
  }
}
)");
}

namespace {

// An array tag packed from values of one simple type, as the DM reader
// makes it.
template <typename T>
qs::TagValue packed(qs::TagType type, const std::vector<T> &values) {
  auto array = std::make_shared<qs::TagArray>(type, values.size());
  if (!values.empty()) std::memcpy(array->data(), values.data(), values.size() * sizeof(T));
  return qs::TagValue::array(array);
}

qs::TagValue listed(const std::vector<qs::TagValue> &values) {
  auto list = qs::TagGroup::make(true);
  for (const auto &v : values) list->tags().push_back({"", v});
  return qs::TagValue::array(list);
}

}  // namespace

// Arrays keep the JSON of their elements however they are held; a name
// given twice is written once, in its first place with its last value.
TEST(ImageFiles, JsonTextOfArraysIsThatOfTheirElements) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const auto record = [](std::int64_t a, float b) {
    auto fields = qs::TagGroup::make(true);
    fields->tags().push_back({"", qs::TagValue::integer(a, qs::TagType::Long8)});
    fields->tags().push_back({"", qs::TagValue::real(b, qs::TagType::Float)});
    return qs::TagValue::structure(fields);
  };
  auto records = std::make_shared<qs::TagArray>(
      std::vector<qs::TagType>{qs::TagType::Long8, qs::TagType::Float}, 2);
  unsigned char *at = records->data();
  for (const auto &[a, b] : {std::pair<std::int64_t, float>{-2048, 0.5f}, {7, -1.25f}}) {
    std::memcpy(at, &a, 8);
    std::memcpy(at + 8, &b, 4);
    at += 12;
  }
  struct Form {
    const char *label;
    qs::TagValue octets, floats, flags, records, empty;
  };
  const Form forms[] = {
      {"packed", packed<std::uint8_t>(qs::TagType::Octet, {0, 60, 255}),
       packed<float>(qs::TagType::Float, {0.1f, nan}),
       packed<std::uint8_t>(qs::TagType::Bool, {0, 1}), qs::TagValue::array(records),
       packed<std::uint8_t>(qs::TagType::Octet, {})},
      {"listed",
       listed({qs::TagValue::unsignedInteger(0, qs::TagType::Octet),
               qs::TagValue::unsignedInteger(60, qs::TagType::Octet),
               qs::TagValue::unsignedInteger(255, qs::TagType::Octet)}),
       listed({qs::TagValue::real(0.1f, qs::TagType::Float),
               qs::TagValue::real(nan, qs::TagType::Float)}),
       listed({qs::TagValue::integer(0, qs::TagType::Bool),
               qs::TagValue::integer(1, qs::TagType::Bool)}),
       listed({record(-2048, 0.5f), record(7, -1.25f)}), listed({})},
  };
  for (const auto &f : forms) {
    SCOPED_TRACE(f.label);
    qs::Image image("tags", DMHOST_REAL8, {1});
    image.setValue(0, 0.5);
    auto &t = image.tags->tags();
    t.push_back({"z", qs::TagValue::string("K\xCE\xB1 \"q\"")});
    t.push_back({"dup", qs::TagValue::integer(1)});
    auto g = qs::TagGroup::make();
    g->tags().push_back({"a", qs::TagValue::real(0.1)});
    g->tags().push_back({"f", qs::TagValue::real(0.1f, qs::TagType::Float)});
    t.push_back({"g", qs::TagValue::group(g)});
    t.push_back({"dup", qs::TagValue::integer(2)});
    t.push_back({"octets", f.octets});
    t.push_back({"floats", f.floats});
    t.push_back({"flags", f.flags});
    t.push_back({"records", f.records});
    t.push_back({"empty", f.empty});
    auto entries = qs::TagGroup::make(true);
    entries->insert(-1, qs::TagValue::group(qs::TagGroup::make()));
    entries->insert(-1, qs::TagValue::string("x"));
    t.push_back({"entries", qs::TagValue::group(entries)});
    std::stringstream out;
    qs::writeJsonImage(image, out);
    EXPECT_EQ(out.str(), R"({
  "name": "tags",
  "dataType": 12,
  "dimensions": [{"size":1,"origin":0.0,"scale":1.0,"unit":""}],
  "intensityUnit": "",
  "data": [0.5],
  "tags": {
    "z": {
      "type": "string",
      "value": "Kα \"q\""
    },
    "dup": {
      "type": "long",
      "value": 2
    },
    "g": {
      "type": "group",
      "value": {
        "a": {
          "type": "double",
          "value": 0.1
        },
        "f": {
          "type": "float",
          "value": 0.1
        }
      }
    },
    "octets": {
      "type": "array",
      "value": [
        {
          "type": "octet",
          "value": 0
        },
        {
          "type": "octet",
          "value": 60
        },
        {
          "type": "octet",
          "value": 255
        }
      ]
    },
    "floats": {
      "type": "array",
      "value": [
        {
          "type": "float",
          "value": 0.1
        },
        {
          "type": "float",
          "value": "NaN"
        }
      ]
    },
    "flags": {
      "type": "array",
      "value": [
        {
          "type": "bool",
          "value": false
        },
        {
          "type": "bool",
          "value": true
        }
      ]
    },
    "records": {
      "type": "array",
      "value": [
        {
          "type": "struct",
          "value": [
            {
              "type": "long8",
              "value": -2048
            },
            {
              "type": "float",
              "value": 0.5
            }
          ]
        },
        {
          "type": "struct",
          "value": [
            {
              "type": "long8",
              "value": 7
            },
            {
              "type": "float",
              "value": -1.25
            }
          ]
        }
      ]
    },
    "empty": {
      "type": "array",
      "value": []
    },
    "entries": {
      "type": "list",
      "value": [
        {
          "type": "group",
          "value": {}
        },
        {
          "type": "string",
          "value": "x"
        }
      ]
    }
  }
}
)");
    const auto back = qs::readJsonImage(out, "arrays.json");
    t[1].value = t[3].value;  // one "dup", in the first place with the last value
    t.erase(t.begin() + 3);
    EXPECT_TRUE(*back->tags == *image.tags);
  }
}

TEST(ImageFiles, JsonNameGivenTwiceTakesItsFirstPlaceInGroupsOfAnySize) {
  const auto text = [](const qs::Image &image) {
    std::ostringstream out;
    qs::writeJsonImage(image, out);
    return out.str();
  };
  for (int count : {3, 40}) {
    qs::Image twice("t", DMHOST_REAL8, {1}), once("t", DMHOST_REAL8, {1});
    for (int i = 0; i < count; ++i) {
      const std::string name = "t" + std::to_string(i);
      twice.tags->tags().push_back({name, qs::TagValue::integer(i)});
      once.tags->tags().push_back({name, qs::TagValue::integer(i == 1 ? -1 : i)});
    }
    twice.tags->tags().push_back({"t1", qs::TagValue::integer(-2)});
    twice.tags->tags().push_back({"t1", qs::TagValue::integer(-1)});
    EXPECT_EQ(text(twice), text(once)) << count << " tags";
  }
}

TEST(ImageFiles, JsonReadingOptionalFieldsTakeTheirDefaults) {
  std::istringstream in(
      R"({"name": "n", "dataType": 7, "dimensions": [{"size": 1}], "data": [4]})");
  const auto image = qs::readJsonImage(in, "min.json");
  EXPECT_EQ(image->dimensions[0].origin, 0.0f);
  EXPECT_EQ(image->dimensions[0].scale, 1.0f);
  EXPECT_EQ(image->dimensions[0].unit, "");
  EXPECT_EQ(image->intensityUnit, "");
  EXPECT_TRUE(image->tags->tags().empty());
  EXPECT_EQ(image->value(0), 4.0);
}

TEST(ImageFiles, JsonReadingRefusesBadFilesSayingWhat) {
  std::string deep = R"({"type": "double", "value": 1})";
  for (int i = 0; i < 300; ++i) deep = R"({"type": "list", "value": [)" + deep + "]}";
  struct Case {
    std::string text;
    const char *message;
  };
  const Case cases[] = {
      {"{\"name\": ", "bad.json: not valid JSON"},
      {"[1, 2]", "bad.json: expected an image object, found an array"},
      {R"({"dataType": 12, "dimensions": [{"size": 1}], "data": [1]})",
       "bad.json: missing field \"name\""},
      {R"({"name": 3, "dataType": 12, "dimensions": [{"size": 1}], "data": [1]})",
       "bad.json: name: expected text, found a number"},
      {R"({"name": "x", "dimensions": [{"size": 1}], "data": [1]})",
       "bad.json: missing field \"dataType\""},
      {file("5"), "bad.json: dataType: unknown data type 5"},
      {file("2.5"), "bad.json: dataType: expected an integer, found a number"},
      {file("12", "[]"), "bad.json: dimensions: expected an array of one object per dimension"},
      {file("12", R"({"size": 2})"), "bad.json: dimensions: expected an array"},
      {file("12", R"([{"size": 0}])"), "bad.json: dimensions[0]: size: 0 is out of range"},
      {file("12", R"([{"origin": 0}])"), "bad.json: dimensions[0]: missing field \"size\""},
      {file("12", R"([{"size": "2"}])"), "bad.json: dimensions[0]: size: expected an integer"},
      {file("12", R"([{"size": 2, "origin": "near"}])"),
       "bad.json: dimensions[0]: origin: \"near\" is not a number"},
      {file("12", R"([{"size": 2, "scale": 1e300}])"),
       "bad.json: dimensions[0]: scale: 1e+300 is out of range for a 4-byte real"},
      {file("12", R"([{"size": 2, "unit": 1}])"), "bad.json: dimensions[0]: unit: expected text"},
      {file("12", R"([{"size": 2}])", "[1]"),
       "bad.json: data: holds 1 values, the dimensions need 2"},
      {file("12", R"([{"size": 2000000000}, {"size": 2000000000}, {"size": 2000000000}])", "[1]"),
       "bad.json: data: holds 1 values, the dimensions need more than 2^64"},
      {file("12", R"([{"size": 2}])", "[1, 2, 3]"),
       "bad.json: data: holds 3 values, the dimensions need 2"},
      {file("12", R"([{"size": 2}])", "{}"), "bad.json: data: expected an array of values"},
      {file("12", R"([{"size": 2}])", R"([1, "many"])"),
       "bad.json: data[1]: \"many\" is not a number"},
      {file("12", R"([{"size": 2}])", "[1, null]"),
       "bad.json: data[1]: expected a number, found null"},
      {file("7", R"([{"size": 2}])", "[1, 3.5]"),
       "bad.json: data[1]: expected an integer, found a number"},
      {file("6", R"([{"size": 2}])", "[1, 300]"),
       "bad.json: data[1]: 300 is out of range for data type 6 (1-byte unsigned integer)"},
      {file("12", R"([{"size": 2}])", "[1, 2]", "[]"),
       "bad.json: tags: expected an object of tags, found an array"},
      {file("12", R"([{"size": 2}])", "[1, 2]", R"({"a": {"value": 1}})"),
       "bad.json: tags:a: missing field \"type\""},
      {file("12", R"([{"size": 2}])", "[1, 2]", R"({"a": {"type": "quad", "value": 1}})"),
       "bad.json: tags:a: unknown tag type \"quad\""},
      {file("12", R"([{"size": 2}])", "[1, 2]", R"({"a": {"type": "long", "value": 3000000000}})"),
       "bad.json: tags:a: 3000000000 is out of range for long"},
      {file("12", R"([{"size": 2}])", "[1, 2]", R"({"a": {"type": "ulong", "value": -1}})"),
       "bad.json: tags:a: -1 is out of range for ulong"},
      {file("12", R"([{"size": 2}])", "[1, 2]",
            R"({"g": {"type": "group", "value": {"b": {"type": "string", "value": 2}}}})"),
       "bad.json: tags:g:b: expected text, found a number"},
      {file("12", R"([{"size": 2}])", "[1, 2]",
            R"({"g": {"type": "list", "value": [{"type": "bool", "value": 2}]}})"),
       "bad.json: tags:g[0]: 2 is out of range for bool"},
      {file("12", R"([{"size": 2}])", "[1, 2]", R"({"a:b": {"type": "long", "value": 1}})"),
       "bad.json: tags: tag name \"a:b\" holds ':', the path separator"},
      {file("12", R"([{"size": 2}])", "[1, 2]", R"({"l": {"type": "list", "value": {}}})"),
       "bad.json: tags:l: expected an array of entries, found an object"},
      {file("12", R"([{"size": 2}])", "[1, 2]", R"({"d": )" + deep + "}"), "levels"},
  };
  for (const auto &c : cases) {
    const std::string message = readError(c.text);
    EXPECT_NE(message.find(c.message), std::string::npos)
        << "input: " << c.text.substr(0, 200) << "\nmessage: " << message;
  }
}

TEST(ImageFiles, CsvHasAnEnergyColumnAndOneColumnPerRow) {
  qs::Image spectrum("s", DMHOST_REAL4, {3});
  spectrum.dimensions[0] = {3, -0.2f, 0.01f, "keV"};
  spectrum.intensityUnit = "counts";
  spectrum.setValue(0, 1.5);
  spectrum.setValue(1, std::numeric_limits<double>::infinity());
  spectrum.setValue(2, 0.1);
  std::ostringstream one;
  qs::writeCsvImage(spectrum, one);
  EXPECT_EQ(one.str(), "energy (keV),value (counts)\n-0.2,1.5\n-0.19,Infinity\n-0.18,0.1\n");

  qs::Image profile("p", DMHOST_INT32, {2, 3});
  profile.dimensions[0] = {2, 1.0f, 0.5f, "a,b"};
  for (std::int64_t i = 0; i < 6; ++i) profile.setValue(i, static_cast<double>(i * 10 - 20));
  std::ostringstream rows;
  qs::writeCsvImage(profile, rows);
  EXPECT_EQ(rows.str(), "\"energy (a,b)\",row 0,row 1,row 2\n1,-20,0,20\n1.5,-10,10,30\n");
}

// The writers hand their text over in pieces of a bounded size, never the
// whole file at once, and stop where the sink throws.
TEST(ImageFiles, WritersStreamInBoundedPieces) {
  qs::Image image("big", DMHOST_REAL4, {4096, 100});
  for (std::int64_t i = 0; i < image.count(); ++i)
    image.setValue(i, 0.001 * static_cast<double>(i));
  image.tags->setPath("EDS:Live time", qs::TagValue::real(12.5));
  for (const bool json : {true, false}) {
    // Made on any number of threads, the same text as on one.
    std::ostringstream oneThread;
    json ? qs::writeJsonImage(image, oneThread) : qs::writeCsvImage(image, oneThread);
    for (const int threads : {2, 3, 16}) {
      std::ostringstream many;
      json ? qs::writeJsonImage(image, many, threads) : qs::writeCsvImage(image, many, threads);
      EXPECT_TRUE(many.str() == oneThread.str()) << threads << " threads";
    }
    std::string whole;
    std::size_t largest = 0, pieces = 0;
    const qs::ByteSink sink = [&](const char *bytes, std::size_t size) {
      whole.append(bytes, size);
      largest = std::max(largest, size);
      ++pieces;
    };
    std::ostringstream direct;
    if (json) {
      qs::writeJsonImage(image, sink, 8);
      qs::writeJsonImage(image, direct, 8);
    } else {
      qs::writeCsvImage(image, sink, 8);
      qs::writeCsvImage(image, direct, 8);
    }
    EXPECT_EQ(whole, direct.str()) << (json ? "JSON" : "CSV");
    EXPECT_EQ(whole, oneThread.str()) << (json ? "JSON" : "CSV");
    EXPECT_GT(pieces, 20u);
    EXPECT_LE(largest, std::size_t{70000});
    std::size_t taken = 0;
    const qs::ByteSink failing = [&](const char *, std::size_t size) {
      taken += size;
      if (taken > 100000) throw std::runtime_error("disk full");
    };
    EXPECT_THROW(
        json ? qs::writeJsonImage(image, failing, 8) : qs::writeCsvImage(image, failing, 8),
        std::runtime_error);
    EXPECT_LT(taken, whole.size());
  }
}

namespace {

using Reading = std::unique_ptr<qs::Image> (*)(std::istream &, const std::string &);

// What reading `in` gives: the image as its JSON text, or the error.
std::string outcome(Reading read, std::istream &in) {
  try {
    const auto image = read(in, "bad.json");
    std::ostringstream out;
    qs::writeJsonImage(*image, out);
    return out.str();
  } catch (const qs::ImageFileError &e) {
    return std::string("error: ") + e.what();
  }
}

std::string outcome(Reading read, const std::string &text) {
  std::istringstream in(text);
  return outcome(read, in);
}

std::string tagsFile(const std::string &tags, const std::string &data = "[1, 2]") {
  return file("12", R"([{"size": 2}])", data, tags);
}

std::string nested(const std::string &open, const std::string &close, int levels,
                   const std::string &inner) {
  std::string text;
  for (int i = 0; i < levels; ++i) text += open;
  text += inner;
  for (int i = 0; i < levels; ++i) text += close;
  return text;
}

std::string values(int count, const std::string &last) {
  std::string text = "[";
  for (int i = 0; i + 1 < count; ++i) text += std::to_string(i % 1000) + (i % 7 ? ".5," : ",");
  return text + last + "]";
}

struct Case {
  std::string text;
  std::string part;
};

// Values nested `levels` deep where only their kind counts.
std::vector<Case> deepCases(int levels) {
  const std::string head = R"("name": "x", "dataType": 12, "dimensions": [{"size": 1}])";
  return {
      {tagsFile(R"({"d": {"type": "string", "value": )" + nested("[", "]", levels, "") + "}}"),
       "tags:d: expected text, found an array"},
      {tagsFile(R"({"d": {"value": )" + nested("[", "]", levels, "") + R"(, "type": "long"}})"),
       "tags:d: expected an integer, found an array"},
      {R"({"name": )" + nested("[", "]", levels, "") + R"(, "dataType": 12})",
       "name: expected text, found an array"},
      {R"({"other": )" + nested(R"({"a": )", "}", levels, "1") + R"(, "name": 1})",
       "name: expected text, found a number"},
      {file("12", R"([{"size": 2, "unit": )" + nested("[", "]", levels, "") + "}]"),
       "dimensions[0]: unit: expected text, found an array"},
      {"{" + head + R"(, "data": [)" + nested("[", "]", levels, "") + "]}",
       "data[0]: expected a number, found an array"},
  };
}

}  // namespace

// The streaming reader gives what the tree reader gives, image or error,
// whatever the order of the fields, a field given twice, or where in the
// file the first error is. Each case also names a part of that outcome.
TEST(ImageFiles, JsonStreamingReadsAsTheTreeReaderDoes) {
  const std::string head = R"("name": "x", "dimensions": [{"size": 2}])";
  const std::string good = R"({"type": "long", "value": 1})";
  const std::string bad = R"({"type": "string", "value": 1})";
  std::string manyTags = "{";
  for (int i = 0; i < 40; ++i)
    manyTags += "\"t" + std::to_string(i) + "\": " + (i == 30 ? bad : good) + ",";
  manyTags += R"("t30": )" + good + "," + R"("t35": )" + bad + "}";
  const std::string big = values(70000, "0.25");
  const std::string dims70000 = R"("dimensions": [{"size": 70000}])";
  const Case cases[] = {
      // The data before the fields that type them.
      {R"({"data": [1, 2.5], "dataType": 2, "name": "x", "dimensions": [{"size": 2}]})",
       "\"data\": [1.0,2.5]"},
      {R"({"data": [1, 2.5], "dataType": 7, )" + head + "}",
       "data[1]: expected an integer, found a number"},
      {R"({"name": "x", "dataType": 7, "dimensions": [{"size": 2}], "data": [1, 2], )"
       R"("dataType": 12})",
       "\"dataType\": 12"},
      {R"({"name": "x", "dataType": 12, "dimensions": [{"size": 2}], "data": [1.5, 2], )"
       R"("dataType": 7})",
       "data[0]: expected an integer, found a number"},
      {R"({"name": "x", "dataType": 12, "dimensions": [{"size": 3}], "data": [1, 2], )"
       R"("dimensions": [{"size": 2}]})",
       "\"data\": [1.0,2.0]"},
      {R"({"name": "x", "dataType": 12, "dimensions": [{"size": 1}], "data": [1, 2], )"
       R"("dimensions": [{"size": 2}]})",
       "\"data\": [1.0,2.0]"},
      {R"({"name": "x", "dataType": 6, "dimensions": [{"size": 2}, {"size": 1}], "data": [1, 2], )"
       R"("dimensions": [{"size": 1}, {"size": 2, "unit": "nm"}]})",
       R"([{"size":1,"origin":0.0,"scale":1.0,"unit":""},{"size":2,"origin":0.0,"scale":1.0,"unit":"nm"}])"},
      // "data" twice: the last counts, with its own errors only.
      {R"({"dataType": 12, )" + head + R"(, "data": [1, "x"], "data": [3, 4]})",
       "\"data\": [3.0,4.0]"},
      {R"({"dataType": 12, )" + head + R"(, "data": [3, 4], "data": [1, "x"]})",
       "data[1]: \"x\" is not a number"},
      {R"({"dataType": 12, )" + head + R"(, "data": {}, "data": [3, 4]})", "\"data\": [3.0,4.0]"},
      {R"({"dataType": 12, )" + head + R"(, "data": [3, 4], "data": {"a": [1]}})",
       "data: expected an array of values, found an object"},
      // A tag's "value" before its "type", and a "type" given again.
      {tagsFile(R"({"g": {"value": {"a": {"value": 1, "type": "long"}}, "type": "group"}})"),
       R"("value": 1)"},
      {tagsFile(R"({"g": {"type": "group", "value": {"a": )" + good + R"(}, "type": "string"}})"),
       "tags:g: expected text, found an object"},
      {tagsFile(R"({"g": {"type": "group", "value": {"a": )" + bad + R"(}, "type": "list"}})"),
       "tags:g: expected an array of entries, found an object"},
      {tagsFile(R"({"g": {"type": "list", "value": [)" + good + R"(], "type": "array"}})"),
       R"("type": "array")"},
      {tagsFile(R"({"g": {"type": "group", "value": {"a": )" + bad + R"(}, "type": "quad"}})"),
       "tags:g: unknown tag type \"quad\""},
      {tagsFile(R"({"a": {"type": ["group"], "value": {}}})"),
       "tags:a (type): expected text, found an array"},
      {tagsFile(R"({"a": {"type": "long"}})"), "tags:a: missing field \"value\""},
      {tagsFile(R"({"a": {"value": {}, "other": [1]}})"), "tags:a: missing field \"type\""},
      // A name given twice: its first place, its last value and that
      // value's errors only; the first error in the order of places.
      {tagsFile(R"({"a": )" + bad + R"(, "b": )" + good +
                R"(, "a": {"type": "string", )"
                R"("value": "ok"}})"),
       R"("value": "ok")"},
      {tagsFile(R"({"a": )" + good + R"(, "b": )" + good + R"(, "a": )" + bad + "}"),
       "tags:a: expected text, found a number"},
      {tagsFile(R"({"a": )" + good + R"(, "b": )" + bad + R"(, "c": )" + bad + R"(, "b": )" + good +
                "}"),
       "tags:c: expected text"},
      {tagsFile(R"({"": )" + good + R"(, "b": )" + bad + R"(, "": )" + good + "}"),
       "tags: a tag has an empty name"},
      {tagsFile(manyTags), "tags:t35: expected text"},
      {tagsFile(R"({"l": {"type": "list", "value": [)" + good + R"(, 1, [2]]}})"),
       "tags:l[1]: a tag must be an object"},
      {tagsFile("[]", "[1, 2]"), "tags: expected an object of tags, found an array"},
      {tagsFile(R"({"a": )" + good + R"(}, "tags": 7)"), "tags: expected an object of tags"},
      {tagsFile(R"(7, "tags": {"a": )" + good + "}"), R"("type": "long")"},
      // Which error wins: a syntax error anywhere, then the checks' order.
      {file("5") + "x", "bad.json: not valid JSON"},
      {R"({"data": [1, "x"], "name": 3, "dataType": 12, "dimensions": [{"size": 2}]})",
       "bad.json: name: expected text"},
      {R"({"tags": {"a": )" + bad + R"(}, "data": [1, "x"], "dataType": 12, )" + head + "}",
       "data[1]: \"x\" is not a number"},
      {R"({"tags": {"a": )" + bad + R"(}, "data": [1, 2], "dataType": 12, )" + head +
           R"(, "intensityUnit": 0})",
       "intensityUnit: expected text"},
      {"3", "expected an image object, found a number"},
      {"", "not valid JSON"},
      {file("12", R"([{"size": 2}])", "[1, 1e400]"), "not valid JSON"},
      {file("7", R"([{"size": 2}])", "[1, 30000000000000000000000]"),
       "data[1]: expected an integer, found a number"},
      {file("2", R"([{"size": 2}])", "[1, -1e39]"),
       "data[1]: -1e+39 is out of range for a 4-byte real"},
      {file("2", R"([{"size": 2}])", R"([[1], {"a": 1}])"),
       "data[0]: expected a number, found an array"},
      {file("11", R"([{"size": 2}])", "[1, 18446744073709551615]"),
       "data[1]: 18446744073709551615 is out of range for data type 11"},
      // Deep nesting: in tags the depth limit, elsewhere the kind.
      {tagsFile(R"({"d": )" + nested(R"({"type": "group", "value": {"g": )", "}}", 300, good) +
                "}"),
       "tags nested deeper than 256 levels"},
      {tagsFile(R"({"d": )" + nested(R"({"value": {"g": )", R"(}, "type": "group"})", 300, good) +
                "}"),
       "tags nested deeper than 256 levels"},
      {tagsFile(R"({"d": )" + nested(R"({"type": "list", "value": [)", "]}", 300, good) + "}"),
       "tags nested deeper than 256 levels"},
      // Data larger than what is made at once, in either order.
      {R"({"name": "x", "dataType": 2, )" + dims70000 + R"(, "data": )" + big + "}", "998.5,0.25]"},
      {R"({"name": "x", "data": )" + big + R"(, "dataType": 2, )" + dims70000 + "}", "998.5,0.25]"},
      {R"({"name": "x", "dataType": 2, )" + dims70000 + R"(, "data": )" +
           values(70000, "\"NaN\", 5") + "}",
       "data: holds 70001 values, the dimensions need 70000"},
      {R"({"name": "x", "dataType": 9, )" + dims70000 + R"(, "data": )" + values(70000, "0") + "}",
       "data[1]: expected an integer, found a number"},
      {R"({"name": "x", "dataType": 12, )" + dims70000 + R"(, "data": )" +
           values(70000, "\"Inf\"") + "}",
       "data[69999]: \"Inf\" is not a number"},
  };
  std::vector<Case> all(std::begin(cases), std::end(cases));
  for (const auto &c : deepCases(5000)) all.push_back(c);
  for (const auto &c : all) {
    const std::string streamed = outcome(qs::readJsonImage, c.text);
    EXPECT_EQ(streamed, outcome(quellix::testing::readJsonImageThroughTree, c.text))
        << "input: " << c.text.substr(0, 300);
    EXPECT_NE(streamed.find(c.part), std::string::npos)
        << "input: " << c.text.substr(0, 300) << "\noutcome: " << streamed.substr(0, 300);
  }
}

namespace {

// A stream that cannot seek, as from a pipe.
class OneWay : public std::streambuf {
 public:
  explicit OneWay(std::string text) : text_(std::move(text)) {
    setg(text_.data(), text_.data(), text_.data() + text_.size());
  }

 private:
  std::string text_;
};

}  // namespace

TEST(ImageFiles, JsonStreamingReadsAStreamThatCannotSeek) {
  for (const std::string &text :
       {file("2", R"([{"size": 2}])", "[0.1, 2]"),
        std::string(
            R"({"data": [0.1, 2], "dataType": 2, "name": "x", "dimensions": [{"size": 2}]})")}) {
    OneWay buffer(text);
    std::istream in(&buffer);
    ASSERT_EQ(in.tellg(), std::streampos(-1));
    EXPECT_EQ(outcome(qs::readJsonImage, in),
              outcome(quellix::testing::readJsonImageThroughTree, text));
    EXPECT_NE(outcome(quellix::testing::readJsonImageThroughTree, text).find("\"data\": [0.1,2.0]"),
              std::string::npos);
  }
}

// Nesting far deeper than the tree reader's stack could follow (it ran
// out at some 100,000 levels) is refused as it is at a few levels.
TEST(ImageFiles, JsonStreamingRefusesNestingOfAnyDepthCleanly) {
  const std::vector<Case> shallow = deepCases(3), deep = deepCases(1000000);
  for (std::size_t i = 0; i < deep.size(); ++i) {
    const std::string message = outcome(qs::readJsonImage, deep[i].text);
    EXPECT_EQ(message, outcome(qs::readJsonImage, shallow[i].text));
    EXPECT_NE(message.find(deep[i].part), std::string::npos) << message;
  }
}
