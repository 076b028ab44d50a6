// The checks on the fields of a JSON image that both readers make, on
// values held as nlohmann trees: the streaming reader holds small values
// so (a tag's type, the dimensions), the tree reader of the tests all of
// them. One set of checks, so the two readers fail with the same text.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "standalone/Objects.hpp"

namespace quellix::standalone::jsonimage {

using Json = nlohmann::ordered_json;

// Deeper tag trees than this are refused rather than followed.
constexpr int kMaxTagDepth = 256;

extern const char *const kTagNotObject;

// The reals that round to a finite 4-byte real: all below the midpoint
// between the largest one and 2^128. The shortest text of the largest,
// 3.4028235e+38, lies above it.
inline bool fitsFourBytes(double x) { return !std::isfinite(x) || std::fabs(x) < 0x1.ffffffp+127; }

// The file's name for messages, and values read from trees with the
// errors that name the file and where in it.
class Reader {
 public:
  explicit Reader(std::string file) : file_(std::move(file)) {}

  std::string message(const std::string &where, const std::string &what) const;
  [[noreturn]] void fail(const std::string &where, const std::string &what) const;

  const Json &field(const Json &object, const char *name, const std::string &where) const;
  std::string text(const Json &value, const std::string &where) const;
  // A number, or one of the names of the non-finite numbers.
  double real(const Json &value, const std::string &where) const;
  float real4(const Json &value, const std::string &where) const;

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

  // The data type code, checked to be one the host knows.
  std::int32_t dataType(const Json &value) const;

  static std::string kind(const Json &value);

 private:
  std::string file_;
};

std::string joinPath(const std::string &where, const std::string &name);

// The range of an integer tag type; null for the other types.
struct IntegerRange {
  TagType type;
  std::int64_t low;
  std::uint64_t high;
};
const IntegerRange *integerRange(TagType type);

// A tag from its "type" and "value" fields, null where missing.
TagValue readTagFields(const Reader &r, const Json *typeField, const Json *valueField,
                       const std::string &where, int depth);
// A group's tags, or a list's entries.
TagGroupPtr readGroup(const Reader &r, const Json &value, bool list, const std::string &where,
                      int depth);

// Values an image of each integer type can hold.
bool integerTypeRange(std::int32_t dataType, double &low, double &high);
// Value `where` of the data of an image of type `dataType`, checked.
double readDataValue(const Reader &r, const Json &value, std::int32_t dataType,
                     const std::string &where);

// The dimensions' sizes and the count of values they need; overflow when
// that count passes 64 bits.
struct DeclaredSizes {
  std::vector<std::int64_t> sizes;
  std::uint64_t count = 1;
  bool overflow = false;
};
DeclaredSizes readDeclaredSizes(const Reader &r, const Json &dims);
// Each dimension's origin, scale and unit, where the file gives them.
void readCalibrations(const Reader &r, const Json &dims, Image &image);

}  // namespace quellix::standalone::jsonimage
