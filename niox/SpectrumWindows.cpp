#include "niox/SpectrumWindows.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace quellix::niox {

numeric::Array2D<double> makeSpectrumTable(const double *counts, std::int32_t n, float origin,
                                           float scale) {
  numeric::Array2D<double> table(n, 2);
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

// keV: an axis that reaches a window's end on paper still does after the
// 4-byte rounding of its origin and step.
constexpr double kCoverSlack = 1e-6;

// The range of the energies that are numbers, and whether any is not.
class EnergyRange {
 public:
  void add(double E) {
    if (std::isnan(E)) {
      anyNaN_ = true;
    } else if (empty_) {
      low_ = high_ = E;
      empty_ = false;
    } else {
      low_ = std::min(low_, E);
      high_ = std::max(high_, E);
    }
  }
  ChannelSpan span(double step) const {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    ChannelSpan s;
    s.eMin = empty_ ? nan : low_;
    s.eMax = empty_ ? nan : high_;
    s.lo = s.eMin - 0.5 * std::fabs(step);
    s.hi = s.eMax + 0.5 * std::fabs(step);
    s.anyNaN = anyNaN_ || empty_;
    return s;
  }

 private:
  double low_ = 0.0, high_ = 0.0;
  bool empty_ = true, anyNaN_ = false;
};

}  // namespace

ChannelSpan channelSpan(std::int32_t n, double origin, double step) {
  // The energies are a straight line in i, so its ends are the extremes.
  // Where the step alone is infinite only channel 0 is not a number
  // (0 x infinity), and the last channel stands for all the others.
  EnergyRange range;
  if (n > 0) range.add(origin + 0.0 * step);
  if (n > 1) range.add(origin + static_cast<double>(n - 1) * step);
  return range.span(step);
}

ChannelSpan Spectrum::span() const {
  if (!table_) return channelSpan(n_, origin_, step_);
  EnergyRange range;
  for (std::int32_t i = 0; i < n_; ++i) range.add(energy(i));
  const double step = n_ > 1 ? (energy(n_ - 1) - energy(0)) / static_cast<double>(n_ - 1) : 0.0;
  return range.span(step);
}

bool covers(const ChannelSpan &span, double lower, double upper) {
  return !span.anyNaN && span.lo <= lower + kCoverSlack && span.hi >= upper - kCoverSlack;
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

RowRange rowsIn(const Spectrum &spectrum, const EnergyWindow &window) {
  RowRange rows;
  rows.first = firstRowNotBelow(spectrum, [&](double E) { return E < window.lower; });
  rows.end = firstRowNotBelow(spectrum, [&](double E) { return E <= window.upper; });
  if (rows.end < rows.first) rows.end = rows.first;
  return rows;
}

WindowSums sumWindows(const Spectrum &spectrum) {
  WindowSums s;
  if (spectrum.rising()) {
    const RowRange peak = rowsIn(spectrum, kNiKPeak);
    s.niLow = sumRows(spectrum, rowsIn(spectrum, kNiKLow));
    s.niPeak = sumRows(spectrum, peak);
    s.niPeakChannels = peak.end - peak.first;
    s.niHigh = sumRows(spectrum, rowsIn(spectrum, kNiKHigh));
    s.moLow = sumRows(spectrum, rowsIn(spectrum, kMoKLow));
    s.moPeak = sumRows(spectrum, rowsIn(spectrum, kMoKPeak));
    s.moHigh = sumRows(spectrum, rowsIn(spectrum, kMoKHigh));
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

WindowChannels countChannels(const Spectrum &spectrum) {
  WindowChannels c;
  if (spectrum.rising()) {
    const auto rows = [&](const EnergyWindow &window) {
      const RowRange r = rowsIn(spectrum, window);
      return r.end - r.first;
    };
    c = {rows(kNiKLow), rows(kNiKPeak), rows(kNiKHigh),
         rows(kMoKLow), rows(kMoKPeak), rows(kMoKHigh)};
    return c;
  }
  for (std::int32_t i = 0; i < spectrum.rows(); ++i) {
    const double E = spectrum.energy(i);
    c.niLow += kNiKLow.contains(E);
    c.niPeak += kNiKPeak.contains(E);
    c.niHigh += kNiKHigh.contains(E);
    c.moLow += kMoKLow.contains(E);
    c.moPeak += kMoKPeak.contains(E);
    c.moHigh += kMoKHigh.contains(E);
  }
  return c;
}

WindowSums sumWindows(const numeric::Array2D<double> &table) { return sumWindows(Spectrum(table)); }

PeakCounts netCounts(double low, double peak, double high) {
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
