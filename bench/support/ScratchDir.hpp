// A scratch folder of this benchmark run for generated files, removed at
// exit.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <string>
#include <system_error>

namespace quellix::bench {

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

}  // namespace quellix::bench
