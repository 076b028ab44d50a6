"""The package as a user installs it: a wheel built from the source with
pip, installed into a scratch virtual environment (with the system's
numpy), called from another folder, listed by pip and removed whole.

Usage: wheel_install.py SOURCE SCRATCH VERSION EXAMPLE
"""

import os
import shutil
import subprocess
import sys
from pathlib import Path

source, scratch, version, example = sys.argv[1:5]
scratch = Path(scratch)
venv = scratch / "venv"
python = str(venv / "bin" / "python")
shutil.rmtree(venv, ignore_errors=True)
shutil.rmtree(scratch / "dist", ignore_errors=True)


def run(*args, **kwargs):
    print("+", " ".join(map(str, args)), flush=True)
    return subprocess.run(list(map(str, args)), check=True, cwd=scratch, **kwargs)


def pip(*args, **kwargs):
    return run(python, "-m", "pip", "--disable-pip-version-check", "--no-input", *args,
               **kwargs)


run(sys.executable, "-m", "venv", "--system-site-packages", venv)
# The build folder stays between runs, so that only what changed is built.
env = dict(os.environ, QUELLIX_PIP_BUILD_DIR=str(scratch / "build"))
pip("wheel", "--no-build-isolation", "--no-deps", "-w", scratch / "dist", source, env=env)
wheels = list((scratch / "dist").glob("quellix-*.whl"))
assert len(wheels) == 1, wheels
assert wheels[0].name.startswith(f"quellix-{version}-"), wheels[0].name
pip("install", "--no-index", "--no-deps", wheels[0])

CALL = f"""
import pathlib, sys, quellix
assert quellix.__version__ == quellix.version() == {version!r}, quellix.__version__
assert pathlib.Path(quellix.__file__).is_relative_to(sys.prefix), quellix.__file__
result = quellix.niox(quellix.load({example!r}), "resolution")
assert result.report and result.results["energyResolution"]["fwhmNiKaMeasured_eV"] > 0, result.results
print("called")
"""
called = run(python, "-c", CALL, capture_output=True, text=True)
assert called.stdout == "called\n", called.stdout + called.stderr
shown = pip("show", "-f", "quellix", capture_output=True, text=True).stdout
assert f"Version: {version}" in shown and "libDMQuellix.so" in shown, shown
installed = Path(subprocess.run([python, "-c", "import quellix; print(quellix.__file__)"],
                                check=True, capture_output=True, text=True,
                                cwd=scratch).stdout.strip()).parent
pip("uninstall", "-y", "quellix")
assert not installed.exists(), sorted(installed.rglob("*"))
gone = subprocess.run([python, "-c", "import quellix"], cwd=scratch, capture_output=True)
assert gone.returncode != 0, "quellix still imports after pip uninstall"
print("wheel installed, called and removed")
