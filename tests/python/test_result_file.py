"""The ROOT result file of analysis.writeResult, read back with uproot (an independent reader of ROOT files)."""
import os
import re
import subprocess
import sys
import textwrap
from pathlib import Path

import numpy as np
import pytest
import torch
import uproot

import ornex

ROOT = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "examples"))
import generate_events as gen  # noqa: E402

JPSI, PROTON, ETA = 3.0969, 0.93827, 0.54786
N_PHSP, N_DATA, N_BKG, BKG_WEIGHT = 400, 100, 10, 1.27  # background weights sum to 12.7: 87 signal events
PLOTS = {  # the bundled model's plots: directory -> (kind, bins, range(s))
    "mass0_p_eta": ("mass", 60, (1.4, 2.2)),
    "mass1_pbar_eta": ("mass", 60, (1.4, 2.2)),
    "mass2_p_pbar": ("mass", 60, (1.85, 2.6)),
    "cosbeta0_p_peta_pbar": ("cosbeta", 40, (-1.0, 1.0)),
    "dalitz0_peta_pbareta": ("dalitz", (50, 50), ((2.0, 5.0), (2.0, 5.0))),
}


def sanitized(name):
    """A histogram key of a resonance name: the arrow becomes one "_", then every byte that is not ASCII
    alphanumeric or "_" becomes "_"."""
    raw = name.replace("\u2192", "_").encode()
    return "".join(chr(b) if chr(b).isascii() and (chr(b).isalnum() or chr(b) == "_") else "_" for b in raw)


def write_model(tmp, n_phsp=N_PHSP, n_data=N_DATA, n_bkg=N_BKG, text=None, plots=None):
    """The bundled model on generated samples in tmp (background with constant weights when n_bkg > 0); the
    "Plot" section replaced by `plots` when given. Returns the configuration path and the samples."""
    text = text if text is not None else (ROOT / "examples" / "model.yml").read_text()
    samples = {}
    for name, n, seed in (("phsp", n_phsp, 1), ("data", n_data, 2), ("bkg", n_bkg, 3)):
        if n == 0:
            continue
        samples[name] = gen.generate(JPSI, [PROTON, PROTON, ETA], n, seed=seed)
        gen.write_dat(tmp / f"{name}.dat", samples[name])
    text = text.replace("examples/data/phsp.dat", str(tmp / "phsp.dat"))
    text = text.replace("examples/data/data.dat", str(tmp / "data.dat"))
    extra = ""
    if n_bkg > 0:
        (tmp / "w.dat").write_text("\n".join([repr(BKG_WEIGHT)] * n_bkg) + "\n")
        extra = f"  bkg: [dat, {tmp / 'bkg.dat'}]\n  bkg_weights: [dat, {tmp / 'w.dat'}]\n"
    text = text.replace("  phsp_truth: [dat, examples/data/truth.dat]\n", extra)
    if plots is not None:
        text = text[: text.index("Plot:")] + "Plot:\n" + textwrap.indent(textwrap.dedent(plots), "  ")
    config = tmp / "model.yml"
    config.write_text(text)
    return config, samples


def parameters(a, seed=5):
    """Seeded random couplings and the resonance parameters at their configured values (the amplitudes of
    start-up), as getNLL takes them."""
    n = a.getNVector()
    rng = np.random.default_rng(seed)
    theta = a.getFreeResParams()[0].cpu().numpy()
    return torch.tensor(np.concatenate([rng.normal(size=2 * n), theta]), dtype=torch.float64)


def reference(a, params):
    """Fit weights and the interference matrix from device 0's phase-space amplitudes in complex128 (one device:
    all events), with the identity coupling matrix of start-up: v = Re + i Im of the parameter vector."""
    n, n_pol = a.getNVector(), a.getNPolarizations()
    v = params[:n].cpu().numpy() + 1j * params[n:2 * n].cpu().numpy()
    amps = a.getPhspTensor().cpu().numpy().astype(np.complex128).reshape(-1, n_pol, n)
    counts = a.getSLVectors().cpu().numpy()
    starts = np.concatenate([[0], np.cumsum(counts)])
    partial = np.stack([amps[:, :, s:e] @ v[s:e] for s, e in zip(starts[:-1], starts[1:])])  # (nRes, nEv, nPol)
    weights = np.sum(np.abs(amps @ v) ** 2, axis=1)
    total = weights.sum()
    cross = np.einsum("iep,jep->ij", partial, partial.conj()).real
    interference = np.where(np.eye(len(counts), dtype=bool), cross, 2 * cross) / total
    return weights, interference


def masses(events, *particles):
    p = sum(events[:, k] for k in particles)
    return np.sqrt(np.clip(p[:, 0] ** 2 - np.sum(p[:, 1:] ** 2, axis=1), 0, None))


def helicity_cosine(events):
    """cos of the angle between p and the direction opposite to pbar in the rest frame of (p eta), by boosting."""
    p, pbar, eta = events[:, 0], events[:, 1], events[:, 2]
    b = p + eta
    beta = -b[:, 1:] / b[:, :1]
    p_rest, pbar_rest = gen._boost(p, beta)[:, 1:], gen._boost(pbar, beta)[:, 1:]
    return -np.sum(p_rest * pbar_rest, axis=1) / np.linalg.norm(p_rest, axis=1) / np.linalg.norm(pbar_rest, axis=1)


def reference_histogram(directory, events, weights=None):
    kind, bins, ranges = PLOTS[directory]
    if kind == "dalitz":
        x, y = masses(events, 0, 2) ** 2, masses(events, 1, 2) ** 2
        return np.histogram2d(x, y, bins=bins, range=ranges, weights=weights)[0]
    values = {"mass0_p_eta": lambda: masses(events, 0, 2), "mass1_pbar_eta": lambda: masses(events, 1, 2),
              "mass2_p_pbar": lambda: masses(events, 0, 1), "cosbeta0_p_peta_pbar": lambda: helicity_cosine(events)}
    return np.histogram(values[directory](), bins=bins, range=ranges, weights=weights)[0]


@pytest.fixture(scope="module")
def fitted(tmp_path_factory):
    """The bundled model with a weighted background, written once with and once without the weights tree."""
    tmp = tmp_path_factory.mktemp("result")
    config, samples = write_model(tmp)
    a = ornex.analysis(str(config))
    params = parameters(a)
    files = {}
    for save in (0, 1):
        files[save] = tmp / f"result{save}.root"
        a.writeResult(params, str(files[save]), save)
    return a, params, samples, files


def test_file_holds_exactly_the_layout_of_the_model(fitted):
    a, _, _, files = fitted
    names = [sanitized(r) for r in _resonance_names(files[1])]
    expected = {"legends": "TTree", "interference": "TMatrixT<double>", "saved_weight": "TTree"}
    for directory, (kind, _, _) in PLOTS.items():
        expected[directory] = "TDirectory"
        for key in ("xlabel", "ylabel"):
            expected[f"{directory}/{key}"] = "TObjString"
        histogram = "TH2F" if kind == "dalitz" else "TH1F"
        for key in ["hdata", "hfit", "hbkg"] + ([] if kind == "dalitz" else [f"h_{n}" for n in names]):
            expected[f"{directory}/{key}"] = histogram
    with uproot.open(files[1]) as f:
        assert f.classnames(cycle=False) == expected
        assert str(f["mass0_p_eta/xlabel"]) == "M(p#eta) [GeV]" and str(f["mass0_p_eta/ylabel"]) == "Events"
        assert f["mass0_p_eta/hdata"].member("fName") == "mass0_p_eta_data" and f["mass0_p_eta/hdata"].member("fTitle") == ""
        assert f["mass2_p_pbar/hfit"].member("fName") == "mass2_p_pbar_fit"
        assert f["mass0_p_eta/hbkg"].member("fName") == "mass0_p_eta_bkg"
        assert f[f"cosbeta0_p_peta_pbar/h_{names[0]}"].member("fName") == "cosbeta0_p_peta_pbar_partial"
        legends = f["legends"]
        assert legends.member("fTitle") == "Amplitude Legends" and legends.num_entries == 1
        assert list(legends["legend"].array(library="np")[0]) == [
            "N(1535) \\bar{p}", "N(1650) \\bar{p}", "\\bar{N(1535)} p", "\\bar{N(1650)} p"]
    with uproot.open(files[0]) as f:
        assert "saved_weight" not in f.keys(cycle=False)
        assert len(f.keys(cycle=False)) == len(expected) - 1


def _resonance_names(path):
    with uproot.open(path) as f:
        return [k[len("weight_"):] for k in f["saved_weight"].keys()[1:]]


def test_histograms_have_the_binning_and_contents_of_the_samples(fitted):
    a, _, samples, files = fitted
    with uproot.open(files[1]) as f:
        for directory, (kind, bins, ranges) in PLOTS.items():
            data = f[f"{directory}/hdata"]
            if kind == "dalitz":
                for axis, n, (low, high) in zip("xy", bins, ranges):
                    np.testing.assert_allclose(data.axis(axis).edges(), np.linspace(low, high, n + 1))
            else:
                np.testing.assert_allclose(data.axis().edges(), np.linspace(*ranges, bins + 1))
            np.testing.assert_array_equal(data.values(), reference_histogram(directory, samples["data"]))
            bkg = f[f"{directory}/hbkg"].values()
            np.testing.assert_allclose(bkg, reference_histogram(directory, samples["bkg"],
                                                                np.full(N_BKG, BKG_WEIGHT)), rtol=1e-6)


def test_fit_weights_and_interference_match_the_amplitudes(fitted):
    a, params, samples, files = fitted
    weights, interference = reference(a, params)
    n_signal = int(N_DATA - N_BKG * BKG_WEIGHT)
    assert n_signal == 87
    n_res = interference.shape[0]
    with uproot.open(files[1]) as f:
        matrix = f["interference"]
        got = np.asarray(matrix.member("fElements")).reshape(matrix.member("fNrows"), matrix.member("fNcols"))
        np.testing.assert_allclose(got, got.T)
        np.testing.assert_allclose(got, interference, rtol=1e-4, atol=1e-7)
        assert np.sum(np.triu(got)) == pytest.approx(1.0, rel=1e-5)
        tree = f["saved_weight"]
        assert tree.member("fTitle") == "fitting result weights" and tree.num_entries == N_PHSP
        assert len(tree.keys()) == n_res + 1
        total = tree["totalweight"].array(library="np")
        assert total.sum() == pytest.approx(n_signal, rel=1e-9)
        np.testing.assert_allclose(total, n_signal * weights / weights.sum(), rtol=1e-4)
        partial_sums = [tree[k].array(library="np").sum() for k in tree.keys()[1:]]
        np.testing.assert_allclose(partial_sums, n_signal * np.diag(interference), rtol=1e-4)
        # Histograms of the phase-space sample weighted by the fit: every range covers every event.
        for directory, (kind, _, _) in PLOTS.items():
            assert f[f"{directory}/hfit"].values().sum() == pytest.approx(n_signal, rel=1e-5)
            fit = reference_histogram(directory, samples["phsp"], n_signal * weights / weights.sum())
            np.testing.assert_allclose(f[f"{directory}/hfit"].values(), fit, rtol=1e-4, atol=1e-6)
            if kind != "dalitz":
                keys = [k for k in f[directory].keys(cycle=False) if k.startswith("h_")]
                np.testing.assert_allclose([f[f"{directory}/{k}"].values().sum() for k in keys],
                                           n_signal * np.diag(interference), rtol=1e-4)


def test_signal_count_without_background_and_without_weights(tmp_path):
    for n_bkg, weighted, n_signal in ((0, False, N_DATA), (7, False, N_DATA - 7)):
        config, _ = write_model(tmp_path, n_phsp=50, n_bkg=n_bkg)
        if n_bkg and not weighted:
            config.write_text(re.sub(r"  bkg_weights: .*\n", "", config.read_text()))
        a = ornex.analysis(str(config))
        path = tmp_path / f"r{n_bkg}.root"
        a.writeResult(parameters(a), str(path), 1)
        with uproot.open(path) as f:
            assert f["saved_weight/totalweight"].array(library="np").sum() == pytest.approx(n_signal, rel=1e-9)
            assert ("mass0_p_eta/hbkg" in f) == (n_bkg > 0)


def test_zero_couplings_are_refused_and_write_no_file(tmp_path):
    config, _ = write_model(tmp_path, n_phsp=50, n_bkg=0)
    a = ornex.analysis(str(config))
    params = parameters(a)
    params[: 2 * a.getNVector()] = 0.0
    path = tmp_path / "zero.root"
    with pytest.raises(ValueError, match="normalisation"):
        a.writeResult(params, str(path), 1)
    assert not path.exists()


GOOD = "- {input: [p, eta], bins: 10, range: [1.4, 2.2], display: [x, y]}\n"


@pytest.mark.parametrize("kind, plot, reason", [
    ("mass", "{bins: 10, range: [1.4, 2.2], display: [x, y]}", 'no "input"'),
    ("mass", "{input: [p, eta], bins: 10, range: [1.4, 2.2], display: [x]}", '"display" needs two labels'),
    ("mass", "{input: [p, eta], bins: 0, range: [1.4, 2.2], display: [x, y]}", "bin count 0 is below 1"),
    ("mass", "{input: [p, eta], bins: 10, range: [1.4], display: [x, y]}", "range needs two values"),
    ("mass", "{input: [p, eta], bins: 10, range: [2.2, 1.4], display: [x, y]}", "range [2.2, 1.4] is not finite"),
    ("mass", "{input: [p, eta], bins: 10, range: [1.4, 1.4], display: [x, y]}", "not finite with low < high"),
    ("mass", "{input: [p, eta], bins: 10, range: [.nan, 2.2], display: [x, y]}", "range [nan, 2.2] is not finite"),
    ("mass", "{input: [p, eta], bins: 10, range: [1.4, .inf], display: [x, y]}", "range [1.4, inf] is not finite"),
    ("cosbeta", "{input: [[p], [p, eta]], bins: 10, range: [-1, 1], display: [x, y]}", "needs 3 particle groups"),
    ("cosbeta", "{input: [[p], [], [pbar]], bins: 10, range: [-1, 1], display: [x, y]}",
     "particle group 1 of \"input\" is empty"),
    ("dalitz", "{input: [[p, eta], [pbar, eta]], bins: [10], range: [[2, 5], [2, 5]], display: [x, y]}",
     '"bins" needs 2 counts'),
    ("dalitz", "{input: [[p, eta], [pbar, eta]], bins: [10, -1], range: [[2, 5], [2, 5]], display: [x, y]}",
     "bin count -1 is below 1"),
    ("dalitz", "{input: [[p, eta], [pbar, eta]], bins: [10, 10], range: [[2, 5]], display: [x, y]}",
     '"range" needs 2 ranges'),
    ("dalitz", "{input: [[p, eta], [pbar, eta]], bins: [10, 10], range: [[2, 5], [5, 2]], display: [x, y]}",
     "y range [5, 2] is not finite"),
    ("dalitz", "{input: [[p, eta]], bins: [10, 10], range: [[2, 5], [2, 5]], display: [x, y]}",
     "needs 2 particle groups"),
    # Entries the reader cannot complete: the analysis starts all the same.
    ("mass", "{input: [p, eta], bins: 10, display: [x, y]}", 'no "range"'),
    ("mass", "{input: [p, eta], bins: ten, range: [1.4, 2.2], display: [x, y]}", '"bins" is not an integer'),
    ("mass", "{input: [p, eta], bins: 1e10, range: [1.4, 2.2], display: [x, y]}", '"bins" is not an integer'),
    ("mass", "{input: [p, eta], bins: 10, range: [1.4, 2.2]}", 'no "display"'),
    ("cosbeta", "{input: [p, eta, pbar], bins: 10, range: [-1, 1], display: [x, y]}",
     '"input" is not a list of particle-name lists'),
    ("cosbeta", "just a name", "the entry is not a map"),
    ("dalitz", "{input: [[p, eta], [pbar, eta]], bins: [10, 10], display: [x, y]}", 'no "range"'),
    ("dalitz", "{input: [[p, eta], [pbar, eta]], bins: [10, 10], range: [0.5, 4.0], display: [x, y]}",
     '"range" is not a list of [low, high] ranges'),
    ("dalitz", "{input: [[p, eta], [pbar, eta]], bins: 10, range: [[2, 5], [2, 5]], display: [x, y]}",
     '"bins" is not a list of integer bin counts'),
    # Histograms beyond 10^7 cells are refused before any is made.
    ("mass", "{input: [p, eta], bins: 2147483647, range: [1.4, 2.2], display: [x, y]}",
     "2147483647 bins exceed the 10000000 cells a histogram may have"),
    ("cosbeta", "{input: [[p], [p, eta], [pbar]], bins: 10000001, range: [-1, 1], display: [x, y]}",
     "10000001 bins exceed the 10000000 cells"),
    ("dalitz", "{input: [[p, eta], [pbar, eta]], bins: [46000, 46000], range: [[2, 5], [2, 5]], display: [x, y]}",
     "46000 x 46000 = 2116000000 bins exceed the 10000000 cells"),
])
def test_broken_plot_requests_are_refused_and_the_rest_is_written(tmp_path, capfd, kind, plot, reason):
    # The broken request is the first of its kind; a good mass request follows it.
    plots = f"{kind}:\n  - {plot}\n" + ("mass:\n  " + GOOD if kind != "mass" else "  " + GOOD)
    config, _ = write_model(tmp_path, n_phsp=40, n_data=20, n_bkg=0, plots=plots)
    a = ornex.analysis(str(config))
    assert a.isValid()
    assert np.isfinite(a.getNLL(parameters(a)).item())
    capfd.readouterr()
    path = tmp_path / "plots.root"
    a.writeResult(parameters(a), str(path), 0)
    err = capfd.readouterr().err
    line = next(x for x in err.splitlines() if x.startswith(f"Error: {kind} plot 0: "))
    assert reason in line and line.endswith("; plot skipped")
    good = "mass1_p_eta" if kind == "mass" else "mass0_p_eta"
    with uproot.open(path) as f:
        directories = [k for k, c in f.classnames(cycle=False).items() if c == "TDirectory"]
        assert directories == [good]
        assert f[f"{good}/hdata"].values().sum() == 20


def test_colliding_resonance_names_keep_distinct_keys_and_branches(tmp_path):
    # "N(1535)" and "N[1535]" both sanitise to N_1535_.
    text = (ROOT / "examples" / "model.yml").read_text()
    text = text.replace("N1650:", '"N[1535]":').replace("N1535:", '"N(1535)":')
    text = text.replace("[N1535, N1650]", '["N(1535)", "N[1535]"]')
    config, _ = write_model(tmp_path, n_phsp=60, n_data=20, n_bkg=0, text=text)
    a = ornex.analysis(str(config))
    params = parameters(a)
    path = tmp_path / "names.root"
    a.writeResult(params, str(path), 1)
    _, interference = reference(a, params)
    n_res = len(a.getSLVectors())
    assert n_res == 4
    with uproot.open(path) as f:
        branches = f["saved_weight"].keys()
        assert len(set(branches)) == n_res + 1
        raw = [b[len("weight_"):] for b in branches[1:]]
        assert raw[0] == "Jpsi\u2192N(1535)+pbar_N(1535)\u2192p+eta" and raw[1].startswith("Jpsi\u2192N[1535]+pbar")
        assert sanitized(raw[0]) == sanitized(raw[1])
        keys = [k for k in f["mass0_p_eta"].keys(cycle=False) if k.startswith("h_")]
        assert len(set(keys)) == n_res and keys[0] == "h_" + sanitized(raw[0])
        np.testing.assert_allclose([f[f"mass0_p_eta/{k}"].values().sum() for k in keys],
                                   20 * np.diag(interference), rtol=1e-4)


@pytest.fixture(scope="module")
def small(tmp_path_factory):
    tmp = tmp_path_factory.mktemp("small")
    config, _ = write_model(tmp, n_phsp=40, n_data=20, n_bkg=0)
    return ornex.analysis(str(config)), tmp


@pytest.mark.parametrize("bad, message", [
    (lambda p: p.float(), "must be float64"),
    (lambda p: p[:-1], "params size mismatch"),
    (lambda p: p.reshape(1, -1), "must be 1-dimensional"),
    (lambda p: torch.stack([p, p], 1)[:, 0], "must be contiguous"),
])
def test_bad_parameters_are_refused_before_anything_is_written(small, bad, message):
    a, tmp = small
    path = tmp / "bad.root"
    with pytest.raises(RuntimeError, match=message):
        a.writeResult(bad(parameters(a)), str(path), 1)
    assert not path.exists()


def test_paths_that_cannot_hold_the_file_raise(small):
    a, tmp = small
    (tmp / "empty_dir").mkdir()
    for path, message in ((tmp / "missing" / "r.root", "cannot create the result file"),
                          (tmp / "empty_dir", "exists and is not a regular file")):
        with pytest.raises(RuntimeError, match=re.escape(f'{message}')) as info:
            a.writeResult(parameters(a), str(path), 1)
        assert str(path) in str(info.value)
    assert (tmp / "empty_dir").is_dir()


def test_a_write_error_raises_and_leaves_no_file(small):
    # A file size limit makes ROOT's writes fail after its first few kilobytes.
    a, tmp = small
    path = tmp / "limited.root"
    path.write_bytes(b"an earlier file")
    script = f"""
import resource, signal, sys, torch, ornex
a = ornex.analysis({str(tmp / 'model.yml')!r})
n = a.getNVector()
params = torch.cat([torch.ones(2 * n, dtype=torch.float64), a.getFreeResParams()[0]])
signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
resource.setrlimit(resource.RLIMIT_FSIZE, (4000, 4000))
try:
    a.writeResult(params, {str(path)!r}, 1)
except RuntimeError as e:
    print("raised:", e)
"""
    run = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=300,
                         env=dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path)))
    assert run.returncode == 0, run.stderr
    assert f'raised: writeResult: cannot write' in run.stdout and str(path) in run.stdout
    assert not path.exists()


def test_resonance_parameters_are_applied_at_the_configured_barrier_radius(tmp_path):
    text = (ROOT / "examples" / "model.yml").read_text().replace("Constraints:\n", "Constraints:\n  bf_d: 5.0\n")
    config, _ = write_model(tmp_path, n_phsp=50, n_data=20, n_bkg=0, text=text)
    a, b = ornex.analysis(str(config)), ornex.analysis(str(config))
    start = a.getPhspTensor()
    params = parameters(a)
    theta = torch.tensor([1.55, 0.12], dtype=torch.float64)
    params[2 * a.getNVector():] = theta
    path = tmp_path / "moved.root"
    a.writeResult(params, str(path), 1)
    b.reCalcAmp(theta)
    assert not torch.allclose(a.getPhspTensor(), start)
    torch.testing.assert_close(a.getPhspTensor(), b.getPhspTensor(), rtol=0, atol=0)
    weights, interference = reference(b, params)
    with uproot.open(path) as f:
        np.testing.assert_allclose(f["saved_weight/totalweight"].array(library="np"), 20 * weights / weights.sum(),
                                   rtol=1e-4)
        np.testing.assert_allclose(f["interference"].member("fElements"), interference.ravel(), rtol=1e-4,
                                   atol=1e-7)


@pytest.mark.parametrize("name", ["p:x", "p;x", "p/x", "p x", "p.x"])
def test_particle_names_with_characters_root_reads_specially_make_readable_directories(tmp_path, name):
    # The proton renamed wherever the model names it (not inside quoted texts or labels).
    text = (ROOT / "examples" / "model.yml").read_text()
    text = re.sub(r'(?<=[\[\s,])p(?=[\],:\s])', f'"{name}"', text)
    config, samples = write_model(tmp_path, n_phsp=60, n_data=30, n_bkg=0, text=text)
    a = ornex.analysis(str(config))
    assert a.isValid()
    path = tmp_path / "names.root"
    a.writeResult(parameters(a), str(path), 1)
    key = name.replace("/", "_").replace(":", "_").replace(";", "_")
    directories = {f"mass0_{key}_eta": "mass0_p_eta", f"mass2_{key}_pbar": "mass2_p_pbar",
                   f"cosbeta0_{key}_{key}eta_pbar": "cosbeta0_p_peta_pbar",
                   f"dalitz0_{key}eta_pbareta": "dalitz0_peta_pbareta"}
    with uproot.open(path) as f:
        found = [k for k, c in f.classnames(cycle=False).items() if c == "TDirectory"]
        assert sorted(found) == sorted(list(directories) + ["mass1_pbar_eta"])
        for directory, reference_name in directories.items():
            np.testing.assert_array_equal(f[f"{directory}/hdata"].values(),
                                          reference_histogram(reference_name, samples["data"]))
        assert f["saved_weight"].num_entries == 60


@pytest.mark.parametrize("path, save, message", [
    ("q.root?opt=1", 1, '"?", which ROOT reads as part of a URL'),
    ("q.root#member", 1, '"#", which ROOT reads as part of a URL'),
    ("file:q.root", 1, '"file:", which ROOT reads as a URL protocol'),
    ("q.root", 2, "saveWeights must be 0 (no \"saved_weight\" tree) or 1 (with it), got 2"),
    ("q.root", -1, "got -1"),
])
def test_paths_root_reads_as_urls_and_other_weight_flags_are_refused(small, monkeypatch, path, save, message):
    a, tmp = small
    work = tmp / f"url{abs(hash((path, save)))}"
    work.mkdir()
    monkeypatch.chdir(work)
    with pytest.raises(ValueError, match=re.escape(message)):
        a.writeResult(parameters(a), path, save)
    assert list(work.iterdir()) == []


def test_a_device_without_events_of_a_sample_is_reported(tmp_path, capfd):
    # 3 data events over 4 devices: device 3 has none, and each kind's data histograms say so for it.
    config, samples = write_model(tmp_path, n_phsp=40, n_data=3, n_bkg=0)
    warning = "Warning: No events to process!"
    try:
        for devices, warnings in ((1, 0), (4, 3)):
            ornex.host.setDeviceCount(devices)
            a = ornex.analysis(str(config))
            capfd.readouterr()
            path = tmp_path / f"devices{devices}.root"
            a.writeResult(parameters(a), str(path), 0)
            assert capfd.readouterr().err.count(warning) == warnings
            with uproot.open(path) as f:
                np.testing.assert_array_equal(f["mass0_p_eta/hdata"].values(),
                                              reference_histogram("mass0_p_eta", samples["data"]))
    finally:
        ornex.host.setDeviceCount(1)
