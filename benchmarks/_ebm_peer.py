"""Boosted-GAM peer of bench_gaminet_fit.py, run in the peer environment (benchmarks/peers.txt).

Reads a split that the benchmark wrote, fits interpret-core's explainable boosting model and
prints one JSON line: {"fit_seconds": ..., "score": ...} (test R² or ROC AUC). Given no
arguments it serves the benchmark's splits one after another, one process for the whole run: a
line "DATA.npz TASK N_JOBS" on standard input, its JSON line on standard output, until the
input ends (each peer process took about 1.4 s on two cores to start and import the package).

Run: benchmarks/.peers/bin/python benchmarks/_ebm_peer.py DATA.npz regression|classification N_JOBS
     benchmarks/.peers/bin/python benchmarks/_ebm_peer.py < REQUESTS
"""

import json
import sys
import time

import numpy as np
from interpret.glassbox import ExplainableBoostingClassifier, ExplainableBoostingRegressor
from sklearn.metrics import r2_score, roc_auc_score


def fit(path, task, n_jobs):
    data = np.load(path)
    if task == "regression":
        model = ExplainableBoostingRegressor(n_jobs=n_jobs, random_state=0)
    else:
        model = ExplainableBoostingClassifier(n_jobs=n_jobs, random_state=0)
    start = time.perf_counter()
    model.fit(data["X_train"], data["y_train"])
    seconds = time.perf_counter() - start
    if task == "regression":
        score = r2_score(data["y_test"], model.predict(data["X_test"]))
    else:
        score = roc_auc_score(data["y_test"], model.predict_proba(data["X_test"])[:, 1])
    return json.dumps({"fit_seconds": seconds, "score": float(score)})


def main(args):
    if args:
        print(fit(args[0], args[1], int(args[2])))
        return
    for line in sys.stdin:
        path, task, n_jobs = line.split()
        print(fit(path, task, int(n_jobs)), flush=True)


if __name__ == "__main__":
    main(sys.argv[1:])
