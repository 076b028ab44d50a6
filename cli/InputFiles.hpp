// What a file named on the command line is, told from the file itself
// before any reader sees it, so that a file of the wrong kind is refused
// by what it is rather than by the first keyword a reader misses.
#pragma once

#include <string>

namespace quellix::cli {

enum class FileKind {
  CannotOpen,  // missing, or not readable: `error` holds the reason
  Folder,
  DMImage,    // starts with a DM3 or DM4 header
  JsonImage,  // starts with a JSON object
  Other,      // anything else: an EMSA/MAS file as far as the tool can tell
};

struct FileProbe {
  FileKind kind = FileKind::Other;
  int error = 0;
};

// Reads at most the first few bytes, and only of a regular file: a pipe or
// device is left unread for the reader that comes after.
FileProbe probeFile(const std::string &path);

}  // namespace quellix::cli
