"""MSSKM: settings, training, readouts, calibration and embedding on small real fits."""

import io
import pickle
import re
from contextlib import redirect_stdout

import numpy as np
import pytest
import torch
from sklearn.base import clone
from sklearn.exceptions import NotFittedError

from vantor.models.fusekernel._impl._skm.model import MSSKM

pytestmark = pytest.mark.compiled_kernels

SMALL = dict(epochs=5, patience=2, m_nlml=128, K=4, d_phi=16)


@pytest.fixture(scope="module")
def data(smooth_rows):
    return smooth_rows(300, 0), smooth_rows(80, 1)


@pytest.fixture(scope="module")
def reg(data):
    (X, y), _ = data
    out = io.StringIO()
    with redirect_stdout(out):
        model = MSSKM(**SMALL).fit(X, y)
    return model, out.getvalue()


@pytest.fixture(scope="module")
def clf(data):
    (X, _), _ = data
    y = np.array(["a", "b", "c"])[(X[:, 0] > 0).astype(int) + (X[:, 1] > 1).astype(int)]
    return MSSKM(verbose=False, **SMALL).fit(X, y), X, y


@pytest.mark.parametrize("kwargs,message", [
    ({"decoder": "knn"}, "decoder must be 'krr' or 'nw', got 'knn'"),
    ({"solver": "cg"}, "solver must be 'auto', 'lanczos', 'matfree' or 'nystrom', got 'cg'"),
    ({"spectral": "grid"}, "spectral must be 'free' or 'density', got 'grid'"),
])
def test_constructor_validates_three_settings(kwargs, message):
    with pytest.raises(ValueError, match="^" + re.escape(message) + "$"):
        MSSKM(**kwargs)


def test_constructor_defaults_and_device(monkeypatch):
    with pytest.raises(TypeError):
        MSSKM(1)
    m = MSSKM(kernel="cosine", task="regresion")
    assert m.task_arg == "regresion" and m.dt == torch.float64 and m.K == 16 and m.block == 4096
    monkeypatch.setattr(torch.cuda, "is_available", lambda: True)
    assert MSSKM(device="").dev.type == "cuda" and MSSKM().dev.type == "cuda"
    assert MSSKM(device="cpu").dev.type == "cpu"


@pytest.mark.parametrize("kwargs,n,solver", [
    ({}, 20000, "lanczos"), ({}, 20001, "nystrom"), ({"solver": "matfree"}, 10 ** 7, "matfree"),
    ({"kernel": "gram", "solver": "nystrom"}, 10, "gram_primal"),
])
def test_solver_resolution(kwargs, n, solver):
    assert MSSKM(**kwargs)._resolve_solver(n) == solver


def test_unfitted_model_refuses_to_predict(data):
    (X, y), _ = data
    m = MSSKM()
    for call in (lambda: m.predict(X), lambda: m.transform(X), lambda: m.ard_):
        with pytest.raises(NotFittedError):
            call()
    with pytest.raises(ValueError, match="y_val must be given with X_val"):
        m.fit(X, y, X_val=X)


def test_regression_fit(reg, data):
    model, printed = reg
    (X, y), (Xt, yt) = data
    assert model.solver_ == "lanczos" and model.score(Xt, yt) > 0.5
    assert re.fullmatch(r"\[MS-SKM\] task=reg H=1 K=4 d_phi=16 mix=True kernel=laplace "
                        r"decode=lanczos val=\d+\.\d{4} \(\d+ ep\) w=\[1\.\]\n", printed)
    again = MSSKM(verbose=False, **SMALL).fit(X, y)
    assert np.array_equal(again.predict(Xt), model.predict(Xt))
    assert np.array_equal(pickle.loads(pickle.dumps(model)).predict(Xt), model.predict(Xt))
    copy = clone(model)
    assert not hasattr(copy, "smix_") and copy.get_params() == model.get_params()
    assert model.bank_weights_.dtype == np.float64 and model.ard_.shape == (3,)
    # The standardised training targets have mean 0 and unit population deviation.
    assert not hasattr(model, "classes_")
    assert float(model.Y_tr_.mean()) == pytest.approx(0, abs=1e-12)
    assert float(model.Y_tr_.std(unbiased=False)) == pytest.approx(1)


def test_blocked_scores_equal_unblocked(reg, data):
    model, _ = reg
    _, (Xt, _) = data
    full = model.predict(Xt)
    model.block = 7
    try:
        assert np.allclose(model.predict(Xt), full)
    finally:
        model.block = 4096


def test_nystrom_and_gram_decoders(data):
    (X, y), (Xt, yt) = data
    nys = MSSKM(n_dense=50, m_decode=64, verbose=False, **SMALL).fit(X, y)
    assert nys.solver_ == "nystrom" and nys.transform(Xt).shape[0] == len(Xt)
    assert nys.transform(Xt, rank=5).shape == (len(Xt), 5)
    for mix in (True, False):
        g = MSSKM(kernel="gram", mix=mix, gram_M=32, verbose=False, **SMALL).fit(X, y)
        assert g.solver_ == "gram_primal" and hasattr(g, "gram_beta_")
        E = g.emb_tr_
        feats = g._gram_features([e[:10] for e in E])
        assert torch.allclose(feats @ feats.T, g.smix_.kmat([e[:10] for e in E], [e[:10] for e in E]))
        assert g.score(Xt, yt) > 0.5


def test_constant_target_predicts_its_value(data):
    (X, _), _ = data
    m = MSSKM(verbose=False, **SMALL).fit(X, np.full(len(X), 2.5))
    assert m.y_std_ == 1.0 and np.allclose(m.predict(X[:5]), 2.5)


def test_classification(clf, data):
    model, X, y = clf
    _, (Xt, _) = data
    p = model.predict_proba(Xt)
    assert p.shape == (len(Xt), 3) and np.allclose(p.sum(axis=1), 1.0)
    assert 10 ** -1.5 / 1.5 <= model.T_cal_ <= 150
    assert set(model.predict(Xt)) <= {"a", "b", "c"} and model.score(X, y) > 0.6
    raw = model.predict_proba(Xt, calibrated=False)
    z = model._scores(Xt).numpy()
    assert np.allclose(raw, np.exp(z) / np.exp(z).sum(axis=1, keepdims=True))


def test_class_seen_only_in_validation(data):
    (X, _), _ = data
    y = (X[:, 0] > 0).astype(int)
    y_val = y[:40].copy()
    y_val[0] = 7
    m = MSSKM(verbose=False, **SMALL).fit(X[40:], y[40:], X_val=X[:40], y_val=y_val)
    assert list(m.classes_) == [0, 1, 7]
    assert torch.equal(m.coef_[:, 2], torch.zeros(len(X) - 40, dtype=torch.float64))
    assert np.isfinite(m.predict_proba(X[:10])).all()


def test_nadaraya_watson_decoder(data):
    (X, _), (Xt, _) = data
    y = (X[:, 0] > 0).astype(int)
    m = MSSKM(decoder="nw", verbose=False, **SMALL).fit(X, y)
    assert m.T_cal_ == 1.0 and not any(hasattr(m, a) for a in ("coef_", "nys_beta_", "gram_beta_"))
    assert np.allclose(m.predict_proba(Xt).sum(axis=1), 1.0)
    first = m._scores(Xt, decoder="krr")
    coef = m.coef_
    assert torch.equal(m._scores(Xt, decoder="krr"), first) and m.coef_ is coef
    m.fit(X[:200], y[:200])
    assert not hasattr(m, "coef_")


def test_no_epoch_and_no_finite_validation(data, monkeypatch):
    (X, y), _ = data
    out = io.StringIO()
    with redirect_stdout(out):
        MSSKM(**{**SMALL, "epochs": 0}).fit(X, y)
    assert "val=inf (0 ep)" in out.getvalue()
    m = MSSKM(verbose=False, **SMALL)
    monkeypatch.setattr(m, "_val", lambda *a: float("nan"))
    with pytest.raises(RuntimeError, match="none gave a finite validation value"):
        m.fit(X, y)


@pytest.mark.parametrize("C,rank_deficient", [(1, False), (3, False), (1, True)])
def test_marginal_likelihood_gradient_equals_autograd(C, rank_deficient):
    # The closed-form gradient against the autograd engine's through the jittered Cholesky
    # and the solve; a rank-deficient kernel makes the factorisation add jitter.
    from vantor.models.fusekernel._impl._skm.decoders import robust_cholesky
    from vantor.models.fusekernel._impl._skm.model import _MarginalLikelihood

    g = torch.Generator().manual_seed(C)
    X = torch.randn(60, 2 if rank_deficient else 5, dtype=torch.float64, generator=g)
    K = X @ X.T if rank_deficient else torch.exp(-torch.cdist(X, X)) + 0.05 * torch.eye(60, dtype=torch.float64)
    K.requires_grad_(True)
    Y = torch.randn(60, C, dtype=torch.float64, generator=g)

    L = robust_cholesky(K)
    al = torch.cholesky_solve(Y, L)
    want = (0.5 * (Y * al).sum() + C * torch.log(torch.diagonal(L)).sum()) / (60 * C)
    got, coef = _MarginalLikelihood.apply(K, Y, robust_cholesky)
    torch.testing.assert_close(coef, al, rtol=0, atol=0)
    assert got.item() == pytest.approx(want.item(), rel=1e-12)
    (g_want,) = torch.autograd.grad(want, K)
    (g_got,) = torch.autograd.grad(got, K)
    torch.testing.assert_close(g_got, g_want, rtol=1e-6, atol=1e-9 * float(g_want.abs().max()))


def test_all_row_subsets_share_the_likelihood_with_validation(data, monkeypatch):
    # With m = n every step's subset is every training row: the step after a validation
    # reuses its kernel, factor and coefficients, and the validation value must equal the
    # readout computed afresh at the same parameters.
    (X, y), (Xt, yt) = data
    m = MSSKM(verbose=False, **{**SMALL, "m_nlml": 1000})
    plain_val = MSSKM._val
    seen = []

    def checked(self, Xtr, Xva, Sval, YSval, Im, y_val, support=None):
        value = plain_val(self, Xtr, Xva, Sval, YSval, Im, y_val, support)
        seen.append(support is not None)
        assert value == pytest.approx(plain_val(self, Xtr, Xva, Sval, YSval, Im, y_val), rel=1e-12)
        return value

    monkeypatch.setattr(MSSKM, "_val", checked)
    m.fit(X, y)
    assert seen and all(seen) and m.score(Xt, yt) > 0.5


def test_validation_block_beside_the_factorisation_equals_the_fit_in_turn(data, monkeypatch):
    # With a thread to spare, each epoch's validation block is built on a thread of its own
    # while the likelihood's kernel is factorised, and the banks are computed side by side:
    # the learned parameters and the predictions are those of the fit in turn, bit for bit.
    from vantor.models.fusekernel._impl._skm import mixture
    from vantor.models.fusekernel._impl._skm import model as skm_model

    (X, y), (Xt, _) = data
    torch.set_num_threads(1)
    for module in (skm_model, mixture):
        monkeypatch.setattr(module, "BANK_PAIRS_PER_THREAD", 1)
    beside, nlml = [], MSSKM._nlml
    monkeypatch.setattr(MSSKM, "_nlml", lambda self, *args: beside.append(len(args) > 3) or nlml(self, *args))
    fits = []
    for threads in (1, 2):
        for module in (skm_model, mixture):
            monkeypatch.setattr(module, "thread_count", lambda: threads)
        m = MSSKM(verbose=False, H=3, **{**SMALL, "m_nlml": 1000}).fit(X, y)
        fits.append((m.smix_.state_dict(), m.predict(Xt), len(beside)))
    (state1, pred1, calls1), (state2, pred2, _) = fits
    assert not any(beside[:calls1]) and all(beside[calls1 + 1:])
    assert state1.keys() == state2.keys() and all(torch.equal(state1[k], state2[k]) for k in state1)
    assert np.array_equal(pred1, pred2)


@pytest.mark.parametrize("n,C", [(150, 1), (70, 3), (70, 0), (200, 2)])
def test_native_likelihood_gradient_sweep_equals_numpy(n, C):
    # The compiled sweep writes (C * inv - al al^T) * scale over inv, read from its upper
    # triangle (whatever the lower one holds), against the NumPy expression. Without columns
    # al al^T is zero: al is then a view of an array of other numbers, which a sweep reading
    # past al's end would take in. At 200 rows two full tiles of a tile row are swept
    # together and mirrored at once, beside a last tile of 8 rows.
    from vantor import _native

    rng = np.random.default_rng(C)
    B = rng.standard_normal((n, n))
    inv = B @ B.T
    al = rng.standard_normal((n, max(C, 1)))[:, :C]
    want = (C * inv - al @ al.T) * 0.37
    for threads in (1, 3):
        got = np.triu(inv) + np.tril(rng.standard_normal((n, n)), -1)
        _native.skm_nlml_grad(got, al, float(C), 0.37, threads)
        if C <= 1:
            assert np.array_equal(got, want)
        else:
            np.testing.assert_allclose(got, want, rtol=1e-12, atol=1e-12)
        assert np.array_equal(got, got.T)
