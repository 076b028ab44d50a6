// The quellix tool as a user runs it: exit statuses, what goes to standard
// output and what to standard error, and image files in and out.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "standalone/ImageFiles.hpp"
#include "standalone/dmfile/DMFile.hpp"
#include "support/EmsaText.hpp"
#include "support/ScratchFolder.hpp"

namespace {

namespace fs = std::filesystem;

struct Outcome {
  int status;
  std::string out, err;
};

class Cli : public ::testing::Test {
 protected:
  Outcome run(const std::string &arguments) {
    const fs::path out = dir_ / "stdout", err = dir_ / "stderr";
    const int status = shell(tool() + arguments + " >" + out.string() + " 2>" + err.string());
    return Outcome{status, slurp(out), slurp(err)};
  }
  // The tool with standard output where `redirection` puts it.
  Outcome runTo(const std::string &arguments, const std::string &redirection) {
    const fs::path err = dir_ / "stderr";
    const int status = shell(tool() + arguments + " " + redirection + " 2>" + err.string());
    return Outcome{status, "", slurp(err)};
  }
  // Exit status of a shell command; -1 when a signal ended it.
  static int shell(const std::string &command) {
    const int raw = std::system((command + " </dev/null").c_str());
    return WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  }
  static std::string tool() { return std::string(QUELLIX_BIN_DIR) + "/quellix "; }
  static std::string slurp(const fs::path &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
  }
  std::string path(const std::string &name) const { return (dir_ / name).string(); }
  static void write(const std::string &path, const std::string &text) {
    std::ofstream(path, std::ios::binary) << text;
  }
  // Names in the test's folder other than the captured streams.
  std::set<std::string> files() const {
    std::set<std::string> names;
    for (const auto &entry : fs::directory_iterator(dir_)) {
      const std::string name = entry.path().filename().string();
      if (name != "stdout" && name != "stderr") names.insert(name);
    }
    return names;
  }
  static std::string example(const std::string &name) {
    return std::string(QUELLIX_SOURCE_DIR) + "/examples/" + name;
  }

  const quellix::testing::ScratchFolder scratch_{"cli"};
  const fs::path &dir_ = scratch_.path();
};

TEST_F(Cli, ShellCommands) {
  for (const char *version : {"version", "--version", "--tool-version"}) {
    const Outcome r = run(version);
    EXPECT_EQ(r.status, 0) << version;
    EXPECT_EQ(r.out, QUELLIX_VERSION "\n") << version;
  }
  Outcome r = run("functions");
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
      {"niox " + example("niox_good.msa"), 2, "or --all"},
      {"niox " + example("niox_good.msa") + " --total --plot " + path("plot.png"), 2, ".svg"},
      {"import /no/such/file.msa", 1, "cannot open /no/such/file.msa: No such file or directory"},
      {"filter /no/such/file.msa --type 1", 1, "cannot open /no/such/file.msa: No such file"},
      {"filter /no/such/image.dm4 --type 1", 2, "cannot open /no/such/image.dm4: No such file"},
      {"--module /no/such/module.so version", 1, "/no/such/module.so"},
      {"import " + example("niox_good.msa") + " -o " + "out.unknown", 2, ".dm4"},
      // Outputs are checked before the module runs: 2 wins over what it would fail with.
      {"import /no/such/file.msa -o out.unknown", 2, "out.unknown"},
      {"import " + example("niox_good.msa") + " -o /no/such/folder/x.json", 2,
       "cannot write /no/such/folder/x.json: folder /no/such/folder: No such file or directory"},
      {"niox /no/such/file.msa --resolution --fit " + path("fit.bmp"), 2, "fit.bmp"},
      {"profile " + example("series") + " line_ msa 1 5 nan nm", 2, "not a finite number"},
      {"profile " + example("series") + " line_ msa 1 5 -inf nm", 2, "not a finite number"},
      {"profile " + example("series") + " line_ msa 1 5 1e999 nm", 2, "not a finite number"},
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
  // A five-column file: the reader's diagnostic reaches neither stream.
  Outcome r = run("import " + example("niox_poor.msa"));
  ASSERT_EQ(r.status, 0) << r.err;
  std::istringstream json(r.out);
  const auto image = quellix::standalone::readJsonImage(json, "stdout");
  EXPECT_EQ(image->name, "niox_poor");
  EXPECT_EQ(image->dimensions.at(0).size, 2048);
  EXPECT_EQ(image->dimensions.at(0).unit, "keV");
  EXPECT_EQ(r.err, "");

  // Verbose, before or after the command: as the module writes it, with the
  // line ended.
  for (const char *arguments : {"-v import ", "import --verbose "}) {
    r = run(arguments + example("niox_poor.msa"));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.substr(0, 1), "{") << arguments;
    EXPECT_EQ(r.out.find("nPerfectLine"), std::string::npos) << arguments;
    EXPECT_EQ(r.err, "\nnPerfectLine: 409, nExtraMod: 3\n") << arguments;
  }
}

TEST_F(Cli, ResultsLinesShowWhenQuiet) {
  // Files 6 and 7 of the series do not exist: the profile is written, and
  // the status says it is not whole.
  const Outcome r =
      run("profile " + example("series") + " line_ msa 4 7 1 nm -o " + path("lp.json"));
  ASSERT_EQ(r.status, 1) << r.err;
  EXPECT_TRUE(fs::exists(dir_ / "lp.json"));
  const std::string six = example("series") + "/line_6.msa";
  const std::string seven = example("series") + "/line_7.msa";
  EXPECT_EQ(r.err, "FAIL : Unable to open " + six + "!\nNOTE : " + six + ": not found\n" +
                       "FAIL : Unable to open " + seven + "!\nNOTE : " + seven + ": not found\n");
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
  Outcome r = run("niox " + example("niox_good.msa") + " --all --thickness 50 --fit " +
                  path("fit.json") + " --plot " + path("plot.svg"));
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

TEST_F(Cli, FilesOfTheWrongKindAreNamedAsSuch) {
  ASSERT_EQ(run("import " + example("niox_good.msa") + " -o " + path("s.dm4")).status, 0);
  ASSERT_EQ(run("import " + example("niox_good.msa") + " -o " + path("s.json")).status, 0);
  fs::copy_file(path("s.dm4"), path("s.msa"));  // named as a spectrum, holding an image
  fs::create_directories(dir_ / "series");
  fs::copy_file(example("series/line_1.msa"), dir_ / "series" / "p1.msa");
  fs::copy_file(path("s.json"), dir_ / "series" / "p2.msa");
  // A longer series, probed in parts on several threads: the first wrong
  // file in file order is the one named.
  fs::create_directories(dir_ / "long");
  for (int n = 1; n <= 200; ++n) {
    const fs::path file = dir_ / "long" / ("q" + std::to_string(n) + ".msa");
    if (n == 70) {
      fs::copy_file(path("s.dm4"), file);
    } else if (n == 180) {
      fs::create_directories(file);
    } else {
      fs::copy_file(example("series/line_1.msa"), file);
    }
  }
  struct Case {
    std::string arguments;
    int status;
    std::string inError;
  } cases[] = {
      {"import " + path("s.dm4"), 2, path("s.dm4") + " is a DM image file, not an EMSA/MAS file"},
      {"import " + path("s.msa"), 2, path("s.msa") + " is a DM image file"},
      {"import " + path("s.json"), 2, path("s.json") + " is a JSON image file"},
      {"import " + dir_.string(), 2, dir_.string() + " is a folder, not an EMSA/MAS file"},
      {"profile " + path("series") + " p msa 1 2 1 nm", 2,
       path("series") + "/p2.msa is a JSON image file"},
      {"profile " + path("long") + " q msa 1 200 1 nm", 2,
       path("long") + "/q70.msa is a DM image file"},
      {"profile " + path("long") + " q msa 71 200 1 nm", 2, path("long") + "/q180.msa is a folder"},
      {"profile " + path("s.msa") + " p msa 1 2 1 nm", 2,
       path("s.msa") + " is a file, not a folder"},
      {"profile " + path("none") + " p msa 1 2 1 nm", 1,
       "cannot open folder " + path("none") + ": No such file or directory"},
      {"filter " + dir_.string() + " --type 1", 2, dir_.string() + " is a folder"},
  };
  for (const auto &c : cases) {
    const Outcome r = run(c.arguments);
    EXPECT_EQ(r.status, c.status) << c.arguments << "\n" << r.err;
    EXPECT_NE(r.err.find(c.inError), std::string::npos) << c.arguments << "\n" << r.err;
    EXPECT_EQ(r.err.find("NCOLUMNS"), std::string::npos) << c.arguments << "\n" << r.err;
  }
  // An image file goes to filter and niox whatever its name.
  const Outcome r = run("filter " + path("s.msa") + " --type 1 -o " + path("d.json"));
  EXPECT_EQ(r.status, 0) << r.err;
}

TEST_F(Cli, FifosAndDevicesAreRefusedUnopened) {
  // Opened, a FIFO without a writer blocks for ever and a device is read
  // without end: each command runs under a timeout so that the test ends.
  for (const char *name : {"fifo.msa", "fifo.json", "series/p2.msa"}) {
    fs::create_directories((dir_ / name).parent_path());
    ASSERT_EQ(mkfifo(path(name).c_str(), 0600), 0) << name;
  }
  fs::copy_file(example("series/line_1.msa"), dir_ / "series" / "p1.msa");
  const std::string good = example("niox_good.msa");
  struct Case {
    std::string arguments, inError;
  } cases[] = {
      {"import " + path("fifo.msa"), path("fifo.msa") + " is a FIFO, not a regular file"},
      {"import /dev/zero", "/dev/zero is a character device, not a regular file"},
      {"filter " + path("fifo.json") + " --type 1", path("fifo.json") + " is a FIFO"},
      {"niox " + path("fifo.json") + " --total", path("fifo.json") + " is a FIFO"},
      {"niox " + good + " " + path("fifo.msa") + " --total --json",
       path("fifo.msa") + " is a FIFO"},
      {"profile " + path("series") + " p msa 1 2 1 nm", path("series/p2.msa") + " is a FIFO"},
      {"profile " + path("fifo.json") + " p msa 1 2 1 nm",
       path("fifo.json") + " is a FIFO, not a folder"},
  };
  for (const auto &c : cases) {
    const int status = shell("timeout 60 " + tool() + c.arguments + " >" + path("stdout") + " 2>" +
                             path("stderr"));
    const std::string err = slurp(path("stderr"));
    EXPECT_EQ(status, 2) << c.arguments << " (124: it hung)\n" << err;
    EXPECT_NE(err.find(c.inError), std::string::npos) << c.arguments << "\n" << err;
  }
  // The module too, with the status of a module that cannot be loaded.
  const int status = shell("timeout 60 " + tool() + "--module " + path("fifo.msa") + " version 2>" +
                           path("stderr"));
  EXPECT_EQ(status, 1) << "(124: it hung)";
  EXPECT_NE(
      slurp(path("stderr")).find("cannot load module file " + path("fifo.msa") + ": it is a FIFO"),
      std::string::npos)
      << slurp(path("stderr"));
}

TEST_F(Cli, ASeriesLargerThanTheMachineFailsAtOnce) {
  // One real file, just wide enough that 2^31 - 1 rows of it exceed the
  // machine's memory: the profile is refused when it is made, before a
  // single missing file is reported.
  const std::uint64_t rows = 2147483647, memory = std::uint64_t(sysconf(_SC_PHYS_PAGES)) *
                                                  std::uint64_t(sysconf(_SC_PAGE_SIZE));
  const std::uint64_t width = memory / (rows * 4) + 1;
  quellix::testing::EmsaText emsa;
  emsa.points = width;
  std::string values;
  for (std::uint64_t i = 0; i < width; ++i) values += "1\n";
  scratch_.write("series/x_1.msa", emsa.file(values));
  const int status =
      shell("timeout 60 " + tool() + "profile " + path("series") + " x_ msa 1 2147483647 1 nm -o " +
            path("p.json") + " 2>" + path("stderr"));
  const std::string err = slurp(path("stderr"));
  EXPECT_EQ(status, 1) << "(124: it ran on)\n" << err.substr(0, 1000);
  EXPECT_NE(err.find("CreateReal2DImage: image of " + std::to_string(width) +
                     " x 2147483647 values of 4 bytes"),
            std::string::npos)
      << err.substr(0, 1000);
  EXPECT_NE(err.find("is larger than this machine's memory"), std::string::npos)
      << err.substr(0, 1000);
  EXPECT_EQ(err.find("x_2.msa"), std::string::npos) << "no file after the first was read";
  EXPECT_FALSE(fs::exists(dir_ / "p.json"));
}

TEST_F(Cli, TypeTakesAnyWholeNumberAsItsLow32Bits) {
  struct Case {
    const char *type;
    const char *name;  // of the result; empty for the module's refusal
  } cases[] = {
      {"4294967297", "niox_good (first derivative)"},         // 2^32 + 1
      {"-4294967294", "niox_good (second derivative)"},       // -(2^32 - 2)
      {"+18446744073709551619", "niox_good (fixed tophat)"},  // 2^64 + 3
      {"99999999999999999999999999", ""},
      {"-1", ""},
  };
  for (const auto &c : cases) {
    const Outcome r = run("filter " + example("niox_good.msa") + " --resolution 130 --type " +
                          c.type + " -o " + path("f.json"));
    if (*c.name == '\0') {
      EXPECT_EQ(r.status, 1) << c.type << "\n" << r.err;
      EXPECT_NE(r.err.find("FilterType is out of range"), std::string::npos) << r.err;
      continue;
    }
    ASSERT_EQ(r.status, 0) << c.type << "\n" << r.err;
    std::ifstream json(path("f.json"));
    EXPECT_EQ(quellix::standalone::readJsonImage(json, "f.json")->name, c.name) << c.type;
  }
  for (const char *type : {"1.5", "0x2", "", "-", "2 "}) {
    const Outcome r = run("filter " + example("niox_good.msa") + " --type '" + type + "'");
    EXPECT_EQ(r.status, 2) << "'" << type << "'";
  }
}

TEST_F(Cli, StandardOutputThatCannotBeWrittenIsAnError) {
  const std::string good = example("niox_good.msa");
  for (const std::string &arguments :
       {std::string("version"), std::string("--version"), std::string("--help"), "import " + good,
        "niox " + good + " --all --thickness 50"}) {
    const Outcome r = runTo(arguments, ">/dev/full");
    EXPECT_EQ(r.status, 2) << arguments;
    EXPECT_NE(r.err.find("cannot write standard output: No space left on device"),
              std::string::npos)
        << arguments << "\n"
        << r.err;
  }

  // A reader that is gone before the first write.
  int ends[2];
  ASSERT_EQ(pipe(ends), 0);
  close(ends[0]);
  const Outcome r = runTo("version", ">&" + std::to_string(ends[1]));
  close(ends[1]);
  EXPECT_EQ(r.status, 2) << "not killed by SIGPIPE";
  EXPECT_NE(r.err.find("cannot write standard output: Broken pipe"), std::string::npos) << r.err;
}

TEST_F(Cli, AnOutputIsWrittenWholeOrNotAtAll) {
  const std::string good = example("niox_good.msa");
  const std::string old = "the file as it was\n";
  for (const char *name : {"out.json", "out.csv", "out.dm4", "fit.json", "plot.svg"})
    write(path(name), old);
  // Writes beyond 4 KiB fail (EFBIG) half-way through each output.
  const std::string limited = "ulimit -f 8; trap '' XFSZ; ";
  struct Case {
    std::string arguments;
    std::string target;
  } cases[] = {
      {"import " + good + " -o " + path("out.json"), "out.json"},
      {"import " + good + " -o " + path("out.csv"), "out.csv"},
      {"filter " + good + " --type 1 -o " + path("out.dm4"), "out.dm4"},
      {"niox " + good + " --resolution --fit " + path("fit.json"), "fit.json"},
      {"niox " + good + " --resolution --plot " + path("plot.svg"), "plot.svg"},
  };
  for (const auto &c : cases) {
    const int status = shell(limited + tool() + c.arguments + " >/dev/null 2>" + path("stderr"));
    const std::string err = slurp(path("stderr"));
    EXPECT_EQ(status, 2) << c.arguments << "\n" << err;
    EXPECT_NE(err.find("cannot write " + path(c.target) + ": writing: File too large"),
              std::string::npos)
        << err;
    EXPECT_EQ(slurp(path(c.target)), old) << c.target;
  }
  EXPECT_EQ(files(),
            (std::set<std::string>{"out.json", "out.csv", "out.dm4", "fit.json", "plot.svg"}))
      << "no temporary file is left";

  // Without the limit the file is replaced, keeping its permissions.
  fs::permissions(dir_ / "out.json", fs::perms::owner_read | fs::perms::owner_write);
  ASSERT_EQ(run("import " + good + " -o " + path("out.json")).status, 0);
  EXPECT_EQ(slurp(path("out.json")).substr(0, 1), "{");
  EXPECT_EQ(fs::status(dir_ / "out.json").permissions(),
            fs::perms::owner_read | fs::perms::owner_write);

  if (geteuid() != 0) {  // the superuser writes into read-only folders
    fs::create_directories(dir_ / "locked");
    write(path("locked/x.json"), old);
    fs::permissions(dir_ / "locked", fs::perms::owner_read | fs::perms::owner_exec);
    const Outcome r = run("import " + good + " -o " + path("locked/x.json"));
    fs::permissions(dir_ / "locked", fs::perms::owner_all);
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("Permission denied"), std::string::npos) << r.err;
    EXPECT_EQ(slurp(path("locked/x.json")), old);
    EXPECT_EQ(std::distance(fs::directory_iterator(dir_ / "locked"), fs::directory_iterator()), 1);
  }
}

TEST_F(Cli, OutputsGoThroughLinksAndSpareFilesThatMayNotBeWritten) {
  const std::string good = example("niox_good.msa");
  // The user's folder, and one where an unprivileged user writes (the
  // superuser's permissions say nothing of whose file may be written).
  const bool asNobody = geteuid() == 0 && shell("id -u nobody >/dev/null 2>&1") == 0;
  std::vector<std::pair<std::string, fs::path>> users{{"", dir_ / "mine"}};
  if (asNobody) users.push_back({"runuser -u nobody -- ", dir_ / "nobody"});
  for (const auto &[as, folder] : users) {
    fs::create_directories(folder);
    const auto at = [&folder = folder](const std::string &name) {
      return (folder / name).string();
    };
    write(at("real.json"), "old\n");
    write(at("readonly.json"), "old\n");
    fs::create_symlink("real.json", folder / "link.json");
    fs::create_symlink("new.json", folder / "dangling.json");
    fs::create_symlink("readonly.json", folder / "tolocked.json");
    if (!as.empty()) {
      fs::permissions(folder, fs::perms::all);  // no sticky bit: the folder lets anyone rename
      write(at("root.json"), "old\n");          // the superuser's, 0644
      ASSERT_EQ(shell("chown -h nobody " + at("real.json") + " " + at("readonly.json") + " " +
                      at("link.json") + " " + at("dangling.json")),
                0);
    }
    fs::permissions(folder / "readonly.json", fs::perms::owner_read | fs::perms::group_read);
    struct Case {
      std::string target, written, refusal;  // the file written, or the refusal
    } cases[] = {
        {"link.json", "real.json", ""},
        {"dangling.json", "new.json", ""},
        {"readonly.json", "", "it is read-only to this user (mode 0440)"},
        {"tolocked.json", "", "(a link to " + at("readonly.json") + "): it is read-only"},
        {"root.json", "", "it is read-only to this user (mode 0644)"},
    };
    for (const auto &c : cases) {
      if (c.target == "root.json" && as.empty()) continue;
      const std::string arguments = "import " + good + " -o " + at(c.target);
      const int status = shell(as + tool() + arguments + " 2>" + path("stderr"));
      const std::string err = slurp(path("stderr"));
      const std::string context = as + arguments + "\n" + err;
      if (c.refusal.empty()) {
        EXPECT_EQ(status, 0) << context;
        EXPECT_TRUE(fs::is_symlink(folder / c.target)) << context;
        EXPECT_EQ(slurp(folder / c.written).substr(0, 1), "{") << context;
      } else {
        EXPECT_EQ(status, 2) << context;
        EXPECT_NE(err.find("cannot write " + at(c.target)), std::string::npos) << context;
        EXPECT_NE(err.find(c.refusal), std::string::npos) << context;
      }
    }
    EXPECT_TRUE(slurp(folder / "readonly.json") == "old\n") << as << "readonly.json was replaced";
    if (!as.empty()) {
      EXPECT_TRUE(slurp(folder / "root.json") == "old\n") << as << "root.json was replaced";
    }
  }
  if (!asNobody) GTEST_SKIP() << "not run as an unprivileged user: needs the superuser and nobody";
}

TEST_F(Cli, EightWritersLeaveOneWholeFileOfOneOfThem) {
  // Eight spectra of about one length (so that the writers overlap) with
  // different values, and each one's image written alone.
  fs::create_directories(dir_ / "alone");
  std::vector<std::string> expected;
  for (int k = 1; k <= 8; ++k) {
    const int points = 300000 + 1000 * k;
    quellix::testing::EmsaText emsa;
    emsa.points = static_cast<std::uint64_t>(points);
    std::string values;
    for (int i = 0; i < points; ++i) values += std::to_string(k * 1000 + i % 97) + "\n";
    write(path("s" + std::to_string(k) + ".msa"), emsa.file(values));
    const std::string alone = path("alone/" + std::to_string(k) + ".json");
    ASSERT_EQ(run("import " + path("s" + std::to_string(k) + ".msa") + " -o " + alone).status, 0);
    expected.push_back(slurp(alone));
  }
  fs::remove_all(dir_ / "alone");

  for (int round = 0; round < 3; ++round) {
    std::string command;
    for (int k = 1; k <= 8; ++k)
      command += tool() + "import " + path("s" + std::to_string(k) + ".msa") + " -o " +
                 path("target.json") + " 2>>" + path("stderr") + " & ";
    ASSERT_EQ(shell(command + "wait"), 0) << slurp(path("stderr"));
    const std::string written = slurp(path("target.json"));
    EXPECT_EQ(std::count(expected.begin(), expected.end(), written), 1)
        << "round " << round << ": " << written.size() << " bytes, not one writer's file";
    std::set<std::string> names = files();
    for (int k = 1; k <= 8; ++k) names.erase("s" + std::to_string(k) + ".msa");
    EXPECT_EQ(names, std::set<std::string>{"target.json"}) << "no temporary file is left";
  }
}

TEST_F(Cli, APlotWithNothingToDrawIsAScriptError) {
  // The spectrum moved to 20 keV and beyond.
  ASSERT_EQ(run("import " + example("niox_good.msa") + " -o " + path("s.json")).status, 0);
  std::ifstream in(path("s.json"));
  auto image = quellix::standalone::readJsonImage(in, "s.json");
  image->dimensions[0].origin = 20.0f;
  std::ofstream out(path("far.json"));
  quellix::standalone::writeJsonImage(*image, out);
  out.close();
  write(path("plot.svg"), "old");

  const Outcome r = run("niox " + path("far.json") + " --total --plot " + path("plot.svg"));
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_NE(r.err.find("no channel from 6 to 9.5 keV"), std::string::npos) << r.err;
  EXPECT_NE(r.out.find("total P/B"), std::string::npos) << "the report still shows";
  EXPECT_EQ(slurp(path("plot.svg")), "old");
}

}  // namespace

TEST_F(Cli, ASeriesShortOfFilesIsWrittenAndFailsAndOneWithoutItsFirstIsRefused) {
  fs::create_directories(dir_ / "s");
  fs::copy_file(example("series/line_1.msa"), dir_ / "s/line_1.msa");
  fs::copy_file(example("series/line_3.msa"), dir_ / "s/line_3.msa");
  // A later file missing: the profile is written, the status says so.
  Outcome r = run("profile " + path("s") + " line_ msa 1 3 1 nm -o " + path("p.json"));
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_NE(r.err.find("line_2.msa"), std::string::npos) << r.err;
  EXPECT_TRUE(fs::exists(dir_ / "p.json"));
  // The first file missing: refused before the call, naming it, and, when
  // the folder numbers its files with leading zeros, saying so.
  fs::create_directories(dir_ / "z");
  fs::copy_file(example("series/line_1.msa"), dir_ / "z/line_01.msa");
  fs::copy_file(example("series/line_2.msa"), dir_ / "z/line_02.msa");
  const struct {
    std::string folder;
    int first;
    bool zeros;
  } cases[] = {{"s", 0, false}, {"z", 1, true}};
  for (const auto &c : cases) {
    r = run("profile " + path(c.folder) + " line_ msa " + std::to_string(c.first) + " 2 1 nm -o " +
            path("q.json"));
    EXPECT_EQ(r.status, 1) << c.folder;
    const std::string first = path(c.folder) + "/line_" + std::to_string(c.first) + ".msa";
    EXPECT_NE(r.err.find("first file " + first), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("leading zeros") != std::string::npos, c.zeros) << r.err;
    EXPECT_EQ(r.err.find("dimension size 0"), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(dir_ / "q.json"));
  }
}

TEST_F(Cli, ADeviceOrFifoIsWrittenDirectly) {
  const std::string good = example("niox_good.msa");
  for (const std::string &arguments :
       {"import " + good + " -o /dev/null", "niox " + good + " --resolution --csv /dev/null",
        "niox " + good + " --total --plot /dev/null"}) {
    const Outcome r = run(arguments);
    EXPECT_EQ(r.status, 0) << arguments << "\n" << r.err;
  }
  EXPECT_TRUE(fs::is_character_file("/dev/null"));
  ASSERT_EQ(mkfifo(path("pipe").c_str(), 0600), 0);
  const Outcome r = run("import " + good + " -o " + path("pipe") + " & timeout 30 cat " +
                        path("pipe") + " > " + path("read.json") + "; wait $!");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(slurp(path("read.json")).rfind("{\n  \"name\": \"niox_good\"", 0), 0u)
      << slurp(path("read.json"));
  EXPECT_EQ(files(), (std::set<std::string>{"pipe", "read.json"}));
}
