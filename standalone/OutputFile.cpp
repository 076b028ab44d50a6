#include "standalone/OutputFile.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <random>

namespace quellix::standalone {

namespace {

// A name no other writer picks: the process, a counter and a random part,
// hidden and marked as temporary beside the target's own name.
std::string temporaryName(const std::string &target) {
  static std::atomic<unsigned> counter{0};
  static std::mt19937_64 random{std::random_device{}()};
  const std::size_t slash = target.find_last_of('/');
  const std::size_t start = slash == std::string::npos ? 0 : slash + 1;
  char suffix[64];
  std::snprintf(suffix, sizeof suffix, ".tmp-%ld-%u-%08llx", static_cast<long>(getpid()), counter++,
                static_cast<unsigned long long>(random() & 0xffffffffu));
  // Cut so that the name stays within the 255 bytes a folder entry holds.
  return target.substr(0, start) + "." + target.substr(start, 200) + suffix;
}

}  // namespace

std::string folderOf(const std::string &path) {
  const std::size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

OutputFile::OutputFile(std::string target) : target_(std::move(target)) {
  if (target_.empty() || target_.back() == '/')
    throw OutputFileError("cannot write \"" + target_ + "\": not a file name");
  for (int attempt = 0; attempt < 100; ++attempt) {
    temporary_ = temporaryName(target_);
    // 0666 less the umask, as for any new file.
    fd_ = ::open(temporary_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd_ >= 0 || errno != EEXIST) break;
  }
  if (fd_ < 0) {
    const int error = errno;
    temporary_.clear();
    fail("cannot create a file in " + folderOf(target_), error);
  }
  // A file replaced keeps its permissions.
  struct stat existing {};
  if (::stat(target_.c_str(), &existing) == 0 && S_ISREG(existing.st_mode) &&
      ::fchmod(fd_, existing.st_mode & 07777) != 0) {
    const int error = errno;
    ::close(fd_);
    ::unlink(temporary_.c_str());
    fail("setting its permissions", error);
  }
}

OutputFile::~OutputFile() {
  if (fd_ >= 0) ::close(fd_);
  if (!committed_ && !temporary_.empty()) ::unlink(temporary_.c_str());
}

void OutputFile::fail(const std::string &what, int error) {
  throw OutputFileError("cannot write " + target_ + ": " + what + ": " + std::strerror(error));
}

namespace {
constexpr std::size_t kBufferBytes = std::size_t{1} << 16;
}

void OutputFile::write(const void *bytes, std::size_t size) {
  const char *p = static_cast<const char *>(bytes);
  if (buffer_.size() + size <= kBufferBytes) {
    if (buffer_.capacity() < kBufferBytes) buffer_.reserve(kBufferBytes);
    buffer_.append(p, size);
    return;
  }
  flush();
  if (size < kBufferBytes)
    buffer_.append(p, size);
  else
    writeThrough(p, size);
}

void OutputFile::flush() {
  writeThrough(buffer_.data(), buffer_.size());
  buffer_.clear();
}

void OutputFile::writeThrough(const char *p, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd_, p, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      fail("writing", errno);
    }
    p += n;
    size -= static_cast<std::size_t>(n);
  }
}

void OutputFile::commit() {
  flush();
  // On the disk before it carries the target's name, so that a crash
  // leaves the old file or the new one.
  if (::fsync(fd_) != 0 && errno != EINVAL) fail("flushing", errno);
  const int fd = fd_;
  fd_ = -1;
  if (::close(fd) != 0) fail("closing", errno);
  if (::rename(temporary_.c_str(), target_.c_str()) != 0) fail("renaming into place", errno);
  committed_ = true;
}

void writeWholeFile(const std::string &target, const std::string &bytes) {
  OutputFile file(target);
  file.write(bytes);
  file.commit();
}

}  // namespace quellix::standalone
