"""The throwaway server the history's PostgreSQL tests run against."""

import os
import signal
import subprocess
import sys
import time
from pathlib import Path

from postgres_server import need_postgres

HERE = Path(__file__).resolve().parent


def test_runs_sql_and_keeps_a_table_across_an_immediate_stop(postgres_server):
    assert postgres_server.psql("SELECT 1") == "1\n"
    recorder = postgres_server.psql_at(postgres_server.password_uri,
                                       "CREATE SCHEMA quellix; SELECT current_user")
    assert (recorder.returncode, recorder.stdout) == (0, "recorder\n"), recorder.stderr
    wrong = postgres_server.password_uri.replace(postgres_server.password, "s3cret-Pa56")
    refused = postgres_server.psql_at(wrong, "SELECT 1")
    assert refused.returncode != 0 and "password authentication failed" in refused.stderr
    postgres_server.psql("CREATE TABLE kept (x int); INSERT INTO kept VALUES (1), (2)")
    postgres_server.stop_immediately()
    assert postgres_server.postmaster_pid() == 0
    postgres_server.start()
    assert postgres_server.psql("SELECT sum(x) FROM kept") == "3\n"


def _alive(pid):
    """Running, and no zombie waiting to be reaped."""
    try:
        os.kill(pid, 0)
        stat = Path(f"/proc/{pid}/stat").read_text()
    except (ProcessLookupError, FileNotFoundError):
        return False
    return stat[stat.rfind(")") + 2] != "Z"


def test_a_killed_test_process_leaves_no_server_nor_folder():
    need_postgres()
    child = subprocess.Popen(
        [sys.executable, "-c",
         "import sys, time; from postgres_server import PostgresServer; s = PostgresServer(); "
         "print(s.postmaster_pid(), s.socket_folder, flush=True); time.sleep(600)"],
        cwd=HERE, env={**os.environ, "PYTHONPATH": str(HERE)}, stdout=subprocess.PIPE, text=True)
    said = child.stdout.readline().split()
    child.send_signal(signal.SIGKILL)
    child.wait()
    child.stdout.close()
    assert len(said) == 2, "the child started no server"
    postmaster, folder = int(said[0]), said[1]
    assert postmaster > 0
    # A generous bound: the guard's stop waits for the server's processes.
    deadline = time.monotonic() + 60
    while (_alive(postmaster) or os.path.exists(folder)) and time.monotonic() < deadline:
        time.sleep(0.02)
    assert not _alive(postmaster) and not os.path.exists(folder)
