// The filter kernels against values worked out by hand and against
// brute-force references that sum every window channel by channel.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "filter/Kernels.hpp"

namespace quellix::filter {
namespace {

numeric::Array1D<double> toArray(const std::vector<double> &values) {
  numeric::Array1D<double> a(static_cast<std::int32_t>(values.size()));
  for (std::size_t i = 0; i < values.size(); ++i) a[static_cast<std::int32_t>(i)] = values[i];
  return a;
}

// Whole-number counts with some structure, so window sums are exact and
// any misplaced channel shows.
std::vector<double> countsSpectrum(int n) {
  std::vector<double> y(n);
  for (int i = 0; i < n; ++i) {
    const double peak = i % 97 < 9 ? 400.0 * (9 - i % 97) : 0.0;
    y[i] = 50.0 + (i * 7919) % 101 + peak;
  }
  return y;
}

// -------------------------------------------------------------- rounding

TEST(RoundHalfUp, HalvesGoUpOthersToNearest) {
  const struct {
    double x, expected;
  } cases[] = {{12.5, 13}, {12.49, 12}, {6.5, 7},  {6.0, 6},   {1.0, 1},   {0.5, 1},
               {0.49, 0},  {0.0, 0},    {-0.5, 0}, {-1.5, -1}, {-1.51, -2}};
  for (const auto &c : cases) EXPECT_EQ(roundHalfUp(c.x), c.expected) << "x = " << c.x;
}

// ------------------------------------------------------ first derivative

// The five-point formulas are exact up to degree four, end channels
// included, so a quartic gives its analytic derivative everywhere.
TEST(FirstDerivative, ExactForPolynomialsUpToDegreeFour) {
  const double h = 0.01;
  for (int n : {6, 7, 40}) {
    std::vector<double> y(n);
    for (int i = 0; i < n; ++i)
      y[i] = 3.0 - 2.0 * i + 0.5 * i * i - 0.25 * i * i * i + 0.01 * std::pow(i, 4);
    numeric::Array1D<double> a = toArray(y);
    firstDerivative(a, h);
    ASSERT_EQ(a.size(), n);
    for (int i = 0; i < n; ++i) {
      const double expected = (-2.0 + 1.0 * i - 0.75 * i * i + 0.04 * std::pow(i, 3)) / h;
      EXPECT_NEAR(a[i], expected, 1e-9 * (1.0 + std::fabs(expected)))
          << "n = " << n << ", i = " << i;
    }
  }
}

TEST(FirstDerivative, StraightLineGivesSlopeOverStepInEveryChannel) {
  const double a0 = 12.0, b = 3.5, h = 0.01;
  for (int n : {6, 9, 1000}) {
    numeric::Array1D<double> y(n);
    for (int i = 0; i < n; ++i) y[i] = a0 + b * i;
    firstDerivative(y, h);
    for (int i = 0; i < n; ++i) EXPECT_NEAR(y[i], b / h, 1e-9) << "n = " << n << ", i = " << i;
  }
}

TEST(FirstDerivative, TooShortSpectrumIsLeftAlone) {
  numeric::Array1D<double> y = toArray({1, 4, 9, 16, 25});
  firstDerivative(y, 1.0);
  EXPECT_EQ(y[0], 1);
  EXPECT_EQ(y[4], 25);
}

// ----------------------------------------------------- second derivative

// Smoothing stated another way: a three-point mean centred on the channel
// clamped into 1 … n-2, except the Savitzky-Golay channels 4 … n-5 once
// n > 8.
std::vector<double> referenceSmoothing(const std::vector<double> &y) {
  const int n = static_cast<int>(y.size());
  const double weights[9] = {-21, 14, 39, 54, 59, 54, 39, 14, -21};
  std::vector<double> s(n);
  for (int k = 0; k < n; ++k) {
    if (n > 8 && k >= 4 && k <= n - 5) {
      double sum = 0;
      for (int j = -4; j <= 4; ++j) sum += weights[j + 4] * y[k + j];
      s[k] = sum / 231.0;
    } else {
      const int c = k < 1 ? 1 : (k > n - 2 ? n - 2 : k);
      s[k] = (y[c - 1] + y[c] + y[c + 1]) / 3.0;
    }
  }
  return s;
}

double stencil(const std::vector<double> &s, int first, int step, const std::vector<double> &c) {
  double sum = 0;
  for (std::size_t k = 0; k < c.size(); ++k) sum += c[k] * s[first + step * static_cast<int>(k)];
  return sum;
}

std::vector<double> referenceSecondDerivative(const std::vector<double> &y, double h) {
  const int n = static_cast<int>(y.size());
  const std::vector<double> s = referenceSmoothing(y);
  const std::vector<double> end = {2, -5, 4, -1}, centre = {-1, 16, -30, 16, -1};
  std::vector<double> out(n);
  for (int i = 2; i <= n - 3; ++i) out[i] = stencil(s, i - 2, 1, centre) / (12 * h * h);
  out[0] = stencil(s, 0, 1, end) / (h * h);
  out[1] = stencil(s, 1, 1, end) / (h * h);
  out[n - 2] = stencil(s, n - 2, -1, end) / (h * h);
  out[n - 1] = stencil(s, n - 1, -1, end) / (h * h);
  return out;
}

TEST(SecondDerivative, ShortSpectraUseThreePointSmoothingOnly) {
  const std::vector<double> values = {3, 1, 4, 1, 5, 9, 2, 6, 5, 3, 5, 8};
  const double h = 0.5;
  for (int n = 5; n <= 12; ++n) {
    const std::vector<double> y(values.begin(), values.begin() + n);
    const std::vector<double> expected = referenceSecondDerivative(y, h);
    numeric::Array1D<double> a = toArray(y);
    secondDerivative(a, h);
    for (int i = 0; i < n; ++i)
      EXPECT_NEAR(a[i], expected[i], 1e-12) << "n = " << n << ", i = " << i;
  }
}

TEST(SecondDerivative, FiveChannelsOfASquareByHand) {
  // y = i²: s = 5/3, 5/3, 14/3, 29/3, 29/3.
  numeric::Array1D<double> y = toArray({0, 1, 4, 9, 16});
  secondDerivative(y, 1.0);
  const double expected[5] = {4, 9, 2.5, 1, -12};
  for (int i = 0; i < 5; ++i) EXPECT_NEAR(y[i], expected[i], 1e-12) << "i = " << i;
}

TEST(SecondDerivative, ConstantGivesZeroEverywhere) {
  for (int n : {5, 8, 9, 200}) {
    numeric::Array1D<double> y(n, 42.0);
    secondDerivative(y, 0.01);
    for (int i = 0; i < n; ++i) EXPECT_NEAR(y[i], 0.0, 1e-6) << "n = " << n << ", i = " << i;
  }
}

// --------------------------------------------------------------- top-hats

// Sums each lobe channel by channel: centre on i - w/2 … i - w/2 + w - 1,
// m = (w + 1) / 2 on either side, channels outside counting as zero.
double bruteTopHat(const std::vector<double> &y, long i, long w) {
  if (w == 0) return NAN;
  const long n = static_cast<long>(y.size()), m = (w + 1) / 2, first = i - w / 2;
  auto at = [&](long j) { return j >= 0 && j < n ? y[j] : 0.0; };
  double centre = 0, sides = 0;
  for (long j = first; j < first + w; ++j) centre += at(j);
  for (long j = first - m; j < first; ++j) sides += at(j);
  for (long j = first + w; j < first + w + m; ++j) sides += at(j);
  return centre / static_cast<double>(w) - sides / (2.0 * static_cast<double>(m));
}

// h = 1/64 keV is exact in binary, so R/h lands exactly on the halves.
constexpr double kExactStep = 1.0 / 64.0;

TEST(FixedTopHat, LobeWidthsFromResolutionOverStep) {
  const struct {
    double channels;  // R / h
    long w;           // hand-rounded centre width
  } cases[] = {{12.5, 13}, {12.49, 12}, {1.0, 1}, {7.5, 8}, {1000.0, 1000}};
  const std::vector<double> y = countsSpectrum(2300);
  for (const auto &c : cases) {
    numeric::Array1D<double> a = toArray(y);
    fixedTopHat(a, kExactStep, c.channels * kExactStep);
    for (long i = 0; i < 2300; ++i) {
      ASSERT_NEAR(a[static_cast<std::int32_t>(i)], bruteTopHat(y, i, c.w), 1e-9)
          << "R/h = " << c.channels << ", i = " << i;
    }
  }
}

// A single count at channel k: the response is the kernel itself, centred
// on k for an odd width: 1/13 on k-6 … k+6, -1/14 on the seven channels
// beyond on each side, 0 further out.
TEST(FixedTopHat, OddKernelIsCentredOnTheOutputChannel) {
  const int n = 101, k = 50;
  numeric::Array1D<double> y(n, 0.0);
  y[k] = 1.0;
  fixedTopHat(y, kExactStep, 12.5 * kExactStep);
  for (int i = 0; i < n; ++i) {
    const int d = std::abs(i - k);
    const double expected = d <= 6 ? 1.0 / 13 : (d <= 13 ? -1.0 / 14 : 0.0);
    EXPECT_NEAR(y[i], expected, 1e-15) << "i = " << i;
  }
}

TEST(FixedTopHat, WidthOneIsChannelLessMeanOfNeighbours) {
  numeric::Array1D<double> y = toArray({4, 10, 2, 8});
  fixedTopHat(y, 0.01, 0.01);
  const double expected[4] = {4 - 5.0, 10 - 3.0, 2 - 9.0, 8 - 1.0};
  for (int i = 0; i < 4; ++i) EXPECT_DOUBLE_EQ(y[i], expected[i]) << "i = " << i;
}

// Constant c: zero where the kernel lies inside; c/2 where one whole side
// lobe lies outside and the rest inside. Those channels, by hand:
// w = 13 (lobes i-13 … i+13): 6 and n-7; w = 12 (i-12 … i+11): 6 and n-6;
// w = 1 (i-1 … i+1): 0 and n-1.
TEST(FixedTopHat, ConstantSpectrumZeroInsideHalfWhereASideLobeIsOut) {
  const int n = 100;
  const double c = 7.0;
  const struct {
    double channels;
    int insideFirst, insideLast, halfLow, halfHigh;
  } cases[] = {
      {12.5, 13, n - 14, 6, n - 7}, {12.49, 12, n - 12, 6, n - 6}, {1.0, 1, n - 2, 0, n - 1}};
  for (const auto &t : cases) {
    numeric::Array1D<double> y(n, c);
    fixedTopHat(y, kExactStep, t.channels * kExactStep);
    for (int i = t.insideFirst; i <= t.insideLast; ++i)
      EXPECT_EQ(y[i], 0.0) << t.channels << ", i = " << i;
    EXPECT_NE(y[t.insideFirst - 1], 0.0) << t.channels;
    EXPECT_NE(y[t.insideLast + 1], 0.0) << t.channels;
    EXPECT_DOUBLE_EQ(y[t.halfLow], c / 2) << t.channels;
    EXPECT_DOUBLE_EQ(y[t.halfHigh], c / 2) << t.channels;
  }
}

TEST(FixedTopHat, WidthBelowHalfAChannelGivesNaN) {
  numeric::Array1D<double> y(10, 5.0);
  fixedTopHat(y, 0.01, 0.0049);
  for (int i = 0; i < 10; ++i) EXPECT_TRUE(std::isnan(y[i])) << "i = " << i;
}

// Whatever the width, the centre lobe can at most cover the spectrum:
// for 1e12 channels every output is S / 1e12 (side lobes all outside).
// A width that overflows to infinity is clamped before any conversion.
TEST(FixedTopHat, HugeWidthsStayInBounds) {
  const std::vector<double> y = countsSpectrum(500);
  double total = 0;
  for (double v : y) total += v;

  numeric::Array1D<double> a = toArray(y);
  fixedTopHat(a, 0.01, 0.01 * 1e12);
  for (int i = 0; i < 500; ++i) EXPECT_DOUBLE_EQ(a[i], total / 1e12) << "i = " << i;

  numeric::Array1D<double> b = toArray(y);
  fixedTopHat(b, 1e-300, 1e300);
  for (int i = 0; i < 500; ++i) {
    EXPECT_TRUE(std::isfinite(b[i])) << "i = " << i;
    EXPECT_GT(b[i], 0.0);
    EXPECT_LT(b[i], total * 1e-15);
  }
}

// Origin 0, 10 eV channels, R = 130 eV. Widths by hand from
// FWHM² = 130² + 2.49 (E - 5898.2451): 0 eV 47.05 eV -> 5; 1000 eV 68.58 -> 7;
// 7480 eV 144.36 -> 14; 17480 eV 213.87 -> 21.
TEST(VariableTopHat, WidthFollowsTheEnergyDependence) {
  const std::vector<double> y = countsSpectrum(2048);
  numeric::Array1D<double> a = toArray(y);
  variableTopHat(a, 0.0, 0.01, 0.130);
  const struct { long channel, w; } cases[] = {{0, 5}, {3, 5}, {100, 7}, {748, 14}, {1748, 21}};
  for (const auto &c : cases) {
    EXPECT_NEAR(a[static_cast<std::int32_t>(c.channel)], bruteTopHat(y, c.channel, c.w), 1e-9)
        << "channel " << c.channel;
  }
}

// At 5898.2451 eV the variable width is R/h, as for the fixed filter:
// with origin 8.2451 eV channel 589 lies there, and R/h = 13.
TEST(VariableTopHat, EqualsFixedWidthAtMnKa) {
  const std::vector<double> y = countsSpectrum(1200);
  numeric::Array1D<double> variable = toArray(y), fixed = toArray(y);
  variableTopHat(variable, 0.0082451, 0.01, 0.130);
  fixedTopHat(fixed, 0.01, 0.130);
  EXPECT_NEAR(variable[589], fixed[589], 1e-12);
  EXPECT_NEAR(variable[589], bruteTopHat(y, 589, 13), 1e-9);
  EXPECT_NE(variable[100], fixed[100]);  // elsewhere the widths part
}

// R = 100 eV: the value under the root is negative up to 1880 eV (channel
// 188); at 1890 eV the width is 0.44 channels -> 0; from 1900 eV (0.67) it is 1.
TEST(VariableTopHat, NoWidthWhereTheRootFails) {
  const std::vector<double> y = countsSpectrum(400);
  numeric::Array1D<double> a = toArray(y);
  variableTopHat(a, 0.0, 0.01, 0.100);
  for (int i = 0; i <= 189; ++i) EXPECT_TRUE(std::isnan(a[i])) << "i = " << i;
  EXPECT_DOUBLE_EQ(a[190], y[190] - (y[189] + y[191]) / 2);
}

TEST(VariableTopHat, ConstantSpectrumZeroInside) {
  numeric::Array1D<double> y(2048, 3.0);
  variableTopHat(y, 0.0, 0.01, 0.130);
  // Widest kernel, at the top channel (20470 eV): w = 23, m = 12, 23 channels each side.
  for (int i = 25; i < 2048 - 25; ++i) EXPECT_NEAR(y[i], 0.0, 1e-12) << "i = " << i;
}

// ------------------------------------------------------- lobe predicates

bool allNaN(const numeric::Array1D<double> &a) {
  for (double v : a) {
    if (!std::isnan(v)) return false;
  }
  return true;
}

// The predicates agree with the filters, and the smallest resolution is
// where they turn: a hair below it no lobe, a hair above at least one.
TEST(TopHatLobes, SmallestResolutionIsWhereTheLobesBegin) {
  const struct {
    std::int32_t n;
    double origin, h;
  } axes[] = {{256, -0.2, 0.01}, {400, 0.0, 0.01}, {50, 0.5, 0.04}, {1, 1.0, 0.02}};
  for (const auto &axis : axes) {
    SCOPED_TRACE("n = " + std::to_string(axis.n) + ", h = " + std::to_string(axis.h));
    const double fixed = fixedTopHatSmallestResolution(axis.h);
    const double variable = variableTopHatSmallestResolution(axis.n, axis.origin, axis.h);
    ASSERT_GT(variable, 0.0);
    for (double factor : {1.0 - 1e-9, 1.0 + 1e-9}) {
      const bool above = factor > 1.0;
      EXPECT_EQ(fixedTopHatHasLobes(axis.h, fixed * factor), above);
      EXPECT_EQ(variableTopHatHasLobes(axis.n, axis.origin, axis.h, variable * factor), above);
      numeric::Array1D<double> a = toArray(countsSpectrum(axis.n));
      fixedTopHat(a, axis.h, fixed * factor);
      EXPECT_EQ(allNaN(a), !above);
      a = toArray(countsSpectrum(axis.n));
      variableTopHat(a, axis.origin, axis.h, variable * factor);
      EXPECT_EQ(allNaN(a), !above);
    }
  }
}

}  // namespace
}  // namespace quellix::filter
