#include "niox/Report.hpp"

#include <cstdarg>
#include <cstdio>
#include <stdexcept>
#include <vector>

namespace quellix::niox {

std::string Format(const char *format, ...) {
  std::va_list args;
  va_start(args, format);
  std::va_list again;
  va_copy(again, args);
  const int length = std::vsnprintf(nullptr, 0, format, args);
  va_end(args);
  if (length < 0) {
    va_end(again);
    throw std::runtime_error(std::string("NiOx: cannot format report text \"") + format + "\"");
  }
  std::vector<char> buffer(static_cast<std::size_t>(length) + 1);
  std::vsnprintf(buffer.data(), buffer.size(), format, again);
  va_end(again);
  return std::string(buffer.data(), static_cast<std::size_t>(length));
}

std::string SpectrumHeader(const std::string &name, double origin, double scale,
                           const std::string &unit, std::int32_t n) {
  return "\n\n\tFile name: " + name + Format("\n\t\tSpectrum offset: %10.3g (", origin) + unit +
         Format(")\n\t\tEnergy step: %.3g (", scale) + unit +
         Format(")\n\t\tNumber of points: %d\n\n", static_cast<int>(n));
}

}  // namespace quellix::niox
