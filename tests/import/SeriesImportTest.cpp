// The series import through the loaded module: rows and their lengths,
// each file by its own header, faults, and the same results on any threads.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "standalone/ImageFiles.hpp"
#include "standalone/Module.hpp"
#include "standalone/ScriptCall.hpp"
#include "support/EmsaText.hpp"
#include "support/FaultSweep.hpp"
#include "support/ModuleFixture.hpp"
#include "support/ScratchFolder.hpp"
#include "support/SharedFixtures.hpp"
#include "tests/import/ImportFixture.hpp"

namespace quellix::standalone {
namespace {

TEST_F(Import, SeriesStacksFilesIntoRowsWithTheFirstFilesCalibration) {
  for (int i = 1; i <= 4; ++i)
    write("scan/line_" + std::to_string(i) + ".msa",
          edsFile(column({10.0 * i, 10.0 * i + 1, 10.0 * i + 2}), 3));
  fs::remove(dir_ / "scan" / "line_3.msa");  // row 2 repeats row 1
  ScriptResult result = profile((dir_ / "scan").string(), "line_", "msa", 1, 4, 0.5, "nm");
  ASSERT_FALSE(result.error) << *result.error;
  OwnedImage handle = result.takeImage();
  const Image &image = host().image(handle.get());
  EXPECT_EQ(image.name, "line_");
  ASSERT_EQ(image.dimensions.size(), 2u);
  EXPECT_EQ(image.dimensions[0].size, 3);
  EXPECT_EQ(image.dimensions[1].size, 4);
  EXPECT_EQ(image.dimensions[0].scale, 0.01f);
  EXPECT_EQ(image.dimensions[0].unit, "keV");
  EXPECT_EQ(image.dimensions[1].scale, 0.5f);
  EXPECT_EQ(image.dimensions[1].origin, 0.0f);
  EXPECT_EQ(image.dimensions[1].unit, "nm");
  const double expected[4][3] = {{10, 11, 12}, {20, 21, 22}, {20, 21, 22}, {40, 41, 42}};
  for (int r = 0; r < 4; ++r)
    for (int k = 0; k < 3; ++k) EXPECT_EQ(image.value(r * 3 + k), expected[r][k]) << r << "," << k;
  const std::string missing = (dir_ / "scan" / "line_3.msa").string();
  EXPECT_NE(host().results().find("FAIL : Unable to open " + missing + "!\n"), std::string::npos);
  EXPECT_NE(image.tags->findPath("SI:Acquisition:Channels"), nullptr);
  EXPECT_NE(image.tags->findPath("DataBar:Acquisition Time"), nullptr);
  EXPECT_EQ(image.tags->findPath("EDS:Acquisition"), nullptr);
  EXPECT_EQ(image.tags->findPath("Microscope Info:Items"), nullptr);
  handle.reset();
  EXPECT_EQ(host().liveReferences(), baseline_);
}

TEST_F(Import, SeriesRowsOfAnotherLengthAreCutOrPadded) {
  write("s/p0.msa", edsFile(column({1, 2, 3}), 3));
  write("s/p1.msa", edsFile(column({4, 5, 6}), 3));
  write("s/p2.msa", edsFile(column({7, 8}), 2));  // the last file: its own header counts
  ScriptResult result = profile((dir_ / "s").string(), "p", "msa", 0, 2, 1.0, "um");
  ASSERT_FALSE(result.error) << *result.error;
  OwnedImage handle = result.takeImage();
  const Image &image = host().image(handle.get());
  const double expected[] = {1, 2, 3, 4, 5, 6, 7, 8, 0};
  for (int i = 0; i < 9; ++i) EXPECT_EQ(image.value(i), expected[i]) << i;
  EXPECT_EQ(host().results(), "NOTE : " + (dir_ / "s" / "p2.msa").string() +
                                  ": 2 points, not 3; row padded with 0\n");
  handle.reset();
}

TEST_F(Import, SeriesNumbersAreCheckedBeforeAnyFileIsRead) {
  for (auto [first, last] : {std::pair{5, 2}, std::pair{-1, 3}, std::pair{0, -4}}) {
    ScriptResult result = profile(dir_.string(), "x", "msa", first, last, 1.0, "nm");
    ASSERT_TRUE(result.error) << first << ".." << last;
    EXPECT_EQ(host().results(), "") << "no file was touched";
    EXPECT_EQ(result.image(), nullptr);
  }
}

TEST_F(Import, FaultSweepOverBothImports) {
  // With the resolution tag, whose call only some files make.
  const std::string resolution = "#FWHMMNKA    : 130\n";
  const std::string spectrum = write("f.msa", edsFile(column({1, 2, 3}), 3, resolution));
  write("f/q1.msa", edsFile(column({1, 2, 3}), 3, resolution));
  write("f/q2.msa", edsFile(column({4, 5, 6}), 3));
  quellix::testing::faultSweep(host(), "Quellix_EMSAtoDM", [&](Host &) {
    const ScriptResult r = importFile(spectrum);
    return r.error;
  });
  quellix::testing::faultSweep(host(), "Quellix_EMSAstoDMLP", [&](Host &) {
    const ScriptResult r = profile((dir_ / "f").string(), "q", "msa", 1, 2, 1.0, "nm");
    return r.error;
  });
}

TEST_F(Import, EveryFileOfASeriesIsReadByItsOwnHeader) {
  // The first file: 4 points in 1 column, 10 eV channels from -200 eV.
  const std::string first = edsFile(column({1, 2, 3, 4}), 4);
  struct Case {
    std::string text;  // empty: no such file
    std::vector<double> row;
    const char *note;  // beside the lines of an unopened file
  };
  const std::vector<double> fourth = {13, 14, 15, 16};
  const Case cases[] = {
      {first, {1, 2, 3, 4}, nullptr},
      {edsFile(column({5, 6}), 2), {5, 6, 0, 0}, "2 points, not 4; row padded with 0"},
      {edsFile(column({7, 8, 9, 10, 11, 12}), 6), {7, 8, 9, 10}, "6 points, not 4; row cut"},
      {replaced(edsFile("13, 14\n15, 16\n", 4), "#NCOLUMNS    : 1", "#NCOLUMNS    : 2"), fourth,
       "2 columns, not 1"},
      {"", fourth, "not found"},
      {"<folder>", fourth, "not a regular file: a folder"},
      {replaced(edsFile("0, 17\n10, 18\n20, 19\n30, 20\n", 4), "#DATATYPE    : Y",
                "#DATATYPE    : XY"),
       {17, 18, 19, 20},
       "XY, not Y"},
      // What a header leaves out is the first file's, not the file's before.
      {replaced(replaced(edsFile(column({21, 22, 23, 24}), 4), "#DATATYPE    : Y\n", ""),
                "#NCOLUMNS    : 1\n", ""),
       {21, 22, 23, 24},
       nullptr},
      {replaced(edsFile(column({25, 26, 27, 28}), 4), "#XPERCHAN    : 10.0", "#XPERCHAN    : 20.0"),
       {25, 26, 27, 28},
       "XPERCHAN 0.02, not 0.01"},
      // A step below 1 is taken as written, in the file's own unit.
      {replaced(replaced(replaced(edsFile(column({35, 36, 37, 38}), 4), "#XPERCHAN    : 10.0",
                                  "#XPERCHAN    : 0.01"),
                         "#OFFSET      : -200.0", "#OFFSET      : -0.2"),
                "#XUNITS      : eV", "#XUNITS      : kV"),
       {35, 36, 37, 38},
       "XUNITS \"kV\", not \"keV\""},
      {replaced(edsFile(column({29, 30, 31, 32}), 4), "#OFFSET      : -200.0",
                "#OFFSET      : 100.0"),
       {29, 30, 31, 32},
       "OFFSET 0.1, not -0.2"},
      {edsFile(column({33, 34}), 4), {33, 34, 34, 34}, "2 values read, 2 repeated"},
  };
  const int count = static_cast<int>(std::size(cases));
  std::string expected;
  for (int i = 0; i < count; ++i) {
    const std::string file = "m" + std::to_string(i) + ".msa";
    const std::string name = "mix/" + file;
    // The path as the module forms it, with the system's folder separator.
    const std::string path = (dir_ / "mix" / file).string();
    if (cases[i].text == "<folder>") {
      fs::create_directories(path);
    } else if (!cases[i].text.empty()) {
      write(name, cases[i].text);
    }
    if (cases[i].text.empty() || cases[i].text == "<folder>")
      expected += "FAIL : Unable to open " + path + "!\n";
    if (cases[i].note) expected += notes(path, {cases[i].note});
  }
  ScriptResult result = profile((dir_ / "mix").string(), "m", "msa", 0, count - 1, 1, "nm");
  ASSERT_FALSE(result.error) << *result.error;
  OwnedImage handle = result.takeImage();
  const Image &image = host().image(handle.get());
  ASSERT_EQ(image.dimensions[0].size, 4);
  ASSERT_EQ(image.dimensions[1].size, count);
  for (int r = 0; r < count; ++r)
    for (int k = 0; k < 4; ++k)
      EXPECT_EQ(image.value(r * 4 + k), cases[r].row[k]) << "row " << r << ", column " << k;
  EXPECT_EQ(host().results(), expected);
  EXPECT_EQ(image.dimensions[0].scale, 0.01f) << "the first file's calibration";
  EXPECT_EQ(image.dimensions[0].origin, -0.2f);
  EXPECT_EQ(image.dimensions[0].unit, "keV");
  const Tag *channels = image.tags->findPath("SI:Acquisition:Channels");
  ASSERT_NE(channels, nullptr);
  double n = 0;
  channels->value.asDouble(n);
  EXPECT_EQ(n, 4.0);
  handle.reset();
  EXPECT_EQ(host().liveReferences(), baseline_);
}

TEST_F(Import, ACountLeftOutOfAHeaderIsTheFirstFilesAndNotHeldAgainstTheFile) {
  std::string values;
  for (int i = 0; i < 400; ++i) values += "7\n";
  write("c/c1.msa", edsFile(values, 400));
  // 3 values in far fewer than 400 bytes: its own NPOINTS 400 is refused,
  // the first file's is not.
  const std::string noCount = replaced(edsFile(column({1, 2, 3}), 400), "#NPOINTS     : 400\n", "");
  ASSERT_LT(noCount.size(), 400u);
  write("c/c2.msa", noCount);
  const std::string path = (dir_ / "c" / "c2.msa").string();
  ScriptResult result = profile((dir_ / "c").string(), "c", "msa", 1, 2, 1, "nm");
  ASSERT_FALSE(result.error) << *result.error;
  OwnedImage handle = result.takeImage();
  const Image &image = host().image(handle.get());
  EXPECT_EQ(image.value(400), 1.0);
  EXPECT_EQ(image.value(402), 3.0);
  EXPECT_EQ(image.value(799), 3.0);
  EXPECT_EQ(host().results(), notes(path, {"3 values read, 397 repeated"}));
  handle.reset();

  write("c/c2.msa", edsFile(column({1, 2, 3}), 400));
  result = profile((dir_ / "c").string(), "c", "msa", 1, 2, 1, "nm");
  ASSERT_TRUE(result.error);
  EXPECT_NE(result.error->find("NPOINTS 400"), std::string::npos) << *result.error;
  result = ScriptResult();
  EXPECT_EQ(host().liveReferences(), baseline_);
}

TEST_F(Import, FaultSweepOverAMixedSeries) {
  write("g/q1.msa", edsFile(column({1, 2, 3}), 3));
  write("g/q2.msa", edsFile(column({4, 5}), 2));
  write("g/q4.msa", edsFile(column({6}), 3));  // after a missing q3, short
  quellix::testing::faultSweep(host(), "Quellix_EMSAstoDMLP", [&](Host &) {
    const ScriptResult r = profile((dir_ / "g").string(), "q", "msa", 1, 4, 1.0, "nm");
    return r.error;
  });
}

// What a call gave: the image whole (data block and JSON of it all), the
// results lines and the module's diagnostic text, each and in the order
// they came.
struct CallOutput {
  std::string error;
  std::string data;
  std::string json;
  std::string results;
  std::string diagnostics;
  std::string both;
};

bool operator==(const CallOutput &a, const CallOutput &b) {
  return a.error == b.error && a.data == b.data && a.json == b.json && a.results == b.results &&
         a.diagnostics == b.diagnostics && a.both == b.both;
}

class ImportThreads : public Import {
 protected:
  template <typename Call>
  CallOutput run(std::int32_t threads, const Call &call) {
    host().setWorkerThreads(threads);
    CallOutput out;
    host().setResultSink([&](const std::string &text) {
      out.results += text;
      out.both += text;
    });
    host().setDiagnosticSink([&](const std::string &text) {
      out.diagnostics += text;
      out.both += text;
    });
    ::testing::internal::CaptureStdout();
    ScriptResult result = call();
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "") << "the host's sinks take it all";
    host().setResultSink(nullptr);
    host().setDiagnosticSink(nullptr);
    out.error = result.error.value_or("");
    if (DMHostImage *handle = result.image()) {
      const Image &image = host().image(handle);
      out.data.assign(static_cast<const char *>(image.data()), image.byteSize());
      std::ostringstream json;
      writeJsonImage(image, json);
      out.json = json.str();
    }
    return out;
  }

  // The call on one thread and on several gives the same in every way.
  template <typename Call>
  void expectSameOnAnyThreads(const std::string &what, const Call &call) {
    const CallOutput one = run(1, call);
    for (const std::int32_t threads : {2, 8}) {
      const CallOutput many = run(threads, call);
      EXPECT_TRUE(many == one) << what << " on " << threads << " threads";
      EXPECT_EQ(many.results, one.results) << what;
      EXPECT_EQ(many.error, one.error) << what;
    }
    EXPECT_EQ(host().liveReferences(), baseline_) << what;
  }
};

TEST_F(ImportThreads, OneFileGivesTheSameOnAnyThreads) {
  std::vector<std::string> paths = {std::string(QUELLIX_SOURCE_DIR) + "/examples/niox_good.msa",
                                    std::string(QUELLIX_SOURCE_DIR) + "/examples/niox_poor.msa"};
  const fs::path fixtures = fs::path(QUELLIX_SHARED_DIR) / "fixtures" / "emsa";
  if (fs::exists(fixtures))
    for (const auto &entry : fs::directory_iterator(fixtures))
      if (entry.path().extension() == ".msa") paths.push_back(entry.path().string());
  // Large enough for several pieces: values that cannot be read where the
  // pieces meet, short lines, and the file ending before NPOINTS.
  std::mt19937 random(3);
  std::string values;
  for (int line = 0; line < 120000; ++line) {
    for (int j = 0; j < 5; ++j) {
      const auto r = static_cast<unsigned>(random() % 1000);
      values += r == 0 ? "x" : std::to_string(r) + "." + std::to_string(random() % 100);
      values += j == 4 || r == 1 ? ",\r\n" : ", ";
      if (r == 1) break;
    }
  }
  std::string large = edsFile(values, 640000);
  large.replace(large.find("#NCOLUMNS    : 1"), 16, "#NCOLUMNS    : 5");
  paths.push_back(write("large.msa", large));
  // Lines longer than a piece: values past NCOLUMNS that are read past, and
  // blanks before values that are used.
  std::string longLines;
  for (int line = 0; line < 60; ++line) {
    longLines += std::to_string(line) + ".5,";
    if (line % 4 == 1) longLines += std::string(300000, ' ');
    longLines += " 1, 2, 3, 4";
    if (line % 3 == 0)
      for (int k = 0; k < 100000; ++k) longLines += ", 9";
    longLines += line % 2 == 0 ? "\n" : "\r\n";
  }
  std::string longFile = edsFile(longLines, 320);
  longFile.replace(longFile.find("#NCOLUMNS    : 1"), 16, "#NCOLUMNS    : 5");
  paths.push_back(write("long_lines.msa", longFile));
  paths.push_back(dir_.string() + "/missing.msa");
  for (const std::string &path : paths)
    expectSameOnAnyThreads(path, [&] { return importFile(path); });
}

TEST_F(ImportThreads, SeriesGivesTheSameOnAnyThreads) {
  // Files that differ from the first, are missing, run short, have no
  // SPECTRUM line or several columns, across many hand-overs.
  for (int i = 1; i <= 700; ++i) {
    std::string text;
    const int kind = i % 11;
    if (kind == 3) continue;  // missing
    std::string values;
    const int points = kind == 5 ? 500 : (kind == 7 ? 700 : 600);
    for (int k = 0; k < (kind == 9 ? 300 : points); ++k)
      values += std::to_string(i * 1000 + k) + (kind == 2 ? "\r\n" : "\n");
    text = edsFile(values, points);
    if (kind == 4) text.replace(text.find("#XPERCHAN"), 9, "#XPERCHAX");
    if (kind == 6) text.replace(text.find("#SPECTRUM"), 9, "#SPECTRUX");
    if (kind == 8) text.replace(text.find("#NCOLUMNS    : 1"), 16, "#NCOLUMNS    : 4");
    write("series/p" + std::to_string(i) + ".msa", text);
  }
  expectSameOnAnyThreads("a series", [&] {
    return profile((dir_ / "series").string(), "p", "msa", 1, 700, 2.5, "nm");
  });
  // A file the reader refuses stops the series where it stands.
  write("series/p350.msa", edsFile("1\n", 1, "#NCOLUMNS    : 0\n"));
  expectSameOnAnyThreads("a series with a refused file", [&] {
    return profile((dir_ / "series").string(), "p", "msa", 1, 700, 2.5, "nm");
  });
}

// The several-column layout's diagnostic line goes out once the layout is
// known and before the values: among the results lines in file order, and
// also when the values then cannot be read.
TEST_F(ImportThreads, TheDiagnosticLineTakesItsPlaceAmongTheResultsLines) {
  const std::string fiveColumns = replaced(edsFile("1, 2, 3, 4, 5,\n6, 7, 8, 9, 10,\n11, 12\n", 12),
                                           "#NCOLUMNS    : 1", "#NCOLUMNS    : 5");
  const std::string line = "\nnPerfectLine: 2, nExtraMod: 2";
  write("d/p1.msa", fiveColumns);
  write("d/p3.msa", fiveColumns);
  const std::string missing = (dir_ / "d" / "p2.msa").string();
  for (const std::int32_t threads : {1, 4}) {
    const CallOutput out =
        run(threads, [&] { return profile((dir_ / "d").string(), "p", "msa", 1, 3, 1.0, "nm"); });
    EXPECT_EQ(out.error, "");
    EXPECT_EQ(out.both, line + "FAIL : Unable to open " + missing + "!\nNOTE : " + missing +
                            ": not found\n" + line)
        << threads << " threads";
  }

  const std::string path = write("d/one.msa", fiveColumns);
  for (std::uint64_t k = 1;; ++k) {
    host().failOperation(k);
    const CallOutput out = run(1, [&] { return importFile(path); });
    host().failOperation(0);
    ASSERT_NE(out.error, "") << "the import made no image";
    if (out.error.find("CreateReal1DImage") == std::string::npos) continue;
    EXPECT_EQ(out.diagnostics, line) << "the values' image could not be made";
    break;
  }
  EXPECT_EQ(host().liveReferences(), baseline_);
}

}  // namespace
}  // namespace quellix::standalone
