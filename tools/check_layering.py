#!/usr/bin/env python3
"""Fails when a source file includes what its layer may not use.

The layers are the table cmake/layers.txt, kept with the build: each unit
(a folder, or some files of one) names the units it may include and which
headers from outside the project it may. Before the sources, the table
itself is held to the rules it exists for: emsa/, numeric/ and parallel/
use nothing of host/; import/, filter/ and niox/ never use each other; the
stand-alone side uses host/'s C header alone of host/, and the data side
niox/'s analyses, never its host driver; nothing uses cli/ or python/. A
folder of sources the table does not name fails too.

usage: check_layering.py SOURCE_DIR [TABLE]   (TABLE: SOURCE_DIR/cmake/layers.txt)
"""

import os
import re
import sys

SOURCE_SUFFIXES = (".cpp", ".hpp", ".h", ".c")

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
MEMORY_QUERY_HEADERS = {"windows.h", "sys/resource.h", "sys/sysinfo.h", "unistd.h"}
OUTSIDE_KINDS = {"standard", "memory", "any"}

INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]')


class Unit:
    def __init__(self, name, files, outside, uses, line):
        self.name, self.files, self.outside, self.uses, self.line = name, files, outside, uses, line


def read_table(path):
    """The units in the table's order; raises ValueError naming a bad line."""
    units = []
    with open(path, encoding="utf-8") as f:
        for number, text in enumerate(f, 1):
            text = text.split("#", 1)[0].split()
            if not text:
                continue
            if len(text) < 4 or text[2] not in OUTSIDE_KINDS:
                raise ValueError(f"{path}:{number}: expected UNIT FILES OUTSIDE USES..., "
                                 f"OUTSIDE one of {', '.join(sorted(OUTSIDE_KINDS))}")
            uses = [] if text[3:] == ["-"] else text[3:]
            units.append(Unit(text[0], text[1], text[2], uses, number))
    names = {u.name for u in units}
    for u in units:
        for used in u.uses:
            if "/" not in used and used != "*" and used not in names:
                raise ValueError(f"{path}:{u.line}: {u.name} uses {used}, which is no unit")
    return units


def unit_of(units, relative):
    """The unit of the longest FILES prefix of a path relative to the root, or None."""
    best = None
    for u in units:
        if relative.startswith(u.files) and (best is None or len(u.files) > len(best.files)):
            best = u
    return best


def may_use(unit, target_unit, relative):
    if target_unit is unit or unit.uses == ["*"]:
        return True
    return any(used == target_unit.name or ("/" in used and relative.startswith(used))
               for used in unit.uses)


def table_faults(units):
    """Where the table breaks the layering it is there to keep."""
    by_name = {u.name: u for u in units}
    folder = {u.name: u.files.split("/", 1)[0] for u in units}

    def reach(name, seen=None):
        seen = set() if seen is None else seen
        for used in by_name[name].uses:
            if used in by_name and used not in seen:
                seen.add(used)
                reach(used, seen)
        return seen

    faults = []

    def forbid(name, rule, bad):
        if name not in by_name:
            return
        for used in sorted(reach(name)):
            if bad(used):
                faults.append(f"table: {name} reaches {used}, but {rule}")

    host_side = {n for n in by_name if folder[n] == "host" and n != "host-c"}
    for bottom in ("emsa", "numeric", "parallel"):
        forbid(bottom, f"{bottom}/ uses nothing of host/",
               lambda used: folder[used] == "host")
    siblings = {"import", "filter", "niox"}
    for name in by_name:
        if folder[name] in siblings:
            forbid(name, "import/, filter/ and niox/ never use each other",
                   lambda used, own=folder[name]: folder[used] in siblings and folder[used] != own)
    for name in ("standalone", "records", "plots", "history", "cli", "python"):
        forbid(name, "the stand-alone side uses host/'s C header alone of host/",
               lambda used: used in host_side)
        forbid(name, "the stand-alone side and the data side link niox/'s analyses only",
               lambda used: used in {"niox-driver", "plugin", "import", "filter"})
    for name in by_name:
        for top in ("cli", "python"):
            if top != name and top in by_name[name].uses:
                faults.append(f"table: {name} uses {top}, but cli/ and python/ sit on top")
    return faults


def resolve(root, including_file, path):
    """The project file an include names, relative to the root, or None."""
    candidates = [os.path.dirname(including_file), root, os.path.join(root, "tests")]
    for base in candidates:
        full = os.path.normpath(os.path.join(base, path))
        if os.path.isfile(full):
            return os.path.relpath(full, root).replace(os.sep, "/")
    return None


def outside_allowed(unit, header):
    if unit.outside == "any":
        return True
    if header in STANDARD_HEADERS:
        return True
    return unit.outside == "memory" and header in MEMORY_QUERY_HEADERS


def is_build_tree(path):
    return os.path.exists(os.path.join(path, "CMakeCache.txt"))


def has_sources(folder):
    for directory, subdirectories, files in os.walk(folder):
        subdirectories[:] = [d for d in subdirectories
                             if not is_build_tree(os.path.join(directory, d))]
        if any(name.endswith(SOURCE_SUFFIXES) for name in files):
            return True
    return False


def unlisted_folders(root, units):
    """Folders of sources that no unit of the table takes in."""
    listed = {u.files.split("/", 1)[0] for u in units}
    faults = []
    for name in sorted(os.listdir(root)):
        path = os.path.join(root, name)
        if name.startswith(".") or name in listed or not os.path.isdir(path) \
                or is_build_tree(path):
            continue
        if has_sources(path):
            faults.append(f"{name}/ holds sources, but no unit of the table takes them in")
    return faults


def source_faults(root, units):
    faults = []
    folders = sorted({u.files.split("/", 1)[0] for u in units})
    for folder in folders:
        for directory, subdirectories, files in os.walk(os.path.join(root, folder)):
            subdirectories[:] = sorted(d for d in subdirectories
                                       if not is_build_tree(os.path.join(directory, d)))
            for name in sorted(files):
                if not name.endswith(SOURCE_SUFFIXES):
                    continue
                path = os.path.join(directory, name)
                shown = os.path.relpath(path, root).replace(os.sep, "/")
                unit = unit_of(units, shown)
                if unit is None:
                    continue
                with open(path, encoding="utf-8", errors="replace") as f:
                    for number, line in enumerate(f, 1):
                        match = INCLUDE.match(line)
                        if not match:
                            continue
                        kind, included = match.groups()
                        where = f"{shown}:{number}: {unit.name} includes {included}"
                        target = resolve(root, path, included) if kind == '"' else None
                        target_unit = unit_of(units, target) if target else None
                        if target is None:
                            if not outside_allowed(unit, included):
                                allowed = ("the standard library's" if unit.outside == "standard"
                                           else "the standard library's and the memory query's")
                                faults.append(f"{where}, not one of {allowed} headers")
                        elif target_unit is not None and not may_use(unit, target_unit, target):
                            faults.append(f"{where}, of {target_unit.name}, which "
                                          f"{unit.name} may not use (cmake/layers.txt)")
    return faults


def main():
    root = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else ".")
    table = sys.argv[2] if len(sys.argv) > 2 else os.path.join(root, "cmake", "layers.txt")
    try:
        units = read_table(table)
    except (OSError, ValueError) as e:
        print(f"check_layering: {e}")
        return 1
    faults = table_faults(units) + unlisted_folders(root, units) + source_faults(root, units)
    for fault in faults:
        print(fault)
    if faults:
        print(f"check_layering: {len(faults)} fault(s) against the layers of {table}")
        return 1
    print(f"check_layering: the includes of {len(units)} units keep to their layers")
    return 0


if __name__ == "__main__":
    sys.exit(main())
