"""The cost of the package's calls beside the tool's and HyperSpy's own
loading of the same files, in one run: a file of 1,000,000 points and a
series of 1000 files of 4096 points. Prints the times (medians) and their
ratios to HyperSpy's, the tool on one thread and on --threads. HyperSpy is
timed twice: its load inside this process (imports done), and as a user
runs it, a whole `python3 -c "import hyperspy.api as hs; hs.load(...)"`
process, set beside the tool's whole processes (`quellix import FILE -o
x.dm4`, `quellix profile ... -o x.dm4`). Then the
tool's peak memory importing 10,000,000 points beside the 4-byte image
(each whole process's peak by the system's accounting, less that of
`quellix version` in the same run).

    PYTHONPATH=build/python /usr/bin/python3 python/benchmarks/loading.py [--tool build/bin/quellix]
"""

import argparse
import logging
import os
import resource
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


def child_peak_kib(command):
    """ru_maxrss of one child process that runs `command`, in KiB."""
    probe = ("import resource, subprocess, sys; subprocess.run(sys.argv[1:], check=True, "
             "stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL); "
             "print(resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss)")
    result = subprocess.run([sys.executable, "-c", probe, *map(str, command)], check=True,
                            capture_output=True, text=True)
    return int(result.stdout)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--tool", default=str(Path(__file__).resolve().parents[2] / "build" /
                                              "bin" / "quellix"))
    parser.add_argument("--repeats", type=int, default=5)
    parser.add_argument("--threads", type=int, default=8,
                        help="the tool's threads beside one (quellix --threads)")
    args = parser.parse_args()
    import hyperspy.api as hs
    # Its warning for every file it loads says nothing about the timings.
    logging.getLogger("hyperspy").setLevel(logging.ERROR)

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

        def hyperspy_process(code):
            return lambda: subprocess.run([sys.executable, "-c",
                                           "import hyperspy.api as hs\n" + code],
                                          check=True, stdout=subprocess.DEVNULL,
                                          stderr=subprocess.DEVNULL)

        def tool(threads, *command):
            return lambda: subprocess.run([args.tool, "--threads", str(threads), *command],
                                          check=True, stderr=subprocess.DEVNULL)

        import_big = ["import", big, "-o", out]
        profile = ["profile", series, "s_", "msa", "1", "1000", "1", "nm", "-o", out]
        cases = {
            "read_emsa, 1,000,000 points": (
                lambda: quellix.read_emsa(big),
                tool(1, *import_big),
                tool(args.threads, *import_big),
                lambda: hs.load(big),
                hyperspy_process(f"hs.load({str(big)!r})"),
            ),
            "read_series, 1000 files x 4096 points": (
                lambda: quellix.read_series(series, "s_", "msa", 1, 1000, 1.0, "nm"),
                tool(1, *profile),
                tool(args.threads, *profile),
                lambda: hs.stack([hs.load(series / f"s_{i}.msa") for i in range(1, 1001)],
                                 show_progressbar=False),
                hyperspy_process(f"hs.stack([hs.load({str(series)!r} + f'/s_{{i}}.msa') "
                                 "for i in range(1, 1001)], show_progressbar=False)"),
            ),
        }
        n = args.threads
        print(f"tool on 1 and {n} threads; {os.cpu_count()} cores; "
              f"affinity {len(os.sched_getaffinity(0))} cores; load {os.getloadavg()[0]:.1f}")
        print("Python: the package's call in this process; tool: whole `quellix` processes; "
              "HS in: HyperSpy's load in this process; HS proc: a whole python3 process that "
              "imports HyperSpy and loads")
        print(f"{'':40} {'Python':>10} {'tool 1':>10} {f'tool {n}':>10} {'HS in':>10}"
              f" {'HS proc':>10}   HSin/Python  HSin/tool1  HSin/tool{n}"
              f"  HSproc/tool1  HSproc/tool{n}")
        for name, calls in cases.items():
            repeats = args.repeats if "1000 files" not in name else max(1, args.repeats // 2)
            t = [median_time(c, repeats) for c in calls]
            print(f"{name:40} " + " ".join(f"{x * 1e3:8.1f}ms" for x in t) +
                  f"   {t[3] / t[0]:11.1f} {t[3] / t[1]:11.1f} {t[3] / t[2]:11.1f}"
                  f"  {t[4] / t[1]:12.1f} {t[4] / t[2]:12.1f}")

        huge = folder / "huge.msa"
        write_emsa(huge, rng.poisson(100.0, 10_000_000))
        base = child_peak_kib([args.tool, "version"])
        image_mib = 10_000_000 * 4 / 2**20
        for threads in (1, n):
            for target in ("out.dm4", "out.csv"):
                peak = child_peak_kib([args.tool, "--threads", threads, "import", huge, "-o",
                                       folder / target]) - base
                print(f"import of 10,000,000 points -o {target}, {threads} threads: peak "
                      f"{peak / 1024:.1f} MiB over `quellix version`, {peak / 1024 / image_mib:.2f}"
                      f" x the {image_mib:.1f} MiB image")
    return 0


if __name__ == "__main__":
    sys.exit(main())
