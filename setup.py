"""The native part of the package quellix, built by the project's CMake.

The version is CMake's project version, read from CMakeLists.txt; the
build writes it into the package as quellix._version too.
"""

import os
import re
import shutil
import subprocess
import sys
from pathlib import Path

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

ROOT = Path(__file__).resolve().parent
# Only what the package holds: its native part, the module beside it and
# the version file.
TARGET = "quellix_python"


def project_version():
    text = (ROOT / "CMakeLists.txt").read_text()
    found = re.search(r"^project\(\s*Quellix\s+VERSION\s+([0-9.]+)", text, re.MULTILINE)
    if not found:
        raise RuntimeError("CMakeLists.txt: no project(Quellix VERSION ...) found")
    return found.group(1)


class CMakeBuild(build_ext):
    """Configures and builds the project for the installing interpreter, and
    copies the package's built files beside its Python modules."""

    def build_extension(self, ext):
        build = Path(self.build_temp).resolve() / "cmake"
        build.mkdir(parents=True, exist_ok=True)
        generator = ["-G", "Ninja"] if shutil.which("ninja") else []
        subprocess.run(["cmake", "-S", str(ROOT), "-B", str(build), *generator,
                        "-DCMAKE_BUILD_TYPE=Release", f"-DPython3_EXECUTABLE={sys.executable}",
                        "-DQUELLIX_PYTHON=ON", "-DQUELLIX_TESTS=OFF", "-DQUELLIX_BENCH=OFF",
                        "-DQUELLIX_FUZZ=OFF"], check=True)
        # The CPUs the build may run on, at most 4 (a shared machine's share).
        jobs = os.environ.get("CMAKE_BUILD_PARALLEL_LEVEL") or \
            str(min(4, len(os.sched_getaffinity(0))))
        subprocess.run(["cmake", "--build", str(build), "--target", TARGET, "-j", jobs],
                       check=True)
        built = build / "python" / "quellix"
        if not (built / "libDMQuellix.so").is_file():
            raise RuntimeError(f"CMake built no package in {built}: is pybind11-dev there for "
                               f"{sys.executable}? (bash tools/setup.sh python)")
        target = Path(self.get_ext_fullpath(ext.name)).parent
        target.mkdir(parents=True, exist_ok=True)
        for name in ["libDMQuellix.so", "_version.py",
                     *(p.name for p in built.glob("_native*.so"))]:
            shutil.copy2(built / name, target / name)


# setuptools' build folder, the CMake build's with it: by default inside
# the source's build/ (ignored by git), or QUELLIX_PIP_BUILD_DIR (the wheel
# test's); kept, so that the next build makes only what changed.
BUILD_BASE = os.environ.get("QUELLIX_PIP_BUILD_DIR") or str(ROOT / "build" / "pip")
Path(BUILD_BASE).mkdir(parents=True, exist_ok=True)

setup(version=project_version(),
      options={"build": {"build_base": BUILD_BASE}, "egg_info": {"egg_base": BUILD_BASE}},
      ext_modules=[Extension("quellix._native", sources=[])],
      cmdclass={"build_ext": CMakeBuild})
