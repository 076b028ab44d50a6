// The NiOx plot on its own: a readable, finite count axis whatever the
// values, a refusal when nothing lies in the Ni K region, and lines drawn
// at the picture's resolution.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <limits>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "plots/SpectrumPlot.hpp"

namespace {

using quellix::plots::countAxis;
using quellix::plots::EmptyPlot;
using quellix::plots::LineDetail;
using quellix::plots::peakFwhm;
using quellix::plots::plotNiKRegion;
using quellix::plots::PlotPoint;
using quellix::plots::reduceToColumns;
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

// `channels` channels of `step` keV from `origin`: a Ni Ka line on a falling
// background with a ripple and spikes of one channel (every 997th from
// channel 331, of five heights), or with `lineOnly` the line alone, as its
// fit. Arithmetic only, so that the numbers are the same everywhere.
Image niKaSpectrum(std::int64_t channels, float origin, float step, bool lineOnly) {
  Image image(lineOnly ? "fit" : "counts", 12, {channels});
  image.dimensions[0].origin = origin;
  image.dimensions[0].scale = step;
  image.dimensions[0].unit = "keV";
  for (std::int64_t i = 0; i < channels; ++i) {
    const double e = origin + static_cast<double>(i) * step;
    const double u = (e - 7.478) / 0.065, line = 3000.0 / ((1 + u * u) * (1 + u * u));
    const double ground = 400.0 / (e * e) + 25.0 * static_cast<double>((i * 7919) % 13) / 13.0;
    const bool spike = i % 997 == 331;
    image.setValue(
        i, lineOnly ? line
                    : line + ground + (spike ? 900.0 + static_cast<double>(i % 7) * 150.0 : 0.0));
  }
  return image;
}

// The points of each polyline, in drawing order.
std::vector<std::vector<PlotPoint>> polylines(const std::string &svg) {
  std::vector<std::vector<PlotPoint>> lines;
  const std::string mark = "<polyline ", points = "points=\"";
  for (std::size_t at = svg.find(mark); at != std::string::npos; at = svg.find(mark, at + 1)) {
    const std::size_t begin = svg.find(points, at) + points.size();
    std::istringstream text(svg.substr(begin, svg.find('"', begin) - begin));
    lines.emplace_back();
    PlotPoint p;
    char comma;
    while (text >> p.x >> comma >> p.y) lines.back().push_back(p);
  }
  return lines;
}

// What a picture shows of a line in each pixel column: the heights at which
// it enters and leaves the column and its extent there.
struct ColumnView {
  double enter, leave, low, high;
  bool operator==(const ColumnView &o) const {
    return enter == o.enter && leave == o.leave && low == o.low && high == o.high;
  }
};
std::map<double, ColumnView> columnViews(const std::vector<PlotPoint> &line) {
  std::map<double, ColumnView> views;
  for (const PlotPoint &p : line) {
    auto [view, added] = views.try_emplace(std::floor(p.x), ColumnView{p.y, p.y, p.y, p.y});
    view->second.leave = p.y;
    view->second.low = std::min(view->second.low, p.y);
    view->second.high = std::max(view->second.high, p.y);
  }
  return views;
}

TEST(SpectrumPlot, ColumnReductionKeepsEachColumnsEndsAndExtremes) {
  struct Case {
    const char *label;
    std::vector<PlotPoint> line, kept;
  } cases[] = {
      {"nothing", {}, {}},
      {"one point", {{3.5, 1}}, {{3.5, 1}}},
      {"low then high inside",
       {{0.1, 5}, {0.2, 1}, {0.3, 2}, {0.4, 9}, {0.5, 4}},
       {{0.1, 5}, {0.2, 1}, {0.4, 9}, {0.5, 4}}},
      {"high then low inside",
       {{0.1, 5}, {0.2, 9}, {0.3, 1}, {0.9, 4}},
       {{0.1, 5}, {0.2, 9}, {0.3, 1}, {0.9, 4}}},
      {"extremes at the ends", {{2.0, 1}, {2.3, 3}, {2.6, 2}, {2.9, 7}}, {{2.0, 1}, {2.9, 7}}},
      {"flat", {{4.0, 3}, {4.2, 3}, {4.4, 3}}, {{4.0, 3}, {4.4, 3}}},
      {"ties keep the first extreme",
       {{1.1, 5}, {1.2, 8}, {1.3, 8}, {1.4, 5}},
       {{1.1, 5}, {1.2, 8}, {1.4, 5}}},
      {"one point per column", {{1.5, 2}, {2.5, 7}, {3.5, 1}}, {{1.5, 2}, {2.5, 7}, {3.5, 1}}},
      {"columns from the right",
       {{5.9, 1}, {5.5, 6}, {5.1, 2}, {4.8, 0}, {4.2, 3}},
       {{5.9, 1}, {5.5, 6}, {5.1, 2}, {4.8, 0}, {4.2, 3}}},
      {"a column met again is a new run",
       {{1.2, 1}, {2.2, 5}, {1.7, 2}},
       {{1.2, 1}, {2.2, 5}, {1.7, 2}}},
      {"negative x",
       {{-0.5, 1}, {-0.2, 4}, {-0.1, 2}, {0.1, 3}},
       {{-0.5, 1}, {-0.2, 4}, {-0.1, 2}, {0.1, 3}}},
      {"NaN left out",
       {{0.1, 1}, {kNaN, 2}, {0.2, kNaN}, {0.3, 9}, {0.4, 1}},
       {{0.1, 1}, {0.3, 9}, {0.4, 1}}},
      {"infinite heights",
       {{0.1, 0}, {0.2, -kInf}, {0.3, kInf}, {0.4, 0}},
       {{0.1, 0}, {0.2, -kInf}, {0.3, kInf}, {0.4, 0}}},
  };
  auto text = [](const std::vector<PlotPoint> &line) {
    std::ostringstream out;
    for (const PlotPoint &p : line) out << p.x << "," << p.y << " ";
    return out.str();
  };
  for (const auto &c : cases) EXPECT_EQ(text(reduceToColumns(c.line)), text(c.kept)) << c.label;

  // A million points in one column come down to four.
  std::vector<PlotPoint> dense;
  double low = kInf, high = -kInf;
  for (int i = 0; i < 1000000; ++i) {
    dense.push_back({7.0 + i * 1e-7, static_cast<double>((i * 7919LL + 500) % 1000)});
    low = std::min(low, dense.back().y);
    high = std::max(high, dense.back().y);
  }
  const std::vector<PlotPoint> kept = reduceToColumns(dense);
  ASSERT_EQ(kept.size(), 4u);
  EXPECT_EQ(kept[0].y, dense.front().y);
  EXPECT_EQ(std::min(kept[1].y, kept[2].y), low);
  EXPECT_EQ(std::max(kept[1].y, kept[2].y), high);
  EXPECT_EQ(kept[3].y, dense.back().y);
}

TEST(SpectrumPlot, FewerChannelsThanColumnsDrawEveryChannelAsBefore) {
  // The picture of 10 eV channels as it was drawn with a point per channel.
  std::ifstream file(QUELLIX_SOURCE_DIR "/tests/cli/plot_500_channels.svg", std::ios::binary);
  ASSERT_TRUE(file) << "tests/cli/plot_500_channels.svg";
  const std::string before{std::istreambuf_iterator<char>(file), {}};
  const Image counts = niKaSpectrum(500, 5.0f, 0.01f, false),
              fit = niKaSpectrum(500, 5.0f, 0.01f, true);
  EXPECT_EQ(plotNiKRegion(counts, &fit), before);
  EXPECT_EQ(plotNiKRegion(counts, &fit, LineDetail::EveryChannel), before);
}

TEST(SpectrumPlot, AMillionChannelsDrawTheSamePictureInLittleSpace) {
  // 20.48 keV in a million channels: 170,899 of them from 6 to 9.5 keV,
  // about 244 per pixel column, with single-channel spikes among them.
  const Image counts = niKaSpectrum(1000000, 0.0f, 20.48e-6f, false);
  const Image fit = niKaSpectrum(1000000, 0.0f, 20.48e-6f, true);
  const std::string reduced = plotNiKRegion(counts, &fit);
  const std::string full = plotNiKRegion(counts, &fit, LineDetail::EveryChannel);
  EXPECT_LT(reduced.size(), 200u * 1000u);

  const auto fullLines = polylines(full), reducedLines = polylines(reduced);
  ASSERT_EQ(fullLines.size(), 2u);
  ASSERT_EQ(reducedLines.size(), 2u);
  for (int line = 0; line < 2; ++line) {
    EXPECT_GT(fullLines[line].size(), 170000u) << line;
    const auto fullViews = columnViews(fullLines[line]);
    const auto reducedViews = columnViews(reducedLines[line]);
    EXPECT_EQ(fullViews.size(), 701u) << line;  // x from 80 to 780, both ends drawn
    EXPECT_LE(reducedLines[line].size(), 4 * fullViews.size()) << line;
    for (const auto &[column, view] : fullViews) {
      const auto it = reducedViews.find(column);
      ASSERT_NE(it, reducedViews.end()) << line << ": column " << column;
      EXPECT_TRUE(it->second == view) << line << ": column " << column;
    }
    EXPECT_EQ(reducedViews.size(), fullViews.size()) << line;
  }
}

TEST(SpectrumPlot, LegendFwhmHoldsOnFineChannels) {
  // The fitted curve comes as 4-byte reals: on a million channels the
  // neighbours of its top differ from it by about what a float resolves.
  constexpr double kSigma = 0.0612, kFwhm = 2.3548200450309493 * kSigma;  // keV
  for (std::int64_t channels : {2048, 100000, 1000000}) {
    const double step =
        static_cast<double>(static_cast<float>(20.48 / static_cast<double>(channels)));
    Image curve("Gaussian Fit", 2, {channels});
    for (std::int64_t i = 0; i < channels; ++i) {
      const double x = static_cast<double>(i) * step - 7.4781;
      curve.setValue(i, std::abs(x) < 0.4 ? 6000.0 * std::exp(-x * x / (2 * kSigma * kSigma)) : 0);
    }
    EXPECT_NEAR(peakFwhm(curve, step), kFwhm, 0.05e-3) << channels;
  }
}

}  // namespace

TEST(SpectrumPlot, XmlTextKeepsWhatXmlHoldsAndReplacesTheRest) {
  const std::string r = "\xEF\xBF\xBD";
  const struct {
    std::string in, out;
  } cases[] = {
      {"Schicht_\xC3\x9C \xF0\x9F\x98\x80 \xEF\xBF\xBD", "Schicht_\xC3\x9C \xF0\x9F\x98\x80 " + r},
      {"tab\tline\ncr\r", "tab\tline\ncr\r"},
      {"<a href=\"x\">&</a>", "&lt;a href=&quot;x&quot;&gt;&amp;&lt;/a&gt;"},
      {std::string("\0\x01\x1f\x7f", 4), r + r + r + "\x7f"},
      {"\xEF\xBF\xBE\xEF\xBF\xBF", r + r},          // U+FFFE, U+FFFF
      {"\xC0\xAF\xE0\x80\xAF", r + r + r + r + r},  // overlong
      {"\xED\xA0\x80", r + r + r},                  // a surrogate
      {"\xF4\x90\x80\x80", r + r + r + r},          // beyond U+10FFFF
      {"\xE2\x82", r + r},                          // cut short
      {"\x80x\xFFy", r + "x" + r + "y"},
  };
  for (const auto &c : cases) EXPECT_EQ(quellix::plots::xmlText(c.in), c.out) << c.in;
}
