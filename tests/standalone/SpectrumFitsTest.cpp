// The peak fit on spectra whose expected counts are known exactly (no
// noise: the fit must give back the model), and on spectra it cannot fit.
// The fits' scatter against their uncertainties is checked on generated
// spectra in python/tests/test_fits.py.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "records/SpectrumFits.hpp"

namespace qr = quellix::records;

namespace {

const double kNaN = std::numeric_limits<double>::quiet_NaN();

double normalBelow(double z) { return 0.5 * std::erfc(-z / std::sqrt(2.0)); }

struct Line {
  double energy, area, fwhm;
};

// Expected counts: lines integrated over each channel on a straight
// background of `level + slope E` per channel.
std::vector<double> expected(std::int32_t n, const qr::ChannelAxis &axis,
                             const std::vector<Line> &lines, double level, double slope) {
  std::vector<double> y(static_cast<std::size_t>(n));
  const double half = 0.5 * std::fabs(axis.stepEv);
  for (std::int32_t i = 0; i < n; ++i) {
    const double e = axis.originEv + i * axis.stepEv;
    double c = level + slope * e;
    for (const Line &l : lines) {
      const double sigma = l.fwhm / 2.3548200450309493;
      c += l.area * (normalBelow((e + half - l.energy) / sigma) -
                     normalBelow((e - half - l.energy) / sigma));
    }
    y[static_cast<std::size_t>(i)] = c;
  }
  return y;
}

TEST(SpectrumFits, GivesBackANoiseFreeGaussianForEveryChannelWidthAndDirection) {
  const struct {
    double origin, step;
    std::int32_t n;
  } axes[] = {{0.0, 5.0, 2000},
              {0.0, 10.0, 1000},
              {0.0, 20.0, 500},
              {9990.0, -10.0, 1000},
              {-200.0, 13.7, 800}};
  for (const auto &a : axes) {
    SCOPED_TRACE(a.step);
    const qr::ChannelAxis axis{a.origin, a.step};
    const std::vector<double> y = expected(a.n, axis, {{7478.0, 4e5, 142.0}}, 200.0, -0.01);
    const qr::PeakFit f = qr::fitPeak(y.data(), a.n, axis, 7080.0, 7880.0);
    ASSERT_TRUE(f.fitted);
    // To a hundredth of each figure's error: the fit stops within a
    // thousandth of it.
    EXPECT_NEAR(f.area, 4e5, 0.01 * f.areaUncertainty);
    EXPECT_NEAR(f.centroid, 7478.0, 0.01 * f.centroidUncertainty);
    EXPECT_NEAR(f.fwhm, 142.0, 0.01 * f.fwhmUncertainty);
    EXPECT_TRUE(f.significant());
    // Poisson: the area's error is about the root of the counts.
    EXPECT_GT(f.areaUncertainty, std::sqrt(4e5) * 0.9);
    EXPECT_LT(f.areaUncertainty, std::sqrt(4e5) * 1.5);
  }
}

TEST(SpectrumFits, FitsADoubletOfFixedSpacingAtItsWeightedCentroid) {
  const qr::ChannelAxis axis{0.0, 10.0};
  const double centroid = (17479.3 + 0.52 * 17374.3) / 1.52;
  const std::vector<double> y = expected(
      2048, axis, {{17479.3, 2e4 / 1.52, 210.0}, {17374.3, 2e4 * 0.52 / 1.52, 210.0}}, 30.0, 0.0);
  const qr::PeakShape doublet{{17479.3 - centroid, 1.0 / 1.52}, {17374.3 - centroid, 0.52 / 1.52}};
  const qr::PeakFit f = qr::fitPeak(y.data(), 2048, axis, 17000.0, 17900.0, doublet);
  ASSERT_TRUE(f.fitted);
  EXPECT_NEAR(f.centroid, centroid, 0.01 * f.centroidUncertainty);
  EXPECT_NEAR(f.fwhm, 210.0, 0.01 * f.fwhmUncertainty);
  // A single Gaussian on the same counts is pulled off the centroid and widened.
  const qr::PeakFit single = qr::fitPeak(y.data(), 2048, axis, 17000.0, 17900.0);
  ASSERT_TRUE(single.fitted);
  EXPECT_GT(single.fwhm, 215.0);
}

TEST(SpectrumFits, FindsNothingWhereThereIsNothingToFit) {
  const qr::ChannelAxis axis{0.0, 10.0};
  const std::vector<double> peak = expected(1000, axis, {{7478.0, 4e5, 142.0}}, 100.0, 0.0);
  // Cut short of the window's top; a window of 7 channels; no channels.
  EXPECT_FALSE(qr::fitPeak(peak.data(), 785, axis, 7080.0, 7880.0).fitted);
  EXPECT_FALSE(qr::fitPeak(peak.data(), 1000, axis, 7450.0, 7510.0).fitted);
  EXPECT_FALSE(qr::fitPeak(peak.data(), 0, axis, 7080.0, 7880.0).fitted);
  for (const qr::ChannelAxis bad :
       {qr::ChannelAxis{kNaN, 10.0}, qr::ChannelAxis{0.0, 0.0}, qr::ChannelAxis{0.0, kNaN},
        qr::ChannelAxis{0.0, 1e-300}, qr::ChannelAxis{-1e300, 1e-300}}) {
    const qr::PeakFit f = qr::fitPeak(peak.data(), 1000, bad, 7080.0, 7880.0);
    EXPECT_FALSE(f.fitted);
    EXPECT_TRUE(std::isnan(f.fwhm));
    EXPECT_FALSE(f.significant());
  }
  // Only zeros, only background: no peak worth the name.
  const std::vector<double> zeros(1000, 0.0);
  EXPECT_FALSE(qr::fitPeak(zeros.data(), 1000, axis, 7080.0, 7880.0).significant());
  const std::vector<double> flat = expected(1000, axis, {}, 100.0, 0.0);
  EXPECT_FALSE(qr::fitPeak(flat.data(), 1000, axis, 7080.0, 7880.0).significant());
  // A channel that is not a number is left out, not spread.
  std::vector<double> holed = peak;
  holed[750] = kNaN;
  const qr::PeakFit f = qr::fitPeak(holed.data(), 1000, axis, 7080.0, 7880.0);
  ASSERT_TRUE(f.fitted);
  EXPECT_NEAR(f.fwhm, 142.0, 0.01 * f.fwhmUncertainty);
}

TEST(SpectrumFits, CalibrationWithoutMoIsTheNiKaOffsetAlone) {
  const qr::ChannelAxis axis{0.0, 10.0};
  const auto doublet = [](double shift) {
    return std::vector<Line>{{7478.2 + shift, 2e5 * 2 / 3, 140.0},
                             {7460.9 + shift, 2e5 / 3, 140.0},
                             {8264.7 + shift, 3e4, 150.0},
                             {17479.3 + shift, 2e4 / 1.52, 210.0},
                             {17374.3 + shift, 2e4 * 0.52 / 1.52, 210.0}};
  };
  const std::vector<double> y = expected(2048, axis, doublet(12.0), 50.0, 0.0);
  // Up to 10 keV: no Mo.
  const qr::SpectrumFits cut = qr::fitSpectrum(y.data(), 1000, 0.0f, 0.01f, {false, true, false});
  ASSERT_EQ(cut.calibration.peaks.size(), 2u);
  EXPECT_NEAR(cut.calibration.offsetEv, 12.0, 0.05);
  EXPECT_TRUE(std::isnan(cut.calibration.gainErrorPpm));
  const qr::SpectrumFits full = qr::fitSpectrum(y.data(), 2048, 0.0f, 0.01f, {false, true, false});
  ASSERT_EQ(full.calibration.peaks.size(), 3u);
  EXPECT_EQ(full.calibration.peaks[2].line, "Mo Ka");
  EXPECT_NEAR(full.calibration.offsetEv, 12.0, 0.05);
  EXPECT_NEAR(full.calibration.gainErrorPpm, 0.0, 5.0);
  // Nothing selected, nothing fitted.
  const qr::SpectrumFits none = qr::fitSpectrum(y.data(), 2048, 0.0f, 0.01f, {});
  EXPECT_FALSE(none.niKa.fitted);
  EXPECT_TRUE(none.calibration.peaks.empty());
  EXPECT_TRUE(std::isnan(none.lowEnergy.oKToNiKa.value));
}

}  // namespace
