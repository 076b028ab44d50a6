"""Shared paths and the tool, whose results the package must equal."""

import contextlib
import json
import os
import subprocess
from pathlib import Path

import numpy as np
import pytest

import quellix

HERE = Path(__file__).resolve().parent
REPO = HERE.parents[1]
FIXTURES = Path(os.environ.get("QUELLIX_FIXTURES", REPO.parent / "shared" / "fixtures"))
EXAMPLES = Path(os.environ.get("QUELLIX_EXAMPLES", REPO / "examples"))
TOOL = os.environ.get("QUELLIX_TOOL", str(REPO / "build" / "bin" / "quellix"))

EMSA_FIXTURES = sorted((FIXTURES / "emsa").glob("*.msa"))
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


@pytest.fixture
def good():
    return quellix.load(NIOX_GOOD)
