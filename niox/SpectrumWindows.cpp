/*
 * Sums the counts of a spectrum over the Ni K and Mo K windows and works out net counts and ratio
 * errors from such sums. SumWindows first asks whether the energies are sure to rise: if so, two
 * binary searches per window find its rows, otherwise each row is tested against the windows.
 * NetCounts and RatioError take plain numbers and keep no state.
 */
#include "niox/SpectrumWindows.hpp"

#include <cmath>

namespace quellix::niox {

Array2D<double> MakeSpectrumTable(const double *counts, std::int32_t n, float origin, float scale) {
  Array2D<double> table(n, 2);
  const double E0 = origin;
  const double step = scale;
  for (std::int32_t i = 0; i < n; ++i) {
    table[i][kEnergy] = E0 + static_cast<double>(i) * step;
    table[i][kCounts] = counts[i];
  }
  return table;
}

bool Spectrum::rising() const {
  // A table's stored energies may be in any order, so a table never counts as rising.
  return !table_ && std::isfinite(origin_) && std::isfinite(step_) && step_ > 0.0;
}

namespace {

// The first row in [0, n) whose energy fails `below`; `below` must hold on
// a leading run of rows only.
template <typename Below>
std::int32_t firstRowNotBelow(const Spectrum &spectrum, Below below) {
  // Rows before low pass `below`, rows from low + count on fail it; the search ends when nothing
  // lies between. No rows gives 0.
  std::int32_t low = 0;
  std::int32_t count = spectrum.rows();
  while (count > 0) {
    const std::int32_t half = count / 2;
    if (below(spectrum.energy(low + half))) {
      low += half + 1;
      count -= half + 1;
    } else {
      count = half;
    }
  }
  return low;
}

double sumRows(const Spectrum &spectrum, const RowRange &rows) {
  double sum = 0.0;
  for (std::int32_t i = rows.first; i < rows.end; ++i) sum += spectrum.counts(i);
  return sum;
}

}  // namespace

RowRange RowsIn(const Spectrum &spectrum, const EnergyWindow &window) {
  RowRange rows;
  rows.first = firstRowNotBelow(spectrum, [&](double E) { return E < window.lower; });
  // With origin 0 and step 0.5, the window 8.6 to 9.2 gives first = 18 (9.0 keV) and end = 19 (9.5
  // keV): one row.
  rows.end = firstRowNotBelow(spectrum, [&](double E) { return E <= window.upper; });
  if (rows.end < rows.first) rows.end = rows.first;
  return rows;
}

WindowSums SumWindows(const Spectrum &spectrum) {
  WindowSums s;
  if (spectrum.rising()) {
    const RowRange peak = RowsIn(spectrum, kNiKPeak);
    s.niLow = sumRows(spectrum, RowsIn(spectrum, kNiKLow));
    s.niPeak = sumRows(spectrum, peak);
    s.niPeakChannels = peak.end - peak.first;
    s.niHigh = sumRows(spectrum, RowsIn(spectrum, kNiKHigh));
    s.moLow = sumRows(spectrum, RowsIn(spectrum, kMoKLow));
    s.moPeak = sumRows(spectrum, RowsIn(spectrum, kMoKPeak));
    s.moHigh = sumRows(spectrum, RowsIn(spectrum, kMoKHigh));
    return s;
  }
  for (std::int32_t i = 0; i < spectrum.rows(); ++i) {
    const double E = spectrum.energy(i);
    const double y = spectrum.counts(i);
    if (kNiKLow.contains(E)) s.niLow += y;
    if (kNiKPeak.contains(E)) {
      s.niPeak += y;
      ++s.niPeakChannels;
    }
    if (kNiKHigh.contains(E)) s.niHigh += y;
    if (kMoKLow.contains(E)) s.moLow += y;
    if (kMoKPeak.contains(E)) s.moPeak += y;
    if (kMoKHigh.contains(E)) s.moHigh += y;
  }
  return s;
}

WindowSums SumWindows(const Array2D<double> &table) { return SumWindows(Spectrum(table)); }

PeakCounts NetCounts(double low, double peak, double high) {
  const double background = 0.5 * (low + high);
  return {peak, background, peak - background};
}

namespace {
// count + k standard deviations; the 2-sigma shift has always been written
// as two single deviations added.
double raised(double count, int k) {
  const double deviation = std::sqrt(count);
  // Rounding after each addition can differ in the last bit from adding 2 x deviation once.
  return k == 2 ? count + deviation + deviation : count + k * deviation;
}
}  // namespace

double RatioError(double X, double N, double D, int k, const RatioRule &R) {
  // X must be R(N, D) itself. For R = N / D, N = 100, D = 25, k = 1: dN = 4 - 110/25 = -0.4, dD =
  // 4 - 100/30 = 0.67, error 0.78.
  const double dN = X - R(raised(N, k), D);
  const double dD = X - R(N, raised(D, k));
  return std::sqrt(dN * dN + dD * dD);
}

}  // namespace quellix::niox
