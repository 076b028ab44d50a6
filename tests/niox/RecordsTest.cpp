// The analyses' records without a host: the figures beyond the report, the
// selection, and the messages of the blocks that report a case.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "niox/EnergyResolution.hpp"
#include "niox/Evaluate.hpp"
#include "niox/Report.hpp"
#include "numeric/GaussianFit.hpp"

namespace quellix::niox {
namespace {

// Counts at `step` keV per channel from 0, and all five tags.
struct Spectrum {
  std::vector<double> counts;
  float step;
};

// Channel i stands for exactly i * step keV, which matches the origin of 0.0f that evaluate passes
// on. With 2048 channels the spectrum ends near 20.5 keV at a step of 0.01, but near 10.2 keV at
// 0.005.
Spectrum spectrumOf(float step, std::int32_t n, const std::function<double(double)> &countsAt) {
  Spectrum s{std::vector<double>(static_cast<std::size_t>(n)), step};
  for (std::int32_t i = 0; i < n; ++i)
    s.counts[static_cast<std::size_t>(i)] = countsAt(i * static_cast<double>(step));
  return s;
}

// Filled by position: x-tilt, y-tilt, voltage, probe current (nA), live time (s). Swapping two
// values still compiles, so keep the order when adding cases.
const SolidAngleInputs kAllTags = {15.0, 0.0, 200.0, 1.0, 100.0};

NiOxRecords evaluate(const Spectrum &s, Selection selection, double thickness = 50.0,
                     const SolidAngleInputs &inputs = kAllTags) {
  return evaluateNiOx(s.counts.data(), static_cast<std::int32_t>(s.counts.size()), 0.0f, s.step,
                      selection, thickness, inputs);
}

const Selection kAll{true, true, true, true, true};

// A Ni Ka Gaussian of the given FWHM (eV) on a flat background.
std::function<double(double)> niKa(double fwhmEv, double background = 100.0) {
  const double sigma = fwhmEv / numeric::kFwhmPerSigma / 1000.0;
  return [=](double E) {
    return background + 30000.0 * std::exp(-(E - 7.4782) * (E - 7.4782) / (2 * sigma * sigma));
  };
}

TEST(Records, MeasuredWidthsOfAGaussianOnAFlatBackground) {
  for (const double fwhm : {120.0, 145.0, 190.0}) {
    for (const float step : {0.01f, 0.005f, 0.02f}) {
      SCOPED_TRACE(std::to_string(fwhm) + " eV at " + std::to_string(step) + " keV");
      const NiOxRecords r = evaluate(spectrumOf(step, 2048, niKa(fwhm)), kAll);
      ASSERT_TRUE(r.energyResolution);
      const EnergyResolutionRecord &e = *r.energyResolution;
      // A line between channels misses the curve by at most f'' h^2 / 8;
      // over the slope at the crossing, about 0.04 h^2 / sigma at half
      // height and 0.2 h^2 / sigma at a tenth, on either side.
      // The levels are fractions of the highest channel, a little below
      // the top of the curve.
      const double h = step * 1000.0, sigma = fwhm / numeric::kFwhmPerSigma;
      const double top = std::round(7.4782 / step) * static_cast<double>(step) - 7.4782;
      const double topFraction = std::exp(-top * top * 1e6 / (2 * sigma * sigma));
      const auto widthAt = [&](double f) {
        return 2 * sigma * std::sqrt(2 * std::log(1 / (f * topFraction)));
      };
      EXPECT_NEAR(e.fwhmNiKaMeasured, widthAt(0.5), 2 * 0.05 * h * h / sigma);
      EXPECT_NEAR(e.fwtmNiKaMeasured, widthAt(0.1), 2 * 0.25 * h * h / sigma);
      // The fit agrees (its log parabola feels the background), and the
      // measured width carried to Mn Ka follows the detector relation.
      EXPECT_NEAR(e.fwhmNiKa, fwhm, 0.01 * fwhm);
      EXPECT_NEAR(e.fwhmMnKaFano,
                  std::sqrt(e.fwhmNiKaMeasured * e.fwhmNiKaMeasured - 2.49 * (7478.2 - 5898.75)),
                  1e-9);
      EXPECT_DOUBLE_EQ(e.fwhmMnKa, e.fwhmNiKa * 0.926);
    }
  }
}

TEST(Records, FanoWidthRecoversTheMnKaWidthWhereTheFixedFactorDoesNot) {
  for (const double mn : {128.0, 175.0}) {
    // The detector relation run backwards, so the spectrum gets the Ni Ka width that belongs to a
    // known Mn Ka width: 128 eV becomes about 142.5 eV, and 175 eV about 185.9 eV.
    const double ni = std::sqrt(mn * mn + 2.49 * (7478.2 - 5898.75));
    const NiOxRecords r = evaluate(spectrumOf(0.01f, 2048, niKa(ni)), kAll);
    EXPECT_NEAR(r.energyResolution->fwhmMnKaFano, mn, 0.2) << mn;
    EXPECT_NEAR(fwhmAtMnKa(ni, 7478.2), mn, 1e-9);
  }
  const NiOxRecords good = evaluate(
      spectrumOf(0.01f, 2048, niKa(std::sqrt(128.0 * 128.0 + 2.49 * (7478.2 - 5898.75)))), kAll);
  // The exact Ni Ka width times 0.926 is 131.99 eV, just under 4 eV too wide. The bound is met
  // because the fit, which feels the background, comes out slightly wider than the true line.
  EXPECT_GT(good.energyResolution->fwhmMnKa - 128.0, 4.0);
}

// Counts below the peak that a Gaussian does not have widen it at a tenth of
// its height more than at half.
TEST(Records, TailingShowsInTheMeasuredTenthWidth) {
  const auto gaussian = niKa(140.0);
  const auto tailed = [&](double E) {
    const double d = 7.4782 - E;
    // The tail exists only below the line centre, starting at a fifth of the Gaussian's height and
    // decaying over 60 eV.
    return gaussian(E) + (d > 0.0 ? 6000.0 * std::exp(-d / 0.06) : 0.0);
  };
  // The record is copied out by value because the records returned by evaluate die at the end of
  // this statement; a reference into them would dangle.
  const EnergyResolutionRecord g =
      *evaluate(spectrumOf(0.01f, 2048, gaussian), kAll).energyResolution;
  const EnergyResolutionRecord t =
      *evaluate(spectrumOf(0.01f, 2048, tailed), kAll).energyResolution;
  // For a pure Gaussian the ratio is sqrt(ln 10 / ln 2), about 1.823, whatever its width.
  EXPECT_NEAR(g.fwtmNiKaMeasured / g.fwhmNiKaMeasured, 1.823, 0.01);
  EXPECT_GT(t.fwtmNiKaMeasured / t.fwhmNiKaMeasured, 1.9);
}

TEST(Records, MeasuredWidthsWithoutAPeakAreNotNumbers) {
  const struct {
    const char *what;
    float step;
    std::int32_t n;
    std::function<double(double)> counts;
  } cases[] = {
      {"flat", 0.01f, 2048, [](double) { return 100.0; }},
      {"background only above the peak", 0.01f, 2048,
       [](double E) { return E > 8.5 ? 1000.0 : 10.0; }},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    const EnergyResolutionRecord e =
        *evaluate(spectrumOf(c.step, c.n, c.counts), kAll).energyResolution;
    ASSERT_TRUE(e.fitWindowFound);
    EXPECT_TRUE(std::isnan(e.fwhmNiKaMeasured) || std::isnan(e.fwtmNiKaMeasured));
    EXPECT_TRUE(std::isnan(e.fwtmNiKaMeasured));
  }
  // Cut off inside the peak, the spectrum no longer spans the fit window:
  // the case, with no widths at all.
  const EnergyResolutionRecord cut =
      *evaluate(spectrumOf(0.01f, 750, niKa(140.0)), kAll).energyResolution;
  ASSERT_TRUE(cut.notSpanned);
  EXPECT_EQ(blockMessage(energyResolutionBlock(cut)),
            "The spectrum covers 0.000 to 7.490 keV; the energy resolution needs 7.08 to 7.88 keV");
}

TEST(Records, FioriPer10eVScalesWithTheChannelWidth) {
  for (const float step : {0.01f, 0.005f, 0.02f}) {
    // 4096 channels keep the range above 20 keV even at the finest step.
    const NiOxRecords r = evaluate(spectrumOf(step, 4096, niKa(140.0)), kAll);
    const PeakToBackgroundRecord &pb = *r.peakToBackground;
    // The step times 100 is the channel width in units of 10 eV: 2 at 0.02 keV, 1 at 0.01 and 0.5
    // at 0.005.
    EXPECT_NEAR(pb.fioriPer10eV, pb.fiori.value * static_cast<double>(step) * 100.0,
                1e-9 * pb.fiori.value)
        << step;
  }
}

TEST(Records, OnlyTheSelectedAnalysesAreEvaluated) {
  const Spectrum s = spectrumOf(0.01f, 2048, niKa(140.0));
  NiOxRecords r = evaluate(s, {false, true, false, false, false});
  EXPECT_FALSE(r.energyResolution);
  EXPECT_TRUE(r.inverseHoleCount);
  EXPECT_FALSE(r.peakToBackground);
  EXPECT_FALSE(r.solidAngle);
  // The curve has the spectrum's full length even when the energy resolution is not selected, and
  // is then all zeros.
  ASSERT_EQ(r.fittedCurve.size(), 2048);
  for (std::int32_t i = 0; i < 2048; ++i) ASSERT_EQ(r.fittedCurve[i], 0.0);
  r = evaluate(s, {false, false, false, true, false});
  EXPECT_TRUE(r.peakToBackground);
  r = evaluate(s, {true, false, false, false, false});
  double top = 0.0;
  for (std::int32_t i = 0; i < 2048; ++i) top = std::max(top, r.fittedCurve[i]);
  EXPECT_NEAR(top, 30100.0, 100.0);
}

TEST(Records, SolidAngleNamesItsMissingTagsInTheirOrder) {
  SolidAngleInputs inputs = kAllTags;
  // The voltage is cleared first, yet the x-tilt must be named first: the list follows the order
  // of the inputs.
  inputs[kVoltage].reset();
  inputs[kXTilt].reset();
  const SolidAngleRecord r =
      *evaluate(spectrumOf(0.01f, 2048, niKa(140.0)), kAll, 50.0, inputs).solidAngle;
  EXPECT_EQ(r.outcome, SolidAngleCase::MissingTags);
  EXPECT_EQ(r.missingTags, (std::vector<std::string>{"EDS:Detector info:Stage x-tilt",
                                                     "Microscope Info:Voltage"}));
}

TEST(Records, SolidAngleKeepsItsInputs) {
  const SolidAngleRecord r =
      *evaluate(spectrumOf(0.01f, 2048, niKa(140.0)), kAll, 40.0, {10.0, 5.0, 300000.0, 0.5, 60.0})
           .solidAngle;
  EXPECT_EQ(r.outcome, SolidAngleCase::Measured);
  EXPECT_EQ(r.thickness, 40.0);
  EXPECT_EQ(r.voltage, 300000.0);
  // The voltage is kept as it was given, and the value in kV is stored beside it.
  EXPECT_EQ(r.voltageKV, 300.0);
  EXPECT_EQ(r.xTilt, 10.0);
  EXPECT_EQ(r.yTilt, 5.0);
  EXPECT_EQ(r.probeCurrent, 0.5);
  EXPECT_EQ(r.liveTime, 60.0);
  EXPECT_GT(r.omega, 0.0);
  EXPECT_DOUBLE_EQ(r.errors[2], 3.0 * r.errors[0]);
}

TEST(Records, BlockMessagesOfTheCases) {
  const Spectrum peak = spectrumOf(0.01f, 2048, niKa(140.0));
  const Spectrum flat = spectrumOf(0.01f, 2048, [](double) { return 100.0; });
  SolidAngleInputs noLiveTime = kAllTags;
  noLiveTime[kLiveTime].reset();
  const struct {
    const char *what;
    SolidAngleRecord record;
    std::string message;
  } cases[] = {
      {"missing tags", *evaluate(peak, kAll, 50.0, noLiveTime).solidAngle,
       "Missing tag: EDS:Live time"},
      {"wrong voltage", *evaluate(peak, kAll, 50.0, {0.0, 0.0, 150.0, 1.0, 1.0}).solidAngle,
       "Wrong accelerating voltage; Solid angle can be determined only at; 80, 100, 120, 200, "
       "300 and 400 kV"},
      {"unusable inputs", *evaluate(peak, kAll, 0.0).solidAngle,
       "Solid angle needs a film thickness, live time and probe current above 0; Film "
       "thickness: 0 (nm), live time: 100 (s), probe current: 1 (nA)"},
      {"no net counts", *evaluate(flat, kAll).solidAngle,
       "No net Ni K counts above the background; Solid angle needs a Ni K peak"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(blockMessage(solidAngleBlock(c.record)), c.message);
  }
  // Below 7.08 keV there is no channel: the fit window is missing.
  const Spectrum high = spectrumOf(0.01f, 100, [](double) { return 1.0; });
  // Calls evaluateNiOx directly because evaluate fixes the origin at 0. These 100 channels run
  // from 8.00 to 8.99 keV, all above the window, and the record still exists to carry the message.
  const NiOxRecords r = evaluateNiOx(high.counts.data(), 100, 8.0f, 0.01f, kAll, 50.0, kAllTags);
  EXPECT_FALSE(r.energyResolution->fitWindowFound);
  EXPECT_EQ(blockMessage(energyResolutionBlock(*r.energyResolution)),
            "No channels in the Ni Ka fit window (7.08 to 7.88 keV)");
}

}  // namespace
}  // namespace quellix::niox
