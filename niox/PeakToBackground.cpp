#include "niox/PeakToBackground.hpp"

#include "niox/Report.hpp"
#include "niox/SpectrumWindows.hpp"

namespace quellix::niox {

namespace {

std::string ratioBlock(const char *title, const char *label, const PeakCounts &ni,
                       const RatioRule &rule) {
  const double P = ni.net;
  const double B = ni.background;
  const double X = rule(P, B);
  return std::string(title) + MeasuredIntensities(ni) + " (count)\n\n\t\t" + label +
         Format(
             "%.2f\n\t\tError 1sigma(68%%): %.2f\n\t\tError 2sigma(95%%): %.2f\n\t\tError "
             "3sigma(99%%): %.2f\n",
             X, RatioError(X, P, B, 1, rule), RatioError(X, P, B, 2, rule),
             RatioError(X, P, B, 3, rule)) +
         kBlockEnd;
}

}  // namespace

std::string PeakToBackground(const Array2D<double> &table, std::int32_t mode) {
  const WindowSums s = SumWindows(table);
  const PeakCounts ni = NetCounts(s.niLow, s.niPeak, s.niHigh);
  const double c = s.niPeakChannels;
  // Fiori: net peak over the mean background per channel of the peak
  // window. Total: net peak over the whole background under it.
  const RatioRule fioriRule = [c](double P, double B) { return P / (B / c); };
  const RatioRule totalRule = [](double P, double B) { return P / B; };
  const std::string fiori = ratioBlock("\n********** Results of Fiori P/B ratio **********\n",
                                       "Fiori P/B:         ", ni, fioriRule);
  const std::string total = ratioBlock("\n********** Results of total P/B ratio **********\n",
                                       "Total P/B:         ", ni, totalRule);
  switch (mode) {
    case kFioriPB:
      return fiori;
    case kTotalPB:
      return total;
    case kFioriAndTotalPB:
      return fiori + total;
    default:
      return std::string();
  }
}

}  // namespace quellix::niox
