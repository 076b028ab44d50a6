// Reading EMSA/MAS files through the record (open, header, data, close), in
// MB/s of file, beside a bare std::from_chars pass over the same bytes in
// memory and a reader that takes each line through its own string stream.
// The files are written into a temporary folder at start-up:
//   small_5col   4096 points, 5 per line, "   1234.567," (padded, 12 bytes a value)
//   large_1col   1,000,000 points, one per line, "12345.67"
//   large_5col   1,000,000 points, 5 per line, "1234.567, "
// and, from memory on 4 threads, data sections of one line of 8 to 64 MiB:
// LongLine/unused holds two values NCOLUMNS 2 asks for and then values no
// one asks for, LongLine/used a value for each of its NCOLUMNS. Linear cost
// reads as MB/s that holds across the sizes (and a fitted N).
#include <benchmark/benchmark.h>

#include <charconv>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <random>
#include <sstream>
#include <streambuf>
#include <string>
#include <vector>

#include "emsa/EMSASpectrum.hpp"
#include "tests/support/EmsaText.hpp"

namespace {

namespace fs = std::filesystem;

struct BenchFile {
  const char *name;
  int nPoints;
  int nColumns;
  const char *format;  // printf format of one value with its separator
};

constexpr BenchFile benchFiles[] = {
    {"small_5col", 4096, 5, "%11.3f,"},
    {"large_1col", 1000000, 1, "%.2f"},
    {"large_5col", 1000000, 5, "%.3f, "},
};

std::string headerText(const BenchFile &file) {
  quellix::testing::EmsaText emsa;
  emsa.title = "benchmark spectrum";
  emsa.date = "05-JAN-2006";
  emsa.time = "09:05:07";
  emsa.points = static_cast<std::uint64_t>(file.nPoints);
  emsa.columns = file.nColumns;
  return emsa.header();
}

std::string fileText(const BenchFile &file) {
  std::string text = headerText(file);
  std::mt19937 random(2006);
  std::uniform_real_distribution<double> counts(0.0, 20000.0);
  char value[64];
  for (int i = 0; i < file.nPoints; ++i) {
    std::snprintf(value, sizeof value, file.format, counts(random));
    text += value;
    if (i % file.nColumns == file.nColumns - 1) text += '\n';
  }
  return text + "\n#ENDOFDATA   : End Of Data and File\n";
}

// Swallows the column reader's diagnostic line while a benchmark runs.
class NullBuffer : public std::streambuf {
 protected:
  int overflow(int c) override { return c; }
  std::streamsize xsputn(const char *, std::streamsize n) override { return n; }
};

class QuietStdout {
 public:
  QuietStdout() : saved(std::cout.rdbuf(&null)) {}
  ~QuietStdout() { std::cout.rdbuf(saved); }

 private:
  NullBuffer null;
  std::streambuf *saved;
};

void readThroughRecord(benchmark::State &state, const std::string &path, std::int64_t size) {
  QuietStdout quiet;
  for (auto _ : state) {
    quellix::emsa::EMSASpectrum record;
    std::ifstream in;
    if (!record.open(path, in)) {
      state.SkipWithError("cannot open the benchmark file");
      break;
    }
    record.readData(in, record.readHeader(in));
    record.close(in);
    benchmark::DoNotOptimize(record.data.begin());
  }
  state.SetBytesProcessed(state.iterations() * size);
}

// Every number of the file, header included, through from_chars; any other
// byte is stepped over.
void bareFromChars(benchmark::State &state, const std::string &bytes) {
  for (auto _ : state) {
    const char *p = bytes.data();
    const char *const end = p + bytes.size();
    double sum = 0.0;
    while (p < end) {
      double value = 0.0;
      const std::from_chars_result r = std::from_chars(p, end, value);
      if (r.ec == std::errc()) {
        sum += value;
        p = r.ptr;
      } else {
        ++p;
      }
    }
    benchmark::DoNotOptimize(sum);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(bytes.size()));
}

// getline and one istringstream per data line, with the header skipped by
// getline too: the straightforward way, for comparison.
void stringStreamLines(benchmark::State &state, const std::string &path, const BenchFile &file) {
  std::int64_t size = 0;
  for (auto _ : state) {
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line) && line.compare(0, 9, "#SPECTRUM") != 0) {
    }
    std::vector<double> values(static_cast<std::size_t>(file.nPoints));
    for (std::size_t k = 0; k < values.size() && std::getline(in, line);) {
      std::istringstream fields(line);
      for (int j = 0; j < file.nColumns && k < values.size(); ++j) {
        char separator = 0;
        fields >> values[k++] >> separator;
      }
    }
    benchmark::DoNotOptimize(values.data());
    size = static_cast<std::int64_t>(fs::file_size(path));
  }
  state.SetBytesProcessed(state.iterations() * size);
}

// A one-line data section of about `bytes`: NCOLUMNS is 2, or, when every
// value is used, as many as the line holds.
std::string longLineText(std::size_t bytes, bool used) {
  const std::string value = "1234.5, ";
  const std::size_t values = bytes / value.size();
  const std::size_t columns = used ? values : 2;
  std::string text = "#NPOINTS     : " + std::to_string(columns) +
                     "\n#NCOLUMNS    : " + std::to_string(columns) +
                     "\n#DATATYPE    : Y\n#SPECTRUM    : Spectral Data Starts Here\n";
  text.reserve(text.size() + values * value.size() + 32);
  for (std::size_t i = 0; i < values; ++i) text += value;
  return text + "\n#ENDOFDATA   : \n";
}

void longLine(benchmark::State &state, bool used) {
  const std::string text = longLineText(static_cast<std::size_t>(state.range(0)) << 20, used);
  std::istringstream in(text);
  quellix::emsa::DataReading how;
  how.threads = 4;
  for (auto _ : state) {
    quellix::emsa::EMSASpectrum record;
    record.readData(in, record.readHeader(in), quellix::emsa::EMSASpectrum::PointCount::FromHeader,
                    how);
    benchmark::DoNotOptimize(record.data.begin());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
  state.SetComplexityN(static_cast<std::int64_t>(text.size()));
}

}  // namespace

int main(int argc, char **argv) {
  const fs::path dir =
      fs::temp_directory_path() / ("quellix_emsa_bench_" + std::to_string(std::random_device{}()));
  fs::create_directories(dir);
  std::vector<std::string> contents;
  contents.reserve(std::size(benchFiles));
  for (const BenchFile &file : benchFiles) {
    const std::string path = (dir / (std::string(file.name) + ".msa")).string();
    contents.push_back(fileText(file));
    std::ofstream(path, std::ios::binary) << contents.back();
    const std::string &bytes = contents.back();
    const auto size = static_cast<std::int64_t>(bytes.size());
    benchmark::RegisterBenchmark((std::string("Read/") + file.name).c_str(), readThroughRecord,
                                 path, size)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark((std::string("BareFromChars/") + file.name).c_str(), bareFromChars,
                                 bytes)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark((std::string("StringStreamLines/") + file.name).c_str(),
                                 stringStreamLines, path, file)
        ->Unit(benchmark::kMillisecond);
  }

  for (const bool used : {false, true})
    benchmark::RegisterBenchmark(used ? "LongLine/used" : "LongLine/unused", longLine, used)
        ->RangeMultiplier(2)
        ->Range(8, 64)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime()
        ->Complexity(benchmark::oN);

  benchmark::Initialize(&argc, argv);
  if (!benchmark::ReportUnrecognizedArguments(argc, argv)) benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ignored;
  fs::remove_all(dir, ignored);
  return 0;
}
