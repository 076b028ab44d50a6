// Quellix_NiOx through the loaded module: which blocks the report holds and
// in what order, the header, the "Gaussian Fit" image, the untouched input,
// the result variable, missing tags, and every failure path.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "niox/EnergyResolution.hpp"
#include "niox/InverseHoleCount.hpp"
#include "niox/PeakToBackground.hpp"
#include "niox/Report.hpp"
#include "niox/SolidAngle.hpp"
#include "niox/SpectrumWindows.hpp"
#include "standalone/Module.hpp"
#include "standalone/ScriptCall.hpp"
#include "support/FaultSweep.hpp"
#include "support/ModuleFixture.hpp"

namespace quellix::standalone {
namespace {

constexpr const char *kSummary = "Summary of results from the NiOx thin specimen\n";
constexpr double kThickness = 42.0;  // nm

struct Tags {
  double xTilt = 10.0, yTilt = 20.0, voltage = 200.0, probeCurrent = 1.5, liveTime = 60.0;
  bool withVoltage = true, withLiveTime = true;
};

struct SampleSpectrum {
  std::string name = "NiOx 42nm";
  std::int32_t dataType = DMHOST_REAL8;
  std::vector<std::int64_t> sizes = {2048};
  float origin = -0.2f;
  float scale = 0.01f;
  std::string unit = "keV";
  Tags tags;
  bool flat = false;  // the background level alone, no lines
};

// Whole counts of a NiOx film spectrum: background, Ni K-alpha and K-beta, Mo K-alpha.
double countAt(double E) {
  const auto line = [E](double centre, double height) {
    return height * std::exp(-(E - centre) * (E - centre) / (2 * 0.058 * 0.058));
  };
  return std::floor(60.0 + 300.0 * std::exp(-E / 5.0) + line(7.478, 8000.0) + line(8.265, 1100.0) +
                    line(17.48, 400.0));
}

double energyAt(const SampleSpectrum &sample, std::int64_t i) {
  return static_cast<double>(sample.origin) + static_cast<double>(i) * sample.scale;
}

struct Flags {
  const char *label;
  bool energyResolution, inverseHoleCount, fioriPB, totalPB, solidAngle;
};

class NiOxCall : public quellix::testing::ModuleFixture<> {
 protected:
  // Row 0 holds the spectrum; further rows of a 2-D image hold other values.
  DMHostImage *spectrum(const SampleSpectrum &sample = {}) {
    auto image = std::make_unique<Image>(sample.name, sample.dataType, sample.sizes);
    const std::int64_t n = sample.sizes[0];
    for (std::int64_t i = 0; i < image->count(); ++i)
      image->setValue(i, i >= n        ? 5000.0 + static_cast<double>(i % 7)
                         : sample.flat ? 100.0
                                       : countAt(energyAt(sample, i)));
    image->dimensions[0].origin = sample.origin;
    image->dimensions[0].scale = sample.scale;
    image->dimensions[0].unit = sample.unit;
    const Tags &t = sample.tags;
    image->tags->setPath("EDS:Detector info:Stage x-tilt", TagValue::real(t.xTilt));
    image->tags->setPath("EDS:Detector info:Stage y-tilt", TagValue::real(t.yTilt));
    if (t.withVoltage) image->tags->setPath("Microscope Info:Voltage", TagValue::real(t.voltage));
    image->tags->setPath("Microscope Info:Probe Current (nA)", TagValue::real(t.probeCurrent));
    if (t.withLiveTime) image->tags->setPath("EDS:Live time", TagValue::real(t.liveTime));
    return keep(host().addImage(std::move(image)));
  }

  ScriptResult niox(DMHostImage *input, const Flags &f, DMHostImage **variable,
                    double thickness = kThickness) {
    return callScriptFunction(host(), "Quellix_NiOx",
                              {input, f.energyResolution, f.inverseHoleCount, f.fioriPB, f.totalPB,
                               f.solidAngle, thickness, variable});
  }
  // The report of a call that must succeed.
  std::string report(DMHostImage *input, const Flags &f, DMHostImage **variable,
                     double thickness = kThickness) {
    const std::size_t windows = host().windows().size();
    const ScriptResult result = niox(input, f, variable, thickness);
    EXPECT_FALSE(result.error) << f.label << ": " << result.error.value_or("");
    if (host().windows().size() != windows + 1) {
      ADD_FAILURE() << f.label << ": " << host().windows().size() - windows << " windows opened";
      return "";
    }
    return host().windows().back().text;
  }
};

// The table the driver should build from the spectrum, from the same float
// calibration.
numeric::Array2D<double> tableOf(const SampleSpectrum &sample) {
  const std::int32_t n = static_cast<std::int32_t>(sample.sizes[0]);
  std::vector<double> counts(static_cast<std::size_t>(n));
  for (std::int32_t i = 0; i < n; ++i)
    counts[static_cast<std::size_t>(i)] = countAt(energyAt(sample, i));
  return niox::makeSpectrumTable(counts.data(), n, sample.origin, sample.scale);
}

// The report the selected analyses make, from the analyses themselves.
std::string expectedReport(const SampleSpectrum &sample, const Flags &f) {
  const numeric::Array2D<double> table = tableOf(sample);
  numeric::Array1D<double> curve(table.rows(), 0.0);
  std::string text = kSummary + niox::spectrumHeader(sample.name, sample.origin, sample.scale,
                                                     sample.unit, table.rows());
  if (f.energyResolution) text += niox::EnergyResolution(table, sample.scale, curve);
  if (f.inverseHoleCount) text += niox::InverseHoleCount(table);
  if (f.fioriPB || f.totalPB) {
    text += niox::PeakToBackground(table, f.fioriPB && f.totalPB ? niox::kFioriAndTotalPB
                                          : f.fioriPB            ? niox::kFioriPB
                                                                 : niox::kTotalPB);
  }
  const Tags &t = sample.tags;
  if (f.solidAngle) {
    text += niox::SolidAngle(kThickness, t.voltage, t.xTilt, t.yTilt, t.probeCurrent, t.liveTime,
                             table);
  }
  return text;
}

const Flags kAll{"all five", true, true, true, true, true};

// ------------------------------------------------------------- the report

TEST_F(NiOxCall, NoFlagsOpensNoWindowAndEmptiesTheVariable) {
  DMHostImage *input = spectrum();
  DMHostImage **result = variable(spectrum());
  const std::size_t references = host().liveReferences();
  const ScriptResult call = niox(input, {"none", false, false, false, false, false}, result);
  EXPECT_FALSE(call.error) << call.error.value_or("");
  EXPECT_TRUE(host().windows().empty());
  EXPECT_EQ(*result, nullptr);
  EXPECT_EQ(host().liveReferences(), references - 1) << "the variable's image was not released";
}

TEST_F(NiOxCall, BlocksInTheirFixedOrder) {
  const Flags combinations[] = {
      kAll,
      {"total P/B only", false, false, false, true, false},
      {"Fiori and total P/B", false, false, true, true, false},
      {"Fiori P/B only", false, false, true, false, false},
      {"energy resolution only", true, false, false, false, false},
      {"hole count and solid angle", false, true, false, false, true},
  };
  const SampleSpectrum sample;
  DMHostImage *input = spectrum(sample);
  for (const Flags &f : combinations) {
    SCOPED_TRACE(f.label);
    EXPECT_EQ(report(input, f, variable()), expectedReport(sample, f));
    const WindowRecord &window = host().windows().back();
    EXPECT_EQ(window.title, "Results from NiOx 42nm");
    EXPECT_EQ(window.top, 200);
    EXPECT_EQ(window.left, 600);
    EXPECT_EQ(window.bottom, 600);
    EXPECT_EQ(window.right, 920);
  }
  // The order itself, beyond the analyses' own texts.
  const std::string all = report(input, kAll, variable());
  std::size_t at = 0;
  for (const char *title :
       {"Results of energy-resolution", "Results of inverse hole-count",
        "Results of Fiori P/B ratio", "Results of total P/B ratio", "Results of solid-angle"}) {
    const std::size_t next = all.find(title);
    ASSERT_NE(next, std::string::npos) << title;
    EXPECT_GT(next, at) << title;
    at = next;
  }
}

TEST_F(NiOxCall, HeaderWritesTheOffsetInATenCharacterField) {
  DMHostImage *input = spectrum();
  const std::string text =
      report(input, {"hole count", false, true, false, false, false}, variable());
  EXPECT_EQ(text.substr(0, text.find("\n******")),
            std::string(kSummary) +
                "\n\n\tFile name: NiOx 42nm\n\t\tSpectrum offset:       -0.2 (keV)\n\t\tEnergy "
                "step: 0.01 (keV)\n\t\tNumber of points: 2048\n\n");
}

TEST_F(NiOxCall, MissingSolidAngleTagsAreNamed) {
  SampleSpectrum sample;
  sample.tags.withVoltage = false;
  sample.tags.withLiveTime = false;
  DMHostImage *input = spectrum(sample);
  const Flags countsAndSolidAngle{"P/B and solid angle", false, false, false, true, true};
  const std::string text = report(input, countsAndSolidAngle, variable());
  const Flags countsOnly{"P/B", false, false, false, true, false};
  EXPECT_EQ(text, expectedReport(sample, countsOnly) +
                      "\n************ Results of solid-angle ************\n"
                      "\t\tMissing tag: Microscope Info:Voltage\n"
                      "\t\tMissing tag: EDS:Live time\n"
                      "************************************************\n\n");
}

TEST_F(NiOxCall, SpectrumOfTwoDimensionsIsReadAlongItsFirst) {
  SampleSpectrum flat;
  SampleSpectrum rows = flat;
  rows.sizes = {2048, 3};
  const std::string expected = report(spectrum(flat), kAll, variable());
  EXPECT_EQ(report(spectrum(rows), kAll, variable()), expected);
}

// The solid-angle block of a report that holds no other.
std::string solidAngleBlockOf(const std::string &report) {
  const std::size_t at = report.find("\n************ Results of solid-angle");
  return at == std::string::npos ? "" : report.substr(at);
}

const Flags kSolidAngleOnly{"solid angle", false, false, false, false, true};

TEST_F(NiOxCall, VoltageInVoltsGivesTheKilovoltFigure) {
  SampleSpectrum volts;
  volts.tags.voltage = 200000.0;  // as the host's own acquisitions hold it
  const std::string text = report(spectrum(volts), kSolidAngleOnly, variable());
  EXPECT_EQ(text, expectedReport(SampleSpectrum{}, kSolidAngleOnly));
  EXPECT_NE(text.find("Collection angle:"), std::string::npos) << text;
}

// Inputs the solid angle cannot use, each with the block that replaces the
// numbers; where several apply, the first of missing tags, voltage, the
// three inputs, a spectrum short of the Ni K windows and the counts
// decides.
TEST_F(NiOxCall, SolidAngleOfUnusableInputs) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const std::string start = "\n************ Results of solid-angle ************\n";
  const std::string end = " \n************************************************\n\n";
  const auto unusable = [&](const char *figures) {
    return start + "\n Solid angle needs a film thickness, live time and probe current above 0" +
           "\n Film thickness: " + figures + "\n" + end;
  };
  const std::string noCounts =
      start + "\n No net Ni K counts above the background\n Solid angle needs a Ni K peak\n" + end;
  const std::string wrongVoltage = start + "\n Wrong accelerating voltage " +
                                   "\n Solid angle can be determined only at " +
                                   "\n 80, 100, 120, 200, 300 and 400 kV\n" + end;
  const std::string shortOfNiK = start +
                                 "\t\tThe spectrum covers 10.000 to 30.470 keV; the solid angle "
                                 "needs 6.5 to 9.2 keV\n" +
                                 end.substr(2);
  struct Case {
    const char *what;
    double thickness;
    Tags tags;
    bool niPeak;
    std::string block;
    float origin = -0.2f;  // keV; from 10 the Ni K windows are not spanned
  };
  auto tags = [](auto change) {
    Tags t;
    change(t);
    return t;
  };
  const Tags plain;
  const Tags noCurrent = tags([](Tags &t) { t.probeCurrent = 0.0; });
  const Case cases[] = {
      {"zero current", kThickness, noCurrent, true,
       unusable("42 (nm), live time: 60 (s), probe current: 0 (nA)")},
      {"negative current", kThickness, tags([](Tags &t) { t.probeCurrent = -1.5; }), true,
       unusable("42 (nm), live time: 60 (s), probe current: -1.5 (nA)")},
      {"NaN current", kThickness, tags([&](Tags &t) { t.probeCurrent = nan; }), true,
       unusable("42 (nm), live time: 60 (s), probe current: nan (nA)")},
      {"zero live time", kThickness, tags([](Tags &t) { t.liveTime = 0.0; }), true,
       unusable("42 (nm), live time: 0 (s), probe current: 1.5 (nA)")},
      {"infinite live time", kThickness,
       tags([](Tags &t) { t.liveTime = std::numeric_limits<double>::infinity(); }), true,
       unusable("42 (nm), live time: inf (s), probe current: 1.5 (nA)")},
      {"negative thickness", -42.0, plain, true,
       unusable("-42 (nm), live time: 60 (s), probe current: 1.5 (nA)")},
      {"NaN thickness", nan, plain, true,
       unusable("nan (nm), live time: 60 (s), probe current: 1.5 (nA)")},
      {"no Ni K peak", kThickness, plain, false, noCounts},
      {"no peak, zero current", kThickness, noCurrent, false,
       unusable("42 (nm), live time: 60 (s), probe current: 0 (nA)")},
      {"wrong voltage, zero current", 0.0, tags([](Tags &t) {
         t.voltage = 199.9;
         t.probeCurrent = 0.0;
       }),
       false, wrongVoltage},
      {"missing voltage, zero current", 0.0, tags([](Tags &t) {
         t.withVoltage = false;
         t.probeCurrent = 0.0;
       }),
       false, start + "\t\tMissing tag: Microscope Info:Voltage\n" + end.substr(2)},
      {"short of the Ni K windows", kThickness, plain, true, shortOfNiK, 10.0f},
      {"short, no peak", kThickness, plain, false, shortOfNiK, 10.0f},
      {"short, zero current", kThickness, noCurrent, true,
       unusable("42 (nm), live time: 60 (s), probe current: 0 (nA)"), 10.0f},
      {"short, wrong voltage", kThickness, tags([](Tags &t) { t.voltage = 199.9; }), true,
       wrongVoltage, 10.0f},
      {"short, missing voltage", kThickness, tags([](Tags &t) { t.withVoltage = false; }), true,
       start + "\t\tMissing tag: Microscope Info:Voltage\n" + end.substr(2), 10.0f},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    SampleSpectrum sample;
    sample.tags = c.tags;
    sample.flat = !c.niPeak;
    sample.origin = c.origin;
    const std::string text = report(spectrum(sample), kSolidAngleOnly, variable(), c.thickness);
    EXPECT_EQ(solidAngleBlockOf(text), c.block);
  }
}

// ------------------------------------------------------------- energy units

// Dimension 0 of the image set to another calibration.
void recalibrate(Host &host, DMHostImage *image, float origin, float scale,
                 const std::string &unit) {
  Dimension &d = host.image(image).dimensions[0];
  d.origin = origin;
  d.scale = scale;
  d.unit = unit;
}

// An eV spectrum and its keV twin give the same report, in keV, and the same
// fitted curve; a keV or empty unit is printed as the image holds it.
TEST_F(NiOxCall, EnergyAxisInKeVOrEV) {
  const SampleSpectrum sample;  // -0.2 keV, 10 eV per channel
  const struct {
    const char *unit;
    float origin, scale;
    const char *printed;
  } cases[] = {
      {"keV", -0.2f, 0.01f, "keV"},     {"eV", -200.0f, 10.0f, "keV"},
      {"eV ", -200.0f, 10.0f, "keV"},   {"EV", -200.0f, 10.0f, "keV"},
      {" ev\t", -200.0f, 10.0f, "keV"}, {"KEV", -0.2f, 0.01f, "KEV"},
      {"", -0.2f, 0.01f, ""},
  };
  std::vector<double> keVFit;
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string("unit '") + c.unit + "'");
    DMHostImage *input = spectrum(sample);
    recalibrate(host(), input, c.origin, c.scale, c.unit);
    DMHostImage **fit = variable();
    SampleSpectrum printed = sample;
    printed.unit = c.printed;
    EXPECT_EQ(report(input, kAll, fit), expectedReport(printed, kAll));
    ASSERT_NE(*fit, nullptr);
    const Image &curve = host().image(*fit);
    std::vector<double> values;
    for (std::int64_t i = 0; i < curve.count(); ++i) values.push_back(curve.value(i));
    if (keVFit.empty()) keVFit = values;
    EXPECT_EQ(values, keVFit);
  }
}

TEST_F(NiOxCall, OtherEnergyUnitsAreRefusedNamingImageAndUnit) {
  for (const char *unit : {"nm", "\xC2\xB5m", "1/nm", "Energy Loss (eV)", "keV/ch", "e V"}) {
    SCOPED_TRACE(unit);
    DMHostImage *input = spectrum();
    recalibrate(host(), input, -200.0f, 10.0f, unit);
    const std::size_t windows = host().windows().size();
    const ScriptResult result = niox(input, kAll, variable());
    ASSERT_TRUE(result.error);
    EXPECT_EQ(*result.error, std::string("NiOx: image 'NiOx 42nm' has its energy axis in '") +
                                 unit + "'; the test needs keV or eV");
    EXPECT_EQ(host().windows().size(), windows) << "refused before the report opens";
  }
}

// ---------------------------------------------------- spectra cut short

enum Analysis : unsigned {
  kResolution = 1,
  kHoleCount = 2,
  kFiori = 4,
  kTotal = 8,
  kSolidAngle = 16,
  kNiK = kHoleCount | kFiori | kTotal | kSolidAngle,  // those that sum the Ni K windows
};

// The block of an analysis whose windows the channels do not span: one
// line between its title and its closing line.
std::string shortBlock(const char *title, const std::string &covers, const char *needs) {
  return std::string("\n") + title + "\n\t\tThe spectrum covers " + covers + " keV; " + needs +
         " keV\n" + niox::kBlockEnd;
}

// A spectrum that stops short of an analysis's windows, starts past them,
// steps over one, or has energies that are not numbers gives that
// analysis's case; the others report as the tables give them. A missing
// fit window comes before the energy resolution's case.
TEST_F(NiOxCall, ASpectrumShortOfAnAnalysisWindowsGivesItsCase) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  const struct {
    const char *what;
    std::int64_t n;
    float origin, scale;  // keV
    const char *covers;
    unsigned cases;
    bool inEV = false;  // the same axis written in eV
  } cuts[] = {
      {"1850 channels", 1850, 0.0f, 0.01f, "0.000 to 18.490", kHoleCount},
      {"1850 channels in eV", 1850, 0.0f, 0.01f, "0.000 to 18.490", kHoleCount, true},
      {"last channel half a step short of 18.9 keV", 1890, 0.0f, 0.01f, "0.000 to 18.890",
       kHoleCount},
      {"last channel at 18.9 keV", 1891, 0.0f, 0.01f, "", 0},
      {"last channel at 9.19 keV", 920, 0.0f, 0.01f, "0.000 to 9.190", kNiK},
      {"last channel at 9.2 keV", 921, 0.0f, 0.01f, "0.000 to 9.200", kHoleCount},
      {"cut inside the fit window", 750, 0.0f, 0.01f, "0.000 to 7.490", kResolution | kNiK},
      {"first channel half a step above 6.5 keV", 2048, 6.505f, 0.01f, "", 0},
      {"first channel at 6.51 keV", 2048, 6.51f, 0.01f, "6.510 to 26.980", kNiK},
      {"first channel above the fit window's start", 2048, 7.2f, 0.01f, "7.200 to 27.670", kNiK},
      {"1 keV channels step over the Ni K peak window", 21, 0.0f, 1.0f, "0.000 to 20.000", kNiK},
      {"falling to 0 keV from 9 keV", 901, 9.0f, -0.01f, "0.000 to 9.000", kNiK},
      {"origin not a number", 2048, nan, 0.01f, "nan to nan", kNiK},
      {"infinite step", 2048, 0.0f, inf, "inf to inf", kNiK},
  };
  for (const auto &c : cuts) {
    SCOPED_TRACE(c.what);
    SampleSpectrum sample;
    sample.sizes = {c.n};
    sample.origin = c.origin;
    sample.scale = c.scale;
    DMHostImage *input = spectrum(sample);
    if (c.inEV) recalibrate(host(), input, c.origin * 1000.0f, c.scale * 1000.0f, "eV");
    DMHostImage **fit = variable();
    const std::string text = report(input, kAll, fit);

    const numeric::Array2D<double> table = tableOf(sample);
    numeric::Array1D<double> curve(table.rows(), 0.0);
    const auto block = [&](Analysis a, const std::string &figures, const char *title,
                           const char *needs) {
      return (c.cases & a) ? shortBlock(title, c.covers, needs) : figures;
    };
    const Tags &t = sample.tags;
    const std::string expected =
        kSummary +
        niox::spectrumHeader(sample.name, sample.origin, sample.scale, sample.unit, table.rows()) +
        block(kResolution, niox::EnergyResolution(table, sample.scale, curve),
              "********* Results of energy-resolution *********",
              "the energy resolution needs 7.08 to 7.88") +
        block(kHoleCount, niox::InverseHoleCount(table),
              "******** Results of inverse hole-count *********",
              "the inverse hole count needs 6.5 to 18.9") +
        block(kFiori, niox::PeakToBackground(table, niox::kFioriPB),
              "********** Results of Fiori P/B ratio **********",
              "the Fiori P/B ratio needs 6.5 to 9.2") +
        block(kTotal, niox::PeakToBackground(table, niox::kTotalPB),
              "********** Results of total P/B ratio **********",
              "the total P/B ratio needs 6.5 to 9.2") +
        block(kSolidAngle,
              niox::SolidAngle(kThickness, t.voltage, t.xTilt, t.yTilt, t.probeCurrent, t.liveTime,
                               table),
              "************ Results of solid-angle ************",
              "the solid angle needs 6.5 to 9.2");
    EXPECT_EQ(text, expected);

    // The fitted curve is all 0 for the case, as for no fit window.
    if (*fit == nullptr || host().image(*fit).count() != c.n) {
      ADD_FAILURE() << "no fit image of " << c.n << " values";
      continue;
    }
    const Image &image = host().image(*fit);
    std::int64_t differing = 0;
    for (std::int64_t i = 0; i < c.n; ++i) {
      const double want =
          (c.cases & kResolution) ? 0.0 : static_cast<float>(curve[static_cast<std::int32_t>(i)]);
      if (image.value(i) != want) ++differing;
    }
    EXPECT_EQ(differing, 0) << "values of the fit image";
  }
}

// --------------------------------------------------------------- the images

TEST_F(NiOxCall, GaussianFitImageHoldsTheCurveInItsWindow) {
  const SampleSpectrum sample;
  DMHostImage *input = spectrum(sample);
  DMHostImage **result = variable();
  report(input, {"energy resolution", true, false, false, false, false}, result);
  ASSERT_NE(*result, nullptr);
  const Image &fit = host().image(*result);
  EXPECT_EQ(fit.name, "Gaussian Fit");
  EXPECT_EQ(fit.dataType(), DMHOST_REAL4);
  ASSERT_EQ(fit.dimensions.size(), 1u);
  ASSERT_EQ(fit.count(), 2048);
  EXPECT_EQ(fit.dimensions[0].origin, 0.0f);
  EXPECT_EQ(fit.dimensions[0].scale, 1.0f);
  EXPECT_TRUE(fit.tags->tags().empty());

  const numeric::Array2D<double> table = tableOf(sample);
  numeric::Array1D<double> curve(table.rows(), 0.0);
  niox::EnergyResolution(table, sample.scale, curve);
  const niox::FitWindow window = niox::findFitWindow(table);
  ASSERT_TRUE(window.found);
  EXPECT_EQ(window.first, 728);  // -0.2 keV + 728 x 10 eV = 7.08 keV
  for (std::int32_t i = 0; i < 2048; ++i) {
    if (i < window.first || i >= window.first + window.count) {
      EXPECT_EQ(fit.value(i), 0.0) << i;
    } else {
      EXPECT_GT(fit.value(i), 0.0) << i;
      EXPECT_EQ(fit.value(i), static_cast<float>(curve[i])) << i;
    }
  }
}

TEST_F(NiOxCall, InputImageIsLeftUnchanged) {
  SampleSpectrum sample;
  sample.dataType = DMHOST_INT32;  // the work copy is converted, the input not
  DMHostImage *input = spectrum(sample);
  const Image before = host().image(input);
  const TagGroupPtr tagsBefore = before.tags->clone();
  report(input, kAll, variable());
  const Image &after = host().image(input);
  EXPECT_EQ(after.dataType(), DMHOST_INT32);
  EXPECT_EQ(after.lockCount, 0);
  EXPECT_EQ(after.name, before.name);
  ASSERT_EQ(after.count(), before.count());
  for (std::int64_t i = 0; i < after.count(); ++i) ASSERT_EQ(after.value(i), before.value(i)) << i;
  EXPECT_EQ(after.dimensions[0].origin, before.dimensions[0].origin);
  EXPECT_EQ(after.dimensions[0].scale, before.dimensions[0].scale);
  EXPECT_EQ(after.dimensions[0].unit, before.dimensions[0].unit);
  EXPECT_TRUE(TagValue::group(after.tags) == TagValue::group(tagsBefore));
}

// Reals are read in place, 4-byte ones widened; other types through a
// converted copy: every type holding the same whole counts gives the same
// report and fit, and keeps its values, type and lock count.
TEST_F(NiOxCall, EveryDataTypeOfTheSameCountsGivesTheSameReportAndFit) {
  const std::string expected = expectedReport(SampleSpectrum{}, kAll);
  DMHostImage **reference = variable();
  ASSERT_EQ(report(spectrum(), kAll, reference), expected);
  ASSERT_NE(*reference, nullptr);
  const Image &referenceFit = host().image(*reference);
  for (std::int32_t type : {DMHOST_REAL4, DMHOST_INT32, DMHOST_UINT16}) {
    SCOPED_TRACE("data type " + std::to_string(type));
    SampleSpectrum sample;
    sample.dataType = type;
    DMHostImage *input = spectrum(sample);
    const Image before = host().image(input);
    DMHostImage **result = variable();
    EXPECT_EQ(report(input, kAll, result), expected);
    ASSERT_NE(*result, nullptr);
    const Image &fit = host().image(*result);
    EXPECT_EQ(fit.dataType(), DMHOST_REAL4);
    ASSERT_EQ(fit.count(), referenceFit.count());
    for (std::int64_t i = 0; i < fit.count(); ++i) {
      ASSERT_EQ(fit.value(i), referenceFit.value(i)) << i;
    }
    const Image &after = host().image(input);
    EXPECT_EQ(after.dataType(), type);
    EXPECT_EQ(after.lockCount, 0);
    for (std::int64_t i = 0; i < after.count(); ++i) {
      ASSERT_EQ(after.value(i), before.value(i)) << i;
    }
  }
}

TEST_F(NiOxCall, VariableGetsTheNewFitAndReleasesItsOld) {
  DMHostImage *input = spectrum();
  DMHostImage *previous = spectrum();
  DMHostImage **result = variable(previous);
  const std::size_t references = host().liveReferences();
  report(input, {"energy resolution", true, false, false, false, false}, result);
  ASSERT_NE(*result, nullptr);
  EXPECT_NE(*result, previous);
  EXPECT_EQ(host().image(*result).name, "Gaussian Fit");
  // One reference fewer on the old image, one on the new.
  EXPECT_EQ(host().liveReferences(), references);
  // Without the energy resolution the variable ends empty, the fit released.
  report(input, {"hole count", false, true, false, false, false}, result);
  EXPECT_EQ(*result, nullptr);
  EXPECT_EQ(host().liveReferences(), references - 1);
}

// ---------------------------------------------------------- failure paths

TEST_F(NiOxCall, EveryFailedHostOperationIsReportedAndCleanedUp) {
  SampleSpectrum integer;
  integer.dataType = DMHOST_INT16;  // adds the work copy's type change
  SampleSpectrum missingTags;
  missingTags.tags.withLiveTime = false;
  SampleSpectrum real4;
  real4.dataType = DMHOST_REAL4;  // read in place, as an 8-byte one
  std::vector<quellix::testing::ImageCallCase> cases;
  for (const SampleSpectrum &sample : {SampleSpectrum{}, integer, missingTags, real4}) {
    cases.push_back({"data type " + std::to_string(sample.dataType) +
                         (sample.tags.withLiveTime ? "" : ", no live time"),
                     spectrum(sample),
                     {true, true, true, true, true, kThickness}});
  }
  quellix::testing::imageCallSweep(host(), "Quellix_NiOx", cases);
}

}  // namespace
}  // namespace quellix::standalone
