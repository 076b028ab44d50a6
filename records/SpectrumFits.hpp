// Fits of a spectrum's peaks beside the NiOx records, as data only: the
// Ni Ka width carried to Mn Ka, the energy scale from the Ni K and Mo K
// centroids, and the low-energy lines against Ni Ka. Each peak is a
// Gaussian (or a group of Gaussians of fixed spacing and shares) on a
// straight line, integrated over each channel's width and fitted by
// Poisson maximum likelihood.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace quellix::records {

// A spectrum's channels: counts at originEv + i x stepEv, each channel
// |stepEv| wide around its energy.
struct ChannelAxis {
  double originEv = 0.0;
  double stepEv = 0.0;
};

// The lines of a peak, relative to its centroid: offset (eV) and share of
// the area; the shares sum to 1.
struct PeakComponent {
  double offsetEv = 0.0;
  double share = 1.0;
};
using PeakShape = std::vector<PeakComponent>;

// What a fit found. Widths and energies in eV, areas in counts; the
// uncertainties are 1 sigma from the inverse of the Fisher information at
// the fit. Without a fit (too few channels, no peak, no convergence)
// `fitted` is false and the numbers are not numbers.
struct PeakFit {
  bool fitted = false;
  double area, areaUncertainty;
  double centroid, centroidUncertainty;  // the components' weighted mean
  double fwhm, fwhmUncertainty;          // of each component
  double background;                     // the line's counts within 1 FWHM of the centroid
  std::int32_t channels = 0;             // in the window
  // Whether the net counts exceed 3 sigma of the background under them.
  bool significant() const;
};

// The fit over the channels whose energies lie in [lowEv, highEv]: none
// when the spectrum does not span the window (by its channels' edges) or
// holds fewer than 8 channels there.
PeakFit fitPeak(const double *counts, std::int32_t n, const ChannelAxis &axis, double lowEv,
                double highEv, const PeakShape &shape = {PeakComponent{}});

// The line energies the fits compare with (eV).
inline constexpr double kMnKaEv = 5898.75;
// Intensity-weighted centroids (X-ray Data Booklet, LBNL 2009, Tables 1-2
// and 1-3): Ni Ka1 7478.2 and Ka2 7460.9 eV at 2:1, Mo Ka1 17479.3 and
// Ka2 17374.3 eV at 100:52; Ni Kb1,3 8264.7 eV.
inline constexpr double kNiKaCentroidEv = 7472.43;
inline constexpr double kNiKbEv = 8264.7;
inline constexpr double kMoKaCentroidEv = 17443.4;
inline constexpr double kOKaEv = 524.9;

struct ResolutionFit {
  double fwhmMnKa, uncertainty;  // eV; not numbers without a fit
  bool lowCounts = true;         // the uncertainty exceeds 2 eV, or no fit
};

struct CalibrationPeak {
  std::string line;  // "Ni Ka", "Ni Kb", "Mo Ka"
  double expectedKeV, measuredKeV, uncertaintyEv;
};

// measured = expected (1 + gainError_ppm 1e-6) + offset, weighted by the
// peaks' uncertainties; with Mo Ka absent the offset is Ni Ka's alone and
// the gain error not a number; both are not numbers without Ni Ka.
struct Calibration {
  double offsetEv, offsetUncertaintyEv, gainErrorPpm, gainErrorUncertaintyPpm;
  std::vector<CalibrationPeak> peaks;
};

struct NetRatio {
  double value, uncertainty;  // not numbers where either peak is not significant
};

struct LowEnergy {
  double fwhmOKa;       // eV
  double niLBlendFwhm;  // eV, Ni La and Lb unresolved
  NetRatio oKToNiKa, niLToNiKa;
};

struct SpectrumFits {
  PeakFit niKa;  // fitted whenever any of the three is asked for
  ResolutionFit resolution;
  Calibration calibration;
  LowEnergy lowEnergy;
};

struct FitSelection {
  bool resolution = false;
  bool calibration = false;
  bool lowEnergy = false;
};

// The selected fits of a spectrum given in keV, as the NiOx driver reads it
// (4-byte origin and step).
SpectrumFits fitSpectrum(const double *counts, std::int32_t n, float originKeV, float scaleKeV,
                         const FitSelection &selection);

}  // namespace quellix::records
