// quellix niox over a batch of 1000 spectra of 2048 channels: the results
// as JSON, and recorded into a new QC history, each a whole run of the tool.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "support/ScratchDir.hpp"

namespace {

const std::filesystem::path &scratchDir() {
  return quellix::bench::scratchDir("quellix-niox-batch-bench");
}

constexpr int kFiles = 1000;
constexpr int kChannels = 2048;

// NiOx-like spectra of 10 eV channels with Poisson noise, each its own.
const std::string &batch() {
  // The lambda runs on the first call alone, so the benchmarks share one set of files and later
  // calls just return the list of paths.
  static const std::string files = [] {
    const auto dir = scratchDir();
    // One generator with a fixed seed runs on through all the files, so the noise differs from
    // file to file.
    std::mt19937 random(11);
    // Counts in a 10 eV channel of a Gaussian holding `area` counts in total; the divisors turn
    // FWHM into sigma and normalise by sqrt(2 pi). An area of 4e5 with a 145 eV FWHM has a sigma
    // of 61.6 eV and peaks near 25,900 counts.
    auto peak = [](double e, double centre, double area, double fwhm) {
      const double sigma = fwhm / 2.3548200450309493;
      return area * 10.0 / (sigma * 2.5066282746310002) *
             std::exp(-(e - centre) * (e - centre) / (2 * sigma * sigma));
    };
    std::string list;
    for (int f = 0; f < kFiles; ++f) {
      const auto path = dir / ("niox_" + std::to_string(f) + ".msa");
      std::ofstream out(path, std::ios::binary);
      out << "#FORMAT      : EMSA/MAS Spectral Data File\n#VERSION     : 1.0\n"
          << "#TITLE       : NiOx batch\n#DATE        : 14-MAR-2024\n#TIME        : 10:15\n"
          << "#NPOINTS     : " << kChannels << "\n#NCOLUMNS    : 1\n#XUNITS      : eV\n"
          << "#YUNITS      : counts\n#DATATYPE    : Y\n#XPERCHAN    : 10.0\n"
          << "#OFFSET      : 0.0\n#SIGNALTYPE  : EDS\n#BEAMKV   -kV: 200\n#PROBECUR -nA: 1.0\n"
          << "#LIVETIME  -s: 100\n#XTILTSTGE -dg: 15\n#YTILTSTGE -dg: 0\n"
          << "#SPECTRUM    : Spectral Data Starts Here\n";
      for (int i = 0; i < kChannels; ++i) {
        const double e = i * 10.0;
        const double mean = 300.0 * std::exp(-e / 8000.0) + peak(e, 7478, 4e5, 145) +
                            peak(e, 8265, 6e4, 152) + peak(e, 17479, 2e4, 190);
        // The mean changes with each channel, hence a new distribution each time. It must be
        // positive, which the floor ensures; here the background alone still gives about 23 counts
        // in the last channel.
        out << std::poisson_distribution<int>(std::max(mean, 1e-9))(random) << "\n";
      }
      out << "#ENDOFDATA   : \n";
      // The leading space lets the list follow the subcommand directly in the command line.
      list += " " + path.string();
    }
    return list;
  }();
  return files;
}

void runTool(benchmark::State &state, const std::string &arguments) {
  const std::string command =
      std::string(QUELLIX_BIN_DIR) + "/quellix niox" + batch() + " " + arguments + " >/dev/null";
  // Waits for the tool to exit, so a timing includes starting the shell and the process.
  const int status = std::system(command.c_str());
  if (status != 0) state.SkipWithError(("quellix failed: " + arguments).c_str());
}

void BM_BatchJson(benchmark::State &state) {
  // Writes the files before the timed loop, which would otherwise pay for them in its first pass.
  batch();
  for (auto _ : state) runTool(state, "--all --thickness 50 --json");
  state.SetItemsProcessed(state.iterations() * kFiles);
}
// Wall time, because the work is done in a child process whose CPU time is not counted as the
// benchmark's own.
BENCHMARK(BM_BatchJson)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_BatchRecord(benchmark::State &state) {
  batch();
  const auto db = scratchDir() / "qc.sqlite";
  for (auto _ : state) {
    state.PauseTiming();
    // Each pass records into a new database, with the removal left out of the timing; a file that
    // does not exist yet is no error here.
    std::filesystem::remove(db);
    state.ResumeTiming();
    runTool(state, "--all --thickness 50 --record " + db.string());
  }
  state.SetItemsProcessed(state.iterations() * kFiles);
}
BENCHMARK(BM_BatchRecord)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

// The reports alone, as one command prints them.
void BM_BatchReports(benchmark::State &state) {
  batch();
  for (auto _ : state) runTool(state, "--all --thickness 50");
  state.SetItemsProcessed(state.iterations() * kFiles);
}
BENCHMARK(BM_BatchReports)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
