#include "niox/NiOx.hpp"

#include <stdexcept>

#include "host/ErrorGuard.hpp"

namespace quellix::niox {

void NiOx(const host::ImageRef &, bool, bool, bool, bool, bool, double, host::ImageRef &) {
  host::ErrorGuard([] { throw std::runtime_error("Quellix_NiOx is not built yet"); });
}

}  // namespace quellix::niox
