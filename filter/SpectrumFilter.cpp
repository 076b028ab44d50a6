#include "filter/SpectrumFilter.hpp"

#include <stdexcept>

#include "host/ErrorGuard.hpp"

namespace quellix::filter {

void SpectrumFilter(const host::ImageRef &, std::uint32_t, host::ImageRef &) {
  host::ErrorGuard([] { throw std::runtime_error("Quellix_SpectrumFilter is not built yet"); });
}

}  // namespace quellix::filter
