// Both imports through the loaded module: names, calibration, values, the
// tag tree, the real files of other producers, series, failures.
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
#include "support/FaultSweep.hpp"
#include "support/ModuleFixture.hpp"
#include "support/ScratchFolder.hpp"
#include "support/SharedFixtures.hpp"

namespace quellix::standalone {
namespace {

namespace fs = std::filesystem;

class Import : public quellix::testing::ModuleFixture<> {
 protected:
  std::string write(const std::string &name, const std::string &text) {
    return scratch_.write(name, text);
  }

  // Quellix_EMSAtoDM on a path; the image (or null) and the call's error.
  ScriptResult importFile(const std::string &path) {
    const OwnedString text = host().newString(path);
    return callScriptFunction(host(), "Quellix_EMSAtoDM", {text.get()});
  }
  OwnedImage importOk(const std::string &path) {
    ScriptResult result = importFile(path);
    EXPECT_FALSE(result.error) << path << ": " << result.error.value_or("");
    return result.takeImage();
  }

  ScriptResult profile(const std::string &folder, const std::string &prefix, const std::string &ext,
                       std::int32_t first, std::int32_t last, double step,
                       const std::string &unit) {
    const OwnedString f = host().newString(folder), p = host().newString(prefix),
                      e = host().newString(ext), u = host().newString(unit);
    return callScriptFunction(host(), "Quellix_EMSAstoDMLP",
                              {f.get(), p.get(), e.get(), first, last, step, u.get()});
  }

  const quellix::testing::ScratchFolder scratch_{"import"};
  const fs::path &dir_ = scratch_.path();
};

// A small EDS file in the standard layout.
std::string edsFile(const std::string &values, int points, const std::string &extraHeader = "") {
  return "#FORMAT      : EMSA/MAS Spectral Data File\n"
         "#VERSION     : 1.0\n"
         "#TITLE       : test\n"
         "#NPOINTS     : " +
         std::to_string(points) +
         "\n"
         "#NCOLUMNS    : 1\n"
         "#XUNITS      : eV\n"
         "#YUNITS      : counts\n"
         "#DATATYPE    : Y\n"
         "#XPERCHAN    : 10.0\n"
         "#OFFSET      : -200.0\n"
         "#SIGNALTYPE  : EDS\n" +
         extraHeader + "#SPECTRUM    : Spectral Data Starts Here\n" + values + "#ENDOFDATA   : \n";
}

std::string column(std::initializer_list<double> values) {
  std::string text;
  for (double v : values) text += std::to_string(v) + "\n";
  return text;
}

// `text` with its first `from` replaced by `to`.
std::string replaced(std::string text, const std::string &from, const std::string &to) {
  const std::size_t at = text.find(from);
  if (at == std::string::npos) throw std::logic_error("no \"" + from + "\" in the test file");
  return text.replace(at, from.size(), to);
}

std::string notes(const std::string &path, std::initializer_list<const char *> whats) {
  std::string text;
  for (const char *what : whats) text += "NOTE : " + path + ": " + what + "\n";
  return text;
}

TEST_F(Import, NamesComeFromTheLastPathPartWithoutItsExtension) {
  struct Case {
    std::string file, name;
  } cases[] = {
      {"run1.emsa", "run1"},         {"C:\\data\\run1.old.emsa", "run1.old"},
      {"C:\\my.data\\scan", "scan"}, {"C:\\data\\scan", "scan"},
      {"sub/run2.msa", "run2"},
  };
  for (const auto &c : cases) {
    const std::string path = write(c.file, edsFile(column({1, 2, 3}), 3));
    OwnedImage image = importOk(path);
    ASSERT_TRUE(image) << c.file;
    EXPECT_EQ(host().image(image.get()).name, c.name) << c.file;
    image.reset();
  }
  EXPECT_EQ(host().liveReferences(), baseline_);
}

TEST_F(Import, ValuesCalibrationAndUnits) {
  const std::string path = write("spectrum.msa", edsFile(column({5, 6.5, 7, 8}), 4));
  OwnedImage handle = importOk(path);
  ASSERT_TRUE(handle);
  const Image &image = host().image(handle.get());
  EXPECT_EQ(image.dataType(), 2);
  ASSERT_EQ(image.dimensions.size(), 1u);
  EXPECT_EQ(image.dimensions[0].size, 4);
  EXPECT_EQ(image.dimensions[0].scale, 0.01f) << "10 eV channels of an EDS file become keV";
  EXPECT_EQ(image.dimensions[0].origin, -0.2f);
  EXPECT_EQ(image.dimensions[0].unit, "keV");
  EXPECT_EQ(image.intensityUnit, "Counts");
  EXPECT_EQ(image.value(0), 5.0);
  EXPECT_EQ(image.value(1), 6.5);
  EXPECT_EQ(image.value(3), 8.0);
  EXPECT_EQ(host().heldLocks(), 0u);
  handle.reset();
}

// Reads the tree back as "path type" lines in written order.
void listTags(const TagGroup &group, const std::string &prefix, std::vector<std::string> &out) {
  int entry = 0;
  for (const auto &tag : group.tags()) {
    const std::string path =
        prefix + (group.isList() ? "[" + std::to_string(entry++) + "]" : tag.name);
    out.push_back(path + " " + tagTypeName(tag.value.type));
    if (const auto *sub = std::get_if<TagGroupPtr>(&tag.value.value))
      listTags(**sub, path + ":", out);
  }
}

TEST_F(Import, TheSpectrumTagTreeNameForNameTypeForTypeInOrder) {
  const std::string header =
      "#OWNER       : Marie\n#DATE        : 05-JAN-2006\n#TIME        : 09:05:07\n"
      "#BEAMKV   -kV: 200.0\n#PROBECUR -nA: 1.5\n#LIVETIME  -s: 2\n#REALTIME  -s: 2.5\n"
      "#OPERMODE    : SCIMG\n#EDSDET      : SILI\n#TBEWIND   -cm: 0.0008\n";
  const std::string path = write("tree.msa", edsFile(column({1, 2, 3, 4}), 4, header));
  OwnedImage handle = importOk(path);
  ASSERT_TRUE(handle);
  const Image &image = host().image(handle.get());
  std::vector<std::string> tags;
  listTags(*image.tags, "", tags);
  const std::vector<std::string> expected = {
      "Microscope Info group",
      "Microscope Info:Items list",
      "Microscope Info:Items:[0] group",
      "Microscope Info:Items:[0]:Data Type long",
      "Microscope Info:Items:[0]:Label string",
      "Microscope Info:Items:[0]:Tag path string",
      "Microscope Info:Items:[1] group",
      "Microscope Info:Items:[1]:Data Type long",
      "Microscope Info:Items:[1]:Label string",
      "Microscope Info:Items:[1]:Tag path string",
      "Microscope Info:Items:[2] group",
      "Microscope Info:Items:[2]:Data Type long",
      "Microscope Info:Items:[2]:Label string",
      "Microscope Info:Items:[2]:Tag path string",
      "Microscope Info:Microscope string",
      "Microscope Info:Operator string",
      "Microscope Info:Specimen string",
      "Microscope Info:Emission current (uA) double",
      "Microscope Info:Illumination Mode string",
      "Microscope Info:Imaging Mode string",
      "Microscope Info:Indicated Magnification double",
      "Microscope Info:Operation Mode string",
      "Microscope Info:Probe Current (nA) double",
      "Microscope Info:Probe Size (nm) double",
      "Microscope Info:Voltage double",
      "EDS group",
      "EDS:Acquisition group",
      "EDS:Acquisition:Channels long",
      "EDS:Acquisition:Date string",
      "EDS:Acquisition:Dispersion (kV) double",
      "EDS:Acquisition:End time string",
      "EDS:Acquisition:Energy cut off (V) double",
      "EDS:Acquisition:Energy Range (kV) double",
      "EDS:Acquisition:Exposure (s) double",
      "EDS:Acquisition:Live Time multiplier double",
      "EDS:Acquisition:Start time string",
      "EDS:Detector info group",
      "EDS:Detector info:Active layer double",
      "EDS:Detector info:Azimuthal angle double",
      "EDS:Detector info:Dead layer double",
      "EDS:Detector info:Detector type string",
      "EDS:Detector info:Elevation angle double",
      "EDS:Detector info:Fano factor double",
      "EDS:Detector info:Gold layer double",
      "EDS:Detector info:Incident angle double",
      "EDS:Detector info:Solid angle double",
      "EDS:Detector info:Stage x-tilt double",
      "EDS:Detector info:Stage y-tilt double",
      "EDS:Detector info:Window thickness double",
      "EDS:Detector info:Window type long",
      "EDS:Detector info:Zero fwhm double",
      "EDS:Count rate double",
      "EDS:Live time double",
      "EDS:Real time double",
      "Meta Data group",
      "Meta Data:Format string",
      "Meta Data:Signal string",
  };
  EXPECT_EQ(tags, expected);

  auto text = [&](const std::string &p) {
    const Tag *tag = image.tags->findPath(p);
    return tag ? std::get<std::string>(tag->value.value) : std::string("<missing>");
  };
  auto number = [&](const std::string &p) {
    double v = NAN;
    const Tag *tag = image.tags->findPath(p);
    if (tag) tag->value.asDouble(v);
    return v;
  };
  EXPECT_EQ(text("Microscope Info:Operator"), "Marie");
  EXPECT_EQ(text("Microscope Info:Items:Label"), "<missing>") << "list entries have no names";
  EXPECT_EQ(text("Microscope Info:Illumination Mode"), "STEM");
  EXPECT_EQ(text("Microscope Info:Imaging Mode"), "IMG");
  EXPECT_EQ(text("Microscope Info:Operation Mode"), "SCIMG");
  EXPECT_EQ(number("Microscope Info:Voltage"), 200.0);
  EXPECT_EQ(number("Microscope Info:Probe Current (nA)"), 1.5);
  EXPECT_EQ(number("EDS:Acquisition:Channels"), 4.0);
  EXPECT_EQ(number("EDS:Acquisition:Dispersion (kV)"), 0.01);
  EXPECT_EQ(number("EDS:Acquisition:Live Time multiplier"), 10.0);
  EXPECT_EQ(text("EDS:Detector info:Detector type"), "SIUTW");
  EXPECT_EQ(number("EDS:Detector info:Window type"), 0.0) << "beryllium";
  EXPECT_EQ(number("EDS:Detector info:Window thickness"), 0.0008);
  EXPECT_EQ(number("EDS:Detector info:Fano factor"), 0.1132);
  EXPECT_EQ(number("EDS:Detector info:Zero fwhm"), 0.08049);
  EXPECT_EQ(number("EDS:Count rate"), 5.0) << "(1+2+3+4) counts / 2 s";
  EXPECT_EQ(number("EDS:Real time"), 2.5);
  handle.reset();
}

// The names of the "EDS:Detector info" group, in order.
std::vector<std::string> detectorInfoNames(const Image &image) {
  std::vector<std::string> names;
  const Tag *group = image.tags->findPath("EDS:Detector info");
  if (!group) return names;
  for (const Tag &tag : std::get<TagGroupPtr>(group->value.value)->tags())
    names.push_back(tag.name);
  return names;
}

// HyperSpy keeps the detector's FWHM at Mn Ka as FWHMMNKA: where the
// header gives a finite width above 0, both imports put it where the
// top-hats read it, between "Elevation angle" and "Fano factor".
TEST_F(Import, AHeaderResolutionAtMnKaBecomesTheDetectorsEnergyResolution) {
  const std::vector<std::string> without = {
      "Active layer", "Azimuthal angle",  "Dead layer",     "Detector type", "Elevation angle",
      "Fano factor",  "Gold layer",       "Incident angle", "Solid angle",   "Stage x-tilt",
      "Stage y-tilt", "Window thickness", "Window type",    "Zero fwhm"};
  std::vector<std::string> with = without;
  with.insert(with.begin() + 5, "Energy resolution");
  const struct {
    const char *what;
    std::string header;
    double resolution;  // 0: no tag
  } cases[] = {
      {"absent", "", 0.0},
      {"0", "#FWHMMNKA    : 0\n", 0.0},
      {"negative", "#FWHMMNKA    : -130.0\n", 0.0},
      {"NaN text", "#FWHMMNKA    : NaN\n", 0.0},
      {"no number", "#FWHMMNKA    : unknown\n", 0.0},
      {"130", "#FWHMMNKA    : 130.0\n", 130.0},
      {"lower-case keyword", "#fwhmMnKa    : 128.5\n", 128.5},
  };
  int k = 0;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    const std::string folder = "fwhm" + std::to_string(k++);
    const std::string path = write(folder + "/line_1.msa", edsFile(column({1, 2, 3}), 3, c.header));
    OwnedImage single = importOk(path);
    ScriptResult series = profile((dir_ / folder).string(), "line_", "msa", 1, 1, 1.0, "nm");
    ASSERT_FALSE(series.error) << *series.error;
    OwnedImage line = series.takeImage();
    for (const OwnedImage *image : {&single, &line}) {
      const Image &i = host().image(image->get());
      EXPECT_EQ(detectorInfoNames(i), c.resolution > 0.0 ? with : without);
      const Tag *tag = i.tags->findPath("EDS:Detector info:Energy resolution");
      if (!tag) continue;
      EXPECT_EQ(tag->value.type, TagType::Double);
      double value = 0.0;
      EXPECT_TRUE(tag->value.asDouble(value));
      EXPECT_EQ(value, c.resolution);
    }
  }
}

// The HyperSpy file that gives FWHMMNKA 130 filters with the variable
// top-hat as it comes from the import, no resolution set by hand.
TEST_F(Import, TheHyperSpyFilesVariableTopHatTakesItsResolution) {
  const fs::path file =
      fs::path(QUELLIX_SHARED_DIR) / "fixtures" / "emsa" / "hyperspy08_resaved_scrambled_order.msa";
  QUELLIX_NEEDS_SHARED_FIXTURES(fs::exists(file), file);
  OwnedImage spectrum = importOk(file.string());
  ASSERT_TRUE(spectrum);
  DMHostImage *filtered = nullptr;
  const ScriptResult result =
      callScriptFunction(host(), "Quellix_SpectrumFilter", {spectrum.get(), 4u, &filtered});
  OwnedImage owned(filtered);
  ASSERT_FALSE(result.error) << *result.error;
  ASSERT_NE(filtered, nullptr);
  const Image &image = host().image(filtered);
  EXPECT_EQ(image.count(), 1024);
  const Tag *width = nullptr;
  if (const Tag *list = image.tags->findPath("Processing")) {
    const auto &entries = std::get<TagGroupPtr>(list->value.value)->tags();
    if (!entries.empty()) {
      width = std::get<TagGroupPtr>(entries.back().value.value)
                  ->findPath("Parameters:Variable lobe width (eV)");
    }
  }
  ASSERT_NE(width, nullptr) << "no lobe width in the filtered image's Processing entry";
  double value = 0.0;
  EXPECT_TRUE(width->value.asDouble(value));
  EXPECT_EQ(value, 130.0);
}

TEST_F(Import, AMissingFileIsAnnouncedAndEndsInAScriptError) {
  const std::string path = (dir_ / "absent.msa").string();
  ScriptResult result = importFile(path);
  EXPECT_NE(host().results().find("FAIL : Unable to open " + path + "!\n"), std::string::npos)
      << host().results();
  ASSERT_TRUE(result.error) << "the host refuses an image of 0 channels";
  EXPECT_EQ(result.image(), nullptr);
  EXPECT_EQ(host().liveReferences(), baseline_);
}

TEST_F(Import, AReaderRefusalReachesTheScriptAsItsMessage) {
  const std::string path =
      write("nocols.msa", "#NPOINTS     : 3\n#DATATYPE    : Y\n#SPECTRUM    :\n1\n2\n3\n");
  ScriptResult result = importFile(path);
  ASSERT_TRUE(result.error);
  EXPECT_NE(result.error->find("NCOLUMNS"), std::string::npos) << *result.error;
  EXPECT_EQ(result.image(), nullptr);
  EXPECT_EQ(host().liveReferences(), baseline_);
}

TEST_F(Import, ALongRefusalArrivesCutTo255Characters) {
  // A reader refusal names the file; under a deep folder its text passes
  // 255 characters, and the error guard keeps the first 255.
  const std::string folder(120, 'd');
  const std::string path = write(folder + "/" + folder + "/nocols.msa",
                                 "#NPOINTS     : 3\n#DATATYPE    : Y\n#SPECTRUM    :\n1\n2\n3\n");
  const std::string full =
      "NCOLUMNS 0 in \"" + path + "\": a Y spectrum needs 1 or more values per line";
  ASSERT_GT(full.size(), 300u);
  ScriptResult result = importFile(path);
  ASSERT_TRUE(result.error);
  EXPECT_EQ(*result.error, full.substr(0, 255));
  EXPECT_EQ(host().liveReferences(), baseline_);
}

// What each real file of another producer gives, read off the file itself.
struct FixtureCase {
  const char *file;
  std::int64_t points;
  float origin, scale;
  const char *unit;
  double first, second;  // the first two Y values
};
const FixtureCase kFixtures[] = {
    {"bruker_esprit_kev_4col.msa", 4096, -0.4757f, 0.005f, "keV", 0.0, 0.0},
    {"dtsa2_stem_long_sample_line.msa", 2048, 0.0f, 0.01f, "keV", 0.0, 0.0},
    {"eels_lowloss_crlf_textdate.msa", 2048, -40.0f, 0.2f, "eV", 35.0, 23.0},
    {"eelsdb_xy_tab_in_keyword.msa", 1340, 510.0f, 0.1f, "eV", 2425.0, 2401.0},
    {"emmff_table1_els_xy.msa", 20, 520.13f, 3.1f, "eV", 4066.0, 3996.0},
    {"emmff_table2_eds_y_5col.msa", 80, 0.2f, 0.01f, "keV", 65.820, 67.872},
    {"hyperspy08_resaved_scrambled_order.msa", 1024, -0.1f, 0.01f, "keV", 0.0, 0.0},
    {"iso22029_2022_unpadded_els_xy.msa", 21, 520.13f, 3.1f, "Energy Loss (eV)", 4066.0, 3996.0},
    {"nistmonte_cr_only_4col.msa", 2048, 0.0f, 0.01f, "keV", 0.0, 0.0},
    {"oxford_inca_eds_xy_kev.msa", 2048, -0.1f, 0.005f, "keV", 0.0, 0.0},
    {"pixl_xrf_no_calibration.msa", 4096, 0.0f, 0.0f, "eV ", 0.0, 0.0},
    {"tescan_tima_5col.msa", 3000, 0.0f, 10.0f, "eV", 0.0, 0.0},
};

TEST_F(Import, EveryRealFileImportsWithWhatItSays) {
  const fs::path folder = fs::path(QUELLIX_SHARED_DIR) / "fixtures" / "emsa";
  QUELLIX_NEEDS_SHARED_FIXTURES(fs::exists(folder), folder);
  for (const auto &c : kFixtures) {
    SCOPED_TRACE(c.file);
    OwnedImage handle = importOk((folder / c.file).string());
    ASSERT_TRUE(handle);
    const Image &image = host().image(handle.get());
    EXPECT_EQ(image.dimensions[0].size, c.points);
    EXPECT_EQ(image.dimensions[0].origin, c.origin);
    EXPECT_EQ(image.dimensions[0].scale, c.scale);
    EXPECT_EQ(image.dimensions[0].unit, c.unit);
    EXPECT_EQ(image.value(0), static_cast<float>(c.first));
    EXPECT_EQ(image.value(1), static_cast<float>(c.second));
    handle.reset();
  }
  EXPECT_EQ(host().liveReferences(), baseline_);
}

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

TEST_F(Import, ShortFilesAndFilesWithoutASpectrumLineAreNamedInTheResults) {
  struct Case {
    const char *file;
    std::string text;
    std::vector<double> values;
    std::vector<const char *> notes;
  } cases[] = {
      {"whole.msa", edsFile(column({1, 2, 3, 4}), 4), {1, 2, 3, 4}, {}},
      {"short.msa", edsFile(column({1, 2}), 4), {1, 2, 2, 2}, {"2 values read, 2 repeated"}},
      {"short_line.msa",
       replaced(edsFile("1, 2\n3\n", 4), "#NCOLUMNS    : 1", "#NCOLUMNS    : 2"),
       {1, 2, 3, 3},
       {"3 values read, 1 repeated"}},
      // Read from the top: the two header lines repeat 0, then the values.
      {"nospectrum.msa",
       "#NPOINTS     : 4\n#NCOLUMNS    : 1\n5\n6\n",
       {0, 0, 5, 6},
       {"no SPECTRUM line; data read from the top of the file", "2 values read, 2 repeated"}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.file);
    const std::string path = write(c.file, c.text);
    const std::size_t before = host().results().size();
    OwnedImage handle = importOk(path);
    ASSERT_TRUE(handle);
    std::string expected;
    for (const char *what : c.notes) expected += notes(path, {what});
    EXPECT_EQ(host().results().substr(before), expected);
    const Image &image = host().image(handle.get());
    ASSERT_EQ(image.dimensions[0].size, static_cast<std::int64_t>(c.values.size()));
    for (std::size_t i = 0; i < c.values.size(); ++i)
      EXPECT_EQ(image.value(static_cast<std::int64_t>(i)), c.values[i]) << i;
    handle.reset();
  }
  EXPECT_EQ(host().liveReferences(), baseline_);
}

TEST_F(Import, WhatIsNotARegularFileIsRefusedWithTheReason) {
  struct Case {
    std::string path, reason;
  };
  std::vector<Case> cases = {
      {(dir_ / "absent.msa").string(), "not found"},
      {(dir_ / "no_folder" / "absent.msa").string(), "not found"},
      {dir_.string(), "not a regular file: a folder"},
  };
#ifndef _WIN32
  const std::string fifo = (dir_ / "fifo.msa").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  cases.push_back({fifo, "not a regular file: a FIFO"});
  cases.push_back({"/dev/null", "not a regular file: a device"});
  cases.push_back({"/dev/zero", "not a regular file: a device"});
  if (::geteuid() != 0) {  // the superuser reads any file
    const std::string locked = write("locked.msa", edsFile(column({1}), 1));
    fs::permissions(locked, fs::perms::none);
    cases.push_back({locked, "permission denied"});
  }
#endif
  for (const auto &c : cases) {
    SCOPED_TRACE(c.path);
    const std::size_t before = host().results().size();
    ScriptResult result = importFile(c.path);
    EXPECT_EQ(host().results().substr(before),
              "FAIL : Unable to open " + c.path + "!\nNOTE : " + c.path + ": " + c.reason + "\n");
    EXPECT_TRUE(result.error) << "the host refuses an image of 0 channels";
    EXPECT_EQ(result.image(), nullptr);
  }
  EXPECT_EQ(host().liveReferences(), baseline_);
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

TEST_F(Import, MetaDataEndsTheTreeWithTheFormatAndTheSignal) {
  struct Case {
    const char *signalLine, *signal;
  } cases[] = {
      {"#SIGNALTYPE  : EDS\n", "X-ray"},
      {"#SIGNALTYPE  : ELS\n", "EELS"},
      {"#SIGNALTYPE  : cls\n", "CL"},
      {"#SIGNALTYPE  : WDS\n", "X-ray"},
      {"", "X-ray"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.signalLine);
    write("sig/s0.msa", replaced(edsFile(column({1, 2}), 2), "#SIGNALTYPE  : EDS\n", c.signalLine));
    OwnedImage single = importOk((dir_ / "sig" / "s0.msa").string());
    ScriptResult series = profile((dir_ / "sig").string(), "s", "msa", 0, 0, 1, "nm");
    ASSERT_FALSE(series.error) << *series.error;
    const OwnedImage profileImage = series.takeImage();
    for (auto [handle, format] :
         {std::pair{single.get(), "Spectrum"}, std::pair{profileImage.get(), "Spectrum image"}}) {
      ASSERT_TRUE(handle);
      const TagGroup &root = *host().image(handle).tags;
      ASSERT_FALSE(root.tags().empty());
      const Tag &last = root.tags().back();
      EXPECT_EQ(last.name, "Meta Data");
      std::vector<std::string> meta;
      listTags(root, "", meta);
      meta.erase(meta.begin(), meta.end() - 3);
      EXPECT_EQ(meta, (std::vector<std::string>{"Meta Data group", "Meta Data:Format string",
                                                "Meta Data:Signal string"}));
      auto text = [&](const char *path) {
        const Tag *tag = root.findPath(path);
        const auto *value = tag ? std::get_if<std::string>(&tag->value.value) : nullptr;
        return value ? *value : std::string("<missing>");
      };
      EXPECT_EQ(text("Meta Data:Format"), format);
      EXPECT_EQ(text("Meta Data:Signal"), c.signal);
    }
  }
  EXPECT_EQ(host().liveReferences(), baseline_);
}

TEST_F(Import, AnEnergyRangeAboveMinusOneIsZeroNotMinusZero) {
  // (4 - 50) channels x 0.01 keV = -0.46 keV, truncated toward zero.
  write("e/e0.msa", edsFile(column({1, 2, 3, 4}), 4, "#CHOFFSET    : 50\n"));
  OwnedImage single = importOk((dir_ / "e" / "e0.msa").string());
  ScriptResult series = profile((dir_ / "e").string(), "e", "msa", 0, 0, 1, "nm");
  ASSERT_FALSE(series.error) << *series.error;
  for (auto [handle, path] : {std::pair{single.get(), "EDS:Acquisition:Energy Range (kV)"},
                              std::pair{series.image(), "SI:Acquisition:Energy Range (kV)"}}) {
    ASSERT_TRUE(handle);
    const Tag *tag = host().image(handle).tags->findPath(path);
    ASSERT_NE(tag, nullptr) << path;
    double range = NAN;
    ASSERT_TRUE(tag->value.asDouble(range));
    EXPECT_EQ(range, 0.0) << path;
    EXPECT_FALSE(std::signbit(range)) << path;
  }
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
