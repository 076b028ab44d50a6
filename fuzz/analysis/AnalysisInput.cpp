/*
 * Turns arbitrary bytes into a spectrum with tags and analysis options, turns such an input back
 * into bytes, and builds the image the fuzz target hands to the host. Decoding accepts any byte
 * string: bytes missing at the end read as 0, and choices are wrapped or clamped into range.
 * Encoding writes the same fields in the same order, with calibration, texts and tags spelled out,
 * and throws invalid_argument on what it finds the format cannot hold. A change to the reading
 * side needs the same change on the writing side, and reordering a table changes what existing
 * bytes mean.
 */
#include "fuzz/analysis/AnalysisInput.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>

#include "host/DMHostInterface.h"

namespace quellix::fuzz {

namespace {

// The byte stream stores a position in this table. It wraps at nine entries, so bytes 0 and 9 both
// mean DMHOST_REAL8.
constexpr std::int32_t kDataTypes[] = {
    DMHOST_REAL8,  DMHOST_REAL4, DMHOST_INT32, DMHOST_INT16,  DMHOST_UINT16,
    DMHOST_UINT32, DMHOST_INT8,  DMHOST_UINT8, DMHOST_BINARY,
};
// keV per channel of real detectors, and the same in eV.
constexpr float kTypicalSteps[] = {0.01f,  0.005f, 0.02f, 0.04f, 0.0025f,
                                   0.001f, 10.0f,  5.0f,  20.0f};
// Bytes 0 to 2 choose one of these; 3 or more announces a spelled-out text. The encoder writes the
// table's size as that marker, so adding a unit would turn an existing byte 3 into a table choice.
const char *const kUnits[] = {"keV", "eV", ""};
const char *const kIntensityUnits[] = {"counts", ""};

// Realistic values first, then the edges each formula must survive.
constexpr double kTypicalResolution[] = {128, 130, 175, 60, 500, 0, -130, 1e6, 1e-3};
constexpr double kTypicalVoltage[] = {200, 80, 100, 120, 300, 400, 199.99, 0, 200000, -200};
constexpr double kTypicalProbeCurrent[] = {1, 0.5, 10, 0, -1, 1e-6};
constexpr double kTypicalLiveTime[] = {100, 60, 0, -1, 1e-9, 1e9};
constexpr double kTypicalTilt[] = {0, 15, 20, -30, 90, 45, 89.99};
// Byte 0 announces a spelled-out thickness instead, so the first entry is reached only by
// wrapping: byte 1 gives 42 and byte 6 gives 50.
constexpr double kTypicalThicknesses[] = {50, 42, 0, -5, 1e-300, 1e300};

constexpr double kInf = std::numeric_limits<double>::infinity();
// Written over single channel values after the ordinary ones are decoded. The last entry is 2^32,
// one above the largest 32-bit unsigned integer.
constexpr double kExtremes[] = {
    std::numeric_limits<double>::quiet_NaN(),
    kInf,
    -kInf,
    std::numeric_limits<double>::max(),
    -std::numeric_limits<double>::max(),
    std::numeric_limits<double>::denorm_min(),
    std::numeric_limits<double>::min(),
    static_cast<double>(std::numeric_limits<float>::max()),
    1e300,
    -1.0,
    0.0,
    4294967296.0,
};

// Wraps the index so that any byte is a valid choice: 11 in a table of nine gives entry 2.
template <typename T, std::size_t N>
const T &pick(const T (&table)[N], std::uint8_t index) {
  return table[index % N];
}

// The case numbers are positions in kTagPaths, so the two must keep the same order; positions from
// 4 on share the tilt table. Each branch sets a count above 0, which readTag needs for its modulo.
const double *typicalTable(std::size_t tag, std::size_t &count) {
  switch (tag) {
    case 0:
      count = std::size(kTypicalResolution);
      return kTypicalResolution;
    case 1:
      count = std::size(kTypicalVoltage);
      return kTypicalVoltage;
    case 2:
      count = std::size(kTypicalProbeCurrent);
      return kTypicalProbeCurrent;
    case 3:
      count = std::size(kTypicalLiveTime);
      return kTypicalLiveTime;
    default:
      count = std::size(kTypicalTilt);
      return kTypicalTilt;
  }
}

// Reads the input front to back and gives zeros once it is used up, so callers need no length
// checks. An empty input decodes to one channel holding 0 on a keV axis.
class Reader {
 public:
  Reader(const std::uint8_t *data, std::size_t size) : data_(data), size_(size) {}

  // Low byte first whatever the machine's byte order: 0x34 then 0x12 gives 0x1234. n may be at
  // most 8.
  std::uint64_t bytes(int n) {
    std::uint64_t x = 0;
    for (int i = 0; i < n; ++i) x |= std::uint64_t{next()} << (8 * i);
    return x;
  }
  std::uint8_t u8() { return next(); }
  std::uint16_t u16() { return static_cast<std::uint16_t>(bytes(2)); }
  std::uint32_t u32() { return static_cast<std::uint32_t>(bytes(4)); }
  // Copies the bit pattern instead of converting the number, so NaN, infinities and denormals can
  // all come out of the input.
  float f32() {
    const std::uint32_t bits = u32();
    float x;
    std::memcpy(&x, &bits, sizeof x);
    return x;
  }
  double f64() {
    const std::uint64_t bits = bytes(8);
    double x;
    std::memcpy(&x, &bits, sizeof x);
    return x;
  }
  std::string text() {
    // Counts the bytes to consume, not the characters kept: skipped NULs use it up too, and the
    // text ends early when the input does.
    const std::size_t length = u8();
    std::string s;
    // Host texts are C strings: a NUL would end them early.
    for (std::size_t i = 0; i < length && pos_ < size_; ++i)
      if (const char c = static_cast<char>(next())) s += c;
    return s;
  }
  template <std::size_t N>
  std::string textOr(const char *const (&common)[N]) {
    const std::uint8_t which = u8();
    return which < N ? common[which] : text();
  }

 private:
  std::uint8_t next() { return pos_ < size_ ? data_[pos_++] : 0; }

  const std::uint8_t *data_;
  std::size_t size_;
  std::size_t pos_ = 0;
};

// The counterpart of Reader: each method emits the bytes that the matching read turns back into
// the same value.
class Writer {
 public:
  void bytes(std::uint64_t x, int n) {
    for (int i = 0; i < n; ++i) out.push_back(static_cast<std::uint8_t>(x >> (8 * i)));
  }
  void u8(std::uint8_t x) { out.push_back(x); }
  void f32(float x) {
    std::uint32_t bits;
    std::memcpy(&bits, &x, sizeof bits);
    bytes(bits, 4);
  }
  void f64(double x) {
    std::uint64_t bits;
    std::memcpy(&bits, &x, sizeof bits);
    bytes(bits, 8);
  }
  void text(const std::string &s) {
    // The length is stored in a single byte, so a longer text would be cut to a wrong length and
    // shift every field after it.
    if (s.size() > 255) throw std::invalid_argument("text longer than 255 bytes: " + s);
    u8(static_cast<std::uint8_t>(s.size()));
    out.insert(out.end(), s.begin(), s.end());
  }
  // An index past the common texts, then the text itself.
  void textAfter(std::size_t common, const std::string &s) {
    u8(static_cast<std::uint8_t>(common));
    text(s);
  }

  std::vector<std::uint8_t> out;
};

// One byte tells the kind and the payload follows. A byte that is none of the five kinds means the
// tag is absent and consumes nothing more.
std::optional<standalone::TagValue> readTag(Reader &in, std::size_t tag) {
  using standalone::TagType;
  using standalone::TagValue;
  switch (in.u8()) {
    case kTagDouble:
      return TagValue::real(in.f64());
    case kTagFloat:
      return TagValue::real(in.f32(), TagType::Float);
    case kTagLong:
      // The four bytes are taken as a signed number: 0xFFFFFFFF gives -1.
      return TagValue::integer(static_cast<std::int32_t>(in.u32()));
    case kTagText:
      return TagValue::string(in.text());
    case kTagTypical: {
      std::size_t count = 0;
      const double *table = typicalTable(tag, count);
      return TagValue::real(table[in.u8() % count]);
    }
    default:
      return std::nullopt;
  }
}

// Never writes kTagTypical: a value that was picked from a table is a Double by now and is spelled
// out as one, so it reads back the same.
void writeTag(Writer &out, const std::optional<standalone::TagValue> &tag) {
  using standalone::TagType;
  if (!tag) return out.u8(kTagAbsent);
  switch (tag->type) {
    case TagType::Double:
      out.u8(kTagDouble);
      return out.f64(std::get<double>(tag->value));
    case TagType::Float:
      out.u8(kTagFloat);
      return out.f32(static_cast<float>(std::get<double>(tag->value)));
    case TagType::Long:
      out.u8(kTagLong);
      return out.bytes(static_cast<std::uint32_t>(std::get<std::int64_t>(tag->value)), 4);
    case TagType::String:
      out.u8(kTagText);
      return out.text(std::get<std::string>(tag->value));
    default:
      throw std::invalid_argument(std::string("tag of type ") + standalone::tagTypeName(tag->type));
  }
}

// Tells whether the values survive a cast to an unsigned integer no larger than limit. NaN and
// negative numbers fail the first comparison, infinity the second.
bool allWhole(const std::vector<double> &values, double limit) {
  return std::all_of(values.begin(), values.end(),
                     [limit](double x) { return x >= 0.0 && x <= limit && x == std::floor(x); });
}

}  // namespace

AnalysisInput decodeAnalysisInput(const std::uint8_t *data, std::size_t size) {
  Reader in(data, size);
  AnalysisInput input;
  input.analyses = in.u8() & kAllAnalyses;
  input.dataType = pick(kDataTypes, in.u8());
  input.channels = std::max<std::int64_t>(1, in.u16());
  // The byte asks for 1 to 4 rows; the division lowers that to what kMaxValues leaves room for,
  // but never below one row.
  input.rows = std::min<std::int64_t>(1 + in.u8() % 4,
                                      std::max<std::int64_t>(1, kMaxValues / input.channels));
  // 0 means raw floats, which can be any bit pattern; any other byte leads to a typical
  // calibration.
  if (in.u8() == 0) {
    input.origin = in.f32();
    input.scale = in.f32();
  } else {
    input.scale = pick(kTypicalSteps, in.u8());
    // Puts the origin a whole number of channels from zero, -128 to 127, so the step must be read
    // first: byte 0xFE with a step of 0.01 gives -0.02.
    input.origin = static_cast<float>(static_cast<std::int8_t>(in.u8())) * input.scale;
  }
  input.unit = in.textOr(kUnits);
  input.intensityUnit = in.textOr(kIntensityUnits);
  input.name = in.text();
  for (std::size_t t = 0; t < kTagCount; ++t) input.tags[t] = readTag(in, t);
  const std::uint8_t thickness = in.u8();
  input.thickness = thickness == 0 ? in.f64() : pick(kTypicalThicknesses, thickness);

  // At least 1, since channels and rows both are; the modulo that places the extremes below
  // depends on it.
  const std::size_t count = static_cast<std::size_t>(input.channels * input.rows);
  input.values.resize(count);
  const std::uint8_t encoding = in.u8() % 4;
  for (double &x : input.values) {
    switch (encoding) {
      case kValuesU16:
        x = in.u16();
        break;
      case kValuesU32:
        x = in.u32();
        break;
      case kValuesF32:
        x = in.f32();
        break;
      default:
        x = in.f64();
    }
  }
  // Up to 255 replacements, at positions wrapped into the image: 1000 among 300 values lands on
  // 100. When two hit the same position, the later one stays.
  const std::uint8_t extremes = in.u8();
  for (int k = 0; k < extremes; ++k) {
    const std::size_t at = in.u16() % count;
    input.values[at] = pick(kExtremes, in.u8());
  }
  return input;
}

std::vector<std::uint8_t> encodeAnalysisInput(const AnalysisInput &input) {
  const auto index = std::find(std::begin(kDataTypes), std::end(kDataTypes), input.dataType);
  if (index == std::end(kDataTypes))
    throw std::invalid_argument("data type " + std::to_string(input.dataType));
  // These limits follow from the layout: channels take two bytes, and the decoder reduces the row
  // byte to 1 to 4. Outside them the bytes would decode to another image.
  if (input.channels < 1 || input.channels > 0xffff || input.rows < 1 || input.rows > 4 ||
      input.channels * input.rows > kMaxValues)
    throw std::invalid_argument("image of " + std::to_string(input.channels) + " x " +
                                std::to_string(input.rows) + " values");
  if (input.values.size() != static_cast<std::size_t>(input.channels * input.rows))
    throw std::invalid_argument("value count does not match the image's size");

  Writer out;
  out.u8(static_cast<std::uint8_t>(input.analyses & kAllAnalyses));
  out.u8(static_cast<std::uint8_t>(index - std::begin(kDataTypes)));
  out.bytes(static_cast<std::uint64_t>(input.channels), 2);
  out.u8(static_cast<std::uint8_t>(input.rows - 1));
  // Selects the raw form of the calibration, so origin and scale need not match a typical entry.
  // The 0 before the thickness does the same there.
  out.u8(0);
  out.f32(input.origin);
  out.f32(input.scale);
  out.textAfter(std::size(kUnits), input.unit);
  out.textAfter(std::size(kIntensityUnits), input.intensityUnit);
  out.text(input.name);
  for (const auto &tag : input.tags) writeTag(out, tag);
  out.u8(0);
  out.f64(input.thickness);
  // Takes the narrowest of three encodings that holds every value, as one choice covers the whole
  // image: counts up to 65535 need 2 bytes each, a single 70000 makes it 4, and a single 0.5 makes
  // it 8.
  if (allWhole(input.values, 65535.0)) {
    out.u8(kValuesU16);
    for (double x : input.values) out.bytes(static_cast<std::uint64_t>(x), 2);
  } else if (allWhole(input.values, 4294967295.0)) {
    out.u8(kValuesU32);
    for (double x : input.values) out.bytes(static_cast<std::uint64_t>(x), 4);
  } else {
    out.u8(kValuesF64);
    for (double x : input.values) out.f64(x);
  }
  // No replacements: any extremes are already among the values written above.
  out.u8(0);
  return out.out;
}

std::unique_ptr<standalone::Image> makeImage(const AnalysisInput &input) {
  std::vector<std::int64_t> sizes{input.channels};
  // A single row gives a one-dimensional image, not one with a second dimension of size 1.
  if (input.rows > 1) sizes.push_back(input.rows);
  auto image = std::make_unique<standalone::Image>(input.name, input.dataType, sizes);
  for (std::int64_t i = 0; i < image->count(); ++i)
    image->setValue(i, input.values[static_cast<std::size_t>(i)]);
  image->dimensions[0].origin = input.origin;
  image->dimensions[0].scale = input.scale;
  image->dimensions[0].unit = input.unit;
  image->intensityUnit = input.intensityUnit;
  // Absent tags are not set at all, so the filters and analyses meet a missing path, not an empty
  // value.
  for (std::size_t t = 0; t < kTagCount; ++t)
    if (input.tags[t]) image->tags->setPath(kTagPaths[t], *input.tags[t]);
  return image;
}

}  // namespace quellix::fuzz
