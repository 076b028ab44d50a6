// Quellix_NiOx with all five analyses through the loaded module, beside the
// import of the same spectrum, on 2048 and on 1,000,000 channels covering
// 0 to 20.48 keV.
#include <benchmark/benchmark.h>

#include <cmath>
#include <fstream>
#include <random>
#include <string>

#include "standalone/ScriptCall.hpp"
#include "support/ModuleBench.hpp"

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
  out << "#FORMAT      : EMSA/MAS Spectral Data File\n#VERSION     : 1.0\n"
      << "#TITLE       : NiOx bench\n#NPOINTS     : " << channels << "\n#NCOLUMNS    : 1\n"
      << "#XUNITS      : eV\n#YUNITS      : counts\n#DATATYPE    : Y\n#XPERCHAN    : " << stepEv
      << "\n#OFFSET      : 0.0\n#SIGNALTYPE  : EDS\n#BEAMKV   -kV: 200\n#PROBECUR -nA: 1.0\n"
      << "#LIVETIME  -s: 100\n#XTILTSTGE -dg: 0\n#YTILTSTGE -dg: 0\n"
      << "#SPECTRUM    : Spectral Data Starts Here\n";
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
  out << "#ENDOFDATA   : \n";
  return path.string();
}

OwnedImage importSpectrum(Host &host, const std::string &path) {
  const OwnedString text = host.newString(path);
  ScriptResult result = callScriptFunction(host, "Quellix_EMSAtoDM", {text.get()});
  return result.error ? OwnedImage() : result.takeImage();
}

void BM_ImportSpectrum(benchmark::State &state) {
  const std::string path = writeSpectrum(static_cast<int>(state.range(0)));
  Host &host = session().host();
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

void BM_NiOxAllAnalyses(benchmark::State &state) {
  const std::string path = writeSpectrum(static_cast<int>(state.range(0)));
  Host &host = session().host();
  const OwnedImage spectrum = importSpectrum(host, path);
  if (!spectrum) {
    state.SkipWithError("import failed");
    return;
  }
  for (auto _ : state) {
    OwnedImage fit;
    const ScriptResult result = callScriptFunction(
        host, "Quellix_NiOx", {spectrum.get(), true, true, true, true, true, 50.0, fit.variable()});
    if (result.error) {
      state.SkipWithError(result.error->c_str());
      break;
    }
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_NiOxAllAnalyses)->Arg(2048)->Arg(1000000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
