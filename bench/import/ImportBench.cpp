// The imports through the loaded module on one, two, eight and sixteen
// threads: one file, and a series of 1000 files stacked into a line
// profile, with the memory each call needs beside its image, and what
// reading every file's header costs beside the series.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "emsa/EMSASpectrum.hpp"
#include "standalone/Module.hpp"
#include "standalone/ScriptCall.hpp"
#include "standalone/dmfile/DMFile.hpp"
#include "support/ModuleBench.hpp"
#include "tests/support/EmsaText.hpp"

namespace {

namespace fs = std::filesystem;
using namespace quellix::standalone;

const fs::path &benchDir() { return quellix::bench::scratchDir("quellix-import-bench"); }

// What an instrument's export puts between NPOINTS and SPECTRUM besides the
// layout: 30 lines, as in the real files of other producers.
const char *const kInstrumentHeader =
    "#DATE        : 14-MAR-2024\n#TIME        : 11:02:03\n#OWNER       : bench\n"
    "#BEAMKV   -kV: 200.0\n#EMISSION -uA: 12.5\n#PROBECUR -nA: 1.0\n#BEAMDIAM -nm: 1.2\n"
    "#MAGCAM      : 100000\n#OPERMODE    : SCIMG\n#CONVANGLE-mR: 10.0\n"
    "#XTILTSTGE-dg: 12.0\n#YTILTSTGE-dg: 0.0\n#XPOSITION   : 0.1\n#YPOSITION   : 0.2\n"
    "#ZPOSITION   : 0.0\n#ELEVANGLE-dg: 20.0\n#AZIMANGLE-dg: 0.0\n#SOLIDANGLE  : 0.7\n"
    "#REALTIME  -s: 120\n#TBEWIND   -cm: 0.0008\n#TAUWIND   -cm: 0.000002\n"
    "#TDEADLYR  -cm: 0.00001\n#TACTLYR   -cm: 0.3\n#EDSDET      : SIUTW\n"
    "#CHOFFSET    : 0\n#COMMENT     : line profile across the interface\n"
    "#COMMENT     : bench series\n##OXINSTPT   : 5\n##OXINSTSTROB: 41.12\n"
    "##MNFWHM    : 128.0\n";

// An EDS spectrum file of `points` values in `columns` columns.
std::string writeSpectrum(const fs::path &path, int points, int columns, unsigned seed,
                          const char *instrumentHeader = "") {
  std::mt19937 random(seed);
  std::poisson_distribution<int> counts(200.0);
  std::ofstream out(path, std::ios::binary);
  quellix::testing::EmsaText emsa;
  emsa.title = "bench";
  emsa.points = static_cast<std::uint64_t>(points);
  emsa.columns = columns;
  emsa.offset = "0.0";
  emsa.extraHeader = std::string("#LIVETIME  -s: 100\n") + instrumentHeader;
  out << emsa.header();
  for (int i = 0; i < points; ++i) {
    out << counts(random) << (((i + 1) % columns == 0 || i + 1 == points) ? ",\n" : ", ");
  }
  out << quellix::testing::kEndOfData;
  return path.string();
}

constexpr int kSeriesFiles = 1000;
constexpr int kSeriesPoints = 4096;

// The series' files, written once: 1000 files of 4096 points with an
// instrument's header each.
const fs::path &seriesFolder() {
  static const fs::path folder = [] {
    const fs::path f = benchDir() / "series";
    fs::create_directories(f);
    for (int i = 1; i <= kSeriesFiles; ++i)
      writeSpectrum(f / ("line_" + std::to_string(i) + ".msa"), kSeriesPoints, 1,
                    static_cast<unsigned>(i), kInstrumentHeader);
    return f;
  }();
  return folder;
}

using quellix::bench::QuietStdout;
using quellix::bench::session;

long statusKiB(const char *field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  const std::string key = std::string(field) + ":";
  while (std::getline(status, line))
    if (line.rfind(key, 0) == 0) return std::stol(line.substr(key.size()));
  return -1;
}

void resetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

// The machine's cores beside the threads a case ran with.
void countThreads(benchmark::State &state, int threads) {
  state.counters["threads"] = threads;
  state.counters["cores"] = static_cast<double>(std::thread::hardware_concurrency());
}

// One file of range(0) points in 5 columns on range(1) threads, with the
// peak memory of the call beside the 4-byte image it makes.
void BM_ImportOneFile(benchmark::State &state) {
  const int points = static_cast<int>(state.range(0));
  const int threads = static_cast<int>(state.range(1));
  const std::string path =
      writeSpectrum(benchDir() / ("one_" + std::to_string(points) + ".msa"), points, 5, 1);
  Host &host = session().host();
  host.setWorkerThreads(threads);
  QuietStdout quiet;
  long peakKiB = 0;
  for (auto _ : state) {
    const OwnedString text = host.newString(path);
    const long before = statusKiB("VmRSS");
    resetPeak();
    const ScriptResult result = callScriptFunction(host, "Quellix_EMSAtoDM", {text.get()});
    peakKiB = std::max(peakKiB, statusKiB("VmHWM") - before);
    if (result.error) {
      state.SkipWithError(result.error->c_str());
      break;
    }
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(fs::file_size(path)));
  countThreads(state, threads);
  state.counters["peak_MiB"] = static_cast<double>(peakKiB) / 1024.0;
  state.counters["image_MiB"] = static_cast<double>(points) * 4 / (1024.0 * 1024.0);
}
// Wall time, and the CPU time of every thread of the process (user + sys):
// threads that wait must not spend it.
BENCHMARK(BM_ImportOneFile)
    ->Args({4096, 1})
    ->Args({1000000, 1})
    ->Args({1000000, 2})
    ->Args({1000000, 8})
    ->Args({1000000, 16})
    ->UseRealTime()
    ->MeasureProcessCPUTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ImportOneFile)
    ->Args({10000000, 1})
    ->Args({10000000, 8})
    ->UseRealTime()
    ->MeasureProcessCPUTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

void BM_ImportSeries(benchmark::State &state) {
  const int files = kSeriesFiles, points = kSeriesPoints;
  const fs::path &folder = seriesFolder();
  const std::uintmax_t oneFile = fs::file_size(folder / "line_1.msa");
  const int threads = static_cast<int>(state.range(0));
  Host &host = session().host();
  host.setWorkerThreads(threads);
  QuietStdout quiet;
  long peakKiB = 0;
  for (auto _ : state) {
    const OwnedString f = host.newString(folder.string()), p = host.newString("line_"),
                      e = host.newString("msa"), u = host.newString("nm");
    const long before = statusKiB("VmRSS");
    resetPeak();
    const ScriptResult result = callScriptFunction(
        host, "Quellix_EMSAstoDMLP",
        {f.get(), p.get(), e.get(), std::int32_t{1}, std::int32_t{files}, 1.0, u.get()});
    peakKiB = std::max(peakKiB, statusKiB("VmHWM") - before);
    if (result.error) {
      state.SkipWithError(result.error->c_str());
      break;
    }
  }
  state.SetItemsProcessed(state.iterations() * files);  // files per second
  state.counters["peak_MiB"] = static_cast<double>(peakKiB) / 1024.0;
  state.counters["image_MiB"] = static_cast<double>(files) * points * 4 / (1024.0 * 1024.0);
  state.counters["file_MiB"] = static_cast<double>(oneFile) / (1024.0 * 1024.0);
  countThreads(state, threads);
}
BENCHMARK(BM_ImportSeries)
    ->Arg(1)
    ->Arg(2)
    ->Arg(8)
    ->Arg(16)
    ->UseRealTime()
    ->MeasureProcessCPUTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);

// The series' header work alone, through the record, on the same files:
// every header decoded whole, as the series does.
void BM_SeriesHeadersWhole(benchmark::State &state) {
  const fs::path &folder = seriesFolder();
  std::vector<std::string> paths;
  for (int i = 1; i <= kSeriesFiles; ++i)
    paths.push_back((folder / ("line_" + std::to_string(i) + ".msa")).string());
  std::ifstream in;
  for (auto _ : state) {
    for (const std::string &path : paths) {
      quellix::emsa::EMSASpectrum record;
      if (!record.open(path, in)) {
        state.SkipWithError(("cannot open " + path).c_str());
        return;
      }
      benchmark::DoNotOptimize(record.readHeader(in));
      record.close(in);
    }
  }
  state.SetItemsProcessed(state.iterations() * kSeriesFiles);
}
BENCHMARK(BM_SeriesHeadersWhole)->Unit(benchmark::kMillisecond);

// The same 1000 x 4096 profile saved in and opened from the host's own
// format, to set beside the EMSA series import above.
const Image &importedProfile() {
  static std::unique_ptr<Image> profile = [] {
    const fs::path &folder = seriesFolder();
    Host &host = session().host();
    QuietStdout quiet;
    const OwnedString f = host.newString(folder.string()), p = host.newString("line_"),
                      e = host.newString("msa"), u = host.newString("nm");
    const ScriptResult result = callScriptFunction(
        host, "Quellix_EMSAstoDMLP",
        {f.get(), p.get(), e.get(), std::int32_t{1}, std::int32_t{kSeriesFiles}, 1.0, u.get()});
    return host.image(result.image()).clone();
  }();
  return *profile;
}

void BM_ProfileSaveDM(benchmark::State &state) {
  const int version = static_cast<int>(state.range(0));
  const Image &image = importedProfile();
  const std::string path = (benchDir() / ("profile.dm" + std::to_string(version))).string();
  for (auto _ : state) writeDMFile(image, path, version);
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(image.byteSize()));
}
BENCHMARK(BM_ProfileSaveDM)->Arg(3)->Arg(4)->Unit(benchmark::kMillisecond);

void BM_ProfileOpenDM(benchmark::State &state) {
  const int version = static_cast<int>(state.range(0));
  const Image &image = importedProfile();
  const std::string path = (benchDir() / ("profile.dm" + std::to_string(version))).string();
  writeDMFile(image, path, version);
  for (auto _ : state) benchmark::DoNotOptimize(readDMFile(path));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(image.byteSize()));
}
BENCHMARK(BM_ProfileOpenDM)->Arg(3)->Arg(4)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
