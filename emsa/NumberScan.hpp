// Number reading for the EMSA reader: the longest prefix that formatted
// extraction of an int or a double in the "C" locale would take, without its
// locale, allocation or failure state; and the header's reals, which may
// write their exponent apart.
#pragma once

namespace quellix::emsa {

// White space as the "C" locale's isspace has it.
inline bool isWhite(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
inline bool isBlank(char c) { return c == ' ' || c == '\t'; }
inline bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Skips white space, then reads [sign] digits [. digits] [e [sign] digits]
// with at least one digit before the exponent. The exponent is taken only
// when complete, so "1e" and "1e+" read as 1. Returns the end of the number,
// or nullptr when none starts there or its value is too large for a double
// (too small reads as zero). value is left alone then.
const char *scanDouble(const char *p, const char *end, double &value);

// Whether [sign] digits or [sign] '.' digit starts at p: the text of a
// number, whether or not its value fits a double.
bool startsNumber(const char *p, const char *end);

// A header value's real: as scanDouble, and a number without an exponent of
// its own takes one written after blanks, "1.0 E-06" as the standard's own
// examples have it. The exponent needs at least one digit. Data values are
// not read this way: there a blank separates two values.
const char *scanHeaderDouble(const char *p, const char *end, double &value);

// Skips white space, then reads [sign] digits. nullptr when none start there
// or the number is outside the int range.
const char *scanInt(const char *p, const char *end, int &value);

// After a number: skips white space, then takes one character as the
// separator unless it can start the next number (a digit, a sign or '.').
inline const char *skipSeparator(const char *p, const char *end) {
  while (p < end && isWhite(*p)) ++p;
  if (p < end && !isDigit(*p) && *p != '+' && *p != '-' && *p != '.') ++p;
  return p;
}

}  // namespace quellix::emsa
