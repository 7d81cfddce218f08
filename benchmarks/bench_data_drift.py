"""The data-drift test on 50 numeric features and 1e5 rows per split, beside a loop of SciPy.

"KS": our scores are checked equal to `scipy.stats.ks_2samp` column by column, and the scoring
alone (`_calculate_distance_metric` over the columns) is timed against that loop, as is the
whole test, which also reads both splits and builds 51 density charts and a summary chart.
"WD1": timed only; our scores are on the standardised rank scale, SciPy's on the raw values.

Run: PYTHONPATH=src python benchmarks/bench_data_drift.py
"""

import time

import numpy as np
import pandas as pd
from scipy.stats import ks_2samp, wasserstein_distance

from vantor.data.base import DataSetBase
from vantor.data.data_tests import DataDriftTest
from vantor.testsuite.utils.distance_utils import _calculate_distance_metric

N_ROWS = 100_000
N_FEATURES = 50
REPEATS = 3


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


def _best(run):
    times = []
    for _ in range(REPEATS):
        start = time.perf_counter()
        out = run()
        times.append(time.perf_counter() - start)
    return min(times), out


def main():
    ds = _data_set()
    train = np.column_stack(ds.get_X_y_data("train")[:2])
    test = np.column_stack(ds.get_X_y_data("test")[:2])
    columns = range(train.shape[1])
    test_step = DataDriftTest(dataset=ds)

    for metric, peer in (("KS", lambda a, b: ks_2samp(a, b).statistic), ("WD1", wasserstein_distance)):
        peer_time, peer_scores = _best(lambda: [peer(train[:, i], test[:, i]) for i in columns])
        scoring_time, scores = _best(
            lambda: [_calculate_distance_metric(train[:, i], test[:, i], metric)[0] for i in columns]
        )
        whole_time, result = _best(lambda: test_step.run(distance_metric=metric))
        if metric == "KS":
            np.testing.assert_allclose(scores, peer_scores, rtol=0, atol=1e-12)
            by_name = result.value["Distance_Scores"]
            np.testing.assert_allclose([by_name[name] for name in ds.all_feature_names], peer_scores, atol=1e-12)
        print(f"{metric}: SciPy loop {peer_time:7.3f} s | our scoring {scoring_time:7.3f} s "
              f"(ratio {scoring_time / peer_time:5.2f}) | whole drift test {whole_time:7.3f} s "
              f"(ratio {whole_time / peer_time:5.2f})")


if __name__ == "__main__":
    main()
