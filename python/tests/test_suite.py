"""The suite without the shared fixtures, as the C++ tests: their cases
skipped on a developer's machine, failed in CI."""

import os
import subprocess
import sys
from pathlib import Path

import pytest

import quellix

HERE = Path(__file__).resolve().parent


@pytest.mark.parametrize("ci, status, says", [("", 0, "skipped"),
                                               ("1", 1, "CI runs every test that reads them")])
def test_missing_shared_fixtures_skip_locally_and_fail_in_ci(tmp_path, ci, status, says):
    env = dict(os.environ, QUELLIX_FIXTURES=str(tmp_path / "missing"), CI=ci,
               PYTHONPATH=str(Path(quellix.__file__).parents[1]))
    run = subprocess.run([sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider",
                          "-k", "not niox", str(HERE / "test_calls.py"),
                          str(HERE / "test_spectrum.py")],
                         capture_output=True, text=True, env=env, timeout=300, cwd=tmp_path)
    assert run.returncode == status and says in run.stdout, run.stdout + run.stderr
    assert "passed" in run.stdout  # the cases on the project's own files still ran
