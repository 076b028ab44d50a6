"""The fits beside the NiOx records on generated spectra of known truth
(tools/make_niox_spectrum.py run in-process): the resolution fit's bias and
honest uncertainty, the energy calibration, and the low-energy ratios under
layers on the detector window."""

import json
import math
import sqlite3
import statistics
import sys

import numpy as np
import pytest

import quellix
from conftest import NIOX_GOOD, REPO, run_tool

sys.path.insert(0, str(REPO / "tools"))
import make_niox_spectrum as generator  # noqa: E402

SHELF = generator.GOOD_SHELF


def spectrum(counts, step):
    return quellix.Spectrum(np.array(counts, dtype=np.float64),
                            [quellix.Axis(len(counts), 0.0, step, "eV")])


def results(counts, step, analyses):
    return quellix.niox(spectrum(counts, step), analyses).results


def test_resolution_fit_is_unbiased_and_its_uncertainty_matches_the_scatter():
    pooled = []
    for fwhm in (122.0, 128.0, 150.0, 175.0):
        for step in (5.0, 10.0, 20.0):
            # Up to 8 keV: the fit window and no further.
            model = generator.Model(step=step, channels=int(8000 / step), integrate=True)
            mean = generator.expected_spectrum(fwhm, 50.0, SHELF, model)
            fits = [results(generator.sample_counts(seed, mean), step,
                             ["resolution"])["energyResolution"] for seed in range(1, 31)]
            values = [f["fwhmMnKaFit_eV"] for f in fits]
            assert abs(statistics.mean(values) - fwhm) < 0.7, (fwhm, step, values)
            assert not any(f["lowCounts"] for f in fits)
            pooled += [(f["fwhmMnKaFit_eV"] - fwhm) / f["fwhmMnKaFit_uncertainty_eV"]
                       for f in fits]
    assert 0.75 < statistics.pstdev(pooled) < 1.33


def test_few_counts_are_flagged():
    model = generator.Model(integrate=True, channels=800)
    # A Ni Ka peak about 50 counts high.
    mean = [m * 0.002 for m in generator.expected_spectrum(128.0, 50.0, SHELF, model)]
    fit = results(generator.sample_counts(4, mean), 10.0, ["resolution"])["energyResolution"]
    assert fit["fwhmMnKaFit_uncertainty_eV"] > 2.0
    assert fit["lowCounts"] is True


def calibration(seed, shift, ppm, channels=2048):
    model = generator.Model(channels=channels, integrate=True, doublets=True, shift_ev=shift,
                            gain_error_ppm=ppm)
    counts = generator.sample_spectrum(seed, 128.0, 50.0, SHELF, model)
    return results(counts, 10.0, ["calibration"])["calibration"]


@pytest.mark.parametrize("shift, ppm", [(20.0, 0.0), (-20.0, 0.0), (0.0, 3000.0), (0.0, -3000.0),
                                        (20.0, 3000.0), (-20.0, -3000.0)])
def test_calibration_recovers_a_shifted_and_stretched_scale(shift, ppm):
    # The mean of four seeds: Mo Ka's centroid, about 1 eV uncertain, sets
    # the gain to about 100 ppm in one spectrum.
    found = [calibration(seed, shift, ppm) for seed in range(1, 5)]
    assert [p["line"] for p in found[0]["peaks"]] == ["Ni Ka", "Ni Kb", "Mo Ka"]
    assert abs(statistics.mean(c["offset_eV"] for c in found) - shift) < 2.0
    assert abs(statistics.mean(c["gainError_ppm"] for c in found) - ppm) < 300.0
    # Without Mo the offset is Ni Ka's alone: the gain's share of it included.
    short = calibration(1, shift, ppm, channels=1000)
    assert [p["line"] for p in short["peaks"]] == ["Ni Ka", "Ni Kb"]
    assert short["gainError_ppm"] is None
    assert abs(short["offset_eV"] - (shift + ppm * 1e-6 * 7472.43)) < 2.0


def test_an_unshifted_scale_reads_zero_within_its_uncertainty():
    z = {"Ni Ka": [], "Ni Kb": [], "Mo Ka": []}
    for seed in range(1, 11):
        for p in calibration(seed, 0.0, 0.0)["peaks"]:
            z[p["line"]].append((p["measured_keV"] - p["expected_keV"]) * 1000.0 /
                                p["uncertainty_eV"])
    for line, scores in z.items():
        assert len(scores) == 10, line
        # Unbiased: the mean score within 2 of its standard error; honest:
        # the scores' spread near 1.
        assert abs(statistics.mean(scores)) < 2.0 / math.sqrt(10), (line, scores)
        assert 0.5 < statistics.pstdev(scores) < 1.6, (line, scores)
    short = calibration(1, 0.0, 0.0, channels=1000)
    assert abs(short["offset_eV"]) < 2.0 * short["peaks"][0]["uncertainty_eV"]


@pytest.mark.parametrize("layer", ["ice", "hydrocarbon"])
def test_low_energy_ratios_fall_as_the_layers_transmission_predicts(layer):
    def low_energy(nm):
        model = generator.Model(channels=1000, integrate=True, **{layer + "_nm": nm})
        return results(generator.sample_spectrum(5, 128.0, 50.0, SHELF, model), 10.0,
                       ["low-energy"])["lowEnergy"]

    bare = low_energy(0.0)
    covered = {}
    for nm in (100.0, 300.0, 1000.0):
        covered = low_energy(nm)
        for key, line_ev in (("oKToNiKa", 525.0), ("niLToNiKa", 851.0)):
            # The generator's lines: O K 525 eV, Ni L 851 eV, Ni Ka 7478 eV.
            t = (generator.layer_transmission(line_ev, [(layer, nm)]) /
                 generator.layer_transmission(7478.0, [(layer, nm)]))
            predicted = bare[key]["value"] * t
            sigma = math.hypot(covered[key]["uncertainty"], t * bare[key]["uncertainty"])
            assert abs(covered[key]["value"] - predicted) < 2.0 * sigma, (layer, nm, key)
    # Which layer each figure shows: 1000 nm of ice take more of Ni L than of
    # O K, 1000 nm of hydrocarbon the other way round.
    ratio = {k: covered[k]["value"] / bare[k]["value"] for k in ("oKToNiKa", "niLToNiKa")}
    if layer == "ice":
        assert ratio["niLToNiKa"] < 0.7 < 0.85 < ratio["oKToNiKa"]
    else:
        assert ratio["oKToNiKa"] < 0.5 < 0.7 < ratio["niLToNiKa"]


def test_low_energy_figures_are_null_where_the_spectrum_starts_above_them():
    model = generator.Model(integrate=True, channels=2048)
    counts = generator.sample_spectrum(6, 128.0, 50.0, SHELF, model)[100:]  # from 1 keV
    s = quellix.Spectrum(np.array(counts, dtype=np.float64),
                         [quellix.Axis(len(counts), 1000.0, 10.0, "eV")])
    low = quellix.niox(s, ["low-energy"]).results["lowEnergy"]
    assert low == {"fwhmOKa_eV": None, "niLBlendFwhm_eV": None,
                   "oKToNiKa": {"value": None, "uncertainty": None},
                   "niLToNiKa": {"value": None, "uncertainty": None}}


def test_the_tool_selects_the_data_analyses_and_they_leave_the_history_alone(tmp_path):
    [o] = json.loads(run_tool("niox", NIOX_GOOD, "--calibration", "--low-energy",
                              "--json").stdout)
    assert list(o) == ["file", "name", "acquired", "calibration", "lowEnergy"]
    assert o == quellix.niox(quellix.load(NIOX_GOOD), ["calibration", "low-energy"]).results
    # Data only: without a data output there is nothing to show.
    r = run_tool("niox", NIOX_GOOD, "--calibration", check=False)
    assert r.returncode != 0 and "--json" in r.stderr
    # Not in the spectrum's identity: recording it again with them adds no row.
    db = tmp_path / "qc.sqlite"
    run_tool("niox", NIOX_GOOD, "--resolution", "--record", db)
    run_tool("niox", NIOX_GOOD, "--resolution", "--calibration", "--low-energy", "--record", db)
    with sqlite3.connect(db) as c:
        assert c.execute("SELECT count(*) FROM evaluations").fetchone()[0] == 1
