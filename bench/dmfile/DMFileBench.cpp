// Saving and opening a 1000 x 4096 line profile (16 MB of 4-byte reals)
// as DM3 and DM4, in memory and through a file.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <string>

#include "standalone/dmfile/DMFile.hpp"

namespace {

using namespace quellix::standalone;

constexpr std::int64_t kChannels = 4096;
constexpr std::int64_t kPositions = 1000;

const Image &lineProfile() {
  static const auto image = [] {
    auto im = std::make_unique<Image>("line_", 2, std::vector<std::int64_t>{kChannels, kPositions});
    for (std::int64_t i = 0; i < im->count(); ++i)
      im->setValue(i, 40.0 + 5000.0 * std::exp(-0.5 * std::pow((i % kChannels - 747.0) / 6.0, 2)));
    im->dimensions[0] = {kChannels, -0.2f, 0.01f, "keV"};
    im->dimensions[1] = {kPositions, 0.0f, 0.5f, "nm"};
    im->intensityUnit = "Counts";
    im->tags->setPath("Microscope Info:Voltage", TagValue::real(200));
    im->tags->setPath("DataBar:Acquisition Date", TagValue::string("03/14/2024"));
    im->tags->setPath("EDS:Live time", TagValue::real(100.5));
    im->tags->setPath("SI:Acquisition:Channels", TagValue::integer(kChannels));
    return im;
  }();
  return *image;
}

std::string tempPath(int version) {
  return "/tmp/quellix_dmfile_bench_" + std::to_string(version) + ".dm" + std::to_string(version);
}

void BM_SaveToMemory(benchmark::State &state) {
  const int version = static_cast<int>(state.range(0));
  const Image &image = lineProfile();
  for (auto _ : state) benchmark::DoNotOptimize(writeDMBytes(image, version));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(image.byteSize()));
}

void BM_SaveToFile(benchmark::State &state) {
  const int version = static_cast<int>(state.range(0));
  const Image &image = lineProfile();
  for (auto _ : state) writeDMFile(image, tempPath(version), version);
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(image.byteSize()));
  std::remove(tempPath(version).c_str());
}

void BM_OpenFromMemory(benchmark::State &state) {
  const int version = static_cast<int>(state.range(0));
  const auto bytes = writeDMBytes(lineProfile(), version);
  for (auto _ : state) benchmark::DoNotOptimize(readDMBytes(bytes.data(), bytes.size(), "bench"));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(bytes.size()));
}

void BM_OpenFromFile(benchmark::State &state) {
  const int version = static_cast<int>(state.range(0));
  writeDMFile(lineProfile(), tempPath(version), version);
  for (auto _ : state) benchmark::DoNotOptimize(readDMFile(tempPath(version)));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(lineProfile().byteSize()));
  std::remove(tempPath(version).c_str());
}

BENCHMARK(BM_SaveToMemory)->Arg(3)->Arg(4)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SaveToFile)->Arg(3)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_OpenFromMemory)->Arg(3)->Arg(4)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OpenFromFile)->Arg(3)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
