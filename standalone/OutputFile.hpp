// A file written whole or not at all: the bytes go to a temporary file in
// the target's folder, which is flushed to the disk, closed and renamed
// over the target. Until the rename the target keeps what it held; writers
// racing for one target leave one of their files, never a mixture.
//
// Where the file system has unnamed files (O_TMPFILE) the temporary file
// has no name until the instant before the rename, so that a process
// killed while it writes leaves nothing behind; elsewhere it is a hidden
// `.tmp-…` file beside the target.
//
// A character device or a FIFO (/dev/null, a named pipe) holds no file to
// replace: it is written directly, as the bytes come.
#pragma once

#include <cstddef>
#include <string>

#include "standalone/Error.hpp"

namespace quellix::standalone {

// A file that cannot be written; the text names the file and the system's
// reason.
class OutputFileError : public Error {
 public:
  using Error::Error;
};

class OutputFile {
 public:
  // Creates the temporary file beside the file `target` names (see
  // writableTarget); throws OutputFileError.
  explicit OutputFile(std::string target);
  // Removes the temporary file unless commit() succeeded.
  ~OutputFile();
  OutputFile(const OutputFile &) = delete;
  OutputFile &operator=(const OutputFile &) = delete;

  const std::string &target() const { return target_; }

  // Buffered: a writer may hand over a few bytes at a time; throws
  // OutputFileError.
  void write(const void *bytes, std::size_t size);
  void write(const std::string &bytes) { write(bytes.data(), bytes.size()); }
  // Flushes, closes and renames over the target; throws OutputFileError,
  // leaving the target as it was.
  void commit();

 private:
  [[noreturn]] void fail(const std::string &what, int error);
  bool openUnnamed();
  void openNamed();
  void nameUnnamed();
  void writeThrough(const char *bytes, std::size_t size);
  void flush();

  std::string target_;     // as given, for messages
  std::string written_;    // the file replaced: the target, its links followed
  std::string temporary_;  // the temporary file's name, once it has one
  std::string buffer_;
  int fd_ = -1;
  int signalSlot_ = -1;  // where the signal handlers find temporary_
  bool unnamed_ = false;
  bool direct_ = false;  // a character device or FIFO, written as it comes
  bool committed_ = false;
};

// The whole of `bytes` as the file `target`.
void writeWholeFile(const std::string &target, const std::string &bytes);

// The file a write to `path` replaces: a symbolic link's target, links
// followed to the end (a dangling link's target is then created). Throws
// OutputFileError, naming `path`, for a target that exists and is not a
// regular file (a character device or FIFO is itself the target), or
// whose mode does not let this process write it: the
// owner's, the group's or the others' write bit, as the process stands to
// the file, and the sticky bit of its folder, whatever the process's
// privileges.
std::string writableTarget(const std::string &path);

// Removes the temporary files of the outputs being written when SIGINT,
// SIGTERM or SIGHUP ends the process, which then ends by that signal as it
// would have; a signal the process ignores stays ignored.
void removeTemporaryFilesOnSignals();

// Whether `path` is a character device or FIFO, which OutputFile writes
// directly.
bool isStreamTarget(const std::string &path);

// The folder a file of `path` lies in ("." for a bare name).
std::string folderOf(const std::string &path);

}  // namespace quellix::standalone
