// The tool's results of a bundled spectrum cut short: the analyses whose
// windows it no longer spans hold their case as the error, in the JSON,
// in the limits and in the QC history.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

#include "support/ScratchFolder.hpp"
#include "support/ToolRun.hpp"

namespace {

using Json = nlohmann::ordered_json;

using Outcome = quellix::testing::ToolOutcome;
using quellix::testing::runTool;
using quellix::testing::slurp;

class NiOxTool : public ::testing::Test {
 protected:
  Outcome run(const std::string &arguments) const { return runTool(arguments, dir_); }

  // The good detector's bundled spectrum (five values a line, 10 eV from
  // 0) with its first `channels` channels only.
  std::string cut(int channels) const {
    std::istringstream lines(slurp(std::string(QUELLIX_SOURCE_DIR) + "/examples/niox_good.msa"));
    std::string text, line;
    int values = -1;  // -1 in the header
    while (std::getline(lines, line)) {
      if (line.rfind("#NPOINTS", 0) == 0) line = "#NPOINTS     : " + std::to_string(channels);
      if (values >= 0 && line[0] != '#') {
        if (values >= channels) continue;
        values += 5;
      }
      if (line.rfind("#SPECTRUM", 0) == 0) values = 0;
      text += line + "\n";
    }
    return scratch_.write("cut_" + std::to_string(channels) + ".msa", text);
  }

  const quellix::testing::ScratchFolder scratch_{"niox-tool"};
  const std::filesystem::path &dir_ = scratch_.path();
};

const char *const kNiKCases[] = {"fioriPB", "totalPB", "solidAngle"};

TEST_F(NiOxTool, AnAnalysisTheCutSpectrumDoesNotSpanHoldsItsCase) {
  // Cut at 18.5 keV: the hole count alone.
  Outcome r = run("niox " + cut(1850) + " --all --thickness 50 --json");
  ASSERT_EQ(r.status, 0) << r.err;
  Json o = Json::parse(r.out).at(0);
  EXPECT_EQ(o["inverseHoleCount"],
            (Json{{"error",
                   "The spectrum covers 0.000 to 18.490 keV; the inverse hole count needs 6.5 to "
                   "18.9 keV"}}));
  EXPECT_TRUE(o["energyResolution"].contains("fwhmMnKa_eV")) << o.dump();
  for (const char *analysis : kNiKCases)
    EXPECT_FALSE(o[analysis].contains("error")) << analysis << ": " << o[analysis].dump();

  // Cut inside the fit window: every analysis.
  const std::string shortest = cut(750);
  r = run("niox " + shortest + " --all --thickness 50 --json");
  ASSERT_EQ(r.status, 0) << r.err;
  o = Json::parse(r.out).at(0);
  const std::string covers = "The spectrum covers 0.000 to 7.490 keV; ";
  EXPECT_EQ(o["energyResolution"],
            (Json{{"error", covers + "the energy resolution needs 7.08 to 7.88 keV"}}));
  EXPECT_EQ(o["inverseHoleCount"],
            (Json{{"error", covers + "the inverse hole count needs 6.5 to 18.9 keV"}}));
  EXPECT_EQ(o["fioriPB"], (Json{{"error", covers + "the Fiori P/B ratio needs 6.5 to 9.2 keV"}}));
  EXPECT_EQ(o["totalPB"], (Json{{"error", covers + "the total P/B ratio needs 6.5 to 9.2 keV"}}));
  EXPECT_EQ(o["solidAngle"], (Json{{"error", covers + "the solid angle needs 6.5 to 9.2 keV"}}));

  // The history keeps the cases of the analyses it has an error column for.
  const std::string db = (dir_ / "qc.sqlite").string();
  r = run("niox " + shortest + " --all --thickness 50 --record " + db);
  ASSERT_EQ(r.status, 0) << r.err;
  r = run("qc " + db + " --json");
  ASSERT_EQ(r.status, 0) << r.err;
  const Json row = Json::parse(r.out).at(0);
  EXPECT_EQ(row["energyResolution"], o["energyResolution"]);
  EXPECT_EQ(row["solidAngle"], o["solidAngle"]);
}

// Cut below the Mo K windows the hole count used to be infinite and pass
// a lower limit; now no figure passes it.
TEST_F(NiOxTool, ALimitOnAnAnalysisTheSpectrumDoesNotSpanFails) {
  const std::string file = cut(1500);
  const Outcome r =
      run("niox " + file + " --hole-count --json --limit \"inverseHoleCount.value >= 100\"");
  EXPECT_EQ(r.status, 3) << r.err;
  EXPECT_NE(r.err.find("limit failed: " + file + ": inverseHoleCount.value = none, limit >= 100"),
            std::string::npos)
      << r.err;
  const Json limit = Json::parse(r.out).at(0).at("limits").at(0);
  EXPECT_EQ(limit["value"], nullptr);
  EXPECT_EQ(limit["pass"], false);
}

}  // namespace
