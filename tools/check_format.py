#!/usr/bin/env python3
"""Fails when a C or C++ source of the project is not as clang-format makes it.

The style is the repository's .clang-format as clang-format 14 applies it
(other major versions lay some constructs out differently). Build trees
inside the source tree are skipped.

usage: check_format.py SOURCE_DIR CLANG_FORMAT
"""

import os
import re
import subprocess
import sys

FOLDERS = ["host", "numeric", "parallel", "emsa", "import", "filter", "niox", "plugin",
           "standalone", "cli", "python", "tests", "bench", "fuzz"]
SOURCE_SUFFIXES = (".cpp", ".hpp", ".h", ".c")
STYLE_MAJOR = 14
BATCH = 50


def sources(root):
    for folder in FOLDERS:
        for directory, subdirectories, files in os.walk(os.path.join(root, folder)):
            subdirectories[:] = sorted(
                d for d in subdirectories
                if not os.path.exists(os.path.join(directory, d, "CMakeCache.txt")))
            for name in sorted(files):
                if name.endswith(SOURCE_SUFFIXES):
                    yield os.path.join(directory, name)


def main():
    if len(sys.argv) != 3:
        print(__doc__.strip().splitlines()[-1])
        return 2
    root, clang_format = os.path.abspath(sys.argv[1]), sys.argv[2]
    try:
        version = subprocess.run([clang_format, "--version"], capture_output=True, text=True,
                                 check=True).stdout
    except (OSError, subprocess.CalledProcessError):
        print(f"check_format: cannot run '{clang_format}'; install clang-format "
              f"{STYLE_MAJOR} (bash tools/setup.sh)")
        return 1
    major = re.search(r"version (\d+)", version)
    if not major or int(major.group(1)) != STYLE_MAJOR:
        print(f"check_format: {clang_format} is not clang-format {STYLE_MAJOR}: "
              f"{version.strip()}")
        return 1
    files = list(sources(root))
    failed = set()
    for first in range(0, len(files), BATCH):
        batch = files[first:first + BATCH]
        run = subprocess.run([clang_format, "--dry-run", "--Werror", *batch], cwd=root,
                             capture_output=True, text=True)
        if run.returncode != 0:
            sys.stdout.write(run.stderr)
            failed.update(f for f in batch if f in run.stderr)
    if failed:
        print(f"check_format: {len(failed)} of {len(files)} files differ from clang-format "
              f"{STYLE_MAJOR}'s layout; format them with {clang_format} -i FILE")
        for f in sorted(failed):
            print("  " + os.path.relpath(f, root))
        return 1
    print(f"check_format: {len(files)} files as clang-format {STYLE_MAJOR} lays them out")
    return 0


if __name__ == "__main__":
    sys.exit(main())
