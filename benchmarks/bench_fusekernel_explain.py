"""Local explanation of one row with SHAP (100 background rows, nsamples 500) beside a bare
``shap.KernelExplainer(model.predict, background).shap_values`` of the same row (target: at
most 1.1x; medians of seven calls of each, in turn: a call takes about 40 ms, and the best of
two read 1.07 to 1.52 on a loaded machine), and the channel split of 10,000 rows of a
general-path model beside its ``predict`` of them (target: at most 1.5x; medians of five calls
of each, in turn: timed one side after the other, best of three each, the ratio read 0.74 to 1.63
with the machine's load).

Run: PYTHONPATH=src python benchmarks/bench_fusekernel_explain.py
"""

import numpy as np
import shap
import torch

from _report import paired_median_times, report
from vantor.models.fusekernel._impl.interpret import channel_contributions
from vantor.models.fusekernel._impl.model import FuseKernelModel

XGB = {"n_estimators": 100, "max_depth": 4, "random_state": 0}


def main():
    torch.set_num_threads(2)
    rng = np.random.default_rng(0)
    X = rng.uniform(-2, 2, (12_000, 5))
    y = np.sin(X[:, 0]) + 0.5 * X[:, 1] ** 2 + 0.1 * rng.normal(size=len(X))
    m = FuseKernelModel(gbdt_params=XGB, support_cap=1000).fit(X[:2000], y[:2000])
    bg = shap.sample(X[:2000], 100, random_state=0)
    x0 = X[2500]
    ours, peer = paired_median_times(
        lambda: m.explain(x0, with_shap=True, shap_nsamples=500),
        lambda: shap.KernelExplainer(m.predict, bg).shap_values(x0[None], nsamples=500, silent=True),
        repeats=7)
    print(f"explain with SHAP: {ours:.3f} s; KernelExplainer: {peer:.3f} s; "
          f"ratio {ours / peer:.2f}x (target <= 1.1x)")
    report("fused kernel explain with SHAP / KernelExplainer", ours / peer, 1.1)

    g = FuseKernelModel(gbdt_params=XGB, tree_depths=(3, 5), fit_method="gcv",
                        support_cap=1000).fit(X[:2000], y[:2000])
    Xq = X[2000:]
    ours, peer = paired_median_times(lambda: channel_contributions(g, Xq),
                                     lambda: g.predict(Xq), repeats=5)
    print(f"channel_contributions {len(Xq)} rows: {ours:.3f} s; predict: {peer:.3f} s; "
          f"ratio {ours / peer:.2f}x (target <= 1.5x)")
    report("fused kernel channel_contributions / predict", ours / peer, 1.5)


if __name__ == "__main__":
    main()
