// Names and texts no output expects: bytes that are not UTF-8, control
// characters, NUL and spreadsheet formulas, through every JSON, CSV and SVG
// output of the NiOx results and the QC history.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "standalone/ImageFiles.hpp"
#include "support/ScratchFolder.hpp"
#include "support/ToolRun.hpp"

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using quellix::standalone::TagValue;

const std::string kReplacement = "\xEF\xBF\xBD";  // U+FFFD
// A Latin-1 file name, as a German system of old writes "Schicht_Ü".
const std::string kLatin1Name = "Schicht_\xDC";

using Outcome = quellix::testing::ToolOutcome;
using quellix::testing::example;
using quellix::testing::runTool;
using quellix::testing::slurp;

class OddTexts : public ::testing::Test {
 protected:
  // The tool run in the scratch folder, so that a file may be named
  // relative to it.
  Outcome run(const std::string &arguments) const {
    return runTool(arguments, dir_, "cd '" + dir_.string() + "' && ");
  }
  std::string path(const std::string &name) const { return (dir_ / name).string(); }

  // The bundled spectrum as a JSON image of another name and instrument.
  // The first channel's count `first` makes each file a spectrum of its
  // own in the history.
  std::string image(const std::string &file, const std::string &name, const std::string &microscope,
                    const std::string &detector, double first) const {
    const std::string imported = path("imported.json");
    if (!fs::exists(imported)) {
      const Outcome r = run("import " + example("niox_good.msa") + " -o " + imported);
      EXPECT_EQ(r.status, 0) << r.err;
    }
    std::ifstream in(imported, std::ios::binary);
    auto spectrum = quellix::standalone::readJsonImage(in, imported);
    spectrum->name = name;
    spectrum->setValue(0, first);
    spectrum->tags->setPath("Microscope Info:Microscope", TagValue::string(microscope));
    spectrum->tags->setPath("EDS:Detector info:Detector type", TagValue::string(detector));
    std::ofstream out(path(file), std::ios::binary);
    quellix::standalone::writeJsonImage(*spectrum, out);
    return file;
  }

  // Parses each file with Python's XML parser; the files it rejects and
  // why.
  std::string xmlRefusals(const std::vector<std::string> &files) const {
    std::string command = std::string(QUELLIX_PYTHON) +
                          " -c 'import sys, xml.etree.ElementTree as E\n"
                          "for f in sys.argv[1:]:\n"
                          "  try: E.parse(f)\n"
                          "  except Exception as e: print(f, e)' ";
    for (const std::string &f : files) command += " '" + path(f) + "'";
    command += " >" + path("xml.txt") + " 2>&1";
    const int status = std::system(command.c_str());
    return (status == 0 ? "" : "exit status " + std::to_string(status) + ": ") +
           slurp(path("xml.txt"));
  }

  const quellix::testing::ScratchFolder scratch_{"odd-texts"};
  const fs::path &dir_ = scratch_.path();
};

TEST_F(OddTexts, ALatin1NameKeepsTheJsonOfTheBatchAndOfTheHistory) {
  fs::copy_file(example("niox_good.msa"), dir_ / (kLatin1Name + ".msa"));
  const std::string missing = "/no/such/" + kLatin1Name + ".msa";
  Outcome r =
      run("niox '" + kLatin1Name + ".msa' " + missing + " --all --thickness 50 --record qc.sqlite");
  EXPECT_EQ(r.status, 1) << r.err;
  r = run("niox '" + kLatin1Name + ".msa' " + missing + " --all --thickness 50 --json");
  EXPECT_EQ(r.status, 1) << r.err;
  Json objects;
  ASSERT_NO_THROW(objects = Json::parse(r.out)) << r.out;
  ASSERT_EQ(objects.size(), 2u);
  EXPECT_EQ(r.out, objects.dump(2) + "\n") << "printed a file at a time, laid out as one array";
  EXPECT_EQ(objects[0]["file"], "Schicht_" + kReplacement + ".msa");
  EXPECT_EQ(objects[0]["name"], "Schicht_" + kReplacement);
  EXPECT_TRUE(objects[0]["energyResolution"].contains("fwhmMnKa_eV"));
  EXPECT_EQ(objects[1]["error"],
            "cannot open /no/such/Schicht_" + kReplacement + ".msa: No such file or directory");

  // Past the first piece printed (64 KB).
  std::string many;
  for (int k = 0; k < 40; ++k) many += " '" + kLatin1Name + ".msa'";
  r = run("niox" + many + " --all --thickness 50 --json");
  ASSERT_GT(r.out.size(), 65536u);
  ASSERT_NO_THROW(objects = Json::parse(r.out));
  EXPECT_EQ(r.out, objects.dump(2) + "\n");

  r = run("qc qc.sqlite --json");
  EXPECT_EQ(r.status, 0) << r.err;
  Json rows;
  ASSERT_NO_THROW(rows = Json::parse(r.out)) << r.out;
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["name"], "Schicht_" + kReplacement);
  EXPECT_EQ(rows[0]["energyResolution"], objects[0]["energyResolution"]);
}

TEST_F(OddTexts, CsvCellsASpreadsheetWouldRunAreQuoted) {
  const struct {
    std::string file, name, microscope, detector;
  } images[] = {
      {"=1+1.json", "=HYPERLINK(\"http://x\",\"y\")", "+cmd", "@SUM(A1)"},
      {"plain.json", std::string("Ni\0Ox", 5), "-2+3", "\tstarts with a tab"},
  };
  std::string files;
  for (const auto &i : images)
    files += " '" + image(i.file, i.name, i.microscope, i.detector, double(files.size())) + "'";
  ASSERT_EQ(run("niox" + files + " --resolution --csv out.csv --record qc.sqlite").status, 0);
  const std::string niox = slurp(path("out.csv"));
  EXPECT_NE(
      niox.find("\n'=1+1.json,\"'=HYPERLINK(\"\"http://x\"\",\"\"y\"\")\",2024-03-14T10:15:00,"),
      std::string::npos)
      << niox;
  EXPECT_NE(niox.find("\nplain.json,Ni" + kReplacement + "Ox,"), std::string::npos) << niox;

  ASSERT_EQ(run("qc qc.sqlite --csv qc.csv").status, 0);
  const std::string qc = slurp(path("qc.csv"));
  EXPECT_NE(
      qc.find("\n1,'=1+1.json,\"'=HYPERLINK(\"\"http://x\"\",\"\"y\"\")\",2024-03-14T10:15:00,"),
      std::string::npos)
      << qc;
  // Microscope, then the detector type (no detector was named).
  EXPECT_NE(qc.find(",,'+cmd,'@SUM(A1),"), std::string::npos) << qc;
  EXPECT_NE(qc.find(",,'-2+3,'\tstarts with a tab,"), std::string::npos) << qc;
  for (const std::string *csv : {&niox, &qc})
    EXPECT_EQ(csv->find('\0'), std::string::npos) << "a NUL is not written";
  // Numbers keep their sign.
  EXPECT_EQ(niox.find(",'-"), std::string::npos) << niox;
}

TEST_F(OddTexts, EverySvgIsXml) {
  fs::copy_file(example("niox_good.msa"), dir_ / (kLatin1Name + ".msa"));
  // Control characters, NUL, a character XML excludes (U+FFFE) and markup.
  const std::string controls = std::string("a\x01\x1b[31m\0b \xEF\xBF\xBE <&>\"", 18);
  image("controls.json", controls, "", "", 1.0);
  ASSERT_EQ(run("niox '" + kLatin1Name + ".msa' --resolution --plot latin1.svg").status, 0);
  ASSERT_EQ(run("niox controls.json --resolution --plot controls.svg").status, 0);
  ASSERT_EQ(
      run("niox '" + kLatin1Name + ".msa' controls.json --all --thickness 50 --record qc.sqlite")
          .status,
      0);
  ASSERT_EQ(run("qc qc.sqlite --trend trend.svg --limit 'fwhmMnKa_eV <= 130'").status, 3);
  EXPECT_EQ(xmlRefusals({"latin1.svg", "controls.svg", "trend.svg"}), "");

  EXPECT_NE(slurp(path("latin1.svg")).find("<title>Schicht_" + kReplacement + ": Ni K region"),
            std::string::npos);
  const std::string r = kReplacement;
  EXPECT_NE(
      slurp(path("controls.svg"))
          .find("<title>a" + r + r + "[31m" + r + "b " + r + " &lt;&amp;&gt;&quot;: Ni K region"),
      std::string::npos)
      << slurp(path("controls.svg"));
}

}  // namespace
