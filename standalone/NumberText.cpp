#include "standalone/NumberText.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <system_error>
#include <type_traits>

namespace quellix::standalone {

namespace {

// Integers below this, where the positional layout of a JSON real ends,
// are written digit for digit with no digit search (counts are integers):
// for a double that is its shortest decimal, for a 4-byte real below
// 2^24 too.
constexpr double kDirectIntegers = 1e15;

// The largest decimal exponent plus one still written positionally, and
// the smallest: 1e15 and 1e-05 go to the exponent form.
constexpr int kPositionalHigh = 15;
constexpr int kPositionalLow = -4;

// `count` significant digits at `digits` (no trailing zeros), worth
// 0.d1d2... * 10^point, laid out as a JSON real at `out`.
char *layOut(char *out, const char *digits, int count, int point) {
  if (count <= point && point <= kPositionalHigh) {  // 1234500.0
    std::memcpy(out, digits, static_cast<std::size_t>(count));
    out += count;
    std::memset(out, '0', static_cast<std::size_t>(point - count));
    out += point - count;
    *out++ = '.';
    *out++ = '0';
    return out;
  }
  if (0 < point && point <= kPositionalHigh) {  // 12.345
    std::memcpy(out, digits, static_cast<std::size_t>(point));
    out += point;
    *out++ = '.';
    std::memcpy(out, digits + point, static_cast<std::size_t>(count - point));
    return out + (count - point);
  }
  if (kPositionalLow < point && point <= 0) {  // 0.00012345
    *out++ = '0';
    *out++ = '.';
    std::memset(out, '0', static_cast<std::size_t>(-point));
    out += -point;
    std::memcpy(out, digits, static_cast<std::size_t>(count));
    return out + count;
  }
  *out++ = digits[0];  // 1.2345e-07
  if (count > 1) {
    *out++ = '.';
    std::memcpy(out, digits + 1, static_cast<std::size_t>(count - 1));
    out += count - 1;
  }
  *out++ = 'e';
  const int exponent = point - 1;
  *out++ = exponent < 0 ? '-' : '+';
  const int magnitude = exponent < 0 ? -exponent : exponent;
  if (magnitude < 10) *out++ = '0';
  return std::to_chars(out, out + 4, magnitude).ptr;
}

// The one 4-byte real whose shortest decimal, 7.038531e-26, reads as a
// double that rounds to its neighbour (found by writing and reading back
// every 4-byte real): written as that double, 7.038530691851209e-26.
constexpr float kMisreadThroughDouble = 0x1.5c87fap-84f;

// A finite real's JSON text: std::to_chars's shortest text where that is
// already a JSON real's (a fraction below 10^15 in positional form, or a
// 4-byte real's integer, which gains ".0"), else its shortest digits in
// the exponent form laid out again.
template <typename Real>
char *finiteJsonText(char *out, Real x) {
  if (std::signbit(x)) {
    *out++ = '-';
    x = -x;
  }
  if constexpr (std::is_same_v<Real, float>)
    if (x == kMisreadThroughDouble) return finiteJsonText(out, static_cast<double>(x));
  if (x < kDirectIntegers && x == std::trunc(x) &&
      (std::is_same_v<Real, double> || x < 16777216.0f)) {
    out = std::to_chars(out, out + kNumberChars, static_cast<std::uint64_t>(x)).ptr;
    *out++ = '.';
    *out++ = '0';
    return out;
  }
  char text[kNumberChars];
  char *end = std::to_chars(text, text + sizeof text, x).ptr;
  char *e = std::find(text, end, 'e');
  if (e == end) {
    if (x < kDirectIntegers) {
      const bool point = std::find(text, end, '.') != end;
      std::memcpy(out, text, static_cast<std::size_t>(end - text));
      out += end - text;
      if (!point) {
        *out++ = '.';
        *out++ = '0';
      }
      return out;
    }
    end = std::to_chars(text, text + sizeof text, x, std::chars_format::scientific).ptr;
    e = std::find(text, end, 'e');
  }
  // d[.ddd]e±XX
  char digits[kNumberChars];
  int count = 0;
  for (const char *p = text; p < e; ++p)
    if (*p != '.') digits[count++] = *p;
  int exponent = 0;
  std::from_chars(e + 2, end, exponent);
  return layOut(out, digits, count, (e[1] == '-' ? -exponent : exponent) + 1);
}

template <typename Real>
char *jsonText(char *out, Real x) {
  if (std::isfinite(x)) return finiteJsonText(out, x);
  const char *name = nonFiniteName(static_cast<double>(x));
  *out++ = '"';
  while (*name) *out++ = *name++;
  *out++ = '"';
  return out;
}

template <typename Real>
char *csvText(char *out, Real x) {
  if (!std::isfinite(x)) {
    for (const char *name = nonFiniteName(static_cast<double>(x)); *name; ++name) *out++ = *name;
    return out;
  }
  if (std::signbit(x)) {
    *out++ = '-';
    x = -x;
  }
  if (x < Real(16777216) && x == std::trunc(x))
    return std::to_chars(out, out + kNumberChars, static_cast<std::uint32_t>(x)).ptr;
  return std::to_chars(out, out + kNumberChars, x).ptr;
}

}  // namespace

const char *nonFiniteName(double x) {
  if (std::isnan(x)) return "NaN";
  return x > 0 ? "Infinity" : "-Infinity";
}

char *jsonRealText(char *out, double x) { return jsonText(out, x); }
char *jsonRealText(char *out, float x) { return jsonText(out, x); }
char *csvRealText(char *out, double x) { return csvText(out, x); }
char *csvRealText(char *out, float x) { return csvText(out, x); }

std::string shortest(double x) {
  char text[kNumberChars];
  return std::string(text, csvRealText(text, x));
}

}  // namespace quellix::standalone
