"""Isolation-forest outlier detection on 1e6 x 30 rows, `ds.detect_outlier_isolation_forest()`,
beside scikit-learn's StandardScaler + IsolationForest fit and score_samples on the same rows,
with the same forest (100 trees, the same seed, one thread), the two called in turn.

Target: at most 1.2x. Its floor, measured in the same rounds on the detection's own rows and
scores: the peer plus what the detection must do beyond it, in the libraries' calls alone: the
cut-off (NumPy's quantile of the scores), the two tables (pandas' selections of the split's rows
at it) and the histogram's counts of the chart (NumPy's histogram of the scores).

Run: python benchmarks/bench_outliers.py   (BENCH_ROWS=100000 for a quick check)
"""

import os
import statistics

from _report import scratch_folder  # noqa: E402

os.environ.setdefault("MLFLOW_HOME", scratch_folder("bench-mlflow-"))

import numpy as np  # noqa: E402
import pandas as pd  # noqa: E402
from sklearn.ensemble import IsolationForest  # noqa: E402
from sklearn.preprocessing import StandardScaler  # noqa: E402

import vantor  # noqa: E402
from _report import report, sized, times_in_turn

ROWS = int(os.environ.get("BENCH_ROWS", sized(200_000, 1_000_000)))
COLUMNS = 30
# Each round is seconds of both forests, whose times spread by a few hundredths from round to
# round: the default run takes the medians of three.
ROUNDS = sized(3, 5)


def timed_in_turn(calls, rounds=ROUNDS):
    """The median wall time of each of `calls`, called one after another `rounds` times."""
    times = times_in_turn(calls, rounds)
    return [statistics.median(bucket) for bucket in times], times


def main():
    rng = np.random.default_rng(0)
    values = rng.normal(size=(ROWS, COLUMNS))
    values[: ROWS // 100] += 4.0  # one row in a hundred lies apart
    frame = pd.DataFrame(values, columns=[f"x{i}" for i in range(COLUMNS)])
    frame["y"] = rng.normal(size=ROWS)
    ds = vantor.DataSet(name="bench")
    ds.load_dataframe(frame)
    ds.set_target("y")

    def ours():
        return ds.detect_outlier_isolation_forest()

    def peer():
        scaled = StandardScaler().fit_transform(values)
        return -IsolationForest(n_estimators=100, random_state=0).fit(scaled).score_samples(scaled)

    result = ours()
    # The detection's decision function is the peer's scores moved by the forest's offset.
    scores = np.asarray(result.func(values))
    rows = pd.DataFrame(ds.get_X_y_data()[0], columns=list(ds.feature_names), copy=False)

    def beyond_peer():
        cutoff = np.quantile(scores, 0.99)
        is_outlier = scores > cutoff
        rows[is_outlier], rows[~is_outlier]
        np.histogram(scores, bins=10)

    (mine, theirs, extra), times = timed_in_turn([ours, peer, beyond_peer])
    floor = (theirs + extra) / theirs
    spread = "; ".join(f"{name} {min(t):.2f}-{max(t):.2f} s" for name, t in zip(("ours", "peer"), times))
    print(f"{ROWS:,} x {COLUMNS}: isolation forest of 100 trees; ratio = ours / peer, medians of {ROUNDS} rounds")
    print(f"{'detect_outlier_isolation_forest()':<40}{mine:>9.2f}{theirs:>9.2f}{mine / theirs:>8.2f}  "
          "StandardScaler + IsolationForest fit, score_samples (target <= 1.2)")
    report("detect_outlier_isolation_forest() / StandardScaler + IsolationForest", mine / theirs, 1.2, floor=floor,
           detail=f"ours {mine:.2f} s, peer {theirs:.2f} s ({spread}); floor {floor:.2f}: the peer plus the "
                  f"cut-off, the two tables' selections and the histogram's counts ({extra:.3f} s)")
    flagged = result.table["outliers"].index
    print(f"rows flagged: {len(flagged):,}, of which among the rows set apart: {np.mean(flagged < ROWS // 100):.2f}")


if __name__ == "__main__":
    main()
