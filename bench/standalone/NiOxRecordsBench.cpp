// The NiOx records of one spectrum of 2048 channels as the tool makes them
// for --json: all five analyses and their JSON object, without the peak
// fits (the records as they were before them) and with them (the
// resolution fit, the calibration and the low-energy end), in one run so
// that their ratio is the fits' cost.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "records/NiOxResults.hpp"
#include "support/NiOxSpectrum.hpp"

namespace qr = quellix::records;
namespace qs = quellix::standalone;

namespace {

constexpr std::int64_t kChannels = 2048;  // the spectrum's

const quellix::niox::Selection kAll{true, true, true, true, true};

// The records as the tool made them before the fits: the same call with
// every fit off.
void RecordsWithoutFits(benchmark::State &state) {
  const qs::Image &image = quellix::bench::niOxSpectrum();
  for (auto _ : state) {
    const qr::FileResults r =
        qr::evaluateImage("niox.msa", image, kAll, 50.0, {false, false, false});
    benchmark::DoNotOptimize(qr::resultsJson(r).size());
  }
}
BENCHMARK(RecordsWithoutFits);

void RecordsWithFits(benchmark::State &state) {
  const qs::Image &image = quellix::bench::niOxSpectrum();
  for (auto _ : state) {
    const qr::FileResults r = qr::evaluateImage("niox.msa", image, kAll, 50.0, {true, true});
    benchmark::DoNotOptimize(qr::resultsJson(r).size());
  }
}
BENCHMARK(RecordsWithFits);

// The fits alone.
void FitsAlone(benchmark::State &state) {
  const qs::Image &image = quellix::bench::niOxSpectrum();
  std::vector<double> values(kChannels);
  for (std::int64_t i = 0; i < kChannels; ++i) values[static_cast<std::size_t>(i)] = image.value(i);
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        qr::fitSpectrum(values.data(), kChannels, 0.0f, 0.01f, {true, true, true}).niKa.fwhm);
  }
}
BENCHMARK(FitsAlone);

}  // namespace
