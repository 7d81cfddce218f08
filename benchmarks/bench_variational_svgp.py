"""VariationalMSSKM beside GPyTorch's sparse variational GP on the same rows.

10,000 training rows of a smooth 8-feature function (plus 2,000 for validation and 2,000 for
test). Both models use 256 inducing rows, batch 1024, 20 epochs (8 by default) and float64;
GPyTorch's ApproximateGP has learned inducing locations, a Cholesky variational distribution, an
ARD RBF kernel and a Gaussian likelihood, trained by Adam at 0.01. Printed: time per epoch, test
RMSE, 95 % coverage, and the time ratio (target at H=1: at most 2x GPyTorch per epoch). Each side
fits one untimed epoch first; an epoch's time is the median of the fit's epochs (ours with its
validation pass at the end of each).

Run: PYTHONPATH=src python benchmarks/bench_variational_svgp.py
"""

import time

import numpy as np
import torch
from scipy.stats import norm
from sklearn.preprocessing import StandardScaler

from _report import report, sized
from vantor.models.fusekernel._impl._skm.variational import VariationalMSSKM

N_TRAIN, N_VAL, N_TEST, D = 10_000, 2_000, 2_000, 8
EPOCHS, M, BATCH = sized(8, 20), 256, 1024


def _data():
    rng = np.random.default_rng(0)
    X = rng.uniform(-1, 1, (N_TRAIN + N_VAL + N_TEST, D))
    y = np.sin(2 * X[:, 0]) + X[:, 1] * X[:, 2] + 0.5 * np.cos(3 * X[:, 3]) + 0.3 * X[:, 4] ** 2
    y = y + 0.1 * rng.standard_normal(len(y))
    a, b = N_TRAIN, N_TRAIN + N_VAL
    return X[:a], y[:a], X[a:b], y[a:b], X[b:], y[b:]


def _coverage(y, mean, var, level=0.95):
    return float(np.mean(np.abs(y - mean) <= norm.ppf(0.5 + level / 2) * np.sqrt(var)))


def bench_ours(H, X, y, Xv, yv, Xt, yt, epochs=EPOCHS):
    model = VariationalMSSKM(H=H, n_inducing=M, batch=BATCH, epochs=epochs, patience=epochs,
                             verbose=False)
    ends = [time.perf_counter()]
    validate = model._val_metric

    def timed_validation(*args):  # the fit validates once at the end of each epoch
        score = validate(*args)
        ends.append(time.perf_counter())
        return score

    model._val_metric = timed_validation
    model.fit(X, y, X_val=Xv, y_val=yv)
    per_epoch = float(np.median(np.diff(ends)))
    mean, var = model.predict_dist(Xt)
    return per_epoch, float(np.sqrt(np.mean((mean - yt) ** 2))), _coverage(yt, mean, var)


def bench_gpytorch(X, y, Xt, yt, epochs=EPOCHS):
    try:
        import gpytorch
    except Exception as exc:  # the peer is optional
        print(f"GPyTorch skipped: {exc}")
        return None
    torch.manual_seed(0)
    scaler = StandardScaler().fit(X)
    tx = torch.as_tensor(scaler.transform(X), dtype=torch.float64)
    mean, std = y.mean(), y.std()
    ty = torch.as_tensor((y - mean) / std, dtype=torch.float64)

    class SVGP(gpytorch.models.ApproximateGP):
        def __init__(self, inducing):
            dist = gpytorch.variational.CholeskyVariationalDistribution(inducing.size(0))
            strategy = gpytorch.variational.VariationalStrategy(
                self, inducing, dist, learn_inducing_locations=True)
            super().__init__(strategy)
            self.mean_module = gpytorch.means.ConstantMean()
            self.covar_module = gpytorch.kernels.ScaleKernel(gpytorch.kernels.RBFKernel(ard_num_dims=D))

        def forward(self, x):
            return gpytorch.distributions.MultivariateNormal(self.mean_module(x), self.covar_module(x))

    model = SVGP(tx[torch.randperm(len(tx))[:M]].clone()).double()
    likelihood = gpytorch.likelihoods.GaussianLikelihood().double()
    opt = torch.optim.Adam(list(model.parameters()) + list(likelihood.parameters()), lr=0.01)
    elbo = gpytorch.mlls.VariationalELBO(likelihood, model, num_data=len(ty))
    model.train()
    likelihood.train()
    ends = [time.perf_counter()]
    for _ in range(epochs):
        perm = torch.randperm(len(tx))
        for start in range(0, len(tx), BATCH):
            b = perm[start:start + BATCH]
            opt.zero_grad()
            loss = -elbo(model(tx[b]), ty[b])
            loss.backward()
            opt.step()
        ends.append(time.perf_counter())
    per_epoch = float(np.median(np.diff(ends)))
    model.eval()
    likelihood.eval()
    with torch.no_grad():
        pred = likelihood(model(torch.as_tensor(scaler.transform(Xt), dtype=torch.float64)))
    mu = pred.mean.numpy() * std + mean
    var = pred.variance.numpy() * std ** 2
    return per_epoch, float(np.sqrt(np.mean((mu - yt) ** 2))), _coverage(yt, mu, var)


def main():
    torch.set_num_threads(2)
    X, y, Xv, yv, Xt, yt = _data()
    # One epoch of each first, untimed: the process's first autograd graph, linear-algebra calls
    # and thread pool are set up there, not in whichever side is timed first.
    bench_ours(1, X, y, Xv, yv, Xt, yt, epochs=1)
    bench_gpytorch(X, y, Xt, yt, epochs=1)
    rows = {"VariationalMSSKM H=1": bench_ours(1, X, y, Xv, yv, Xt, yt)}
    peer = bench_gpytorch(X, y, Xt, yt)
    if peer is not None:
        rows["GPyTorch SVGP"] = peer
    rows["VariationalMSSKM H=4"] = bench_ours(4, X, y, Xv, yv, Xt, yt)
    print(f"{'model':<24}{'s/epoch':>10}{'test RMSE':>12}{'cover95':>10}")
    for name, (per_epoch, rmse, cover) in rows.items():
        print(f"{name:<24}{per_epoch:>10.3f}{rmse:>12.4f}{cover:>10.3f}")
    if peer is not None:
        ratio = rows["VariationalMSSKM H=1"][0] / peer[0]
        print(f"time per epoch, VariationalMSSKM H=1 / GPyTorch: {ratio:.2f}x (target <= 2x)")
        report("VariationalMSSKM H=1 time per epoch / GPyTorch", ratio, 2.0,
               detail=f"ours {rows['VariationalMSSKM H=1'][0]:.3f} s, GPyTorch {peer[0]:.3f} s an epoch")


if __name__ == "__main__":
    main()
