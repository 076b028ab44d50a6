// Channels per second of each filter, beside a plain copy of the same
// array. Every filter works in place, so each iteration starts from a
// fresh copy of the spectrum: the copy benchmark is that share of the cost.
// The top-hats run at a detector's 130 eV and at 10 keV (1000 channels of
// 10 eV) to show that the lobe width does not change the cost.
#include <benchmark/benchmark.h>

#include <cstdint>

#include "filter/Kernels.hpp"

namespace {

using quellix::numeric::Array1D;

constexpr double kStep = 0.01;       // keV per channel
constexpr double kDetector = 0.130;  // keV
constexpr double kWide = 10.0;       // keV

Array1D<double> spectrum(std::int32_t n) {
  Array1D<double> y(n);
  for (std::int32_t i = 0; i < n; ++i)
    y[i] = 100.0 + static_cast<double>((std::int64_t{i} * 7919) % 101);
  return y;
}

template <typename Filter>
void run(benchmark::State &state, Filter filter) {
  const Array1D<double> input = spectrum(static_cast<std::int32_t>(state.range(0)));
  Array1D<double> work(input.size());
  for (auto _ : state) {
    work = input;
    filter(work);
    benchmark::DoNotOptimize(work.data.get());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

void Copy(benchmark::State &state) {
  run(state, [](Array1D<double> &) {});
}
void FirstDerivative(benchmark::State &state) {
  run(state, [](Array1D<double> &y) { quellix::filter::firstDerivative(y, kStep); });
}
void SecondDerivative(benchmark::State &state) {
  run(state, [](Array1D<double> &y) { quellix::filter::secondDerivative(y, kStep); });
}
void FixedTopHat130eV(benchmark::State &state) {
  run(state, [](Array1D<double> &y) { quellix::filter::fixedTopHat(y, kStep, kDetector); });
}
void FixedTopHat10keV(benchmark::State &state) {
  run(state, [](Array1D<double> &y) { quellix::filter::fixedTopHat(y, kStep, kWide); });
}
void VariableTopHat130eV(benchmark::State &state) {
  run(state, [](Array1D<double> &y) { quellix::filter::variableTopHat(y, 0.0, kStep, kDetector); });
}
void VariableTopHat10keV(benchmark::State &state) {
  run(state, [](Array1D<double> &y) { quellix::filter::variableTopHat(y, 0.0, kStep, kWide); });
}

#define QUELLIX_FILTER_BENCH(name) BENCHMARK(name)->Arg(4096)->Arg(1000000)
QUELLIX_FILTER_BENCH(Copy);
QUELLIX_FILTER_BENCH(FirstDerivative);
QUELLIX_FILTER_BENCH(SecondDerivative);
QUELLIX_FILTER_BENCH(FixedTopHat130eV);
QUELLIX_FILTER_BENCH(FixedTopHat10keV);
QUELLIX_FILTER_BENCH(VariableTopHat130eV);
QUELLIX_FILTER_BENCH(VariableTopHat10keV);

}  // namespace
