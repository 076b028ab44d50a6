// The text of reals in JSON image files: what it reads back to, its
// digits and its layout, against the text the writer gave before.
#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <nlohmann/json.hpp>
#include <random>
#include <sstream>
#include <string>
#include <type_traits>
#include <vector>

#include "host/DMHostInterface.h"
#include "standalone/ImageFiles.hpp"

namespace qs = quellix::standalone;

namespace {

bool sameBits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// The data line of the JSON text, which holds every value.
std::string dataLine(const std::string &text) {
  const std::size_t start = text.find("\"data\": ");
  return text.substr(start, text.find('\n', start) - start);
}

}  // namespace

namespace {

// The digits of a number's text from the first to the last that is not
// zero: no sign, point or exponent.
std::string significantDigits(const std::string &text) {
  std::string digits;
  for (const char c : text.substr(0, text.find('e')))
    if (c >= '0' && c <= '9') digits += c;
  const std::size_t first = digits.find_first_not_of('0');
  if (first == std::string::npos) return "";
  return digits.substr(first, digits.find_last_not_of('0') + 1 - first);
}

template <typename Real>
Real readAs(const std::string &text) {
  Real x{};
  std::from_chars(text.data(), text.data() + text.size(), x);
  return x;
}

template <typename Real>
std::string toChars(Real x) {
  char text[64];
  return std::string(text, std::to_chars(text, text + sizeof text, x).ptr);
}

template <typename Real>
std::string toCharsScientific(Real x) {
  char text[64];
  return std::string(text,
                     std::to_chars(text, text + sizeof text, x, std::chars_format::scientific).ptr);
}

// The text nlohmann's dump gives a real, which the writer gave before its
// numbers were its own: the same layout, Grisu2's digits; a 4-byte real
// as the double its shortest decimal reads as.
template <typename Real>
std::string dumpText(Real x) {
  const double asDouble = std::is_same_v<Real, float> ? readAs<double>(toChars(x)) : x;
  return nlohmann::ordered_json(asDouble).dump();
}

// Each finite value of `values` written as data of `type` reads back, as a
// real of its own width and through the reader, bit for bit. Its digits
// are those std::to_chars gives (the shortest, or an integer's own where
// that text is no longer; a 4-byte real's double's where its own text
// reads through a double as another); it is the text of nlohmann's dump,
// where that read back, unless that had other digits, never fewer.
template <typename Real>
void expectShortestTextThatReadsBack(const std::vector<Real> &values, std::int32_t type) {
  qs::Image image("reals", type, {static_cast<std::int64_t>(values.size())});
  for (std::size_t i = 0; i < values.size(); ++i)
    image.setValue(static_cast<std::int64_t>(i), values[i]);
  std::stringstream file;
  qs::writeJsonImage(image, file);
  const std::string line = dataLine(file.str());
  std::vector<std::string> texts;
  for (std::size_t at = line.find('['), end = at; line[end] != ']'; at = end) {
    end = line.find_first_of(",]", at + 1);
    texts.push_back(line.substr(at + 1, end - at - 1));
  }
  ASSERT_EQ(texts.size(), values.size());
  const auto back = qs::readJsonImage(file, "reals.json");
  int faults = 0;
  for (std::size_t i = 0; i < values.size() && faults < 10; ++i) {
    const Real x = values[i];
    const std::string &text = texts[i], before = dumpText(x);
    const bool readsBack =
        sameBits(readAs<Real>(text), x) && sameBits(back->value(static_cast<std::int64_t>(i)), x);
    // The readers take a real as a double first, and a 4-byte one from it.
    const auto throughDouble = [x](const std::string &t) {
      return sameBits(static_cast<Real>(readAs<double>(t)), x);
    };
    const std::string digits = significantDigits(text);
    const bool shortest =
        throughDouble(toChars(x))
            ? digits == significantDigits(toCharsScientific(x)) ||
                  digits == significantDigits(toChars(x))
            : digits == significantDigits(toCharsScientific(static_cast<double>(x)));
    const bool layout =
        !throughDouble(before) ||
        (digits == significantDigits(before) ? text == before
                                             : digits.size() <= significantDigits(before).size());
    if (!readsBack || !shortest || !layout) {
      ADD_FAILURE() << toChars(x) << " written " << text << " (dump: " << before << ")";
      ++faults;
    }
  }
}

}  // namespace

// The ends of the range, subnormals, zeros of either sign, integers (as
// counts are), values Grisu2 wrote with 17 digits, and random bit
// patterns.
TEST(ImageFiles, JsonRealsAreTheShortestTextThatReadsBack) {
  std::mt19937_64 random(7);
  std::vector<float> floats = {0.0f,
                               -0.0f,
                               1.0f,
                               -1.0f,
                               200.0f,
                               1000.0f,
                               16777215.0f,
                               16777216.0f,
                               16777217.0f,
                               1e15f,
                               1e16f,
                               1e-4f,
                               1e-5f,
                               0.1f,
                               -109.18506f,
                               -69.87744f,
                               7.5757576e-05f,
                               1e-45f,
                               -1e-45f,
                               1.17549435e-38f,
                               std::numeric_limits<float>::max(),
                               std::numeric_limits<float>::lowest(),
                               -123456.5f,
                               3.4e-39f,
                               7.038531e-26f,
                               -7.038531e-26f};
  std::vector<double> doubles = {0.0,
                                 -0.0,
                                 1.0,
                                 -3.0,
                                 1e20,
                                 1e-20,
                                 0.1,
                                 999999999999999.0,
                                 1e15,
                                 1e16,
                                 9007199254740993.0,
                                 5e-324,
                                 -5e-324,
                                 2.2250738585072009e-308,
                                 std::numeric_limits<double>::min(),
                                 std::numeric_limits<double>::max(),
                                 std::numeric_limits<double>::lowest(),
                                 82731746168794.13};
  for (int i = 0; i < 200000; ++i) {
    const std::uint64_t bits = random();
    float f;
    double d;
    const auto low = static_cast<std::uint32_t>(bits);
    std::memcpy(&f, &low, sizeof f);
    std::memcpy(&d, &bits, sizeof d);
    if (std::isfinite(f)) floats.push_back(i % 4 == 0 ? std::round(f) : f);
    if (std::isfinite(d)) doubles.push_back(i % 4 == 0 ? std::round(d) : d);
    floats.push_back(static_cast<float>(static_cast<std::int32_t>(bits % 40000000) - 20000000));
    doubles.push_back(static_cast<double>(static_cast<std::int64_t>(bits >> 12) - (1LL << 51)));
  }
  expectShortestTextThatReadsBack(floats, DMHOST_REAL4);
  expectShortestTextThatReadsBack(doubles, DMHOST_REAL8);
}

// The layout of a real's text, and the 4-byte reals whose text is now
// their own shortest rather than that of the double it reads as.
TEST(ImageFiles, JsonRealTextTable) {
  struct Case {
    double value;
    bool four;
    const char *text;
  };
  const Case cases[] = {
      {0.0, false, "0.0"},
      {-0.0, false, "-0.0"},
      {100.0, false, "100.0"},
      {12.5, false, "12.5"},
      {0.0001, false, "0.0001"},
      {1e-5, false, "1e-05"},
      {123456789012345.0, false, "123456789012345.0"},
      {1e15, false, "1e+15"},
      {-1.5e300, false, "-1.5e+300"},
      {5e-324, false, "5e-324"},
      {std::numeric_limits<double>::max(), false, "1.7976931348623157e+308"},
      {std::numeric_limits<double>::quiet_NaN(), false, "\"NaN\""},
      {-std::numeric_limits<double>::infinity(), false, "\"-Infinity\""},
      {0.1f, true, "0.1"},
      {-109.18506f, true, "-109.18506"},
      {-69.87744f, true, "-69.87744"},
      {16777216.0f, true, "16777216.0"},
      {1e-45f, true, "1e-45"},
      {std::numeric_limits<float>::max(), true, "3.4028235e+38"},
      // Its shortest text, 7.038531e-26, reads through a double as another.
      {7.038531e-26f, true, "7.038530691851209e-26"},
      {std::numeric_limits<float>::infinity(), true, "\"Infinity\""},
  };
  for (const auto &c : cases) {
    qs::Image image("r", c.four ? DMHOST_REAL4 : DMHOST_REAL8, {1});
    image.setValue(0, c.value);
    std::ostringstream out;
    qs::writeJsonImage(image, out);
    EXPECT_EQ(dataLine(out.str()), std::string("\"data\": [") + c.text + "],");
  }
}
