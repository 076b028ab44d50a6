// Inverse hole count: net Ni K counts over net Mo K counts.
#pragma once

#include <string>

#include "niox/Records.hpp"
#include "niox/SpectrumWindows.hpp"
#include "numeric/Array.hpp"

namespace quellix::niox {

InverseHoleCountRecord measureInverseHoleCount(const WindowSums &sums);

// The report block of the table's inverse hole count.
std::string InverseHoleCount(const numeric::Array2D<double> &table);

}  // namespace quellix::niox
