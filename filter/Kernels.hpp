// The four spectrum filters. Each replaces the n channel values of the
// array by the filtered spectrum, channel for channel; they know nothing of
// the host and report nothing: numerical trouble shows as non-finite
// values, and only the allocation of their working buffer can throw.
#pragma once

#include <cstdint>

#include "numeric/Array.hpp"

namespace quellix::filter {

// Fewest channels each derivative's end formulas can take: channel 1 of
// the first derivative reaches channel 5, the second derivative's end
// formulas reach four channels in.
inline constexpr std::int32_t kFirstDerivativeMinChannels = 6;
inline constexpr std::int32_t kSecondDerivativeMinChannels = 5;

// Reference energy of the resolution R (Mn Ka), in eV.
inline constexpr double kMnKaEnergyEv = 5898.2451;
// Slope of the squared peak width against energy, in eV:
// FWHM(E)^2 = R^2 + 2.49 eV * (E - 5898.2451 eV).
inline constexpr double kFwhmSquaredSlopeEv = 2.49;

// The whole number nearest to x, halves rounded upward: floor(x), plus one
// when x - floor(x) >= 0.5. 12.5 gives 13, -1.5 gives -1. Infinities and
// NaN come back unchanged.
double roundHalfUp(double x);

// Five-point derivative with respect to energy, h the energy per channel.
// Needs n >= 6; a shorter spectrum is left as it is.
void firstDerivative(numeric::Array1D<double> &y, double h);

// Second derivative of the smoothed spectrum. Needs n >= 5; a shorter
// spectrum is left as it is.
void secondDerivative(numeric::Array1D<double> &y, double h);

// Top-hat with one lobe width for the whole spectrum: w = roundHalfUp(R/h)
// channels, h and R in keV (finite, above 0).
void fixedTopHat(numeric::Array1D<double> &y, double h, double R);

// Top-hat whose lobe width follows the peak width at each channel's
// energy; origin is the energy of channel 0. All in keV; h and R finite
// and above 0.
void variableTopHat(numeric::Array1D<double> &y, double origin, double h, double R);

// Whether the top-hat's lobes cover a channel: the fixed one's anywhere,
// the variable one's in at least one of the n channels. Where they do not,
// the filter gives NaN. Same arguments as the filters.
bool fixedTopHatHasLobes(double h, double R);
bool variableTopHatHasLobes(std::int32_t n, double origin, double h, double R);

// The resolution R (keV) at which the lobes reach one channel: for the
// fixed top-hat everywhere, for the variable one at the highest of the n
// channels, where the peak is widest.
double fixedTopHatSmallestResolution(double h);
double variableTopHatSmallestResolution(std::int32_t n, double origin, double h);

}  // namespace quellix::filter
