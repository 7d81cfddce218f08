"""The data-drift scores per column, and the whole test, beside SciPy and NumPy.

50 numeric features, 1e5 rows per split (2e4 in the default run), one thread on both sides.

- "KS": our scores are checked equal to `scipy.stats.ks_2samp` column by column, and the
  scoring alone (`_calculate_distance_metric` over the columns) is timed against that loop;
- "WD1": against `scipy.stats.wasserstein_distance` of the raw columns (ours is on the
  standardised rank scale; the values are checked equal to SciPy's on the standardised ranks);
- "PSI": against a PSI of ten equal-width NumPy histograms of the raw columns (ours buckets the
  ranks; checked equal to the same histograms of the ranks).
The whole test (reading both splits, 51 density charts and a summary chart) is held within three
times SciPy's functions for "KS" and "WD1", and within three times the PSI's two ten-bucket
histograms per column from 1e5 rows per split (ten times below).

Run: PYTHONPATH=src python benchmarks/bench_data_drift.py
"""

import numpy as np
import pandas as pd
from scipy.stats import ks_2samp, wasserstein_distance
from threadpoolctl import threadpool_limits

from _peer_scores import histogram_psi
from _report import median_time, report, sized
from vantor.data.base import DataSetBase
from vantor.data.data_tests import DataDriftTest
from vantor.testsuite.utils.distance_utils import _calculate_distance_metric, _calculate_psi

N_ROWS = sized(20_000, 100_000)
N_FEATURES = 50
REPEATS = 5


def _data_set():
    rng = np.random.default_rng(0)
    shift = np.r_[np.zeros(N_ROWS), np.full(N_ROWS, 0.05)]
    columns = {f"f{i}": rng.normal(size=2 * N_ROWS) + shift * (i % 5) for i in range(N_FEATURES)}
    columns["y"] = rng.normal(size=2 * N_ROWS)
    ds = DataSetBase()
    ds.load_dataframe(pd.DataFrame(columns))
    ds.set_train_idx(np.arange(N_ROWS))
    ds.set_test_idx(np.arange(N_ROWS, 2 * N_ROWS))
    return ds


def _ranked(a, b):
    codes = np.unique(np.r_[a, b], return_inverse=True)[1].astype(float)
    return codes[: len(a)], codes[len(a):], codes


def _check(metric, train, test, scores):
    for i, score in enumerate(scores):
        a, b = train[:, i], test[:, i]
        if metric == "KS":
            expected = ks_2samp(a, b).statistic
        else:
            ca, cb, pool = _ranked(a, b)
            if metric == "WD1":
                expected = wasserstein_distance((ca - pool.mean()) / pool.std(), (cb - pool.mean()) / pool.std())
            else:
                expected = _calculate_psi(ca, cb)
        np.testing.assert_allclose(score, expected, rtol=1e-10, atol=1e-12)


def main():
    ds = _data_set()
    train = np.column_stack(ds.get_X_y_data("train")[:2])
    test = np.column_stack(ds.get_X_y_data("test")[:2])
    columns = range(train.shape[1])
    test_step = DataDriftTest(dataset=ds)
    peers = {"KS": lambda a, b: ks_2samp(a, b).statistic, "WD1": wasserstein_distance, "PSI": histogram_psi}
    names = {"KS": "scipy ks_2samp", "WD1": "scipy wasserstein_distance", "PSI": "NumPy histogram PSI"}

    with threadpool_limits(1):
        for metric, peer in peers.items():
            scores = [_calculate_distance_metric(train[:, i], test[:, i], metric)[0] for i in columns]
            _check(metric, train, test, scores)
            peer_time = median_time(lambda: [peer(train[:, i], test[:, i]) for i in columns], REPEATS)
            ours = median_time(
                lambda: [_calculate_distance_metric(train[:, i], test[:, i], metric)[0] for i in columns], REPEATS
            )
            report(f"drift {metric} per column / {names[metric]}", ours / peer_time, 2.0,
                   detail=f"ours {ours:.3f} s, peer {peer_time:.3f} s, {N_ROWS:,} rows per split")
            whole = median_time(lambda: test_step.run(distance_metric=metric), 1)
            # The whole test, charts included, within three times SciPy's own functions, and
            # within three times the PSI's histograms from 1e5 rows (ten times below).
            target = (3.0 if N_ROWS >= 100_000 else 10.0) if metric == "PSI" else 3.0
            report(f"whole drift test {metric} / {names[metric]}", whole / peer_time, target,
                   detail=f"{whole:.2f} s, {N_ROWS:,} rows per split")


if __name__ == "__main__":
    main()
