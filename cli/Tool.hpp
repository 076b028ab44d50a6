// What every quellix command shares: the loaded module, script calls by
// name, image files in and out, and the exit convention (0 done, 1 script
// error, 2 usage).
#pragma once

#include <cstdio>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "standalone/Module.hpp"
#include "standalone/ScriptCall.hpp"

namespace quellix::cli {

// A script error (or a failure to load the module): exit status 1.
class ScriptFailure : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};
// A command line that cannot be carried out as given: exit status 2.
class UsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The module file beside the running executable.
std::string defaultModulePath();

class Tool {
 public:
  Tool() = default;
  ~Tool();
  Tool(const Tool &) = delete;
  Tool &operator=(const Tool &) = delete;

  std::string modulePath = defaultModulePath();

  // Loads and starts the module on first use; a start-up script error is a
  // ScriptFailure. From then on the process's standard output is kept for
  // results and its file descriptor points at standard error, so that what
  // the module prints there cannot mix into them.
  standalone::Session &session();
  standalone::Host &host() { return session().host(); }

  // Calls a script function; a script error raised by it is a ScriptFailure.
  standalone::ScriptResult call(const std::string &name,
                                const std::vector<standalone::ScriptArg> &args);

  // Results: the process's original standard output.
  std::FILE *out() const { return out_; }
  void print(const std::string &text);

  // An image from a file: JSON (.json), the host's own formats (.dm3,
  // .dm4) or, for anything else, an EMSA/MAS file through Quellix_EMSAtoDM.
  // A new reference for the caller.
  DMHostImage *loadImage(const std::string &path);
  // Writes an image by the file's extension (.json, .csv, .dm3, .dm4);
  // without a path, as JSON to standard output.
  void saveImage(DMHostImage *image, const std::optional<std::string> &path);

 private:
  void divertStandardOutput();

  std::unique_ptr<standalone::Session> session_;
  std::FILE *out_ = stdout;
};

}  // namespace quellix::cli
