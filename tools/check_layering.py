#!/usr/bin/env python3
"""Fails when a source file includes a folder its layer may not use.

The layers are the rows of the README's layout table, lowest first. A
folder may include its own row and the rows before it, except that
import/, filter/ and niox/ never include each other. The module's folders
(host/ to plugin/) include, besides each other, the C++ standard library
and the operating system's headers of the memory query alone.

usage: check_layering.py SOURCE_DIR
"""

import os
import re
import sys

SIBLINGS = {"import", "filter", "niox"}
MODULE_FIRST, MODULE_LAST = "host", "plugin"
SOURCE_SUFFIXES = (".cpp", ".hpp", ".h", ".c")
# Folders the layout table does not list, each on the row of the folder
# named: the runner, like numeric/, uses the standard library alone.
BESIDE = {"parallel": "numeric"}

STANDARD_HEADERS = set("""
algorithm any array atomic bitset cassert cctype cerrno cfenv cfloat charconv chrono cinttypes
climits clocale cmath codecvt complex condition_variable csetjmp csignal cstdarg cstddef cstdint
cstdio cstdlib cstring ctime cuchar cwchar cwctype deque exception execution filesystem
forward_list fstream functional future initializer_list iomanip ios iosfwd iostream istream
iterator limits list locale map memory memory_resource mutex new numeric optional ostream queue
random ratio regex scoped_allocator set shared_mutex sstream stack stdexcept streambuf string
string_view system_error thread tuple type_traits typeindex typeinfo unordered_map unordered_set
utility valarray variant vector stddef.h stdint.h
""".split())
# The memory query asks the operating system (plugin/MemorySize.cpp).
SYSTEM_HEADERS = {"windows.h", "sys/resource.h", "sys/sysinfo.h", "unistd.h"}

INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]')


def layers(readme):
    """Folder -> row of the layout table, counted from the lowest."""
    rank, row, inside, in_table = {}, 0, False, False
    with open(readme, encoding="utf-8") as f:
        for line in f:
            if line.startswith("## "):
                inside = line.strip() == "## Layout"
                continue
            if not inside:
                continue
            if not line.startswith("|"):
                if in_table:
                    break  # the section's first table is the layout table
                continue
            in_table = True
            if not line.startswith("| `"):
                continue
            first_cell = line.split("|")[1]
            for folder in re.findall(r"`([^`/]+)/`", first_cell):
                rank[folder] = row
            row += 1
    return rank


def top_folder(root, including_file, path):
    """The project folder an include resolves to, or None (a library's)."""
    candidates = [os.path.dirname(including_file), root, os.path.join(root, "tests")]
    for base in candidates:
        full = os.path.normpath(os.path.join(base, path))
        if os.path.isfile(full):
            relative = os.path.relpath(full, root)
            return relative.split(os.sep)[0]
    return None


def is_build_tree(path):
    return os.path.exists(os.path.join(path, "CMakeCache.txt"))


def main():
    root = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else ".")
    rank = layers(os.path.join(root, "README.md"))
    if MODULE_FIRST not in rank or MODULE_LAST not in rank:
        print("check_layering: README.md has no layout table with host/ and plugin/")
        return 1
    for folder, beside in BESIDE.items():
        if beside in rank:
            rank.setdefault(folder, rank[beside])
    module = {f for f, r in rank.items() if rank[MODULE_FIRST] <= r <= rank[MODULE_LAST]}
    failures = []
    for folder in sorted(rank):
        for directory, subdirectories, files in os.walk(os.path.join(root, folder)):
            subdirectories[:] = [d for d in subdirectories
                                 if not is_build_tree(os.path.join(directory, d))]
            for name in sorted(files):
                if not name.endswith(SOURCE_SUFFIXES):
                    continue
                path = os.path.join(directory, name)
                shown = os.path.relpath(path, root)
                with open(path, encoding="utf-8", errors="replace") as f:
                    for number, line in enumerate(f, 1):
                        match = INCLUDE.match(line)
                        if not match:
                            continue
                        kind, included = match.groups()
                        where = f"{shown}:{number}: {folder}/ includes {included}"
                        target = top_folder(root, path, included) if kind == '"' else None
                        if target is None:
                            if folder in module and included not in STANDARD_HEADERS \
                                    and included not in SYSTEM_HEADERS:
                                failures.append(where + ", not a standard library header")
                            continue
                        if target not in rank or target == folder:
                            continue
                        if rank[target] > rank[folder]:
                            failures.append(f"{where}, a folder above it ({target}/)")
                        elif folder in SIBLINGS and target in SIBLINGS:
                            failures.append(f"{where}: import/, filter/ and niox/ never "
                                            "use each other")
    for failure in failures:
        print(failure)
    if failures:
        print(f"check_layering: {len(failures)} include(s) break the layout table's layers "
              "(README.md, Layout)")
        return 1
    print(f"check_layering: the includes of {len(rank)} folders keep to their layers")
    return 0


if __name__ == "__main__":
    sys.exit(main())
