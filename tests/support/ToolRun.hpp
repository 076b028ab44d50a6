// The quellix tool run as a user runs it, for the suites that test it
// whole: its exit status and what it wrote, read back from files in a
// folder of the test's.
#pragma once

#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace quellix::testing {

struct ToolOutcome {
  int status;  // the exit status; -1 when a signal ended the tool
  std::string out, err;
};

inline std::string slurp(const std::filesystem::path &path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// A bundled spectrum of examples/.
inline std::string example(const std::string &name) {
  return std::string(QUELLIX_SOURCE_DIR) + "/examples/" + name;
}

// `x` as printf's `format` writes it.
inline std::string format(const char *format, double x) {
  char text[64];
  std::snprintf(text, sizeof text, format, x);
  return text;
}

// `quellix ARGUMENTS` with no standard input, its standard output and error
// kept in `folder` as "stdout" and "stderr"; `before` goes in front of the
// command (a `cd` or a `timeout`).
inline ToolOutcome runTool(const std::string &arguments, const std::filesystem::path &folder,
                           const std::string &before = "") {
  const std::string out = (folder / "stdout").string(), err = (folder / "stderr").string();
  const std::string command = before + std::string(QUELLIX_BIN_DIR) + "/quellix " + arguments +
                              " >'" + out + "' 2>'" + err + "' </dev/null";
  const int raw = std::system(command.c_str());
  return ToolOutcome{WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, slurp(out), slurp(err)};
}

}  // namespace quellix::testing
