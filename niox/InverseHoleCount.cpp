#include "niox/InverseHoleCount.hpp"

#include "niox/Report.hpp"
#include "niox/SpectrumWindows.hpp"

namespace quellix::niox {

std::string InverseHoleCount(const Array2D<double> &table) {
  const WindowSums s = SumWindows(table);
  const PeakCounts ni = NetCounts(s.niLow, s.niPeak, s.niHigh);
  const PeakCounts mo = NetCounts(s.moLow, s.moPeak, s.moHigh);
  const double N = ni.net;
  const double M = mo.net;
  const RatioRule rule = [](double n, double m) { return n / m; };
  const double R = rule(N, M);
  return "\n******** Results of inverse hole-count *********\n" + MeasuredIntensities(ni) +
         Format(
             " (count)\n\t\tGross MoK peak: %.1f (count)\n\t\tMoK backgound:  %.1f "
             "(count)\n\t\tNet MoK peak:   %.1f (count)\n\n\t\tInverse hole-count: %.2f",
             mo.gross, mo.background, mo.net, R) +
         Format(
             "\n\t\tError 1sigma(68%%):  %.2f\n\t\tError 2sigma(95%%):  %.2f\n\t\tError "
             "3sigma(99%%):  %.2f\n",
             RatioError(R, N, M, 1, rule), RatioError(R, N, M, 2, rule),
             RatioError(R, N, M, 3, rule)) +
         kBlockEnd;
}

}  // namespace quellix::niox
