// Inverse hole count: net Ni K counts over net Mo K counts.
#pragma once

#include <string>

#include "numeric/Array.hpp"

namespace quellix::niox {

std::string InverseHoleCount(const Array2D<double> &table);

}  // namespace quellix::niox
