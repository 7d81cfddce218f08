"""The first Kernel SHAP of a process beside SHAP's Kernel explainer called directly, each in a new process.

scikit-learn's breast cancer set, split 80/20, a histogram gradient-boosting classifier of
scikit-learn fitted on the training rows. Each side runs in a process of its own that imports
its package, loads the data and fits the model untimed, then times its first explanation of one
test row: ours `TestSuite.explain_shap()` with its defaults (SHAP's Kernel explainer over 500
training rows, SHAP imported at that first call), the peer SHAP imported and its
`KernelExplainer` over the same 500 training rows explaining the same row; the medians of three
processes of each (one in the default run), run in turn. Printed for scale: no target is set for
it (most of either is the import of SHAP, once per process).

Run: PYTHONPATH=src python benchmarks/bench_first_shap.py
"""

import json
import os
import statistics
import subprocess
import sys
import tempfile

from _report import report, sized

# New processes of each side, in turn; the medians are compared (one process of each in the
# default run: the row is for scale, and most of either side is SHAP's import).
REPEATS = sized(1, 3)

PREPARE = """
import json, os, sys, time
sys.path.insert(0, os.path.dirname(os.path.abspath(sys.argv[1])))
import numpy as np, pandas as pd
from sklearn.ensemble import HistGradientBoostingClassifier
from _model_data import breast_cancer
X_train, X_test, y_train, y_test = breast_cancer()
names = [f"x{i}" for i in range(X_train.shape[1])]
"""
OURS = PREPARE + """
import vantor
from vantor.models import VtSKLearnClassifier
from _model_data import split_data_set
ds = split_data_set(X_train, X_test, y_train, y_test, "shap")
model = VtSKLearnClassifier(HistGradientBoostingClassifier(random_state=0), name="hgb")
model.fit(*ds.get_X_y_data("train")[:2])
suite = vantor.TestSuite(ds, model)
start = time.perf_counter()
suite.explain_shap()
print(json.dumps({"seconds": time.perf_counter() - start}))
"""
PEER = PREPARE + """
model = HistGradientBoostingClassifier(random_state=0).fit(X_train, y_train)
start = time.perf_counter()
import shap
shap.KernelExplainer(model.predict_proba, X_train[:500]).shap_values(X_test[:1])
print(json.dumps({"seconds": time.perf_counter() - start}))
"""


def seconds(code):
    with tempfile.TemporaryDirectory(prefix="bench-first-shap-") as home:
        env = dict(os.environ, MLFLOW_HOME=home)
        out = subprocess.run([sys.executable, "-c", code, __file__], check=True, stdout=subprocess.PIPE,
                             text=True, env=env)
    return json.loads(out.stdout.strip().splitlines()[-1])["seconds"]


def main():
    runs = [(seconds(OURS), seconds(PEER)) for _ in range(REPEATS)]
    ours, peer = (statistics.median(side) for side in zip(*runs))
    report("first Kernel SHAP of a process / SHAP KernelExplainer called directly, breast cancer", ours / peer, None,
           detail=f"ours {ours:.2f} s, peer {peer:.2f} s, each in a new process")


if __name__ == "__main__":
    main()
