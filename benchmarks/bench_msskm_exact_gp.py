"""MSSKM at its defaults beside exact Gaussian processes on the same rows.

2,000 rows of a smooth 8-feature function are fitted and 1,000 held-out rows tested (1,000 and
500 in the default run; the full run is ``VANTOR_BENCH_FULL=1``); for each
model the script prints the fit time, the negative log marginal likelihood per row of the
standardised training targets under its fitted kernel, the test RMSE and the time ratios.
Peers: scikit-learn's GaussianProcessRegressor (constant x ARD RBF + white noise) and GPyTorch's
ExactGP (ARD RBF, float64), skipped if GPyTorch does not import.

Run: PYTHONPATH=src python benchmarks/bench_msskm_exact_gp.py
"""

import math
import time

import numpy as np
import torch
from sklearn.gaussian_process import GaussianProcessRegressor
from sklearn.gaussian_process.kernels import RBF, ConstantKernel, WhiteKernel
from sklearn.preprocessing import StandardScaler

from _report import report, sized
from vantor.models.fusekernel._impl._skm.model import MSSKM

N_TRAIN, N_TEST, D = sized(1000, 2000), sized(500, 1000), 8


def _data():
    rng = np.random.default_rng(0)
    X = rng.uniform(-1, 1, (N_TRAIN + N_TEST, D))
    y = np.sin(2 * X[:, 0]) + X[:, 1] * X[:, 2] + 0.5 * np.cos(3 * X[:, 3]) + 0.3 * X[:, 4] ** 2
    y = y + 0.05 * rng.standard_normal(len(y))
    return X[:N_TRAIN], y[:N_TRAIN], X[N_TRAIN:], y[N_TRAIN:]


def _nlml_per_row(K, y):
    L = torch.linalg.cholesky(K)
    alpha = torch.cholesky_solve(y[:, None], L)
    n = len(y)
    value = 0.5 * float(y @ alpha[:, 0]) + float(torch.log(torch.diagonal(L)).sum())
    return (value + 0.5 * n * math.log(2 * math.pi)) / n


def _rmse(pred, y):
    return float(np.sqrt(np.mean((pred - y) ** 2)))


def bench_msskm(X, y, Xt, yt):
    t0 = time.perf_counter()
    model = MSSKM(verbose=False).fit(X, y)
    seconds = time.perf_counter() - t0
    with torch.no_grad():
        # The fitted kernel on the model's own training rows, with its learned noise.
        K = model.smix_.kmat(model.emb_tr_, model.emb_tr_)
        K = K + model.lam_ * torch.eye(K.shape[0], dtype=K.dtype)
        nlml = _nlml_per_row(K, model.Y_tr_[:, 0])
    return seconds, nlml, _rmse(model.predict(Xt), yt)


def bench_sklearn(X, y, Xt, yt):
    kernel = ConstantKernel() * RBF(length_scale=np.ones(D)) + WhiteKernel()
    t0 = time.perf_counter()
    gpr = GaussianProcessRegressor(kernel=kernel, normalize_y=True, random_state=0).fit(X, y)
    seconds = time.perf_counter() - t0
    return seconds, -gpr.log_marginal_likelihood_value_ / len(y), _rmse(gpr.predict(Xt), yt)


def bench_gpytorch(X, y, Xt, yt, iters=100):
    try:
        import gpytorch
    except Exception as exc:  # the peer is optional
        print(f"GPyTorch skipped: {exc}")
        return None
    scaler = StandardScaler().fit(X)
    tx = torch.as_tensor(scaler.transform(X), dtype=torch.float64)
    mean, std = y.mean(), y.std()
    ty = torch.as_tensor((y - mean) / std, dtype=torch.float64)

    class ExactGP(gpytorch.models.ExactGP):
        def __init__(self, likelihood):
            super().__init__(tx, ty, likelihood)
            self.mean_module = gpytorch.means.ConstantMean()
            self.covar_module = gpytorch.kernels.ScaleKernel(gpytorch.kernels.RBFKernel(ard_num_dims=D))

        def forward(self, x):
            return gpytorch.distributions.MultivariateNormal(self.mean_module(x), self.covar_module(x))

    t0 = time.perf_counter()
    likelihood = gpytorch.likelihoods.GaussianLikelihood().double()
    model = ExactGP(likelihood).double()
    model.train()
    likelihood.train()
    opt = torch.optim.Adam(model.parameters(), lr=0.1)
    mll = gpytorch.mlls.ExactMarginalLogLikelihood(likelihood, model)
    for _ in range(iters):
        opt.zero_grad()
        loss = -mll(model(tx), ty)
        loss.backward()
        opt.step()
    seconds = time.perf_counter() - t0
    with torch.no_grad():
        # In training mode the model gives the prior at the training rows: the marginal likelihood.
        nlml = float(-mll(model(tx), ty))
    model.eval()
    likelihood.eval()
    with torch.no_grad():
        pred = likelihood(model(torch.as_tensor(scaler.transform(Xt), dtype=torch.float64))).mean
    return seconds, nlml, _rmse(pred.numpy() * std + mean, yt)


def main():
    torch.set_num_threads(2)
    X, y, Xt, yt = _data()
    rows = {"MSSKM": bench_msskm(X, y, Xt, yt), "sklearn GPR": bench_sklearn(X, y, Xt, yt)}
    gp = bench_gpytorch(X, y, Xt, yt)
    if gp is not None:
        rows["GPyTorch ExactGP"] = gp
    print(f"{'model':<18}{'fit s':>10}{'NLML/row':>12}{'test RMSE':>12}")
    for name, (seconds, nlml, rmse) in rows.items():
        print(f"{name:<18}{seconds:>10.2f}{nlml:>12.4f}{rmse:>12.4f}")
    ours = rows["MSSKM"][0]
    for name, (seconds, _, _) in rows.items():
        if name != "MSSKM":
            print(f"fit time MSSKM / {name}: {ours / seconds:.2f}x (target vs sklearn: <= 2x)")
            report(f"MSSKM fit / {name}", ours / seconds, 2.0 if name == "sklearn GPR" else None)


if __name__ == "__main__":
    main()
