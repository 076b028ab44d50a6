// The NiOx figures' uncertainties against the scatter of repeat spectra,
// the QC history's migrations, the Fiori ratio per 10 eV where files are
// compared, the trend's panels, and acquisition dates.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/wait.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "support/HistoryQuery.hpp"
#include "support/ScratchFolder.hpp"
#include "support/ToolRun.hpp"

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

using Outcome = quellix::testing::ToolOutcome;
using quellix::testing::example;
using quellix::testing::format;
using quellix::testing::runTool;
using quellix::testing::slurp;

// The history's table as version 1 released it.
constexpr const char *kVersion1Schema =
    "CREATE TABLE evaluations (id INTEGER PRIMARY KEY, recorded TEXT NOT NULL, file TEXT NOT "
    "NULL, name TEXT NOT NULL, spectrum_hash TEXT NOT NULL, inputs TEXT NOT NULL, analyses TEXT "
    "NOT NULL, acquired TEXT, microscope TEXT, detector TEXT, thickness_nm REAL, "
    "energyResolution_error TEXT, solidAngle_error TEXT, energyResolution_peakHeight_counts REAL, "
    "energyResolution_peakPosition_keV REAL, energyResolution_sigma_eV REAL, "
    "energyResolution_fwhmNiKa_eV REAL, energyResolution_fwtmNiKa_eV REAL, "
    "energyResolution_fwhmMnKa_eV REAL, energyResolution_fwhmMnKaFano_eV REAL, "
    "energyResolution_fwhmNiKaMeasured_eV REAL, energyResolution_fwtmNiKaMeasured_eV REAL, "
    "inverseHoleCount_value REAL, inverseHoleCount_errors_0 REAL, inverseHoleCount_errors_1 REAL, "
    "inverseHoleCount_errors_2 REAL, inverseHoleCount_niK_gross REAL, "
    "inverseHoleCount_niK_background REAL, inverseHoleCount_niK_net REAL, "
    "inverseHoleCount_moK_gross REAL, inverseHoleCount_moK_background REAL, "
    "inverseHoleCount_moK_net REAL, fioriPB_value REAL, fioriPB_errors_0 REAL, fioriPB_errors_1 "
    "REAL, fioriPB_errors_2 REAL, fioriPB_per10eV REAL, fioriPB_niK_gross REAL, "
    "fioriPB_niK_background REAL, fioriPB_niK_net REAL, totalPB_value REAL, totalPB_errors_0 "
    "REAL, totalPB_errors_1 REAL, totalPB_errors_2 REAL, totalPB_niK_gross REAL, "
    "totalPB_niK_background REAL, totalPB_niK_net REAL, solidAngle_value_sr REAL, "
    "solidAngle_errors_sr_0 REAL, solidAngle_errors_sr_1 REAL, solidAngle_errors_sr_2 REAL, "
    "solidAngle_niK_gross REAL, solidAngle_niK_background REAL, solidAngle_niK_net REAL, "
    "solidAngle_thickness_nm REAL, solidAngle_liveTime_s REAL, solidAngle_probeCurrent_nA REAL, "
    "solidAngle_voltage_kV REAL, solidAngle_tilt_deg_0 REAL, solidAngle_tilt_deg_1 REAL, UNIQUE "
    "(spectrum_hash, inputs)); CREATE INDEX evaluations_acquired ON evaluations (acquired); "
    "PRAGMA user_version = 1;";

class QcRecords : public ::testing::Test {
 protected:
  Outcome run(const std::string &arguments) const { return runTool(arguments, dir_); }
  Json json(const std::string &arguments) const {
    const Outcome r = run(arguments + " --json");
    EXPECT_EQ(r.status, 0) << arguments << "\n" << r.err;
    return Json::parse(r.out);
  }
  std::string path(const std::string &name) const { return (dir_ / name).string(); }

  // Runs `sql` on the database, made when missing.
  static void exec(const std::string &db, const std::string &sql) {
    quellix::testing::executeOnHistory(db, sql);
  }
  static std::vector<std::vector<std::string>> query(const std::string &db,
                                                     const std::string &sql) {
    return quellix::testing::queryHistory(db, sql);
  }
  static std::string one(const std::string &db, const std::string &sql) {
    const auto rows = query(db, sql);
    return rows.empty() || rows[0].empty() ? "<no row>" : rows[0][0];
  }
  // Column names and types, in order.
  static std::vector<std::vector<std::string>> columns(const std::string &db) {
    return query(db, "SELECT name, type FROM pragma_table_info('evaluations')");
  }
  // Everything a history holds, as text.
  static std::string dump(const std::string &db) {
    std::string text = one(db, "PRAGMA user_version") + "\n";
    for (const auto &c : columns(db)) text += c[0] + " " + c[1] + "\n";
    for (const auto &row : query(db, "SELECT * FROM evaluations ORDER BY id")) {
      for (const std::string &cell : row) text += cell + "|";
      text += "\n";
    }
    return text;
  }

  const quellix::testing::ScratchFolder scratch_{"qc-records"};
  const fs::path &dir_ = scratch_.path();
};

// The bundled good spectrum with header lines replaced: each of `values`
// is a keyword ("#DATE") and the value its line is to hold.
std::string withHeader(const std::vector<std::pair<std::string, std::string>> &values) {
  std::istringstream lines(slurp(example("niox_good.msa")));
  std::string text, line;
  while (std::getline(lines, line)) {
    for (const auto &[keyword, value] : values) {
      if (line.compare(0, keyword.size(), keyword) == 0 && line[keyword.size()] == ' ')
        line = line.substr(0, 15) + value;
    }
    text += line + "\n";
  }
  return text;
}

// The same spectrum in 20 eV channels: each pair of channels summed.
std::string inTwentyEvChannels() {
  std::istringstream lines(
      withHeader({{"#NPOINTS", "1024"}, {"#NCOLUMNS", "1"}, {"#XPERCHAN", "20.0"}}));
  std::string text, line;
  std::vector<long> counts;
  bool data = false;
  while (std::getline(lines, line)) {
    if (line.rfind("#ENDOFDATA", 0) == 0) {
      for (std::size_t i = 0; i + 1 < counts.size(); i += 2)
        text += std::to_string(counts[i] + counts[i + 1]) + "\n";
      data = false;
    }
    if (!data) {
      text += line + "\n";
      data = line.rfind("#SPECTRUM", 0) == 0;
      continue;
    }
    std::replace(line.begin(), line.end(), ',', ' ');
    std::istringstream values(line);
    for (long v; values >> v;) counts.push_back(v);
  }
  return text;
}

double mean(const std::vector<double> &x) {
  double sum = 0.0;
  for (const double v : x) sum += v;
  return sum / static_cast<double>(x.size());
}

double standardDeviation(const std::vector<double> &x) {
  const double m = mean(x);
  double sum = 0.0;
  for (const double v : x) sum += (v - m) * (v - m);
  return std::sqrt(sum / static_cast<double>(x.size() - 1));
}

TEST_F(QcRecords, UncertaintiesMatchTheScatterOfRepeatSpectra) {
  if (std::string(QUELLIX_PYTHON3).empty()) GTEST_SKIP() << "python3 not found";
  constexpr int kSeeds = 200;
  // One interpreter per quarter of the seeds, run at once.
  const std::string script =
      scratch_.write("make.py",
                     "import runpy, sys\n"
                     "main = runpy.run_path(sys.argv[1])['main']\n"
                     "for seed in range(int(sys.argv[3]), int(sys.argv[4])):\n"
                     "    main(['--single', '%s/r%d.msa' % "
                     "(sys.argv[2], seed), '--seed', str(seed)])\n");
  std::string command;
  for (int part = 0; part < 4; ++part)
    command += std::string("\"") + QUELLIX_PYTHON3 + "\" " + script + " " + QUELLIX_SOURCE_DIR +
               "/tools/make_niox_spectrum.py " + dir_.string() + " " +
               std::to_string(1 + part * kSeeds / 4) + " " +
               std::to_string(1 + (part + 1) * kSeeds / 4) + " & ";
  ASSERT_EQ(std::system((command + "wait").c_str()), 0);
  std::string files;
  for (int seed = 1; seed <= kSeeds; ++seed) {
    const std::string file = path("r" + std::to_string(seed) + ".msa");
    ASSERT_TRUE(fs::file_size(file) > 0) << file;
    files += " " + file;
  }
  const Json objects =
      json("niox" + files + " --hole-count --fiori --total --solid-angle --thickness 50");
  ASSERT_EQ(objects.size(), static_cast<std::size_t>(kSeeds));

  const struct {
    const char *object;  // its path in the file's object
    const char *value;
    const char *uncertainty;
  } figures[] = {
      {"/inverseHoleCount", "value", "uncertainty"},
      {"/inverseHoleCount/niK", "net", "netUncertainty"},
      {"/inverseHoleCount/moK", "net", "netUncertainty"},
      {"/fioriPB", "value", "uncertainty"},
      {"/totalPB", "value", "uncertainty"},
      {"/solidAngle", "value_sr", "uncertainty_sr"},
  };
  for (const auto &f : figures) {
    std::vector<double> values, uncertainties;
    for (const Json &o : objects) {
      const Json &at = o.at(Json::json_pointer(f.object));
      values.push_back(at.at(f.value).get<double>());
      uncertainties.push_back(at.at(f.uncertainty).get<double>());
    }
    // 200 draws give the scatter to about 5 %.
    EXPECT_NEAR(standardDeviation(values) / mean(uncertainties), 1.0, 0.2)
        << f.object << "/" << f.value << ": scatter " << standardDeviation(values)
        << ", mean uncertainty " << mean(uncertainties);
  }
}

// A history written by version 1 of the schema, with one row.
std::string versionOneHistory(const std::string &db) {
  sqlite3 *handle = nullptr;
  sqlite3_open(db.c_str(), &handle);
  const std::string sql =
      std::string(kVersion1Schema) +
      "INSERT INTO evaluations (recorded, file, name, spectrum_hash, inputs, analyses, acquired, "
      "energyResolution_fwhmMnKa_eV, fioriPB_value, fioriPB_per10eV, fioriPB_errors_0) VALUES "
      "('2024-01-02T03:04:05Z', 'old.msa', 'old', '0123456789abcdef', "
      "'analyses=RF;thickness=none', 'RF', '2024-01-01T09:00:00', 133.5, 1900.0, 1900.0, 16.0);";
  EXPECT_EQ(sqlite3_exec(handle, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(handle);
  return db;
}

TEST_F(QcRecords, AVersionOneHistoryIsReadAsItIsAndUpgradedOnTheNextRecord) {
  const std::string db = versionOneHistory(path("v1.sqlite"));
  // Version 1 kept the tag's kind of detector, and an absent tag as "".
  exec(db, "UPDATE evaluations SET detector = 'SIUTW', microscope = ''");
  const std::string before = dump(db);
  // Read as it is: the figures it has no column for are absent.
  Json rows = json("qc " + db);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["energyResolution"]["fwhmMnKa_eV"], 133.5);
  EXPECT_EQ(rows[0]["energyResolution"]["sigma_eV"], "NaN");  // a null of version 1
  EXPECT_FALSE(rows[0]["energyResolution"].contains("fwhmMnKaFit_eV"));
  EXPECT_EQ(rows[0]["fioriPB"]["errors"][0], 16.0);
  EXPECT_FALSE(rows[0]["fioriPB"].contains("uncertainty"));
  EXPECT_FALSE(rows[0]["fioriPB"]["niK"].contains("netUncertainty"));
  EXPECT_FALSE(rows[0].contains("calibration"));
  const Outcome table = run("qc " + db);
  EXPECT_EQ(table.status, 0) << table.err;
  EXPECT_NE(table.out.find("1900.00"), std::string::npos) << table.out;
  EXPECT_EQ(dump(db), before);

  // The next record upgrades it, keeping its row, to the table a new
  // history has.
  const std::string record =
      "niox " + example("series/line_2.msa") + " --all --thickness 40 --record ";
  Outcome r = run(record + db);
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_EQ(run(record + path("new.sqlite")).status, 0);
  EXPECT_EQ(one(db, "PRAGMA user_version"), "3");
  EXPECT_EQ(columns(db), columns(path("new.sqlite")));
  const auto kept = query(db,
                          "SELECT name, fioriPB_value, energyResolution_fwhmMnKa_eV, "
                          "fioriPB_uncertainty, schema_version FROM evaluations ORDER BY id");
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[0], (std::vector<std::string>{"old", "1900.0", "133.5", "", ""}));
  EXPECT_EQ(kept[1][0], "line_2");
  EXPECT_NE(kept[1][3], "");
  EXPECT_EQ(kept[1][4], "3");
  // The old row got its identity, its kind of detector moved, and no name.
  EXPECT_EQ(query(db,
                  "SELECT length(identity), detector_type, detector IS NULL, microscope IS "
                  "NULL FROM evaluations WHERE name = 'old'"),
            (std::vector<std::vector<std::string>>{{"16", "SIUTW", "1", "1"}}));
  EXPECT_EQ(one(db, "SELECT count(*) FROM sqlite_schema WHERE name = 'evaluations_identity'"), "1");
  EXPECT_EQ(one(db, "SELECT count(DISTINCT identity) FROM evaluations"), "2");
  // Each row read as it was written.
  rows = json("qc " + db);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_FALSE(rows[0]["fioriPB"].contains("uncertainty"));
  const Json direct = json("niox " + example("series/line_2.msa") + " --all --thickness 40")[0];
  for (const char *analysis :
       {"energyResolution", "inverseHoleCount", "fioriPB", "totalPB", "solidAngle"})
    EXPECT_EQ(rows[1][analysis], direct[analysis]) << analysis;
}

TEST_F(QcRecords, AFailedUpgradeLeavesTheHistoryAsItWas) {
  // A column of version 2 there already: the upgrade fails late in its
  // migration, after other columns were added.
  const std::string db = versionOneHistory(path("v1.sqlite"));
  exec(db, "ALTER TABLE evaluations ADD COLUMN lowEnergy_niLToNiKa_value REAL");
  const std::string before = dump(db);
  Outcome r = run("niox " + example("niox_good.msa") + " --fiori --record " + db);
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find(db), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("cannot upgrade schema version 1 to 2: duplicate column"), std::string::npos)
      << r.err;
  EXPECT_EQ(dump(db), before);
  EXPECT_EQ(json("qc " + db).size(), 1u);

  // A version newer than this quellix knows is neither read nor written.
  const std::string newer = versionOneHistory(path("v99.sqlite"));
  exec(newer, "PRAGMA user_version = 99");
  const std::string untouched = dump(newer);
  for (const std::string &arguments :
       {"qc " + newer, "niox " + example("niox_good.msa") + " --fiori --record " + newer}) {
    r = run(arguments);
    EXPECT_EQ(r.status, 2) << arguments;
    EXPECT_NE(r.err.find(newer + " is a QC history of schema version 99"), std::string::npos)
        << r.err;
  }
  EXPECT_EQ(dump(newer), untouched);
  // Nor is a file that is no database.
  const std::string notes = scratch_.write("notes.txt", "someone's notes\n");
  r = run("qc " + notes);
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find(notes), std::string::npos) << r.err;
}

TEST_F(QcRecords, QcComparesFilesByTheFioriRatioPer10eV) {
  const std::string ten = example("niox_good.msa");
  const std::string twenty = scratch_.write("good_20eV.msa", inTwentyEvChannels());
  const std::string db = path("qc.sqlite");
  for (const std::string &file : {ten, twenty})
    ASSERT_EQ(run("niox " + file + " --fiori --record " + db).status, 0);
  const Json a = json("niox " + ten + " --fiori")[0]["fioriPB"];
  const Json b = json("niox " + twenty + " --fiori")[0]["fioriPB"];
  // Per channel, wider channels halve the ratio; per 10 eV they do not.
  EXPECT_LT(b["value"].get<double>(), 0.6 * a["value"].get<double>());
  EXPECT_NEAR(b["per10eV"].get<double>() / a["per10eV"].get<double>(), 1.0, 0.05);

  const Outcome table = run("qc " + db);
  ASSERT_EQ(table.status, 0) << table.err;
  EXPECT_NE(table.out.find("Fiori P/B (10 eV)"), std::string::npos) << table.out;
  std::istringstream lines(table.out);
  std::string heading, first, second;
  std::getline(lines, heading);
  std::getline(lines, first);
  std::getline(lines, second);
  EXPECT_NE(first.find(format("%.2f", a["per10eV"].get<double>())), std::string::npos) << first;
  EXPECT_NE(second.find(format("%.2f", b["per10eV"].get<double>())), std::string::npos) << second;

  ASSERT_EQ(run("qc " + db + " --csv " + path("qc.csv") + " --trend " + path("t.svg")).status, 0);
  const std::string csv = slurp(path("qc.csv"));
  const std::string header = csv.substr(0, csv.find('\n'));
  EXPECT_NE(header.find(",fioriPB_per10eV,"), std::string::npos) << header;
  EXPECT_EQ(header.find("fioriPB_value"), std::string::npos) << header;
  EXPECT_EQ(header.find("fioriPB_uncertainty"), std::string::npos) << header;
  EXPECT_NE(slurp(path("t.svg")).find("per 10 eV of background"), std::string::npos);
  // The JSON keeps the per-channel figure.
  EXPECT_EQ(json("qc " + db)[1]["fioriPB"]["value"], b["value"]);
}

TEST_F(QcRecords, TheTrendDrawsTheNewFiguresAndLeavesOutPanelsWithoutData) {
  const std::string db = path("qc.sqlite");
  for (const int k : {1, 2, 3})
    ASSERT_EQ(run("niox " + example("series/line_" + std::to_string(k) + ".msa") +
                  " --resolution --hole-count --fiori --total --solid-angle --thickness " +
                  std::to_string(20 * k) + " --record " + db)
                  .status,
              0);
  const std::string calibration = "Energy calibration offset (eV)";
  const std::string oxygen = "O K\xce\xb1 / Ni K\xce\xb1 (net counts)";
  const std::string nickelL = "Ni L / Ni K\xce\xb1 (net counts)";
  const std::string fit = "from the Ni K\xce\xb1 fit on its background";
  ASSERT_EQ(run("qc " + db + " --trend " + path("before.svg")).status, 0);
  std::string svg = slurp(path("before.svg"));
  EXPECT_NE(svg.find("Inverse hole count"), std::string::npos);
  // The resolution fit comes with the resolution; the data-only analyses
  // were not asked for.
  EXPECT_NE(svg.find(fit), std::string::npos);
  for (const std::string &title : {calibration, oxygen, nickelL})
    EXPECT_EQ(svg.find(title), std::string::npos) << title;

  // The figures other analyses write, as a recorder of this version keeps
  // them.
  exec(db,
       "UPDATE evaluations SET calibration_offset_eV = id - 2.5, lowEnergy_oKToNiKa_value = 0.1 "
       "* id, lowEnergy_oKToNiKa_uncertainty = 0.01, energyResolution_fwhmMnKaFit_eV = 127 + "
       "id, energyResolution_lowCounts = (id = 2)");
  ASSERT_EQ(run("qc " + db + " --trend " + path("after.svg")).status, 0);
  svg = slurp(path("after.svg"));
  for (const std::string &shown : {calibration, oxygen, fit})
    EXPECT_NE(svg.find(shown), std::string::npos) << shown;
  EXPECT_EQ(svg.find(nickelL), std::string::npos);
  // A limit draws its panel even without points.
  const Outcome limited =
      run("qc " + db + " --limit 'lowEnergy.niLToNiKa.value >= 0.1' --trend " + path("limit.svg"));
  EXPECT_EQ(limited.status, 3) << limited.err;
  EXPECT_NE(slurp(path("limit.svg")).find(nickelL), std::string::npos);

  const Json rows = json("qc " + db);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0]["calibration"], (Json{{"offset_eV", -1.5}}));  // no gain without Mo K
  EXPECT_EQ(rows[0]["lowEnergy"], Json::parse(R"({"oKToNiKa": {"value": 0.1,
                                                   "uncertainty": 0.01}})"));
  EXPECT_EQ(rows[0]["energyResolution"]["fwhmMnKaFit_eV"], 128.0);
  EXPECT_EQ(rows[0]["energyResolution"]["lowCounts"], false);
  EXPECT_EQ(rows[1]["energyResolution"]["lowCounts"], true);
  // A flag is 1 or 0 to a limit; line_3, the latest, has none.
  EXPECT_EQ(run("qc " + db + " --limit 'lowCounts < 1'").status, 0);
  EXPECT_EQ(run("qc " + db + " --limit 'lowCounts > 0'").status, 3);
}

TEST_F(QcRecords, AcquisitionDatesThatAreNotCalendarDatesOrTimesAreNull) {
  const struct {
    const char *date, *time;
    const char *acquired;  // "" for null
    const char *note;      // "" for none
  } cases[] = {
      {"14-MAR-2024", "10:15", "2024-03-14T10:15:00", ""},
      {"31-FEB-2024", "10:15", "",
       "the acquisition date 2/31/2024 (month/day/year) is not a "
       "calendar date; acquired is null"},
      {"29-FEB-2023", "10:15", "", "2/29/2023 (month/day/year) is not a calendar date"},
      {"29-FEB-2024", "10:15", "2024-02-29T10:15:00", ""},
      {"31-APR-2024", "10:15", "", "is not a calendar date"},
      {"05-JAN-24", "10:15", "2024-01-05T10:15:00",
       "the acquisition date 1/5/24 has a two-digit year, read as 2024"},
      {"05-JAN-69", "10:15", "2069-01-05T10:15:00", "read as 2069"},
      {"05-JAN-70", "10:15", "1970-01-05T10:15:00", "read as 1970"},
      {"14-MAR-2024", "", "", "the start time (#TIME) is empty; acquired is null"},
      {"14-MAR-2024", "   ", "", "the start time (#TIME) is empty"},
      {"14-MAR-2024", "00:00", "2024-03-14T00:00:00", ""},
  };
  int k = 0;
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string(c.date) + " " + c.time);
    const std::string file = scratch_.write("d" + std::to_string(k++) + ".msa",
                                            withHeader({{"#DATE", c.date}, {"#TIME", c.time}}));
    const Outcome r = run("niox " + file + " --fiori --json");
    ASSERT_EQ(r.status, 0) << r.err;
    const Json acquired = Json::parse(r.out)[0]["acquired"];
    EXPECT_EQ(acquired, *c.acquired ? Json(c.acquired) : Json(nullptr));
    if (*c.note) {
      EXPECT_NE(r.err.find("note: " + file + ": "), std::string::npos) << r.err;
      EXPECT_NE(r.err.find(c.note), std::string::npos) << r.err;
    } else {
      EXPECT_EQ(r.err, "");
    }
  }
  // The history keeps no time for such a file.
  const std::string db = path("qc.sqlite");
  ASSERT_EQ(run("niox " + path("d1.msa") + " --fiori --record " + db).status, 0);
  EXPECT_EQ(one(db, "SELECT acquired IS NULL FROM evaluations"), "1");
}

}  // namespace
