// Costs the stand-alone host adds around the module: one script call
// through libffi, table calls, JSON and CSV image files of a spectrum and
// of a line profile (written on one thread and on eight), and how the
// JSON writer, the JSON reader and the tag copy grow with the number of
// tags.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <functional>
#include <random>
#include <sstream>

#include "standalone/ImageFiles.hpp"
#include "standalone/ScriptCall.hpp"
#include "standalone/StandaloneHost.hpp"
#include "tests/support/JsonTreeReader.hpp"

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

// A spectrum of 8-byte reals, whose text takes the double's digit search.
void WriteJsonSpectrumOfDoubles(benchmark::State &state) {
  qs::Image image("spectrum", 7, {state.range(0)});
  std::mt19937 random(2);
  std::normal_distribution<double> noise(0.0, 1.0);
  for (std::int64_t i = 0; i < image.count(); ++i)
    image.setValue(i, 1000.0 * std::exp(-0.001 * static_cast<double>(i)) + noise(random));
  for (auto _ : state) {
    std::ostringstream out;
    qs::writeJsonImage(image, out);
    benchmark::DoNotOptimize(out.str().size());
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(WriteJsonSpectrumOfDoubles)->Arg(1 << 20);

void WriteCsvSpectrum(benchmark::State &state) {
  const qs::Image image = spectrum(state.range(0));
  for (auto _ : state) {
    std::ostringstream out;
    qs::writeCsvImage(image, out);
    benchmark::DoNotOptimize(out.str().size());
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(WriteCsvSpectrum)->Arg(1 << 20);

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

using Clock = std::chrono::steady_clock;

// Reads `text` with the streaming reader and with the tree reader in every
// iteration: the time of each and how many times faster streaming is.
// Runs `first` and `second` one after the other in every iteration, so that
// both meet the machine in the same state; their mean times in seconds.
template <class First, class Second>
std::pair<double, double> alternating(benchmark::State &state, First first, Second second) {
  std::chrono::duration<double> a{0}, b{0};
  for (auto _ : state) {
    const auto t0 = Clock::now();
    first();
    const auto t1 = Clock::now();
    second();
    const auto t2 = Clock::now();
    a += t1 - t0;
    b += t2 - t1;
  }
  const double n = static_cast<double>(state.iterations());
  return {a.count() / n, b.count() / n};
}

void streamedAgainstTree(benchmark::State &state, const std::string &text) {
  const auto [streamed, tree] = alternating(
      state,
      [&] {
        std::istringstream in(text);
        benchmark::DoNotOptimize(qs::readJsonImage(in, "bench.json"));
      },
      [&] {
        std::istringstream in(text);
        benchmark::DoNotOptimize(quellix::testing::readJsonImageThroughTree(in, "bench.json"));
      });
  state.counters["ms_streamed"] = 1e3 * streamed;
  state.counters["ms_tree"] = 1e3 * tree;
  state.counters["speedup"] = tree / streamed;
  state.counters["text_MiB"] = static_cast<double>(text.size()) / (1024.0 * 1024.0);
}

// A line profile of 1000 spectra of 4096 channels, Poisson counts as
// 4-byte reals, as the series import makes it.
void ReadJsonProfile(benchmark::State &state) {
  qs::Image profile("profile", 2, {4096, 1000});
  profile.dimensions[0] = {4096, 0.0f, 0.01f, "keV"};
  profile.dimensions[1] = {1000, 0.0f, 1.0f, "nm"};
  std::mt19937 random(1);
  std::poisson_distribution<int> counts(200.0);
  for (std::int64_t i = 0; i < profile.count(); ++i) profile.setValue(i, counts(random));
  std::ostringstream out;
  qs::writeJsonImage(profile, out);
  streamedAgainstTree(state, out.str());
}
BENCHMARK(ReadJsonProfile)->Unit(benchmark::kMillisecond)->Iterations(5);

// The line profile of ReadJsonProfile written on range(1) threads, JSON
// (range(0) 1) or CSV (0), to a sink that keeps only the size.
void WriteProfile(benchmark::State &state) {
  qs::Image profile("profile", 2, {4096, 1000});
  profile.dimensions[0] = {4096, 0.0f, 0.01f, "keV"};
  profile.dimensions[1] = {1000, 0.0f, 1.0f, "nm"};
  std::mt19937 random(1);
  std::gamma_distribution<float> counts(200.0f, 1.0f);
  for (std::int64_t i = 0; i < profile.count(); ++i) profile.setValue(i, counts(random));
  const int threads = static_cast<int>(state.range(1));
  std::size_t size = 0;
  const qs::ByteSink sink = [&size](const char *, std::size_t n) { size += n; };
  for (auto _ : state) {
    size = 0;
    state.range(0) ? qs::writeJsonImage(profile, sink, threads)
                   : qs::writeCsvImage(profile, sink, threads);
    benchmark::DoNotOptimize(size);
  }
  state.SetItemsProcessed(state.iterations() * profile.count());
}
BENCHMARK(WriteProfile)
    ->ArgsProduct({{1, 0}, {1, 8}})
    ->ArgNames({"json", "threads"})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// ------------------------------------------------- growth with the tags

constexpr std::int64_t kFewTags = 8000;
constexpr std::int64_t kManyTags = 80000;

// `count` tags in one group, or entries in one list, each a small group
// of two values, as the imports write them.
qs::TagGroupPtr manyTags(std::int64_t count, bool list) {
  auto group = qs::TagGroup::make(list);
  for (std::int64_t i = 0; i < count; ++i) {
    auto entry = qs::TagGroup::make();
    entry->tags().push_back({"Operation", qs::TagValue::string("filter")});
    entry->tags().push_back({"Width", qs::TagValue::real(0.5 * static_cast<double>(i))});
    group->tags().push_back({list ? "" : "Step " + std::to_string(i), qs::TagValue::group(entry)});
  }
  return group;
}

// The two times in ms and the time per tag of the many over that of the
// few: 1 when the cost is linear, 10 when it is quadratic.
void perTagCounters(benchmark::State &state, double fewTime, double manyTime) {
  state.counters["ms_8000"] = 1e3 * fewTime;
  state.counters["ms_80000"] = 1e3 * manyTime;
  state.counters["ratio"] = (manyTime / kManyTags) / (fewTime / kFewTags);
}

// Runs `work` on the few and on the many tags in every iteration and
// reports the time per tag of the many over that of the few: 1 when the
// cost is linear, 10 when it is quadratic.
void perTagRatio(benchmark::State &state, const std::function<void(const qs::TagGroupPtr &)> &work,
                 bool list) {
  const qs::TagGroupPtr few = manyTags(kFewTags, list), many = manyTags(kManyTags, list);
  const auto [fewTime, manyTime] = alternating(
      state, [&] { work(few); }, [&] { work(many); });
  perTagCounters(state, fewTime, manyTime);
}

void writeJsonTags(const qs::TagGroupPtr &tags) {
  qs::Image image("tags", 2, {1});
  image.tags = tags;
  std::ostringstream out;
  qs::writeJsonImage(image, out);
  benchmark::DoNotOptimize(out.str().size());
}

void WriteJsonManyTagsInAGroup(benchmark::State &state) {
  perTagRatio(state, writeJsonTags, false);
}
void WriteJsonManyEntriesInAList(benchmark::State &state) {
  perTagRatio(state, writeJsonTags, true);
}

// TagGroupCopyTagsFrom through the table into a new group, whose every
// name is a miss, then again over it, whose every name is a hit.
void copyTagsTwice(const qs::TagGroupPtr &source) {
  qs::Host host;
  const DMHostInterface &t = *host.table();
  DMHostError error;
  DMHostTagGroup *from = nullptr, *to = nullptr;
  t.NewTagGroup(&from, &error);
  host.tagGroup(from).tags() = source->tags();
  t.NewTagGroup(&to, &error);
  t.TagGroupCopyTagsFrom(to, from, &error);
  t.TagGroupCopyTagsFrom(to, from, &error);
  benchmark::DoNotOptimize(host.tagGroup(to).tags().size());
  host.release(from);
  host.release(to);
}

void CopyManyTags(benchmark::State &state) { perTagRatio(state, copyTagsTwice, false); }

std::string jsonOfTags(const qs::TagGroupPtr &tags) {
  qs::Image image("tags", 2, {1});
  image.tags = tags;
  std::ostringstream out;
  qs::writeJsonImage(image, out);
  return out.str();
}

// The streaming reader on the few and the many tags, as perTagRatio.
void ReadJsonManyTagsInAGroup(benchmark::State &state) {
  const std::string few = jsonOfTags(manyTags(kFewTags, false)),
                    many = jsonOfTags(manyTags(kManyTags, false));
  const auto [fewTime, manyTime] = alternating(
      state,
      [&] {
        std::istringstream in(few);
        benchmark::DoNotOptimize(qs::readJsonImage(in, "few.json"));
      },
      [&] {
        std::istringstream in(many);
        benchmark::DoNotOptimize(qs::readJsonImage(in, "many.json"));
      });
  perTagCounters(state, fewTime, manyTime);
}

// The 80,000 tags through both readers.
void ReadJsonManyTagsStreamedAgainstTree(benchmark::State &state) {
  streamedAgainstTree(state, jsonOfTags(manyTags(kManyTags, false)));
}

BENCHMARK(WriteJsonManyTagsInAGroup)->Unit(benchmark::kMillisecond);
BENCHMARK(WriteJsonManyEntriesInAList)->Unit(benchmark::kMillisecond);
BENCHMARK(CopyManyTags)->Unit(benchmark::kMillisecond);
BENCHMARK(ReadJsonManyTagsInAGroup)->Unit(benchmark::kMillisecond);
BENCHMARK(ReadJsonManyTagsStreamedAgainstTree)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
