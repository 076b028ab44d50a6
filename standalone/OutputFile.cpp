#include "standalone/OutputFile.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <random>
#include <vector>

namespace quellix::standalone {

namespace {

// A name no other writer picks: the process, a counter and a random part,
// hidden and marked as temporary beside the target's own name.
std::string temporaryName(const std::string &target) {
  static std::mutex lock;
  static unsigned counter = 0;
  static std::mt19937_64 random{std::random_device{}()};
  const std::size_t slash = target.find_last_of('/');
  const std::size_t start = slash == std::string::npos ? 0 : slash + 1;
  char suffix[64];
  {
    const std::lock_guard<std::mutex> held(lock);
    std::snprintf(suffix, sizeof suffix, ".tmp-%ld-%u-%08llx", static_cast<long>(getpid()),
                  counter++, static_cast<unsigned long long>(random() & 0xffffffffu));
  }
  // Cut so that the name stays within the 255 bytes a folder entry holds.
  return target.substr(0, start) + "." + target.substr(start, 200) + suffix;
}

// ------------------------------------------ temporary names for the signals

// The names of the temporary files that exist, where a signal handler can
// read them: fixed slots, each claimed and released through an atomic
// state, so that the handler neither locks nor allocates.
struct SignalSlot {
  std::atomic<int> state{0};  // kFree, kFilling or kNamed
  char name[PATH_MAX];
};
constexpr int kFree = 0, kFilling = 1, kNamed = 2;
constexpr int kSignalSlots = 64;
SignalSlot gSignalSlots[kSignalSlots];
static_assert(std::atomic<int>::is_always_lock_free, "the signal handler reads the slots");

// The slot now holding `name`, or -1 when none is free (the file is then
// left to its writer alone).
int holdForSignals(const std::string &name) {
  if (name.size() >= PATH_MAX) return -1;
  for (int i = 0; i < kSignalSlots; ++i) {
    int expected = kFree;
    if (!gSignalSlots[i].state.compare_exchange_strong(expected, kFilling)) continue;
    std::memcpy(gSignalSlots[i].name, name.c_str(), name.size() + 1);
    gSignalSlots[i].state.store(kNamed);
    return i;
  }
  return -1;
}

void releaseForSignals(int &slot) {
  if (slot >= 0) gSignalSlots[slot].state.store(kFree);
  slot = -1;
}

extern "C" void removeTemporaryFiles(int signal) {
  const int saved = errno;
  for (SignalSlot &slot : gSignalSlots)
    if (slot.state.load() == kNamed) ::unlink(slot.name);
  errno = saved;
  // The action is the default again (SA_RESETHAND); the signal, blocked
  // while this runs, ends the process as soon as it returns.
  ::raise(signal);
}

// --------------------------------------------------------------- targets

const char *kindOf(mode_t mode) {
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISSOCK(mode)) return "a socket";
  return "not a regular file";
}

bool inGroup(gid_t group) {
  if (group == ::getegid()) return true;
  const int count = ::getgroups(0, nullptr);
  if (count <= 0) return false;
  std::vector<gid_t> groups(static_cast<std::size_t>(count));
  const int n = ::getgroups(count, groups.data());
  for (int i = 0; i < n; ++i)
    if (groups[static_cast<std::size_t>(i)] == group) return true;
  return false;
}

// A target that takes bytes as they come and holds no file to replace.
bool isStream(mode_t mode) { return S_ISCHR(mode) || S_ISFIFO(mode); }

// By the mode bits alone: access() lets the superuser write anything.
bool mayWrite(const struct stat &info) {
  if (info.st_uid == ::geteuid()) return (info.st_mode & S_IWUSR) != 0;
  if (inGroup(info.st_gid)) return (info.st_mode & S_IWGRP) != 0;
  return (info.st_mode & S_IWOTH) != 0;
}

}  // namespace

std::string folderOf(const std::string &path) {
  const std::size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string writableTarget(const std::string &path) {
  const auto refuse = [&path](const std::string &file, const std::string &why) {
    const std::string link = file == path ? "" : " (a link to " + file + ")";
    throw OutputFileError("cannot write " + path + link + ": " + why);
  };
  if (path.empty() || path.back() == '/')
    throw OutputFileError("cannot write \"" + path + "\": not a file name");
  struct stat info {};
  // What the system's own path walk reaches, links in /proc included.
  if (::stat(path.c_str(), &info) == 0 && isStream(info.st_mode)) {
    if (!mayWrite(info))
      refuse(path, std::string(kindOf(info.st_mode)) + " this user may not write");
    return path;
  }
  if (::stat(path.c_str(), &info) == 0 && !S_ISREG(info.st_mode))
    refuse(path, S_ISDIR(info.st_mode)
                     ? std::string("it is a folder")
                     : std::string("it is ") + kindOf(info.st_mode) + ", not a regular file");
  std::string file = path;
  for (int links = 0;; ++links) {
    if (::lstat(file.c_str(), &info) != 0) {
      // A new file; a folder on the way that is none is its creation's to report.
      if (errno == ENOENT || errno == ENOTDIR) return file;
      refuse(file, std::strerror(errno));
    }
    if (!S_ISLNK(info.st_mode)) break;
    if (links == 40) refuse(file, std::strerror(ELOOP));
    char buffer[PATH_MAX];
    const ssize_t n = ::readlink(file.c_str(), buffer, sizeof buffer);
    if (n < 0) refuse(file, std::strerror(errno));
    if (n == 0 || n == static_cast<ssize_t>(sizeof buffer)) refuse(file, "unreadable link");
    const std::string link(buffer, static_cast<std::size_t>(n));
    // A relative link is read from the link's own folder.
    const std::size_t slash = file.find_last_of('/');
    file = link[0] == '/' || slash == std::string::npos ? link : file.substr(0, slash + 1) + link;
  }
  if (!S_ISREG(info.st_mode)) refuse(file, "it is not a regular file");
  if (!mayWrite(info)) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(info.st_mode & 07777));
    refuse(file, std::string("it is read-only to this user (mode ") + mode + ")");
  }
  // A folder with the sticky bit (/tmp) lets only a file's owner, or the
  // folder's, replace it.
  struct stat folder {};
  if (info.st_uid != ::geteuid() && ::stat(folderOf(file).c_str(), &folder) == 0 &&
      (folder.st_mode & S_ISVTX) != 0 && folder.st_uid != ::geteuid())
    refuse(file, "it is another user's, in a folder where only its owner may replace it");
  return file;
}

void removeTemporaryFilesOnSignals() {
  const int signals[] = {SIGINT, SIGTERM, SIGHUP};
  struct sigaction action {};
  action.sa_handler = removeTemporaryFiles;
  sigemptyset(&action.sa_mask);
  for (const int signal : signals) sigaddset(&action.sa_mask, signal);
  action.sa_flags = SA_RESETHAND;
  for (const int signal : signals) {
    struct sigaction old {};
    if (::sigaction(signal, nullptr, &old) != 0 || old.sa_handler == SIG_IGN) continue;
    ::sigaction(signal, &action, nullptr);
  }
}

bool isStreamTarget(const std::string &path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && isStream(info.st_mode);
}

OutputFile::OutputFile(std::string target) : target_(std::move(target)) {
  written_ = writableTarget(target_);
  if (isStreamTarget(written_)) {
    // Written as it comes: there is no file to replace, nor a folder to
    // make one in (/dev).
    fd_ = ::open(written_.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd_ < 0) fail("opening it", errno);
    direct_ = true;
    return;
  }
  if (!openUnnamed()) openNamed();
  // A file replaced keeps its permissions.
  struct stat existing {};
  if (::stat(written_.c_str(), &existing) == 0 && S_ISREG(existing.st_mode) &&
      ::fchmod(fd_, existing.st_mode & 07777) != 0) {
    const int error = errno;
    ::close(fd_);
    if (!temporary_.empty()) ::unlink(temporary_.c_str());
    releaseForSignals(signalSlot_);
    fail("setting its permissions", error);
  }
}

// The file is given a name only when it is whole: a kill before leaves
// nothing on the disk. A test hook (QUELLIX_NAMED_TEMPORARY_FILES) takes
// the way of a file system without unnamed files.
bool OutputFile::openUnnamed() {
#ifdef O_TMPFILE
  if (std::getenv("QUELLIX_NAMED_TEMPORARY_FILES")) return false;
  // 0666 less the umask, as for any new file.
  const int fd = ::open(folderOf(written_).c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
  if (fd < 0) return false;
  // Named through /proc, the one way open to every user (AT_EMPTY_PATH
  // needs a privilege).
  char proc[40];
  std::snprintf(proc, sizeof proc, "/proc/self/fd/%d", fd);
  struct stat info {};
  if (::stat(proc, &info) != 0) {
    ::close(fd);
    return false;
  }
  fd_ = fd;
  unnamed_ = true;
  return true;
#else
  return false;
#endif
}

void OutputFile::openNamed() {
  for (int attempt = 0; attempt < 100; ++attempt) {
    temporary_ = temporaryName(written_);
    fd_ = ::open(temporary_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd_ >= 0 || errno != EEXIST) break;
  }
  if (fd_ < 0) {
    const int error = errno;
    temporary_.clear();
    fail("cannot create a file in " + folderOf(written_), error);
  }
  signalSlot_ = holdForSignals(temporary_);
}

void OutputFile::nameUnnamed() {
  char proc[40];
  std::snprintf(proc, sizeof proc, "/proc/self/fd/%d", fd_);
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::string name = temporaryName(written_);
    if (::linkat(AT_FDCWD, proc, AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) == 0) {
      temporary_ = name;
      signalSlot_ = holdForSignals(temporary_);
      return;
    }
    if (errno != EEXIST) break;
  }
  fail("naming it", errno);
}

OutputFile::~OutputFile() {
  if (fd_ >= 0) ::close(fd_);
  if (!committed_ && !temporary_.empty()) ::unlink(temporary_.c_str());
  releaseForSignals(signalSlot_);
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
  if (direct_) {
    const int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) fail("closing", errno);
    committed_ = true;
    return;
  }
  // On the disk before it carries the target's name, so that a crash
  // leaves the old file or the new one.
  if (::fsync(fd_) != 0 && errno != EINVAL) fail("flushing", errno);
  if (unnamed_) nameUnnamed();
  const int fd = fd_;
  fd_ = -1;
  if (::close(fd) != 0) fail("closing", errno);
  if (::rename(temporary_.c_str(), written_.c_str()) != 0) fail("renaming into place", errno);
  committed_ = true;
  releaseForSignals(signalSlot_);
}

void writeWholeFile(const std::string &target, const std::string &bytes) {
  OutputFile file(target);
  file.write(bytes);
  file.commit();
}

}  // namespace quellix::standalone
