#!/usr/bin/env python3
"""tools/check_layering.py against the project's own table, on scratch trees
that each hold one planted include (or one changed table line, or a folder
the table leaves out): the check must fail on each wrong one, naming the
file, and pass the right ones.

usage: layering_test.py SOURCE_DIR
"""

import os
import subprocess
import sys
import tempfile

# (including file, include line, the check passes)
CASES = [
    ("standalone/Host.cpp", '#include "host/DMHostInterface.h"', True),
    ("records/Results.cpp", '#include "niox/Evaluate.hpp"', True),
    ("niox/NiOx.cpp", '#include "host/Host.hpp"', True),
    ("plugin/MemorySize.cpp", "#include <sys/resource.h>", True),
    ("cli/main.cpp", '#include "history/QcHistory.hpp"', True),
    ("emsa/Reader.cpp", '#include "host/Host.hpp"', False),
    ("numeric/Fit.cpp", '#include "host/DMHostInterface.h"', False),
    ("parallel/Runner.hpp", '#include "emsa/Reader.hpp"', False),
    ("filter/Kernels.cpp", '#include "niox/Evaluate.hpp"', False),
    ("niox/Evaluate.cpp", '#include "import/TagTree.hpp"', False),
    ("niox/Evaluate.cpp", '#include "host/Host.hpp"', False),
    ("standalone/Host.cpp", '#include "host/Host.hpp"', False),
    ("standalone/Host.cpp", '#include "records/Results.hpp"', False),
    ("records/Results.cpp", '#include "niox/NiOx.hpp"', False),
    ("plots/Plot.cpp", '#include "cli/Tool.hpp"', False),
    ("history/Trend.cpp", '#include "python/native.hpp"', False),
    ("emsa/Reader.cpp", "#include <nlohmann/json.hpp>", False),
    ("plugin/Glue.cpp", "#include <dlfcn.h>", False),
]

# (table line to change, its replacement): each breaks a rule of the layers.
TABLE_CASES = [
    ("emsa         emsa/                   standard  numeric parallel",
     "emsa         emsa/                   standard  numeric parallel host"),
    ("filter       filter/                 standard  host host-c numeric parallel",
     "filter       filter/                 standard  host host-c numeric parallel niox"),
    ("standalone   standalone/             any       host-c numeric parallel",
     "standalone   standalone/             any       host-c host numeric parallel"),
    ("records      records/                any       standalone host-c numeric parallel niox",
     "records      records/                any       standalone host-c numeric parallel niox-driver"),
]


def run_check(source_dir, root):
    return subprocess.run([sys.executable, os.path.join(source_dir, "tools", "check_layering.py"),
                           root], capture_output=True, text=True)


def tree(root, table, files):
    os.makedirs(os.path.join(root, "cmake"))
    with open(os.path.join(root, "cmake", "layers.txt"), "w", encoding="utf-8") as f:
        f.write(table)
    for path, text in files.items():
        full = os.path.join(root, path)
        os.makedirs(os.path.dirname(full), exist_ok=True)
        with open(full, "w", encoding="utf-8") as f:
            f.write(text)


def main():
    source_dir = os.path.abspath(sys.argv[1])
    with open(os.path.join(source_dir, "cmake", "layers.txt"), encoding="utf-8") as f:
        table = f.read()
    failures = []
    with tempfile.TemporaryDirectory() as scratch:
        for number, (path, include, passes) in enumerate(CASES):
            root = os.path.join(scratch, f"case{number}")
            files = {path: include + "\n"}
            quoted = include.split('"')
            if len(quoted) == 3:  # the header it names exists in the tree
                files.setdefault(quoted[1], "#pragma once\n")
            tree(root, table, files)
            result = run_check(source_dir, root)
            if (result.returncode == 0) != passes:
                failures.append(f"{path} with {include}: the check "
                                f"{'failed' if passes else 'passed'}:\n{result.stdout}")
            elif not passes and f"{path}:1:" not in result.stdout:
                failures.append(f"{path} with {include}: the fault does not name the file:\n"
                                f"{result.stdout}")
        for number, (line, changed) in enumerate(TABLE_CASES):
            if line not in table:
                failures.append(f"the table has no line {line!r} to change")
                continue
            root = os.path.join(scratch, f"table{number}")
            tree(root, table.replace(line, changed), {})
            result = run_check(source_dir, root)
            if result.returncode == 0 or "table:" not in result.stdout:
                failures.append(f"the table with {changed!r} passed:\n{result.stdout}")
        # A folder of sources the table leaves out.
        root = os.path.join(scratch, "unlisted")
        tree(root, table, {"widgets/Widget.cpp": "#include <vector>\n"})
        result = run_check(source_dir, root)
        if result.returncode == 0 or "widgets/ holds sources" not in result.stdout:
            failures.append(f"a folder the table leaves out passed:\n{result.stdout}")
    for failure in failures:
        print(failure)
    print(f"layering_test: {len(failures)} of {len(CASES) + len(TABLE_CASES) + 1} cases wrong")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
