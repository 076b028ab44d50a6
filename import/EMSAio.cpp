#include "import/EMSAio.hpp"

#include <stdexcept>

#include "host/ErrorGuard.hpp"

namespace quellix::import {

host::ImageRef EMSAtoDM(DMHostString *) {
  host::ImageRef spectrum;
  host::ErrorGuard([] { throw std::runtime_error("Quellix_EMSAtoDM is not built yet"); });
  return spectrum;
}

host::ImageRef EMSAstoDMLP(DMHostString *, DMHostString *, DMHostString *, std::int32_t,
                           std::int32_t, double, DMHostString *) {
  host::ImageRef profile;
  host::ErrorGuard([] { throw std::runtime_error("Quellix_EMSAstoDMLP is not built yet"); });
  return profile;
}

}  // namespace quellix::import
