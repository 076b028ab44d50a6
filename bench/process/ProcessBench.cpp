// The tool as a user runs it: `quellix profile` of a series of 1000 files
// of 4096 points, saved as DM4, DM3, JSON or CSV, and `quellix filter` of
// that profile opened from JSON or DM4, each a process of its own. Its peak memory is the system's
// account (the child's ru_maxrss) less that of `quellix version` run the same way, which holds the
// program, its libraries and the module; the image is the profile's 4-byte
// values.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/ScratchDir.hpp"
#include "tests/support/EmsaText.hpp"

extern char **environ;

namespace {

namespace fs = std::filesystem;

constexpr int kFiles = 1000;
constexpr int kPoints = 4096;
constexpr double kImageMiB = double(kFiles) * kPoints * 4 / (1024.0 * 1024.0);

const fs::path &benchDir() { return quellix::bench::scratchDir("quellix-process-bench"); }

// The tool of this build, or QUELLIX_TOOL (another build's, to set beside
// it).
std::string toolFile() {
  const char *other = std::getenv("QUELLIX_TOOL");
  return other && *other ? other : QUELLIX_TOOL_FILE;
}

// The series, written once: EDS spectra of Poisson counts.
const fs::path &seriesFolder() {
  static const fs::path folder = [] {
    const fs::path f = benchDir() / "series";
    fs::create_directories(f);
    for (int i = 1; i <= kFiles; ++i) {
      std::mt19937 random(static_cast<unsigned>(i));
      std::poisson_distribution<int> counts(200.0);
      std::ofstream out(f / ("line_" + std::to_string(i) + ".msa"), std::ios::binary);
      quellix::testing::EmsaText emsa;
      emsa.title = "bench";
      emsa.points = kPoints;
      emsa.offset = "0.0";
      emsa.extraHeader = "#LIVETIME  -s: 100\n";
      out << emsa.header();
      for (int k = 0; k < kPoints; ++k) out << counts(random) << ",\n";
      out << quellix::testing::kEndOfData;
    }
    return f;
  }();
  return folder;
}

struct Run {
  double seconds;
  long peakKiB;
};

// One run of the tool with `args`, its output to /dev/null, that must end
// with `status`.
Run runTool(const std::vector<std::string> &args, int status = 0) {
  std::vector<std::string> all = {toolFile()};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char *> argv;
  for (auto &a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t files;
  posix_spawn_file_actions_init(&files);
  posix_spawn_file_actions_addopen(&files, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&files, 2, "/dev/null", O_WRONLY, 0);
  const auto start = std::chrono::steady_clock::now();
  pid_t pid;
  const int spawned = posix_spawn(&pid, argv[0], &files, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&files);
  if (spawned != 0) throw std::runtime_error("cannot start " + all[0]);
  int ended = 0;
  rusage usage{};
  if (wait4(pid, &ended, 0, &usage) != pid || !WIFEXITED(ended) || WEXITSTATUS(ended) != status)
    throw std::runtime_error("quellix " + args.front() + " failed");
  const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
  return Run{elapsed.count(), usage.ru_maxrss};
}

// The peak of a process that loads the module and does nothing else.
long versionPeakKiB() {
  static const long peak = [] {
    long least = -1;
    for (int i = 0; i < 5; ++i) {
      const long p = runTool({"version"}).peakKiB;
      if (least < 0 || p < least) least = p;
    }
    return least;
  }();
  return peak;
}

// Runs the tool with `args` in every iteration, its wall time as the
// iteration's; the largest peak less that of `quellix version`, in MiB.
double timedPeakMiB(benchmark::State &state, const std::vector<std::string> &args,
                    int expectedStatus = 0) {
  const long baseline = versionPeakKiB();
  long peak = 0;
  for (auto _ : state) {
    try {
      const Run run = runTool(args, expectedStatus);
      state.SetIterationTime(run.seconds);
      peak = std::max(peak, run.peakKiB);
    } catch (const std::exception &e) {
      state.SkipWithError(e.what());
      break;
    }
  }
  return static_cast<double>(peak - baseline) / 1024.0;
}

void profileTo(benchmark::State &state, const char *extension) {
  const std::string folder = seriesFolder().string();
  const std::string output = (benchDir() / (std::string("profile.") + extension)).string();
  const double peakMiB = timedPeakMiB(state, {"profile", folder, "line_", "msa", "1",
                                              std::to_string(kFiles), "1", "nm", "-o", output});
  state.counters["peak_MiB"] = peakMiB;
  state.counters["image_MiB"] = kImageMiB;
  state.counters["peak_per_image"] = peakMiB / kImageMiB;
  state.counters["file_MiB"] = static_cast<double>(fs::file_size(output)) / (1024.0 * 1024.0);
}

// The profile as a file, written once.
std::string profileFile(const char *extension) {
  const fs::path file = benchDir() / (std::string("input.") + extension);
  if (!fs::exists(file))
    runTool({"profile", seriesFolder().string(), "line_", "msa", "1", std::to_string(kFiles), "1",
             "nm", "-o", file.string()});
  return file.string();
}

// The first derivative of the profile opened from `extension`, saved as
// DM4; with filter type 0, which the module refuses once the image is
// open, the cost of opening the file alone.
void filterFrom(benchmark::State &state, const char *extension, int type) {
  const std::string input = profileFile(extension);
  const std::string output = (benchDir() / "filtered.dm4").string();
  const double peakMiB = timedPeakMiB(
      state, {"filter", input, "--type", std::to_string(type), "-o", output}, type == 0 ? 1 : 0);
  state.counters["peak_MiB"] = peakMiB;
  state.counters["peak_per_image"] = peakMiB / kImageMiB;
  state.counters["file_MiB"] = static_cast<double>(fs::file_size(input)) / (1024.0 * 1024.0);
}

void BM_ProfileToDM4(benchmark::State &state) { profileTo(state, "dm4"); }
void BM_ProfileToDM3(benchmark::State &state) { profileTo(state, "dm3"); }
void BM_ProfileToJSON(benchmark::State &state) { profileTo(state, "json"); }
void BM_ProfileToCSV(benchmark::State &state) { profileTo(state, "csv"); }

void BM_OpenDM4(benchmark::State &state) { filterFrom(state, "dm4", 0); }
void BM_OpenJSON(benchmark::State &state) { filterFrom(state, "json", 0); }
void BM_FilterFromDM4(benchmark::State &state) { filterFrom(state, "dm4", 1); }
void BM_FilterFromJSON(benchmark::State &state) { filterFrom(state, "json", 1); }

void BM_Version(benchmark::State &state) {
  long peak = 0;
  for (auto _ : state) {
    const Run run = runTool({"version"});
    state.SetIterationTime(run.seconds);
    peak = std::max(peak, run.peakKiB);
  }
  state.counters["peak_MiB"] = static_cast<double>(peak) / 1024.0;
}

BENCHMARK(BM_Version)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_ProfileToDM4)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_ProfileToDM3)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_ProfileToJSON)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_ProfileToCSV)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_OpenDM4)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_OpenJSON)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_FilterFromDM4)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_FilterFromJSON)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
