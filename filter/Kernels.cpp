#include "filter/Kernels.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>
#include <vector>

#include "numeric/Units.hpp"

namespace quellix::filter {

namespace {

// ------------------------------------------------------ first derivative

// Five-point central difference, (1, -8, 0, 8, -1) / 12h.
double centralDifference(const numeric::Array1D<double> &y, std::int32_t i, double twelveH) {
  return (y[i - 2] - 8.0 * y[i - 1] + 8.0 * y[i + 1] - y[i + 2]) / twelveH;
}

// Five-point forward difference anchored on channel i, (-25, 48, -36, 16, -3) / 12h.
double forwardDifference(const numeric::Array1D<double> &y, std::int32_t i, double twelveH) {
  return (-25.0 * y[i] + 48.0 * y[i + 1] - 36.0 * y[i + 2] + 16.0 * y[i + 3] - 3.0 * y[i + 4]) /
         twelveH;
}

// The forward difference mirrored: anchored on channel i, reaching down.
double backwardDifference(const numeric::Array1D<double> &y, std::int32_t i, double twelveH) {
  return (25.0 * y[i] - 48.0 * y[i - 1] + 36.0 * y[i - 2] - 16.0 * y[i - 3] + 3.0 * y[i - 4]) /
         twelveH;
}

// ----------------------------------------------------- second derivative

double threePointMean(const numeric::Array1D<double> &y, std::int32_t centre) {
  return (y[centre - 1] + y[centre] + y[centre + 1]) / 3.0;
}

void smoothLowEnd(const numeric::Array1D<double> &y, numeric::Array1D<double> &s) {
  s[0] = s[1] = threePointMean(y, 1);
  s[2] = threePointMean(y, 2);
  s[3] = threePointMean(y, 3);
}

// Runs after smoothLowEnd: for short spectra these values replace the
// low-end ones where the indices meet.
void smoothHighEnd(const numeric::Array1D<double> &y, numeric::Array1D<double> &s) {
  const std::int32_t n = y.size();
  s[n - 4] = threePointMean(y, n - 4);
  s[n - 3] = threePointMean(y, n - 3);
  s[n - 2] = s[n - 1] = threePointMean(y, n - 2);
}

// Nine-point Savitzky-Golay smoothing (quadratic fit) of channels 4 … n-5.
void smoothInterior(const numeric::Array1D<double> &y, numeric::Array1D<double> &s) {
  // Weights over y[i-4] … y[i+4]; they sum to the norm 231.
  static constexpr double kWeights[9] = {-21.0, 14.0, 39.0, 54.0, 59.0, 54.0, 39.0, 14.0, -21.0};
  static constexpr double kNorm = 231.0;
  const std::int32_t n = y.size();
  for (std::int32_t i = 4; i <= n - 5; ++i) {
    double sum = 0.0;
    for (std::int32_t k = 0; k < 9; ++k) sum += kWeights[k] * y[i - 4 + k];
    s[i] = sum / kNorm;
  }
}

// Four-point one-sided second differences, (2, -5, 4, -1) / h², at the two
// channels of each end.
void differentiateEnds(const numeric::Array1D<double> &s, numeric::Array1D<double> &out,
                       double h2) {
  const std::int32_t n = s.size();
  out[0] = (2.0 * s[0] - 5.0 * s[1] + 4.0 * s[2] - s[3]) / h2;
  out[1] = (2.0 * s[1] - 5.0 * s[2] + 4.0 * s[3] - s[4]) / h2;
  out[n - 2] = (2.0 * s[n - 2] - 5.0 * s[n - 3] + 4.0 * s[n - 4] - s[n - 5]) / h2;
  out[n - 1] = (2.0 * s[n - 1] - 5.0 * s[n - 2] + 4.0 * s[n - 3] - s[n - 4]) / h2;
}

// Five-point central second difference, (-1, 16, -30, 16, -1) / 12h².
void differentiateInterior(const numeric::Array1D<double> &s, numeric::Array1D<double> &out,
                           double h2) {
  const std::int32_t n = s.size();
  const double twelveH2 = 12.0 * h2;
  for (std::int32_t i = 2; i <= n - 3; ++i) {
    out[i] = (-s[i - 2] + 16.0 * s[i - 1] - 30.0 * s[i] + 16.0 * s[i + 1] - s[i + 2]) / twelveH2;
  }
}

// --------------------------------------------------------------- top-hats

// Widest lobe kept, 2^53 channels: whole numbers up to it convert exactly
// and its index arithmetic stays far inside 64 bits. A wider centre lobe
// covers any spectrum whole, and its response S/w is already below the
// rounding of the spectrum's sum S.
constexpr double kMaxLobeWidth = 9007199254740992.0;

// Centre-lobe width w and side-lobe width m = roundHalfUp(w / 2), in
// channels; w = 0 means no lobe.
struct Lobes {
  std::int64_t w;
  std::int64_t m;
};

// Lobes from a centre width in (fractional) channels. The clamp happens in
// double, so huge, infinite and NaN widths convert safely.
Lobes lobesFor(double channels) {
  const double w = roundHalfUp(channels);
  if (!(w > 0.0)) return {0, 0};
  const double clamped = std::min(w, kMaxLobeWidth);
  return {static_cast<std::int64_t>(clamped),
          static_cast<std::int64_t>(roundHalfUp(clamped / 2.0))};
}

// Sums of channel ranges in O(1), channels outside the spectrum counting
// as zero: sums[k] = y[0] + … + y[k-1].
class RunningSums {
 public:
  explicit RunningSums(const numeric::Array1D<double> &y)
      : n_(y.size()), sums_(static_cast<std::size_t>(n_) + 1, 0.0) {
    for (std::int32_t i = 0; i < n_; ++i) sums_[i + 1] = sums_[i] + y[i];
  }

  // Sum of channels first … last, both included.
  double sum(std::int64_t first, std::int64_t last) const {
    const std::int64_t begin = std::clamp<std::int64_t>(first, 0, n_);
    const std::int64_t end = std::clamp<std::int64_t>(last + 1, 0, n_);
    return end > begin
               ? sums_[static_cast<std::size_t>(end)] - sums_[static_cast<std::size_t>(begin)]
               : 0.0;
  }

 private:
  std::int64_t n_;
  std::vector<double> sums_;
};

// Response at channel i of a centre lobe of w channels on i - ⌊w/2⌋ …
// i - ⌊w/2⌋ + w - 1, less the side lobes of m channels just below and
// just above it. No lobe (w = 0) gives NaN.
double topHatResponse(const RunningSums &sums, std::int64_t i, Lobes lobes) {
  const auto [w, m] = lobes;
  if (w == 0) return std::numeric_limits<double>::quiet_NaN();
  const std::int64_t centreFirst = i - w / 2;
  const std::int64_t centreLast = centreFirst + w - 1;
  const double centre = sums.sum(centreFirst, centreLast);
  const double lower = sums.sum(centreFirst - m, centreFirst - 1);
  const double upper = sums.sum(centreLast + 1, centreLast + m);
  return centre / static_cast<double>(w) - (lower + upper) / (2.0 * static_cast<double>(m));
}

// Peak width in eV at energy E (eV) for the resolution R (eV) at Mn Ka;
// NaN where the value under the root is not positive.
double peakWidthEv(double energyEv, double resolutionEv) {
  const double squared =
      resolutionEv * resolutionEv + kFwhmSquaredSlopeEv * (energyEv - kMnKaEnergyEv);
  if (!(squared > 0.0)) return std::numeric_limits<double>::quiet_NaN();
  return std::sqrt(squared);
}

Lobes fixedLobes(double h, double R) { return lobesFor(R / h); }

Lobes variableLobes(double origin, double h, double R, std::int32_t i) {
  const double stepEv = numeric::kEvPerKeV * h;
  const double energyEv = numeric::kEvPerKeV * (origin + i * h);
  // A NaN width (nothing under the root) becomes no lobe.
  return lobesFor(peakWidthEv(energyEv, numeric::kEvPerKeV * R) / stepEv);
}

}  // namespace

double roundHalfUp(double x) {
  const double f = std::floor(x);
  return x - f >= 0.5 ? f + 1.0 : f;
}

void firstDerivative(numeric::Array1D<double> &y, double h) {
  const std::int32_t n = y.size();
  if (n < kFirstDerivativeMinChannels) return;
  const double twelveH = 12.0 * h;
  numeric::Array1D<double> d(n);
  for (std::int32_t i = 2; i <= n - 3; ++i) d[i] = centralDifference(y, i, twelveH);
  for (std::int32_t i : {0, 1}) d[i] = forwardDifference(y, i, twelveH);
  for (std::int32_t i : {n - 2, n - 1}) d[i] = backwardDifference(y, i, twelveH);
  y = std::move(d);
}

void secondDerivative(numeric::Array1D<double> &y, double h) {
  const std::int32_t n = y.size();
  if (n < kSecondDerivativeMinChannels) return;
  numeric::Array1D<double> s(n);
  smoothLowEnd(y, s);
  smoothHighEnd(y, s);
  if (n > 8) smoothInterior(y, s);
  const double h2 = h * h;
  differentiateEnds(s, y, h2);
  differentiateInterior(s, y, h2);
}

void fixedTopHat(numeric::Array1D<double> &y, double h, double R) {
  const RunningSums sums(y);
  const Lobes lobes = fixedLobes(h, R);
  for (std::int32_t i = 0; i < y.size(); ++i) y[i] = topHatResponse(sums, i, lobes);
}

void variableTopHat(numeric::Array1D<double> &y, double origin, double h, double R) {
  const RunningSums sums(y);
  for (std::int32_t i = 0; i < y.size(); ++i) {
    y[i] = topHatResponse(sums, i, variableLobes(origin, h, R, i));
  }
}

bool fixedTopHatHasLobes(double h, double R) { return fixedLobes(h, R).w > 0; }

bool variableTopHatHasLobes(std::int32_t n, double origin, double h, double R) {
  // From the top, where the peak is widest, so that a usable R answers at once.
  for (std::int32_t i = n - 1; i >= 0; --i) {
    if (variableLobes(origin, h, R, i).w > 0) return true;
  }
  return false;
}

double fixedTopHatSmallestResolution(double h) { return h / 2.0; }

double variableTopHatSmallestResolution(std::int32_t n, double origin, double h) {
  // The peak is widest at the highest channel; R where its FWHM is half a
  // step there.
  const double stepEv = numeric::kEvPerKeV * h;
  const double highestEv = numeric::kEvPerKeV * (origin + (n - 1) * h);
  const double squared = stepEv * stepEv / 4.0 - kFwhmSquaredSlopeEv * (highestEv - kMnKaEnergyEv);
  return squared > 0.0 ? std::sqrt(squared) / numeric::kEvPerKeV : 0.0;
}

}  // namespace quellix::filter
