"""Sessions and Python threads: a call inside the module keeps its module
loaded, and standard output ends where it was."""

import os
import re
import subprocess
import sys
import textwrap

import pytest

from conftest import NIOX_GOOD

# Each runs in a process of its own, as a crash of the interpreter is the
# fault to catch. The series' missing second file gives the sink a line
# while the module is inside Quellix_EMSAstoDMLP.
IN_A_SINK = {
    "close() from the sink": """
        def act():
            session.close()
        expected = RuntimeError
    """,
    "a new Session() from the sink": """
        def act():
            quellix.Session()
        expected = RuntimeError
    """,
    "a call from the sink": """
        def act():
            quellix.version()
        expected = RuntimeError
    """,
    "close() from another thread": """
        closer = None
        def act():
            global closer
            closer = threading.Thread(target=session.close)
            closer.start()
            time.sleep(0.3)  # the closer runs; the call must still be inside the module
            assert closer.is_alive() and not session.closed
        expected = None
    """,
}

SCRIPT = """
import sys, threading, time
import quellix
folder = sys.argv[1]
{case}
outcomes = []
def sink(text):
    if outcomes:
        return
    try:
        act()
        outcomes.append(None)
    except Exception as e:
        outcomes.append(e)
session = quellix.Session(result_sink=sink)
profile = session.read_series(folder, "s_", "msa", 1, 2, 1.0, "nm")
assert profile.data.shape[0] == 2
assert len(outcomes) == 1, outcomes
assert (None if outcomes[0] is None else type(outcomes[0])) is expected, outcomes
if closer is not None:
    closer.join()
    assert session.closed
else:
    assert not session.closed and quellix.version()
    if expected is not None:
        assert "inside" in str(outcomes[0]) or "close it first" in str(outcomes[0]), outcomes
print("done")
"""


@pytest.mark.parametrize("case", IN_A_SINK)
def test_a_session_is_never_closed_under_a_running_call(case, tmp_path):
    (tmp_path / "s_1.msa").write_bytes(NIOX_GOOD.read_bytes())
    code = "closer = None\n" + textwrap.dedent(IN_A_SINK[case])
    script = SCRIPT.format(case=code)
    run = subprocess.run([sys.executable, "-c", script, str(tmp_path)], capture_output=True,
                         text=True, timeout=120, env=os.environ)
    assert (run.returncode, run.stdout) == (0, "done\n"), run.stderr


# print() as a user's program makes it, to the process's real standard
# output (pytest's capture would write around file descriptor 1). Missing
# files give each call many lines for the sink, and the first file a
# diagnostic record for the log, both of which run Python code, where
# another thread may take over. Standard output stays where it is.
THREADS_SCRIPT = """
import logging, sys, threading
import numpy as np
import quellix
records = []
class Keep(logging.Handler):
    def emit(self, record):
        records.append(record.getMessage())
logging.getLogger("quellix").addHandler(Keep())
logging.getLogger("quellix").setLevel(logging.DEBUG)
series = (sys.argv[1], "s_", "msa", 1, 30, 1.0, "nm")
expected = quellix.read_series(*series).data
sys.setswitchinterval(1e-5)
failed = []
def work(i):
    try:
        for k in range(4):
            np.testing.assert_array_equal(quellix.read_series(*series).data, expected)
            print(f"thread {i} call {k}")
    except BaseException:
        failed.append(i)
        raise
threads = [threading.Thread(target=work, args=(i,)) for i in range(16)]
for t in threads:
    t.start()
for t in threads:
    t.join()
print(f"{len(records)} diagnostic records")
print("after")
sys.exit(1 if failed else 0)
"""


def test_standard_output_is_where_it_was_after_calls_on_many_threads(tmp_path):
    (tmp_path / "s_1.msa").write_bytes(NIOX_GOOD.read_bytes())
    run = subprocess.run([sys.executable, "-c", THREADS_SCRIPT, str(tmp_path)],
                         capture_output=True, text=True, timeout=300)
    assert run.returncode == 0, run.stderr
    assert run.stdout.endswith("after\n") and "after" not in run.stderr
    # print() writes a line and its end apart: lines of threads may mix.
    lines = re.findall(r"thread \d+ call \d", run.stdout)
    assert sorted(lines) == sorted(f"thread {i} call {k}" for i in range(16) for k in range(4))
    # Each call's diagnostic line, in the log and on neither stream.
    assert "\n65 diagnostic records\n" in run.stdout
    assert "nPerfectLine" not in run.stdout + run.stderr
