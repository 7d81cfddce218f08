"""VariationalMSSKM: the bound's blocks on hand-set tensors, then small real fits."""

import io
import math
import pickle
import re
from contextlib import redirect_stdout

import numpy as np
import pytest
import torch
from sklearn.base import clone
from sklearn.exceptions import NotFittedError

from vantor.models.fusekernel._impl._skm.mixture import SpectralMixture, init_banks
from vantor.models.fusekernel._impl._skm.variational import VariationalMSSKM

F64 = torch.float64
SMALL = dict(H=1, K=4, d_phi=16, n_inducing=32, batch=128, epochs=10, n_quad=10)


def _hand_set(M=5, clf=False):
    """A head with a real front end and chosen variational tensors, without training."""
    v = VariationalMSSKM(n_inducing=M, n_quad=20)
    torch.manual_seed(0)
    v.smix_ = SpectralMixture(3, 1, 4, 8, init_banks(3, 4, 1, (0.005, 1.0), 0, "cpu", F64), F64)
    v.Z_ = torch.randn(M, 3, dtype=F64)
    v.m_v_ = torch.zeros(M, dtype=F64)
    v.LS_raw_ = torch.zeros(M, M, dtype=F64)
    v.log_sig2_ = torch.tensor(math.log(math.expm1(1.0 - 1e-6)), dtype=F64)
    v.is_clf_ = clf
    z, w = np.polynomial.hermite.hermgauss(20)
    v.gh_z_, v.gh_w_ = torch.tensor(z), torch.tensor(w)
    return v


def test_settings_and_device(monkeypatch):
    with pytest.raises(TypeError):
        VariationalMSSKM(4)
    v = VariationalMSSKM(n_inducing=64)
    assert v.M == 64 and not hasattr(v, "n_inducing") and v.dt == F64 and v.dev.type == "cpu"
    monkeypatch.setattr(torch.cuda, "is_available", lambda: True)
    assert VariationalMSSKM().dev.type == "cuda" and VariationalMSSKM(device="cpu").dev.type == "cpu"


def test_bound_blocks_on_hand_set_tensors():
    v = _hand_set()
    assert torch.allclose(torch.diagonal(v._LS()), torch.full((5,), 0.6931481805599453, dtype=F64))
    v.LS_raw_ = torch.diag(torch.full((5,), 0.541324854612918, dtype=F64)) + torch.triu(torch.ones(5, 5, dtype=F64), 1)
    assert torch.allclose(v._LS(), 1.000001 * torch.eye(5, dtype=F64))
    v.LS_raw_ = torch.diag(torch.full((5,), math.log(math.expm1(1.0 - 1e-6)), dtype=F64))
    assert float(v._kl()) == pytest.approx(0.0, abs=1e-12)
    v.m_v_ = torch.full((5,), 2.0, dtype=F64)
    assert float(v._kl()) == pytest.approx(0.5 * 20.0)
    v.m_v_ = torch.zeros(5, dtype=F64)
    L, embZ = v._chol_KMM()
    mu, s2 = v._qf(torch.randn(7, 3, dtype=F64), L, embZ)
    assert torch.allclose(mu, torch.zeros(7, dtype=F64)) and torch.allclose(s2, torch.ones(7, dtype=F64))
    y = torch.randn(4, dtype=F64)
    assert float(v._expected_ll(y, torch.zeros(4, dtype=F64), y)) == pytest.approx(4 * -0.9189385332046727)
    c = _hand_set(clf=True)
    mu = torch.tensor([1.5, -0.3, 2.0], dtype=F64)
    yb = torch.tensor([1.0, 0.0, 0.0], dtype=F64)
    expected = math.log(1 / (1 + math.exp(-1.5))) + math.log(1 / (1 + math.exp(-0.3))) + math.log(1 / (1 + math.exp(2.0)))
    assert float(c._expected_ll(mu, torch.full((3,), 1e-9, dtype=F64), yb)) == pytest.approx(expected, rel=1e-6)


def test_inducing_factor_escalates_the_jitter(monkeypatch):
    v = _hand_set()
    real = torch.linalg.cholesky
    seen = []

    def failing_twice(A):
        seen.append(float(A[0, 0].detach()) - 1.0)
        if len(seen) <= 2:
            raise torch.linalg.LinAlgError("not positive definite")
        return real(A)

    monkeypatch.setattr(torch.linalg, "cholesky", failing_twice)
    v._chol_KMM()
    assert seen == pytest.approx([1e-05, 1e-04, 1e-03], rel=1e-6)


@pytest.fixture(scope="module")
def reg(smooth_rows):
    (X, y), (Xv, yv) = smooth_rows(300, 0), smooth_rows(60, 1)
    out = io.StringIO()
    with redirect_stdout(out):
        v = VariationalMSSKM(**SMALL).fit(X, y, X_val=Xv, y_val=yv)
    return v, out.getvalue(), (X, y, Xv, yv)


def test_regression_head(reg):
    v, printed, (X, y, Xv, yv) = reg
    match = re.fullmatch(r"\[Variational MS-SKM/SVGP\] reg\(Gauss\) H=1 K=4 M=32 "
                         r"val=(\d+\.\d{4}) \(\d+ ep\)\n", printed)
    assert match
    assert float(match.group(1)) == pytest.approx(np.sqrt(np.mean((v.predict(Xv) - yv) ** 2)), abs=5e-5)
    mean, var = v.predict_dist(Xv)
    assert np.all(var >= (1e-09 + 1e-06) * v.y_std_ ** 2)
    assert 0.0 <= v.coverage(Xv, yv) <= 1.0
    with pytest.raises(ValueError, match="predict_proba is for classification"):
        v.predict_proba(Xv)
    with pytest.raises(ValueError, match="predict_proba_dist is for classification"):
        v.predict_proba_dist(Xv)
    big = np.repeat(Xv, 69, axis=0)[:4097]
    mu, sd = v.predict_latent(big)
    mu_t, s2_t = v._latent_t(v._t(v.scaler_.transform(big)))
    assert np.allclose(mu, mu_t.numpy()) and np.allclose(sd, np.sqrt(s2_t.numpy()))
    assert np.array_equal(pickle.loads(pickle.dumps(v)).predict(Xv), v.predict(Xv))
    copy = clone(v)
    assert not hasattr(copy, "smix_") and copy.get_params() == v.get_params()
    again = VariationalMSSKM(verbose=False, **SMALL).fit(X, y, X_val=Xv, y_val=yv)
    assert np.array_equal(again.predict(Xv), v.predict(Xv))


def test_binary_classification(smooth_rows):
    X, _ = smooth_rows(300, 0)
    labels = np.where(X[:, 0] + 0.3 * X[:, 1] > 0, "yes", "no")
    c = VariationalMSSKM(verbose=False, **SMALL).fit(X, labels)
    assert list(c.classes_) == ["no", "yes"]
    p = c.predict_proba(X[:50])
    assert np.allclose(p.sum(axis=1), 1.0) and np.all((p[:, 1] >= 1e-06) & (p[:, 1] <= 0.999999))
    assert c.score(X, labels) > 0.7
    prob, spread = c.predict_proba_dist(X[:5])
    assert np.all(np.isfinite(spread)) and np.allclose(prob, p[:5, 1])
    message = "predict_dist is for regression; use predict_proba / predict_proba_dist"
    for call in (c.predict_dist, lambda a: c.coverage(a, labels[:5])):
        with pytest.raises(ValueError, match=re.escape(message)):
            call(X[:5])
    with pytest.raises(ValueError, match="VariationalMSSKM classification is binary only"):
        VariationalMSSKM(verbose=False, **SMALL).fit(X, (X[:, 0] > 0).astype(int) + (X[:, 1] > 1))


def test_inducing_count_follows_each_fit(smooth_rows):
    X, y = smooth_rows(300, 0)
    v = VariationalMSSKM(verbose=False, **{**SMALL, "epochs": 2})
    v.fit(X[:25], y[:25])
    assert v.M == 20
    v.fit(X, y)
    assert v.M == 32


def test_degenerate_fits(monkeypatch, smooth_rows):
    X, y = smooth_rows(120, 0)
    out = io.StringIO()
    with redirect_stdout(out):
        v = VariationalMSSKM(**{**SMALL, "epochs": 0}).fit(X, y)
    assert "val=inf (0 ep)" in out.getvalue()
    # q(v) starts at the prior, so the untrained head predicts the training mean.
    assert np.allclose(v.predict(X[:5]), v.y_mean_)
    const = VariationalMSSKM(verbose=False, **{**SMALL, "epochs": 3}).fit(X, np.full(120, 2.5))
    assert const.y_std_ == 1.0 and np.allclose(const.predict(X[:5]), 2.5, atol=1e-6)
    with pytest.raises(NotFittedError):
        VariationalMSSKM().predict(X)
    nan = VariationalMSSKM(verbose=False, **{**SMALL, "epochs": 2})
    monkeypatch.setattr(nan, "_val_metric", lambda *a: float("nan"))
    with pytest.raises(RuntimeError, match="none gave a finite validation value"):
        nan.fit(X, y)
    with pytest.raises(ValueError, match="y_val must be given with X_val"):
        VariationalMSSKM().fit(X, y, X_val=X)
