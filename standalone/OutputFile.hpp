// A file written whole or not at all: the bytes go to a temporary file in
// the target's folder, which is flushed to the disk, closed and renamed
// over the target. Until the rename the target keeps what it held; writers
// racing for one target leave one of their files, never a mixture.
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
  // Creates the temporary file beside `target`; throws OutputFileError.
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
  void writeThrough(const char *bytes, std::size_t size);
  void flush();

  std::string target_, temporary_;
  std::string buffer_;
  int fd_ = -1;
  bool committed_ = false;
};

// The whole of `bytes` as the file `target`.
void writeWholeFile(const std::string &target, const std::string &bytes);

// The folder a file of `path` lies in ("." for a bare name).
std::string folderOf(const std::string &path);

}  // namespace quellix::standalone
