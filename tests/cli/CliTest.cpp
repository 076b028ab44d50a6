// The quellix tool as a user runs it: exit statuses, what goes to standard
// output and what to standard error, and image files in and out.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "standalone/ImageFiles.hpp"
#include "standalone/dmfile/DMFile.hpp"

namespace {

namespace fs = std::filesystem;

struct Outcome {
  int status;
  std::string out, err;
};

class Cli : public ::testing::Test {
 protected:
  Cli() {
    dir_ = fs::temp_directory_path() /
           ("quellix-cli-" + std::to_string(getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
  }
  ~Cli() override {
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }

  Outcome run(const std::string &arguments) {
    const fs::path out = dir_ / "stdout", err = dir_ / "stderr";
    const std::string command = std::string(QUELLIX_BIN_DIR) + "/quellix " + arguments + " >" +
                                out.string() + " 2>" + err.string() + " </dev/null";
    const int raw = std::system(command.c_str());
    return Outcome{WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, slurp(out), slurp(err)};
  }
  static std::string slurp(const fs::path &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
  }
  std::string path(const std::string &name) const { return (dir_ / name).string(); }
  static std::string example(const std::string &name) {
    return std::string(QUELLIX_SOURCE_DIR) + "/examples/" + name;
  }

  fs::path dir_;
};

TEST_F(Cli, ShellCommands) {
  Outcome r = run("version");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "0.4.1\n");
  r = run("functions");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 6);
  EXPECT_EQ(r.out.rfind("dm_string Quellix_version(void)\n", 0), 0u);
  r = run("memory 2");
  EXPECT_EQ(r.status, 0);
  EXPECT_GT(std::stod(r.out), 0.0);
  r = run("memory");
  EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 6);
}

TEST_F(Cli, ExitStatusesSayWhoFailed) {
  struct Case {
    std::string arguments;
    int status;
    std::string inError;
  } cases[] = {
      {"", 2, ""},
      {"no-such-command", 2, ""},
      {"filter " + example("niox_good.msa") + " --type bogus", 2, "--type"},
      {"filter " + example("niox_good.msa") + " --type 9", 1,
       "error: SpectrumFilter run-time error: FilterType is out of range, should be 1-4."},
      {"filter " + example("niox_good.msa") + " --type fixed-tophat", 1,
       "EDS:Detector info:Energy resolution"},
      {"niox " + example("niox_good.msa") + " --solid-angle", 2, "--thickness"},
      {"import /no/such/file.msa", 1, "FAIL : Unable to open /no/such/file.msa!"},
      {"--module /no/such/module.so version", 1, "/no/such/module.so"},
      {"import " + example("niox_good.msa") + " -o " + "out.unknown", 2, ".dm4"},
  };
  for (const auto &c : cases) {
    const Outcome r = run(c.arguments);
    EXPECT_EQ(r.status, c.status) << c.arguments << "\n" << r.err;
    EXPECT_NE(r.err.find(c.inError), std::string::npos) << c.arguments << "\n" << r.err;
    if (c.status != 0) {
      EXPECT_EQ(r.out, "") << c.arguments;
    }
  }
}

TEST_F(Cli, ImportWritesOnlyTheImageToStandardOutput) {
  // A five-column file: the reader's diagnostic must not reach standard output.
  const Outcome r = run("import " + example("niox_poor.msa"));
  ASSERT_EQ(r.status, 0) << r.err;
  std::istringstream json(r.out);
  const auto image = quellix::standalone::readJsonImage(json, "stdout");
  EXPECT_EQ(image->name, "niox_poor");
  EXPECT_EQ(image->dimensions.at(0).size, 2048);
  EXPECT_EQ(image->dimensions.at(0).unit, "keV");
  EXPECT_NE(r.err.find("nPerfectLine"), std::string::npos)
      << "the diagnostic goes to standard error";
}

TEST_F(Cli, ImageFilesByExtensionAndBack) {
  ASSERT_EQ(run("import " + example("niox_good.msa") + " -o " + path("x.dm4")).status, 0);
  ASSERT_EQ(run("import " + example("niox_good.msa") + " -o " + path("x.csv")).status, 0);
  const std::string csv = slurp(path("x.csv"));
  EXPECT_EQ(std::count(csv.begin(), csv.end(), '\n'), 2049) << "a header row and 2048 channels";

  Outcome r = run("filter " + path("x.dm4") + " --type 2 -o " + path("d.json"));
  ASSERT_EQ(r.status, 0) << r.err;
  std::ifstream json(path("d.json"));
  const auto filtered = quellix::standalone::readJsonImage(json, "d.json");
  EXPECT_EQ(filtered->name, "niox_good (second derivative)");
  EXPECT_NE(filtered->tags->findPath("Processing"), nullptr);

  r = run("filter " + path("x.dm4") + " --type variable-tophat --resolution 130 -o " +
          path("t.dm3"));
  ASSERT_EQ(r.status, 0) << r.err;
  const auto tophat = quellix::standalone::readDMFile(path("t.dm3"));
  EXPECT_EQ(tophat->name, "niox_good (variable tophat)");
  EXPECT_EQ(tophat->dimensions.at(0).size, 2048);

  r = run("profile " + example("series") + " line_ msa 1 5 10 nm -o " + path("lp.dm4"));
  ASSERT_EQ(r.status, 0) << r.err;
  const auto profile = quellix::standalone::readDMFile(path("lp.dm4"));
  ASSERT_EQ(profile->dimensions.size(), 2u);
  EXPECT_EQ(profile->dimensions[1].size, 5);
  EXPECT_EQ(profile->dimensions[1].unit, "nm");
}

TEST_F(Cli, NiOxPrintsTheWindowTitleThenItsText) {
  Outcome r = run("niox " + example("niox_good.msa"));
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "") << "no analysis: no window";

  r = run("niox " + example("niox_good.msa") + " --all --thickness 50 --fit " + path("fit.json") +
          " --plot " + path("plot.svg"));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(
      r.out.rfind("Results from niox_good\nSummary of results from the NiOx thin specimen\n", 0),
      0u)
      << r.out.substr(0, 200);
  for (const char *block :
       {"energy-resolution", "inverse hole-count", "Fiori P/B", "total P/B", "solid-angle"})
    EXPECT_NE(r.out.find(block), std::string::npos) << block;
  std::ifstream fit(path("fit.json"));
  const auto curve = quellix::standalone::readJsonImage(fit, "fit.json");
  EXPECT_EQ(curve->name, "Gaussian Fit");
  EXPECT_EQ(curve->dataType(), 2);
  const std::string svg = slurp(path("plot.svg"));
  EXPECT_NE(svg.find("Energy (keV)"), std::string::npos);
  EXPECT_NE(svg.find("FWHM"), std::string::npos);
}

}  // namespace
