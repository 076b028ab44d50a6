"""quellix.qc.History on a PostgreSQL server the tests start: the same rows,
tables, checks and charts as a file's, copies both ways, and the address's
password in no message."""

import pytest

import quellix
from conftest import NIOX_GOOD, NIOX_POOR, run_tool
from postgres_server import PostgresServer, need_postgres


@pytest.fixture(scope="module")
def server():
    need_postgres()
    with PostgresServer() as started:
        yield started


@pytest.fixture
def database(server, request):
    """A database of the test's own, by name."""
    name = request.node.name.lower()
    server.fresh_database(name)
    return name


def without_recorded(rows):
    return [{k: v for k, v in r.items() if k != "recorded"} for r in rows]


def record_both_ways(history):
    good = quellix.niox(quellix.load(NIOX_GOOD), thickness_nm=50)
    assert history.record(good, detector="SDD-1", operator="ann") == 1
    assert history.record(good, detector="SDD-1", operator="ann") == 0  # its identity is there
    run_tool("niox", NIOX_POOR, "--all", "--thickness", 50, "--record", history._path.decode(),
             "--detector", "SDD-2")


def test_a_server_history_is_a_files(server, database, tmp_path):
    on_server = quellix.qc.History(server.uri_of(database))
    in_file = quellix.qc.History(tmp_path / "qc.sqlite")
    for history in (on_server, in_file):
        record_both_ways(history)
    assert without_recorded(on_server.rows()) == without_recorded(in_file.rows())
    assert [r["name"] for r in on_server.rows(detector="SDD-2")] == ["niox_poor"]
    limits = ["fwhmMnKaFano_eV <= 150"]
    assert on_server.check(limits).failures == in_file.check(limits).failures
    assert not on_server.check(limits).passed
    on_server.retire(2, "wrong film")
    in_file.retire(2, "wrong film")
    assert [r["name"] for r in on_server.rows()] == ["niox_good"]
    retired = [r["retired"]["reason"] for r in on_server.rows(with_retired=True) if r["retired"]]
    assert retired == ["wrong film"]

    # Copies, retired rows and recording times kept; again, nothing added.
    back = tmp_path / "back.sqlite"
    assert on_server.copy_to(back) == (2, 0)
    assert on_server.copy_to(quellix.qc.History(back)) == (0, 2)
    assert quellix.qc.History(back).rows(with_retired=True) == on_server.rows(with_retired=True)


def test_the_password_is_in_no_message(server, database):
    history = quellix.qc.History(server.password_uri_of(database))
    assert server.password not in history.path and server.password not in repr(history)
    history.record(quellix.niox(quellix.load(NIOX_GOOD), thickness_nm=50), detector="SDD-1")
    assert len(history.rows()) == 1
    wrong = quellix.qc.History(history._path.decode().replace(server.password, "wrong"))
    with pytest.raises(quellix.qc.HistoryError) as refused:
        wrong.rows()
    assert "cannot reach the QC history" in str(refused.value)
    assert "wrong" not in str(refused.value)
