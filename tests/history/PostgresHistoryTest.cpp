// The QC history on a PostgreSQL server, against a real one the tests start:
// the same outputs as the file's, the schema and its upgrade, copies both
// ways, texts bound never spliced, the password kept out of everything,
// concurrent recorders, and a server that goes away in the middle.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "history/Backends.hpp"
#include "history/QcHistory.hpp"
#include "support/PostgresServer.hpp"
#include "support/ScratchFolder.hpp"
#include "support/ToolRun.hpp"

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using quellix::testing::PostgresServer;
using quellix::testing::slurp;
using quellix::testing::ToolOutcome;

// The bundled spectrum `name` with its acquisition time set to `time`
// (HH:MM), written into `folder` as `file`: a new evaluation for each time.
std::string spectrumAt(const fs::path &folder, const std::string &file, const char *name,
                       const std::string &time) {
  std::string text = slurp(quellix::testing::example(name));
  const std::size_t at = text.find("#TIME");
  const std::size_t end = text.find('\n', at);
  text.replace(at, end - at, "#TIME        : " + time);
  const fs::path path = folder / file;
  std::ofstream(path, std::ios::binary) << text;
  return path.string();
}

std::string quote(const std::string &text) {
  std::string quoted = "'";
  for (const char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

// The rows of `qc --json` without what differs between two recordings of
// the same evaluations: when they were recorded and retired.
Json comparable(const std::string &json) {
  Json rows = Json::parse(json);
  for (Json &row : rows) {
    row.erase("recorded");
    if (row["retired"].is_object()) row["retired"].erase("at");
  }
  return rows;
}

class PostgresHistory : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!PostgresServer::missing()) server_ = new PostgresServer();
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override {
    QUELLIX_NEED_POSTGRES();
    ASSERT_NE(server_, nullptr);
    // A database of the test's own.
    std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    for (char &c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    server_->freshDatabase(name);
    database_ = name;
  }

  PostgresServer &server() const { return *server_; }
  std::string uri() const { return server_->uri(database_); }
  std::string passwordUri() const { return server_->passwordUri(database_); }
  std::string psql(const std::string &sql) const { return server_->psql(sql, database_); }
  std::string path(const std::string &name) const { return (scratch_.path() / name).string(); }
  ToolOutcome run(const std::string &arguments) const {
    return quellix::testing::runTool(arguments, scratch_.path(), "timeout 60 ");
  }
  // Some evaluations of two detectors, one retired, into `history`.
  void recordSome(const std::string &history) {
    const std::string good = spectrumAt(scratch_.path(), "good.msa", "niox_good.msa", "10:15");
    const std::string poor = spectrumAt(scratch_.path(), "poor.msa", "niox_poor.msa", "11:40");
    const std::string later = spectrumAt(scratch_.path(), "later.msa", "niox_good.msa", "12:05");
    for (const std::string &args :
         {"niox " + good + " " + poor + " --all --thickness 50 --detector A --operator 'M. K.'",
          "niox " + later + " --all --thickness 50 --detector B --note 'after bake-out'",
          // A repeat adds nothing, and spends no id: the ids run on alike.
          "niox " + later + " " + good + " --all --thickness 50 --detector B"}) {
      const ToolOutcome r = run(args + " --record " + quote(history));
      ASSERT_EQ(r.status, 0) << args << "\n" << r.err;
    }
    const ToolOutcome retired = run("qc " + quote(history) + " --retire 2 --reason 'wrong film'");
    ASSERT_EQ(retired.status, 0) << retired.err;
  }

  static PostgresServer *server_;
  std::string database_;
  quellix::testing::ScratchFolder scratch_{"pg"};
};

PostgresServer *PostgresHistory::server_ = nullptr;

TEST_F(PostgresHistory, EveryOutputIsTheFilesOnTheServer) {
  const std::string file = path("qc.sqlite");
  recordSome(file);
  recordSome(uri());
  const auto both = [&](const std::string &arguments) {
    return std::pair{run("qc " + quote(file) + " " + arguments),
                     run("qc " + quote(uri()) + " " + arguments)};
  };
  for (const char *arguments : {"", "--with-retired", "--detector B", "--since 2024-03-14T11:00:00",
                                "--limit 'energyResolution.fwhmMnKa_eV <= 150'"}) {
    SCOPED_TRACE(arguments);
    const auto [onFile, onServer] = both(arguments);
    EXPECT_EQ(onFile.status, onServer.status) << onServer.err;
    EXPECT_EQ(onFile.out, onServer.out);
  }
  const auto [fileJson, serverJson] = both("--json --with-retired");
  ASSERT_EQ(serverJson.status, 0) << serverJson.err;
  EXPECT_EQ(comparable(fileJson.out), comparable(serverJson.out));
  EXPECT_EQ(comparable(serverJson.out).size(), 4u);
  ASSERT_EQ(run("qc " + quote(file) + " --trend " + path("f.svg")).status, 0);
  const ToolOutcome trend = run("qc " + quote(uri()) + " --trend " + path("s.svg"));
  ASSERT_EQ(trend.status, 0) << trend.err;
  EXPECT_EQ(slurp(path("f.svg")), slurp(path("s.svg")));

  // The schema: its own, its version kept in one row, the table's columns
  // those of the file's, the identity unique.
  EXPECT_EQ(psql("SELECT version FROM quellix.schema_version"),
            std::to_string(quellix::history::kQcSchemaVersion) + "\n");
  std::string columns;
  for (const std::string &c : quellix::history::QcHistory::columnNames()) columns += c + "\n";
  EXPECT_EQ(psql("SELECT column_name FROM information_schema.columns WHERE table_schema = "
                 "'quellix' AND table_name = 'evaluations' AND column_name <> 'id' ORDER BY "
                 "ordinal_position"),
            columns);
  EXPECT_NE(psql("SELECT indexdef FROM pg_indexes WHERE schemaname = 'quellix'")
                .find("UNIQUE INDEX evaluations_identity"),
            std::string::npos);
  EXPECT_EQ(psql("SELECT count(*) FROM pg_tables WHERE schemaname = 'public'"), "0\n");
}

TEST_F(PostgresHistory, CopiesGoBothWaysOnceAndKeepEverything) {
  const std::string file = path("qc.sqlite"), back = path("back.sqlite");
  recordSome(file);
  const ToolOutcome there = run("qc " + quote(file) + " --copy-to " + quote(uri()));
  ASSERT_EQ(there.status, 0) << there.err;
  EXPECT_NE(there.out.find("copied 4 evaluations"), std::string::npos) << there.out;
  const ToolOutcome again = run("qc " + quote(file) + " --copy-to " + quote(uri()));
  EXPECT_NE(again.out.find("copied 0 evaluations"), std::string::npos) << again.out;
  EXPECT_NE(again.out.find("4 there already"), std::string::npos) << again.out;
  const ToolOutcome home = run("qc " + quote(uri()) + " --copy-to " + quote(back));
  ASSERT_EQ(home.status, 0) << home.err;
  EXPECT_EQ(psql("SELECT count(*) FROM quellix.evaluations"), "4\n");
  // Everything, the recording times and the retiring included.
  const std::string original = run("qc " + quote(file) + " --json --with-retired").out;
  EXPECT_EQ(Json::parse(run("qc " + quote(uri()) + " --json --with-retired").out),
            Json::parse(original));
  EXPECT_EQ(Json::parse(run("qc " + quote(back) + " --json --with-retired").out),
            Json::parse(original));
  // Onto itself, or with an option that chooses rows: refused.
  const ToolOutcome itself = run("qc " + quote(file) + " --copy-to " + quote(file));
  EXPECT_EQ(itself.status, 2);
  EXPECT_NE(itself.err.find("onto itself"), std::string::npos) << itself.err;
  const ToolOutcome chosen =
      run("qc " + quote(file) + " --copy-to " + quote(uri()) + " --since 2024-01-01");
  EXPECT_EQ(chosen.status, 2);
  EXPECT_NE(chosen.err.find("takes no other option"), std::string::npos) << chosen.err;
  EXPECT_EQ(psql("SELECT count(*) FROM quellix.evaluations"), "4\n");
}

// A server history of an older schema is read as it is and upgraded by
// the next write in its transaction, to what the file's upgrade makes.
TEST_F(PostgresHistory, AnOlderServerHistoryIsUpgradedAsAFileIs) {
  const std::string v1Row =
      "INSERT INTO %s (recorded, file, name, spectrum_hash, inputs, analyses, acquired, "
      "microscope, detector, \"energyResolution_fwhmMnKa_eV\", \"fioriPB_value\", "
      "\"fioriPB_per10eV\", \"fioriPB_errors_0\") VALUES ('2024-01-02T03:04:05Z', 'old.msa', "
      "'old', '0123456789abcdef', 'analyses=RF;thickness=none', 'RF', '2024-01-01T09:00:00', '', "
      "'EDS', 133.5, 1900.0, 1900.0, 16.0);";
  const auto rowInto = [&](const char *table) {
    std::string sql = v1Row;
    sql.replace(sql.find("%s"), 2, table);
    return sql;
  };
  psql(quellix::history::serverHistorySql(1) + rowInto("quellix.evaluations"));
  const ToolOutcome before = run("qc " + quote(uri()) + " --json");
  ASSERT_EQ(before.status, 0) << before.err;
  const Json old = Json::parse(before.out).at(0);
  EXPECT_EQ(old["detectorType"], "EDS");
  EXPECT_TRUE(old["detector"].is_null());
  EXPECT_TRUE(old["microscope"].is_null());
  EXPECT_EQ(psql("SELECT version FROM quellix.schema_version"), "1\n");

  // A failed upgrade leaves it as it was: a column in the way of the
  // second migration.
  psql("ALTER TABLE quellix.evaluations ADD COLUMN \"fioriPB_error\" text");
  const std::string good = spectrumAt(scratch_.path(), "good.msa", "niox_good.msa", "10:15");
  const ToolOutcome refused =
      run("niox " + good + " --all --thickness 50 --record " + quote(uri()));
  EXPECT_EQ(refused.status, 2);
  EXPECT_NE(refused.err.find("cannot upgrade schema version 1 to 2"), std::string::npos)
      << refused.err;
  EXPECT_EQ(psql("SELECT version FROM quellix.schema_version"), "1\n");
  EXPECT_EQ(psql("SELECT count(*) FROM quellix.evaluations"), "1\n");
  psql("ALTER TABLE quellix.evaluations DROP COLUMN \"fioriPB_error\"");

  // Recorders that meet the old version at once upgrade it once.
  constexpr int kRecorders = 6;
  std::string script;
  for (int i = 0; i < kRecorders; ++i) {
    const std::string spectrum = spectrumAt(scratch_.path(), "at" + std::to_string(i) + ".msa",
                                            "niox_good.msa", "10:1" + std::to_string(i));
    const std::string log = path("up" + std::to_string(i));
    script += "( " + std::string(QUELLIX_BIN_DIR) + "/quellix niox " + spectrum +
              " --all --thickness 50 --record " + quote(uri()) + " >/dev/null 2>" + log +
              ".err; echo $? >" + log + ".rc ) & ";
  }
  ASSERT_EQ(std::system(("timeout 60 bash -c " + quote(script + "wait")).c_str()), 0);
  for (int i = 0; i < kRecorders; ++i) {
    const std::string log = path("up" + std::to_string(i));
    EXPECT_EQ(slurp(log + ".rc"), "0\n") << slurp(log + ".err");
  }
  EXPECT_EQ(psql("SELECT version FROM quellix.schema_version"), "3\n");
  const Json after = Json::parse(run("qc " + quote(uri()) + " --json").out);
  ASSERT_EQ(after.size(), 1u + kRecorders);
  EXPECT_EQ(after[0]["detectorType"], "EDS");
  EXPECT_TRUE(after[0]["detector"].is_null());
  EXPECT_EQ(after[0]["identity"], quellix::history::evaluationIdentity(
                                      "0123456789abcdef", "analyses=RF;thickness=none",
                                      "2024-01-01T09:00:00", std::nullopt, std::nullopt));
  // A second record of the old row's identity adds nothing: it is unique.
  EXPECT_NE(psql("SELECT indexdef FROM pg_indexes WHERE schemaname = 'quellix'")
                .find("UNIQUE INDEX evaluations_identity"),
            std::string::npos);
}

// Names are bound, never spliced into SQL; the password of the address is
// in no message, output or row.
TEST_F(PostgresHistory, TextsAreBoundAndThePasswordStaysOut) {
  const std::string odd = "x'); DROP TABLE evaluations;--.msa";
  // Quotes and backslashes, as an array's elements on the server hold them.
  const std::string note = "it's \"quoted\"; -- a\\b {NULL}";
  const std::string spectrum = spectrumAt(scratch_.path(), odd, "niox_good.msa", "10:15");
  const std::string password = server().password();
  const std::string file = path("qc.sqlite");
  for (const std::string &history : {file, passwordUri()}) {
    SCOPED_TRACE(history);
    const ToolOutcome recorded = run("niox " + quote(spectrum) + " --all --thickness 50 --note " +
                                     quote(note) + " --record " + quote(history));
    ASSERT_EQ(recorded.status, 0) << recorded.err;
    const ToolOutcome read = run("qc " + quote(history) + " --json --html " + path("page.html"));
    ASSERT_EQ(read.status, 0) << read.err;
    const Json rows = Json::parse(read.out);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0]["file"], spectrum);
    EXPECT_EQ(rows[0]["note"], note);
    for (const std::string &text :
         {recorded.out, recorded.err, read.out, read.err, slurp(path("page.html"))})
      EXPECT_EQ(text.find(password), std::string::npos);
  }
  // The server keeps UTF-8 alone: another name is refused naming the file
  // and what is wrong, and nothing of the command is kept.
  const std::string latin1 = spectrumAt(scratch_.path(), "caf\xe9.msa", "niox_good.msa", "11:00");
  const ToolOutcome notUtf8 = run("niox " + quote(spectrum) + " " + quote(latin1) +
                                  " --all --thickness 50 --record " + quote(passwordUri()));
  EXPECT_EQ(notUtf8.status, 2);
  EXPECT_NE(notUtf8.err.find("cannot record " + latin1 + ": its file name is not UTF-8"),
            std::string::npos)
      << notUtf8.err;
  EXPECT_EQ(psql("SELECT count(*) FROM quellix.evaluations"), "1\n");
  EXPECT_EQ(psql("SELECT count(*) FROM quellix.evaluations e WHERE row_to_json(e)::text LIKE '%" +
                 password + "%'"),
            "0\n");

  // A wrong password, and a server that is not there: refused before any
  // evaluation, naming the server and not the password.
  std::string wrong = passwordUri();
  wrong.replace(wrong.find(password), password.size(), "not-" + password);
  const std::string gone = "postgresql://recorder:" + password + "@/qc?host=" + path("nowhere");
  for (const std::string &history : {wrong, gone}) {
    SCOPED_TRACE(history);
    const ToolOutcome r =
        run("niox " + quote(spectrum) + " --all --thickness 50 --record " + quote(history));
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_TRUE(r.out.empty()) << r.out;  // nothing was evaluated
    EXPECT_NE(r.err.find("cannot reach the QC history postgresql://recorder@"), std::string::npos)
        << r.err;
    EXPECT_EQ(r.err.find(password), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("not-"), std::string::npos) << r.err;
  }
}

// The address is libpq's: its environment, password file and service
// file fill in what the URI leaves out, and the name shown is the URI's.
TEST_F(PostgresHistory, LibpqsEnvironmentPasswordFileAndServiceFileAreTaken) {
  const std::string spectrum = spectrumAt(scratch_.path(), "good.msa", "niox_good.msa", "10:15");
  const std::string passwords =
      scratch_.write("pgpass", std::string("*:*:*:") + PostgresServer::kRecorder + ":" +
                                   server().password() + "\n");
  ASSERT_EQ(chmod(passwords.c_str(), 0600), 0);
  const std::string services = scratch_.write(
      "services", "[qc]\nhost=" + server().socketFolder() + "\nport=5432\ndbname=" + database_ +
                      "\nuser=" + PostgresServer::kRecorder + "\n");
  const std::string environment = "PGHOST=" + quote(server().socketFolder()) +
                                  " PGPORT=5432 PGPASSFILE=" + quote(passwords) +
                                  " PGSERVICEFILE=" + quote(services) + " ";
  struct Case {
    std::string address, shown;
  };
  const Case cases[] = {
      {"postgresql://recorder@/" + database_, "postgresql://recorder@/" + database_},
      {"postgresql://?service=qc", "postgresql:///?service=qc"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.address);
    const ToolOutcome recorded =
        quellix::testing::runTool("niox " + spectrum + " --total --record " + quote(c.address),
                                  scratch_.path(), "env " + environment + "timeout 60 ");
    ASSERT_EQ(recorded.status, 0) << recorded.err;
    EXPECT_NE(recorded.err.find("note: " + c.shown + ": recorded without a detector"),
              std::string::npos)
        << recorded.err;
  }
  // The second recording was the first's evaluation: one row.
  EXPECT_EQ(psql("SELECT count(*) FROM quellix.evaluations"), "1\n");
}

// 20 recorders at once into an empty database, each pair the same 50
// evaluations: the schema made once, every evaluation kept, none twice,
// each outcome told to the recorder that lost the race.
TEST_F(PostgresHistory, ConcurrentRecordersKeepEveryEvaluationOnce) {
  constexpr int kSets = 10, kEach = 50;
  std::string script;
  for (int set = 0; set < kSets; ++set) {
    std::string files;
    for (int i = 0; i < kEach; ++i) {
      char time[8];
      std::snprintf(time, sizeof time, "%02d:%02d", 1 + set, i);
      files += " " + spectrumAt(scratch_.path(),
                                "s" + std::to_string(set) + "-" + std::to_string(i) + ".msa",
                                i % 2 ? "niox_poor.msa" : "niox_good.msa", time);
    }
    for (int twin = 0; twin < 2; ++twin) {
      const std::string log = path("r" + std::to_string(set) + "-" + std::to_string(twin));
      script += "( " + std::string(QUELLIX_BIN_DIR) + "/quellix niox" + files +
                " --total --detector D --record " + quote(passwordUri()) + " >/dev/null 2>" + log +
                ".err; echo $? >" + log + ".rc ) & ";
    }
  }
  ASSERT_EQ(std::system(("timeout 120 bash -c " + quote(script + "wait")).c_str()), 0);
  int alreadyNotes = 0;
  for (int set = 0; set < kSets; ++set)
    for (int twin = 0; twin < 2; ++twin) {
      const std::string log = path("r" + std::to_string(set) + "-" + std::to_string(twin));
      EXPECT_EQ(slurp(log + ".rc"), "0\n") << slurp(log + ".err");
      const std::string err = slurp(log + ".err");
      for (std::size_t at = err.find("already recorded"); at != std::string::npos;
           at = err.find("already recorded", at + 1))
        ++alreadyNotes;
    }
  EXPECT_EQ(psql("SELECT count(*), count(DISTINCT \"identity\") FROM quellix.evaluations"),
            std::to_string(kSets * kEach) + "|" + std::to_string(kSets * kEach) + "\n");
  EXPECT_EQ(psql("SELECT version FROM quellix.schema_version"),
            std::to_string(quellix::history::kQcSchemaVersion) + "\n");
  EXPECT_EQ(alreadyNotes, kSets * kEach);
}

// A server that stops while a command waits fails that command, naming
// the server; nothing of it is kept, and a rerun records it.
TEST_F(PostgresHistory, AServerStoppedInTheMiddleLeavesNothingOfTheCommand) {
  const std::string first = spectrumAt(scratch_.path(), "first.msa", "niox_good.msa", "09:00");
  ASSERT_EQ(run("niox " + first + " --total --record " + quote(passwordUri())).status, 0);
  std::string files;
  for (const char *time : {"10:00", "10:01", "10:02"})
    files +=
        " " + spectrumAt(scratch_.path(), std::string("t") + time + ".msa", "niox_good.msa", time);
  // The table locked by another session, so that the recorder waits in
  // its transaction.
  const auto held =
      server().hold("LOCK TABLE quellix.evaluations IN ACCESS EXCLUSIVE MODE", database_);
  const std::string log = path("recorder");
  const std::string recorder = "timeout 60 " + std::string(QUELLIX_BIN_DIR) + "/quellix niox" +
                               files + " --total --record " + quote(passwordUri()) + " >" + log +
                               ".out 2>" + log + ".err; echo $? >" + log + ".rc";
  std::thread recording([&] { (void)std::system(recorder.c_str()); });
  const bool waiting = server().waitFor(
      "SELECT count(*) FROM pg_stat_activity WHERE application_name = 'quellix' AND "
      "wait_event_type = 'Lock'",
      "1\n", database_);
  server().stopImmediately();
  recording.join();
  ASSERT_TRUE(waiting) << "the recorder never waited for the lock";
  EXPECT_EQ(slurp(log + ".rc"), "2\n");
  const std::string err = slurp(log + ".err");
  EXPECT_NE(err.find("error: QC history postgresql://recorder@"), std::string::npos) << err;
  EXPECT_NE(err.find(database_ + "?host=" + server().socketFolder()), std::string::npos) << err;
  EXPECT_EQ(err.find(server().password()), std::string::npos) << err;

  server().start();
  EXPECT_EQ(psql("SELECT count(*) FROM quellix.evaluations"), "1\n");
  const ToolOutcome rerun = run("niox" + files + " --total --record " + quote(passwordUri()));
  EXPECT_EQ(rerun.status, 0) << rerun.err;
  EXPECT_EQ(psql("SELECT count(*) FROM quellix.evaluations"), "4\n");
}

}  // namespace
