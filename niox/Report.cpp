#include "niox/Report.hpp"

#include <cstdarg>
#include <cstdio>
#include <stdexcept>
#include <vector>

#include "numeric/Units.hpp"

namespace quellix::niox {

std::string format(const char *format, ...) {
  std::va_list args;
  va_start(args, format);
  std::va_list again;
  va_copy(again, args);
  const int length = std::vsnprintf(nullptr, 0, format, args);
  va_end(args);
  if (length < 0) {
    va_end(again);
    throw std::runtime_error(std::string("NiOx: cannot format report text \"") + format + "\"");
  }
  std::vector<char> buffer(static_cast<std::size_t>(length) + 1);
  std::vsnprintf(buffer.data(), buffer.size(), format, again);
  va_end(again);
  return std::string(buffer.data(), static_cast<std::size_t>(length));
}

std::string spectrumHeader(const std::string &name, double origin, double scale,
                           const std::string &unit, std::int32_t n) {
  return "\n\n\tFile name: " + name + format("\n\t\tSpectrum offset: %10.3g (", origin) + unit +
         format(")\n\t\tEnergy step: %.3g (", scale) + unit +
         format(")\n\t\tNumber of points: %d\n\n", static_cast<int>(n));
}

std::string measuredIntensities(const PeakCounts &ni) {
  return format(
      "\t\tMeasured intensities\n\t\tGross NiK peak: %.1f (count)\n\t\tNiK backgound:  %.1f "
      "(count)\n\t\tNet NiK peak:   %.1f",
      ni.gross, ni.background, ni.net);
}

namespace {

constexpr const char *kResolutionStart = "\n********* Results of energy-resolution *********\n";
constexpr const char *kHoleCountStart = "\n******** Results of inverse hole-count *********\n";
constexpr const char *kFioriStart = "\n********** Results of Fiori P/B ratio **********\n";
constexpr const char *kTotalStart = "\n********** Results of total P/B ratio **********\n";
constexpr const char *kSolidAngleStart = "\n************ Results of solid-angle ************\n";

std::string ratioBlock(const char *title, const char *label, const PeakCounts &ni,
                       const RatioRecord &ratio) {
  return std::string(title) + measuredIntensities(ni) + " (count)\n\n\t\t" + label +
         format(
             "%.2f\n\t\tError 1sigma(68%%): %.2f\n\t\tError 2sigma(95%%): %.2f\n\t\tError "
             "3sigma(99%%): %.2f\n",
             ratio.value, ratio.errors[0], ratio.errors[1], ratio.errors[2]) +
         kBlockEnd;
}

std::string wrongVoltageBlock() {
  return std::string(kSolidAngleStart) + "\n Wrong accelerating voltage " +
         "\n Solid angle can be determined only at " + "\n 80, 100, 120, 200, 300 and 400 kV\n" +
         " \n" + kBlockEnd;
}

std::string unusableInputsBlock(const SolidAngleRecord &r) {
  return std::string(kSolidAngleStart) +
         "\n Solid angle needs a film thickness, live time and probe current above 0" +
         format("\n Film thickness: %g (nm), live time: %g (s), probe current: %g (nA)\n",
                r.thickness, r.liveTime, r.probeCurrent) +
         " \n" + kBlockEnd;
}

std::string noNetCountsBlock() {
  return std::string(kSolidAngleStart) + "\n No net Ni K counts above the background" +
         "\n Solid angle needs a Ni K peak\n" + " \n" + kBlockEnd;
}

std::string missingTagsBlock(const SolidAngleRecord &r) {
  std::string block = kSolidAngleStart;
  for (const std::string &path : r.missingTags) block += "\t\tMissing tag: " + path + "\n";
  return block + kBlockEnd;
}

// In place of every line between the title and the closing line.
std::string notSpannedBlock(const char *title, const char *what, const EnergyWindow &reach,
                            const SpectrumRange &range) {
  return title +
         format("\t\tThe spectrum covers %.3f to %.3f keV; %s needs %g to %g keV\n", range.eMin,
                range.eMax, what, reach.lower, reach.upper) +
         kBlockEnd;
}

std::string solidAngleFigures(const SolidAngleRecord &r) {
  const double currentPA = r.probeCurrent * numeric::kPicoPerNano;
  return std::string(kSolidAngleStart) + measuredIntensities(r.ni) +
         format(
             " (count)\n\n\t\tFilm thikness: %.1f (nm)\n\t\tAcquisition time: %.1f "
             "(s)\n\t\tProbe current: %.1f (nA)\n\n\t\tCollection angle:  %.4f (sr)\n\t\tError "
             "1sigma(68%%): %.4f (sr)\n\t\tError 2sigma(95%%): %.4f (sr)\n\t\tError "
             "3sigma(99%%): %.4f (sr)\n",
             r.thickness, r.liveTime, currentPA / numeric::kPicoPerNano, r.omega, r.errors[0],
             r.errors[1], r.errors[2]) +
         kBlockEnd;
}

}  // namespace

std::string energyResolutionBlock(const EnergyResolutionRecord &r) {
  if (!r.fitWindowFound) {
    return std::string(kResolutionStart) +
           "\t\tNo channels in the Ni Ka fit window (7.08 to 7.88 keV)\n" + kBlockEnd;
  }
  if (r.notSpanned) {
    return notSpannedBlock(kResolutionStart, "the energy resolution", kNiKaFitWindow,
                           *r.notSpanned);
  }
  return std::string(kResolutionStart) +
         format(
             "\t\tFit results\n\t\tPeak height:    %.1f (count)\n\t\tPeak position:  %.3f "
             "(keV)\n\t\tstd deviation : %.1f (eV)\n\n\t\tFWHM at NiKa:   %.1f (eV)\n\t\tFWTM at "
             "NiKa:   %.1f (eV)\n\n\t\tFWHM at MnKa:  %.1f (eV)\n",
             r.peakHeight, r.peakPosition, r.sigma, r.fwhmNiKa, r.fwtmNiKa, r.fwhmMnKa) +
         kBlockEnd;
}

std::string inverseHoleCountBlock(const InverseHoleCountRecord &r) {
  if (r.notSpanned) {
    return notSpannedBlock(kHoleCountStart, "the inverse hole count", kHoleCountReach,
                           *r.notSpanned);
  }
  return kHoleCountStart + measuredIntensities(r.ni) +
         format(
             " (count)\n\t\tGross MoK peak: %.1f (count)\n\t\tMoK backgound:  %.1f "
             "(count)\n\t\tNet MoK peak:   %.1f (count)\n\n\t\tInverse hole-count: %.2f",
             r.mo.gross, r.mo.background, r.mo.net, r.ratio.value) +
         format(
             "\n\t\tError 1sigma(68%%):  %.2f\n\t\tError 2sigma(95%%):  %.2f\n\t\tError "
             "3sigma(99%%):  %.2f\n",
             r.ratio.errors[0], r.ratio.errors[1], r.ratio.errors[2]) +
         kBlockEnd;
}

std::string fioriBlock(const PeakToBackgroundRecord &r) {
  if (r.notSpanned)
    return notSpannedBlock(kFioriStart, "the Fiori P/B ratio", kNiKReach, *r.notSpanned);
  return ratioBlock(kFioriStart, "Fiori P/B:         ", r.ni, r.fiori);
}

std::string totalBlock(const PeakToBackgroundRecord &r) {
  if (r.notSpanned)
    return notSpannedBlock(kTotalStart, "the total P/B ratio", kNiKReach, *r.notSpanned);
  return ratioBlock(kTotalStart, "Total P/B:         ", r.ni, r.total);
}

std::string solidAngleBlock(const SolidAngleRecord &r) {
  switch (r.outcome) {
    case SolidAngleCase::MissingTags:
      return missingTagsBlock(r);
    case SolidAngleCase::WrongVoltage:
      return wrongVoltageBlock();
    case SolidAngleCase::UnusableInputs:
      return unusableInputsBlock(r);
    case SolidAngleCase::NotSpanned:
      return notSpannedBlock(kSolidAngleStart, "the solid angle", kNiKReach,
                             r.notSpanned.value_or(SpectrumRange{}));
    case SolidAngleCase::NoNetCounts:
      return noNetCountsBlock();
    case SolidAngleCase::Measured:
      break;
  }
  return solidAngleFigures(r);
}

std::string blockMessage(const std::string &block) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start <= block.size()) {
    std::size_t end = block.find('\n', start);
    if (end == std::string::npos) end = block.size();
    lines.push_back(block.substr(start, end - start));
    start = end + 1;
  }
  const auto isStarLine = [](const std::string &line) {
    return !line.empty() && line.front() == '*' && line.back() == '*';
  };
  std::string message;
  bool inside = false;
  for (const std::string &line : lines) {
    if (isStarLine(line)) {
      if (inside) break;
      inside = true;
      continue;
    }
    if (!inside) continue;
    const std::size_t first = line.find_first_not_of(" \t");
    if (first == std::string::npos) continue;
    const std::size_t last = line.find_last_not_of(" \t");
    if (!message.empty()) message += "; ";
    message += line.substr(first, last - first + 1);
  }
  return message;
}

}  // namespace quellix::niox
