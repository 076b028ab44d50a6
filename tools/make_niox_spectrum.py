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


def peak_fwhm(energy, fwhm_mn):
    return math.sqrt(fwhm_mn * fwhm_mn + FWHM_SLOPE_EV * (energy - MN_KA_EV))


def window_transmission(energy):
    if energy <= 0.0:
        return 0.0
    q = WINDOW_EDGE_EV / energy
    return exp(-q * q * q)


def expected_counts(energy, fwhm_mn, thickness, shelf):
    """Expected counts in the 10 eV channel at `energy`."""
    if energy <= 0.0:
        return 0.0
    scale = thickness / REFERENCE_THICKNESS_NM
    kramers = BACKGROUND_PER_NM * thickness + STRAY_BACKGROUND
    counts = kramers * (BEAM_EV / energy - 1.0)
    lines = [(e, a * scale) for _, e, a in FILM_LINES] + [(e, a) for _, e, a in GRID_LINES]
    for line_energy, area in lines:
        sigma = peak_fwhm(line_energy, fwhm_mn) / FWHM_PER_SIGMA
        z = (energy - line_energy) / sigma
        if z * z < 200.0:
            counts += area * STEP_EV / (sigma * SQRT_2PI) * exp(-0.5 * z * z)
        if energy < line_energy:
            counts += shelf * area * STEP_EV / line_energy
    return counts * window_transmission(energy)


def sample_spectrum(seed, fwhm_mn, thickness, shelf):
    rng = Pcg32(seed)
    return [poisson(rng, expected_counts(i * STEP_EV, fwhm_mn, thickness, shelf))
            for i in range(CHANNELS)]


# -------------------------------------------------------------- EMSA/MAS file

def header_line(keyword, value):
    """'#', keyword (with -unit) padded to column 13, ':' in column 14,
    value from column 16."""
    if len(keyword) > 12:
        raise ValueError("keyword too long for the EMSA layout: " + keyword)
    return "#" + keyword.ljust(12) + ": " + value


def emsa_text(counts, title, fwhm_mn, thickness, columns, live_time, date, time):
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
        ("XPERCHAN", "%.1f" % STEP_EV),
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


def write_spectrum(path, seed, fwhm_mn, thickness, shelf, columns, title, date, time):
    counts = sample_spectrum(seed, fwhm_mn, thickness, shelf)
    text = emsa_text(counts, title, fwhm_mn, thickness, columns, 100.0, date, time)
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
    args = parser.parse_args(argv)

    if args.single:
        if not (args.fwhm > 0.0 and args.thickness > 0.0 and args.seed >= 0):
            parser.error("--fwhm and --thickness must be above 0 and --seed not negative")
        if args.fwhm * args.fwhm + FWHM_SLOPE_EV * (FILM_LINES[0][1] - MN_KA_EV) <= 0.0:
            parser.error("--fwhm is too small for a peak width at O K")
        write_spectrum(args.single, args.seed, args.fwhm, args.thickness, GOOD_SHELF,
                       args.columns, args.title, BUNDLE_DATE, "12:00")
        return 0
    for name, seed, fwhm, thickness, shelf, columns, title, time in BUNDLE:
        write_spectrum(os.path.join(args.out_dir, name), seed, fwhm, thickness, shelf, columns,
                       title, BUNDLE_DATE, time)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
