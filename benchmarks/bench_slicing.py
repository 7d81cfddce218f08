"""Quantile slicing bins and per-segment scoring of 20 features x 1e6 rows, beside pandas.

- ``get_slicing_bins(method="quantile")`` against ``pd.qcut`` (10 bins, duplicate edges dropped)
  with the bin counts, on the same frame;
- ``SlicingTestBase._run`` with an MSE score function on each feature (segments, records, weak
  table and chart) against ``groupby(pd.cut(...)).apply`` of the same MSE of ``y`` and ``prediction`` per segment.

Target at most 1x each.

Run: PYTHONPATH=src python benchmarks/bench_slicing.py
"""

import time
from types import SimpleNamespace

import numpy as np
import pandas as pd

from _report import report, sized
from vantor.testsuite.utils.slicing_base import SlicingTestBase
from vantor.testsuite.utils.slicing_utils import get_slicing_bins

N_ROWS = sized(200_000, 1_000_000)
N_FEATURES = 20
BINS = 10


def _best(func, repeats=3):
    times = []
    for _ in range(repeats):
        start = time.perf_counter()
        func()
        times.append(time.perf_counter() - start)
    return min(times)


def _mse(sample_idx, y, prediction):
    return float(np.mean((y[sample_idx] - prediction[sample_idx]) ** 2))


def _peer_mse(segment):
    return np.mean((segment["y"].to_numpy() - segment["prediction"].to_numpy()) ** 2)


def main():
    rng = np.random.default_rng(0)
    X = rng.normal(size=(N_ROWS, N_FEATURES))
    y = X[:, 0] + rng.normal(size=N_ROWS)
    prediction = X[:, 0]
    names = ["f%d" % i for i in range(N_FEATURES)]
    frame = pd.DataFrame(X, columns=names)
    frame["y"], frame["prediction"] = y, prediction

    def ours_bins():
        return get_slicing_bins(X, feature_names=names, method="quantile", bins=BINS)

    def peer_bins():
        for name in names:
            frame[name].pipe(pd.qcut, q=BINS, duplicates="drop").value_counts(sort=False)

    bins_dict, _ = ours_bins()
    test = SlicingTestBase(SimpleNamespace(all_feature_names=names, all_feature_types=["numerical"] * N_FEATURES),
                           model=None)

    def ours_run():
        for name in names:
            test._run(X=X, dataset="test", features=[name], bins_dict=bins_dict, metric="MSE", threshold=1.0,
                      score_sign=-1, score_func=_mse, y=y, prediction=prediction)

    def peer_run():
        for name in names:
            segments = pd.cut(frame[name], bins=bins_dict[name], include_lowest=True)
            frame.groupby(segments, observed=False)[["y", "prediction"]].apply(_peer_mse)

    for label, ours, peer in (("quantile bins", ours_bins, peer_bins), ("segment scores", ours_run, peer_run)):
        ours_time, peer_time = _best(ours), _best(peer)
        print("%-15s ours %.3f s  pandas %.3f s  ratio %.2f" % (label, ours_time, peer_time, ours_time / peer_time))
        report(f"slicing {label}, {N_FEATURES} features x {N_ROWS} rows / pandas", ours_time / peer_time, 1.0,
               detail=f"ours {ours_time:.3f} s, pandas {peer_time:.3f} s")


if __name__ == "__main__":
    main()
