// Control charts over generated histories: the run rules on crafted
// sequences, a step, a slow drift and pure noise over many seeds, detectors
// kept apart, and the baselines that cannot be set.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <utility>
#include <vector>

#include "history/ControlChart.hpp"

namespace {

using quellix::history::Baseline;
using quellix::history::ChartRequest;
using quellix::history::ChartUsageError;
using quellix::history::controlCharts;
using quellix::history::DetectorCharts;
using quellix::history::FigureChart;
using quellix::records::Json;

const quellix::records::Figure &fwhm() {
  for (const auto &f : quellix::records::allFigures())
    if (f.path == "energyResolution.fwhmMnKa_eV") return f;
  throw std::logic_error("no FWHM figure");
}

// Weekly, from 2026-01-05.
std::string weekly(std::size_t week) {
  const int day = static_cast<int>(week) * 7;
  const std::time_t t = 1767571200 + static_cast<std::time_t>(day) * 86400;
  std::tm utc{};
  gmtime_r(&t, &utc);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT10:00:00", &utc);
  return text;
}

Json row(const std::string &detector, std::size_t week, double fwhmEv) {
  return Json{{"detector", detector},
              {"acquired", weekly(week)},
              {"recorded", weekly(week)},
              {"energyResolution", {{"fwhmMnKa_eV", fwhmEv}}}};
}

std::vector<Json> history(const std::vector<double> &values, const std::string &detector = "A") {
  std::vector<Json> rows;
  for (std::size_t i = 0; i < values.size(); ++i) rows.push_back(row(detector, i, values[i]));
  return rows;
}

const FigureChart &onlyChart(const std::vector<DetectorCharts> &charts) {
  EXPECT_EQ(charts.size(), 1u);
  return charts.at(0).figures.at(0);
}

std::vector<std::pair<std::size_t, int>> flagsOf(const FigureChart &c) {
  std::vector<std::pair<std::size_t, int>> out;
  for (const auto &f : c.flags) out.push_back({f.row, f.rule});
  return out;
}

// A portable normal deviate, so every platform draws the same histories.
struct Noise {
  std::uint64_t state;
  double uniform() {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    return (static_cast<double>(state >> 11) + 0.5) / 9007199254740992.0;
  }
  double normal() {
    return std::sqrt(-2.0 * std::log(uniform())) * std::cos(6.283185307 * uniform());
  }
};

// A baseline of 20 alternating 10 -/+ 0.5: mean 10, moving range 1,
// sigma 1 / 1.128.
constexpr double kSigma = 1.0 / 1.128;
std::vector<double> alternating() {
  std::vector<double> v;
  for (int i = 0; i < 20; ++i) v.push_back(i % 2 ? 10.5 : 9.5);
  return v;
}

TEST(ControlChart, RunRulesFlagThePointThatCompletesThem) {
  struct Case {
    const char *what;
    std::vector<double> later;                       // in sigmas from the mean
    std::vector<std::pair<std::size_t, int>> flags;  // index into `later`, rule
  };
  const Case cases[] = {
      {"one beyond 3 sigma", {0.0, 3.1, 0.0}, {{1, 1}}},
      {"one beyond 3 sigma below", {-3.1}, {{0, 1}}},
      {"within 3 sigma", {2.9, 0.0, -2.9}, {}},
      {"two of three beyond 2 sigma", {2.2, 0.0, 2.2}, {{2, 2}}},
      {"two beyond 2 sigma on opposite sides", {2.2, -2.2, 0.0}, {}},
      {"four of five beyond 1 sigma", {1.2, 1.2, 0.0, 1.2, 1.2}, {{4, 3}}},
      {"three of five beyond 1 sigma", {1.2, 1.2, 0.0, 1.2, 0.0}, {}},
      {"eight in a row", {0.3, 0.3, 0.3, 0.3, 0.3, 0.3, 0.3, 0.3}, {{7, 4}}},
      {"seven in a row", {0.3, 0.3, 0.3, 0.3, 0.3, 0.3, 0.3, -0.3}, {}},
      {"a step breaks all four",
       {3.5, 3.5, 3.5, 3.5, 3.5, 3.5, 3.5, 3.5},
       {{0, 1}, {1, 1}, {1, 2}, {2, 1}, {2, 2}, {3, 1}, {3, 2}, {3, 3}, {4, 1}, {4, 2}, {4, 3},
        {5, 1}, {5, 2}, {5, 3}, {6, 1}, {6, 2}, {6, 3}, {7, 1}, {7, 2}, {7, 3}, {7, 4}}},
  };
  for (const Case &c : cases) {
    std::vector<double> values = alternating();
    for (const double k : c.later) values.push_back(10.0 + k * kSigma);
    const auto charts = controlCharts(history(values), Baseline{20, {}}, {{fwhm(), true}});
    const FigureChart &chart = onlyChart(charts);
    EXPECT_NEAR(chart.mean, 10.0, 1e-12) << c.what;
    EXPECT_NEAR(chart.sigma, kSigma, 1e-12) << c.what;
    std::vector<std::pair<std::size_t, int>> expected;
    for (const auto &[at, rule] : c.flags) expected.push_back({20 + at, rule});
    EXPECT_EQ(flagsOf(chart), expected) << c.what;
    // A figure without a limit or a name is charted, not checked.
    EXPECT_TRUE(onlyChart(controlCharts(history(values), Baseline{20, {}}, {{fwhm(), false}}))
                    .flags.empty())
        << c.what;
  }
}

// Weekly FWHM at 130 eV with 0.5 eV of scatter, 20 weeks of baseline and
// 20 after; `shape` adds the change.
template <class Shape>
std::vector<double> generated(std::uint64_t seed, Shape shape) {
  Noise noise{seed};
  std::vector<double> v;
  for (std::size_t week = 0; week < 40; ++week)
    v.push_back(130.0 + 0.5 * noise.normal() + shape(week));
  return v;
}

TEST(ControlChart, StepDriftAndNoiseOverManySeeds) {
  int noiseRule1 = 0, noiseDriftOutside = 0, stepCaught = 0, driftCaught = 0, driftWithin = 0;
  double sigmas = 0.0;
  constexpr int kSeeds = 200;
  constexpr double kDriftPerWeek = 0.15;  // eV, 0.64 eV per 30 days
  for (int seed = 1; seed <= kSeeds; ++seed) {
    const std::uint64_t s = static_cast<std::uint64_t>(seed) * 7919u;
    const FigureChart noise =
        onlyChart(controlCharts(history(generated(s, [](std::size_t) { return 0.0; })),
                                Baseline{20, {}}, {{fwhm(), true}}));
    sigmas += noise.sigma;
    for (const auto &f : noise.flags) noiseRule1 += f.rule == 1;
    noiseDriftOutside += std::fabs(noise.drift.per30Days) > 3.0 * noise.drift.standardError;

    // A step of 3 eV (6 sigma) at week 25: rule 1 on its first point.
    const FigureChart step = onlyChart(
        controlCharts(history(generated(s, [](std::size_t w) { return w >= 25 ? 3.0 : 0.0; })),
                      Baseline{20, {}}, {{fwhm(), true}}));
    for (const auto &f : step.flags) stepCaught += f.row == 25 && f.rule == 1;

    const FigureChart drift = onlyChart(controlCharts(
        history(generated(s, [](std::size_t w) { return kDriftPerWeek * static_cast<double>(w); })),
        Baseline{20, {}}, {{fwhm(), true}}));
    driftCaught += !drift.flags.empty();
    const double truth = kDriftPerWeek * 30.0 / 7.0;
    driftWithin += std::fabs(drift.drift.per30Days - truth) < 3.0 * drift.drift.standardError;
    EXPECT_EQ(drift.drift.points, 40u);
  }
  // The moving range's sigma is unbiased to within a few per cent.
  EXPECT_NEAR(sigmas / kSeeds, 0.5, 0.03);
  // Rule 1 by chance: 0.27 % of 4000 points with sigma known; about 1 %
  // with sigma and mean from 20 points.
  EXPECT_LT(noiseRule1, 80);
  EXPECT_LT(noiseDriftOutside, 10);
  EXPECT_GT(stepCaught, kSeeds * 95 / 100);
  EXPECT_EQ(driftCaught, kSeeds);
  EXPECT_GT(driftWithin, kSeeds * 95 / 100);
}

TEST(ControlChart, DetectorsApartRetiredAndUndatedLeftOut) {
  std::vector<Json> rows;
  for (std::size_t w = 0; w < 24; ++w) {
    rows.push_back(row("A", w, w % 2 ? 130.5 : 129.5));
    rows.push_back(row("B", w, w % 2 ? 140.5 : 139.5));
  }
  // B's level is no step in A's chart.
  Json retired = row("A", 30, 200.0);
  retired["retired"] = true;
  rows.push_back(retired);
  Json undated = row("A", 31, 200.0);
  undated["acquired"] = nullptr;
  rows.push_back(undated);
  rows.push_back(row("B", 32, 150.0));
  const auto charts = controlCharts(rows, Baseline{20, {}}, {{fwhm(), true}});
  ASSERT_EQ(charts.size(), 2u);
  EXPECT_EQ(charts[0].detector, "A");
  EXPECT_EQ(charts[0].rows.size(), 24u);
  EXPECT_NEAR(charts[0].figures[0].mean, 130.0, 1e-9);
  EXPECT_TRUE(charts[0].figures[0].flags.empty());
  EXPECT_EQ(charts[1].detector, "B");
  EXPECT_NEAR(charts[1].figures[0].mean, 140.0, 1e-9);
  ASSERT_EQ(charts[1].figures[0].flags.size(), 1u);
  EXPECT_EQ(charts[1].figures[0].flags[0].row, rows.size() - 1);
  EXPECT_EQ(charts[1].figures[0].flags[0].rule, 1);
}

TEST(ControlChart, BaselinesThatCannotBeSet) {
  const std::vector<Json> rows = history(alternating());
  EXPECT_THROW(controlCharts(rows, Baseline{19, {}}, {{fwhm(), true}}), ChartUsageError);
  EXPECT_THROW(controlCharts({}, Baseline{19, {}}, {{fwhm(), true}}), ChartUsageError);
  EXPECT_THROW(controlCharts(rows, Baseline{21, {}}, {{fwhm(), true}}), ChartUsageError);
  // Up to a day includes that day; 20 weeks from 2026-01-05 end on 2026-05-18.
  EXPECT_EQ(controlCharts(rows, Baseline{{}, "2026-05-18"}, {{fwhm(), true}})[0].baselineEnd, 20u);
  EXPECT_THROW(controlCharts(rows, Baseline{{}, "2026-05-17"}, {{fwhm(), true}}), ChartUsageError);
  for (const char *bad : {"2024-13-45", "2024-02-30", "yesterday", "2024-01-01T25:00:00", ""})
    EXPECT_THROW(controlCharts(rows, Baseline{{}, bad}, {{fwhm(), true}}), ChartUsageError) << bad;
  EXPECT_TRUE(quellix::history::dateBound("2024-02-29").has_value());
  EXPECT_FALSE(quellix::history::dateBound("2023-02-29").has_value());
}

}  // namespace
