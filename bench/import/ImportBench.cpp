// The imports through the loaded module: one file, and a series of 1000
// files stacked into a line profile, with the memory the series needs.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>

#include "standalone/Module.hpp"
#include "standalone/ScriptCall.hpp"
#include "standalone/dmfile/DMFile.hpp"
#include "support/ModuleBench.hpp"

namespace {

namespace fs = std::filesystem;
using namespace quellix::standalone;

const fs::path &benchDir() { return quellix::bench::scratchDir("quellix-import-bench"); }

// An EDS spectrum file of `points` values in `columns` columns.
std::string writeSpectrum(const fs::path &path, int points, int columns, unsigned seed) {
  std::mt19937 random(seed);
  std::poisson_distribution<int> counts(200.0);
  std::ofstream out(path, std::ios::binary);
  out << "#FORMAT      : EMSA/MAS Spectral Data File\n#VERSION     : 1.0\n"
      << "#TITLE       : bench\n#NPOINTS     : " << points << "\n#NCOLUMNS    : " << columns
      << "\n#XUNITS      : eV\n#YUNITS      : counts\n#DATATYPE    : Y\n"
      << "#XPERCHAN    : 10.0\n#OFFSET      : 0.0\n#SIGNALTYPE  : EDS\n#LIVETIME  -s: 100\n"
      << "#SPECTRUM    : Spectral Data Starts Here\n";
  for (int i = 0; i < points; ++i) {
    out << counts(random) << (((i + 1) % columns == 0 || i + 1 == points) ? ",\n" : ", ");
  }
  out << "#ENDOFDATA   : \n";
  return path.string();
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

void BM_ImportOneFile(benchmark::State &state) {
  const int points = static_cast<int>(state.range(0));
  const std::string path =
      writeSpectrum(benchDir() / ("one_" + std::to_string(points) + ".msa"), points, 5, 1);
  Host &host = session().host();
  QuietStdout quiet;
  for (auto _ : state) {
    DMHostString *text = host.newString(path);
    const ScriptResult result = callScriptFunction(host, "Quellix_EMSAtoDM", {text});
    host.release(text);
    if (result.error) {
      state.SkipWithError(result.error->c_str());
      break;
    }
    host.release(std::get<DMHostImage *>(result.value));
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(fs::file_size(path)));
}
BENCHMARK(BM_ImportOneFile)->Arg(4096)->Arg(1000000)->Unit(benchmark::kMillisecond);

void BM_ImportSeries(benchmark::State &state) {
  const int files = static_cast<int>(state.range(0)), points = 4096;
  const fs::path folder = benchDir() / "series";
  fs::create_directories(folder);
  std::uintmax_t oneFile = 0;
  for (int i = 1; i <= files; ++i)
    writeSpectrum(folder / ("line_" + std::to_string(i) + ".msa"), points, 1,
                  static_cast<unsigned>(i));
  oneFile = fs::file_size(folder / "line_1.msa");
  Host &host = session().host();
  QuietStdout quiet;
  long peakKiB = 0;
  for (auto _ : state) {
    DMHostString *f = host.newString(folder.string()), *p = host.newString("line_"),
                 *e = host.newString("msa"), *u = host.newString("nm");
    const long before = statusKiB("VmRSS");
    resetPeak();
    const ScriptResult result = callScriptFunction(
        host, "Quellix_EMSAstoDMLP", {f, p, e, std::int32_t{1}, std::int32_t{files}, 1.0, u});
    peakKiB = std::max(peakKiB, statusKiB("VmHWM") - before);
    for (DMHostString *s : {f, p, e, u}) host.release(s);
    if (result.error) {
      state.SkipWithError(result.error->c_str());
      break;
    }
    host.release(std::get<DMHostImage *>(result.value));
  }
  state.SetItemsProcessed(state.iterations() * files);  // files per second
  state.counters["peak_MiB"] = static_cast<double>(peakKiB) / 1024.0;
  state.counters["image_MiB"] = static_cast<double>(files) * points * 8 / (1024.0 * 1024.0);
  state.counters["file_MiB"] = static_cast<double>(oneFile) / (1024.0 * 1024.0);
}
BENCHMARK(BM_ImportSeries)->Arg(1000)->Unit(benchmark::kMillisecond)->Iterations(3);

// The same 1000 x 4096 profile saved in and opened from the host's own
// format, to set beside the EMSA series import above.
const Image &importedProfile() {
  static std::unique_ptr<Image> profile = [] {
    const fs::path folder = benchDir() / "series";
    Host &host = session().host();
    QuietStdout quiet;
    DMHostString *f = host.newString(folder.string()), *p = host.newString("line_"),
                 *e = host.newString("msa"), *u = host.newString("nm");
    const ScriptResult result = callScriptFunction(
        host, "Quellix_EMSAstoDMLP", {f, p, e, std::int32_t{1}, std::int32_t{1000}, 1.0, u});
    for (DMHostString *s : {f, p, e, u}) host.release(s);
    DMHostImage *handle = std::get<DMHostImage *>(result.value);
    auto copy = host.image(handle).clone();
    host.release(handle);
    return copy;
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
