"""SpectralInterpreter and FanovaResult on real fitted kernel machines and analytic adapters."""

import re
import subprocess
import sys

import matplotlib

matplotlib.use("Agg")

import matplotlib.pyplot as plt  # noqa: E402
import numpy as np  # noqa: E402
import pandas as pd  # noqa: E402
import pytest  # noqa: E402
import torch  # noqa: E402
from sklearn.base import BaseEstimator, RegressorMixin  # noqa: E402
from sklearn.inspection import partial_dependence  # noqa: E402

from vantor.models.fusekernel._impl import _skm  # noqa: E402
from vantor.models.fusekernel._impl._skm import interpret  # noqa: E402
from vantor.models.fusekernel._impl._skm.interpret import (  # noqa: E402
    FanovaResult, SpectralInterpreter, fanova, feature_importance)
from vantor.models.fusekernel._impl._skm.mixture import SpectralMixture, init_banks  # noqa: E402
from vantor.models.fusekernel._impl._skm.model import MSSKM  # noqa: E402
from vantor.models.fusekernel._impl._skm.variational import VariationalMSSKM  # noqa: E402

SMALL = dict(epochs=4, patience=2, m_nlml=128, K=4, d_phi=16, verbose=False)


@pytest.fixture(autouse=True)
def _close_figures():
    yield
    plt.close("all")


class Analytic:
    """An adapter with a real spectral front end and a known response."""

    def __init__(self, fn, d=3, mix=True, names=None):
        torch.manual_seed(0)
        self.smix_ = SpectralMixture(d, 2, 4, 8, init_banks(d, 4, 2, (0.005, 1.0), 0, "cpu",
                                                            torch.float64), torch.float64, mix=mix)
        self.fn = fn
        self.calls = []
        if names is not None:
            self.feature_names_in_ = names

    def predict(self, Z):
        self.calls.append(len(Z))
        return self.fn(np.asarray(Z))


def additive(Z):
    return np.sin(Z[:, 0]) + Z[:, 1] ** 2


def with_pair(Z):
    return np.sin(Z[:, 0]) + 0.5 * Z[:, 1] + Z[:, 0] * Z[:, 2]


@pytest.fixture(scope="module")
def rows(smooth_rows):
    return smooth_rows(300, 0)


@pytest.fixture(scope="module")
def fitted(rows):
    X, y = rows
    frame = pd.DataFrame(X, columns=["a", "b", "c"])
    return {
        "lanczos": MSSKM(H=2, **SMALL).fit(frame, y),
        "nystrom": MSSKM(n_dense=50, m_decode=64, **SMALL).fit(X, y),
        "clf": MSSKM(**SMALL).fit(
            X, np.array(["p", "q", "r"])[(X[:, 0] > 0).astype(int) + (X[:, 1] > 1).astype(int)]),
        "svgp": VariationalMSSKM(H=1, K=4, d_phi=16, n_inducing=32, batch=128, epochs=3,
                                 verbose=False).fit(X, y),
    }


def test_construction_and_names(fitted):
    for model in (object(), type("NoFront", (), {"smix_": None})()):
        with pytest.raises(TypeError, match=re.escape(" has no ARD front-end. ARD interpretation")):
            SpectralInterpreter(model)
    with pytest.raises(ValueError, match=r"^feature_names has 2 entries, expected 3$"):
        SpectralInterpreter(fitted["lanczos"], feature_names=["u", "v"])
    assert SpectralInterpreter(fitted["lanczos"]).feature_names == ["a", "b", "c"]
    assert SpectralInterpreter(fitted["lanczos"], feature_names=(1, 2, 3)).feature_names == [1, 2, 3]
    assert SpectralInterpreter(fitted["nystrom"]).feature_names == ["x0", "x1", "x2"]
    assert SpectralInterpreter(Analytic(additive, names=["only", "two"])).feature_names == ["x0", "x1", "x2"]
    interp = SpectralInterpreter(fitted["lanczos"])
    assert repr(interp) == "SpectralInterpreter(d=3, H=2, K=4)"
    assert interp._resolve("b") == 1 and interp._resolve(np.int64(2)) == 2 and interp._resolve(-1) == -1
    with pytest.raises(ValueError):
        interp._resolve("zz")


def test_closed_form_readings(fitted):
    model = fitted["lanczos"]
    interp = SpectralInterpreter(model)
    smix = model.smix_
    s = smix.ard()
    a = smix.spectrum()
    om = np.stack([o.detach().numpy() for o in smix.omegas])
    w = smix.w().detach().numpy()
    raw = s ** 2 * np.einsum("h,hdk->d", w, a ** 2 * om ** 2)
    assert np.allclose(interp.feature_importance(normalize=False), raw)
    assert interp.feature_importance().sum() == pytest.approx(1.0)
    assert np.allclose(interp.energy_, np.einsum("h,hdk->d", w, a ** 2))
    ranking = interp.ranking()
    assert [v for _, v in ranking] == sorted((v for _, v in ranking), reverse=True)
    M = interp.interaction_matrix()
    assert np.allclose(M, M.T) and M.max() == 1.0 and M.min() >= 0
    off = interp.interaction_matrix(zero_diagonal=True)
    assert np.all(np.diag(off) == 0) and off.max() == 1.0
    blocks = SpectralInterpreter(Analytic(additive, mix=False))
    assert np.count_nonzero(blocks.interaction_matrix() - np.diag(np.diag(blocks.interaction_matrix()))) == 0
    assert not blocks.interaction_matrix(zero_diagonal=True).any()
    names, imp = feature_importance(model)
    assert names == ["a", "b", "c"] and np.allclose(imp, interp.feature_importance())


def test_bank_decomposition(fitted, rows):
    X, _ = rows
    comps, intercept = SpectralInterpreter(fitted["lanczos"]).bank_decomposition(X[:20])
    assert comps.shape == (2, 20) and isinstance(intercept, float)
    assert np.allclose(comps.sum(axis=0) + intercept, fitted["lanczos"].predict(X[:20]))
    comps, intercept = SpectralInterpreter(fitted["clf"]).bank_decomposition(X[:5])
    assert comps.shape == (1, 5, 3) and intercept is None
    for name in ("nystrom", "svgp"):
        with pytest.raises(TypeError, match="bank_decomposition needs the KRR decode of MSSKM"):
            SpectralInterpreter(fitted[name]).bank_decomposition(X[:5])


@pytest.mark.parametrize("bad,shape", [(np.arange(5.0), "(5,)"), (np.zeros((10, 4)), "(10, 4)"),
                                       (3.0, "()")])
def test_reference_sample_is_checked(bad, shape):
    with pytest.raises(ValueError, match=re.escape(f"X_ref must be (R, 3); got {shape}")):
        SpectralInterpreter(Analytic(additive))._check_ref(bad)


def test_responses_grids_and_bilinear(fitted, rows):
    model = Analytic(additive)
    interp = SpectralInterpreter(model)
    out = interp._response_batched(np.zeros((10_000, 3)), 4096)
    assert model.calls == [4096, 4096, 1808] and out.shape == (10_000,)
    assert interp._response_batched(np.zeros((0, 3)), 4096).shape == (0,) and len(model.calls) == 3
    with pytest.raises(ValueError):
        interp._response_batched(np.zeros((3, 3)), 0)
    col = np.concatenate([[1.0] * 2, np.linspace(1, 3, 96), [3.0] * 2])
    assert np.allclose(SpectralInterpreter._grid(col, 5), np.quantile(col, 0.02) + np.arange(5) * (np.quantile(col, 0.98) - np.quantile(col, 0.02)) / 4)
    Z = np.arange(9.0).reshape(3, 3)
    g = np.array([0.0, 1.0, 2.0])
    values = SpectralInterpreter._bilinear(g, g, Z, np.array([0.5, 1, -1, 5]), np.array([0.5, 1, 0, 2]))
    assert np.allclose(values, [2.0, 4.0, 0.0, 8.0])
    assert np.ndim(SpectralInterpreter._bilinear(g, g, Z, 0.5, 0.5)) == 0
    clf = SpectralInterpreter(fitted["clf"])
    X, _ = rows
    assert np.allclose(clf._response(X[:4]), fitted["clf"].predict_proba(X[:4])[:, 1])


def test_main_effect_matches_brute_partial_dependence(fitted, rows):
    X, _ = rows
    model = fitted["nystrom"]

    class Adapter(RegressorMixin, BaseEstimator):
        def fit(self, X, y=None):
            self.is_fitted_ = True
            return self

        def predict(self, X):
            return model.predict(X)

    interp = SpectralInterpreter(model)
    ref = X[:40]
    grid, effect = interp.main_effect(0, ref, n_grid=7, center=False)
    pd_ref = partial_dependence(Adapter().fit(ref), ref, [0], grid_resolution=7, method="brute",
                                custom_values={0: grid})
    assert np.allclose(effect, pd_ref["average"][0])
    grid, centred = interp.main_effect(0, ref, grid=np.linspace(-1, 1, 7), n_grid=99)
    assert len(grid) == 7 and abs(np.mean(np.interp(ref[:, 0], grid, centred))) < 1e-10
    gj, gk, surf = interp.interaction_effect(0, 1, ref, grids=(gj := np.linspace(-1, 1, 3), np.linspace(-1, 1, 4)))
    assert surf.shape == (3, 4) and np.array_equal(gj, np.linspace(-1, 1, 3))
    with pytest.raises(ValueError):
        interp.interaction_effect(0, 1, ref, grids=[gj])


def test_additive_model_has_no_interaction(rows):
    X, _ = rows
    interp = SpectralInterpreter(Analytic(additive))
    gj, gk, surf = interp.interaction_effect(0, 1, X[:50], n_grid=6)
    assert np.allclose(surf, 0.0, atol=1e-10)
    _, flat = interp.main_effect(2, X[:50], n_grid=5)
    assert np.allclose(flat, 0.0)


def test_fanova_decomposition(rows):
    X, _ = rows
    interp = SpectralInterpreter(Analytic(with_pair))
    res = interp.fanova(X, n_bins=8)
    parts = sum(v[2] for v in res.main.values()) + sum(v[3] for v in res.interaction.values())
    assert res.total_var == pytest.approx(parts + res.covariance + res.remainder)
    assert list(res.main) == ["x0", "x1", "x2"] and len(res.interaction) == 3
    for centers, values, _ in res.main.values():
        assert np.all(np.diff(centers) >= 0)
    top_pair = max(res.interaction.items(), key=lambda kv: kv[1][3])[0]
    assert set(top_pair) == {"x0", "x2"}
    assert res.explained_var / res.total_var > 0.9
    sub = interp.fanova(X, ref_size=50, interactions=False)
    assert not sub.interaction and sub.total_var > 0
    empty = interp.fanova(X, backfit_iters=0)
    assert empty.covariance == pytest.approx(0.0, abs=1e-12)
    assert empty.remainder == pytest.approx(empty.total_var)
    const = X.copy()
    const[:, 2] = 1.5
    centers, values, variance = interp.fanova(const, interactions=False).main["x2"]
    assert len(values) == 1 and values[0] == 0.0 and variance == 0.0
    same = fanova(interp.model, X, n_bins=8)
    assert same.f0 == pytest.approx(res.f0) and same.covariance == pytest.approx(res.covariance)
    assert res.plot_main("x1") is not None and res.plot_interaction(*top_pair[::-1]).get_xlabel() == top_pair[0]


def test_fanova_result_text():
    mains = {0: (np.zeros(2), np.zeros(2), 0.5), 1: (np.zeros(2), np.zeros(2), 0.5),
             2: (np.zeros(2), np.zeros(2), 0.25)}
    inters = {(0, 2): (np.zeros(2), np.zeros(3), np.zeros((2, 3)), 0.5)}
    res = FanovaResult(["alpha", "beta", "gamma"], 0.5, 2.0, mains, inters, 0.15, 0.1)
    assert repr(res) == "FanovaResult(f0=0.5, total_var=2, explained=95.0%, 3 main, 1 pairwise)"
    assert [label for label, _ in res.importance()] == ["alpha", "beta", "alpha x gamma", "gamma"]
    lines = res.summary().split("\n")
    # The pair label (13 characters) widens the label column of every line.
    assert len(lines) == 10 and lines[0] == "    component  var share"
    assert lines[2] == "        alpha     0.2500" and lines[1] == "-" * 13 + "  ---------"
    assert lines[-1] == "           f0     0.5000   total_var=2"
    assert len(res.summary(top=0).split("\n")) == 6
    assert res.plot_interaction("alpha", "gamma").get_title() == r"Interaction: alpha $\times$ gamma"
    with pytest.raises(KeyError):
        res.plot_main("delta")


def test_interpreter_text_and_figures(fitted, rows):
    X, _ = rows
    interp = SpectralInterpreter(fitted["lanczos"])
    lines = interp.summary().split("\n")
    assert lines[0] == "feature  importance  relevance    energy"
    assert lines[1] == "-------  ----------  ---------  --------" and len(lines) == 5
    assert len(interp.summary(top=-1).split("\n")) == 4
    ax = interp.plot_importance(top=2)
    assert tuple(ax.figure.get_size_inches()) == (6.0, 2.0)
    fig, given = plt.subplots()
    assert interp.plot_interactions(ax=given) is given
    assert interp.plot_main_effect("a", X[:30], n_grid=5).get_ylabel() == r"effect on $\hat y$"
    assert SpectralInterpreter(fitted["clf"]).plot_main_effect(0, X[:20], n_grid=4).get_ylabel() == "effect on $P(y{=}1)$"
    assert interp.plot_interaction(0, 1, X[:20], n_grid=4).get_xlabel() == "a"


def test_package_entry():
    names = ["MSSKM", "SpectralMixture", "GramMixture", "init_banks", "VariationalMSSKM",
             "SpectralInterpreter", "FanovaResult", "feature_importance", "fanova"]
    assert _skm.__all__ == names
    assert _skm.SpectralInterpreter is interpret.SpectralInterpreter and _skm.fanova is interpret.fanova
    namespace = {}
    exec("from vantor.models.fusekernel._impl._skm import *", namespace)
    assert sorted(k for k in namespace if k != "__builtins__") == sorted(names)
    code = ("import sys, vantor.models.fusekernel._impl._skm; "
            "sys.exit('matplotlib.pyplot' in sys.modules)")
    assert subprocess.run([sys.executable, "-c", code]).returncode == 0
