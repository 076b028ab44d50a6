// Report text of the NiOx test, written from the analyses' records in one
// place: numbers exactly as printf writes them.
#pragma once

#include <cstdint>
#include <string>

#include "niox/Records.hpp"

namespace quellix::niox {

#if defined(__GNUC__)
#define QUELLIX_PRINTF_FORMAT(f, a) __attribute__((format(printf, f, a)))
#else
#define QUELLIX_PRINTF_FORMAT(f, a)
#endif

// printf-style text in the C locale's notation ("%.1f", "%10.3g", ...).
std::string format(const char *format, ...) QUELLIX_PRINTF_FORMAT(1, 2);

// The closing line of every analysis block.
inline constexpr const char *kBlockEnd = "************************************************\n\n";

// The report's header: file name, calibration of dimension 0, point count.
std::string spectrumHeader(const std::string &name, double origin, double scale,
                           const std::string &unit, std::int32_t n);

// The measured-intensity lines that open the blocks of the count analyses;
// the caller goes on with " (count)".
std::string measuredIntensities(const PeakCounts &ni);

std::string energyResolutionBlock(const EnergyResolutionRecord &record);
std::string inverseHoleCountBlock(const InverseHoleCountRecord &record);
std::string fioriBlock(const PeakToBackgroundRecord &record);
std::string totalBlock(const PeakToBackgroundRecord &record);
std::string solidAngleBlock(const SolidAngleRecord &record);

// What a block that reports a case in place of numbers says: its lines
// between the title and the closing line, trimmed, the empty ones left
// out, joined with "; ".
std::string blockMessage(const std::string &block);

}  // namespace quellix::niox
