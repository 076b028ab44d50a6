"""quellix.qc.History is the tool's QC history: what one records the other reads
with the same figures, and a limit judged by one is judged alike by the other."""

import datetime
import json
import math
import os
import re
import sqlite3
import subprocess
import sys

import pytest

import quellix
from conftest import NIOX_GOOD, NIOX_POOR, REPO, run_tool



def need_pandas():
    """pandas, which the package's tests expect (tools/setup.sh python): a
    missing one skips locally and fails under CI."""
    try:
        import pandas
    except ImportError:
        if os.environ.get("CI"):
            raise
        pytest.skip("pandas is not installed (bash tools/setup.sh python)")
    return pandas


def canonical(value):
    """Rows with NaN written as the tool writes it, so that equal rows compare
    equal."""
    if isinstance(value, dict):
        return {k: canonical(v) for k, v in value.items()}
    if isinstance(value, list):
        return [canonical(v) for v in value]
    if isinstance(value, float) and not math.isfinite(value):
        return "NaN" if math.isnan(value) else ("Infinity" if value > 0 else "-Infinity")
    return value


def tool_rows(db, *args):
    return json.loads(run_tool("qc", db, "--json", *args).stdout)


def dated(folder, source, date, time="10:15"):
    """A copy of `source` acquired at another date (DD-MMM-YYYY)."""
    text = re.sub(r"^#DATE .*$", f"#DATE        : {date}", source.read_text(), flags=re.M)
    text = re.sub(r"^#TIME .*$", f"#TIME        : {time}", text, flags=re.M)
    path = folder / f"{source.stem}_{date}_{time.replace(':', '')}.msa"
    path.write_text(text)
    return path


@pytest.fixture
def db(tmp_path):
    return tmp_path / "qc.sqlite"


def test_rows_recorded_here_are_the_tools_and_the_tools_are_read_here(db):
    history = quellix.qc.History(db)
    good = quellix.niox(quellix.load(NIOX_GOOD), thickness_nm=100)
    assert history.record(good, detector="SDD-1", microscope="TEM-A", operator="ann",
                          note="after the bake-out") == 1
    run_tool("niox", NIOX_POOR, "--all", "--thickness", 100, "--record", db, "--detector",
             "SDD-2", "--operator", "bob")

    rows = history.rows()
    assert [r["name"] for r in rows] == ["niox_good", "niox_poor"]  # acquisition order
    assert canonical(rows) == tool_rows(db)
    assert [(r["detector"], r["microscope"], r["operator"], r["note"]) for r in rows] == [
        ("SDD-1", "TEM-A", "ann", "after the bake-out"), ("SDD-2", None, "bob", None)]
    # The figures are the evaluation's own, both ways round.
    [tool_poor] = json.loads(
        run_tool("niox", NIOX_POOR, "--all", "--thickness", 100, "--json").stdout)
    for analysis in ("energyResolution", "inverseHoleCount", "fioriPB", "totalPB",
                     "solidAngle", "calibration", "lowEnergy"):
        # The history keeps the figures, not the calibration's peak list.
        kept = rows[0][analysis].keys()
        assert len(kept) > 1, analysis
        assert canonical(rows[0][analysis]) == {k: canonical(good.results[analysis][k])
                                                for k in kept}, analysis
        assert canonical(rows[1][analysis]) == {k: tool_poor[analysis][k] for k in kept}
    assert "niox_good  " in run_tool("qc", db).stdout


def test_a_call_is_one_transaction_and_a_repeat_adds_nothing(db, tmp_path, capsys):
    history = quellix.qc.History(db)
    results = [quellix.niox(quellix.load(p), thickness_nm=100) for p in (NIOX_GOOD, NIOX_POOR)]
    assert history.record(results) == 2
    assert "recorded without a detector" in capsys.readouterr().err
    assert history.record(results[0]) == 0
    first = history.rows()[0]["id"]
    assert capsys.readouterr().err == (f"note: {NIOX_GOOD}: already recorded as evaluation "
                                       f"{first}\n")
    run_tool("niox", NIOX_GOOD, "--all", "--thickness", 100, "--record", db)
    assert len(history.rows()) == 2 == len(tool_rows(db))
    # A mended date, or another detector, is another evaluation.
    mended = quellix.niox(quellix.load(dated(tmp_path, NIOX_GOOD, "15-MAR-2024")),
                          thickness_nm=100)
    assert history.record([mended, results[0]], detector="SDD-2") == 2
    assert len(tool_rows(db)) == 4
    # One bad item refuses the whole call before anything is written.
    with pytest.raises(TypeError):
        history.record([quellix.niox(quellix.load(dated(tmp_path, NIOX_GOOD, "01-APR-2024")),
                                     thickness_nm=100), "not a result"])
    assert len(history.rows()) == 4


def test_rows_are_chosen_as_the_tools_are(db, tmp_path):
    history = quellix.qc.History(db)
    # Three evaluations of other spectra or inputs, which any history keeps
    # apart.
    for source, date, analyses, detector in (
            (NIOX_GOOD, "01-FEB-2024", ["resolution"], "A"),
            (NIOX_POOR, "01-MAR-2024", ["resolution"], "B"),
            (NIOX_GOOD, "01-APR-2024", ["resolution", "fiori"], "A")):
        spectrum = quellix.load(dated(tmp_path, source, date))
        assert history.record(quellix.niox(spectrum, analyses), detector=detector) == 1
    assert [r["acquired"][:10] for r in history.rows(detector="A")] == ["2024-02-01",
                                                                        "2024-04-01"]
    assert history.rows(microscope="none such") == []
    assert history.rows(detector="unnamed") == []
    for since in ("2024-03-01", datetime.date(2024, 3, 1), "2024-03-01T10:15:00",
                  datetime.datetime(2024, 3, 1, 10, 15)):
        text = since if isinstance(since, str) else "2024-03-01"
        assert canonical(history.rows(since=since)) == tool_rows(db, "--since", text), since
    for since in ("2024-3-1", "2024-13-01", "2024-02-30", "yesterday"):
        with pytest.raises(ValueError, match="since"):
            history.rows(since=since)


def test_the_dataframe_holds_the_tools_csv(db, tmp_path):
    pandas = need_pandas()
    history = quellix.qc.History(db)
    history.record(quellix.niox(quellix.load(NIOX_POOR), thickness_nm=100), detector="D")
    run_tool("niox", NIOX_GOOD, "--resolution", "--fiori", "--record", db)
    frame = history.to_pandas()
    run_tool("qc", db, "--csv", tmp_path / "qc.csv")
    texts = ("file", "name", "detector", "microscope", "detector_type", "operator", "note",
             "retired_reason")
    header = pandas.read_csv(tmp_path / "qc.csv", nrows=0).columns
    csv = pandas.read_csv(tmp_path / "qc.csv",
                          dtype={c: str for c in header if c in texts or c.endswith("_error")})
    assert list(frame["name"]) == ["niox_good", "niox_poor"]
    assert str(frame["acquired"].dtype) == "datetime64[ns]"
    assert frame["acquired"][1] == pandas.Timestamp("2024-03-14T11:40:00")
    for column in csv.columns:
        if column in ("acquired", "recorded", "retired"):
            continue
        mine, tools = frame[column], csv[column]
        if tools.dtype.kind in "fi":
            assert mine.dtype.kind == tools.dtype.kind, column
            pandas.testing.assert_series_equal(mine, tools, check_names=False, rtol=1e-15)
        else:
            assert list(mine.fillna("")) == list(tools.fillna("")), column
    # Analyses the tool did not run are no figures: NaN, not 0.
    assert math.isnan(frame["solidAngle_value_sr"][0])
    assert frame["solidAngle_value_sr"][1] > 0


LIMITS = [  # limit, whether the latest evaluation (niox_poor) passes it
    ("fwhmMnKa_eV <= 200", True),
    ("fwhmMnKa_eV < 100", False),
    ("fioriPB.per10eV >= 1", True),
    ("solidAngle.value_sr > 0", False),  # no thickness recorded: no value, which fails
]


@pytest.mark.parametrize("limit, passes", LIMITS)
def test_a_limit_judged_here_is_judged_alike_by_the_tool(db, limit, passes):
    history = quellix.qc.History(db)
    history.record(quellix.niox(quellix.load(NIOX_GOOD), thickness_nm=100))
    history.record(quellix.niox(quellix.load(NIOX_POOR), ["resolution", "fiori"]))
    check = history.check(limit)
    tool = run_tool("qc", db, "--limit", limit, "--json", check=False)
    assert bool(check) is passes
    assert tool.returncode == (0 if passes else 3)
    tool_latest = [r for r in json.loads(tool.stdout) if "limits" in r]
    assert canonical(check.latest) == tool_latest
    assert [r["name"] for r in check.latest] == ["niox_poor"]
    assert check.failures == [line for line in tool.stderr.splitlines()
                              if line.startswith("limit failed")]


def test_what_is_wrong_is_refused_with_the_reason(db, tmp_path):
    history = quellix.qc.History(db)
    with pytest.raises(quellix.qc.HistoryError, match="qc.sqlite"):
        history.rows()  # nothing recorded yet: no such file
    good = quellix.niox(quellix.load(NIOX_GOOD), "resolution")
    history.record(good)
    for limit, message in (("fwhm <= 1", "no figure fwhm"), ("fwhmMnKa_eV = 1", "OP"),
                           ("fwhmMnKa_eV <= x", "expected a number"),
                           ("value >= 1", "several analyses")):
        with pytest.raises(quellix.qc.HistoryError, match=message):
            history.check(limit)
    with pytest.raises(TypeError):
        history.record(good.results)
    with pytest.raises(ValueError, match="detector"):
        history.record(good, detector=" ")
    for wrong in (0, 99):
        with pytest.raises(quellix.qc.HistoryError, match=f"no evaluation {wrong}"):
            history.retire(wrong, "mistake")
    with pytest.raises(TypeError):
        history.retire("1", "mistake")
    not_history = tmp_path / "other.sqlite"
    with sqlite3.connect(not_history) as other:
        other.execute("CREATE TABLE t (x)")
    with pytest.raises(quellix.qc.HistoryError, match="not a QC history"):
        quellix.qc.History(not_history).record(good)
    with pytest.raises(quellix.qc.HistoryError, match="a folder"):
        quellix.qc.History(tmp_path).rows()
    empty = quellix.qc.History(tmp_path / "new.sqlite")
    assert empty.record([]) == 0
    assert len(history.rows()) == 1


def test_each_detectors_latest_is_judged_and_a_retired_row_is_left_out(db, tmp_path):
    history = quellix.qc.History(db)
    poor = quellix.niox(quellix.load(dated(tmp_path, NIOX_POOR, "01-FEB-2024")), "resolution")
    good = quellix.niox(quellix.load(dated(tmp_path, NIOX_GOOD, "01-MAR-2024")), "resolution")
    history.record(poor, detector="old")
    history.record(good, detector="new")
    limit = "fwhmMnKa_eV <= %.3f" % (good.results["energyResolution"]["fwhmMnKa_eV"] + 0.001)
    # The older detector's latest fails, though the newest evaluation passes.
    check = history.check(limit)
    assert [(r["detector"], r["limits"][0]["pass"]) for r in check.latest] == [("new", True),
                                                                              ("old", False)]
    assert not check and len(check.failures) == 1 and "niox_poor" in check.failures[0]
    tool = run_tool("qc", db, "--limit", limit, "--json", check=False)
    assert tool.returncode == 3
    assert check.failures == [line for line in tool.stderr.splitlines()
                              if line.startswith("limit failed")]
    by_id = sorted(check.latest, key=lambda r: r["id"])
    assert canonical(by_id) == [r for r in json.loads(tool.stdout) if "limits" in r]
    assert history.check(limit, detector="new")

    [old] = history.rows(detector="old")
    history.retire(old["id"], "the film was contaminated")
    assert [r["detector"] for r in history.rows()] == ["new"]
    assert [r["detector"] for r in tool_rows(db)] == ["new"]
    assert canonical(history.rows(with_retired=True)) == tool_rows(db, "--with-retired")
    # And one the tool retires is left out here.
    [new] = history.rows(detector="new")
    run_tool("qc", db, "--retire", new["id"], "--reason", "wrong grid")
    assert history.rows() == []
    assert [r["retired"]["reason"] for r in history.rows(with_retired=True)] == [
        "the film was contaminated", "wrong grid"]
    assert not history.check(limit)  # nothing left to check
    with pytest.raises(quellix.qc.HistoryError, match="retired already"):
        history.retire(old["id"], "again")
    frame = history.to_pandas(with_retired=True)
    assert list(frame["retired_reason"]) == ["the film was contaminated", "wrong grid"]
    assert frame["retired"].notna().all()


@pytest.fixture(scope="module")
def weekly(tmp_path_factory):
    """21 weekly spectra of one detector: 20 at 130 eV (the baseline), then a
    step to 150 eV, each of its own seed."""
    folder = tmp_path_factory.mktemp("weekly")
    paths = []
    for week in range(21):
        path = folder / f"raw{week}.msa"
        fwhm = 150 if week == 20 else 130
        subprocess.run([sys.executable, str(REPO / "tools" / "make_niox_spectrum.py"), "--single",
                        str(path), "--fwhm", str(fwhm), "--seed", str(week + 1)], check=True)
        day = datetime.date(2024, 1, 1) + datetime.timedelta(weeks=week)
        paths.append(dated(folder, path, day.strftime("%d-%b-%Y").upper()))
    return paths


def test_a_step_breaks_rule_one_on_the_baseline_of_its_detector(db, weekly):
    history = quellix.qc.History(db)
    history.record([quellix.niox(quellix.load(p), "resolution") for p in weekly], detector="D1")
    ids = [r["id"] for r in history.rows()]
    [chart] = history.charts("fwhmMnKaFit_eV", baseline=20)
    assert (chart["detector"], chart["evaluations"], chart["baselineEvaluations"]) == ("D1", 21,
                                                                                      20)
    assert (chart["baselineIds"], chart["laterIds"]) == (ids[:20], ids[20:])
    figures = {f["figure"]: f for f in chart["figures"]}
    fit = figures["energyResolution.fwhmMnKaFit_eV"]
    assert fit["baselinePoints"] == 20 and fit["checked"]
    # The fit measures the generated width.
    assert abs(fit["mean"] - 130) < 1 and 0 < fit["sigma"] < 1
    assert [(f["id"], f["rule"]) for f in fit["flags"]] == [(ids[20], 1)]
    assert fit["driftPoints"] == 21 and fit["drift_per30days"] > 0
    assert not figures["energyResolution.fwhmMnKa_eV"]["checked"]  # the table's, unchecked

    limit = "fwhmMnKaFit_eV <= 160"  # the step passes the limit, not the chart
    assert history.check(limit)
    check = history.check(limit, baseline=20)
    tool = run_tool("qc", db, "--limit", limit, "--baseline", 20, "--json", check=False)
    assert not check and check.failures[0].startswith(f"rule broken: {weekly[20]}: ")
    assert check.latest[0]["rules"] == [{"figure": "energyResolution.fwhmMnKaFit_eV", "rule": 1,
                                         "text": "rule 1: one point beyond 3 sigma"}]
    if "--baseline" in run_tool("qc", "--help").stdout:  # the tool's charts came with this
        assert tool.returncode == 3
        assert check.failures == [line for line in tool.stderr.splitlines()
                                  if line.startswith(("limit failed", "rule broken"))]
    assert check.charts == history.charts("fwhmMnKaFit_eV", baseline=20)
    # The baseline up to the 20th week is the same baseline.
    until = (datetime.date(2024, 1, 1) + datetime.timedelta(weeks=19)).isoformat()
    assert history.charts("fwhmMnKaFit_eV", baseline_until=until) == [chart]
    for wrong in ({"baseline": 19}, {"baseline_until": "2024-01-15"},
                  {"baseline_until": "2024-02-30"}):
        with pytest.raises(ValueError, match="baseline"):
            history.charts("fwhmMnKaFit_eV", **wrong)
    with pytest.raises(quellix.qc.HistoryError, match="chart figure nothing"):
        history.charts("nothing")
