// The NiOx plot on its own: a readable, finite count axis whatever the
// values, and a refusal when nothing lies in the Ni K region.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

#include "cli/SpectrumPlot.hpp"

namespace {

using quellix::cli::countAxis;
using quellix::cli::EmptyPlot;
using quellix::cli::plotNiKRegion;
using quellix::standalone::Image;

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kMax = std::numeric_limits<double>::max();
constexpr double kSubnormal = std::numeric_limits<double>::denorm_min();

// 8-byte reals from 5 keV in 10 eV channels: `peak` on the channels of the
// Ni Ka line, `ground` elsewhere.
Image spectrum(double ground, double peak) {
  Image image("test", 12, {500});
  image.dimensions[0].origin = 5.0f;
  image.dimensions[0].scale = 0.01f;
  image.dimensions[0].unit = "keV";
  for (std::int64_t i = 0; i < image.count(); ++i)
    image.setValue(i, i >= 240 && i < 260 ? peak : ground);
  return image;
}

// The labels of the count axis, in drawing order.
std::vector<std::string> countLabels(const std::string &svg) {
  std::vector<std::string> labels;
  const std::string mark = "text-anchor=\"end\">";
  for (std::size_t at = svg.find(mark); at != std::string::npos; at = svg.find(mark, at)) {
    at += mark.size();
    labels.push_back(svg.substr(at, svg.find('<', at) - at));
  }
  return labels;
}

TEST(SpectrumPlot, CountAxisIsFiniteAndReadableForAnyValues) {
  struct Case {
    const char *label;
    double ground, peak;
  } cases[] = {
      {"counts", 10, 3000},         {"largest double", 0, kMax},
      {"1.7e308", 1, 1.7e308},      {"-1.7e308 and 1.7e308", -1.7e308, 1.7e308},
      {"infinity", 5, kInf},        {"minus infinity", 5, -kInf},
      {"NaN", kNaN, kNaN},          {"NaN beside counts", kNaN, 40},
      {"all zero", 0, 0},           {"all negative", -3, -7},
      {"subnormal", 0, kSubnormal}, {"tiny", 0, 3e-300},
  };
  for (const auto &c : cases) {
    const Image image = spectrum(c.ground, c.peak);
    const std::string svg = plotNiKRegion(image, &image);
    std::string lower(svg);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
    EXPECT_EQ(lower.find("nan"), std::string::npos) << c.label;
    EXPECT_EQ(lower.find("inf"), std::string::npos) << c.label;

    const std::vector<std::string> labels = countLabels(svg);
    ASSERT_GE(labels.size(), 2u) << c.label;
    EXPECT_LE(labels.size(), 21u) << c.label;
    double previous = -kInf;
    for (const std::string &label : labels) {
      char *end = nullptr;
      const double y = std::strtod(label.c_str(), &end);
      EXPECT_TRUE(*end == '\0' && std::isfinite(y)) << c.label << ": '" << label << "'";
      EXPECT_GT(y, previous) << c.label << ": '" << label << "'";
      previous = y;
    }
    EXPECT_EQ(labels.front(), "0") << c.label;

    // The axis reaches the largest finite value drawn, with its ticks on it.
    double highest = 0;
    for (double v : {c.ground, c.peak})
      if (std::isfinite(v)) highest = std::max(highest, v);
    const auto axis = countAxis(highest);
    EXPECT_TRUE(std::isfinite(axis.top) && axis.step > 0) << c.label;
    if (highest > 0) {
      EXPECT_GE(axis.top, highest) << c.label;
    }
    EXPECT_LE(axis.ticks * axis.step, axis.top) << c.label;
  }
}

TEST(SpectrumPlot, NothingInTheNiKRegionIsRefused) {
  Image far = spectrum(1, 100);
  far.dimensions[0].origin = 20.0f;
  EXPECT_THROW(plotNiKRegion(far, nullptr), EmptyPlot);
  Image uncalibrated = spectrum(1, 100);
  uncalibrated.dimensions[0].scale = std::numeric_limits<float>::quiet_NaN();
  EXPECT_THROW(plotNiKRegion(uncalibrated, nullptr), EmptyPlot);
  Image narrow = spectrum(1, 100);
  narrow.dimensions[0].origin = 9.49f;  // one channel inside
  EXPECT_NE(plotNiKRegion(narrow, nullptr).find("<polyline"), std::string::npos);
}

}  // namespace
