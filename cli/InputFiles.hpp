// What a file named on the command line is, told from the file itself
// before any reader sees it, so that a file of the wrong kind is refused
// by what it is rather than by the first keyword a reader misses.
#pragma once

#include <string>

namespace quellix::cli {

enum class FileKind {
  CannotOpen,  // missing, or not readable: `error` holds the reason
  Folder,
  Special,    // a FIFO, device or socket: `special` says which
  DMImage,    // starts with a DM3 or DM4 header
  JsonImage,  // starts with a JSON object
  Other,      // anything else: an EMSA/MAS file as far as the tool can tell
};

struct FileProbe {
  FileKind kind = FileKind::Other;
  int error = 0;
  const char *special = "";  // "a FIFO", "a character device", ...
};

// Reads at most the first few bytes, and only of a regular file: anything
// else is told by its kind before it is opened, since opening a FIFO
// blocks and opening a device may act on it.
FileProbe probeFile(const std::string &path);

// "PATH is a FIFO, not a regular file": the refusal of a file of kind
// Special.
std::string notRegular(const std::string &path, const FileProbe &probe);

}  // namespace quellix::cli
