// The NiOx results as data: records against the module's report, JSON and
// CSV of batches, limits and exit statuses, the QC history and `qc`.
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "standalone/ImageFiles.hpp"
#include "support/HistoryQuery.hpp"
#include "support/ScratchFolder.hpp"
#include "support/ToolRun.hpp"

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using quellix::standalone::Image;
using quellix::standalone::TagValue;

using Outcome = quellix::testing::ToolOutcome;
using quellix::testing::example;
using quellix::testing::format;
using quellix::testing::runTool;
using quellix::testing::slurp;

// A spectrum of 10 eV channels as the generator models it: Kramers
// background, Ni Ka and Kb, Mo Ka, each Gaussian with the detector's width.
struct Generated {
  std::string name = "generated";
  double fwhmMn = 140.0;  // eV at Mn Ka
  double scale = 1.0;     // counts factor
  float origin = 0.0f;    // keV, or eV with unit "eV"
  float step = 0.01f;
  std::string unit = "keV";
  double voltage = 200.0;  // kV, or V from 1000 up
  bool liveTime = true;
  std::int32_t dataType = 12;  // 8-byte reals
};

double fwhmAt(double fwhmMn, double energyEv) {
  return std::sqrt(fwhmMn * fwhmMn + 2.49 * (energyEv - 5898.2451));
}

std::unique_ptr<Image> generatedImage(const Generated &g) {
  auto image = std::make_unique<Image>(g.name, g.dataType, std::vector<std::int64_t>{2048});
  image->dimensions[0].origin = g.origin;
  image->dimensions[0].scale = g.step;
  image->dimensions[0].unit = g.unit;
  const double keVPer = g.unit == "eV" ? 0.001 : 1.0;
  for (std::int64_t i = 0; i < 2048; ++i) {
    const double E =
        (g.origin + static_cast<double>(i) * static_cast<double>(g.step)) * keVPer * 1000.0;  // eV
    double y = E > 300.0 ? 10.0 * (200000.0 / E - 1.0) : 0.0;
    for (const auto &[line, area] :
         {std::pair{7478.0, 450000.0}, {8265.0, 60000.0}, {17479.0, 18000.0}}) {
      const double sigma = fwhmAt(g.fwhmMn, line) / 2.3548200450309493;
      const double z = (E - line) / sigma;
      y += area * 10.0 / (sigma * 2.5066282746310002) * std::exp(-0.5 * z * z);
    }
    image->setValue(i, std::round(y * g.scale));
  }
  image->tags->setPath("EDS:Detector info:Stage x-tilt", TagValue::real(10.0));
  image->tags->setPath("EDS:Detector info:Stage y-tilt", TagValue::real(5.0));
  image->tags->setPath("Microscope Info:Voltage", TagValue::real(g.voltage));
  image->tags->setPath("Microscope Info:Probe Current (nA)", TagValue::real(0.8));
  if (g.liveTime) image->tags->setPath("EDS:Live time", TagValue::real(60.0));
  image->tags->setPath("EDS:Acquisition:Date", TagValue::string("3/14/2024"));
  image->tags->setPath("EDS:Acquisition:Start time", TagValue::string("0:05:09 PM"));
  image->tags->setPath("Microscope Info:Microscope", TagValue::string("TEM 1"));
  return image;
}

class NiOxResults : public ::testing::Test {
 protected:
  std::string command(const std::string &arguments, const std::string &tag = "") const {
    return std::string(QUELLIX_BIN_DIR) + "/quellix " + arguments + " >" +
           (dir_ / ("stdout" + tag)).string() + " 2>" + (dir_ / ("stderr" + tag)).string() +
           " </dev/null";
  }
  Outcome run(const std::string &arguments) const { return runTool(arguments, dir_); }
  Json json(const std::string &arguments) const {
    const Outcome r = run(arguments + " --json");
    EXPECT_NE(r.status, 2) << arguments << "\n" << r.err;
    return Json::parse(r.out);
  }
  std::string path(const std::string &name) const { return (dir_ / name).string(); }
  std::string write(const Generated &g) const {
    const std::string file = path(g.name + ".json");
    std::ofstream out(file, std::ios::binary);
    quellix::standalone::writeJsonImage(*generatedImage(g), out);
    return file;
  }

  static std::vector<std::vector<std::string>> query(const std::string &db,
                                                     const std::string &sql) {
    return quellix::testing::queryHistory(db, sql);
  }
  static int rowCount(const std::string &db) {
    return std::stoi(query(db, "SELECT count(*) FROM evaluations").at(0).at(0));
  }

  const quellix::testing::ScratchFolder scratch_{"results"};
  const fs::path &dir_ = scratch_.path();
};

// The figures of a report line, the record's path and the report's format.
struct Printed {
  const char *label;
  const char *path;
  const char *format;
};
const Printed kPrinted[] = {
    {"Peak height:    ", "energyResolution.peakHeight_counts", "%.1f"},
    {"Peak position:  ", "energyResolution.peakPosition_keV", "%.3f"},
    {"std deviation : ", "energyResolution.sigma_eV", "%.1f"},
    {"FWHM at NiKa:   ", "energyResolution.fwhmNiKa_eV", "%.1f"},
    {"FWTM at NiKa:   ", "energyResolution.fwtmNiKa_eV", "%.1f"},
    {"FWHM at MnKa:  ", "energyResolution.fwhmMnKa_eV", "%.1f"},
    {"Gross MoK peak: ", "inverseHoleCount.moK.gross", "%.1f"},
    {"MoK backgound:  ", "inverseHoleCount.moK.background", "%.1f"},
    {"Net MoK peak:   ", "inverseHoleCount.moK.net", "%.1f"},
    {"Inverse hole-count: ", "inverseHoleCount.value", "%.2f"},
    {"Fiori P/B:         ", "fioriPB.value", "%.2f"},
    {"Total P/B:         ", "totalPB.value", "%.2f"},
    {"Film thikness: ", "solidAngle.thickness_nm", "%.1f"},
    {"Acquisition time: ", "solidAngle.liveTime_s", "%.1f"},
    {"Probe current: ", "solidAngle.probeCurrent_nA", "%.1f"},
    {"Collection angle:  ", "solidAngle.value_sr", "%.4f"},
};

const Json &at(const Json &object, const std::string &path) {
  const Json *j = &object;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('.', start);
    if (end == std::string::npos) end = path.size();
    j = &j->at(path.substr(start, end - start));
    start = end + 1;
  }
  return *j;
}

double number(const Json &value) {
  if (value.is_number()) return value.get<double>();
  const std::string s = value.get<std::string>();
  return s == "NaN" ? NAN : s == "Infinity" ? INFINITY : -INFINITY;
}

// The text of the block after its title, so that the blocks' shared
// intensity lines and error lines are compared with their own analysis.
std::map<std::string, std::string> blocks(const std::string &report) {
  std::map<std::string, std::string> found;
  for (const auto &[title, key] : {std::pair{"energy-resolution", "energyResolution"},
                                   {"inverse hole-count", "inverseHoleCount"},
                                   {"Fiori P/B ratio", "fioriPB"},
                                   {"total P/B ratio", "totalPB"},
                                   {"solid-angle", "solidAngle"}}) {
    const std::size_t start = report.find(std::string("Results of ") + title);
    if (start == std::string::npos) continue;
    const std::size_t end = report.find("\n****************", start);
    found[key] = report.substr(start, end - start);
  }
  return found;
}

std::string printedAfter(const std::string &text, const std::string &label) {
  const std::size_t at = text.find(label);
  if (at == std::string::npos) return "";
  const std::size_t from = at + label.size();
  return text.substr(from, text.find_first_of(" \n", from) - from);
}

void expectReportMatchesRecords(const std::string &report, const Json &object) {
  const auto found = blocks(report);
  int compared = 0;
  for (const auto &[analysis, block] : found) {
    ASSERT_TRUE(object.contains(analysis)) << analysis;
    const Json &record = object[analysis];
    if (record.contains("error")) {
      // The case's lines, joined.
      std::string first = record["error"].get<std::string>();
      first = first.substr(0, first.find(';'));
      EXPECT_NE(block.find(first), std::string::npos) << block;
      ++compared;
      continue;
    }
    for (const Printed &p : kPrinted) {
      const std::string path(p.path);
      if (path.compare(0, analysis.size() + 1, analysis + ".") != 0) continue;
      const std::string printed = printedAfter(block, p.label);
      ASSERT_NE(printed, "") << p.label << " in\n" << block;
      EXPECT_EQ(printed, format(p.format, number(at(object, path)))) << path;
      ++compared;
    }
    const std::string errors = analysis == "solidAngle" ? "errors_sr" : "errors";
    if (record.contains(errors)) {
      const char *f = analysis == "solidAngle" ? "%.4f" : "%.2f";
      const char *labels[] = {"Error 1sigma(68%):", "Error 2sigma(95%):", "Error 3sigma(99%):"};
      for (int k = 0; k < 3; ++k) {
        std::string printed = printedAfter(block, labels[k]);
        if (printed.empty()) printed = printedAfter(block, std::string(labels[k]) + " ");
        if (printed.empty()) printed = printedAfter(block, std::string(labels[k]) + "  ");
        EXPECT_EQ(printed, format(f, number(record[errors][k]))) << analysis << " " << k;
        ++compared;
      }
    }
    if (record.contains("niK")) {
      EXPECT_EQ(printedAfter(block, "Gross NiK peak: "),
                format("%.1f", number(record["niK"]["gross"])));
      EXPECT_EQ(printedAfter(block, "NiK backgound:  "),
                format("%.1f", number(record["niK"]["background"])));
      EXPECT_EQ(printedAfter(block, "Net NiK peak:   "),
                format("%.1f", number(record["niK"]["net"])));
      compared += 3;
    }
  }
  EXPECT_GT(compared, 0);
}

TEST_F(NiOxResults, EveryFigureOfTheReportIsTheRecordsValue) {
  std::vector<std::pair<std::string, double>> files = {{example("niox_good.msa"), 50.0},
                                                       {example("niox_poor.msa"), 50.0}};
  for (int k = 1; k <= 5; ++k)
    files.push_back({example("series/line_" + std::to_string(k) + ".msa"), 20.0 * k});
  Generated eV;
  eV.name = "ev_axis", eV.unit = "eV", eV.step = 10.0f, eV.origin = -200.0f;
  Generated integers;
  integers.name = "integers", integers.dataType = 7, integers.fwhmMn = 128.0;
  Generated noLiveTime;
  noLiveTime.name = "no_live_time", noLiveTime.liveTime = false;
  Generated volts;
  volts.name = "volts", volts.voltage = 300000.0, volts.scale = 0.01;
  Generated wrongVoltage;
  wrongVoltage.name = "wrong_voltage", wrongVoltage.voltage = 150.0;
  Generated above;  // no channel at or below 7.08 keV
  above.name = "above", above.origin = 7.2f;
  for (const Generated &g : {eV, integers, noLiveTime, volts, wrongVoltage, above})
    files.push_back({write(g), 35.0});
  for (const auto &[file, thickness] : files) {
    SCOPED_TRACE(file);
    const std::string arguments = "niox " + file + " --all --thickness " + format("%g", thickness);
    const Outcome report = run(arguments);
    ASSERT_EQ(report.status, 0) << report.err;
    const Json objects = json(arguments);
    ASSERT_EQ(objects.size(), 1u);
    expectReportMatchesRecords(report.out, objects[0]);
  }
}

TEST_F(NiOxResults, MeasuredWidthsOfTheBundledSpectraFollowTheGenerator) {
  const Json objects =
      json("niox " + example("niox_good.msa") + " " + example("niox_poor.msa") + " --resolution");
  ASSERT_EQ(objects.size(), 2u);
  const double mn[] = {128.0, 175.0};
  for (int k = 0; k < 2; ++k) {
    const Json &r = objects[k]["energyResolution"];
    // The generator's Ni Ka line and width relation.
    const double fwhm = fwhmAt(mn[k], 7478.0);
    const double fwtm = fwhm * std::sqrt(std::log(10.0) / std::log(2.0));
    EXPECT_NEAR(r["fwhmNiKaMeasured_eV"].get<double>(), fwhm, 2.0) << mn[k];
    EXPECT_NEAR(r["fwtmNiKaMeasured_eV"].get<double>(), fwtm, 2.0) << mn[k];
    EXPECT_NEAR(r["fwhmMnKaFano_eV"].get<double>(), mn[k], 2.0) << mn[k];
  }
  // The fixed factor reads the good detector high.
  EXPECT_GT(std::fabs(objects[0]["energyResolution"]["fwhmMnKa_eV"].get<double>() - 128.0), 2.0);
}

TEST_F(NiOxResults, TwoFileBatchAsJsonAndCsv) {
  const std::string files = example("niox_good.msa") + " " + example("series/line_2.msa");
  const Outcome r = run("niox " + files + " --all --thickness 40 --json");
  ASSERT_EQ(r.status, 0) << r.err;
  const Json objects = Json::parse(r.out);
  ASSERT_EQ(objects.size(), 2u);
  std::vector<std::string> keys;
  for (const auto &item : objects[0].items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"file", "name", "acquired", "energyResolution",
                                            "inverseHoleCount", "fioriPB", "totalPB", "solidAngle",
                                            "calibration", "lowEnergy"}));
  EXPECT_EQ(objects[0]["file"], example("niox_good.msa"));
  EXPECT_EQ(objects[1]["name"], "line_2");
  EXPECT_EQ(objects[0]["acquired"], "2024-03-14T10:15:00");
  EXPECT_EQ(objects[1]["acquired"], "2024-03-14T14:16:00");
  EXPECT_EQ(objects[1]["solidAngle"]["tilt_deg"], Json::array({15.0, 0.0}));
  EXPECT_EQ(objects[1]["solidAngle"]["thickness_nm"], 40.0);
  // Only the selected analyses.
  const Json some = json("niox " + files + " --fiori --hole-count");
  keys.clear();
  for (const auto &item : some[1].items()) keys.push_back(item.key());
  EXPECT_EQ(keys,
            (std::vector<std::string>{"file", "name", "acquired", "inverseHoleCount", "fioriPB"}));

  const Outcome csv = run("niox " + files + " --fiori --resolution --csv " + path("out.csv"));
  ASSERT_EQ(csv.status, 0) << csv.err;
  EXPECT_NE(csv.out.find("Results from niox_good"), std::string::npos);  // the reports still
  std::istringstream lines(slurp(path("out.csv")));
  std::string header, first, second, extra;
  std::getline(lines, header);
  std::getline(lines, first);
  std::getline(lines, second);
  EXPECT_FALSE(std::getline(lines, extra));
  EXPECT_EQ(header.rfind("file,name,acquired,error,energyResolution_error,"
                         "energyResolution_peakHeight_counts,",
                         0),
            0u)
      << header;
  EXPECT_NE(header.find(",fioriPB_per10eV,"), std::string::npos);
  EXPECT_EQ(header.find("totalPB"), std::string::npos);
  EXPECT_EQ(std::count(header.begin(), header.end(), ','),
            std::count(first.begin(), first.end(), ','));
  EXPECT_EQ(first.rfind(example("niox_good.msa") + ",niox_good,2024-03-14T10:15:00,,,", 0), 0u)
      << first;
  EXPECT_NE(second.find(",line_2,"), std::string::npos);
  EXPECT_NE(first.find(objects[0]["fioriPB"]["value"].dump()), std::string::npos);
}

TEST_F(NiOxResults, AFailedFileAmongGoodOnes) {
  const std::string files = example("niox_good.msa") + " /no/such/file.msa " + write(Generated{}) +
                            " " + example("niox_poor.msa");
  Outcome r = run("niox " + files + " --total --json");
  EXPECT_EQ(r.status, 1) << r.err;
  const Json objects = Json::parse(r.out);
  ASSERT_EQ(objects.size(), 4u);
  EXPECT_EQ(objects[1],
            (Json{{"file", "/no/such/file.msa"},
                  {"error", "cannot open /no/such/file.msa: No such file or directory"}}));
  EXPECT_TRUE(objects[2].contains("totalPB"));
  EXPECT_EQ(objects[3]["name"], "niox_poor");
  EXPECT_NE(r.err.find("/no/such/file.msa"), std::string::npos);
  // The reports too go on past it; an image file the tool cannot read is a 2.
  std::ofstream(path("broken.json")) << "{\"name\": 3}";
  r = run("niox " + example("niox_good.msa") + " " + path("broken.json") + " " +
          example("niox_poor.msa") + " --total");
  EXPECT_EQ(r.status, 2) << r.err;
  EXPECT_NE(r.out.find("Results from niox_good"), std::string::npos);
  EXPECT_NE(r.out.find("Results from niox_poor"), std::string::npos);
  EXPECT_NE(r.err.find("broken.json"), std::string::npos);
}

TEST_F(NiOxResults, LimitsAndExitStatuses) {
  const std::string good = example("niox_good.msa");
  Generated wrong;
  wrong.name = "wrong_voltage", wrong.voltage = 150.0;
  const std::string wrongVoltage = write(wrong);
  const struct {
    std::string arguments;
    int status;
    std::string inError;
  } cases[] = {
      {"niox " + good + " --resolution --limit 'fwhmMnKaFano_eV <= 130'", 0, ""},
      {"niox " + good + " --resolution --limit 'fwhmMnKa_eV<=130'", 3,
       "limit failed: " + good + ": energyResolution.fwhmMnKa_eV = 133.4941954, limit <= 130\n"},
      {"niox " + good + " --fiori --limit 'fioriPB.value > 2000' --limit 'per10eV >= 1000'", 3,
       "fioriPB.value = 1894.87284, limit > 2000"},
      {"niox " + good + " --resolution --limit 'fioriPB.value > 2000'", 2,
       "analysis the command does not select"},
      {"niox " + good + " --all --thickness 50 --limit 'value > 1'", 2, "several analyses"},
      {"niox " + good + " --fiori --limit 'fioriPB.value = 1'", 2, "OP"},
      {"niox " + good + " --fiori --limit 'fioriPB.value < many'", 2, "expected a number"},
      {"niox " + good + " --fiori --limit 'nothing < 1'", 2, "no figure nothing"},
      // A case in place of the numbers fails its limits.
      {"niox " + wrongVoltage + " --solid-angle --thickness 50 --limit 'value_sr > 0'", 3,
       "solidAngle.value_sr = none, limit > 0"},
      // A file not evaluated outranks a failed limit; usage outranks both.
      {"niox " + good + " /no/such.msa --fiori --limit 'fioriPB.value > 2000'", 1, "limit failed"},
      {"niox " + good + " " + good + " --resolution --fit " + path("fit.json"), 2, "one IMAGE"},
      {"niox " + good + " " + good + " --total --plot " + path("p.svg"), 2, "one IMAGE"},
      {"niox " + good + " --total --json --csv " + path("x.csv"), 2, "choose one"},
      {"niox " + good + " --total --csv " + path("x.txt"), 2, ".csv"},
      {"--module " + std::string(QUELLIX_BIN_DIR) + "/./libDMQuellix.so niox " + good +
           " --total --json",
       0, ""},
      {"--module " + path("copy.so") + " niox " + good + " --total --json", 2, "its own module"},
      {"--module " + path("copy.so") + " niox " + good + " --total", 0, ""},
  };
  fs::copy_file(QUELLIX_MODULE_FILE, path("copy.so"));
  for (const auto &c : cases) {
    const Outcome r = run(c.arguments);
    EXPECT_EQ(r.status, c.status) << c.arguments << "\n" << r.err;
    EXPECT_NE(r.err.find(c.inError), std::string::npos) << c.arguments << "\n" << r.err;
  }
  // Each limit is an entry of the file's object.
  const Json objects = json("niox " + good + " " + wrongVoltage +
                            " --all --thickness 50 --limit 'fwhmMnKa_eV <= 130' --limit "
                            "'solidAngle.value_sr >= 0.3'");
  EXPECT_EQ(objects[0]["limits"],
            Json::parse(R"([{"figure": "energyResolution.fwhmMnKa_eV", "op": "<=", "limit": 130.0,
                             "value": )" +
                        objects[0]["energyResolution"]["fwhmMnKa_eV"].dump() +
                        R"(, "pass": false},
                            {"figure": "solidAngle.value_sr", "op": ">=", "limit": 0.3,
                             "value": )" +
                        objects[0]["solidAngle"]["value_sr"].dump() + R"(, "pass": true}])"));
  EXPECT_EQ(objects[1]["solidAngle"],
            (Json{{"error",
                   "Wrong accelerating voltage; Solid angle can be determined only at; 80, 100, "
                   "120, 200, 300 and 400 kV"}}));
  EXPECT_EQ(objects[1]["limits"][1]["value"], nullptr);
  EXPECT_EQ(objects[1]["limits"][1]["pass"], false);
}

TEST_F(NiOxResults, TheHistoryIsCreatedAppendedAndNotDuplicated) {
  const std::string db = path("qc.sqlite");
  const std::string series = example("series/line_");
  Outcome r = run("niox " + series + "1.msa --all --thickness 20 --record " + db);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(rowCount(db), 1);
  EXPECT_EQ(query(db, "PRAGMA user_version").at(0).at(0), "3");
  // Again with the same inputs: no second row; another thickness is another.
  r = run("niox " + series + "1.msa " + series + "2.msa --all --thickness 20 --record " + db);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(rowCount(db), 2);
  r = run("niox " + series + "1.msa --all --thickness 25 --record " + db);
  EXPECT_EQ(rowCount(db), 3);
  // A batch records its good files only, and says so.
  r = run("niox " + series + "3.msa /no/such.msa --all --thickness 60 --record " + db);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(rowCount(db), 4);
  const auto rows =
      query(db,
            "SELECT name, acquired, thickness_nm, printf('%.17g', energyResolution_fwhmMnKa_eV), "
            "printf('%.17g', solidAngle_value_sr), detector_type, microscope, detector FROM "
            "evaluations ORDER BY id");
  EXPECT_EQ(rows[0][0], "line_1");
  EXPECT_EQ(rows[0][1], "2024-03-14T14:13:00");
  EXPECT_EQ(std::stod(rows[0][2]), 20.0);
  EXPECT_EQ(rows[0][5], "SIUTW");
  EXPECT_EQ(rows[0][6], "");  // null: the file names no microscope
  EXPECT_EQ(rows[0][7], "");  // null: no detector was named
  EXPECT_EQ(rows[3][0], "line_3");
  const Json line3 = json("niox " + series + "3.msa --all --thickness 60")[0];
  EXPECT_DOUBLE_EQ(std::stod(rows[3][3]), line3["energyResolution"]["fwhmMnKa_eV"].get<double>());
  EXPECT_DOUBLE_EQ(std::stod(rows[3][4]), line3["solidAngle"]["value_sr"].get<double>());

  // What is not a history is refused and left as it was.
  std::ofstream(path("notes.txt")) << "not a database, but someone's notes\n";
  r = run("niox " + series + "1.msa --total --record " + path("notes.txt"));
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("notes.txt"), std::string::npos) << r.err;
  EXPECT_EQ(slurp(path("notes.txt")), "not a database, but someone's notes\n");
}

TEST_F(NiOxResults, AnInterruptedRecordingLeavesTheHistoryAsItWas) {
  const std::string db = path("qc.sqlite");
  ASSERT_EQ(run("niox " + example("niox_good.msa") + " --total --record " + db).status, 0);
  std::string files;
  for (int k = 0; k < 150; ++k) {
    Generated g;
    g.name = "s" + std::to_string(k);
    g.scale = 1.0 + k * 0.001;
    files += " " + write(g);
  }
  // Killed at different moments: the history holds all of the batch or none.
  for (const int ms : {150, 400, 800, 1600}) {
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      execl("/bin/sh", "sh", "-c",
            ("exec " + command("niox" + files + " --all --thickness " + std::to_string(ms) +
                                   " --record " + db,
                               "-" + std::to_string(ms)))
                .c_str(),
            static_cast<char *>(nullptr));
      _exit(127);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    kill(child, SIGKILL);
    int status = 0;
    waitpid(child, &status, 0);
    const int rows = rowCount(db);
    SCOPED_TRACE(std::to_string(ms) + " ms: " + std::to_string(rows) + " rows");
    EXPECT_EQ(query(db, "PRAGMA integrity_check").at(0).at(0), "ok");
    const int batches =
        std::stoi(query(db,
                        "SELECT count(DISTINCT thickness_nm) FROM evaluations WHERE name "
                        "LIKE 's%'")
                      .at(0)
                      .at(0));
    EXPECT_EQ(rows, 1 + 150 * batches);
  }
}

TEST_F(NiOxResults, ConcurrentRecordersKeepEveryRow) {
  const std::string db = path("qc.sqlite");
  std::vector<pid_t> children;
  for (int p = 0; p < 8; ++p) {
    const std::string arguments = "niox " + example("niox_good.msa") + " " +
                                  example("niox_poor.msa") + " " + example("series/line_3.msa") +
                                  " --all --thickness " + std::to_string(30 + p) +
                                  " --detector D --record " + db;
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      execl("/bin/sh", "sh", "-c", command(arguments, std::to_string(p)).c_str(),
            static_cast<char *>(nullptr));
      _exit(127);
    }
    children.push_back(child);
  }
  for (const pid_t child : children) {
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  for (int p = 0; p < 8; ++p) EXPECT_EQ(slurp(dir_ / ("stderr" + std::to_string(p))), "");
  EXPECT_EQ(rowCount(db), 24);
  EXPECT_EQ(query(db, "SELECT count(DISTINCT thickness_nm) FROM evaluations").at(0).at(0), "8");
}

TEST_F(NiOxResults, QcShowsTheHistoryInAcquisitionOrder) {
  const std::string db = path("qc.sqlite");
  // Recorded out of order.
  for (const int k : {4, 1, 5, 2, 3}) {
    const std::string file = example("series/line_" + std::to_string(k) + ".msa");
    ASSERT_EQ(
        run("niox " + file + " --all --thickness " + std::to_string(20 * k) + " --record " + db)
            .status,
        0);
  }
  Outcome r = run("qc " + db);
  ASSERT_EQ(r.status, 0) << r.err;
  std::size_t last = 0;
  for (int k = 1; k <= 5; ++k) {
    const std::size_t at = r.out.find("line_" + std::to_string(k));
    ASSERT_NE(at, std::string::npos) << r.out;
    EXPECT_GT(at, last);
    last = at;
  }
  const Json rows = Json::parse(run("qc " + db + " --since 2024-03-14T14:19:00 --json").out);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0]["name"], "line_3");
  const Json direct = json("niox " + example("series/line_3.msa") + " --all --thickness 60")[0];
  for (const char *analysis :
       {"energyResolution", "inverseHoleCount", "fioriPB", "totalPB", "solidAngle"}) {
    Json expected = direct[analysis];
    // The resolution fit's figures are in a history whose schema has their
    // columns.
    for (const char *fit : {"fwhmMnKaFit_eV", "fwhmMnKaFit_uncertainty_eV", "lowCounts"}) {
      if (!rows[0][analysis].contains(fit)) expected.erase(fit);
    }
    EXPECT_EQ(rows[0][analysis], expected) << analysis;
  }

  // Limits on the latest evaluation (line_5), drawn on the trend.
  r = run("qc " + db + " --limit 'fwhmMnKa_eV <= 133' --trend " + path("trend.svg"));
  EXPECT_EQ(r.status, 0) << r.err;
  r = run("qc " + db + " --limit 'inverseHoleCount.value < 50' --trend " + path("trend.svg"));
  EXPECT_EQ(r.status, 3);
  EXPECT_NE(
      r.err.find("limit failed: " + example("series/line_5.msa") + ": inverseHoleCount.value = "),
      std::string::npos)
      << r.err;
  const std::string svg = slurp(path("trend.svg"));
  EXPECT_NE(svg.find("limit &lt; 50"), std::string::npos);
  EXPECT_EQ(std::count(svg.begin(), svg.end(), '\n') > 20, true);
  EXPECT_NE(svg.find("stroke=\"#de2d26\" stroke-width=\"2\""), std::string::npos);  // marked
  for (const char *title : {"FWHM at Mn K", "Fiori P/B", "Inverse hole count", "Solid angle"})
    EXPECT_NE(svg.find(title), std::string::npos) << title;

  r = run("qc " + db + " --csv " + path("qc.csv"));
  EXPECT_EQ(r.status, 0);
  const std::string csv = slurp(path("qc.csv"));
  EXPECT_EQ(std::count(csv.begin(), csv.end(), '\n'), 6);
  EXPECT_EQ(run("qc " + path("missing.sqlite")).status, 2);
  EXPECT_EQ(run("qc " + db + " --since yesterday").status, 2);
}

}  // namespace
