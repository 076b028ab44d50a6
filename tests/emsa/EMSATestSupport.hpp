// Helpers of the EMSA reader tests: snippets written to temp files and read
// through the record in the order the imports use.
#pragma once

#if defined(_WIN32)
#include <process.h>
#define getpid _getpid
#else
#include <unistd.h>
#endif

#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "emsa/EMSASpectrum.hpp"

namespace quellix::test {

// A file of its own under the test temp dir, removed at the end of the scope.
class TempFile {
 public:
  explicit TempFile(const std::string &content, const std::string &extension = ".msa") {
    // CTest runs each test in a process of its own: the test's name and the
    // process keep their files apart (two builds may test at once), the
    // counter those of one test.
    static std::atomic<int> counter{0};
    std::string name = "emsa";
    if (const auto *info = ::testing::UnitTest::GetInstance()->current_test_info())
      name += std::string("_") + info->test_suite_name() + "_" + info->name();
    for (char &c : name)
      if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
    path_ = (std::filesystem::path(::testing::TempDir()) /
             (name + "_" + std::to_string(getpid()) + "_" + std::to_string(counter++) + extension))
                .string();
    std::ofstream out(path_, std::ios::binary);
    out << content;
  }
  ~TempFile() {
    std::error_code ignored;
    std::filesystem::remove(path_, ignored);
  }
  TempFile(const TempFile &) = delete;
  TempFile &operator=(const TempFile &) = delete;
  const std::string &path() const { return path_; }

 private:
  std::string path_;
};

// A header line in the standard layout: keyword (and "-unit") padded to
// column 13, ": " and the value.
inline std::string keywordLine(const std::string &keyword, const std::string &value,
                               const std::string &unit = "") {
  std::string field = keyword;
  const std::string suffix = unit.empty() ? "" : "-" + unit;
  if (field.size() + suffix.size() < 12) field.append(12 - field.size() - suffix.size(), ' ');
  return "#" + field + suffix + ": " + value + "\n";
}

inline const std::string spectrumLine = "#SPECTRUM    : Spectral Data Starts Here\n";

// Header and data of a file, read as the single-spectrum import does.
struct ReadResult {
  emsa::EMSASpectrum record;
  int position = 0;
  std::optional<emsa::EMSASpectrum::ColumnLines> lines;  // the import's diagnostic line
};

inline ReadResult readPath(const std::string &path) {
  ReadResult result;
  std::ifstream in;
  EXPECT_TRUE(result.record.open(path, in)) << path;
  result.position = result.record.readHeader(in);
  result.lines = result.record.checkDataLayout(in, emsa::EMSASpectrum::PointCount::FromHeader);
  result.record.readData(in, result.position);
  result.record.close(in);
  return result;
}

inline ReadResult readText(const std::string &content) {
  TempFile file(content);
  return readPath(file.path());
}

// Header only.
inline ReadResult readHeaderOf(const std::string &content) {
  TempFile file(content);
  ReadResult result;
  std::ifstream in;
  EXPECT_TRUE(result.record.open(file.path(), in));
  result.position = result.record.readHeader(in);
  result.record.close(in);
  return result;
}

inline std::vector<double> valuesOf(const emsa::EMSASpectrum &record) {
  return std::vector<double>(record.data.begin(), record.data.end());
}

}  // namespace quellix::test
