/*
 * Tells what a path names by opening it and looking at how its content begins. The type comes from
 * the open descriptor, and only a regular file is read, up to 64 bytes. Those bytes go to the DM
 * test first and then to the JSON test; what neither accepts stays Other.
 */
#include "cli/InputFiles.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace quellix::cli {

namespace {

std::uint32_t bigEndian32(const unsigned char *p) {
  return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}

// A DM file opens with its version (3 or 4), the size and the byte order
// (0 or 1), all big-endian; the size field of DM4 is 8 bytes.
bool looksLikeDM(const unsigned char *head, ssize_t n) {
  if (n < 16) return false;
  const std::uint32_t version = bigEndian32(head);
  // The byte order follows the size field: at 4 + 4 = 8 for version 3, at 4 + 8 = 12 for version
  // 4.
  if (version == 3) return bigEndian32(head + 8) <= 1;
  if (version == 4) return bigEndian32(head + 12) <= 1;
  return false;
}

bool looksLikeJson(const unsigned char *head, ssize_t n) {
  ssize_t i = 0;
  if (n >= 3 && head[0] == 0xEF && head[1] == 0xBB && head[2] == 0xBF) i = 3;
  while (i < n && (head[i] == ' ' || head[i] == '\t' || head[i] == '\r' || head[i] == '\n')) ++i;
  return i < n && head[i] == '{';
}

}  // namespace

FileProbe probeFile(const std::string &path) {
  // Without O_NONBLOCK, opening a pipe that has no writer yet would wait here.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return {FileKind::CannotOpen, errno};
  struct stat info {};
  FileProbe probe;
  if (::fstat(fd, &info) != 0) {
    probe = {FileKind::CannotOpen, errno};
  } else if (S_ISDIR(info.st_mode)) {
    probe.kind = FileKind::Folder;
  } else if (S_ISREG(info.st_mode)) {
    unsigned char head[64];
    ssize_t n;
    do n = ::read(fd, head, sizeof head);
    while (n < 0 && errno == EINTR);
    if (n < 0)
      probe = {FileKind::CannotOpen, errno};
    else if (looksLikeDM(head, n))
      probe.kind = FileKind::DMImage;
    else if (looksLikeJson(head, n))
      probe.kind = FileKind::JsonImage;
  }
  ::close(fd);
  return probe;
}

}  // namespace quellix::cli
