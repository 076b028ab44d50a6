// The QC history on its two homes in one run: an SQLite file in a scratch
// folder and a database on a PostgreSQL server this program starts (its own
// cluster, on a socket, with fsync on as a real server keeps it). Measured:
// recording 10,000 evaluations in one append, one transaction, as
// `niox --record` writes them, into a new history; and `quellix qc` of a
// history of 100,000 rows, as the table (to /dev/null) and as CSV, each a
// process of the tool. Every iteration times the file and then the server,
// so that both see the same load on a shared machine; the summary gives the
// medians and the server's time over the file's. With --check the program
// exits 1 when the server takes more than kMostServerOverFile times the
// file, or when no server could be started.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "history/QcHistory.hpp"
#include "records/NiOxResults.hpp"
#include "support/NiOxSpectrum.hpp"
#include "support/ScratchDir.hpp"
#include "tests/support/PostgresServer.hpp"

extern char **environ;

namespace {

namespace fs = std::filesystem;
namespace qh = quellix::history;
namespace qr = quellix::records;
using quellix::testing::PostgresServer;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kRecorded = 10000;
constexpr std::size_t kQcRows = 100000;
constexpr double kMostServerOverFile = 3.0;

const fs::path &benchDir() { return quellix::bench::scratchDir("quellix-history-bench"); }

double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// One evaluation with all five analyses, as `niox --all --thickness 50`
// makes it.
const qr::FileResults &templateEvaluation() {
  static const qr::FileResults evaluated = qr::evaluateImage(
      "niox.msa", quellix::bench::niOxSpectrum(), {true, true, true, true, true}, 50.0);
  return evaluated;
}

// Acquired ten minutes apart from the start of 2024.
std::string acquiredAt(std::size_t n) {
  std::tm start{};
  start.tm_year = 124;
  start.tm_mday = 1;
  const std::time_t at = ::timegm(&start) + static_cast<std::time_t>(n) * 600;
  std::tm t{};
  ::gmtime_r(&at, &t);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &t);
  return text;
}

// Evaluations `first` to `first + count - 1`: copies of the template, each
// with its own file, spectrum hash and acquisition time, so that no two
// share an identity.
std::vector<qr::FileResults> evaluations(std::size_t first, std::size_t count) {
  std::vector<qr::FileResults> all(count, templateEvaluation());
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t n = first + i;
    char hash[17];
    std::snprintf(hash, sizeof hash, "%016zx", n);
    all[i].file = "spectra/week" + std::to_string(n) + ".msa";
    all[i].facts.name = "week " + std::to_string(n);
    all[i].facts.hash = hash;
    all[i].facts.acquired = acquiredAt(n);
  }
  return all;
}

// The server of this run, started on first use; why there is none when it
// cannot be started.
struct Server {
  std::unique_ptr<PostgresServer> server;
  std::string why;
  int databases = 0;
};
bool serverTried = false;
Server &server() {
  static Server s = [] {
    serverTried = true;
    Server made;
    if (const std::optional<std::string> missing = PostgresServer::missing()) {
      made.why = *missing;
      return made;
    }
    try {
      made.server = std::make_unique<PostgresServer>();
      // The test server leaves fsync off; a facility's server keeps it, as
      // the SQLite file syncs each commit.
      made.server->psql("ALTER SYSTEM SET fsync = on", "postgres");
      made.server->psql("SELECT pg_reload_conf()", "postgres");
    } catch (const std::exception &e) {
      made.why = e.what();
      made.server.reset();
    }
    return made;
  }();
  return s;
}

// A new history of each home: a file not yet made, and an empty database.
std::pair<std::string, std::string> freshHomes(const std::string &purpose) {
  Server &s = server();
  if (!s.server) throw std::runtime_error("no PostgreSQL server: " + s.why);
  const std::string name = purpose + std::to_string(++s.databases);
  const fs::path file = benchDir() / (name + ".sqlite");
  fs::remove(file);
  return {file.string(), s.server->freshDatabase(name)};
}

// Every iteration's (file, server) seconds of each measure, over all
// repetitions, in the order measured, for the summary.
using Timings = std::vector<std::pair<double, double>>;
std::vector<std::pair<std::string, Timings>> &timings() {
  static std::vector<std::pair<std::string, Timings>> all;
  return all;
}
Timings &timingsOf(const std::string &name) {
  for (auto &[measure, pairs] : timings())
    if (measure == name) return pairs;
  return timings().emplace_back(name, Timings()).second;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

struct Medians {
  double file, server;
};
Medians mediansOf(const Timings &pairs) {
  std::vector<double> file, onServer;
  for (const auto &[f, s] : pairs) file.push_back(f), onServer.push_back(s);
  return {median(file), median(onServer)};
}

// Times `measure(address)` on the file and then on the server in every
// iteration; the server's time is the iteration's.
template <class Prepare, class Measure>
void fileThenServer(benchmark::State &state, const std::string &name, Prepare prepare,
                    Measure measure) {
  Timings pairs;
  for (auto _ : state) {
    try {
      const auto [file, onServer] = prepare();
      const double fileSeconds = measure(file);
      const double serverSeconds = measure(onServer);
      pairs.emplace_back(fileSeconds, serverSeconds);
      state.SetIterationTime(serverSeconds);
    } catch (const std::exception &e) {
      state.SkipWithError(e.what());
      return;
    }
  }
  const Medians m = mediansOf(pairs);
  state.counters["file_s"] = m.file;
  state.counters["server_s"] = m.server;
  state.counters["server_per_file"] = m.server / m.file;
  Timings &kept = timingsOf(name);
  kept.insert(kept.end(), pairs.begin(), pairs.end());
}

// Opening a new history and appending 10,000 evaluations to it.
void BM_Record10000(benchmark::State &state) {
  static const std::vector<qr::FileResults> batch = evaluations(0, kRecorded);
  const qh::RecordingFacts facts{"det0", std::nullopt, std::nullopt, std::nullopt};
  fileThenServer(
      state, "record 10,000 evaluations", [] { return freshHomes("record"); },
      [&](const std::string &address) {
        const Clock::time_point start = Clock::now();
        qh::QcHistory history(address, qh::QcHistory::Mode::Append);
        const std::vector<qh::Appended> added = history.append(batch, facts);
        const double seconds = secondsSince(start);
        if (added.size() != kRecorded || !added.back().added)
          throw std::runtime_error("the evaluations were not all added to " + history.name());
        return seconds;
      });
}

// The histories of 100,000 rows over ten detectors, filled once by appends
// of 10,000 (the fill is not timed, but said).
const std::pair<std::string, std::string> &largeHistories() {
  static const std::pair<std::string, std::string> homes = [] {
    const std::pair<std::string, std::string> made = freshHomes("qc");
    for (const std::string &address : {made.first, made.second}) {
      const Clock::time_point start = Clock::now();
      qh::QcHistory history(address, qh::QcHistory::Mode::Append);
      for (std::size_t first = 0; first < kQcRows; first += kRecorded) {
        const qh::RecordingFacts facts{"det" + std::to_string(first / kRecorded), std::nullopt,
                                       std::nullopt, std::nullopt};
        history.append(evaluations(first, kRecorded), facts);
      }
      std::fprintf(stderr, "filled %s with %zu rows in %.1f s\n", history.name().c_str(), kQcRows,
                   secondsSince(start));
      // qc is timed on every row of the fill.
      if (history.recordings({}).size() != kQcRows)
        throw std::runtime_error(history.name() + " does not hold every row of its fill");
    }
    return made;
  }();
  return homes;
}

std::string toolFile() {
  const char *other = std::getenv("QUELLIX_TOOL");
  return other && *other ? other : QUELLIX_TOOL_FILE;
}

// The wall time of `quellix ARGS`, its output and messages to /dev/null;
// it must succeed.
double runTool(const std::vector<std::string> &args) {
  std::vector<std::string> all = {toolFile()};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char *> argv;
  for (std::string &a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t files;
  posix_spawn_file_actions_init(&files);
  posix_spawn_file_actions_addopen(&files, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&files, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&files, 2, "/dev/null", O_WRONLY, 0);
  const Clock::time_point start = Clock::now();
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, argv[0], &files, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&files);
  if (spawned != 0) throw std::runtime_error("cannot start " + all[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  const double seconds = secondsSince(start);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    throw std::runtime_error("quellix " + args.front() + " " + args[1] + " failed");
  return seconds;
}

void qcOf(benchmark::State &state, const std::string &name, const std::vector<std::string> &rest) {
  try {
    largeHistories();
  } catch (const std::exception &e) {
    state.SkipWithError(e.what());
    return;
  }
  fileThenServer(state, name, largeHistories, [&](const std::string &address) {
    std::vector<std::string> args = {"qc", address};
    args.insert(args.end(), rest.begin(), rest.end());
    return runTool(args);
  });
}

void BM_QcTable100000(benchmark::State &state) { qcOf(state, "qc of 100,000 rows, table", {}); }
void BM_QcCsv100000(benchmark::State &state) {
  qcOf(state, "qc of 100,000 rows, --csv", {"--csv", "/dev/null"});
}

BENCHMARK(BM_Record10000)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_QcTable100000)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_QcCsv100000)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

// The medians of each measure on both homes and their ratio; the measures
// over the bound, or why there are none.
std::vector<std::string> summary() {
  std::vector<std::string> over;
  if (serverTried && !server().server) over.push_back("no PostgreSQL server: " + server().why);
  std::printf("\n| QC history | SQLite file | PostgreSQL server | server / file |\n");
  std::printf("|---|---|---|---|\n");
  for (const auto &[name, pairs] : timings()) {
    const Medians m = mediansOf(pairs);
    const double ratio = m.server / m.file;
    std::printf("| %s | %.3f s | %.3f s | %.2f |\n", name.c_str(), m.file, m.server, ratio);
    if (ratio > kMostServerOverFile) {
      char times[64];
      std::snprintf(times, sizeof times, "%.2f", ratio);
      over.push_back(name + ": the server takes " + times + " times the file");
    }
  }
  return over;
}

}  // namespace

int main(int argc, char **argv) {
  bool check = false;
  int kept = 1;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--check") == 0)
      check = true;
    else
      argv[kept++] = argv[i];
  }
  argc = kept;
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  const std::vector<std::string> over = summary();
  for (const std::string &o : over) std::printf("over: %s\n", o.c_str());
  // Stopped here, before the scratch folder goes.
  server().server.reset();
  return check && !over.empty() ? 1 : 0;
}
