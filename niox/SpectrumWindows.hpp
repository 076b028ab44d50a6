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
numeric::Array2D<double> makeSpectrumTable(const double *counts, std::int32_t n, float origin,
                                           float scale);

// The lowest and highest channel energies, and what the channels cover:
// half a step beyond each (lo, hi). Where some channel's energy is not a
// number, anyNaN is set and the others give the range (NaN when none do).
struct ChannelSpan {
  double eMin = 0.0, eMax = 0.0;
  double lo = 0.0, hi = 0.0;
  bool anyNaN = false;
};

// Channels at origin + i x step, i = 0 ... n - 1, in double.
ChannelSpan channelSpan(std::int32_t n, double origin, double step);

// Whether the channels cover [lower, upper] keV, to within the rounding of
// a 4-byte axis.
bool covers(const ChannelSpan &span, double lower, double upper);

// The rows of a spectrum table without building one: either a table's, or
// counts read where they lie (8-byte or 4-byte reals, the latter widened)
// with the energies computed as makeSpectrumTable computes them. Borrows
// what it reads.
class Spectrum {
 public:
  explicit Spectrum(const numeric::Array2D<double> &table) : table_(&table), n_(table.rows()) {}
  Spectrum(const double *counts, std::int32_t n, float origin, float scale)
      : real8_(counts), n_(n), origin_(origin), step_(scale) {}
  Spectrum(const float *counts, std::int32_t n, float origin, float scale)
      : real4_(counts), n_(n), origin_(origin), step_(scale) {}

  std::int32_t rows() const { return n_; }
  double energy(std::int32_t i) const {
    return table_ ? (*table_)[i][kEnergy] : origin_ + static_cast<double>(i) * step_;
  }
  double counts(std::int32_t i) const {
    if (table_) return (*table_)[i][kCounts];
    return real4_ ? static_cast<double>(real4_[i]) : real8_[i];
  }
  // Computed energies from a finite origin by a finite step above 0 never
  // fall as i rises, so that every window is one run of rows.
  bool rising() const;
  // The energies the channels lie at: from the axis when the energies are
  // computed, else from the table's rows.
  ChannelSpan span() const;

 private:
  const numeric::Array2D<double> *table_ = nullptr;
  const double *real8_ = nullptr;
  const float *real4_ = nullptr;
  std::int32_t n_ = 0;
  double origin_ = 0.0;
  double step_ = 0.0;
};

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
// The energy resolution's fit window.
inline constexpr EnergyWindow kNiKaFitWindow{7.08, 7.88};

// From the lowest window to the highest of the analyses that sum the Ni K
// windows, and of the inverse hole count, which also sums the Mo K ones.
inline constexpr EnergyWindow kNiKReach{kNiKLow.lower, kNiKHigh.upper};
inline constexpr EnergyWindow kHoleCountReach{kNiKLow.lower, kMoKHigh.upper};

struct WindowSums {
  double niLow = 0.0, niPeak = 0.0, niHigh = 0.0;
  double moLow = 0.0, moPeak = 0.0, moHigh = 0.0;
  std::int32_t niPeakChannels = 0;  // rows in the Ni K peak window
};

// Rows in each window.
struct WindowChannels {
  std::int32_t niLow = 0, niPeak = 0, niHigh = 0;
  std::int32_t moLow = 0, moPeak = 0, moHigh = 0;
};

// Rows [first, end) of a rising spectrum.
struct RowRange {
  std::int32_t first = 0;
  std::int32_t end = 0;
};

// The rows whose energy lies in the window; the spectrum must be rising.
RowRange rowsIn(const Spectrum &spectrum, const EnergyWindow &window);

// All six windows, each summed in increasing channel order: over its run
// of rows when the spectrum is rising, in one pass over all rows otherwise.
WindowSums sumWindows(const Spectrum &spectrum);
WindowSums sumWindows(const numeric::Array2D<double> &table);

// Apart from the sums, which need only the peak window's count: a rising
// spectrum's counts cost no pass over its rows.
WindowChannels countChannels(const Spectrum &spectrum);

struct PeakCounts {
  double gross;       // peak-window sum
  double background;  // mean of the two side windows
  double net;         // gross - background
};

PeakCounts netCounts(double low, double peak, double high);

// X = R(N, D) for two counts.
using RatioRule = std::function<double(double N, double D)>;

// Error of X at k = 1, 2 or 3 standard deviations: the root of the squared
// changes of X when N alone, then D alone, is raised by k of its Poisson
// deviations.
double RatioError(double X, double N, double D, int k, const RatioRule &R);

}  // namespace quellix::niox
