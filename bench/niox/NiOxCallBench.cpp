// Quellix_NiOx with all five analyses through the loaded module, beside the
// import of the same spectrum on one thread, on 2048 and on 1,000,000
// channels covering 0 to 20.48 keV. Each runs with the allocator as the
// previous iteration left it and, with a last argument of 1, after
// malloc_trim has given every free page back, so that each iteration finds
// fresh pages only; "faults" counts the minor page faults per iteration.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <sys/resource.h>

#include <chrono>
#include <cmath>
#include <fstream>
#include <random>
#include <sstream>
#include <string>

#include "standalone/ScriptCall.hpp"
#include "support/ModuleBench.hpp"
#include "tests/support/EmsaText.hpp"

namespace {

using namespace quellix::standalone;
using quellix::bench::QuietStdout;
using quellix::bench::session;

constexpr double kRangeKeV = 20.48;

// A NiOx-like EDS spectrum: background, Ni Ka and Kb, Mo Ka, Poisson noise.
std::string writeSpectrum(int channels) {
  const auto path = quellix::bench::scratchDir("quellix-niox-bench") /
                    ("niox_" + std::to_string(channels) + ".msa");
  const double stepEv = kRangeKeV * 1000.0 / channels;
  std::mt19937 random(7);
  std::ofstream out(path, std::ios::binary);
  quellix::testing::EmsaText emsa;
  emsa.title = "NiOx bench";
  emsa.points = static_cast<std::uint64_t>(channels);
  std::ostringstream stepText;
  stepText << stepEv;
  emsa.xPerChannel = stepText.str();
  emsa.offset = "0.0";
  emsa.extraHeader =
      "#BEAMKV   -kV: 200\n#PROBECUR -nA: 1.0\n#LIVETIME  -s: 100\n#XTILTSTGE -dg: 0\n"
      "#YTILTSTGE -dg: 0\n";
  out << emsa.header();
  auto peak = [](double e, double centre, double area, double fwhm, double step) {
    const double sigma = fwhm / 2.3548200450309493;
    return area * step / (sigma * 2.5066282746310002) *
           std::exp(-(e - centre) * (e - centre) / (2 * sigma * sigma));
  };
  for (int i = 0; i < channels; ++i) {
    const double e = i * stepEv;
    const double mean = 300.0 * stepEv / 10.0 * std::exp(-e / 8000.0) +
                        peak(e, 7478, 4e5, 145, stepEv) + peak(e, 8265, 6e4, 152, stepEv) +
                        peak(e, 17479, 2e4, 190, stepEv);
    out << std::poisson_distribution<int>(std::max(mean, 1e-9))(random) << "\n";
  }
  out << quellix::testing::kEndOfData;
  return path.string();
}

OwnedImage importSpectrum(Host &host, const std::string &path) {
  const OwnedString text = host.newString(path);
  ScriptResult result = callScriptFunction(host, "Quellix_EMSAtoDM", {text.get()});
  return result.error ? OwnedImage() : result.takeImage();
}

// Returns the fit image, or null with the error in `error`.
OwnedImage callNiOx(Host &host, DMHostImage *spectrum, std::string &error) {
  OwnedImage fit;
  const ScriptResult result = callScriptFunction(
      host, "Quellix_NiOx", {spectrum, true, true, true, true, true, 50.0, fit.variable()});
  if (result.error) error = *result.error;
  return result.error ? OwnedImage() : std::move(fit);
}

long minorFaults() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_minflt;
}

// Counts the faults of the timed part only.
class FaultCounter {
 public:
  void start() { from_ = minorFaults(); }
  void stop() { total_ += minorFaults() - from_; }
  void report(benchmark::State &state) const {
    state.counters["faults"] =
        benchmark::Counter(static_cast<double>(total_), benchmark::Counter::kAvgIterations);
  }

 private:
  long from_ = 0;
  long total_ = 0;
};

// Between iterations, untimed: with `trim`, every free page goes back.
void settleAllocator(benchmark::State &state, bool trim) {
  if (!trim) return;
  state.PauseTiming();
  malloc_trim(0);
  state.ResumeTiming();
}

// Args: channels, trim.
void BM_ImportSpectrumOneThread(benchmark::State &state) {
  const std::string path = writeSpectrum(static_cast<int>(state.range(0)));
  const bool trim = state.range(1) != 0;
  Host &host = session().host();
  host.setWorkerThreads(1);
  QuietStdout quiet;
  FaultCounter faults;
  for (auto _ : state) {
    settleAllocator(state, trim);
    faults.start();
    OwnedImage image = importSpectrum(host, path);
    const bool imported = static_cast<bool>(image);
    image.reset();
    faults.stop();
    if (!imported) {
      state.SkipWithError("import failed");
      break;
    }
  }
  faults.report(state);
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ImportSpectrumOneThread)
    ->ArgNames({"channels", "trim"})
    ->Args({2048, 0})
    ->Args({1000000, 0})
    ->Args({1000000, 1})
    ->Unit(benchmark::kMillisecond);

// On the host's default threads, for comparison.
void BM_ImportSpectrum(benchmark::State &state) {
  const std::string path = writeSpectrum(static_cast<int>(state.range(0)));
  Host &host = session().host();
  host.setWorkerThreads(Host::defaultWorkerThreads());
  QuietStdout quiet;
  for (auto _ : state) {
    const OwnedImage image = importSpectrum(host, path);
    if (!image) {
      state.SkipWithError("import failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ImportSpectrum)->Arg(2048)->Arg(1000000)->Unit(benchmark::kMillisecond);

// Args: channels, trim.
void BM_NiOxAllAnalyses(benchmark::State &state) {
  const std::string path = writeSpectrum(static_cast<int>(state.range(0)));
  const bool trim = state.range(1) != 0;
  Host &host = session().host();
  const OwnedImage spectrum = importSpectrum(host, path);
  if (!spectrum) {
    state.SkipWithError("import failed");
    return;
  }
  FaultCounter faults;
  std::string error;
  for (auto _ : state) {
    settleAllocator(state, trim);
    faults.start();
    OwnedImage fit = callNiOx(host, spectrum.get(), error);
    const bool made = static_cast<bool>(fit);
    fit.reset();
    faults.stop();
    if (!made) {
      state.SkipWithError(error.c_str());
      break;
    }
  }
  faults.report(state);
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_NiOxAllAnalyses)
    ->ArgNames({"channels", "trim"})
    ->Args({2048, 0})
    ->Args({1000000, 0})
    ->Args({1000000, 1})
    ->Unit(benchmark::kMillisecond);

// The call over the one-thread import, both timed in every iteration so
// that the machine's load weighs on them alike: "ratio" is the call's time
// over the import's, to stay at or below 1. Args: channels, trim.
void BM_NiOxOverImport(benchmark::State &state) {
  using Clock = std::chrono::steady_clock;
  const std::string path = writeSpectrum(static_cast<int>(state.range(0)));
  const bool trim = state.range(1) != 0;
  Host &host = session().host();
  host.setWorkerThreads(1);
  OwnedImage spectrum;
  {
    QuietStdout quiet;
    spectrum = importSpectrum(host, path);
  }
  if (!spectrum) {
    state.SkipWithError("import failed");
    return;
  }
  std::chrono::duration<double> importTime{0}, callTime{0};
  std::string error;
  for (auto _ : state) {
    settleAllocator(state, trim);
    const Clock::time_point t0 = Clock::now();
    OwnedImage image;
    {
      QuietStdout quiet;
      image = importSpectrum(host, path);
    }
    const Clock::time_point t1 = Clock::now();
    const bool imported = static_cast<bool>(image);
    image.reset();
    settleAllocator(state, trim);
    const Clock::time_point t2 = Clock::now();
    OwnedImage fit = callNiOx(host, spectrum.get(), error);
    const Clock::time_point t3 = Clock::now();
    const bool made = static_cast<bool>(fit);
    fit.reset();
    if (!imported || !made) {
      state.SkipWithError(imported ? error.c_str() : "import failed");
      break;
    }
    importTime += t1 - t0;
    callTime += t3 - t2;
  }
  state.counters["ratio"] = importTime.count() > 0 ? callTime.count() / importTime.count() : 0;
  state.counters["import_ms"] =
      benchmark::Counter(importTime.count() * 1e3, benchmark::Counter::kAvgIterations);
  state.counters["call_ms"] =
      benchmark::Counter(callTime.count() * 1e3, benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_NiOxOverImport)
    ->ArgNames({"channels", "trim"})
    ->Args({1000000, 0})
    ->Args({1000000, 1})
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
