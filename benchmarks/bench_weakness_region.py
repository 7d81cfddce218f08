"""The weak-region search beside Deepchecks' weak segments, same data, same model, one thread.

scikit-learn's breast cancer set (569 x 30; and 20,000 x 10 simulated rows with FULL=1), split
80/20, a histogram gradient-boosting classifier of scikit-learn fitted on the training rows on
both sides. Ours: `diagnose_weakness_region()` with its defaults on a new suite each time (its
predictions made anew); the peer: Deepchecks 0.19.1 `WeakSegmentsPerformance().run` with its
defaults on the test rows, the model given, in Deepchecks' own environment (benchmarks/.deepchecks,
which `make bench` builds from benchmarks/deepchecks.txt). Both run on one thread. Target: ours
at most twice the peer's time.

Run: PYTHONPATH=src python benchmarks/bench_weakness_region.py
"""

import json
import os
import subprocess
import sys
import tempfile
from pathlib import Path

# One thread on our side, as on the peer's.
os.environ["VANTOR_NUM_THREADS"] = "1"
os.environ.setdefault("MLFLOW_HOME", tempfile.mkdtemp(prefix="bench-weakness-region-"))

import numpy as np  # noqa: E402
from sklearn.datasets import make_classification  # noqa: E402
from sklearn.ensemble import HistGradientBoostingClassifier  # noqa: E402
from sklearn.model_selection import train_test_split  # noqa: E402
from threadpoolctl import threadpool_limits  # noqa: E402

from _model_data import breast_cancer, split_data_set  # noqa: E402
from _report import median_time, report, sized  # noqa: E402

HERE = Path(__file__).resolve().parent
PEER = os.environ.get("VANTOR_DEEPCHECKS_PYTHON", str(HERE / ".deepchecks" / "bin" / "python"))
REPEATS = 3
TARGET = 2.0


def simulated():
    X, y = make_classification(n_samples=20_000, n_features=10, n_informative=6, random_state=0)
    return train_test_split(X, y, test_size=0.2, random_state=0, stratify=y)


SETS = {"breast cancer": breast_cancer}
if sized(False, True):
    SETS["20,000 x 10"] = simulated


def ours_seconds(X_train, X_test, y_train, y_test):
    import vantor
    from vantor.models import VtSKLearnClassifier

    ds = split_data_set(X_train, X_test, y_train, y_test, "weak")
    model = VtSKLearnClassifier(HistGradientBoostingClassifier(random_state=0), name="hgb")
    model.fit(*ds.get_X_y_data("train")[:2])
    with threadpool_limits(1):
        return median_time(lambda: vantor.TestSuite(ds, model).diagnose_weakness_region(), REPEATS)


def peer_seconds(X_train, X_test, y_train, y_test):
    with tempfile.TemporaryDirectory(prefix="bench-weakness-peer-") as folder:
        path = os.path.join(folder, "split.npz")
        np.savez(path, X_train=X_train, X_test=X_test, y_train=y_train, y_test=y_test)
        env = dict(os.environ, OMP_NUM_THREADS="1", OPENBLAS_NUM_THREADS="1")
        out = subprocess.run([PEER, str(HERE / "_deepchecks_peer.py"), path, str(REPEATS)], check=True,
                             stdout=subprocess.PIPE, text=True, env=env)
    seconds = sorted(json.loads(out.stdout.strip().splitlines()[-1])["seconds"])
    return seconds[len(seconds) // 2]


def main():
    if not Path(PEER).exists():
        print(f"weak-region peer skipped: no interpreter at {PEER} (make bench builds it)")
        return
    for name, split in SETS.items():
        data = split()
        ours, peer = ours_seconds(*data), peer_seconds(*data)
        report(f"weak-region search, {name} / Deepchecks 0.19.1 WeakSegmentsPerformance", ours / peer, TARGET,
               detail=f"ours {ours:.2f} s, peer {peer:.2f} s, one thread each")


if __name__ == "__main__":
    main()
