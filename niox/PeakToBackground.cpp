#include "niox/PeakToBackground.hpp"

#include <limits>

#include "niox/Report.hpp"
#include "numeric/Units.hpp"

namespace quellix::niox {

namespace {

constexpr double kFioriBackgroundEv = 10.0;  // the usual Fiori background width

RatioRecord ratioOf(const PeakCounts &ni, const RatioRule &rule) {
  const double P = ni.net;
  const double B = ni.background;
  RatioRecord r;
  r.value = rule(P, B);
  for (int k = 1; k <= 3; ++k) r.errors[k - 1] = RatioError(r.value, P, B, k, rule);
  return r;
}

}  // namespace

PeakToBackgroundRecord measurePeakToBackground(const WindowSums &s, double step) {
  PeakToBackgroundRecord r;
  r.ni = netCounts(s.niLow, s.niPeak, s.niHigh);
  const double c = s.niPeakChannels;
  // Fiori: net peak over the mean background per channel of the peak
  // window. Total: net peak over the whole background under it.
  r.fiori = ratioOf(r.ni, [c](double P, double B) { return P / (B / c); });
  r.total = ratioOf(r.ni, [](double P, double B) { return P / B; });
  r.fioriPer10eV = r.fiori.value * (step * numeric::kEvPerKeV / kFioriBackgroundEv);
  return r;
}

std::string PeakToBackground(const numeric::Array2D<double> &table, std::int32_t mode) {
  // The blocks do not show the per-10-eV figure, so no step is needed.
  const PeakToBackgroundRecord r =
      measurePeakToBackground(sumWindows(table), std::numeric_limits<double>::quiet_NaN());
  switch (mode) {
    case kFioriPB:
      return fioriBlock(r);
    case kTotalPB:
      return totalBlock(r);
    case kFioriAndTotalPB:
      return fioriBlock(r) + totalBlock(r);
    default:
      return std::string();
  }
}

}  // namespace quellix::niox
