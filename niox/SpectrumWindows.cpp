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

WindowSums SumWindows(const Array2D<double> &table) {
  WindowSums s;
  for (std::int32_t i = 0; i < table.rows(); ++i) {
    const double E = table[i][kEnergy];
    const double y = table[i][kCounts];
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

PeakCounts NetCounts(double low, double peak, double high) {
  const double background = 0.5 * (low + high);
  return {peak, background, peak - background};
}

namespace {
// count + k standard deviations; the 2-sigma shift has always been written
// as two single deviations added.
double raised(double count, int k) {
  const double deviation = std::sqrt(count);
  return k == 2 ? count + deviation + deviation : count + k * deviation;
}
}  // namespace

double RatioError(double X, double N, double D, int k, const RatioRule &R) {
  const double dN = X - R(raised(N, k), D);
  const double dD = X - R(N, raised(D, k));
  return std::sqrt(dN * dN + dD * dD);
}

}  // namespace quellix::niox
