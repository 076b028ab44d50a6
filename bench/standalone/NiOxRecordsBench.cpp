// The NiOx records of one spectrum of 2048 channels as the tool makes them
// for --json: all five analyses and their JSON object, without the peak
// fits (the records as they were before them) and with them (the
// resolution fit, the calibration and the low-energy end), in one run so
// that their ratio is the fits' cost.
#include <benchmark/benchmark.h>

#include <cmath>
#include <random>

#include "records/NiOxResults.hpp"

namespace qr = quellix::records;
namespace qs = quellix::standalone;

namespace {

constexpr std::int64_t kChannels = 2048;

// A NiOx-like spectrum of 10 eV channels with Poisson noise, and the tags
// the solid angle reads.
const qs::Image &spectrum() {
  static const qs::Image image = [] {
    qs::Image s("niox", 2, {kChannels});
    s.dimensions[0] = {kChannels, 0.0f, 10.0f, "eV"};
    std::mt19937 random(11);
    const auto peak = [](double e, double centre, double area, double fwhm) {
      const double sigma = fwhm / 2.3548200450309493;
      return area * 10.0 / (sigma * 2.5066282746310002) *
             std::exp(-(e - centre) * (e - centre) / (2 * sigma * sigma));
    };
    for (std::int64_t i = 0; i < kChannels; ++i) {
      const double e = static_cast<double>(i) * 10.0;
      const double window = e > 0.0 ? std::exp(-std::pow(450.0 / e, 3.0)) : 0.0;
      const double mean = window * (300.0 * std::exp(-e / 8000.0) + peak(e, 525, 9e4, 55) +
                                    peak(e, 851, 1.1e5, 62) + peak(e, 7472, 4e5, 142) +
                                    peak(e, 8265, 6e4, 150) + peak(e, 17443, 2e4, 212));
      s.setValue(i, std::poisson_distribution<int>(std::max(mean, 1e-9))(random));
    }
    const char *tags[][2] = {{"EDS:Detector info:Stage x-tilt", "15"},
                             {"EDS:Detector info:Stage y-tilt", "0"},
                             {"Microscope Info:Voltage", "200"},
                             {"Microscope Info:Probe Current (nA)", "1"},
                             {"EDS:Live time", "100"}};
    for (const auto &t : tags) s.tags->setPath(t[0], qs::TagValue::real(std::atof(t[1])));
    return s;
  }();
  return image;
}

const quellix::niox::Selection kAll{true, true, true, true, true};

// The records as the tool made them before the fits: the same call with
// every fit off.
void RecordsWithoutFits(benchmark::State &state) {
  const qs::Image &image = spectrum();
  for (auto _ : state) {
    const qr::FileResults r =
        qr::evaluateImage("niox.msa", image, kAll, 50.0, {false, false, false});
    benchmark::DoNotOptimize(qr::resultsJson(r).size());
  }
}
BENCHMARK(RecordsWithoutFits);

void RecordsWithFits(benchmark::State &state) {
  const qs::Image &image = spectrum();
  for (auto _ : state) {
    const qr::FileResults r = qr::evaluateImage("niox.msa", image, kAll, 50.0, {true, true});
    benchmark::DoNotOptimize(qr::resultsJson(r).size());
  }
}
BENCHMARK(RecordsWithFits);

// The fits alone.
void FitsAlone(benchmark::State &state) {
  const qs::Image &image = spectrum();
  std::vector<double> values(kChannels);
  for (std::int64_t i = 0; i < kChannels; ++i) values[static_cast<std::size_t>(i)] = image.value(i);
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        qr::fitSpectrum(values.data(), kChannels, 0.0f, 0.01f, {true, true, true}).niKa.fwhm);
  }
}
BENCHMARK(FitsAlone);

}  // namespace
