// A throwaway PostgreSQL server of one test process's own: a new cluster in
// a scratch folder, listening only on a socket there, stopped and removed
// when the object goes, and by a guard process when the test process dies
// first (a crash, a SIGKILL).
//
// Debian keeps the server programs off PATH; `pg_config --bindir` (from
// libpq-dev) names their folder. initdb and the server refuse root, so as
// root (as CI runs) every server program runs as the unprivileged user
// `postgres` through runuser, with the scratch folder given to it.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "support/SharedFixtures.hpp"

namespace quellix::testing {

namespace postgres {

struct Outcome {
  int status;  // the exit status; -1 when a signal ended the program
  std::string out, err;
};

// `argv` started with `in`, `out` and `err` as its standard streams, and
// no other descriptor of ours (a server started by it must not hold the
// guard's pipe or anything else of the test's); argv[0] found on PATH, with
// no shell between: SQL and paths go through as they are. Between fork and
// exec only calls that are safe in a threaded process.
inline pid_t spawn(const std::vector<std::string> &argv, int in, int out, int err) {
  std::vector<char *> args;
  for (const std::string &a : argv) args.push_back(const_cast<char *>(a.c_str()));
  args.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(in, 0), ::dup2(out, 1), ::dup2(err, 2);
    for (int fd = 0; fd < 3; ++fd) ::fcntl(fd, F_SETFD, 0);  // dup2 onto itself keeps the flag
    ::close_range(3, UINT_MAX, 0);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  return pid;
}

// `argv` run to its end with no input; what it wrote.
inline Outcome run(const std::vector<std::string> &argv) {
  int out[2], err[2];
  if (::pipe2(out, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category(), "pipe");
  if (::pipe2(err, O_CLOEXEC) != 0) {
    ::close(out[0]), ::close(out[1]);
    throw std::system_error(errno, std::generic_category(), "pipe");
  }
  const int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  const pid_t pid = spawn(argv, null, out[1], err[1]);
  ::close(null);
  ::close(out[1]), ::close(err[1]);
  Outcome outcome{-1, "", ""};
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  std::string *texts[2] = {&outcome.out, &outcome.err};
  for (int open = 2; open > 0 && pid > 0;) {
    if (::poll(fds, 2, -1) < 0 && errno != EINTR) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buffer[4096];
      const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        texts[i]->append(buffer, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open;
      }
    }
  }
  for (const pollfd &f : fds)
    if (f.fd >= 0) ::close(f.fd);
  if (pid < 0) throw std::system_error(errno, std::generic_category(), "fork");
  int raw = 0;
  while (::waitpid(pid, &raw, 0) < 0 && errno == EINTR) {
  }
  outcome.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  return outcome;
}

inline std::optional<std::string> onPath(const std::string &name) {
  const char *path = std::getenv("PATH");
  std::istringstream folders(path != nullptr ? path : "/usr/bin:/bin");
  for (std::string folder; std::getline(folders, folder, ':');) {
    const std::string file = (folder.empty() ? "." : folder) + "/" + name;
    if (::access(file.c_str(), X_OK) == 0) return file;
  }
  return std::nullopt;
}

inline std::string bindir() {
  const std::optional<std::string> pgConfig = onPath("pg_config");
  if (!pgConfig) return "";
  Outcome o = run({*pgConfig, "--bindir"});
  while (!o.out.empty() && (o.out.back() == '\n' || o.out.back() == '\r')) o.out.pop_back();
  return o.status == 0 ? o.out : "";
}

inline std::string slurp(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

inline bool asRoot() { return ::geteuid() == 0; }

// A part of a URI as libpq reads it back: the socket folder keeps its
// slashes (`kept`), a database name does not.
inline std::string percentEncoded(const std::string &text, const char *kept) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string encoded;
  for (const unsigned char c : text) {
    if (std::isalnum(c) || (c != 0 && std::strchr(kept, c) != nullptr)) {
      encoded += static_cast<char>(c);
    } else {
      encoded += '%';
      encoded += kHex[c >> 4];
      encoded += kHex[c & 15];
    }
  }
  return encoded;
}

inline std::string quotedIdentifier(const std::string &name) {
  std::string quoted = "\"";
  for (const char c : name) quoted += c == '"' ? std::string("\"\"") : std::string(1, c);
  return quoted + "\"";
}

}  // namespace postgres

// A transaction of the superuser's held open in a psql session of its own
// (a lock held while another process waits for it); rolled back when this
// object goes, or ended by the server's stop.
class HeldTransaction {
 public:
  HeldTransaction(pid_t psql, int input) : psql_(psql), input_(input) {}
  HeldTransaction(HeldTransaction &&other) noexcept
      : psql_(std::exchange(other.psql_, -1)), input_(std::exchange(other.input_, -1)) {}
  HeldTransaction &operator=(HeldTransaction &&) = delete;
  ~HeldTransaction() {
    if (input_ >= 0) ::close(input_);  // psql reads the end of its input and leaves
    if (psql_ > 0)
      while (::waitpid(psql_, nullptr, 0) < 0 && errno == EINTR) {
      }
  }

 private:
  pid_t psql_;
  int input_;
};

class PostgresServer {
 public:
  static constexpr const char *kDatabase = "quellix_test";
  static constexpr const char *kRecorder = "recorder";
  // Odd on purpose: a message or a report that shows it is easy to find.
  static constexpr const char *kPassword = "s3cret-Pa55";
  // Only a name for the socket file: the server listens on no network.
  static constexpr int kPort = 5432;

  // Why no server can be started here, or nothing when one can.
  static std::optional<std::string> missing() {
    if (!postgres::onPath("pg_config"))
      return "PostgreSQL is not installed: no pg_config on PATH (bash tools/setup.sh tests)";
    const std::string bin = postgres::bindir();
    if (bin.empty()) return "pg_config --bindir failed";
    for (const char *program : {"initdb", "pg_ctl", "postgres", "psql"})
      if (::access((bin + "/" + program).c_str(), X_OK) != 0)
        return std::string("no ") + program + " in " + bin + " (the postgresql package)";
    if (postgres::asRoot()) {
      if (!postgres::onPath("runuser")) return "running as root and no runuser on PATH";
      if (::getpwnam("postgres") == nullptr)
        return "running as root and no user 'postgres' to run the server as";
    }
    return std::nullopt;
  }

  // initdb, start, and the test database and the password role made;
  // throws std::runtime_error naming the step that failed, with its output
  // and the end of the server's log.
  PostgresServer() {
    bin_ = postgres::bindir();
    char folder[] = "/tmp/qpg-XXXXXX";  // short: a socket's path has at most 107 bytes
    if (::mkdtemp(folder) == nullptr)
      throw std::system_error(errno, std::generic_category(), "mkdtemp /tmp/qpg-XXXXXX");
    folder_ = folder;
    try {
      if (postgres::asRoot()) {
        const passwd *user = ::getpwnam("postgres");
        if (user == nullptr || ::chown(folder, user->pw_uid, user->pw_gid) != 0)
          fail("chown " + folder_ + " to postgres", std::strerror(errno));
      }
      startGuard();
      initialise();
      start();
      psql("CREATE ROLE " + std::string(kRecorder) + " WITH LOGIN PASSWORD '" + kPassword + "'",
           "postgres");
      freshDatabase(kDatabase);
    } catch (...) {
      cleanUp();
      throw;
    }
  }
  ~PostgresServer() { cleanUp(); }
  PostgresServer(const PostgresServer &) = delete;
  PostgresServer &operator=(const PostgresServer &) = delete;

  const std::string &socketFolder() const { return folder_; }
  const char *password() const { return kPassword; }

  // As the superuser, who needs no password over the socket.
  std::string uri(const std::string &database = kDatabase) const {
    return "postgresql:///" + postgres::percentEncoded(database, "-._~") +
           "?host=" + postgres::percentEncoded(folder_, "/-._~") +
           "&port=" + std::to_string(kPort) + "&user=postgres";
  }
  // As the role that must give its password.
  std::string passwordUri(const std::string &database = kDatabase) const {
    return std::string("postgresql://") + kRecorder + ":" + kPassword + "@/" +
           postgres::percentEncoded(database, "-._~") +
           "?host=" + postgres::percentEncoded(folder_, "/-._~") + "&port=" + std::to_string(kPort);
  }

  // A new empty database the password role may make a schema in; its
  // superuser URI.
  std::string freshDatabase(const std::string &name) {
    const std::string quoted = postgres::quotedIdentifier(name);
    psql("CREATE DATABASE " + quoted, "postgres");
    psql("GRANT CREATE ON DATABASE " + quoted + " TO " + kRecorder, "postgres");
    return uri(name);
  }

  // `sql` run by the superuser, as one request: in one transaction unless
  // it says BEGIN and COMMIT itself, and only its last statement's rows
  // shown, unaligned, one a line, fields between '|'.
  std::string psql(const std::string &sql, const std::string &database = kDatabase) const {
    const postgres::Outcome o = psqlAt(uri(database), sql);
    if (o.status != 0) fail("psql -c \"" + sql + "\"", o.out + o.err);
    return o.out;
  }
  // `sql` through a connection URI, never asking for a password; what
  // became of it, failures included.
  postgres::Outcome psqlAt(const std::string &connection, const std::string &sql) const {
    return postgres::run({bin_ + "/psql", "-X", "-q", "-A", "-t", "-w", "-v", "ON_ERROR_STOP=1",
                          "-d", connection, "-c", sql});
  }

  // BEGIN, then `sql`, in a session left open: when this returns, `sql` has
  // run and its transaction waits, idle, until the result goes.
  HeldTransaction hold(const std::string &sql, const std::string &database = kDatabase) {
    const std::string name = "qpg-hold-" + std::to_string(++holds_);
    const std::string errors = folder_ + "/" + name + ".err";
    int input[2];  // a socket, not a pipe: a write after psql left fails, no SIGPIPE
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, input) != 0)
      fail("socketpair for " + name, std::strerror(errno));
    const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    const int err = ::open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const pid_t pid = postgres::spawn({bin_ + "/psql", "-X", "-q", "-w", "-v", "ON_ERROR_STOP=1",
                                       "-d", uri(database) + "&application_name=" + name},
                                      input[0], null, err >= 0 ? err : null);
    ::close(input[0]), ::close(null);
    if (err >= 0) ::close(err);
    HeldTransaction held(pid, input[1]);
    if (pid < 0) fail("fork psql for " + name, std::strerror(errno));
    // The session's state, asked of the server, says when `sql` has run.
    const std::string text = "BEGIN;\n" + sql + "\n;\n";
    const bool sent = ::send(input[1], text.data(), text.size(), MSG_NOSIGNAL) ==
                      static_cast<ssize_t>(text.size());
    const std::string state =
        "SELECT state FROM pg_stat_activity WHERE application_name = '" + name + "'";
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    int raw = 0;
    while (sent && ::waitpid(pid, &raw, WNOHANG) == 0) {
      if (psql(state, "postgres") == "idle in transaction\n") return held;
      if (std::chrono::steady_clock::now() > deadline)
        fail("psql holding \"" + sql + "\" (still busy after a minute)", postgres::slurp(errors));
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    fail("psql holding \"" + sql + "\"", postgres::slurp(errors));
  }

  // Whether `sql`'s rows come to be `rows` within a minute, asked again and
  // again: for a test to know another process has got where it waits.
  bool waitFor(const std::string &sql, const std::string &rows,
               const std::string &database = kDatabase) const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (psql(sql, database) != rows) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
  }

  void start() { step("pg_ctl start", serverCommand({"pg_ctl", "start", "-w"}, true)); }
  // As a power cut would: no checkpoint, the server gone when it returns.
  void stopImmediately() {
    step("pg_ctl stop -m immediate", serverCommand({"pg_ctl", "stop", "-m", "immediate"}));
  }

  // The postmaster's process id, from its lock file; 0 when it runs not.
  pid_t postmasterPid() const {
    std::ifstream lock(folder_ + "/data/postmaster.pid");
    long pid = 0;
    return lock >> pid ? static_cast<pid_t>(pid) : 0;
  }

 private:
  // `program ARGUMENTS` from the server's folder, as the server's user.
  std::vector<std::string> serverCommand(std::vector<std::string> argv, bool options = false) {
    argv[0] = bin_ + "/" + argv[0];
    argv.insert(argv.end(), {"-D", folder_ + "/data"});
    if (options)
      argv.insert(argv.end(), {"-l", folder_ + "/log", "-o",
                               "-k " + folder_ + " -p " + std::to_string(kPort) +
                                   " -c listen_addresses='' -c fsync=off"});
    if (postgres::asRoot()) argv.insert(argv.begin(), {"runuser", "-u", "postgres", "--"});
    return argv;
  }

  void step(const std::string &name, const std::vector<std::string> &argv) const {
    const postgres::Outcome o = postgres::run(argv);
    if (o.status != 0) fail(name, o.out + o.err);
  }

  [[noreturn]] void fail(const std::string &what, const std::string &output) const {
    std::ifstream log(folder_ + "/log");
    std::deque<std::string> tail;
    for (std::string line; std::getline(log, line);) {
      tail.push_back(line);
      if (tail.size() > 20) tail.pop_front();
    }
    std::string message = "PostgreSQL test server in " + folder_ + ": " + what + " failed:\n" +
                          output + "\n--- end of the server's log ---\n";
    for (const std::string &line : tail) message += line + "\n";
    throw std::runtime_error(message);
  }

  // The cluster: trust for the superuser over the socket, the password
  // role's scram-sha-256 line in front of it (the first line that matches
  // wins); no fsync, these are tests, not a store.
  void initialise() {
    std::vector<std::string> argv{
        bin_ + "/initdb", "-D", folder_ + "/data", "-A", "trust", "-U", "postgres", "-E", "UTF8",
        "--locale=C",     "-N"};
    if (postgres::asRoot()) argv.insert(argv.begin(), {"runuser", "-u", "postgres", "--"});
    step("initdb", argv);
    const std::string hba = folder_ + "/data/pg_hba.conf";
    const std::string rest = postgres::slurp(hba);
    std::ofstream(hba, std::ios::trunc) << "local all " << kRecorder << " scram-sha-256\n" << rest;
  }

  // A shell that reads a pipe only this process writes to: at its end,
  // however this process ended, the shell stops the server and removes the
  // folder. Its own session, and deaf to the terminal's signals, so that a
  // Ctrl-C or a kill of the process group does not take it first.
  void startGuard() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) fail("pipe for the guard", std::strerror(errno));
    std::vector<std::string> argv{"/bin/sh", "-c",
                                  "trap '' HUP INT TERM QUIT; cat >/dev/null; dir=$1; shift; "
                                  "\"$@\" >/dev/null 2>&1; rm -rf \"$dir\"",
                                  "qpg-guard", folder_};
    const std::vector<std::string> stop = serverCommand({"pg_ctl", "stop", "-m", "immediate"});
    argv.insert(argv.end(), stop.begin(), stop.end());
    std::vector<char *> args;
    for (const std::string &a : argv) args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    guard_ = ::fork();
    if (guard_ == 0) {
      ::setsid();
      const int null = ::open("/dev/null", O_WRONLY);
      ::dup2(fds[0], 0), ::dup2(null, 1), ::dup2(null, 2);
      ::close_range(3, UINT_MAX, 0);
      ::execv(args[0], args.data());
      ::_exit(127);
    }
    ::close(fds[0]);
    if (guard_ < 0) {
      ::close(fds[1]);
      fail("fork the guard", std::strerror(errno));
    }
    guardPipe_ = fds[1];
  }

  void cleanUp() noexcept {
    if (::access((folder_ + "/data/postmaster.pid").c_str(), F_OK) == 0) {
      try {
        if (postgres::run(serverCommand({"pg_ctl", "stop", "-m", "fast"})).status != 0)
          postgres::run(serverCommand({"pg_ctl", "stop", "-m", "immediate"}));
      } catch (...) {
        // The guard stops it all the same.
      }
    }
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
    if (guardPipe_ >= 0) ::close(guardPipe_);
    guardPipe_ = -1;
    if (guard_ > 0)
      while (::waitpid(guard_, nullptr, 0) < 0 && errno == EINTR) {
      }
    guard_ = -1;
  }

  std::string bin_, folder_;
  pid_t guard_ = -1;
  int guardPipe_ = -1;
  int holds_ = 0;
};

}  // namespace quellix::testing

// Ends the test unless a server can be started: a skip saying why, or in
// CI, where a skip would hide that the test never ran, a failure.
#define QUELLIX_NEED_POSTGRES()                                                  \
  do {                                                                           \
    if (const auto why = ::quellix::testing::PostgresServer::missing()) {        \
      if (::quellix::testing::inContinuousIntegration())                         \
        FAIL() << *why << ": CI runs every test that needs a PostgreSQL server"; \
      GTEST_SKIP() << *why;                                                      \
    }                                                                            \
  } while (false)
