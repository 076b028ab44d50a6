// The throwaway server the history's PostgreSQL tests run against: what
// they rely on of it, and that it never outlives its test process.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "support/PostgresServer.hpp"

namespace quellix::testing {
namespace {

// Running, and no zombie waiting for its parent to reap it.
bool alive(pid_t pid) {
  if (::kill(pid, 0) != 0) return false;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const size_t close = text.rfind(')');
  return close == std::string::npos || text.compare(close, 3, ") Z") != 0;
}

// Whether the server and its folder went within a generous bound: the
// guard's stop waits for the server's processes to end.
bool goneInTime(pid_t postmaster, const std::string &folder) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (alive(postmaster) || std::filesystem::exists(folder)) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

TEST(PostgresServer, RunsSqlAsTheSuperuserAndLeavesNothingWhenDestroyed) {
  QUELLIX_NEED_POSTGRES();
  std::string folder;
  pid_t postmaster = 0;
  {
    PostgresServer server;
    folder = server.socketFolder();
    postmaster = server.postmasterPid();
    ASSERT_GT(postmaster, 0);
    EXPECT_TRUE(alive(postmaster));
    EXPECT_EQ(server.psql("SELECT current_user, current_database(), 1 + 1"),
              "postgres|quellix_test|2\n");
    EXPECT_EQ(server.psql("SHOW listen_addresses"), "\n");
    const std::string fresh = server.freshDatabase("a \"fresh\" one");
    EXPECT_EQ(server.psqlAt(fresh, "SELECT current_database()").out, "a \"fresh\" one\n");
  }
  EXPECT_FALSE(alive(postmaster));
  EXPECT_FALSE(std::filesystem::exists(folder));
}

TEST(PostgresServer, TheRecorderNeedsItsPasswordAndMayMakeASchema) {
  QUELLIX_NEED_POSTGRES();
  PostgresServer server;
  const std::string fresh = server.freshDatabase("fresh");
  const std::string uri = server.passwordUri(), freshUri = server.passwordUri("fresh");
  const std::string tail = uri.substr(uri.find('@'));
  struct Case {
    std::string connection;
    const char *refusal;  // nullptr: let in
  } cases[] = {
      {uri, nullptr},
      {freshUri, nullptr},
      {"postgresql://recorder:s3cret-Pa56" + tail,
       "password authentication failed for user \"recorder\""},
      {"postgresql://recorder" + tail, "no password supplied"},
  };
  for (const Case &c : cases) {
    const postgres::Outcome o = server.psqlAt(
        c.connection, "CREATE SCHEMA quellix; CREATE TABLE quellix.t (x int); SELECT current_user");
    if (c.refusal == nullptr) {
      EXPECT_EQ(o.status, 0) << c.connection << ": " << o.err;
      EXPECT_EQ(o.out, "recorder\n") << c.connection;
    } else {
      EXPECT_NE(o.status, 0) << c.connection;
      EXPECT_NE(o.err.find(c.refusal), std::string::npos) << c.connection << ": " << o.err;
    }
  }
  EXPECT_EQ(server.psql("SELECT count(*) FROM pg_tables WHERE schemaname = 'quellix'", "fresh"),
            "1\n");
}

TEST(PostgresServer, KeepsACommittedTableAcrossAnImmediateStop) {
  QUELLIX_NEED_POSTGRES();
  PostgresServer server;
  server.psql("CREATE TABLE kept (x int); INSERT INTO kept VALUES (1), (2)");
  server.stopImmediately();
  EXPECT_EQ(server.postmasterPid(), 0);
  EXPECT_THROW(server.psql("SELECT 1"), std::runtime_error);
  server.start();
  EXPECT_EQ(server.psql("SELECT sum(x) FROM kept"), "3\n");
}

// What a test of a command stopped halfway does: a lock held so that a
// writer waits on it, and then the lock let go, or the server stopped.
TEST(PostgresServer, HoldsALockAWriterWaitsOn) {
  QUELLIX_NEED_POSTGRES();
  enum class Then { Release, Stop };
  struct Case {
    Then then;
    const char *fault;  // in the writer's error; nullptr: it wrote its row
  } cases[] = {{Then::Release, nullptr}, {Then::Stop, "immediate shutdown"}};
  for (const Case &c : cases) {
    PostgresServer server;
    server.psql("CREATE TABLE t (x int)");
    std::optional<HeldTransaction> lock(server.hold("LOCK TABLE t IN ACCESS EXCLUSIVE MODE"));
    std::future<postgres::Outcome> writer = std::async(std::launch::async, [&] {
      return server.psqlAt(server.uri(), "INSERT INTO t VALUES (1)");
    });
    const bool waits = server.waitFor(
        "SELECT count(*) FROM pg_stat_activity WHERE wait_event_type = 'Lock'", "1\n");
    if (!waits || c.then == Then::Release)
      lock.reset();  // also so that a failure here cannot leave the writer waiting for ever
    else
      server.stopImmediately(), server.start();
    ASSERT_TRUE(waits) << "the writer never waited on the lock";
    const postgres::Outcome written = writer.get();
    if (c.fault == nullptr) {
      EXPECT_EQ(written.status, 0) << written.err;
    } else {
      EXPECT_NE(written.status, 0);
      EXPECT_NE(written.err.find(c.fault), std::string::npos) << written.err;
    }
    EXPECT_EQ(server.psql("SELECT count(*) FROM t"), c.fault == nullptr ? "1\n" : "0\n");
  }
}

TEST(PostgresServer, AFailedStepSaysWhatAndShowsTheServersLog) {
  QUELLIX_NEED_POSTGRES();
  PostgresServer server;
  struct Case {
    const char *step;
    std::function<void()> action;
    // The step's own output, then the same fault as the server logged it.
    std::vector<std::string> shown;
  } cases[] = {
      {"psql",
       [&] { server.psql("SELEC 1"); },
       {"psql -c \"SELEC 1\" failed", "syntax error", "STATEMENT:  SELEC 1"}},
      {"a hold",
       [&] { server.hold("LOCK TABLE missing"); },
       {"psql holding \"LOCK TABLE missing\" failed", "relation \"missing\" does not exist",
        "STATEMENT:  LOCK TABLE missing"}},
      {"a second start",
       [&] { server.start(); },
       {"pg_ctl start failed", "could not start server",
        "FATAL:  lock file \"postmaster.pid\" already exists"}},
  };
  for (const Case &c : cases) {
    try {
      c.action();
      ADD_FAILURE() << c.step << " passed";
    } catch (const std::runtime_error &e) {
      const std::string message = e.what();
      for (const std::string &part : c.shown)
        EXPECT_NE(message.find(part), std::string::npos) << c.step << ": " << message;
    }
  }
  EXPECT_EQ(server.psql("SELECT 1"), "1\n") << "the running server was disturbed";
}

// How the test process that started a server ends.
enum class Death { Exit, Kill };

void PrintTo(Death death, std::ostream *out) {
  *out << (death == Death::Exit ? "_exit" : "SIGKILL");
}

class PostgresServerDeath : public ::testing::TestWithParam<Death> {};

TEST_P(PostgresServerDeath, LeavesNoServerNorFolder) {
  QUELLIX_NEED_POSTGRES();
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(ready[0]);
    try {
      PostgresServer server;
      const std::string said =
          std::to_string(server.postmasterPid()) + " " + server.socketFolder() + "\n";
      if (::write(ready[1], said.data(), said.size()) < 0) ::_exit(1);
      if (GetParam() == Death::Exit) ::_exit(0);
      for (;;) ::pause();
    } catch (...) {
      ::_exit(1);
    }
  }
  ::close(ready[1]);
  std::string said;
  char buffer[256];
  for (ssize_t n; (n = ::read(ready[0], buffer, sizeof buffer)) > 0;) {
    said.append(buffer, static_cast<size_t>(n));
    if (said.back() == '\n') break;
  }
  ::close(ready[0]);
  if (GetParam() == Death::Kill) ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  ASSERT_FALSE(said.empty()) << "the child started no server";
  const pid_t postmaster = static_cast<pid_t>(std::stol(said));
  const std::string folder = said.substr(said.find(' ') + 1, said.size() - said.find(' ') - 2);
  ASSERT_GT(postmaster, 0);
  EXPECT_TRUE(goneInTime(postmaster, folder)) << "postmaster " << postmaster << ", " << folder;
}

INSTANTIATE_TEST_SUITE_P(Ways, PostgresServerDeath, ::testing::Values(Death::Exit, Death::Kill),
                         [](const auto &param) {
                           return std::string(param.param == Death::Exit ? "Exit" : "Kill");
                         });

}  // namespace
}  // namespace quellix::testing
