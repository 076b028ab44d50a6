// Channels per second of each NiOx analysis on a spectrum of 0 to 20.48 keV
// in 2048 channels (10 eV) and in 1,000,000 channels (20.48 eV per 1000).
// The energy range stays fixed, so the fit window and the peak region grow
// with the channel count too: every analysis, the fit included, should cost
// the same per channel at both sizes.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "niox/EnergyResolution.hpp"
#include "niox/InverseHoleCount.hpp"
#include "niox/PeakToBackground.hpp"
#include "niox/SolidAngle.hpp"
#include "niox/SpectrumWindows.hpp"

namespace {

using quellix::numeric::Array1D;
using quellix::numeric::Array2D;

constexpr double kRangeKeV = 20.48;

double line(double E, double centre, double height) {
  constexpr double sigma = 0.055;  // keV, a 130 eV detector at Ni K-alpha
  return height * std::exp(-(E - centre) * (E - centre) / (2 * sigma * sigma));
}

// Bremsstrahlung-like background with Ni K-alpha, Ni K-beta and Mo K-alpha.
Array2D<double> niOxSpectrum(std::int32_t n) {
  const float step = static_cast<float>(kRangeKeV / n);
  std::vector<double> counts(static_cast<std::size_t>(n));
  for (std::int32_t i = 0; i < n; ++i) {
    const double E = i * static_cast<double>(step);
    counts[static_cast<std::size_t>(i)] = 50.0 + 400.0 * std::exp(-E / 4.0) +
                                          line(E, 7.478, 5000.0) + line(E, 8.265, 700.0) +
                                          line(E, 17.48, 300.0);
  }
  return quellix::niox::makeSpectrumTable(counts.data(), n, 0.0f, step);
}

template <typename Analysis>
void run(benchmark::State &state, Analysis analysis) {
  const std::int32_t n = static_cast<std::int32_t>(state.range(0));
  const Array2D<double> table = niOxSpectrum(n);
  for (auto _ : state) {
    auto text = analysis(table);
    benchmark::DoNotOptimize(text.data());
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
  state.SetComplexityN(state.range(0));
}

void EnergyResolution(benchmark::State &state) {
  Array1D<double> curve(static_cast<std::int32_t>(state.range(0)), 0.0);
  run(state, [&](const Array2D<double> &t) {
    return quellix::niox::EnergyResolution(t, kRangeKeV / t.rows(), curve);
  });
}
void InverseHoleCount(benchmark::State &state) {
  run(state, [](const Array2D<double> &t) { return quellix::niox::InverseHoleCount(t); });
}
void FioriAndTotalPB(benchmark::State &state) {
  run(state, [](const Array2D<double> &t) {
    return quellix::niox::PeakToBackground(t, quellix::niox::kFioriAndTotalPB);
  });
}
void SolidAngle(benchmark::State &state) {
  run(state, [](const Array2D<double> &t) {
    return quellix::niox::SolidAngle(50.0, 200.0, 0.0, 0.0, 1.0, 100.0, t);
  });
}

}  // namespace

BENCHMARK(EnergyResolution)->Arg(2048)->Arg(1000000)->Complexity(benchmark::oN);
BENCHMARK(InverseHoleCount)->Arg(2048)->Arg(1000000)->Complexity(benchmark::oN);
BENCHMARK(FioriAndTotalPB)->Arg(2048)->Arg(1000000)->Complexity(benchmark::oN);
BENCHMARK(SolidAngle)->Arg(2048)->Arg(1000000)->Complexity(benchmark::oN);
