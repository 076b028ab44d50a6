// The spectrum table of the NiOx test, its integration windows, background
// and net counts, and the error of a count ratio.
#pragma once

#include <cstdint>
#include <functional>

#include "numeric/Array.hpp"

namespace quellix::niox {

// One row per channel: column 0 the energy in keV, column 1 the counts.
inline constexpr std::int32_t kEnergy = 0;
inline constexpr std::int32_t kCounts = 1;

// E_i = origin + i x scale, both widened to double first. n >= 1.
Array2D<double> MakeSpectrumTable(const double *counts, std::int32_t n, float origin, float scale);

// Closed at both ends; an energy that is not a number lies in no window.
struct EnergyWindow {
  double lower;
  double upper;
  bool contains(double energy) const { return lower <= energy && energy <= upper; }
};

// Within each element the background windows are as wide as the peak
// window: 0.6 keV for Ni K, 0.76 keV for Mo K.
inline constexpr EnergyWindow kNiKLow{6.5, 7.1};
inline constexpr EnergyWindow kNiKPeak{7.16, 7.76};
inline constexpr EnergyWindow kNiKHigh{8.6, 9.2};
inline constexpr EnergyWindow kMoKLow{16.1, 16.86};
inline constexpr EnergyWindow kMoKPeak{17.04, 17.8};
inline constexpr EnergyWindow kMoKHigh{18.14, 18.9};

struct WindowSums {
  double niLow = 0.0, niPeak = 0.0, niHigh = 0.0;
  double moLow = 0.0, moPeak = 0.0, moHigh = 0.0;
  std::int32_t niPeakChannels = 0;  // rows in the Ni K peak window
};

// All six windows in one pass, in increasing channel order.
WindowSums SumWindows(const Array2D<double> &table);

struct PeakCounts {
  double gross;       // peak-window sum
  double background;  // mean of the two side windows
  double net;         // gross - background
};

PeakCounts NetCounts(double low, double peak, double high);

// X = R(N, D) for two counts.
using RatioRule = std::function<double(double N, double D)>;

// Error of X at k = 1, 2 or 3 standard deviations: the root of the squared
// changes of X when N alone, then D alone, is raised by k of its Poisson
// deviations.
double RatioError(double X, double N, double D, int k, const RatioRule &R);

}  // namespace quellix::niox
