// What the page shows of the control charts it is given: a detector's
// baseline, band and drift, the latest evaluation against the band, and
// each run-rule flag on the evaluation that completes it.
#include <gtest/gtest.h>

#include "history/HtmlReport.hpp"

namespace {

using quellix::history::DetectorCharts;
using quellix::history::FigureChart;
using quellix::records::Json;

const quellix::records::Figure &fwhm() {
  for (const auto &f : quellix::records::allFigures())
    if (f.path == "energyResolution.fwhmMnKa_eV") return f;
  throw std::runtime_error("no FWHM figure");
}

Json row(const std::string &detector, int week, double value) {
  Json o;
  o["name"] = "week " + std::to_string(week);
  o["file"] = "week" + std::to_string(week) + ".msa";
  o["detector"] = detector;
  o["acquired"] =
      "2024-01-" + std::string(week < 9 ? "0" : "") + std::to_string(week + 1) + "T12:00:00";
  quellix::records::setFigure(o, fwhm(), value);
  return o;
}

struct Made {
  std::vector<Json> rows;
  std::vector<quellix::history::Recording> recordings;
};

// Detector "A<&>" of weeks 0-4, its week 3 breaking rule 2 and its latest
// (week 4) beyond 3 sigma; "B" of one week, without charts.
Made history() {
  Made m;
  const double values[] = {130.0, 130.5, 133.0, 133.5, 140.0};
  for (int w = 0; w < 5; ++w) m.rows.push_back(row("A<&>", w, values[w]));
  m.rows.push_back(row("B", 5, 129.0));
  for (std::size_t i = 0; i < m.rows.size(); ++i)
    m.recordings.push_back({m.rows[i]["acquired"].get<std::string>(), "2024-02-01T00:00:00Z",
                            static_cast<long long>(i + 1), m.rows[i]["detector"].get<std::string>(),
                            false});
  return m;
}

DetectorCharts chartsOfA() {
  DetectorCharts c;
  c.detector = "A<&>";
  c.rows = {0, 1, 2, 3, 4};
  c.baselineEnd = 2;
  FigureChart f;
  f.figure = fwhm();
  f.checked = true;
  f.baselinePoints = 2;
  f.mean = 130.25;
  f.sigma = 1.0;
  f.flags = {{3, 2, 133.5}, {4, 1, 140.0}};
  f.drift = {2.5, 0.4, 5};
  c.figures.push_back(f);
  return c;
}

TEST(HtmlReport, ShowsTheChartsItIsGiven) {
  const Made m = history();
  const std::vector<DetectorCharts> charts = {chartsOfA()};
  const std::string page =
      quellix::history::htmlReport("qc.sqlite", m.rows, m.recordings, {}, &charts);
  // The band, the latest outside it, the flags by rule and evaluation, the drift.
  EXPECT_NE(page.find("127.25 &#8211; 133.25"), std::string::npos) << page;
  EXPECT_NE(page.find("<td class=\"fail\">outside</td>"), std::string::npos);
  EXPECT_NE(page.find("rule 2 at week 3; rule 1 at week 4"), std::string::npos);
  EXPECT_NE(page.find("<td class=\"flag\">133.5 <small>R2</small></td>"), std::string::npos);
  EXPECT_NE(page.find("2.5 &#177; 0.4"), std::string::npos);
  // The detector's name as text, and B without a chart table of its own.
  EXPECT_NE(page.find("Detector A&lt;&amp;&gt;"), std::string::npos);
  EXPECT_EQ(page.find("A<&>"), std::string::npos);
  const std::size_t b = page.find("Detector B");
  ASSERT_NE(b, std::string::npos);
  EXPECT_EQ(page.find("class=\"charts\"", b), std::string::npos);
  EXPECT_EQ(page.find("<small>", b), std::string::npos);
}

TEST(HtmlReport, WithoutChartsNoChartIsShown) {
  const Made m = history();
  const std::string page = quellix::history::htmlReport("qc.sqlite", m.rows, m.recordings, {});
  EXPECT_EQ(page.find("class=\"charts\""), std::string::npos);
  EXPECT_EQ(page.find("class=\"flag\""), std::string::npos);
  EXPECT_NE(page.find("week 4"), std::string::npos);
}

}  // namespace
