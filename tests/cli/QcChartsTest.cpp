// qc's control charts on a history recorded from generated spectra of
// chosen FWHM, one a week: a step, a run on one side and pure noise, the
// flags in the table, JSON, CSV and trend, and the baselines refused.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "support/ScratchFolder.hpp"
#include "support/ToolRun.hpp"

namespace {

using Json = nlohmann::ordered_json;
using quellix::testing::runTool;
using quellix::testing::slurp;
using Outcome = quellix::testing::ToolOutcome;

class QcCharts : public ::testing::Test {
 protected:
  static constexpr int kWeeks = 28;

  // 28 weekly spectra from 2024-01-01 at 130 eV, each of its own seed,
  // recorded in one history; the charts' cases change the figures after.
  void SetUp() override {
    const std::string script = path("weekly.py");
    std::ofstream(script)
        << "import datetime, re, runpy, sys\n"
           "main = runpy.run_path(sys.argv[1])['main']\n"
           "for week in range(int(sys.argv[3])):\n"
           "    name = '%s/w%02d.msa' % (sys.argv[2], week)\n"
           "    main(['--single', name, '--seed', str(week + 1), '--fwhm', '130'])\n"
           "    day = datetime.date(2024, 1, 1) + datetime.timedelta(weeks=week)\n"
           "    text = open(name).read()\n"
           "    text = re.sub(r'(?m)^#DATE(\\s*):.*$', lambda m: '#DATE' + m.group(1) + ': ' +\n"
           "                  day.strftime('%d-%b-%Y').upper(), text)\n"
           "    open(name, 'w').write(text)\n";
    ASSERT_EQ(std::system(("\"" + std::string(QUELLIX_PYTHON3) + "\" " + script + " " +
                           QUELLIX_SOURCE_DIR + "/tools/make_niox_spectrum.py " + dir_.string() +
                           " " + std::to_string(kWeeks))
                              .c_str()),
              0);
    std::string files;
    for (int w = 0; w < kWeeks; ++w) files += " " + path("w" + twoDigits(w) + ".msa");
    const Outcome r = run("niox" + files + " --resolution --record " + db());
    ASSERT_EQ(r.status, 0) << r.err;
  }

  static std::string twoDigits(int n) { return (n < 10 ? "0" : "") + std::to_string(n); }
  std::string db() const { return path("qc.sqlite"); }
  std::string path(const std::string &name) const { return (dir_ / name).string(); }
  Outcome run(const std::string &arguments) const { return runTool(arguments, dir_); }

  void exec(const std::string &sql) const {
    sqlite3 *handle = nullptr;
    ASSERT_EQ(sqlite3_open(db().c_str(), &handle), SQLITE_OK);
    char *message = nullptr;
    EXPECT_EQ(sqlite3_exec(handle, sql.c_str(), nullptr, nullptr, &message), SQLITE_OK)
        << (message ? message : "");
    sqlite3_free(message);
    sqlite3_close(handle);
  }
  // The FWHM of the evaluation of week `week`.
  void setFwhm(int week, const std::string &value) const {
    exec("UPDATE evaluations SET energyResolution_fwhmMnKa_eV = " + value + " WHERE file LIKE '%w" +
         twoDigits(week) + ".msa'");
  }

  const quellix::testing::ScratchFolder scratch_{"qc-charts"};
  const std::filesystem::path &dir_ = scratch_.path();
};

TEST_F(QcCharts, PureNoiseBreaksNoRuleAndAStepBreaksRuleOneOnTheLatest) {
  const std::string chart = "qc " + db() + " --baseline 20 --chart fwhmMnKa_eV";
  Outcome r = run(chart + " --json");
  ASSERT_EQ(r.status, 0) << r.err;
  Json out = Json::parse(r.out);
  ASSERT_EQ(out["evaluations"].size(), static_cast<std::size_t>(kWeeks));
  const Json &figure = out["charts"][0]["figures"][0];
  EXPECT_EQ(figure["figure"], "energyResolution.fwhmMnKa_eV");
  EXPECT_EQ(out["charts"][0]["baselineEvaluations"], 20);
  double mean = 0.0;
  for (int w = 0; w < 20; ++w)
    mean += out["evaluations"][w]["energyResolution"]["fwhmMnKa_eV"].get<double>() / 20.0;
  EXPECT_NEAR(figure["mean"].get<double>(), mean, 1e-9);
  EXPECT_GT(figure["sigma"].get<double>(), 0.0);
  EXPECT_LT(figure["sigma"].get<double>(), 2.0);
  EXPECT_TRUE(figure["flags"].empty()) << figure;
  // No drift in the noise: within three standard errors of none.
  EXPECT_LT(std::fabs(figure["drift_per30days"].get<double>()),
            3.0 * figure["driftStandardError_per30days"].get<double>())
      << figure;

  // The latest evaluation far wider.
  setFwhm(kWeeks - 1, "150");
  r = run(chart);
  EXPECT_EQ(r.status, 3) << r.err;
  EXPECT_NE(r.err.find("rule broken: " + path("w27.msa") +
                       ": energyResolution.fwhmMnKa_eV = 150, rule 1: one point beyond 3 sigma"),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.out.find("rules broken"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("FWHM Mn (eV) 1"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("per 30 days"), std::string::npos) << r.out;
  out = Json::parse(run(chart + " --json").out);
  EXPECT_EQ(out["evaluations"][kWeeks - 1]["rules"][0]["rule"], 1);
  EXPECT_FALSE(out["evaluations"][kWeeks - 2].contains("rules"));
  ASSERT_EQ(run(chart + " --csv " + path("qc.csv")).status, 3);
  const std::string csv = slurp(path("qc.csv"));
  EXPECT_EQ(csv.substr(csv.find('\n') - 6, 6), ",rules");
  EXPECT_NE(csv.find(",energyResolution.fwhmMnKa_eV 1\n"), std::string::npos) << csv;
  // Not checked without a limit or --chart; a limit checks it too.
  EXPECT_EQ(run("qc " + db() + " --baseline 20").status, 0);
  EXPECT_EQ(run("qc " + db() + " --baseline 20 --limit 'fwhmMnKa_eV <= 150'").status, 3);
  // Without a baseline, as before.
  EXPECT_EQ(run("qc " + db() + " --limit 'fwhmMnKa_eV <= 150'").status, 0);
}

TEST_F(QcCharts, ARunOnOneSideFlagsAndFailsOnlyWithAllRules) {
  // Baseline: 129.5 and 130.5 in turn, sigma 1/1.128 = 0.89; then 130.4,
  // within 1 sigma above, seven times and the last below.
  for (int w = 0; w < 20; ++w) setFwhm(w, w % 2 ? "130.5" : "129.5");
  for (int w = 20; w < kWeeks; ++w) setFwhm(w, w + 1 < kWeeks ? "130.4" : "129.0");
  const std::string chart = "qc " + db() + " --baseline 20 --chart fwhmMnKa_eV";
  Json out = Json::parse(run(chart + " --json").out);
  EXPECT_NEAR(out["charts"][0]["figures"][0]["sigma"].get<double>(), 1.0 / 1.128, 1e-9);
  EXPECT_TRUE(out["charts"][0]["figures"][0]["flags"].empty()) << out["charts"];
  // The eighth above: eight in a row.
  setFwhm(kWeeks - 1, "130.4");
  const Outcome flagged = run(chart + " --json");
  EXPECT_EQ(flagged.status, 0) << flagged.err;
  out = Json::parse(flagged.out);
  ASSERT_EQ(out["charts"][0]["figures"][0]["flags"].size(), 1u) << out["charts"];
  EXPECT_EQ(out["charts"][0]["figures"][0]["flags"][0]["rule"], 4);
  EXPECT_EQ(out["evaluations"].back()["rules"][0]["rule"], 4);
  const Outcome all = run(chart + " --rules all");
  EXPECT_EQ(all.status, 3);
  EXPECT_NE(all.err.find("rule 4: eight in a row on one side"), std::string::npos) << all.err;
  // The drift of a run that starts after the baseline is upwards.
  EXPECT_GT(out["charts"][0]["figures"][0]["drift_per30days"].get<double>(), 0.0);
}

TEST_F(QcCharts, TheTrendDrawsBandsRingsAndEdgeArrowsPerDetector) {
  setFwhm(kWeeks - 1, "150");
  setFwhm(kWeeks - 2, "1e999");  // Infinity
  exec("UPDATE evaluations SET detector = 'A'");
  exec("UPDATE evaluations SET detector = 'B & <b>' WHERE file LIKE '%w0_.msa'");
  // Ten of B's, fewer than a baseline.
  Outcome r = run("qc " + db() + " --baseline 20 --chart fwhmMnKa_eV");
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("detector B & <b> has only 10 dated evaluations"), std::string::npos)
      << r.err;
  exec("UPDATE evaluations SET detector = 'A'");
  r = run("qc " + db() + " --baseline 20 --chart fwhmMnKa_eV --trend " + path("t.svg"));
  EXPECT_EQ(r.status, 3) << r.err;
  const std::string svg = slurp(path("t.svg"));
  EXPECT_NE(svg.find("class=\"band\""), std::string::npos);
  EXPECT_NE(svg.find("<title>rule 1: one point beyond 3 sigma"), std::string::npos);
  EXPECT_NE(svg.find("<title>energyResolution.fwhmMnKa_eV = Infinity</title>"), std::string::npos)
      << svg;
  // One panel a figure: the FWHM's other methods are panels of their own.
  EXPECT_NE(svg.find("from the measured Ni K\xce\xb1 width</tspan>"), std::string::npos);

  exec("UPDATE evaluations SET detector = 'B & <b>' WHERE file LIKE '%w0_.msa'");
  ASSERT_EQ(run("qc " + db() + " --trend " + path("d.svg") + " --by-detector").status, 0);
  const std::string byDetector = slurp(path("d.svg"));
  EXPECT_NE(byDetector.find(">Detector A</text>"), std::string::npos);
  EXPECT_NE(byDetector.find(">Detector B &amp; &lt;b&gt;</text>"), std::string::npos);
  ASSERT_EQ(run("qc " + db() + " --trend " + path("l.svg")).status, 0);
  EXPECT_NE(slurp(path("l.svg")).find(">B &amp; &lt;b&gt;</text>"), std::string::npos);
}

TEST_F(QcCharts, BaselinesThatCannotBeSetAreUsageErrors) {
  for (const char *bad :
       {"--baseline 19", "--baseline 29", "--baseline-until 2024-13-45",
        "--baseline-until 2024-03-01", "--baseline 20 --baseline-until 2024-06-01",
        "--baseline 20 --chart nosuch", "--baseline 20 --rules some"}) {
    const Outcome r = run("qc " + db() + " " + bad);
    EXPECT_EQ(r.status, 2) << bad << "\n" << r.err;
  }
  // Up to 2024-05-13, the 20th Monday, inclusive.
  const Outcome r = run("qc " + db() + " --baseline-until 2024-05-13 --chart fwhmMnKa_eV --json");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(Json::parse(r.out)["charts"][0]["baselineEvaluations"], 20);
}

}  // namespace
