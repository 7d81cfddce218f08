"""`run_global_tree` of a tree of about 2,000 nodes against scikit-learn's `export_graphviz` alone.

Ours exports the tree with `export_graphviz`, cuts out the node labels, builds the records
and renders the tree chart's option tree, so the exporter is its floor.

Target at most 1.5x.

Run: PYTHONPATH=src python benchmarks/bench_tree_diagram.py
"""

import timeit

import numpy as np
from sklearn.tree import DecisionTreeRegressor, export_graphviz

from _report import report
from vantor.testsuite.interpret.decision_tree import InterpretDecisionTree

REPEATS = 5


class _DataSet:
    name = "bench"

    def __init__(self, feature_names):
        self.feature_names = feature_names


class _Model:
    name = "tree"

    def __init__(self, estimator):
        self.estimator = estimator


def main():
    rng = np.random.default_rng(0)
    X = rng.normal(size=(20_000, 10))
    y = X[:, 0] * X[:, 1] + np.sin(X[:, 2]) + rng.normal(scale=0.1, size=20_000)
    estimator = DecisionTreeRegressor(max_leaf_nodes=1000, random_state=0).fit(X, y)
    names = [f"x{i}" for i in range(10)]
    view = InterpretDecisionTree(dataset=_DataSet(names), model=_Model(estimator))
    ours = min(timeit.repeat(view.run_global_tree, number=1, repeat=REPEATS))
    theirs = min(timeit.repeat(lambda: export_graphviz(estimator, feature_names=names), number=1, repeat=REPEATS))
    print(f"tree of {estimator.tree_.node_count} nodes")
    print(f"run_global_tree {ours:.4f} s, export_graphviz {theirs:.4f} s, ratio {ours / theirs:.2f}")
    report(f"run_global_tree, {estimator.tree_.node_count} nodes / export_graphviz", ours / theirs, 1.5,
           detail=f"ours {ours:.4f} s, export_graphviz {theirs:.4f} s")


if __name__ == "__main__":
    main()
