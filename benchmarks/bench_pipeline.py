"""The pipeline runner against doing the same by hand.

1. The load -> split -> fit -> test chain with its three registrations through `Pipeline.run`,
   beside the same calls and registrations made by hand, 9 runs of each in turn (median) on a temporary tracking
   store: ratio printed, target at most 1.05.
2. The graph check and order alone for 1,000 and 10,000 steps (a chain and a fan-out) beside
   `networkx.is_directed_acyclic_graph` plus `networkx.topological_sort` of the same prebuilt
   graph: target at most networkx's time.

Run: PYTHONPATH=src python benchmarks/bench_pipeline.py
"""

import contextlib
import io
import os
import tempfile
import time

import networkx as nx
from _report import paired_median_times, report


def _best(fn, reps=5):
    out = []
    for _ in range(reps):
        t0 = time.perf_counter()
        fn()
        out.append(time.perf_counter() - t0)
    return min(out)


def _chain_steps():
    from vantor import DataSet, TestSuite
    from vantor.models import VtDecisionTreeClassifier

    def load():
        ds = DataSet()
        ds.load("SimuCredit")
        ds.set_target("Status")
        return ds

    def split(ds):
        ds.set_random_split(random_state=0)
        return ds

    def fit(ds):
        X, y, _ = ds.get_X_y_data("train")
        return ds, VtDecisionTreeClassifier(max_depth=3).fit(X, y)

    def test(ds, model):
        return TestSuite(ds, model).diagnose_accuracy_table()

    return load, split, fit, test


def _bench_chain():
    from vantor import TestSuite
    from vantor.automation.pipeline import Pipeline
    from vantor.models.local_model_zoo import LocalModelZoo

    load, split, fit, test = _chain_steps()

    def by_pipeline():
        p = Pipeline("bench")
        p.add_step("load", load)
        p.add_step("split", split, parent="load", save_data=True)
        p.add_step("fit", fit, parent="split", save_model=True)
        p.add_step("test", test, parent="fit", save_testsuite=True)
        with contextlib.redirect_stdout(io.StringIO()):
            p.run()

    counter = {"n": 0}

    def by_hand():
        ds = split(load())
        ds.register(name="hand", override=True)
        ds, model = fit(ds)
        zoo = LocalModelZoo(dataset=ds, experiment_name="hand-Models")
        zoo.add_model(model)
        zoo.register(name=model.name)
        result = test(ds, model)
        suite = TestSuite(name="hand-TestSuite")
        suite.list_registered_tests()
        counter["n"] += 1
        suite.register(name=f"{result.key}_v{counter['n']}", test_result=result)

    # A first call of each outside the time (imports, the store's experiments), then the two
    # in turn, so that a change of the machine's load falls on both sides of the ratio.
    by_pipeline()
    by_hand()
    ours, peer = paired_median_times(by_pipeline, by_hand, repeats=9)
    print(f"chain with 3 registrations: pipeline {ours:.3f} s, by hand {peer:.3f} s, "
          f"ratio {ours / peer:.3f} (target <= 1.05)")
    report("Pipeline.run chain with 3 registrations / by hand", ours / peer, 1.05)


def _bench_order():
    from vantor.automation.pipeline import Pipeline

    for n in (1_000, 10_000):
        for shape in ("chain", "fan-out"):
            p = Pipeline()
            g = nx.DiGraph()
            p.add_step("s0", None)
            g.add_node("s0")
            for i in range(1, n):
                parent = f"s{i - 1}" if shape == "chain" else "s0"
                p.add_step(f"s{i}", None, parent=parent)
                g.add_edge(parent, f"s{i}")

            def ours():
                # What `run` does before its first step: check the graph and order it.
                assert p._execution_stack() is not None

            def peer():
                assert nx.is_directed_acyclic_graph(g)
                list(nx.topological_sort(g))

            a, b = _best(ours), _best(peer)
            print(f"{n:>6} steps, {shape:>7}: check+order {a * 1e3:8.2f} ms, networkx {b * 1e3:8.2f} ms, "
                  f"ratio {a / b:.2f} (target <= 1)")
            report(f"pipeline graph check and order, {n} steps {shape} / networkx", a / b, 1.0)


def main():
    _bench_order()
    with tempfile.TemporaryDirectory() as home:
        os.environ["MLFLOW_HOME"] = home
        try:
            _bench_chain()
        except ImportError as error:
            print(f"chain benchmark skipped: {error}")


if __name__ == "__main__":
    main()
