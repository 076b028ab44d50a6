#include "emsa/NumberScan.hpp"

#include <charconv>
#include <cstdint>
#include <system_error>

namespace quellix::emsa {

namespace {

// Decimal exponents beyond this are far outside any double; saturating there
// keeps the arithmetic below from overflowing on absurdly long numbers.
constexpr std::int64_t exponentLimit = 1'000'000'000;

std::int64_t saturatedAdd(std::int64_t a, std::int64_t b) {
  const std::int64_t sum = a + b;
  return sum > exponentLimit ? exponentLimit : (sum < -exponentLimit ? -exponentLimit : sum);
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

}  // namespace

const char *scanDouble(const char *p, const char *end, double &value) {
  while (p < end && isWhite(*p)) ++p;
  bool negative = false;
  if (p < end && (*p == '+' || *p == '-')) {
    negative = *p == '-';
    ++p;
  }
  // from_chars would also take "inf", "nan" and a second sign; formatted
  // extraction takes none of them.
  if (p == end) return nullptr;
  if (!isDigit(*p) && !(*p == '.' && p + 1 < end && isDigit(p[1]))) return nullptr;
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
