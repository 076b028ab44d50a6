"""The cost of the package's calls beside the tool's and HyperSpy's own
loading of the same files, in one run: a file of 1,000,000 points and a
series of 1000 files of 4096 points. Prints the times (medians) and their
ratios to HyperSpy's.

    PYTHONPATH=build/python /usr/bin/python3 python/benchmarks/loading.py [--tool build/bin/quellix]
"""

import argparse
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import numpy as np

import quellix

HEADER = """#FORMAT      : EMSA/MAS Spectral Data File
#VERSION     : 1.0
#TITLE       : bench
#NPOINTS     : {n}
#NCOLUMNS    : 1
#XUNITS      : keV
#YUNITS      : counts
#DATATYPE    : Y
#XPERCHAN    : 0.01
#OFFSET      : 0.0
#SIGNALTYPE  : EDS
#BEAMKV-kV   : 200.0
#LIVETIME-s  : 100.0
#SPECTRUM    : Spectral Data Starts Here
"""


def write_emsa(path, counts):
    body = "\n".join(f"{c:.1f}" for c in counts)
    path.write_text(HEADER.format(n=len(counts)) + body + "\n#ENDOFDATA   : \n")


def median_time(call, repeats):
    times = []
    for _ in range(repeats):
        start = time.perf_counter()
        call()
        times.append(time.perf_counter() - start)
    return statistics.median(times)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--tool", default=str(Path(__file__).resolve().parents[2] / "build" /
                                              "bin" / "quellix"))
    parser.add_argument("--repeats", type=int, default=5)
    args = parser.parse_args()
    import hyperspy.api as hs

    rng = np.random.default_rng(1)
    with tempfile.TemporaryDirectory() as folder:
        folder = Path(folder)
        big = folder / "big.msa"
        write_emsa(big, rng.poisson(100.0, 1_000_000))
        series = folder / "series"
        series.mkdir()
        for i in range(1, 1001):
            write_emsa(series / f"s_{i}.msa", rng.poisson(100.0, 4096))
        out = folder / "out.dm4"
        quellix.version()  # the session opens outside the timings

        cases = {
            "read_emsa, 1,000,000 points": (
                lambda: quellix.read_emsa(big),
                lambda: subprocess.run([args.tool, "import", big, "-o", out], check=True,
                                       stderr=subprocess.DEVNULL),
                lambda: hs.load(big),
            ),
            "read_series, 1000 files x 4096 points": (
                lambda: quellix.read_series(series, "s_", "msa", 1, 1000, 1.0, "nm"),
                lambda: subprocess.run([args.tool, "profile", series, "s_", "msa", "1", "1000",
                                        "1", "nm", "-o", out], check=True,
                                       stderr=subprocess.DEVNULL),
                lambda: hs.stack([hs.load(series / f"s_{i}.msa") for i in range(1, 1001)],
                                 show_progressbar=False),
            ),
        }
        print(f"{'':40} {'Python':>10} {'tool':>10} {'HyperSpy':>10}   Python/HS  tool/HS")
        for name, (python, tool, hyperspy) in cases.items():
            repeats = args.repeats if "1000 files" not in name else max(1, args.repeats // 2)
            t = [median_time(c, repeats) for c in (python, tool, hyperspy)]
            print(f"{name:40} {t[0] * 1e3:8.1f}ms {t[1] * 1e3:8.1f}ms {t[2] * 1e3:8.1f}ms"
                  f"   {t[0] / t[2]:9.3f} {t[1] / t[2]:8.3f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
