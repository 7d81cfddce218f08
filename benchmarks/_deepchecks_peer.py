"""Weak-segment peer of bench_weakness_region.py, run in Deepchecks' own environment
(benchmarks/deepchecks.txt: it imports only beside scikit-learn 1.7 and NumPy 1.26).

Reads the split that the benchmark wrote, fits the same scikit-learn model on its training rows
and times Deepchecks' `WeakSegmentsPerformance` with its defaults on the test rows, the model
given; prints one JSON line: {"seconds": [...], "segments": ...}.

Run: benchmarks/.deepchecks/bin/python benchmarks/_deepchecks_peer.py DATA.npz REPEATS
"""

import json
import sys
import time

import numpy as np
import pandas as pd
from deepchecks.tabular import Dataset
from deepchecks.tabular.checks import WeakSegmentsPerformance
from sklearn.ensemble import HistGradientBoostingClassifier


def main(path, repeats):
    data = np.load(path)
    names = [f"x{i}" for i in range(data["X_train"].shape[1])]
    model = HistGradientBoostingClassifier(random_state=0).fit(pd.DataFrame(data["X_train"], columns=names),
                                                               data["y_train"])
    frame = pd.DataFrame(data["X_test"], columns=names)
    frame["y"] = data["y_test"]
    dataset = Dataset(frame, label="y", cat_features=[])
    seconds, segments = [], None
    for _ in range(repeats):
        start = time.perf_counter()
        result = WeakSegmentsPerformance().run(dataset, model)
        seconds.append(time.perf_counter() - start)
        segments = len(result.value["weak_segments_list"])
    print(json.dumps({"seconds": seconds, "segments": segments}))


if __name__ == "__main__":
    main(sys.argv[1], int(sys.argv[2]))
