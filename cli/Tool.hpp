// What every quellix command shares: the loaded module, script calls by
// name, image files in and out, and the exit statuses:
//   2  the command line cannot be carried out: usage, an unknown output
//      extension, a JSON or DM input the tool cannot read, an output
//      (standard output included) that cannot be written;
//   1  a script function failed (an EMSA file the module cannot open
//      included), or a file of a batch could not be evaluated;
//   3  a QC limit failed.
// When several apply the first of 2, 1, 3 wins.
#pragma once

#include <cstdint>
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
// A command line that cannot be carried out as given, an input the tool
// cannot read or an output it cannot write: exit status 2.
class UsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

enum ExitStatus { kDone = 0, kScriptFailed = 1, kCannotCarryOut = 2, kLimitFailed = 3 };
// The status that wins when both apply.
int worseStatus(int a, int b);

// The module file beside the running executable.
std::string defaultModulePath();

// What an output option may name.
enum class OutputKind { Image, Svg, Csv, Html };

class Tool {
 public:
  Tool() = default;
  ~Tool();
  Tool(const Tool &) = delete;
  Tool &operator=(const Tool &) = delete;

  std::string modulePath = defaultModulePath();
  // Shows the module's diagnostic text (the host's diagnostic sink) on
  // standard error, among the results lines; without it the text goes
  // nowhere.
  bool verbose = false;
  // --threads: the host's thread setting, which the module, the writers and
  // the series probe read; 0 leaves the host's default.
  std::int32_t workerThreads = 0;

  // Loads and starts the module on first use; a start-up script error is a
  // ScriptFailure.
  standalone::Session &session();
  standalone::Host &host() { return session().host(); }

  // Calls a script function; a script error raised by it is a ScriptFailure.
  standalone::ScriptResult call(const std::string &name,
                                const std::vector<standalone::ScriptArg> &args);
  // The text Quellix_version returns.
  std::string moduleVersion();

  // Results on the process's original standard output; a failed write is a
  // UsageError naming the system's reason.
  void print(const std::string &text);
  // A message on standard error; `error` starts it on a line of its own.
  void message(const std::string &text);
  void error(const std::string &text);

  // Refuses, before any work, an output path whose extension does not
  // fit, whose folder does not exist, or whose file may not be written
  // (standalone::writableTarget).
  static void checkOutput(const std::string &path, OutputKind kind);
  // Refuses an EMSA/MAS file of the wrong kind (a folder, a FIFO or
  // device, a DM or JSON image: UsageError) or one that cannot be opened
  // (ScriptFailure, as the module would fail on it). `command` names who
  // reads it.
  static void checkEmsaFile(const std::string &path, const std::string &command);

  // An image from a file: JSON, the host's own formats (by extension or by
  // content) or, for anything else, an EMSA/MAS file through
  // Quellix_EMSAtoDM. A FIFO or device is refused unopened (UsageError).
  standalone::OwnedImage loadImage(const std::string &path);
  // Writes an image by the file's extension (.json, .csv, .dm3, .dm4),
  // whole or not at all; without a path, as JSON to standard output.
  void saveImage(DMHostImage *image, const std::optional<std::string> &path);
  // Writes `bytes` as the file `path`, whole or not at all.
  static void writeOutput(const std::string &path, const std::string &bytes);

  // A status a command ends with although it carried on (a file of a
  // batch not evaluated, a failed limit); the worst one raised is kept.
  void raiseStatus(int status) { status_ = worseStatus(status_, status); }
  int status() const { return status_; }

  // Gives the module back and closes standard output; returns
  // kCannotCarryOut (with its message shown) when the results could not
  // all be written, kDone otherwise.
  int finish();

 private:
  void diagnostic(const std::string &text);
  void endDiagnosticLine();
  void failOutput(int error);

  std::unique_ptr<standalone::Session> session_;
  std::FILE *out_ = stdout;
  int outError_ = 0;  // why results cannot be written, once known
  bool outReported_ = false;
  bool finished_ = false;
  bool diagnosticLineOpen_ = false;  // diagnostic text shown without its line end
  bool errorAtLineStart_ = true;
  int status_ = kDone;
};

}  // namespace quellix::cli
