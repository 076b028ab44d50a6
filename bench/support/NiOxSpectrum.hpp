// A NiOx-like spectrum of 2048 channels of 10 eV with Poisson noise (a fixed
// seed), and the tags the solid angle reads: what the data-side benchmarks
// evaluate.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <utility>

#include "standalone/Objects.hpp"

namespace quellix::bench {

inline const standalone::Image &niOxSpectrum() {
  static const standalone::Image image = [] {
    constexpr std::int64_t kChannels = 2048;
    standalone::Image s("niox", 2, {kChannels});
    s.dimensions[0] = {kChannels, 0.0f, 10.0f, "eV"};
    std::mt19937 random(11);
    const auto peak = [](double e, double centre, double area, double fwhm) {
      const double sigma = fwhm / 2.3548200450309493;
      return area * 10.0 / (sigma * 2.5066282746310002) *
             std::exp(-(e - centre) * (e - centre) / (2 * sigma * sigma));
    };
    for (std::int64_t i = 0; i < kChannels; ++i) {
      const double e = static_cast<double>(i) * 10.0;
      const double window = e > 0.0 ? std::exp(-std::pow(450.0 / e, 3.0)) : 0.0;
      const double mean = window * (300.0 * std::exp(-e / 8000.0) + peak(e, 525, 9e4, 55) +
                                    peak(e, 851, 1.1e5, 62) + peak(e, 7472, 4e5, 142) +
                                    peak(e, 8265, 6e4, 150) + peak(e, 17443, 2e4, 212));
      s.setValue(i, std::poisson_distribution<int>(std::max(mean, 1e-9))(random));
    }
    const std::pair<const char *, double> tags[] = {{"EDS:Detector info:Stage x-tilt", 15},
                                                    {"EDS:Detector info:Stage y-tilt", 0},
                                                    {"Microscope Info:Voltage", 200},
                                                    {"Microscope Info:Probe Current (nA)", 1},
                                                    {"EDS:Live time", 100}};
    for (const auto &[path, value] : tags) s.tags->setPath(path, standalone::TagValue::real(value));
    return s;
  }();
  return image;
}

}  // namespace quellix::bench
