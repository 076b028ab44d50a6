#include "emsa/NumberScan.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <string>
#include <system_error>

namespace quellix::emsa {

namespace {

// Decimal exponents beyond this are far outside any double; saturating there
// keeps the arithmetic below from overflowing on absurdly long numbers.
constexpr std::int64_t kExponentLimit = 1'000'000'000;

std::int64_t saturatedAdd(std::int64_t a, std::int64_t b) {
  const std::int64_t sum = a + b;
  return sum > kExponentLimit ? kExponentLimit : (sum < -kExponentLimit ? -kExponentLimit : sum);
}

// For a number that from_chars found out of range: whether it is too small
// (|x| < 1, so it rounds to zero) rather than too large. The decimal exponent
// of the leading significant digit plus the written exponent decides.
bool underflows(const char *p, const char *end) {
  std::int64_t leading = 0;  // decimal exponent of the first non-zero digit
  bool seenPoint = false;
  bool seenSignificant = false;
  for (; p < end && (isDigit(*p) || *p == '.'); ++p) {
    if (*p == '.') {
      seenPoint = true;
    } else if (seenSignificant) {
      if (!seenPoint) leading = saturatedAdd(leading, 1);
    } else if (*p != '0') {
      seenSignificant = true;
      leading = seenPoint ? saturatedAdd(leading, -1) : 0;
    } else if (seenPoint) {
      leading = saturatedAdd(leading, -1);
    }
  }
  std::int64_t written = 0;
  if (p < end && (*p == 'e' || *p == 'E')) {
    ++p;
    const bool negative = p < end && *p == '-';
    if (p < end && (*p == '-' || *p == '+')) ++p;
    for (; p < end && isDigit(*p); ++p) written = saturatedAdd(written * 10, *p - '0');
    if (negative) written = -written;
  }
  return saturatedAdd(leading, written) < 0;
}

bool isExponentMark(char c) { return c == 'e' || c == 'E'; }

// The end of blanks, E or e, [sign] digits at p; nullptr when p holds no such
// exponent.
const char *spacedExponentEnd(const char *p, const char *end) {
  const char *mark = p;
  while (mark < end && isBlank(*mark)) ++mark;
  if (mark == p || mark == end || !isExponentMark(*mark)) return nullptr;
  const char *digits = mark + 1;
  if (digits < end && (*digits == '+' || *digits == '-')) ++digits;
  const char *q = digits;
  while (q < end && isDigit(*q)) ++q;
  return q == digits ? nullptr : q;
}

}  // namespace

const char *scanDouble(const char *p, const char *end, double &value) {
  while (p < end && isWhite(*p)) ++p;
  const bool negative = p < end && *p == '-';
  // from_chars would also take "inf", "nan" and a second sign; formatted
  // extraction takes none of them.
  if (!startsNumber(p, end)) return nullptr;
  if (*p == '+' || *p == '-') ++p;
  double magnitude = 0.0;
  const std::from_chars_result result = std::from_chars(p, end, magnitude);
  if (result.ec == std::errc::result_out_of_range) {
    if (!underflows(p, result.ptr)) return nullptr;
    magnitude = 0.0;
  } else if (result.ec != std::errc()) {
    return nullptr;
  }
  value = negative ? -magnitude : magnitude;
  return result.ptr;
}

bool startsNumber(const char *p, const char *end) {
  if (p < end && (*p == '+' || *p == '-')) ++p;
  if (p == end) return false;
  return isDigit(*p) || (*p == '.' && p + 1 < end && isDigit(p[1]));
}

const char *scanHeaderDouble(const char *p, const char *end, double &value) {
  while (p < end && isWhite(*p)) ++p;
  double plain = 0.0;
  const char *const after = scanDouble(p, end, plain);
  if (after == nullptr) return nullptr;
  const char *const exponentEnd = spacedExponentEnd(after, end);
  if (exponentEnd == nullptr || std::find_if(p, after, isExponentMark) != after) {
    value = plain;
    return after;
  }
  // Read as one number so that it rounds exactly as "1.0E-06" does.
  std::string joined(p, after);
  for (const char *q = after; q < exponentEnd; ++q)
    if (!isBlank(*q)) joined += *q;
  double scaled = 0.0;
  if (scanDouble(joined.data(), joined.data() + joined.size(), scaled) == nullptr) return nullptr;
  value = scaled;
  return exponentEnd;
}

const char *scanInt(const char *p, const char *end, int &value) {
  while (p < end && isWhite(*p)) ++p;
  const char *digits = p;
  if (digits < end && (*digits == '+' || *digits == '-')) ++digits;
  if (digits == end || !isDigit(*digits)) return nullptr;
  // from_chars takes a '-' but not a '+'.
  const char *first = *p == '-' ? p : digits;
  int parsed = 0;
  const std::from_chars_result result = std::from_chars(first, end, parsed);
  if (result.ec != std::errc()) return nullptr;
  value = parsed;
  return result.ptr;
}

}  // namespace quellix::emsa
