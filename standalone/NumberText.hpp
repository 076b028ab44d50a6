// The text of numbers in the image files, made with std::to_chars.
//
// JSON: a real is the shortest decimal that reads back to it (a 4-byte
// real: back to the same 4-byte value, read as a double first, as the
// readers do; an integer below 10^15 is its own digits where that text is
// no longer), laid out as a JSON real: positional with a ".0" or a point
// inside when its decimal exponent lies in [-4, 14] (0.0001, 12.5, 100.0,
// 123456789012345.0), otherwise d.ddde+XX with two exponent digits at
// least (1e-05, 1e+15, 1.5e+300). Zero keeps its sign (-0.0). A
// non-finite real is the quoted name "NaN", "Infinity" or "-Infinity".
//
// CSV: the shortest decimal as std::to_chars writes it (100, 0.1, 1e+15)
// and the bare names of the non-finite reals.
#pragma once

#include <charconv>
#include <string>

namespace quellix::standalone {

// Room for any number's text.
constexpr int kNumberChars = 40;

const char *nonFiniteName(double x);

// Each writes the text at `out`, which has room for kNumberChars, and
// returns its end.
char *jsonRealText(char *out, double x);
char *jsonRealText(char *out, float x);
char *csvRealText(char *out, double x);
char *csvRealText(char *out, float x);

template <typename Int>
char *integerText(char *out, Int x) {
  return std::to_chars(out, out + kNumberChars, x).ptr;
}

// The CSV form of a real as a string, for messages.
std::string shortest(double x);

template <typename Real>
void appendJsonReal(std::string &out, Real x) {
  char text[kNumberChars];
  out.append(text, jsonRealText(text, x));
}

template <typename Int>
void appendInteger(std::string &out, Int x) {
  char text[kNumberChars];
  out.append(text, integerText(text, x));
}

}  // namespace quellix::standalone
