// The QC history as `qc` and `niox --record` meet it: which evaluation the
// limits check, what is refused as a history (and left as it was), texts
// read back whole.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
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
using quellix::testing::runTool;
using quellix::testing::slurp;

void execute(const std::string &db, const std::string &sql) {
  quellix::testing::executeOnHistory(db, sql);
}

// The first column of the first row of a query, "" for none or null.
std::string queryOne(const std::string &db, const std::string &sql) {
  sqlite3 *handle = nullptr;
  std::string value;
  EXPECT_EQ(sqlite3_open_v2(db.c_str(), &handle, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  sqlite3_stmt *stmt = nullptr;
  EXPECT_EQ(sqlite3_prepare_v2(handle, sql.c_str(), -1, &stmt, nullptr), SQLITE_OK)
      << sqlite3_errmsg(handle);
  if (stmt && sqlite3_step(stmt) == SQLITE_ROW && sqlite3_column_type(stmt, 0) != SQLITE_NULL)
    value.assign(reinterpret_cast<const char *>(sqlite3_column_blob(stmt, 0)),
                 static_cast<std::size_t>(sqlite3_column_bytes(stmt, 0)));
  sqlite3_finalize(stmt);
  sqlite3_close(handle);
  return value;
}

class History : public ::testing::Test {
 protected:
  // Bounded in time: a history that blocks fails the test instead of
  // hanging it.
  Outcome run(const std::string &arguments, const std::string &folder = "") const {
    return runTool(arguments, scratch_.path(),
                   (folder.empty() ? "" : "cd '" + folder + "' && ") + "timeout 20 ");
  }
  std::string path(const std::string &name) const { return (scratch_.path() / name).string(); }

  // NAME.msa from the generator, of the width `fwhm` at Mn Ka, acquired on
  // its day at `time` (HH:MM), or without an acquisition time when empty.
  std::string spectrum(const std::string &name, int fwhm, const std::string &time) {
    std::string &made = generated_[fwhm];
    if (made.empty()) {
      const std::string file = path("generated-" + std::to_string(fwhm) + ".msa");
      const std::string command = std::string("\"") + QUELLIX_PYTHON3 + "\" \"" +
                                  QUELLIX_SOURCE_DIR + "/tools/make_niox_spectrum.py\" --single " +
                                  file + " --fwhm " + std::to_string(fwhm);
      EXPECT_EQ(std::system(command.c_str()), 0) << command;
      made = slurp(file);
    }
    std::istringstream lines(made);
    std::string text, line;
    while (std::getline(lines, line)) {
      if (line.rfind("#DATE", 0) == 0 && time.empty()) continue;
      if (line.rfind("#TIME", 0) == 0) {
        if (time.empty()) continue;
        line = "#TIME        : " + time;
      }
      text += line + "\n";
    }
    return scratch_.write(name + ".msa", text);
  }

  void SetUp() override {
    if (std::string(QUELLIX_PYTHON3).empty()) GTEST_SKIP() << "python3 not found";
  }

  const quellix::testing::ScratchFolder scratch_{"history"};
  std::map<int, std::string> generated_;
};

// A spectrum of a case: its name says its width (128 passes
// fwhmMnKa_eV <= 140, 175 does not) and its acquisition time.
struct Made {
  const char *name;
  int fwhm;
  const char *time;  // "" for none
};
constexpr Made kSpectra[] = {{"undated128", 128, ""},      {"undated175", 175, ""},
                             {"at1200_175", 175, "12:00"}, {"at0930_128", 128, "09:30"},
                             {"at1200_128", 128, "12:00"}, {"undatedB128", 128, ""}};

TEST_F(History, LimitsCheckTheLatestEvaluation) {
  struct Case {
    const char *what;
    std::vector<std::vector<const char *>> commands;  // the files of each niox --record
    const char *latest;
  };
  const Case cases[] = {
      {"an undated spectrum, then a dated one", {{"undated128"}, {"at1200_175"}}, "at1200_175"},
      {"a dated spectrum, then an undated one", {{"at1200_175"}, {"undated128"}}, "undated128"},
      {"the newest acquisition recorded first", {{"at1200_175"}, {"at0930_128"}}, "at1200_175"},
      {"of one acquisition time, the one recorded last",
       {{"at1200_175"}, {"at1200_128"}},
       "at1200_128"},
      {"undated after the newest acquisition, an older one after that",
       {{"at1200_128"}, {"undated175"}, {"at0930_128"}},
       "undated175"},
      {"two undated after a dated one",
       {{"at0930_128"}, {"undated175"}, {"undatedB128"}},
       "undatedB128"},
      {"undated only", {{"undatedB128"}, {"undated175"}}, "undated175"},
      // One command records its files at one time, in the order given.
      {"one command: dated, then undated", {{"at1200_128", "undated175"}}, "undated175"},
      {"one command: undated, then dated", {{"undated128", "at1200_175"}}, "at1200_175"},
  };
  std::map<std::string, std::string> files;
  for (const Made &m : kSpectra) files[m.name] = spectrum(m.name, m.fwhm, m.time);
  int n = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    const std::string db = path("qc" + std::to_string(n++) + ".sqlite");
    int thickness = 20;  // one each, so that no evaluation repeats another
    for (const auto &command : c.commands) {
      std::string arguments = "niox";
      for (const char *name : command) arguments += " " + files[name];
      arguments += " --all --thickness " + std::to_string(thickness++) + " --record " + db;
      const Outcome r = run(arguments);
      ASSERT_EQ(r.status, 0) << arguments << "\n" << r.err;
    }
    const bool wide = std::string(c.latest).find("175") != std::string::npos;
    const Outcome gate = run("qc " + db + " --limit 'fwhmMnKa_eV <= 140'");
    EXPECT_EQ(gate.status, wide ? 3 : 0) << gate.err;
    // A limit that fails names the one evaluation checked, which alone
    // carries the outcomes.
    const Outcome named = run("qc " + db + " --limit 'fwhmMnKa_eV >= 1000' --json");
    EXPECT_EQ(named.status, 3);
    EXPECT_EQ(named.err.find("limit failed: "), named.err.rfind("limit failed: ")) << named.err;
    EXPECT_NE(named.err.find("limit failed: " + files[c.latest] + ": "), std::string::npos)
        << named.err;
    for (const Json &row : Json::parse(named.out))
      EXPECT_EQ(row.contains("limits"), row["name"] == c.latest) << row["name"];
  }
  // --since shows only what was acquired from then on: the latest of those.
  const Outcome since =
      run("qc " + path("qc1.sqlite") + " --since 2024-03-14 --limit 'fwhmMnKa_eV >= 1000'");
  EXPECT_NE(since.err.find(files["at1200_175"]), std::string::npos) << since.err;
}

TEST_F(History, WhatIsNotAHistoryIsRefusedAndLeftAsItWas) {
  const std::string good = spectrum("good", 128, "12:00");
  fs::create_directory(path("folder.sqlite"));
  ASSERT_EQ(mkfifo(path("fifo.sqlite").c_str(), 0600), 0);
  scratch_.write("notes.txt", "not a database, but someone's notes\n");
  scratch_.write("empty.sqlite", "");
  execute(path("other.sqlite"),
          "CREATE TABLE samples (id INTEGER, label TEXT); INSERT INTO "
          "samples VALUES (1, 'grid 4');");
  execute(path("newer.sqlite"), "CREATE TABLE evaluations (id INTEGER); PRAGMA user_version = 99;");
  const bool zeroJournal = fs::exists("/dev/zero-journal");

  struct Case {
    std::string history;
    const char *qcSays, *recordSays;  // in the message besides the path; nullptr: accepted
  };
  const Case cases[] = {
      {path("folder.sqlite"), "not a regular file", "not a regular file"},
      {path("fifo.sqlite"), "not a regular file", "not a regular file"},
      {"/dev/zero", "not a regular file", "not a regular file"},
      // A server that is not there is refused before anything is evaluated.
      {"postgresql:///detectors?host=" + path("no-server"), "cannot reach", "cannot reach"},
      {"postgres://qc@/detectors?host=" + path("no-server"), "cannot reach", "cannot reach"},
      {path("notes.txt"), "not a database", "not a database"},
      {path("other.sqlite"), "not a QC history", "not a QC history"},
      {path("newer.sqlite"), "schema version 99", "schema version 99"},
      // An empty file is no history yet, but may become one.
      {path("empty.sqlite"), "not a QC history", nullptr},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.history);
    const bool regular = fs::is_regular_file(c.history);
    const std::string before = regular ? slurp(c.history) : "";
    for (const bool record : {false, true}) {
      const char *says = record ? c.recordSays : c.qcSays;
      const Outcome r = run(record ? "niox " + good + " --total --record '" + c.history + "'"
                                   : "qc '" + c.history + "'");
      if (!says) {
        EXPECT_EQ(r.status, 0) << r.err;
        continue;
      }
      EXPECT_EQ(r.status, 2) << (record ? "niox --record" : "qc") << "\n" << r.err;
      EXPECT_NE(r.err.find(c.history), std::string::npos) << r.err;
      EXPECT_NE(r.err.find(says), std::string::npos) << r.err;
      if (regular) {
        EXPECT_TRUE(slurp(c.history) == before) << "changed";
      }
    }
    if (c.history.front() == '/' && !(c.history == "/dev/zero" && zeroJournal)) {
      EXPECT_FALSE(fs::exists(c.history + "-journal"));
    }
  }
  EXPECT_FALSE(fs::is_regular_file(path("fifo.sqlite")));
  EXPECT_EQ(queryOne(path("other.sqlite"), "SELECT group_concat(name) FROM sqlite_schema"),
            "samples");
  EXPECT_EQ(queryOne(path("empty.sqlite"), "SELECT count(*) FROM evaluations"), "1");

  // Names SQLite itself would take for a database of its own making are
  // files all the same.
  for (const char *name : {"file:qc.sqlite?mode=memory", ":memory:"}) {
    SCOPED_TRACE(name);
    const Outcome r = run("niox " + good + " --total --record '" + name + "'", path(""));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(queryOne(path(name), "SELECT count(*) FROM evaluations"), "1");
    EXPECT_EQ(run(std::string("qc '") + name + "' --json", path("")).status, 0);
  }
  const Outcome empty = run("niox " + good + " --total --record ''");
  EXPECT_EQ(empty.status, 2);
  EXPECT_NE(empty.err.find("empty"), std::string::npos) << empty.err;
}

TEST_F(History, TextsAreReadBackWhole) {
  // A name holding a NUL, as an image file may give it.
  const std::string image = path("named.json");
  ASSERT_EQ(run("import " + spectrum("named", 128, "12:00") + " -o " + image).status, 0);
  Json object = Json::parse(slurp(image));
  const std::string name("grid 4\0second half", 18);
  object["name"] = name;
  std::ofstream(image, std::ios::binary) << object.dump();
  const std::string db = path("qc.sqlite");
  Outcome r = run("niox " + image + " --total --record " + db);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(queryOne(db, "SELECT CAST(name AS BLOB) FROM evaluations"), name);
  r = run("qc " + db + " --json");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(Json::parse(r.out).at(0)["name"], name);
}

}  // namespace
