// quellix niox over batches, each a whole run of the tool, timed and
// measured by the system (the child's ru_maxrss, Linux):
// - 1000 spectra of 2048 channels, each its own: the reports, the results
//   as JSON and recorded into a new QC history, and the cost of --json
//   over the reports, both run in each iteration;
// - one such spectrum named 1,000 and 100,000 times in one command, for
//   each output: the peak memory of both and what the larger batch holds
//   beyond the smaller one per spectrum.
// QUELLIX_TOOL names another build's tool to set beside this one's.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/ScratchDir.hpp"
#include "tests/support/EmsaText.hpp"

namespace {

namespace fs = std::filesystem;

const fs::path &scratchDir() { return quellix::bench::scratchDir("quellix-niox-batch-bench"); }

constexpr int kFiles = 1000;
constexpr int kChannels = 2048;
constexpr int kSmallBatch = 1000;

std::string toolFile() {
  const char *other = std::getenv("QUELLIX_TOOL");
  return other && *other ? other : std::string(QUELLIX_BIN_DIR) + "/quellix";
}

// A NiOx-like spectrum of 10 eV channels with Poisson noise.
void writeSpectrum(const fs::path &path, std::mt19937 &random) {
  auto peak = [](double e, double centre, double area, double fwhm) {
    const double sigma = fwhm / 2.3548200450309493;
    return area * 10.0 / (sigma * 2.5066282746310002) *
           std::exp(-(e - centre) * (e - centre) / (2 * sigma * sigma));
  };
  std::ofstream out(path, std::ios::binary);
  quellix::testing::EmsaText emsa;
  emsa.title = "NiOx batch";
  emsa.date = "14-MAR-2024";
  emsa.time = "10:15";
  emsa.points = kChannels;
  emsa.offset = "0.0";
  emsa.extraHeader =
      "#BEAMKV   -kV: 200\n#PROBECUR -nA: 1.0\n#LIVETIME  -s: 100\n#XTILTSTGE -dg: 15\n"
      "#YTILTSTGE -dg: 0\n";
  out << emsa.header();
  for (int i = 0; i < kChannels; ++i) {
    const double e = i * 10.0;
    const double mean = 300.0 * std::exp(-e / 8000.0) + peak(e, 7478, 4e5, 145) +
                        peak(e, 8265, 6e4, 152) + peak(e, 17479, 2e4, 190);
    out << std::poisson_distribution<int>(std::max(mean, 1e-9))(random) << "\n";
  }
  out << quellix::testing::kEndOfData;
}

// The 1000 files, written once, named relative to the scratch folder.
const std::vector<std::string> &distinctFiles() {
  static const std::vector<std::string> files = [] {
    std::mt19937 random(11);
    std::vector<std::string> names;
    for (int f = 0; f < kFiles; ++f) {
      names.push_back("niox_" + std::to_string(f) + ".msa");
      writeSpectrum(scratchDir() / names.back(), random);
    }
    return names;
  }();
  return files;
}

// One spectrum, named `count` times: a short name keeps 100,000 of them
// within the system's limit on a command line.
std::vector<std::string> repeatedFile(int count) {
  static const bool written = [] {
    std::mt19937 random(12);
    writeSpectrum(scratchDir() / "s.msa", random);
    return true;
  }();
  (void)written;
  return std::vector<std::string>(static_cast<std::size_t>(count), "s.msa");
}

struct Run {
  double seconds;
  double peakMiB;
};

// quellix niox FILES OPTIONS in the scratch folder, its output to
// /dev/null; it must exit 0. Started by fork, not posix_spawn: the
// system's peak for the child starts from the memory the parent holds at
// the fork (a vfork'ed child shares the parent's peak instead), and this
// process holds less than the tool does.
Run runNiOx(const std::vector<std::string> &files, const std::vector<std::string> &options) {
  std::vector<std::string> all = {toolFile(), "niox"};
  all.insert(all.end(), files.begin(), files.end());
  all.insert(all.end(), options.begin(), options.end());
  std::vector<char *> argv;
  for (auto &a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  const std::string folder = scratchDir().string();
  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("cannot fork");
  if (pid == 0) {
    const int null = ::open("/dev/null", O_WRONLY);
    if (null < 0 || ::dup2(null, 1) < 0 || ::dup2(null, 2) < 0 || ::chdir(folder.c_str()) != 0)
      _exit(126);
    ::execv(argv[0], argv.data());
    _exit(127);
  }
  int status = 0;
  rusage usage{};
  if (wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
    throw std::runtime_error("quellix niox failed (" + std::to_string(files.size()) +
                             " files, status " + std::to_string(status) + ")");
  const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
  return Run{elapsed.count(), static_cast<double>(usage.ru_maxrss) / 1024.0};
}

const std::vector<std::string> kAll = {"--all", "--thickness", "50"};

std::vector<std::string> withAll(std::vector<std::string> more) {
  more.insert(more.begin(), kAll.begin(), kAll.end());
  return more;
}

// The outputs of a batch: 0 the reports, 1 --json, 2 --csv, 3 --record,
// 4 --limit.
std::vector<std::string> outputOptions(std::int64_t output) {
  switch (output) {
    case 1:
      return withAll({"--json"});
    case 2:
      return withAll({"--csv", "out.csv"});
    case 3:
      std::filesystem::remove(scratchDir() / "qc.sqlite");
      return withAll({"--record", "qc.sqlite"});
    case 4:
      return withAll({"--limit", "fwhmMnKa_eV <= 200"});
    default:
      return kAll;
  }
}

void timed(benchmark::State &state, const std::vector<std::string> &files, std::int64_t output) {
  double peak = 0.0;
  for (auto _ : state) {
    try {
      const Run run = runNiOx(files, outputOptions(output));
      state.SetIterationTime(run.seconds);
      peak = std::max(peak, run.peakMiB);
    } catch (const std::exception &e) {
      state.SkipWithError(e.what());
      break;
    }
  }
  state.counters["peak_MiB"] = peak;
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(files.size()));
}

void BM_BatchReports(benchmark::State &state) { timed(state, distinctFiles(), 0); }
void BM_BatchJson(benchmark::State &state) { timed(state, distinctFiles(), 1); }
void BM_BatchRecord(benchmark::State &state) { timed(state, distinctFiles(), 3); }

// Both runs in every iteration, so that both meet the same load; the
// iteration's time is the JSON run's.
void BM_JsonOverReports(benchmark::State &state) {
  const std::vector<std::string> &files = distinctFiles();
  std::vector<double> reports, json;
  for (auto _ : state) {
    try {
      reports.push_back(runNiOx(files, kAll).seconds);
      json.push_back(runNiOx(files, withAll({"--json"})).seconds);
      state.SetIterationTime(json.back());
    } catch (const std::exception &e) {
      state.SkipWithError(e.what());
      return;
    }
  }
  const auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  state.counters["reports_ms"] = median(reports) * 1e3;
  state.counters["json_ms"] = median(json) * 1e3;
  state.counters["json_over_reports"] = median(json) / median(reports);
}

// One output over the spectrum named 1,000 and state.range(1) times; the
// iteration's time is the larger batch's.
void BM_BatchGrowth(benchmark::State &state) {
  const std::int64_t output = state.range(0);
  const int large = static_cast<int>(state.range(1));
  double smallPeak = 0.0, largePeak = 0.0, smallSeconds = 0.0;
  for (auto _ : state) {
    try {
      // The smaller batch first, before this process holds the larger
      // one's command line.
      const Run a = runNiOx(repeatedFile(kSmallBatch), outputOptions(output));
      const Run b = runNiOx(repeatedFile(large), outputOptions(output));
      state.SetIterationTime(b.seconds);
      smallPeak = std::max(smallPeak, a.peakMiB);
      largePeak = std::max(largePeak, b.peakMiB);
      smallSeconds = a.seconds;
    } catch (const std::exception &e) {
      state.SkipWithError(e.what());
      return;
    }
  }
  state.counters["peak_small_MiB"] = smallPeak;
  state.counters["peak_large_MiB"] = largePeak;
  state.counters["bytes_per_spectrum"] =
      (largePeak - smallPeak) * 1024.0 * 1024.0 / static_cast<double>(large - kSmallBatch);
  state.counters["small_ms"] = smallSeconds * 1e3;
  state.SetItemsProcessed(state.iterations() * large);
}

BENCHMARK(BM_BatchReports)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BatchJson)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BatchRecord)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_JsonOverReports)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BatchGrowth)
    ->ArgNames({"output", "spectra"})
    ->ArgsProduct({{0, 1, 2, 3, 4}, {100000}})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
