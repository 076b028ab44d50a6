// A QC history of several detectors: recording facts, detectors kept apart
// with each one's latest evaluation checked, evaluations told apart by
// their identity, retired rows, and the command line's refusals.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/ScratchFolder.hpp"
#include "support/ToolRun.hpp"

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using Outcome = quellix::testing::ToolOutcome;
using quellix::testing::example;
using quellix::testing::runTool;
using quellix::testing::slurp;

class QcDetectors : public ::testing::Test {
 protected:
  Outcome run(const std::string &arguments) const { return runTool(arguments, dir_); }
  Json json(const std::string &arguments) const {
    const Outcome r = run(arguments + " --json");
    EXPECT_EQ(r.status, 0) << arguments << "\n" << r.err;
    return Json::parse(r.out.empty() ? "null" : r.out);
  }
  std::string path(const std::string &name) const { return (dir_ / name).string(); }
  // A copy of a bundled spectrum with one header line replaced.
  std::string edited(const std::string &from, const std::string &name, const std::string &line,
                     const std::string &replacement) const {
    std::string text = slurp(example(from));
    const std::size_t at = text.find(line);
    EXPECT_NE(at, std::string::npos) << line;
    text.replace(at, text.find('\n', at) - at, replacement);
    std::ofstream(path(name), std::ios::binary) << text;
    return path(name);
  }
  static std::vector<std::string> column(const Json &rows, const char *key) {
    std::vector<std::string> values;
    for (const Json &row : rows)
      values.push_back(row[key].is_string() ? row[key].get<std::string>()
                       : row[key].is_null() ? "null"
                                            : row[key].dump());
    return values;
  }

  const quellix::testing::ScratchFolder scratch_{"qc-detectors"};
  const fs::path &dir_ = scratch_.path();
};

TEST_F(QcDetectors, DetectorsAreKeptApartAndEachOnesLatestIsChecked) {
  const std::string db = path("qc.sqlite");
  // Detector B's poor spectrum (11:40) is its latest; detector A's latest
  // is line_1 (14:13), the latest of the whole history, which passes.
  Outcome r = run("niox " + example("niox_good.msa") + " --resolution --record " + db +
                  " --detector A --microscope M1 --operator ann --note weekly");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err.find("--detector"), std::string::npos) << r.err;
  r = run("niox " + example("niox_poor.msa") + " --resolution --record " + db + " --detector B");
  ASSERT_EQ(r.status, 0) << r.err;
  r = run("niox " + example("series/line_1.msa") + " --resolution --record " + db +
          " --detector A --microscope M2");
  ASSERT_EQ(r.status, 0) << r.err;

  const Json rows = json("qc " + db);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(column(rows, "detector"), (std::vector<std::string>{"A", "B", "A"}));
  EXPECT_EQ(column(rows, "microscope"), (std::vector<std::string>{"M1", "null", "M2"}));
  EXPECT_EQ(column(rows, "operator"), (std::vector<std::string>{"ann", "null", "null"}));
  EXPECT_EQ(column(rows, "note"), (std::vector<std::string>{"weekly", "null", "null"}));
  EXPECT_EQ(column(rows, "detectorType"), (std::vector<std::string>(3, "SIUTW")));

  EXPECT_EQ(column(json("qc " + db + " --detector B"), "name"),
            (std::vector<std::string>{"niox_poor"}));
  EXPECT_EQ(column(json("qc " + db + " --detector A --microscope M2"), "name"),
            (std::vector<std::string>{"line_1"}));
  const Outcome table = run("qc " + db);
  ASSERT_EQ(table.status, 0) << table.err;
  EXPECT_NE(table.out.find("detector"), std::string::npos) << table.out;
  EXPECT_NE(table.out.find("  B  "), std::string::npos) << table.out;

  // Each detector's latest is checked: B's fails, A's passes.
  r = run("qc " + db + " --limit 'fwhmMnKa_eV <= 140'");
  EXPECT_EQ(r.status, 3) << r.err;
  EXPECT_NE(r.err.find("niox_poor.msa"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("line_1.msa"), std::string::npos) << r.err;
  EXPECT_EQ(run("qc " + db + " --detector A --limit 'fwhmMnKa_eV <= 140'").status, 0);
  const Json checked = Json::parse(run("qc " + db + " --json --limit 'fwhmMnKa_eV <= 140'").out);
  EXPECT_FALSE(checked[0].contains("limits"));  // A's older one
  EXPECT_EQ(checked[1]["limits"][0]["pass"], false);
  EXPECT_EQ(checked[2]["limits"][0]["pass"], true);

  // No detector named: shown as unnamed, and the recorder is told how.
  r = run("niox " + example("series/line_2.msa") + " --resolution --record " + db);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("note: " + db + ": recorded without a detector"), std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("--detector NAME"), std::string::npos) << r.err;
  EXPECT_NE(run("qc " + db).out.find("unnamed"), std::string::npos);
  EXPECT_EQ(column(json("qc " + db + " --detector unnamed"), "name"),
            (std::vector<std::string>{"line_2"}));
}

TEST_F(QcDetectors, EvaluationsAreToldApartByTheirIdentityAndRepeatsAreSaid) {
  const std::string db = path("qc.sqlite");
  const std::string first = edited("niox_good.msa", "week.msa", "#TIME", "#TIME        : 10:15");
  const std::string record = " --resolution --record " + db + " --detector A";
  ASSERT_EQ(run("niox " + first + record).status, 0);
  // The same again: not added, and said.
  Outcome r = run("niox " + first + record);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("note: " + first + ": already recorded as evaluation 1"), std::string::npos)
      << r.err;
  // The same spectrum under another name is the same evaluation, and said.
  fs::copy_file(first, path("renamed.msa"));
  r = run("niox " + path("renamed.msa") + record);
  EXPECT_NE(r.err.find("renamed.msa: already recorded as evaluation 1"), std::string::npos)
      << r.err;
  // A mended acquisition time, another detector or another microscope is
  // another evaluation.
  const std::string mended = edited("niox_good.msa", "mended.msa", "#TIME", "#TIME        : 10:16");
  ASSERT_EQ(run("niox " + mended + record).status, 0);
  ASSERT_EQ(run("niox " + first + " --resolution --record " + db + " --detector B").status, 0);
  ASSERT_EQ(run("niox " + first + record + " --microscope M9").status, 0);
  // Undated spectra are told apart too.
  const std::string undated = edited("niox_good.msa", "undated.msa", "#TIME", "#TIME        :");
  ASSERT_EQ(run("niox " + undated + record).status, 0);
  r = run("niox " + undated + record);
  EXPECT_NE(r.err.find("undated.msa: already recorded as evaluation 5"), std::string::npos)
      << r.err;
  Json rows = json("qc " + db);
  ASSERT_EQ(rows.size(), 5u);
  std::vector<std::string> identities = column(rows, "identity");
  std::sort(identities.begin(), identities.end());
  EXPECT_EQ(std::unique(identities.begin(), identities.end()), identities.end());

  // A wrong row is retired: kept, out of the table and the limits.
  r = run("qc " + db + " --retire 2 --reason 'wrong time'");
  ASSERT_EQ(r.status, 0) << r.err;
  rows = json("qc " + db);
  EXPECT_EQ(rows.size(), 4u);
  for (const Json &row : rows) EXPECT_NE(row["id"], 2);
  rows = json("qc " + db + " --with-retired");
  ASSERT_EQ(rows.size(), 5u);
  bool seen = false;
  for (const Json &row : rows) {
    if (row["id"] != 2) {
      EXPECT_TRUE(row["retired"].is_null());
      continue;
    }
    seen = true;
    EXPECT_EQ(row["retired"]["reason"], "wrong time");
    EXPECT_TRUE(row["retired"]["at"].is_string());
  }
  EXPECT_TRUE(seen);
  EXPECT_NE(run("qc " + db + " --with-retired").out.find("(retired)"), std::string::npos);
  // Re-recording a retired evaluation does not bring it back.
  r = run("niox " + mended + record);
  EXPECT_NE(r.err.find("already recorded as evaluation 2"), std::string::npos) << r.err;
  EXPECT_EQ(json("qc " + db).size(), 4u);

  const struct {
    std::string arguments;
    std::string inError;
  } refused[] = {
      {"--retire 2 --reason again", "retired already"},
      {"--retire 99 --reason x", "no evaluation 99"},
      {"--retire 3", "--reason"},
      {"--reason why", "--retire"},
  };
  for (const auto &c : refused) {
    r = run("qc " + db + " " + c.arguments);
    EXPECT_EQ(r.status, 2) << c.arguments;
    EXPECT_NE(r.err.find(c.inError), std::string::npos) << c.arguments << "\n" << r.err;
  }
  // Retiring never creates a history.
  EXPECT_EQ(run("qc " + path("none.sqlite") + " --retire 1 --reason x").status, 2);
  EXPECT_FALSE(fs::exists(path("none.sqlite")));
}

TEST_F(QcDetectors, TheCommandLineRefusesWhatItCannotUse) {
  const std::string good = example("niox_good.msa");
  const std::string db = path("qc.sqlite");
  ASSERT_EQ(run("niox " + good + " --resolution --record " + db).status, 0);
  const struct {
    std::string arguments;
    std::string inError;
  } refused[] = {
      {"qc " + db + " --since 2024-13-45", "--since 2024-13-45"},
      {"qc " + db + " --since 2023-02-29", "--since"},
      {"qc " + db + " --since 2024-03-14T24:00:00", "--since"},
      {"qc " + db + " --since yesterday", "--since"},
      {"niox " + good + " --solid-angle --thickness -5", "--thickness -5"},
      {"niox " + good + " --solid-angle --thickness 0", "--thickness"},
      {"niox " + good + " --solid-angle --thickness nan", "--thickness"},
      {"niox " + good + " --solid-angle --thickness inf", "--thickness"},
      {"niox " + good + " --resolution --detector A", "--record"},
  };
  for (const auto &c : refused) {
    const Outcome r = run(c.arguments);
    EXPECT_EQ(r.status, 2) << c.arguments << "\n" << r.out;
    EXPECT_NE(r.err.find(c.inError), std::string::npos) << c.arguments << "\n" << r.err;
  }
  EXPECT_EQ(run("qc " + db + " --since 2024-02-29").status, 0);

  // A history that cannot be used fails before any report is printed.
  std::ofstream(path("notadb")) << "not a database\n";
  const Outcome r = run("niox " + good + " " + good + " --resolution --record " + path("notadb"));
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("notadb"), std::string::npos) << r.err;
  // Nothing to record makes no history.
  EXPECT_EQ(run("niox /no/such.msa --resolution --record " + path("new.sqlite")).status, 1);
  EXPECT_FALSE(fs::exists(path("new.sqlite")));
}

TEST_F(QcDetectors, TheCsvOfTheHistoryHoldsTheErrorTexts) {
  const std::string db = path("qc.sqlite");
  const std::string wrong =
      edited("niox_good.msa", "wrong.msa", "#BEAMKV-kV", "#BEAMKV-kV   : 150.0");
  ASSERT_EQ(run("niox " + wrong + " --all --thickness 50 --record " + db).status, 0);
  const Json rows = json("qc " + db);
  ASSERT_EQ(rows.size(), 1u);
  ASSERT_TRUE(rows[0]["solidAngle"].contains("error")) << rows[0].dump();
  ASSERT_EQ(run("qc " + db + " --csv " + path("qc.csv")).status, 0);
  const std::string csv = slurp(path("qc.csv"));
  const std::string header = csv.substr(0, csv.find('\n'));
  EXPECT_NE(header.find(",solidAngle_error,"), std::string::npos) << header;
  const std::string text = rows[0]["solidAngle"]["error"].get<std::string>();
  EXPECT_NE(csv.find(text.substr(0, 20)), std::string::npos) << csv;
}

}  // namespace
