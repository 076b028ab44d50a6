#include "plugin/MemorySize.hpp"

#if defined(_WIN32)
#include <windows.h>
#else
#include <sys/resource.h>

#include <cstdio>
#include <cstring>
#endif

namespace quellix::plugin {

double selectMemoryFigure(const MemoryStatus &status, std::uint32_t selector) {
  std::uint64_t bytes = 0;
  switch (selector) {
    case 1:
      bytes = status.availPhys;
      break;
    case 2:
      bytes = status.totalPhys;
      break;
    case 4:
      bytes = status.totalPageFile;
      break;
    case 5:
      bytes = status.availVirtual;
      break;
    case 6:
      bytes = status.totalVirtual;
      break;
    default:
      bytes = status.availPageFile;
      break;
  }
  // Unsigned to double keeps counts of 2^63 and above positive.
  return static_cast<double>(bytes) / 1024.0 / 1024.0;
}

#if defined(_WIN32)

bool queryMemoryStatus(MemoryStatus &status) {
  // The call refuses a record whose length field is not the record's size.
  static_assert(sizeof(MEMORYSTATUSEX) == 64, "MEMORYSTATUSEX is 64 bytes on every target");
  MEMORYSTATUSEX record;
  record.dwLength = sizeof record;
  if (!GlobalMemoryStatusEx(&record)) return false;
  status.availPhys = record.ullAvailPhys;
  status.totalPhys = record.ullTotalPhys;
  status.availPageFile = record.ullAvailPageFile;
  status.totalPageFile = record.ullTotalPageFile;
  status.availVirtual = record.ullAvailVirtual;
  status.totalVirtual = record.ullTotalVirtual;
  return true;
}

#else

namespace {

// A field of /proc/meminfo or /proc/self/status ("Name:   123 kB"), in bytes.
bool readField(const char *file, const char *name, std::uint64_t &bytes) {
  std::FILE *f = std::fopen(file, "r");
  if (!f) return false;
  char line[256];
  const std::size_t length = std::strlen(name);
  bool found = false;
  while (std::fgets(line, sizeof line, f)) {
    if (std::strncmp(line, name, length) == 0 && line[length] == ':') {
      unsigned long long kib = 0;
      found = std::sscanf(line + length + 1, "%llu", &kib) == 1;
      bytes = static_cast<std::uint64_t>(kib) * 1024u;
      break;
    }
  }
  std::fclose(f);
  return found;
}

// User address-space size of this process: 128 TiB with 4-level paging on
// x86-64 (47 bits), 3 GiB for a 32-bit process.
constexpr std::uint64_t kUserAddressSpace =
    sizeof(void *) == 8 ? (std::uint64_t{1} << 47) : (std::uint64_t{3} << 30);

}  // namespace

// The nearest equivalents of the Windows figures:
//   1 available physical   MemAvailable
//   2 total physical       MemTotal
//   3 committable now      CommitLimit - Committed_AS, not below 0
//   4 total committable    CommitLimit
//   5 free address space   RLIMIT_AS (or the user address-space size when
//                          unlimited) - VmSize of this process, not below 0
//   6 total address space  that limit
bool queryMemoryStatus(MemoryStatus &status) {
  std::uint64_t commitLimit = 0, committed = 0, vmSize = 0;
  if (!readField("/proc/meminfo", "MemAvailable", status.availPhys) ||
      !readField("/proc/meminfo", "MemTotal", status.totalPhys) ||
      !readField("/proc/meminfo", "CommitLimit", commitLimit) ||
      !readField("/proc/meminfo", "Committed_AS", committed) ||
      !readField("/proc/self/status", "VmSize", vmSize))
    return false;
  status.totalPageFile = commitLimit;
  status.availPageFile = commitLimit > committed ? commitLimit - committed : 0;
  std::uint64_t total = kUserAddressSpace;
  struct rlimit limit;
  if (getrlimit(RLIMIT_AS, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY &&
      limit.rlim_cur < total)
    total = limit.rlim_cur;
  status.totalVirtual = total;
  status.availVirtual = total > vmSize ? total - vmSize : 0;
  return true;
}

#endif

double GetMemorySize(std::uint32_t selector) {
  MemoryStatus status;
  if (!queryMemoryStatus(status)) return -1.0;
  return selectMemoryFigure(status, selector);
}

}  // namespace quellix::plugin
