import subprocess
import sys

import numpy as np
import pytest

from vantor.models.fusekernel._impl import interpret as itp
from vantor.models.fusekernel._impl._skm import FanovaResult, SpectralInterpreter
from vantor.models.fusekernel._impl.model import FuseKernelModel

XGB = {"n_estimators": 10, "max_depth": 3, "learning_rate": 0.3, "random_state": 0}
QUICK_SPECTRAL = dict(epochs=2, patience=1, m_nlml=64, d_phi=16, H=2, K=4)
NAMES = ["FuseConfig", "FuseKernelModel", "SpectralKernel", "spectral_diagnose",
         "DiagnosticsResult", "SpectralEmbedder", "SpectralMoE", "CalibratedGMMGate",
         "FuseExplainer", "FuseExplanation", "channel_contributions", "feature_importance",
         "fanova", "spectral_interpreter", "SpectralInterpreter", "FanovaResult",
         "VariationalMSSKM"]


@pytest.fixture(scope="module")
def spectral_model(smooth_rows):
    X, y = smooth_rows(120, 0)
    m = FuseKernelModel(gbdt_params=XGB, tree_depths=(2, 3), use_spectral=True,
                        spectral_params=QUICK_SPECTRAL, fit_method="gcv").fit(X, y)
    return m, X


def test_channel_split_adds_up_to_the_prediction(spectral_model):
    gm, X = spectral_model
    c, b = gm.channel_contributions(X)
    assert list(c) == ["tree_d2", "tree_d3", "rbf", "spectral"]
    assert b == pytest.approx(float(gm.ys.mean_[0]))
    total = sum(c.values()) + b
    assert np.allclose(total, gm.predict(X), rtol=1e-5, atol=1e-4)
    for name, w in zip(c, gm.gen_w_):
        assert c[name].shape == (len(X),) and (w != 0 or not np.any(c[name]))
    one, _ = itp.channel_contributions(gm, X[:1])
    assert all(v.shape == (1,) for v in one.values())


@pytest.mark.parametrize("rows", [1, 7, 60, 1000],
                         ids=["one row", "a short last run", "even runs", "one run"])
def test_channel_terms_are_the_whole_block_products_to_the_bit(spectral_model, monkeypatch,
                                                               rows):
    import torch

    gm, X = spectral_model
    Xq = np.vstack([X, X[::-1] * 0.9])                     # 240 rows
    with torch.no_grad():
        want = {ch.name: (float(w) * (ch.block(Xq, gm.Xs_raw).double() @ gm._coef64)
                          .reshape(-1)).float().numpy() * np.float32(gm.ys.scale_[0])
                for ch, w in zip(gm.channels_, gm.gen_w_)}
    # Runs of ``rows`` float64 rows of the support's width.
    monkeypatch.setattr(itp, "_CHUNK_BYTES", rows * 8 * len(gm.Xs_raw))
    got, _ = itp.channel_contributions(gm, Xq)
    assert list(got) == list(want)
    assert all(got[k].dtype == np.float32 and got[k].tobytes() == want[k].tobytes() for k in want)


def test_spectral_readings(spectral_model):
    gm, X = spectral_model
    names, imp = gm.feature_importance()
    assert names == ["x0", "x1", "x2"] and imp.sum() == pytest.approx(1.0)
    raw = gm.feature_importance(normalize=False)[1]
    assert np.allclose(raw / raw.sum(), imp)
    fa = gm.fanova(X, n_bins=8, feature_names=["a", "b", "c"])
    assert isinstance(fa, FanovaResult) and set(fa.main) <= {"a", "b", "c"}
    interp = gm.spectral_interpreter()
    assert isinstance(interp, SpectralInterpreter)
    assert interp.model is gm.channels_[-1].sk.m
    adapter = itp._FusedAdapter(gm, interp.model.smix_)
    assert not adapter.is_clf_ and adapter.scaler_ is None
    assert np.array_equal(adapter.predict(X[:5].tolist()), gm.predict(X[:5]))


def test_refusals(smooth_rows):
    X, y = smooth_rows(90, 1)
    classic = FuseKernelModel(gbdt_params=XGB).fit(X, y)
    for call in (lambda: itp.channel_contributions(classic, X),
                 lambda: itp.feature_importance(classic), lambda: itp.fanova(classic, X),
                 lambda: itp.spectral_interpreter(classic)):
        with pytest.raises(NotImplementedError, match="targets the general N-channel path"):
            call()
    plain = FuseKernelModel(gbdt_params=XGB, tree_depths=(2,), fit_method="gcv").fit(X, y)
    assert list(itp.channel_contributions(plain, X)[0]) == ["tree_d2", "rbf"]
    for call in (lambda: plain.feature_importance(), lambda: plain.fanova(X),
                 lambda: plain.spectral_interpreter()):
        with pytest.raises(ValueError, match="no spectral channel: ARD importance"):
            call()
    clf = FuseKernelModel(gbdt_params=XGB, tree_depths=(2,), use_spectral=True,
                          spectral_params=QUICK_SPECTRAL, fit_method="nlml").fit(
        X, np.where(y > np.median(y), "hi", "lo"))
    with pytest.raises(NotImplementedError, match="channel_contributions currently supports"):
        itp.channel_contributions(clf, X)
    assert clf.feature_importance()[1].shape == (3,)


def test_package_entry_exposes_its_names_in_order():
    import vantor.models.fusekernel._impl as pkg
    from vantor.models.fusekernel._impl import diagnostics, explain, moe

    assert pkg.__all__ == NAMES
    assert pkg.channel_contributions is itp.channel_contributions
    assert pkg.SpectralMoE is moe.SpectralMoE and pkg.FuseExplanation is explain.FuseExplanation
    assert pkg.SpectralEmbedder is diagnostics.SpectralEmbedder
    code = ("import sys, vantor.models.fusekernel._impl.interpret; "
            "mods = ['config', 'model', 'spectral', 'diagnostics', 'moe', 'explain', '_skm']; "
            "print(all('vantor.models.fusekernel._impl.' + m in sys.modules for m in mods))")
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    assert out.stdout.strip() == "True"
