// What the SVG pictures share: numbers in their text, escaped names and
// labels, and round steps for axis ticks.
#pragma once

#include <string>

namespace quellix::plots {

// `x` as the printf `format` ("%.1f", "%g") writes it.
std::string numberText(const char *format, double x);

// `text` as XML character data or a quoted attribute value: markup and
// quotes escaped, and each character XML cannot hold (control characters,
// NUL, U+FFFE, U+FFFF) and each byte that is not part of well-formed UTF-8
// replaced by U+FFFD, so that any name gives a file XML parsers read.
std::string xmlText(const std::string &text);

// A round step (1, 2 or 5 times a power of ten) for about `ticks`
// divisions of `span` > 0.
double niceStep(double span, int ticks);

}  // namespace quellix::plots
