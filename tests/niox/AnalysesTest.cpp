// The NiOx analyses as pure functions of the spectrum table.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <functional>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "niox/EnergyResolution.hpp"
#include "niox/InverseHoleCount.hpp"
#include "niox/PeakToBackground.hpp"
#include "niox/Report.hpp"
#include "niox/SolidAngle.hpp"
#include "niox/SpectrumWindows.hpp"

namespace quellix::niox {
namespace {

const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

// Rows of (energy in keV, counts), in the order given.
numeric::Array2D<double> tableOf(const std::vector<std::pair<double, double>> &rows) {
  numeric::Array2D<double> t(static_cast<std::int32_t>(rows.size()), 2);
  for (std::int32_t i = 0; i < t.rows(); ++i) {
    t[i][kEnergy] = rows[static_cast<std::size_t>(i)].first;
    t[i][kCounts] = rows[static_cast<std::size_t>(i)].second;
  }
  return t;
}

// A calibrated spectrum as the driver builds it: float origin and step.
numeric::Array2D<double> spectrum(float origin, float step, std::int32_t n,
                                  const std::function<double(double)> &countsAt) {
  std::vector<double> counts(static_cast<std::size_t>(n));
  for (std::int32_t i = 0; i < n; ++i) {
    counts[static_cast<std::size_t>(i)] =
        countsAt(static_cast<double>(origin) + i * static_cast<double>(step));
  }
  return makeSpectrumTable(counts.data(), n, origin, step);
}

// The number written after `label` in a block.
double numberAfter(const std::string &text, const std::string &label) {
  const std::size_t at = text.find(label);
  EXPECT_NE(at, std::string::npos) << "no \"" << label << "\" in\n" << text;
  if (at == std::string::npos) return kNaN;
  return std::strtod(text.c_str() + at + label.size(), nullptr);
}

// ------------------------------------------------------------------ windows

TEST(SpectrumTable, EnergiesFromWidenedFloatCalibration) {
  const double counts[] = {5.0, 6.0, 7.0};
  const numeric::Array2D<double> t = makeSpectrumTable(counts, 3, -0.2f, 0.01f);
  for (std::int32_t i = 0; i < 3; ++i) {
    EXPECT_EQ(t[i][kEnergy], static_cast<double>(-0.2f) + i * static_cast<double>(0.01f));
    EXPECT_EQ(t[i][kCounts], counts[i]);
  }
}

TEST(SpectrumWindows, ClosedWindowEdges) {
  enum Where { kNone, kNiLow, kNiPeak, kNiHigh, kMoLow, kMoPeak, kMoHigh };
  const struct {
    double energy;
    Where where;
  } cases[] = {
      {6.4999, kNone}, {6.5, kNiLow},    {7.1, kNiLow},    {7.12, kNone},   {7.16, kNiPeak},
      {7.76, kNiPeak}, {7.7601, kNone},  {8.6, kNiHigh},   {9.2, kNiHigh},  {16.1, kMoLow},
      {16.86, kMoLow}, {17.0, kNone},    {17.04, kMoPeak}, {17.8, kMoPeak}, {18.14, kMoHigh},
      {18.9, kMoHigh}, {18.9001, kNone}, {kNaN, kNone},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.energy);
    const WindowSums s = sumWindows(tableOf({{c.energy, 1.0}}));
    EXPECT_EQ(s.niLow, c.where == kNiLow ? 1.0 : 0.0);
    EXPECT_EQ(s.niPeak, c.where == kNiPeak ? 1.0 : 0.0);
    EXPECT_EQ(s.niPeakChannels, c.where == kNiPeak ? 1 : 0);
    EXPECT_EQ(s.niHigh, c.where == kNiHigh ? 1.0 : 0.0);
    EXPECT_EQ(s.moLow, c.where == kMoLow ? 1.0 : 0.0);
    EXPECT_EQ(s.moPeak, c.where == kMoPeak ? 1.0 : 0.0);
    EXPECT_EQ(s.moHigh, c.where == kMoHigh ? 1.0 : 0.0);
  }
}

TEST(SpectrumWindows, BackgroundAndNetCounts) {
  // Background only, and nothing above 9.5 keV: net = -background, Mo all 0.
  const WindowSums s = sumWindows(tableOf({{6.8, 30.0}, {7.0, 10.0}, {9.0, 60.0}, {9.5, 7.0}}));
  const PeakCounts ni = netCounts(s.niLow, s.niPeak, s.niHigh);
  EXPECT_EQ(ni.gross, 0.0);
  EXPECT_EQ(ni.background, 50.0);
  EXPECT_EQ(ni.net, -50.0);
  const PeakCounts mo = netCounts(s.moLow, s.moPeak, s.moHigh);
  EXPECT_EQ(mo.gross, 0.0);
  EXPECT_EQ(mo.background, 0.0);
  EXPECT_EQ(mo.net, 0.0);
}

TEST(SpectrumWindows, RatioErrorRaisesEachCountAlone) {
  const RatioRule ratio = [](double n, double d) { return n / d; };
  // sqrt((4 - 420/100)^2 + (4 - 400/110)^2) and so on.
  EXPECT_NEAR(RatioError(4.0, 400.0, 100.0, 1, ratio), 0.41500771674593934, 1e-15);
  EXPECT_NEAR(RatioError(4.0, 400.0, 100.0, 2, ratio),
              std::sqrt(0.4 * 0.4 + std::pow(4.0 - 400.0 / 120.0, 2)), 1e-15);
  EXPECT_NEAR(RatioError(4.0, 400.0, 100.0, 3, ratio),
              std::sqrt(0.6 * 0.6 + std::pow(4.0 - 400.0 / 130.0, 2)), 1e-15);
  EXPECT_TRUE(std::isnan(RatioError(-1.0, -10.0, 10.0, 1, ratio)));
}

// ------------------------------------------------------------- the header

TEST(ReportHeader, OffsetInATenCharacterField) {
  EXPECT_EQ(spectrumHeader("NiOx 50nm", -0.2f, 0.01f, "keV", 2048),
            "\n\n\tFile name: NiOx 50nm\n\t\tSpectrum offset:       -0.2 (keV)\n\t\tEnergy step: "
            "0.01 (keV)\n\t\tNumber of points: 2048\n\n");
  // The name goes in as text, never as a format.
  EXPECT_NE(spectrumHeader("100%s", 0.0, 0.02, "eV", 1).find("File name: 100%s\n"),
            std::string::npos);
}

// ------------------------------------------------------- inverse hole count

// Ni: low 50 + high 150 -> B 100, gross 500, N 400. Mo: B 30, gross 130, M 100.
numeric::Array2D<double> holeCountTable() {
  return tableOf(
      {{6.8, 50.0}, {7.5, 500.0}, {8.9, 150.0}, {16.5, 20.0}, {17.4, 130.0}, {18.5, 40.0}});
}

TEST(InverseHoleCount, BlockText) {
  EXPECT_EQ(InverseHoleCount(holeCountTable()),
            "\n******** Results of inverse hole-count *********\n"
            "\t\tMeasured intensities\n"
            "\t\tGross NiK peak: 500.0 (count)\n"
            "\t\tNiK backgound:  100.0 (count)\n"
            "\t\tNet NiK peak:   400.0 (count)\n"
            "\t\tGross MoK peak: 130.0 (count)\n"
            "\t\tMoK backgound:  30.0 (count)\n"
            "\t\tNet MoK peak:   100.0 (count)\n"
            "\n"
            "\t\tInverse hole-count: 4.00\n"
            "\t\tError 1sigma(68%):  0.42\n"
            "\t\tError 2sigma(95%):  0.78\n"
            "\t\tError 3sigma(99%):  1.10\n"
            "************************************************\n\n");
}

TEST(InverseHoleCount, SpectrumEndingBelowMoK) {
  const std::string block = InverseHoleCount(tableOf({{6.8, 50.0}, {7.5, 500.0}, {8.9, 150.0}}));
  EXPECT_NE(block.find("\t\tGross MoK peak: 0.0 (count)\n\t\tMoK backgound:  0.0 (count)\n\t\t"
                       "Net MoK peak:   0.0 (count)\n"),
            std::string::npos)
      << block;
  EXPECT_NE(block.find("Inverse hole-count: inf\n"), std::string::npos) << block;
  EXPECT_TRUE(std::isnan(numberAfter(block, "Error 1sigma(68%):  ")));
}

// ---------------------------------------------------- peak-to-background

// B = 50 from the sides; three peak channels of 150: gross 450, P 400, c 3.
numeric::Array2D<double> smallPeakTable() {
  return tableOf({{6.8, 40.0}, {7.2, 150.0}, {7.4, 150.0}, {7.6, 150.0}, {8.9, 60.0}});
}

TEST(PeakToBackground, FioriAndTotalBlockText) {
  const std::string intensities =
      "\t\tMeasured intensities\n"
      "\t\tGross NiK peak: 450.0 (count)\n"
      "\t\tNiK backgound:  50.0 (count)\n"
      "\t\tNet NiK peak:   400.0 (count)\n\n";
  const std::string fiori = "\n********** Results of Fiori P/B ratio **********\n" + intensities +
                            "\t\tFiori P/B:         24.00\n"
                            "\t\tError 1sigma(68%): 3.21\n"
                            "\t\tError 2sigma(95%): 5.81\n"
                            "\t\tError 3sigma(99%): 8.00\n"
                            "************************************************\n\n";
  const std::string total = "\n********** Results of total P/B ratio **********\n" + intensities +
                            "\t\tTotal P/B:         8.00\n"
                            "\t\tError 1sigma(68%): 1.07\n"
                            "\t\tError 2sigma(95%): 1.94\n"
                            "\t\tError 3sigma(99%): 2.67\n"
                            "************************************************\n\n";
  const numeric::Array2D<double> t = smallPeakTable();
  EXPECT_EQ(PeakToBackground(t, kFioriPB), fiori);
  EXPECT_EQ(PeakToBackground(t, kTotalPB), total);
  EXPECT_EQ(PeakToBackground(t, kFioriAndTotalPB), fiori + total);
  for (std::int32_t mode : {0, 4, -1}) EXPECT_EQ(PeakToBackground(t, mode), "") << mode;
}

TEST(PeakToBackground, FioriIsChannelsTimesTotal) {
  // 10 eV channels from 0: about 60 channels in the 0.6 keV peak window.
  const numeric::Array2D<double> t = spectrum(0.0f, 0.01f, 2048, [](double E) {
    return 40.0 + 3000.0 * std::exp(-(E - 7.478) * (E - 7.478) / (2 * 0.055 * 0.055));
  });
  const std::int32_t c = sumWindows(t).niPeakChannels;
  EXPECT_GE(c, 60);
  EXPECT_LE(c, 61);
  const std::string text = PeakToBackground(t, kFioriAndTotalPB);
  const double F = numberAfter(text, "Fiori P/B:         ");
  const double T = numberAfter(text, "Total P/B:         ");
  EXPECT_GT(T, 1.0);
  EXPECT_NEAR(F, c * T, 0.005 + c * 0.005);  // both written with two decimals
}

// ------------------------------------------------------------ solid angle

numeric::Array2D<double> netNiPeakTable(double P) { return tableOf({{7.5, P}}); }

TEST(SolidAngle, BlockText) {
  EXPECT_EQ(SolidAngle(50.0, 200.0, 0.0, 0.0, 1.0, 100.0, netNiPeakTable(100000.0)),
            "\n************ Results of solid-angle ************\n"
            "\t\tMeasured intensities\n"
            "\t\tGross NiK peak: 100000.0 (count)\n"
            "\t\tNiK backgound:  0.0 (count)\n"
            "\t\tNet NiK peak:   100000.0 (count)\n"
            "\n"
            "\t\tFilm thikness: 50.0 (nm)\n"
            "\t\tAcquisition time: 100.0 (s)\n"
            "\t\tProbe current: 1.0 (nA)\n"
            "\n"
            "\t\tCollection angle:  0.0800 (sr)\n"
            "\t\tError 1sigma(68%): 0.0003 (sr)\n"
            "\t\tError 2sigma(95%): 0.0005 (sr)\n"
            "\t\tError 3sigma(99%): 0.0008 (sr)\n"
            "************************************************\n\n");
}

const char *const kWrongVoltageBlock =
    "\n************ Results of solid-angle ************\n"
    "\n Wrong accelerating voltage "
    "\n Solid angle can be determined only at "
    "\n 80, 100, 120, 200, 300 and 400 kV\n"
    " \n************************************************\n\n";

const char *const kNoNetCountsBlock =
    "\n************ Results of solid-angle ************\n"
    "\n No net Ni K counts above the background"
    "\n Solid angle needs a Ni K peak\n"
    " \n************************************************\n\n";

std::string unusableInputsBlock(const char *values) {
  return std::string("\n************ Results of solid-angle ************\n") +
         "\n Solid angle needs a film thickness, live time and probe current above 0" + values +
         " \n************************************************\n\n";
}

// Each block in place of the numbers, and which one wins when several apply:
// voltage, then the three inputs, then the counts.
TEST(SolidAngle, BlocksInPlaceOfTheNumbers) {
  const numeric::Array2D<double> t = netNiPeakTable(100000.0);
  const numeric::Array2D<double> none = netNiPeakTable(0.0);
  const numeric::Array2D<double> negative =
      tableOf({{6.8, 500.0}, {9.0, 500.0}});  // background only
  EXPECT_EQ(SolidAngle(50.0, 199.9, 0.0, 0.0, 1.0, 100.0, t), kWrongVoltageBlock);
  EXPECT_EQ(SolidAngle(0.0, 199.9, 0.0, 0.0, 0.0, 0.0, none), kWrongVoltageBlock);
  EXPECT_EQ(SolidAngle(50.0, 200.0, 0.0, 0.0, 1.0, 100.0, none), kNoNetCountsBlock);
  EXPECT_EQ(SolidAngle(50.0, 200.0, 0.0, 0.0, 1.0, 100.0, negative), kNoNetCountsBlock);
  EXPECT_EQ(SolidAngle(0.0, 200.0, 0.0, 0.0, 1.0, 100.0, none),
            unusableInputsBlock(
                "\n Film thickness: 0 (nm), live time: 100 (s), probe current: 1 (nA)\n"));
  EXPECT_EQ(SolidAngle(50.0, 200.0, 0.0, 0.0, -0.5, 100.0, t),
            unusableInputsBlock(
                "\n Film thickness: 50 (nm), live time: 100 (s), probe current: -0.5 (nA)\n"));
  EXPECT_EQ(SolidAngle(50.0, 200.0, 0.0, 0.0, 1.0, kNaN, t),
            unusableInputsBlock(
                "\n Film thickness: 50 (nm), live time: nan (s), probe current: 1 (nA)\n"));
  EXPECT_EQ(SolidAngle(kInf, 200.0, 0.0, 0.0, 1.0, 100.0, t),
            unusableInputsBlock(
                "\n Film thickness: inf (nm), live time: 100 (s), probe current: 1 (nA)\n"));
}

// The host's own voltage is in V; an import's in kV.
TEST(SolidAngle, VoltageInVoltsReadsAsKilovolts) {
  const numeric::Array2D<double> t = netNiPeakTable(100000.0);
  EXPECT_EQ(SolidAngle(50.0, 200000.0, 0.0, 0.0, 1.0, 100.0, t),
            SolidAngle(50.0, 200.0, 0.0, 0.0, 1.0, 100.0, t));
  EXPECT_EQ(SolidAngle(50.0, 80000.0, 0.0, 0.0, 1.0, 100.0, t),
            SolidAngle(50.0, 80.0, 0.0, 0.0, 1.0, 100.0, t));
  EXPECT_EQ(SolidAngle(50.0, 199900.0, 0.0, 0.0, 1.0, 100.0, t), kWrongVoltageBlock);
  EXPECT_EQ(SolidAngle(50.0, 1000.0, 0.0, 0.0, 1.0, 100.0, t), kWrongVoltageBlock);
}

TEST(SolidAngle, CoefficientOnlyAtTheSixVoltages) {
  const std::pair<double, double> table[] = {{80, 2.6},  {100, 2.9},    {120, 3.2}, {200, 4.0},
                                             {300, 4.8}, {400, 5.3},    {0, 0.0},   {199.9, 0.0},
                                             {-200, 0},  {200.0001, 0}, {kNaN, 0.0}};
  for (const auto &[voltage, k] : table) EXPECT_EQ(solidAngleCoefficient(voltage), k) << voltage;
}

TEST(SolidAngle, CombinedTiltCosine) {
  // 4.0 x 100000 / (50 x 8 x 1000) = 1 sr untilted; cos(atan(sqrt 2)) = 1/sqrt 3 at 45/45.
  const numeric::Array2D<double> t = netNiPeakTable(100000.0);
  EXPECT_NE(SolidAngle(50.0, 200.0, 0.0, 0.0, 1.0, 8.0, t).find("angle:  1.0000 (sr)"),
            std::string::npos);
  EXPECT_NE(SolidAngle(50.0, 200.0, 45.0, 45.0, 1.0, 8.0, t).find("angle:  0.5774 (sr)"),
            std::string::npos);
  EXPECT_NE(SolidAngle(50.0, 200.0, 60.0, 0.0, 1.0, 8.0, t).find("angle:  0.5000 (sr)"),
            std::string::npos);
}

TEST(SolidAngle, MissingTagsNamed) {
  EXPECT_EQ(solidAngleMissingTags({"EDS:Live time", "Microscope Info:Voltage"}),
            "\n************ Results of solid-angle ************\n"
            "\t\tMissing tag: EDS:Live time\n"
            "\t\tMissing tag: Microscope Info:Voltage\n"
            "************************************************\n\n");
}

// ------------------------------------------------------- energy resolution

TEST(EnergyResolution, TenEvSpectrumWindowHoldsEightyChannels) {
  const numeric::Array2D<double> t = spectrum(0.0f, 0.01f, 2048, [](double) { return 1.0; });
  const FitWindow w = findFitWindow(t);
  ASSERT_TRUE(w.found);
  EXPECT_EQ(w.first, 708);
  EXPECT_EQ(w.count, 80);
  EXPECT_NEAR(t[w.first][kEnergy], 7.08, 1e-6);
  EXPECT_NEAR(t[w.first + w.count - 1][kEnergy], 7.87, 1e-6);
}

TEST(EnergyResolution, ExactGaussianIsReportedWithItsOwnParameters) {
  // 5000 counts at 7.478 keV, sigma 55 eV: FWHM 129.5, FWTM 236.1, Mn 0.926 x FWHM = 119.9 eV.
  const double sigmaKeV = 0.055;
  const auto peak = [&](double E) {
    return 5000.0 * std::exp(-(E - 7.478) * (E - 7.478) / (2 * sigmaKeV * sigmaKeV));
  };
  const numeric::Array2D<double> t = spectrum(0.0f, 0.01f, 2048, peak);
  numeric::Array1D<double> curve(2048, 0.0);
  EXPECT_EQ(EnergyResolution(t, static_cast<double>(0.01f), curve),
            "\n********* Results of energy-resolution *********\n"
            "\t\tFit results\n"
            "\t\tPeak height:    5000.0 (count)\n"
            "\t\tPeak position:  7.478 (keV)\n"
            "\t\tstd deviation : 55.0 (eV)\n"
            "\n"
            "\t\tFWHM at NiKa:   129.5 (eV)\n"
            "\t\tFWTM at NiKa:   236.1 (eV)\n"
            "\n"
            "\t\tFWHM at MnKa:  119.9 (eV)\n"
            "************************************************\n\n");
  for (std::int32_t i = 0; i < 2048; ++i) {
    if (i >= 708 && i < 788) {
      EXPECT_NEAR(curve[i], t[i][kCounts], 1e-8 * 5000.0) << i;
    } else {
      EXPECT_EQ(curve[i], 0.0) << i;
    }
  }
}

TEST(EnergyResolution, NoFitWindowGivesTheMessageBlock) {
  const std::string block =
      "\n********* Results of energy-resolution *********\n"
      "\t\tNo channels in the Ni Ka fit window (7.08 to 7.88 keV)\n"
      "************************************************\n\n";
  const struct {
    const char *label;
    float origin, step;
  } spectra[] = {
      {"starts above 7.08 keV", 7.1f, 0.01f},
      {"ends at 7.08 keV", 6.5f, 0.01f},  // 59 channels: 6.50 ... 7.08
      {"energies fall", 8.0f, -0.01f},
      {"zero step below the window", 7.0f, 0.0f},
      {"zero step inside the window", 7.5f, 0.0f},
      {"energies not numbers", std::numeric_limits<float>::quiet_NaN(), 0.01f},
  };
  for (const auto &s : spectra) {
    SCOPED_TRACE(s.label);
    const numeric::Array2D<double> t = spectrum(s.origin, s.step, 59, [](double) { return 10.0; });
    numeric::Array1D<double> curve(59, 0.0);
    EXPECT_EQ(EnergyResolution(t, s.step, curve), block);
    for (double v : curve) EXPECT_EQ(v, 0.0);
  }
}

TEST(EnergyResolution, WindowStaysInsideAnUnorderedTable) {
  // Rows in the window before the last row at or below 7.08 keV.
  const numeric::Array2D<double> t = tableOf({{7.5, 1.0}, {7.6, 2.0}, {7.0, 3.0}});
  const FitWindow w = findFitWindow(t);
  ASSERT_TRUE(w.found);
  EXPECT_EQ(w.first, 2);
  EXPECT_EQ(w.count, 1);
  numeric::Array1D<double> curve(3, 0.0);
  EnergyResolution(t, 0.01, curve);
  EXPECT_EQ(curve[0], 0.0);
  EXPECT_EQ(curve[1], 0.0);
}

TEST(EnergyResolution, PeakRegionBounds) {
  const struct {
    const char *label;
    std::vector<double> y;
    std::int32_t start, end;
  } cases[] = {
      {"tails on both sides", {0.01, 0.02, 0.05, 0.3, 1.0, 0.4, 0.05, 0.01}, 2, 6},
      {"second sample already above 10 %", {0.05, 0.5, 1.0, 0.5, 0.05}, 0, 4},
      {"first sample above 10 %", {0.5, 1.0, 0.5, 0.01}, 0, 3},
      {"maximum at the first sample", {1.0, 0.5, 0.05}, 0, 2},
      {"first of two equal maxima", {0.01, 1.0, 0.2, 1.0, 0.01}, 0, 4},
      {"exactly 10 % is neither above nor below", {0.1, 1.0, 0.1, 0.05}, 0, 3},
      {"cut off by the window's end", {0.01, 0.2, 0.5, 1.0}, 0, 3},
      {"never falls below 10 %", {0.01, 0.02, 0.3, 1.0, 0.9, 0.5}, 1, 5},
      {"one sample", {3.0}, 0, 0},
      {"no counts", {0.0, 0.0, 0.0}, 0, 2},
      {"no samples", {}, 0, -1},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.label);
    numeric::Array1D<double> y(static_cast<std::int32_t>(c.y.size()));
    for (std::int32_t k = 0; k < y.size(); ++k) y[k] = c.y[static_cast<std::size_t>(k)];
    const PeakRegion r = findPeakRegion(y);
    EXPECT_EQ(r.start, c.start);
    EXPECT_EQ(r.end, c.end);
  }
}

TEST(EnergyResolution, PeakCutOffAtTheWindowEndStaysInside) {
  // Counts rise through the whole window: the region ends at its last sample.
  const numeric::Array2D<double> t =
      spectrum(0.0f, 0.01f, 800, [](double E) { return 10.0 + 100.0 * E; });
  numeric::Array1D<double> curve(800, 0.0);
  const std::string block = EnergyResolution(t, 0.01, curve);
  EXPECT_EQ(block.rfind("\n********* Results of energy-resolution *********\n\t\tFit results\n", 0),
            0u);
  for (std::int32_t i = 0; i < 800; ++i) {
    if (i < 708 || i >= 788) {
      EXPECT_EQ(curve[i], 0.0) << i;
    }
  }
}

TEST(EnergyResolution, EmptyPeakCarriesNonFiniteValues) {
  const numeric::Array2D<double> t = spectrum(0.0f, 0.01f, 1024, [](double) { return 0.0; });
  numeric::Array1D<double> curve(1024, 0.0);
  const std::string block = EnergyResolution(t, 0.01, curve);
  EXPECT_FALSE(std::isfinite(numberAfter(block, "Peak height:    "))) << block;
  EXPECT_FALSE(std::isfinite(numberAfter(block, "FWHM at NiKa:   "))) << block;
  for (std::int32_t i = 0; i < 1024; ++i) {
    if (i >= 708 && i < 788) {
      EXPECT_FALSE(std::isfinite(curve[i])) << i;
    } else {
      EXPECT_EQ(curve[i], 0.0) << i;
    }
  }
}

TEST(EnergyResolution, CurveOfTheWrongSizeIsRefused) {
  const numeric::Array2D<double> t = spectrum(0.0f, 0.01f, 1024, [](double) { return 1.0; });
  numeric::Array1D<double> curve(10, 0.0);
  try {
    EnergyResolution(t, 0.01, curve);
    FAIL() << "no error";
  } catch (const std::invalid_argument &e) {
    EXPECT_STREQ(
        e.what(),
        "EnergyResolution: the fitted curve has 10 entries for a spectrum of 1024 channels");
  }
}

// --------------------------------------------------------------- framing

// Every block opens with a 48-character title line framed by asterisks and
// closes with 48 asterisks.
TEST(ReportBlocks, TitleAndClosingLinesAreFortyEightWide) {
  const numeric::Array2D<double> t = holeCountTable();
  numeric::Array1D<double> curve(t.rows(), 0.0);
  const struct {
    std::string block;
    std::size_t leftStars, rightStars;
  } blocks[] = {
      {EnergyResolution(t, 0.01, curve), 9, 9},
      {InverseHoleCount(t), 8, 9},
      {PeakToBackground(t, kFioriPB), 10, 10},
      {PeakToBackground(t, kTotalPB), 10, 10},
      {SolidAngle(50.0, 200.0, 0.0, 0.0, 1.0, 100.0, t), 12, 12},
      {SolidAngle(50.0, 1.0, 0.0, 0.0, 1.0, 100.0, t), 12, 12},
      {solidAngleMissingTags({"EDS:Live time"}), 12, 12},
  };
  const std::string closing(48, '*');
  for (const auto &b : blocks) {
    SCOPED_TRACE(b.block);
    ASSERT_EQ(b.block.substr(0, 1), "\n");
    const std::string title = b.block.substr(1, b.block.find('\n', 1) - 1);
    EXPECT_EQ(title.size(), 48u);
    EXPECT_EQ(title.find_first_not_of('*'), b.leftStars);
    EXPECT_EQ(title.size() - 1 - title.find_last_not_of('*'), b.rightStars);
    ASSERT_GE(b.block.size(), closing.size() + 2);
    EXPECT_EQ(b.block.substr(b.block.size() - closing.size() - 2), closing + "\n\n");
  }
}

// ------------------------------------------------- a spectrum read in place

// Both not numbers, or equal.
bool same(double a, double b) { return (std::isnan(a) && std::isnan(b)) || a == b; }

// Everything the table gives, from a spectrum read in place: the window
// sums, the fit window, the fit and its curve, the measured widths.
void expectSameAsTable(const Spectrum &spectrum, const numeric::Array2D<double> &table,
                       float step) {
  const WindowSums a = sumWindows(spectrum);
  const WindowSums b = sumWindows(table);
  EXPECT_TRUE(same(a.niLow, b.niLow) && same(a.niPeak, b.niPeak) && same(a.niHigh, b.niHigh));
  EXPECT_TRUE(same(a.moLow, b.moLow) && same(a.moPeak, b.moPeak) && same(a.moHigh, b.moHigh));
  EXPECT_EQ(a.niPeakChannels, b.niPeakChannels);

  // What the driver judges the windows' span by.
  const Spectrum rows(table);
  const WindowChannels ca = countChannels(spectrum), cb = countChannels(rows);
  EXPECT_TRUE(ca.niLow == cb.niLow && ca.niPeak == cb.niPeak && ca.niHigh == cb.niHigh);
  EXPECT_TRUE(ca.moLow == cb.moLow && ca.moPeak == cb.moPeak && ca.moHigh == cb.moHigh);
  EXPECT_EQ(ca.niPeak, a.niPeakChannels);
  const ChannelSpan sa = spectrum.span(), sb = rows.span();
  EXPECT_EQ(sa.anyNaN, sb.anyNaN);
  EXPECT_TRUE(same(sa.eMin, sb.eMin) && same(sa.eMax, sb.eMax)) << sa.eMin << " " << sa.eMax;
  if (!sa.anyNaN && table.rows() > 1) {  // one row alone gives no step
    EXPECT_NEAR(sa.lo, sb.lo, 1e-9);
    EXPECT_NEAR(sa.hi, sb.hi, 1e-9);
  }
  for (const EnergyWindow &w : {kNiKaFitWindow, kNiKReach, kHoleCountReach}) {
    if (table.rows() > 1) {
      EXPECT_EQ(covers(sa, w.lower, w.upper), covers(sb, w.lower, w.upper));
    }
  }

  const FitWindow wa = findFitWindow(spectrum);
  const FitWindow wb = findFitWindow(table);
  EXPECT_EQ(wa.found, wb.found);
  EXPECT_EQ(wa.first, wb.first);
  EXPECT_EQ(wa.count, wb.count);

  FittedWindow curve;
  EnergyResolutionRecord ra = measureEnergyResolution(spectrum, step, curve);
  numeric::Array1D<double> full(table.rows(), 0.0);
  EnergyResolutionRecord rb = measureEnergyResolution(table, step, full);
  ASSERT_EQ(ra.fitWindowFound, rb.fitWindowFound);
  if (ra.fitWindowFound) {
    measureNiKaWidths(spectrum, a, ra);
    measureNiKaWidths(table, b, rb);
  }
  EXPECT_TRUE(same(ra.peakHeight, rb.peakHeight) && same(ra.peakPosition, rb.peakPosition));
  EXPECT_TRUE(same(ra.sigma, rb.sigma) && same(ra.fwhmNiKa, rb.fwhmNiKa));
  EXPECT_TRUE(same(ra.fwtmNiKa, rb.fwtmNiKa) && same(ra.fwhmMnKa, rb.fwhmMnKa));
  EXPECT_TRUE(same(ra.fwhmNiKaMeasured, rb.fwhmNiKaMeasured));
  EXPECT_TRUE(same(ra.fwtmNiKaMeasured, rb.fwtmNiKaMeasured));
  EXPECT_TRUE(same(ra.fwhmMnKaFano, rb.fwhmMnKaFano));
  EXPECT_EQ(curve.values.size(), ra.fitWindowFound ? wb.count : 0);
  for (std::int32_t i = 0; i < table.rows(); ++i) {
    const std::int32_t k = i - curve.first;
    const double value = k >= 0 && k < curve.values.size() ? curve.values[k] : 0.0;
    ASSERT_TRUE(same(value, full[i])) << i;
  }
}

// The windows found by search on rising energies hold the rows the pass
// over the table finds, edges included, whatever the calibration; other
// calibrations are read row by row. 4-byte counts read as their widened
// values.
TEST(SpectrumInPlace, GivesWhatTheTableGives) {
  const struct {
    const char *label;
    float origin, step;
    std::int32_t n;
  } calibrations[] = {
      {"10 eV from 0", 0.0f, 0.01f, 2048},
      {"10 eV from -0.2 keV", -0.2f, 0.01f, 2048},
      {"1/64 keV, 6.5 keV on a channel", 0.0f, 0.015625f, 1400},
      {"first channel on the Ni K low edge", 6.5f, 0.25f, 60},
      {"ends inside the Ni K peak window", 0.0f, 0.01f, 750},
      {"ends inside the fit window", 0.0f, 0.01f, 720},
      {"starts inside the fit window", 7.3f, 0.01f, 500},
      {"one channel", 7.5f, 0.01f, 1},
      {"20.48 eV per 1000", 0.0f, 0.00002048f, 1000000},
      {"energies fall", 20.0f, -0.01f, 2048},
      {"zero step", 7.2f, 0.0f, 100},
      {"origin not a number", std::numeric_limits<float>::quiet_NaN(), 0.01f, 2048},
      {"infinite step", 0.0f, std::numeric_limits<float>::infinity(), 100},
  };
  for (const auto &c : calibrations) {
    SCOPED_TRACE(c.label);
    std::vector<double> counts(static_cast<std::size_t>(c.n));
    std::vector<float> narrow(counts.size());
    for (std::int32_t i = 0; i < c.n; ++i) {
      const double E = static_cast<double>(c.origin) + i * static_cast<double>(c.step);
      const double peak =
          std::isfinite(E) ? 900.0 * std::exp(-(E - 7.478) * (E - 7.478) / 0.006) : 0.0;
      counts[static_cast<std::size_t>(i)] = std::round(40.0 + 7.0 * (i % 5) + peak);
      narrow[static_cast<std::size_t>(i)] = static_cast<float>(counts[static_cast<std::size_t>(i)]);
    }
    const numeric::Array2D<double> table = makeSpectrumTable(counts.data(), c.n, c.origin, c.step);
    {
      SCOPED_TRACE("8-byte counts");
      expectSameAsTable(Spectrum(counts.data(), c.n, c.origin, c.step), table, c.step);
    }
    {
      SCOPED_TRACE("4-byte counts");
      expectSameAsTable(Spectrum(narrow.data(), c.n, c.origin, c.step), table, c.step);
    }
  }
}

TEST(SpectrumInPlace, RowsOfAWindowAreOneRunWithClosedEdges) {
  // Channels at 6.25, 6.5, ..., 9.5 keV.
  std::vector<double> counts(14, 1.0);
  const Spectrum s(counts.data(), 14, 6.25f, 0.25f);
  ASSERT_TRUE(s.rising());
  const RowRange low = rowsIn(s, kNiKLow);  // 6.5 ... 7.0
  EXPECT_EQ(low.first, 1);
  EXPECT_EQ(low.end, 4);
  const RowRange high = rowsIn(s, {8.75, 9.5});  // up to the last channel
  EXPECT_EQ(high.first, 10);
  EXPECT_EQ(high.end, 14);
  const RowRange none = rowsIn(s, kMoKPeak);
  EXPECT_EQ(none.first, none.end);
  EXPECT_FALSE(Spectrum(counts.data(), 14, 6.25f, -0.25f).rising());
  EXPECT_FALSE(Spectrum(counts.data(), 14, 6.25f, 0.0f).rising());
  EXPECT_FALSE(Spectrum(makeSpectrumTable(counts.data(), 14, 6.25f, 0.25f)).rising());
}

}  // namespace
}  // namespace quellix::niox
