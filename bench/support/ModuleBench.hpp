// What the benchmarks that go through the loaded module share.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "standalone/Module.hpp"
#include "support/ScratchDir.hpp"

namespace quellix::bench {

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
