// Saving and opening a 1000 x 4096 line profile (16 MB of 4-byte reals)
// as DM3 and DM4, in memory and through a file; the heap that opening a
// file with a large byte-array tag takes, over the file's size.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>

#include "standalone/dmfile/DMFile.hpp"

// Every allocation of the program is counted, so that a benchmark can take
// the peak of the heap over what it calls. Each block carries its size in
// a header of the largest fundamental alignment.
namespace heap {
std::size_t current = 0, peak = 0;
constexpr std::size_t kHeader = alignof(std::max_align_t);
}  // namespace heap

// GCC takes the free() of a block that operator new handed out for a
// mismatch; here both sides are ours.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

void *operator new(std::size_t size) {
  auto *block = static_cast<unsigned char *>(std::malloc(size + heap::kHeader));
  if (!block) throw std::bad_alloc();
  *reinterpret_cast<std::size_t *>(block) = size;
  heap::current += size;
  if (heap::current > heap::peak) heap::peak = heap::current;
  return block + heap::kHeader;
}
void operator delete(void *p) noexcept {
  if (!p) return;
  auto *block = static_cast<unsigned char *>(p) - heap::kHeader;
  heap::current -= *reinterpret_cast<std::size_t *>(block);
  std::free(block);
}
void operator delete(void *p, std::size_t) noexcept { operator delete(p); }
void *operator new[](std::size_t size) { return operator new(size); }
void operator delete[](void *p) noexcept { operator delete(p); }
void operator delete[](void *p, std::size_t) noexcept { operator delete(p); }

namespace {

using namespace quellix::standalone;

constexpr std::int64_t kChannels = 4096;
constexpr std::int64_t kPositions = 1000;

const Image &lineProfile() {
  static const auto image = [] {
    auto im = std::make_unique<Image>("line_", 2, std::vector<std::int64_t>{kChannels, kPositions});
    for (std::int64_t i = 0; i < im->count(); ++i)
      im->setValue(
          i, 40.0 + 5000.0 *
                        std::exp(-0.5 *
                                 std::pow((static_cast<double>(i % kChannels) - 747.0) / 6.0, 2)));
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

// A small spectrum that carries 1.5 MB of bytes in one array tag, as
// producers keep their own metadata records.
std::vector<unsigned char> fileWithByteArray(int version) {
  Image image("spectrum", 2, {2048});
  auto bytes = TagGroup::make(true);
  for (std::size_t i = 0; i < 1500000; ++i)
    bytes->tags().push_back({"", TagValue::unsignedInteger(i % 251, TagType::Octet)});
  image.tags->setPath("Producer:Record", TagValue::array(bytes));
  return writeDMBytes(image, version);
}

// The heap's peak while opening the file, over the file's size: the bytes
// are already in memory (from memory) or read by the reader (from a file).
void BM_OpenByteArrayPeakHeap(benchmark::State &state) {
  const int version = static_cast<int>(state.range(0));
  const bool fromFile = state.range(1) != 0;
  const auto bytes = fileWithByteArray(version);
  const std::string path = tempPath(version);
  if (fromFile) {
    std::FILE *f = std::fopen(path.c_str(), "wb");
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
  }
  std::size_t peak = 0;
  for (auto _ : state) {
    const std::size_t before = heap::current;
    heap::peak = before;
    {
      auto image = fromFile ? readDMFile(path) : readDMBytes(bytes.data(), bytes.size(), "bench");
      benchmark::DoNotOptimize(image);
    }
    peak = heap::peak - before;
  }
  if (fromFile) std::remove(path.c_str());
  state.counters["file_MB"] = static_cast<double>(bytes.size()) / 1e6;
  state.counters["peak_over_file"] = static_cast<double>(peak) / static_cast<double>(bytes.size());
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(bytes.size()));
}

BENCHMARK(BM_OpenByteArrayPeakHeap)
    ->ArgNames({"version", "file"})
    ->Args({3, 0})
    ->Args({4, 0})
    ->Args({4, 1})
    ->Unit(benchmark::kMillisecond);

BENCHMARK(BM_SaveToMemory)->Arg(3)->Arg(4)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SaveToFile)->Arg(3)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_OpenFromMemory)->Arg(3)->Arg(4)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OpenFromFile)->Arg(3)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
