// What the benchmarks that go through the loaded module share.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "standalone/Module.hpp"

namespace quellix::bench {

// A scratch folder for generated files, removed at exit.
inline const std::filesystem::path &scratchDir(const char *name) {
  struct Dir {
    std::filesystem::path path;
    ~Dir() {
      std::error_code ignored;
      std::filesystem::remove_all(path, ignored);
    }
  };
  static Dir dir{std::filesystem::temp_directory_path() /
                 (std::string(name) + "-" + std::to_string(getpid()))};
  std::filesystem::create_directories(dir.path);
  return dir.path;
}

// One session for the whole run, with the results output discarded.
inline standalone::Session &session() {
  static standalone::Session s(QUELLIX_MODULE_FILE);
  s.host().setResultSink([](const std::string &) {});
  return s;
}

// The module's diagnostic line goes to standard output; keep it out of the
// benchmark's report.
class QuietStdout {
 public:
  QuietStdout() {
    std::fflush(stdout);
    saved_ = dup(1);
    if (std::FILE *null = std::fopen("/dev/null", "w")) {
      dup2(fileno(null), 1);
      std::fclose(null);
    }
  }
  ~QuietStdout() {
    std::fflush(stdout);
    dup2(saved_, 1);
    close(saved_);
  }
  QuietStdout(const QuietStdout &) = delete;
  QuietStdout &operator=(const QuietStdout &) = delete;

 private:
  int saved_;
};

}  // namespace quellix::bench
