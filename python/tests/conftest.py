"""Shared paths and the tool, whose results the package must equal."""

import contextlib
import json
import os
import subprocess
from pathlib import Path

import numpy as np
import pytest

import quellix
from postgres_server import postgres_server  # noqa: F401 (a fixture for every test)

HERE = Path(__file__).resolve().parent
REPO = HERE.parents[1]
FIXTURES = Path(os.environ.get("QUELLIX_FIXTURES", REPO.parent / "shared" / "fixtures"))
EXAMPLES = Path(os.environ.get("QUELLIX_EXAMPLES", REPO / "examples"))
TOOL = os.environ.get("QUELLIX_TOOL", str(REPO / "build" / "bin" / "quellix"))

# Without the shared fixtures the folder stands in for its files, so that
# every case that reads them is collected, and then skipped or failed.
EMSA_FIXTURES = sorted((FIXTURES / "emsa").glob("*.msa")) or [FIXTURES / "emsa"] * 2
NIOX_GOOD = EXAMPLES / "niox_good.msa"
NIOX_POOR = EXAMPLES / "niox_poor.msa"


def run_tool(*args, check=True):
    """The tool's standard output (text) for a command line."""
    result = subprocess.run([TOOL, *map(str, args)], capture_output=True, text=True)
    if check and result.returncode != 0:
        raise AssertionError(f"quellix {' '.join(map(str, args))}: {result.stderr}")
    return result


def tool_json(*args):
    return json.loads(run_tool(*args).stdout)


def json_data(image):
    """An image JSON's data in numpy order (dimension 0 last)."""
    sizes = [d["size"] for d in image["dimensions"]]
    # float() reads the non-finite values' texts too; 4-byte reals are
    # written in the shortest form that reads back to the 4-byte value.
    dtype = np.float32 if image["dataType"] == 2 else np.float64
    return np.array([float(v) for v in image["data"]]).astype(dtype).reshape(sizes[::-1])


@contextlib.contextmanager
def nothing_left_behind():
    """Asserts that the host holds the same references and locks after the
    block as before it."""
    host = quellix.session()
    before = host.live_references, host.held_locks
    yield host
    assert (host.live_references, host.held_locks) == before
    assert host._native.misuses == []


def pytest_configure(config):
    config.addinivalue_line("markers", "shared_fixtures: the test reads the shared fixtures")


def _reads_missing_fixtures(item):
    if item.get_closest_marker("shared_fixtures") is not None:
        return not FIXTURES.is_dir()
    params = getattr(getattr(item, "callspec", None), "params", {})
    paths = [p for v in params.values() for p in (v if isinstance(v, tuple) else (v,))
             if isinstance(p, Path)]
    return any(FIXTURES in p.parents and not p.is_file() for p in paths)


@pytest.fixture(autouse=True)
def _shared_fixtures(request):
    """As the C++ tests: a case that reads the shared fixtures and finds them
    missing is skipped on a developer's machine, and fails in CI, where a
    skip would hide that it never ran."""
    if _reads_missing_fixtures(request.node):
        what = f"the shared fixtures ({FIXTURES})"
        if os.environ.get("CI"):
            pytest.fail(f"{what} missing: CI runs every test that reads them")
        pytest.skip(f"{what} missing")


@pytest.fixture
def good():
    return quellix.load(NIOX_GOOD)
