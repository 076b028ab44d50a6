// Costs the stand-alone host adds around the module: one script call
// through libffi, table calls, and JSON image files of a spectrum.
#include <benchmark/benchmark.h>

#include <cmath>
#include <sstream>

#include "standalone/ImageFiles.hpp"
#include "standalone/ScriptCall.hpp"

namespace qs = quellix::standalone;

namespace {

double DMHOST_CALL Sum(std::int32_t a, std::uint32_t b, double c, bool d) {
  return a + static_cast<double>(b) + c + (d ? 1 : 0);
}

void ScriptCallThroughLibffi(benchmark::State &state) {
  qs::Host host;
  DMHostFunction *f = nullptr;
  DMHostError error;
  host.table()->NewCallbackFunction("double Sum(long, ulong, double, bool)",
                                    reinterpret_cast<DMHostFunctionAddress>(&Sum), &f, &error);
  const std::vector<qs::ScriptArg> args = {std::int32_t{1}, 2u, 3.0, true};
  for (auto _ : state) benchmark::DoNotOptimize(qs::callScriptFunction(host, "Sum", args));
  host.release(f);
}
BENCHMARK(ScriptCallThroughLibffi);

// A lock, a look at the data and an unlock: three validated table calls.
void LockedDataRoundTrip(benchmark::State &state) {
  qs::Host host;
  const DMHostInterface &t = *host.table();
  DMHostError error;
  DMHostImage *image = nullptr;
  t.CreateReal1DImage("s", 8, 4096, &image, &error);
  for (auto _ : state) {
    void *data;
    std::int32_t type;
    std::int64_t count;
    t.ImageLockData(image, &error);
    t.ImageGetLockedData(image, &data, &type, &count, &error);
    t.ImageUnlockData(image, &error);
    benchmark::DoNotOptimize(data);
  }
  t.ImageRelease(image);
}
BENCHMARK(LockedDataRoundTrip);

qs::Image spectrum(std::int64_t channels) {
  qs::Image image("spectrum", 2, {channels});
  image.dimensions[0] = {channels, -0.2f, 0.01f, "keV"};
  for (std::int64_t i = 0; i < channels; ++i)
    image.setValue(i, 1000.0 * std::exp(-0.001 * static_cast<double>(i)));
  image.tags->setPath("EDS:Live time", qs::TagValue::real(100.0));
  return image;
}

void WriteJsonSpectrum(benchmark::State &state) {
  const qs::Image image = spectrum(state.range(0));
  for (auto _ : state) {
    std::ostringstream out;
    qs::writeJsonImage(image, out);
    benchmark::DoNotOptimize(out.str().size());
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(WriteJsonSpectrum)->Arg(4096)->Arg(1 << 20);

void ReadJsonSpectrum(benchmark::State &state) {
  std::ostringstream out;
  qs::writeJsonImage(spectrum(state.range(0)), out);
  const std::string text = out.str();
  for (auto _ : state) {
    std::istringstream in(text);
    benchmark::DoNotOptimize(qs::readJsonImage(in, "bench.json"));
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(ReadJsonSpectrum)->Arg(4096)->Arg(1 << 20);

}  // namespace
