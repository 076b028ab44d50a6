#!/usr/bin/env python3
"""Synthetic EDS spectra of a NiOx thin film at 200 kV, written as EMSA/MAS files.

The bundled example spectra are made with this script:

    python3 tools/make_niox_spectrum.py                 # writes examples/ anew
    python3 tools/make_niox_spectrum.py --out-dir DIR   # the same files under DIR

writes niox_good.msa (128 eV at Mn Ka), niox_poor.msa (175 eV) and the
line-profile series series/line_1.msa ... line_5.msa (film thickness 20 to
100 nm). One spectrum of one's own:

    python3 tools/make_niox_spectrum.py --single FILE [--fwhm EV]
        [--thickness NM] [--seed N] [--columns 1|5] [--title TEXT]
        [--step EV] [--channels N] [--integrate] [--doublets]
        [--ice-nm NM] [--hydrocarbon-nm NM] [--shift-ev EV] [--gain-error-ppm PPM]

Model (energies in eV, 2048 channels of 10 eV from 0):
  * background: Kramers-like bremsstrahlung A (E0/E - 1), E0 = 200 keV,
    with A proportional to the film thickness plus a little stray signal;
  * peaks: O K 525, Ni L 851, Ni Ka 7478, Ni Kb 8265 (film, areas
    proportional to the thickness), Mo Ka 17479 and Mo Kb 19608 (grid,
    fixed areas); each a Gaussian whose width follows the detector:
    FWHM(E)^2 = FWHM(Mn Ka)^2 + 2.49 eV (E - 5898.2451 eV);
  * incomplete charge collection: a flat shelf below each peak, larger for
    the poor detector;
  * detector window transmission exp(-(450 eV / E)^3) on everything;
  * Poisson noise on the expected counts of each channel.

Options of --single beyond that model (each off by default, so that the
default output is the bundled files' byte for byte):
  * --step, --channels: another channel width and count;
  * --integrate: each peak integrated over its channel's width (Gauss-
    Legendre on our exp) instead of its density at the channel's centre
    times the width;
  * --doublets: Ni Ka1/Ka2, Ni Kb1,3 and Mo Ka1/Ka2 at their tabulated
    energies and ratios in place of the single Ni Ka, Ni Kb and Mo Ka;
  * --ice-nm, --hydrocarbon-nm: layers on the detector window; a line's
    photons are attenuated at the line's energy, the background at each
    channel's energy (mass attenuation coefficients below);
  * --shift-ev, --gain-error-ppm: a miscalibrated energy scale, a photon of
    energy E recorded at E (1 + gain error) + shift.

Reproducible to the byte on any Python 3: the random numbers come from our
own PCG32 generator, the Poisson sampler uses only + - * / and comparisons,
and exp() is our own series on exactly rounded operations, so no platform
library function decides a count. Python 3 standard library only.

Layout: standard EMSA/MAS 1.0 header (keyword padded to column 13, ':' in
column 14, value from column 16), LF line ends, DATATYPE Y, NCOLUMNS 1 or 5
with comma-separated values, "#SPECTRUM    : Spectral Data Starts Here"
before and "#ENDOFDATA   :" after the data.
"""

import argparse
import math
import os
import sys

# ----------------------------------------------------------------- numbers

MASK64 = (1 << 64) - 1
PCG_MULTIPLIER = 6364136223846793005  # Knuth's MMIX LCG multiplier
PCG_INCREMENT = 1442695040888963407


class Pcg32:
    """PCG32 (XSH RR): a 64-bit LCG state, 32-bit permuted output."""

    def __init__(self, seed):
        self.state = 0
        self.next32()
        self.state = (self.state + seed) & MASK64
        self.next32()

    def next32(self):
        old = self.state
        self.state = (old * PCG_MULTIPLIER + PCG_INCREMENT) & MASK64
        xorshifted = (((old >> 18) ^ old) >> 27) & 0xFFFFFFFF
        rot = old >> 59
        return ((xorshifted >> rot) | (xorshifted << ((-rot) & 31))) & 0xFFFFFFFF

    def uniform(self):
        """A double in [0, 1) from 53 random bits."""
        high = self.next32() >> 5  # 27 bits
        low = self.next32() >> 6  # 26 bits
        return (high * 67108864 + low) / 9007199254740992.0  # (high 2^26 + low) / 2^53


LN2 = 0.6931471805599453  # ln 2, rounded to double


def exp(x):
    """e^x from + - * / and exact scaling: x = k ln2 + r, |r| <= ln2/2,
    e^r by its Taylor series to well below one ulp."""
    if x < -745.0:
        return 0.0
    if x > 709.0:
        raise OverflowError("exp argument too large")
    k = int(math.floor(x / LN2 + 0.5))
    r = x - k * LN2
    term = 1.0
    total = 1.0
    for n in range(1, 24):
        term = term * r / n
        total += term
    return math.ldexp(total, k)


def log(x):
    """ln x for x > 0 from + - * / and exact scaling: x = m 2^k with
    m in [sqrt(1/2), sqrt(2)), ln m = 2 atanh((m - 1) / (m + 1)) by its
    series."""
    if not x > 0.0:
        raise ValueError("log of a number not above 0")
    m, k = math.frexp(x)  # exact: x = m 2^k, m in [0.5, 1)
    if m < 0.7071067811865476:
        m *= 2.0
        k -= 1
    t = (m - 1.0) / (m + 1.0)
    t2 = t * t
    term = t
    total = t
    for n in range(3, 60, 2):
        term *= t2
        total += term / n
    return 2.0 * total + k * LN2


# Weights below this fraction of the mode's are left out of the sampler;
# the probability they carry is below 1e-15.
POISSON_CUTOFF = 1e-17


def poisson(rng, mean):
    """Inversion over the Poisson weights relative to the mode,
    w(k0) = 1, w(k-1) = w(k) k / mean, w(k+1) = w(k) mean / (k+1):
    exact up to the cut-off, with no exp, log or gamma function."""
    if mean <= 0.0:
        return 0
    mode = int(math.floor(mean))
    below = []
    w = 1.0
    k = mode
    while k > 0:
        w = w * k / mean
        if w < POISSON_CUTOFF:
            break
        below.append(w)
        k -= 1
    first = mode - len(below)
    weights = below[::-1] + [1.0]
    w = 1.0
    k = mode
    while True:
        w = w * mean / (k + 1)
        if w < POISSON_CUTOFF:
            break
        weights.append(w)
        k += 1
    total = 0.0
    for w in weights:
        total += w
    u = rng.uniform() * total
    for offset, w in enumerate(weights):
        u -= w
        if u < 0.0:
            return first + offset
    return first + len(weights) - 1


# ---------------------------------------------------------------- spectrum

CHANNELS = 2048
STEP_EV = 10.0
BEAM_EV = 200000.0
MN_KA_EV = 5898.2451
FWHM_SLOPE_EV = 2.49  # FWHM^2 = FWHM(Mn Ka)^2 + 2.49 eV (E - 5898.2451 eV)
WINDOW_EDGE_EV = 450.0  # window transmission exp(-(450 eV / E)^3)
SQRT_2PI = 2.5066282746310002  # sqrt(2 pi)
FWHM_PER_SIGMA = 2.3548200450309493  # 2 sqrt(2 ln 2)
REFERENCE_THICKNESS_NM = 50.0

# Line energy (eV) and area (counts before the window) at the reference
# thickness; the film lines scale with the thickness, the grid lines do not.
NI_KA_AREA = 450000.0
FILM_LINES = [
    ("O K", 525.0, 0.20 * NI_KA_AREA),
    ("Ni L", 851.0, 0.25 * NI_KA_AREA),
    ("Ni Ka", 7478.0, NI_KA_AREA),
    ("Ni Kb", 8265.0, 0.135 * NI_KA_AREA),
]
GRID_LINES = [
    ("Mo Ka", 17479.0, 18000.0),
    ("Mo Kb", 19608.0, 0.17 * 18000.0),
]
BACKGROUND_PER_NM = 9.0 / REFERENCE_THICKNESS_NM  # Kramers constant per nm of film
STRAY_BACKGROUND = 0.5


# --doublets: energies (eV) from the X-ray Data Booklet (LBNL, 2009),
# Table 1-2; Ka2/Ka1 = 1/2 for Ni (a 2:1 doublet, centroid 7472.4 eV) and
# 0.52 for Mo (Table 1-3's relative intensities; centroid 17443.4 eV).
# Each entry: the single line it replaces, and (energy, share) of its parts.
DOUBLETS = {
    "Ni Ka": [(7478.2, 2.0 / 3.0), (7460.9, 1.0 / 3.0)],
    "Ni Kb": [(8264.7, 1.0)],
    "Mo Ka": [(17479.3, 1.0 / 1.52), (17374.3, 0.52 / 1.52)],
}

# Layers on the detector window: density (g/cm^3) and mass attenuation
# coefficients mu/rho (cm^2/g) at energies (eV), log-log interpolated.
# From 1 keV up: NIST XCOM (Hubbell & Seltzer, X-ray mass attenuation
# coefficients, NIST SRD 126) for water and polyethylene. Below 1 keV:
# photoabsorption from the Henke tables (Henke, Gullikson & Davis, At.
# Data Nucl. Data Tables 54 (1993) 181; CXRO), rounded: ice at O Ka lies
# below oxygen's K edge (543.1 eV) and hardly absorbs it, hydrocarbon
# (CH2, carbon above its K edge) does; above the edge, at Ni L, ice
# absorbs strongly.
O_K_EDGE_EV = 543.1
LAYERS = {
    "ice": (0.92, [(300.0, 2600.0), (525.0, 1000.0), (543.0, 950.0),
                   (543.2, 2.20e4), (851.0, 6290.0), (1000.0, 4078.0), (1500.0, 1376.0),
                   (2000.0, 617.3), (3000.0, 192.9), (4000.0, 82.78), (5000.0, 42.58),
                   (6000.0, 24.64), (8000.0, 10.37), (10000.0, 5.329), (15000.0, 1.673),
                   (20000.0, 0.8096)]),
    "hydrocarbon": (0.93, [(300.0, 4.0e4), (398.0, 2.06e4), (416.0, 1.84e4), (525.0, 9800.0),
                           (851.0, 2800.0), (1000.0, 1894.0), (1500.0, 599.9), (2000.0, 259.3),
                           (3000.0, 77.43), (4000.0, 32.42), (5000.0, 16.43), (6000.0, 9.432),
                           (8000.0, 3.975), (10000.0, 2.088), (15000.0, 0.7452),
                           (20000.0, 0.4315)]),
}


def mass_attenuation(layer, energy):
    """mu/rho of a layer at `energy` (cm^2/g), by a power law between the
    table's neighbours and the end segments' beyond them; no segment
    crosses the O K edge, whose two sides are their own nodes."""
    table = LAYERS[layer][1]
    k = 1
    while k < len(table) - 1 and table[k][0] < energy:
        k += 1
    (e0, m0), (e1, m1) = table[k - 1], table[k]
    slope = log(m1 / m0) / log(e1 / e0)
    return m0 * exp(slope * log(energy / e0))


def layer_transmission(energy, layers):
    """Transmission of the window's layers, `layers` a list of (layer, nm);
    1 without any."""
    if energy <= 0.0:
        return 0.0
    t = 1.0
    for layer, nm in layers:
        if nm > 0.0:
            t *= exp(-mass_attenuation(layer, energy) * LAYERS[layer][0] * nm * 1e-7)
    return t


# Gauss-Legendre nodes and weights on [-1, 1], 6 points: a Gaussian over a
# channel of up to 1.5 sigma is integrated to better than 1e-8.
GAUSS_LEGENDRE = [
    (-0.9324695142031521, 0.1713244923791704),
    (-0.6612093864662645, 0.3607615730481386),
    (-0.2386191860831969, 0.4679139345726910),
    (0.2386191860831969, 0.4679139345726910),
    (0.6612093864662645, 0.3607615730481386),
    (0.9324695142031521, 0.1713244923791704),
]


class Model:
    """What --single may change; the defaults are the bundled files' model."""

    def __init__(self, step=STEP_EV, channels=CHANNELS, integrate=False, doublets=False,
                 ice_nm=0.0, hydrocarbon_nm=0.0, shift_ev=0.0, gain_error_ppm=0.0):
        self.step = step
        self.channels = channels
        self.integrate = integrate
        self.doublets = doublets
        self.layers = [("ice", ice_nm), ("hydrocarbon", hydrocarbon_nm)]
        self.shift = shift_ev
        self.gain = 1.0 + gain_error_ppm * 1e-6

    def lines(self, thickness):
        """(energy, area) of every line at the film thickness, the layers'
        attenuation at the line's energy included."""
        scale = thickness / REFERENCE_THICKNESS_NM
        lines = []
        for name, energy, area in [(n, e, a * scale) for n, e, a in FILM_LINES] + GRID_LINES:
            parts = DOUBLETS.get(name, [(energy, 1.0)]) if self.doublets else [(energy, 1.0)]
            for e, share in parts:
                a = area if share == 1.0 else area * share
                if any(nm > 0.0 for _, nm in self.layers):
                    a *= layer_transmission(e, self.layers)
                lines.append((e, a))
        return lines


DEFAULT_MODEL = Model()


def peak_fwhm(energy, fwhm_mn):
    return math.sqrt(fwhm_mn * fwhm_mn + FWHM_SLOPE_EV * (energy - MN_KA_EV))


def window_transmission(energy):
    if energy <= 0.0:
        return 0.0
    q = WINDOW_EDGE_EV / energy
    return exp(-q * q * q)


def integrated_peak(energy, width, line_energy, sigma):
    """A unit-area Gaussian's share of the channel of `width` at `energy`."""
    z = (energy - line_energy) / sigma
    half = 0.5 * width / sigma
    if abs(z) - half > 20.0:
        return 0.0
    total = 0.0
    for x, w in GAUSS_LEGENDRE:
        u = z + half * x
        total += w * exp(-0.5 * u * u)
    return total * half / SQRT_2PI


def expected_counts(energy, fwhm_mn, thickness, shelf, model=DEFAULT_MODEL):
    """Expected counts in the channel at `energy` (its centre, as the file's
    axis gives it)."""
    if energy <= 0.0:
        return 0.0
    # The photon energy recorded at the channel, and the channel's width in
    # photon energy.
    photon = (energy - model.shift) / model.gain
    width = model.step / model.gain
    if photon <= 0.0:
        return 0.0
    kramers = BACKGROUND_PER_NM * thickness + STRAY_BACKGROUND
    counts = kramers * (BEAM_EV / photon - 1.0)
    if model.step != STEP_EV or model.gain != 1.0:
        counts *= width / STEP_EV  # the continuum is given per 10 eV
    if any(nm > 0.0 for _, nm in model.layers):
        counts *= layer_transmission(photon, model.layers)
    for line_energy, area in model.lines(thickness):
        sigma = peak_fwhm(line_energy, fwhm_mn) / FWHM_PER_SIGMA
        if model.integrate:
            counts += area * integrated_peak(photon, width, line_energy, sigma)
        else:
            z = (photon - line_energy) / sigma
            if z * z < 200.0:
                counts += area * width / (sigma * SQRT_2PI) * exp(-0.5 * z * z)
        if photon < line_energy:
            counts += shelf * area * width / line_energy
    return counts * window_transmission(energy)


def expected_spectrum(fwhm_mn, thickness, shelf, model=DEFAULT_MODEL):
    return [expected_counts(i * model.step, fwhm_mn, thickness, shelf, model)
            for i in range(model.channels)]


def sample_counts(seed, means):
    """Poisson counts on `means`, one draw per channel in order: many seeds
    on one model compute it once."""
    rng = Pcg32(seed)
    return [poisson(rng, mean) for mean in means]


def sample_spectrum(seed, fwhm_mn, thickness, shelf, model=DEFAULT_MODEL):
    return sample_counts(seed, expected_spectrum(fwhm_mn, thickness, shelf, model))


# -------------------------------------------------------------- EMSA/MAS file

def header_line(keyword, value):
    """'#', keyword (with -unit) padded to column 13, ':' in column 14,
    value from column 16."""
    if len(keyword) > 12:
        raise ValueError("keyword too long for the EMSA layout: " + keyword)
    return "#" + keyword.ljust(12) + ": " + value


def emsa_text(counts, title, fwhm_mn, thickness, columns, live_time, date, time, step=STEP_EV):
    real_time = live_time * 1.08
    header = [
        ("FORMAT", "EMSA/MAS Spectral Data File"),
        ("VERSION", "1.0"),
        ("TITLE", title),
        ("DATE", date),
        ("TIME", time),
        ("OWNER", "Quellix example generator"),
        ("NPOINTS", str(len(counts))),
        ("NCOLUMNS", str(columns)),
        ("XUNITS", "eV"),
        ("YUNITS", "counts"),
        ("DATATYPE", "Y"),
        ("XPERCHAN", "%.1f" % step if float("%.1f" % step) == step else repr(step)),
        ("OFFSET", "0.0"),
        ("SIGNALTYPE", "EDS"),
        ("CHOFFSET", "0"),
        ("COMMENT", "Synthetic NiOx film on a Mo grid, Poisson noise"),
        ("COMMENT", "Detector FWHM at Mn Ka %.1f eV" % fwhm_mn),
        ("BEAMKV-kV", "200.0"),
        ("PROBECUR-nA", "1.0"),
        ("BEAMDIAM-nm", "10.0"),
        ("OPERMODE", "SCIMG"),
        ("THICKNESS-nm", "%.1f" % thickness),
        ("XTILTSTGE-dg", "15.0"),
        ("YTILTSTGE-dg", "0.0"),
        ("XPOSITION", "0.0"),
        ("YPOSITION", "0.0"),
        ("ZPOSITION", "0.0"),
        ("LIVETIME-s", "%.1f" % live_time),
        ("REALTIME-s", "%.1f" % real_time),
        ("EDSDET", "SIUTW"),
        ("ELEVANGLE-dg", "20.0"),
        ("AZIMANGLE-dg", "0.0"),
        ("SOLIDANGLE", "0.13"),  # sr; SOLIDANGLE-sR would push the colon past column 14
        ("TPYWIND-cm", "0.00003"),
        ("TAUWIND-cm", "0.0"),
        ("TDEADLYR-cm", "0.00001"),
        ("TACTLYR-cm", "0.3"),
        ("#MNFWHM-eV", "%.1f" % fwhm_mn),
        ("SPECTRUM", "Spectral Data Starts Here"),
    ]
    lines = [header_line(k, v) for k, v in header]
    if columns == 1:
        lines += [str(c) for c in counts]
    else:
        for start in range(0, len(counts), columns):
            lines.append(", ".join(str(c) for c in counts[start:start + columns]))
    lines.append("#ENDOFDATA   :")
    return "\n".join(lines) + "\n"


def write_spectrum(path, seed, fwhm_mn, thickness, shelf, columns, title, date, time,
                   model=DEFAULT_MODEL):
    counts = sample_spectrum(seed, fwhm_mn, thickness, shelf, model)
    text = emsa_text(counts, title, fwhm_mn, thickness, columns, 100.0, date, time, model.step)
    directory = os.path.dirname(path)
    if directory:
        os.makedirs(directory, exist_ok=True)
    with open(path, "w", encoding="ascii", newline="\n") as f:
        f.write(text)


# The bundled set: (file, seed, FWHM at Mn Ka, thickness nm, shelf, columns,
# title, time).
GOOD_SHELF = 0.002
POOR_SHELF = 0.01
BUNDLE = [
    ("niox_good.msa", 1, 128.0, 50.0, GOOD_SHELF, 5, "NiOx 50 nm, good detector", "10:15"),
    ("niox_poor.msa", 2, 175.0, 50.0, POOR_SHELF, 5, "NiOx 50 nm, poor detector", "11:40"),
] + [
    (os.path.join("series", "line_%d.msa" % k), 10 + k, 128.0, 20.0 * k, GOOD_SHELF, 1,
     "NiOx line profile, position %d, %d nm" % (k, 20 * k), "14:%02d" % (10 + 3 * k))
    for k in range(1, 6)
]
BUNDLE_DATE = "14-MAR-2024"


def main(argv):
    here = os.path.dirname(os.path.abspath(__file__))
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--out-dir", default=os.path.join(here, os.pardir, "examples"),
                        help="folder for the bundled set (default: examples/)")
    parser.add_argument("--single", metavar="FILE", help="write one spectrum to FILE instead")
    parser.add_argument("--fwhm", type=float, default=128.0, help="FWHM at Mn Ka in eV")
    parser.add_argument("--thickness", type=float, default=50.0, help="film thickness in nm")
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--columns", type=int, choices=(1, 5), default=5)
    parser.add_argument("--title", default="NiOx thin film")
    parser.add_argument("--step", type=float, default=STEP_EV, help="eV per channel")
    parser.add_argument("--channels", type=int, default=CHANNELS, help="number of channels")
    parser.add_argument("--integrate", action="store_true",
                        help="integrate each peak over its channel's width")
    parser.add_argument("--doublets", action="store_true",
                        help="Ni Ka1/Ka2, Ni Kb1,3 and Mo Ka1/Ka2 in place of single lines")
    parser.add_argument("--ice-nm", type=float, default=0.0, help="ice on the window, nm")
    parser.add_argument("--hydrocarbon-nm", type=float, default=0.0,
                        help="hydrocarbon on the window, nm")
    parser.add_argument("--shift-ev", type=float, default=0.0, help="energy scale offset, eV")
    parser.add_argument("--gain-error-ppm", type=float, default=0.0,
                        help="energy scale gain error, ppm")
    args = parser.parse_args(argv)

    if args.single:
        if not (args.fwhm > 0.0 and args.thickness > 0.0 and args.seed >= 0):
            parser.error("--fwhm and --thickness must be above 0 and --seed not negative")
        if args.fwhm * args.fwhm + FWHM_SLOPE_EV * (FILM_LINES[0][1] - MN_KA_EV) <= 0.0:
            parser.error("--fwhm is too small for a peak width at O K")
        if not (0.0 < args.step <= 1000.0 and 1 <= args.channels <= 1 << 20):
            parser.error("--step must lie in (0, 1000] eV and --channels in 1 to 1048576")
        if not (args.ice_nm >= 0.0 and args.hydrocarbon_nm >= 0.0):
            parser.error("--ice-nm and --hydrocarbon-nm must not be negative")
        if not (abs(args.shift_ev) <= 1000.0 and abs(args.gain_error_ppm) <= 1e5):
            parser.error("--shift-ev must lie within 1000 eV and --gain-error-ppm within 1e5")
        model = Model(args.step, args.channels, args.integrate, args.doublets, args.ice_nm,
                      args.hydrocarbon_nm, args.shift_ev, args.gain_error_ppm)
        write_spectrum(args.single, args.seed, args.fwhm, args.thickness, GOOD_SHELF,
                       args.columns, args.title, BUNDLE_DATE, "12:00", model)
        return 0
    for name, seed, fwhm, thickness, shelf, columns, title, time in BUNDLE:
        write_spectrum(os.path.join(args.out_dir, name), seed, fwhm, thickness, shelf, columns,
                       title, BUNDLE_DATE, time)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
