"""The module runs without the interpreter's lock, on the threads a
session is given."""

import os
import sys
import threading
import time

import numpy as np
import pytest

import quellix
from conftest import NIOX_GOOD


@pytest.fixture
def series(tmp_path):
    data = NIOX_GOOD.read_bytes()
    for i in range(1, 401):
        (tmp_path / f"s_{i}.msa").write_bytes(data)
    return (tmp_path, "s_", "msa", 1, 400, 1.0, "nm")


def test_another_thread_goes_on_while_the_module_reads(series):
    quellix.read_series(*series)  # the session open, the files in the cache
    ticks = 0
    stop = threading.Event()

    def ticker():
        nonlocal ticks
        while not stop.is_set():
            ticks += 1
            time.sleep(0.0002)

    # With a long switch interval the ticker runs only where the calling
    # thread lets the lock go itself, never in the middle of a call that
    # keeps it.
    interval = sys.getswitchinterval()
    sys.setswitchinterval(30.0)
    thread = threading.Thread(target=ticker)
    thread.start()
    try:
        time.sleep(0.01)
        during = 0
        for _ in range(20):  # a loaded machine may not run the ticker in every call
            before = ticks
            quellix.read_series(*series)
            during += ticks - before
    finally:
        stop.set()
        sys.setswitchinterval(interval)
        thread.join()
    assert during > 0


def test_the_results_sink_runs_with_the_interpreter_while_other_threads_wait(tmp_path):
    # Missing files give the sink its lines while the module runs unlocked.
    (tmp_path / "s_1.msa").write_bytes(NIOX_GOOD.read_bytes())
    lines = []
    quellix.session().close()
    with quellix.Session(result_sink=lambda text: lines.append(
            (threading.get_ident(), text))) as session:
        profile = session.read_series(tmp_path, "s_", "msa", 1, 5, 1.0, "nm")
    assert profile.data.shape[0] == 5
    assert lines and {ident for ident, _ in lines} == {threading.get_ident()}
    assert all("s_" in text for _, text in lines)


def test_a_session_takes_its_threads_as_the_tool(series):
    quellix.session().close()
    with quellix.Session() as session:
        assert session.threads == len(os.sched_getaffinity(0))
        many = session.read_series(*series).data
    for threads in (1, 3):
        with quellix.Session(threads=threads) as session:
            assert session.threads == threads
            np.testing.assert_array_equal(session.read_series(*series).data, many)
    for threads, error in ((0, ValueError), (1025, ValueError), (2.0, TypeError),
                           (True, TypeError)):
        with pytest.raises(error, match="threads"):
            quellix.Session(threads=threads)
    assert quellix.session().threads == len(os.sched_getaffinity(0))
