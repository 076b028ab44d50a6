/*
 * Divides net Ni counts by net Mo counts taken from the window sums, with errors at one to three
 * sigma.
 */
#include "niox/InverseHoleCount.hpp"

#include "niox/Report.hpp"

namespace quellix::niox {

InverseHoleCountRecord measureInverseHoleCount(const WindowSums &s) {
  InverseHoleCountRecord r;
  r.ni = netCounts(s.niLow, s.niPeak, s.niHigh);
  r.mo = netCounts(s.moLow, s.moPeak, s.moHigh);
  const double N = r.ni.net;
  const double M = r.mo.net;
  // Shared with RatioError, so the value and its errors follow one formula. M = 0 gives no finite
  // ratio.
  const RatioRule rule = [](double n, double m) { return n / m; };
  r.ratio.value = rule(N, M);
  for (int k = 1; k <= 3; ++k) r.ratio.errors[k - 1] = RatioError(r.ratio.value, N, M, k, rule);
  return r;
}

std::string InverseHoleCount(const numeric::Array2D<double> &table) {
  return inverseHoleCountBlock(measureInverseHoleCount(sumWindows(table)));
}

}  // namespace quellix::niox
