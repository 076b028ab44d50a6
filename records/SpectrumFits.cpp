#include "records/SpectrumFits.hpp"

#include <Eigen/Dense>
#include <algorithm>
#include <cmath>
#include <limits>

#include "niox/EnergyResolution.hpp"
#include "numeric/GaussianFit.hpp"
#include "numeric/Units.hpp"

namespace quellix::records {

namespace {

const double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInvSqrt2 = 0.7071067811865476;
constexpr double kInvSqrt2Pi = 0.3989422804014327;
constexpr std::int32_t kMinChannels = 8;
constexpr int kMaxIterations = 100;
// Above this, a fitted Mn Ka width is too uncertain to judge a detector by.
constexpr double kLowCountsEv = 2.0;
constexpr double kSignificance = 3.0;

// Area, centroid, sigma, the line's value at the window's centre and its
// slope per eV.
constexpr int kParameters = 5;
using Vector = Eigen::Matrix<double, kParameters, 1>;
using Matrix = Eigen::Matrix<double, kParameters, kParameters>;
enum { kArea, kCentroid, kSigma, kLevel, kSlope };

// The fit windows (eV).
struct Window {
  double low, high;
};
constexpr Window kNiKaWindow{7080.0, 7880.0};  // the report's fit window
constexpr Window kNiKbWindow{7950.0, 8600.0};
constexpr Window kMoKaWindow{17000.0, 17900.0};
constexpr Window kOKaWindow{440.0, 640.0};
constexpr Window kNiLWindow{720.0, 1000.0};

// The doublets' lines about their centroids (see the centroids' sources).
const PeakShape kMoKaDoublet{{17479.3 - kMoKaCentroidEv, 1.0 / 1.52},
                             {17374.3 - kMoKaCentroidEv, 0.52 / 1.52}};

// The window's channels: energies, counts and the common width.
struct Samples {
  std::vector<double> energy, counts;
  double width = 0.0;
  double centre = 0.0;
};

// The channels in the window, or none when the spectrum's channels do not
// cover it whole.
Samples windowSamples(const double *counts, std::int32_t n, const ChannelAxis &axis,
                      const Window &window) {
  Samples s;
  const double width = std::fabs(axis.stepEv);
  if (n < 1 || !std::isfinite(axis.originEv) || !(width > 0.0) || !std::isfinite(width)) return s;
  const double last = axis.originEv + static_cast<double>(n - 1) * axis.stepEv;
  const double lowEdge = std::min(axis.originEv, last) - 0.5 * width;
  const double highEdge = std::max(axis.originEv, last) + 0.5 * width;
  if (!(lowEdge <= window.low + 1e-3 && highEdge >= window.high - 1e-3)) return s;
  // The channels about the window's bounds, then each one checked.
  const double first = std::floor((window.low - axis.originEv) / axis.stepEv);
  const double second = std::floor((window.high - axis.originEv) / axis.stepEv);
  // Clamped to the channels before the conversion: a tiny step puts the
  // bounds far beyond any whole number.
  const auto clamp = [n](double i) { return std::min(std::max(i, 0.0), static_cast<double>(n)); };
  const auto from = static_cast<std::int32_t>(clamp(std::min(first, second) - 1.0));
  const auto to = static_cast<std::int32_t>(clamp(std::max(first, second) + 2.0));
  for (std::int32_t i = from; i < to; ++i) {
    const double e = axis.originEv + static_cast<double>(i) * axis.stepEv;
    if (e < window.low || e > window.high || !std::isfinite(counts[i])) continue;
    s.energy.push_back(e);
    s.counts.push_back(counts[i]);
  }
  s.width = width;
  s.centre = 0.5 * (window.low + window.high);
  return s;
}

// erfc by its Chebyshev fit (Press et al., Numerical Recipes, erfcc): a
// relative error below 1.2e-7 everywhere, far below the counts' noise, at
// a third of the library's cost.
double erfcFit(double x) {
  const double z = std::fabs(x);
  const double t = 1.0 / (1.0 + 0.5 * z);
  const double r =
      t *
      std::exp(
          -z * z - 1.26551223 +
          t * (1.00002368 +
               t * (0.37409196 +
                    t * (0.09678418 +
                         t * (-0.18628806 +
                              t * (0.27886807 + t * (-1.13520398 +
                                                     t * (1.48851587 + t * (-0.82215223 +
                                                                            t * 0.17087277)))))))));
  return x >= 0.0 ? r : 2.0 - r;
}

// The standard normal's upper tail, with its digits far out on either side.
double upperTail(double z) { return 0.5 * erfcFit(z * kInvSqrt2); }

// The normal distribution at a channel edge: its upper tail and density.
struct Edge {
  double at = std::numeric_limits<double>::quiet_NaN();
  double tail = 0.0, density = 0.0;
};

Edge edgeAt(double z, bool density) {
  Edge e;
  e.at = z;
  e.tail = upperTail(z);
  if (density) e.density = kInvSqrt2Pi * std::exp(-0.5 * z * z);
  return e;
}

// The model's counts in each channel and, with `J`, their derivatives by
// the parameters, one row per channel. Adjacent channels share an edge,
// computed once.
void evaluateModel(const Samples &s, const PeakShape &shape, const Vector &p,
                   std::vector<double> &m, Eigen::Matrix<double, Eigen::Dynamic, kParameters> *J) {
  const std::size_t k = s.energy.size();
  m.assign(k, 0.0);
  if (J) J->setZero(static_cast<Eigen::Index>(k), kParameters);
  const double sigma = p[kSigma];
  const double half = 0.5 * s.width;
  const double tolerance = 1e-9 * s.width / sigma;
  std::vector<double> share(k, 0.0), dMu(k, 0.0), dSigma(k, 0.0);
  for (const PeakComponent &c : shape) {
    const double centre = p[kCentroid] + c.offsetEv;
    Edge upper;
    for (std::size_t i = 0; i < k; ++i) {
      const double za = (s.energy[i] - half - centre) / sigma;
      const double zb = (s.energy[i] + half - centre) / sigma;
      const Edge lower = std::fabs(za - upper.at) <= tolerance ? upper : edgeAt(za, J != nullptr);
      upper = edgeAt(zb, J != nullptr);
      share[i] += c.share * (lower.tail - upper.tail);
      if (J) {
        dMu[i] += c.share * (lower.density - upper.density) / sigma;
        dSigma[i] += c.share * (za * lower.density - zb * upper.density) / sigma;
      }
    }
  }
  for (std::size_t i = 0; i < k; ++i) {
    const double x = s.energy[i] - s.centre;
    m[i] = p[kArea] * share[i] + p[kLevel] + p[kSlope] * x;
    if (!J) continue;
    const auto row = static_cast<Eigen::Index>(i);
    (*J)(row, kArea) = share[i];
    (*J)(row, kCentroid) = p[kArea] * dMu[i];
    (*J)(row, kSigma) = p[kArea] * dSigma[i];
    (*J)(row, kLevel) = 1.0;
    (*J)(row, kSlope) = x;
  }
}

// The Poisson log-likelihood less its constant; minus infinity where the
// model is not above 0 in a channel.
double logLikelihood(const Samples &s, const std::vector<double> &m) {
  double sum = 0.0;
  for (std::size_t i = 0; i < m.size(); ++i) {
    if (!(m[i] > 0.0)) return -std::numeric_limits<double>::infinity();
    sum += (s.counts[i] > 0.0 ? s.counts[i] * std::log(m[i]) : 0.0) - m[i];
  }
  return sum;
}

// The Fisher information and the score, the weights 1/m from the model;
// the information's upper triangle summed, then mirrored.
void scoring(const Samples &s, const std::vector<double> &m,
             const Eigen::Matrix<double, Eigen::Dynamic, kParameters> &J, Matrix &info,
             Vector &score) {
  double sums[kParameters][kParameters] = {};
  double g[kParameters] = {};
  for (std::size_t i = 0; i < m.size(); ++i) {
    const auto row = static_cast<Eigen::Index>(i);
    double j[kParameters];
    for (int a = 0; a < kParameters; ++a) j[a] = J(row, a);
    const double w = 1.0 / m[i];
    const double r = (s.counts[i] - m[i]) * w;
    for (int a = 0; a < kParameters; ++a) {
      g[a] += j[a] * r;
      const double wa = w * j[a];
      for (int b = a; b < kParameters; ++b) sums[a][b] += wa * j[b];
    }
  }
  for (int a = 0; a < kParameters; ++a) {
    score[a] = g[a];
    for (int b = a; b < kParameters; ++b) info(a, b) = info(b, a) = sums[a][b];
  }
}

// A start from the counts: a line through both ends of the window, and the
// net counts' sum, peak and half-maximum width above it.
Vector initialGuess(const Samples &s) {
  const std::size_t k = s.energy.size();
  const std::size_t ends = 3;
  double yLow = 0.0, yHigh = 0.0, eLow = 0.0, eHigh = 0.0;
  for (std::size_t i = 0; i < ends; ++i) {
    yLow += s.counts[i] / ends;
    eLow += s.energy[i] / ends;
    yHigh += s.counts[k - 1 - i] / ends;
    eHigh += s.energy[k - 1 - i] / ends;
  }
  const double slope = eHigh != eLow ? (yHigh - yLow) / (eHigh - eLow) : 0.0;
  const double level = yLow + slope * (s.centre - eLow);
  std::vector<double> net(k);
  std::size_t top = 0;
  double sum = 0.0;
  for (std::size_t i = 0; i < k; ++i) {
    net[i] = s.counts[i] - (level + slope * (s.energy[i] - s.centre));
    sum += net[i];
    if (net[i] > net[top]) top = i;
  }
  std::size_t left = top, right = top;
  while (left > 0 && net[left] > 0.5 * net[top]) --left;
  while (right + 1 < k && net[right] > 0.5 * net[top]) ++right;
  const double fwhm = std::max(std::fabs(s.energy[right] - s.energy[left]), s.width);
  Vector p;
  p << std::max(sum, net[top]), s.energy[top],
      std::max(fwhm / numeric::kFwhmPerSigma, 0.5 * s.width), std::max(level, 1e-3), slope;
  return p;
}

// Fisher scoring with a Levenberg damping, a step accepted only where the
// likelihood does not fall; done when the step's expected gain in
// log-likelihood is below 1e-6 (the parameters then lie within a
// thousandth of their errors of the maximum). The information at the end
// gives the covariance.
bool maximizeLikelihood(const Samples &s, const PeakShape &shape, Vector &p, Matrix &covariance) {
  std::vector<double> m, mTrial;
  Eigen::Matrix<double, Eigen::Dynamic, kParameters> J, JTrial;
  evaluateModel(s, shape, p, m, &J);
  double L = logLikelihood(s, m);
  if (!std::isfinite(L)) {
    p[kLevel] = std::max(p[kLevel], 1.0) + std::fabs(p[kSlope]) * (s.energy.back() - s.centre);
    evaluateModel(s, shape, p, m, &J);
    L = logLikelihood(s, m);
    if (!std::isfinite(L)) return false;
  }
  Matrix info;
  Vector score;
  double lambda = 1e-6;
  bool converged = false;
  for (int iteration = 0; iteration < kMaxIterations && !converged; ++iteration) {
    scoring(s, m, J, info, score);
    const Vector scale = info.diagonal().cwiseMax(1e-300).cwiseSqrt().cwiseInverse();
    const Matrix scaled = scale.asDiagonal() * info * scale.asDiagonal();
    bool accepted = false;
    while (!accepted && lambda < 1e12) {
      Matrix damped = scaled;
      damped.diagonal().array() += lambda;
      const Vector step = scale.asDiagonal() * damped.ldlt().solve(scale.asDiagonal() * score);
      if (!step.allFinite()) {
        lambda *= 10.0;
        continue;
      }
      if (score.dot(step) < 1e-6) {
        converged = true;
        break;
      }
      const Vector trial = p + step;
      if (!(trial[kSigma] > 0.05 * s.width)) {
        lambda *= 10.0;
        continue;
      }
      // With its derivatives: most trials are taken.
      evaluateModel(s, shape, trial, mTrial, &JTrial);
      const double LTrial = logLikelihood(s, mTrial);
      if (std::isfinite(LTrial) && LTrial >= L) {
        p = trial;
        m.swap(mTrial);
        J.swap(JTrial);
        L = LTrial;
        lambda = std::max(lambda * 0.1, 1e-9);
        accepted = true;
      } else {
        lambda *= 10.0;
      }
    }
    if (!accepted) converged = true;  // no step raises the likelihood: at its maximum
  }
  scoring(s, m, J, info, score);
  const Eigen::LDLT<Matrix> ldlt(info);
  if (ldlt.info() != Eigen::Success || !ldlt.isPositive()) return false;
  covariance = ldlt.solve(Matrix::Identity());
  return converged && covariance.allFinite() && (covariance.diagonal().array() > 0.0).all();
}

// The figures of a fit in the window's terms.
PeakFit peakFigures(const Samples &s, const Vector &p, const Matrix &covariance) {
  PeakFit f;
  f.fitted = true;
  f.channels = static_cast<std::int32_t>(s.energy.size());
  f.area = p[kArea];
  f.areaUncertainty = std::sqrt(covariance(kArea, kArea));
  f.centroid = p[kCentroid];
  f.centroidUncertainty = std::sqrt(covariance(kCentroid, kCentroid));
  f.fwhm = numeric::kFwhmPerSigma * p[kSigma];
  f.fwhmUncertainty = numeric::kFwhmPerSigma * std::sqrt(covariance(kSigma, kSigma));
  f.background = 0.0;
  for (const double e : s.energy) {
    if (std::fabs(e - f.centroid) <= f.fwhm) f.background += p[kLevel] + p[kSlope] * (e - s.centre);
  }
  return f;
}

PeakFit notFitted(std::int32_t channels) {
  PeakFit f;
  f.area = f.areaUncertainty = f.centroid = f.centroidUncertainty = kNaN;
  f.fwhm = f.fwhmUncertainty = f.background = kNaN;
  f.channels = channels;
  return f;
}

PeakFit fitWindow(const double *counts, std::int32_t n, const ChannelAxis &axis,
                  const Window &window, const PeakShape &shape) {
  const Samples s = windowSamples(counts, n, axis, window);
  const auto channels = static_cast<std::int32_t>(s.energy.size());
  if (channels < kMinChannels) return notFitted(channels);
  Vector p = initialGuess(s);
  Matrix covariance;
  if (!maximizeLikelihood(s, shape, p, covariance)) return notFitted(channels);
  return peakFigures(s, p, covariance);
}

ResolutionFit resolutionFit(const PeakFit &niKa) {
  ResolutionFit r;
  r.fwhmMnKa = r.uncertainty = kNaN;
  if (!niKa.fitted) return r;
  r.fwhmMnKa = niox::fwhmAtMnKa(niKa.fwhm, 7478.2);
  // d FWHM(Mn) / d FWHM(Ni) = FWHM(Ni) / FWHM(Mn).
  r.uncertainty = niKa.fwhmUncertainty * niKa.fwhm / r.fwhmMnKa;
  r.lowCounts = !(r.uncertainty <= kLowCountsEv);
  return r;
}

CalibrationPeak calibrationPeak(const char *line, double expectedEv, const PeakFit &fit) {
  return {line, expectedEv / numeric::kEvPerKeV, fit.centroid / numeric::kEvPerKeV,
          fit.centroidUncertainty};
}

// The weighted straight line through (expected, measured - expected).
Calibration calibrationOf(const std::vector<CalibrationPeak> &peaks, bool withMo) {
  Calibration c;
  c.peaks = peaks;
  c.offsetEv = c.offsetUncertaintyEv = c.gainErrorPpm = c.gainErrorUncertaintyPpm = kNaN;
  if (peaks.empty() || peaks[0].line != std::string("Ni Ka")) return c;
  if (!withMo) {
    c.offsetEv = (peaks[0].measuredKeV - peaks[0].expectedKeV) * numeric::kEvPerKeV;
    c.offsetUncertaintyEv = peaks[0].uncertaintyEv;
    return c;
  }
  Eigen::Matrix2d normal = Eigen::Matrix2d::Zero();
  Eigen::Vector2d rhs = Eigen::Vector2d::Zero();
  for (const CalibrationPeak &peak : peaks) {
    const double w = 1.0 / (peak.uncertaintyEv * peak.uncertaintyEv);
    const double x = peak.expectedKeV * numeric::kEvPerKeV;
    const double d = (peak.measuredKeV - peak.expectedKeV) * numeric::kEvPerKeV;
    const Eigen::Vector2d row(1.0, x);
    normal += w * row * row.transpose();
    rhs += w * d * row;
  }
  const Eigen::Matrix2d covariance = normal.inverse();
  const Eigen::Vector2d line = covariance * rhs;
  c.offsetEv = line[0];
  c.offsetUncertaintyEv = std::sqrt(covariance(0, 0));
  c.gainErrorPpm = line[1] * 1e6;
  c.gainErrorUncertaintyPpm = std::sqrt(covariance(1, 1)) * 1e6;
  return c;
}

Calibration calibrationFit(const double *counts, std::int32_t n, const ChannelAxis &axis,
                           const PeakFit &niKa) {
  std::vector<CalibrationPeak> peaks;
  if (niKa.fitted && niKa.significant())
    peaks.push_back(calibrationPeak("Ni Ka", kNiKaCentroidEv, niKa));
  const PeakFit niKb = fitWindow(counts, n, axis, kNiKbWindow, {PeakComponent{}});
  if (niKb.fitted && niKb.significant()) peaks.push_back(calibrationPeak("Ni Kb", kNiKbEv, niKb));
  const PeakFit moKa = fitWindow(counts, n, axis, kMoKaWindow, kMoKaDoublet);
  const bool withMo = moKa.fitted && moKa.significant();
  if (withMo) peaks.push_back(calibrationPeak("Mo Ka", kMoKaCentroidEv, moKa));
  return calibrationOf(peaks, withMo);
}

// Net counts over Ni Ka's, the two fits' errors independent.
NetRatio netRatio(const PeakFit &line, const PeakFit &niKa) {
  if (!line.fitted || !line.significant() || !niKa.fitted || !niKa.significant())
    return {kNaN, kNaN};
  const double value = line.area / niKa.area;
  const double a = line.areaUncertainty / line.area, b = niKa.areaUncertainty / niKa.area;
  return {value, std::fabs(value) * std::sqrt(a * a + b * b)};
}

LowEnergy lowEnergyFit(const double *counts, std::int32_t n, const ChannelAxis &axis,
                       const PeakFit &niKa) {
  const PeakFit o = fitWindow(counts, n, axis, kOKaWindow, {PeakComponent{}});
  const PeakFit niL = fitWindow(counts, n, axis, kNiLWindow, {PeakComponent{}});
  LowEnergy l;
  l.fwhmOKa = o.fitted && o.significant() ? o.fwhm : kNaN;
  l.niLBlendFwhm = niL.fitted && niL.significant() ? niL.fwhm : kNaN;
  l.oKToNiKa = netRatio(o, niKa);
  l.niLToNiKa = netRatio(niL, niKa);
  return l;
}

}  // namespace

bool PeakFit::significant() const {
  return fitted && area > 0.0 && area > kSignificance * std::sqrt(std::max(background, 0.0));
}

PeakFit fitPeak(const double *counts, std::int32_t n, const ChannelAxis &axis, double lowEv,
                double highEv, const PeakShape &shape) {
  return fitWindow(counts, n, axis, {lowEv, highEv}, shape);
}

SpectrumFits fitSpectrum(const double *counts, std::int32_t n, float originKeV, float scaleKeV,
                         const FitSelection &selection) {
  const ChannelAxis axis{static_cast<double>(originKeV) * numeric::kEvPerKeV,
                         static_cast<double>(scaleKeV) * numeric::kEvPerKeV};
  SpectrumFits fits;
  fits.niKa = notFitted(0);
  fits.resolution = resolutionFit(fits.niKa);
  fits.calibration = calibrationOf({}, false);
  fits.lowEnergy = {kNaN, kNaN, {kNaN, kNaN}, {kNaN, kNaN}};
  if (selection.resolution || selection.calibration || selection.lowEnergy) {
    fits.niKa = fitWindow(counts, n, axis, kNiKaWindow, {PeakComponent{}});
    fits.resolution = resolutionFit(fits.niKa);
  }
  if (selection.calibration) fits.calibration = calibrationFit(counts, n, axis, fits.niKa);
  if (selection.lowEnergy) fits.lowEnergy = lowEnergyFit(counts, n, axis, fits.niKa);
  return fits;
}

}  // namespace quellix::records
