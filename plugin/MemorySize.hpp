// Quellix_GetMemorySize: memory figures of the machine and the process.
#pragma once

#include <cstdint>

namespace quellix::plugin {

// The figure picked by `selector`, in MiB: 1 available physical, 2 total
// physical, 3 committable now, 4 total committable, 5 free address space of
// the process, 6 its total; any other selector as 3. -1 when the system
// cannot be asked.
double GetMemorySize(std::uint32_t selector);

// The six byte counts behind GetMemorySize, read afresh on every call.
struct MemoryStatus {
  std::uint64_t availPhys = 0;
  std::uint64_t totalPhys = 0;
  std::uint64_t availPageFile = 0;
  std::uint64_t totalPageFile = 0;
  std::uint64_t availVirtual = 0;
  std::uint64_t totalVirtual = 0;
};
bool queryMemoryStatus(MemoryStatus &status);

// Selector and byte counts to MiB, without rounding.
double selectMemoryFigure(const MemoryStatus &status, std::uint32_t selector);

}  // namespace quellix::plugin
