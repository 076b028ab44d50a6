// Time and file size of the NiOx plot (--plot) at the picture's resolution
// and with a point per channel, on 0 to 20.48 keV in 2048 channels (350 of
// them drawn, fewer than the 700 pixel columns: the two drawings are the
// same file) and in 1,000,000 channels (170,899 drawn).
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <string>

#include "plots/SpectrumPlot.hpp"

namespace {

using quellix::plots::LineDetail;
using quellix::standalone::Image;

constexpr double kRangeKeV = 20.48;

// Counts of a NiOx film with a ripple standing in for the noise, or with
// `fitOnly` the Ni Ka line alone, as its fitted curve.
Image niOxSpectrum(std::int64_t n, bool fitOnly) {
  Image image(fitOnly ? "Gaussian Fit" : "counts", 12, {n});
  const float step = static_cast<float>(kRangeKeV / static_cast<double>(n));
  image.dimensions[0].scale = step;
  image.dimensions[0].unit = "keV";
  auto line = [](double e, double centre, double height) {
    constexpr double sigma = 0.055;  // keV, a 130 eV detector at Ni Ka
    return height * std::exp(-(e - centre) * (e - centre) / (2 * sigma * sigma));
  };
  for (std::int64_t i = 0; i < n; ++i) {
    const double e = static_cast<double>(i) * step, ka = line(e, 7.478, 5000.0);
    image.setValue(i, fitOnly ? ka
                              : ka + 50.0 + 400.0 * std::exp(-e / 4.0) + line(e, 8.265, 700.0) +
                                    40.0 * static_cast<double>((i * 7919) % 13) / 13.0);
  }
  return image;
}

void plot(benchmark::State &state, LineDetail detail) {
  const Image counts = niOxSpectrum(state.range(0), false);
  const Image fit = niOxSpectrum(state.range(0), true);
  std::size_t bytes = 0;
  for (auto _ : state) {
    const std::string svg = quellix::plots::plotNiKRegion(counts, &fit, detail);
    bytes = svg.size();
    benchmark::DoNotOptimize(svg.data());
  }
  state.counters["svg_bytes"] = static_cast<double>(bytes);
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

void PixelColumns(benchmark::State &state) { plot(state, LineDetail::PixelColumns); }
void EveryChannel(benchmark::State &state) { plot(state, LineDetail::EveryChannel); }

BENCHMARK(PixelColumns)->Arg(2048)->Arg(1000000)->Unit(benchmark::kMicrosecond);
BENCHMARK(EveryChannel)->Arg(2048)->Arg(1000000)->Unit(benchmark::kMicrosecond);

}  // namespace
