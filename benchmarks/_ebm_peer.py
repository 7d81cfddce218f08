"""Boosted-GAM peer of bench_gaminet_fit.py, run in the peer environment (benchmarks/peers.txt).

Reads the split that the benchmark wrote, fits interpret-core's explainable boosting model and
prints one JSON line: {"fit_seconds": ..., "score": ...} (test R² or ROC AUC).

Run: benchmarks/.peers/bin/python benchmarks/_ebm_peer.py DATA.npz regression|classification N_JOBS
"""

import json
import sys
import time

import numpy as np
from interpret.glassbox import ExplainableBoostingClassifier, ExplainableBoostingRegressor
from sklearn.metrics import r2_score, roc_auc_score


def main(path, task, n_jobs):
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
    print(json.dumps({"fit_seconds": seconds, "score": float(score)}))


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2], int(sys.argv[3]))
