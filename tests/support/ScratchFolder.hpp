// A folder of one test's own below the system's temporary folder, removed
// with all it holds when the test ends.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

namespace quellix::testing {

class ScratchFolder {
 public:
  // quellix-<purpose>-<process>-<test>: tests running at once never share
  // one.
  explicit ScratchFolder(const std::string &purpose) {
    std::string test = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    std::replace(test.begin(), test.end(), '/', '-');
    path_ = std::filesystem::temp_directory_path() /
            ("quellix-" + purpose + "-" + std::to_string(::getpid()) + "-" + test);
    std::filesystem::create_directories(path_);
  }
  ~ScratchFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  ScratchFolder(const ScratchFolder &) = delete;
  ScratchFolder &operator=(const ScratchFolder &) = delete;

  const std::filesystem::path &path() const { return path_; }

  // `text` as the file `name` inside, folders made on the way; its path.
  std::string write(const std::string &name, const std::string &text) const {
    const std::filesystem::path file = path_ / name;
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << text;
    return file.string();
  }

 private:
  std::filesystem::path path_;
};

}  // namespace quellix::testing
