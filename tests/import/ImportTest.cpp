// The single-file import through the loaded module: names, calibration,
// values, the tag tree, the real files of other producers, failures.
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

}  // namespace
}  // namespace quellix::standalone
