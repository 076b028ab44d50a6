// Report text of the NiOx test: numbers exactly as printf writes them.
#pragma once

#include <cstdint>
#include <string>

namespace quellix::niox {

#if defined(__GNUC__)
#define QUELLIX_PRINTF_FORMAT(f, a) __attribute__((format(printf, f, a)))
#else
#define QUELLIX_PRINTF_FORMAT(f, a)
#endif

// printf-style text in the C locale's notation ("%.1f", "%10.3g", ...).
std::string Format(const char *format, ...) QUELLIX_PRINTF_FORMAT(1, 2);

// The closing line of every analysis block.
inline constexpr const char *kBlockEnd = "************************************************\n\n";

// The report's header: file name, calibration of dimension 0, point count.
std::string SpectrumHeader(const std::string &name, double origin, double scale,
                           const std::string &unit, std::int32_t n);

}  // namespace quellix::niox
