"""The pipeline runner: graph check and order against networkx, argument passing, and the
registrations of a real load -> split -> fit -> test chain on a temporary tracking store."""

import random
import subprocess
import sys
import textwrap

import networkx as nx
import pytest

from vantor.automation.pipeline import Node, Parameter, Pipeline


def _order(pipeline):
    """Run `pipeline` with recording steps; the names in the order they ran."""
    ran = []
    for node in pipeline._nodes.values():
        def step(*args, _name=node.name, **kwargs):
            ran.append(_name)
            return _name
        node.func = step
    pipeline.run()
    return ran


def _graph(pipeline):
    g = nx.DiGraph()
    g.add_nodes_from(pipeline._nodes)
    for name, node in pipeline._nodes.items():
        parents = [node.parent] if isinstance(node.parent, str) else list(node.parent or [])
        g.add_edges_from((p, name) for p in parents)
    return g


def _reference_stack(pipeline):
    """The execution stack as the runner defined it before its one-pass walk: the graph is
    acyclic when repeated sweeps reach every step, and the stack is the depth-first post-order
    from each step in the order added, children (by recorded parents) last attached first."""
    parents = {name: [node.parent] if isinstance(node.parent, str) else list(node.parent or [])
               for name, node in pipeline._nodes.items()}
    reached, before = set(), None
    while before != reached:
        before = set(reached)
        reached |= {n for n, ps in parents.items() if n not in ps and all(p in reached for p in ps)}
    if reached != set(parents):
        return None
    children = {name: [] for name in parents}
    for name, ps in parents.items():
        for p in ps:
            children[p].append(name)
    seen, post = set(), []

    def visit(name):
        seen.add(name)
        for child in reversed(children[name]):
            if child not in seen:
                visit(child)
        post.append(name)

    for name in children:
        if name not in seen:
            visit(name)
    return post


class TestRunning:
    def test_arguments_outputs_and_printing(self, capsys):
        p = Pipeline("pp")
        p.add_step("A", lambda: (1, 2))
        p.add_step("B", lambda a, b, k=0: a + b + k, parent="A", func_inputs={"k": 3})
        assert p.run() is None
        assert capsys.readouterr().out == "Executing step: A\nExecuting step: B\n"
        assert p._nodes["A"].func_outputs == [1, 2] and p._nodes["B"].func_outputs == [6]
        assert (p.ds, p.model_zoo, p.test_result_run_id) == (None, None, None)

    def test_parent_outputs_join_in_list_order(self):
        seen = {}
        p = Pipeline()
        p.add_step("B", lambda: (1, 2))
        p.add_step("C", lambda: 3)
        p.add_step("N", lambda: None)
        p.add_step("L", lambda: [4, 5])
        p.add_step("D", lambda *a, **k: seen.setdefault("D", (a, k)), parent=["B", "C"], func_inputs={"z": 9})
        p.add_step("E", lambda *a: seen.setdefault("E", a), parent=("N", "L"))
        p.run()
        assert seen["D"] == ((1, 2, 3), {"z": 9})
        assert seen["E"] == (None, [4, 5])

    def test_empty_pipeline_runs_nothing(self, capsys):
        p = Pipeline()
        assert p.run() is None and capsys.readouterr().out == ""

    def test_records(self):
        node = Node("a", print)
        assert (node.status, node.func_outputs, node.save_data, node.title) == ("pending", None, False, None)
        assert Parameter("n", "d", [1]) == Parameter(name="n", description="d", value=[1])
        assert Pipeline().name == "vantor-pipeline"


class TestOrderAndChecks:
    def test_the_two_documented_orders(self):
        p = Pipeline()
        p.add_step("A", None)
        p.add_step("B", None, parent="A")
        p.add_step("C", None, parent="A")
        p.add_step("D", None, parent=["B", "C"])
        assert _order(p) == ["A", "B", "C", "D"] == list(nx.topological_sort(_graph(p)))

        q = Pipeline()
        q.add_step("A", None)
        q.add_step("B", None)
        q.add_step("C", None, parent="A")
        q.add_step("D", None, parent="B")
        assert _order(q) == ["B", "D", "A", "C"]
        assert ["B", "D", "A", "C"] in [list(s) for s in nx.all_topological_sorts(_graph(q))]

    def test_random_graphs_put_parents_first(self):
        rng = random.Random(0)
        for _ in range(200):
            p = Pipeline()
            names = []
            for _ in range(rng.randint(1, 30)):
                # Re-adding an existing name sometimes, and naming later steps as parents
                # through a re-add, makes cycles and reorders children.
                name = rng.choice(names) if names and rng.random() < 0.15 else f"s{len(names)}"
                pool = [n for n in names if n != name] + ([name] if rng.random() < 0.03 else [])
                parents = rng.sample(pool, k=min(len(pool), rng.randint(0, 3)))
                try:
                    p.add_step(name, None, parent=parents or None)
                except RuntimeError:
                    pass
                if name not in names:
                    names.append(name)
            g = _graph(p)
            known = all(parent in p._nodes for parent in g.nodes)
            expected = known and nx.is_directed_acyclic_graph(g)
            assert p._verify_dag() == expected
            assert p._execution_stack() == _reference_stack(p)
            if expected:
                order = _order(p)
                assert sorted(order) == sorted(p._nodes)
                position = {n: i for i, n in enumerate(order)}
                assert all(position[a] < position[b] for a, b in g.edges)
            else:
                with pytest.raises(RuntimeError, match="Found cycle in the piepline"):
                    p.run()

    def test_readded_parent_still_runs_first(self):
        p = Pipeline()
        p.add_step("A", None)
        p.add_step("B", None, parent="A")
        p.add_step("A", None)  # empties A's children; B still names A
        assert _order(p) == ["A", "B"]

    def test_refused_add_step_leaves_the_graph_as_it_was(self, capsys):
        p = Pipeline()
        p.add_step("a", lambda: 1)
        for parent in ("x", ["a", "x"]):
            with pytest.raises(RuntimeError, match=r"^Could not find parent step 'x'\. Please add parent step first\.$"):
                p.add_step("B", lambda v: v, parent=parent)
            assert list(p._nodes) == ["a"] and p._adj == {"a": []}
        p.run()
        assert capsys.readouterr().out == "Executing step: a\n"
        p.add_step("x", None)
        p.add_step("B", None, parent="x")
        order = _order(p)
        assert sorted(order) == ["B", "a", "x"] and order.index("x") < order.index("B")

    def test_unusable_name_is_refused_before_any_step(self, capsys):
        from vantor.exceptions import InvalidArgument

        p = Pipeline("../evil")
        p.add_step("a", lambda: 1)
        p.add_step("b", lambda v: v, parent="a", save_data=True)
        with pytest.raises(InvalidArgument, match="pipeline name"):
            p.run()
        assert capsys.readouterr().out == ""

    def test_self_parent_fails_before_any_step(self, capsys):
        p = Pipeline()
        p.add_step("a", lambda: 1, parent="a")
        with pytest.raises(RuntimeError, match=r"^Found cycle in the piepline\. Please make sure your "
                                               r"pipeline does not contain cycle\.$"):
            p.run()
        assert capsys.readouterr().out == ""

    def test_bad_parent_type(self):
        p = Pipeline()
        with pytest.raises(TypeError, match="parent must be"):
            p.add_step("a", None, parent=3)
        assert "a" not in p._nodes

    def test_long_chain(self, capsys):
        p = Pipeline()
        p.add_step("s0", lambda: 0)
        for i in range(1, 5000):
            p.add_step(f"s{i}", lambda v: v + 1, parent=f"s{i - 1}")
        p.run()
        capsys.readouterr()
        assert p._nodes["s4999"].func_outputs == [4999]


# -- registrations on a real tracking store ---------------------------------------------------

def _load():
    from vantor import DataSet

    ds = DataSet()
    ds.load("SimuCredit")
    ds.set_target("Status")
    return ds


def _split(ds):
    ds.set_random_split(random_state=0)
    return ds


def _fit(ds):
    from vantor.models import VtDecisionTreeClassifier

    X, y, _ = ds.get_X_y_data("train")
    return ds, VtDecisionTreeClassifier(max_depth=3).fit(X, y)


def _test(ds, model):
    from vantor import TestSuite

    return TestSuite(ds, model).diagnose_accuracy_table()


def _versions(name):
    from vantor import DataSet

    return DataSet().list_registered_data(name)


def test_model_without_a_data_set_is_refused(mlflow_home):
    from vantor.models import VtDecisionTreeClassifier

    p = Pipeline("lonely")
    p.add_step("fit", lambda: VtDecisionTreeClassifier().fit([[0], [1]], [0, 1]), save_model=True)
    with pytest.raises(ValueError, match=r"^Step 'fit' cannot save its model: no data set was returned before it"):
        p.run()
    assert p.model_zoo is None


@pytest.mark.parametrize("flag, returned, expected", [
    ("save_data", lambda: __import__("pandas").DataFrame({"a": [1]}), r"save_data=True but returned nothing it can "
                                                                       r"save \(got DataFrame\): return a vantor DataSet"),
    ("save_model", lambda: __import__("sklearn.tree").tree.DecisionTreeClassifier(),
     r"save_model=True but returned nothing it can save \(got DecisionTreeClassifier\): .*VtSKLearnClassifier"),
    ("save_testsuite", lambda: {"AUC": 0.5}, r"save_testsuite=True but returned nothing it can save \(got dict\)"),
])
def test_a_step_with_nothing_to_save_is_refused(mlflow_home, flag, returned, expected):
    p = Pipeline("unsaved")
    p.add_step("load", _load)
    p.add_step("step", lambda ds: returned(), parent="load", **{flag: True})
    with pytest.raises(ValueError, match=r"^Step 'step' has " + expected):
        p.run()
    assert len(_versions("unsaved")) == 0


def test_failed_data_write_keeps_the_previous_version(mlflow_home, monkeypatch):
    from vantor.data.base import DataSetBase

    p = Pipeline("ppw")
    p.add_step("load", _load, save_data=True)
    p.run()
    calls = {"n": 0}
    real = DataSetBase._save_frames

    def failing(self, *args, **kwargs):
        calls["n"] += 1
        raise OSError("disk full")

    monkeypatch.setattr(DataSetBase, "_save_frames", failing)
    with pytest.raises(OSError, match="disk full"):
        p.run()
    monkeypatch.setattr(DataSetBase, "_save_frames", real)
    assert calls["n"] == 1 and len(_versions("ppw")) == 1
    from vantor import DataSet

    back = DataSet()
    back.load_registered_data("ppw")
    assert back.raw_data.shape == (5000, 10)



def test_failing_test_step_keeps_earlier_registrations(mlflow_home):
    from vantor import TestSuite

    def boom(ds, model):
        raise RuntimeError("boom")

    p = Pipeline("pp2")
    p.add_step("load", _load)
    p.add_step("split", _split, parent="load", save_data=True)
    p.add_step("fit", _fit, parent="split", save_model=True)
    p.add_step("test", boom, parent="fit", save_testsuite=True)
    with pytest.raises(RuntimeError, match="^boom$"):
        p.run()
    assert len(_versions("pp2")) == 1
    assert p.model_zoo.load_registered_model("VtDecisionTreeClassifier") is not None
    assert len(TestSuite(name="pp2-TestSuite").list_registered_tests()) == 0


def _registered_models(experiment):
    """(model name, version) of each registered version, sorted."""
    from vantor.models.local_model_zoo import LocalModelZoo

    zoo = LocalModelZoo(dataset=None, experiment_name=experiment)
    return sorted((v["name"], int(v["version"])) for v in zoo.list_registered_models(flat=True, format="list"))


def _failing_registration(patch):
    from vantor.models.local_model_zoo import LocalModelZoo

    real = LocalModelZoo._write_version

    def write(self, client, model, register_name, *args, **kwargs):
        if register_name == "b":
            raise OSError("disk full")
        return real(self, client, model, register_name, *args, **kwargs)

    patch.setattr(LocalModelZoo, "_write_version", write)


@pytest.mark.parametrize("failure, message", [("the step raises", "b failed"),
                                              ("the model's registration fails", "disk full")])
def test_a_rerun_replaces_only_the_models_it_has_registered_anew(mlflow_home, capsys, failure, message):
    from vantor import DataSet, TestSuite
    from vantor.models.local_model_zoo import LocalModelZoo

    failing = {"on": False}

    def fit(name):
        def step(ds):
            if failing["on"] and name == "b" and failure == "the step raises":
                raise RuntimeError("b failed")
            model = _fit_small(ds)
            model.name = name
            return model
        return step

    p = Pipeline("again")
    p.add_step("prep", lambda: _small("credit"), save_data=True)
    p.add_step("fit_a", fit("a"), parent="prep", save_model=True)
    p.add_step("fit_b", fit("b"), parent="prep", save_model=True)
    p.run()
    assert _registered_models("again-Models") == [("a", 1), ("b", 1)]

    # The rerun saves the data set anew, registers "a" anew, then fails on "b": "a"'s earlier
    # version is replaced, "b"'s stays, and loads and tests beside the data set it was fitted on.
    failing["on"] = True
    with pytest.MonkeyPatch.context() as patch, pytest.raises((RuntimeError, OSError), match=f"^{message}$"):
        if failure == "the model's registration fails":
            _failing_registration(patch)
        p.run()
    assert _registered_models("again-Models") == [("a", 2), ("b", 1)]
    assert len(_versions("again")) == 2
    first = DataSet()
    first.load_registered_data("again", version=1)
    TestSuite(first, LocalModelZoo(first).load_registered_model("b")).diagnose_accuracy_table()
    latest = DataSet()
    latest.load_registered_data("again")
    TestSuite(latest, LocalModelZoo(latest).load_registered_model("a")).diagnose_accuracy_table()
    # Nor does the zoo of the models' own experiment take the first run's "b" for the latest data set's.
    for zoo in (LocalModelZoo(latest), LocalModelZoo(latest, experiment_name="again-Models")):
        with pytest.raises(ValueError, match="has no version trained on this zoo's data set 'again'"):
            zoo.load_registered_model("b")
    with pytest.raises(ValueError, match="was trained on other rows than this zoo's data set 'again' holds"):
        LocalModelZoo(latest, experiment_name="again-Models").load_registered_model("b", version=1)

    # A rerun that succeeds leaves the models of its own registrations only, as a data set's
    # registration does.
    failing["on"] = False
    p.run()
    capsys.readouterr()
    assert _registered_models("again-Models") == [("a", 3), ("b", 2)]
    latest.load_registered_data("again")
    zoo = LocalModelZoo(latest)
    for name in ("a", "b"):
        TestSuite(latest, zoo.load_registered_model(name)).diagnose_accuracy_table()


SCRIPT = textwrap.dedent("""
    import sys
    sys.path.insert(0, {tests!r})
    from test_pipeline import _load, _split, _fit, _test
    from vantor.automation.pipeline import Pipeline

    p = Pipeline("pp")
    p.add_step("load", _load)
    p.add_step("split", _split, parent="load", save_data=True)
    p.add_step("fit", _fit, parent="split", save_model=True)
    p.add_step("test", _test, parent="fit", save_testsuite=True)
    p.run()
    print("data set named", p.ds.name)
""")


def test_script_registers_data_model_and_result(mlflow_home, tmp_path):
    import os

    import numpy as np
    from sklearn.metrics import roc_auc_score

    from vantor import TestSuite
    from vantor.models.local_model_zoo import LocalModelZoo

    script = tmp_path / "road.py"
    script.write_text(SCRIPT.format(tests=os.path.dirname(__file__)))
    env = dict(os.environ, MLFLOW_HOME=str(mlflow_home))
    for run in range(2):
        done = subprocess.run([sys.executable, str(script)], env=env, capture_output=True, text=True, timeout=600)
        assert done.returncode == 0, done.stderr[-3000:]
        assert "Executing step: test" in done.stdout
        assert "data set named SimuCredit" in done.stdout  # its own name, registered under the pipeline's
    assert len(_versions("pp")) == 2
    zoo = LocalModelZoo(dataset=None, experiment_name="pp-Models")
    assert "VtDecisionTreeClassifier" in zoo.list_registered_models()["Name"].tolist()
    suite = TestSuite(name="pp-TestSuite")
    names = suite.list_registered_tests()["Name"].tolist()
    assert sorted(names) == ["diagnose_accuracy_table", "diagnose_accuracy_table_v1"]
    result = suite.load_registered_test("diagnose_accuracy_table")
    ds = _split(_load())
    model = zoo.load_registered_model("VtDecisionTreeClassifier")
    X, y, _ = ds.get_X_y_data("test")
    expected = roc_auc_score(y, model.predict_proba(X)[:, 1])
    assert np.isclose(result["table"].loc["test", "AUC"], expected)
    # The saved data set and its model load together by the names the pipeline gives.
    from vantor import DataSet

    back = DataSet()
    back.load_registered_data("pp")
    beside = LocalModelZoo(back).load_registered_model("VtDecisionTreeClassifier")
    X, y, _ = back.get_X_y_data("test")
    assert np.isclose(roc_auc_score(y, beside.predict_proba(X)[:, 1]), expected)


def _small(name, shift=0.0):
    import numpy as np
    import pandas as pd

    from vantor import DataSet

    rng = np.random.default_rng(len(name))
    x = rng.normal(shift, 1, size=(200, 2))
    ds = DataSet(name=name)
    ds.load_dataframe(pd.DataFrame({"a": x[:, 0], "b": x[:, 1], "y": (x[:, 0] > shift).astype(int)}))
    ds.set_target("y")
    ds.set_random_split(random_state=0)
    return ds


def _fit_small(ds):
    from vantor.models import VtDecisionTreeClassifier

    X, y, _ = ds.get_X_y_data("train")
    model = VtDecisionTreeClassifier(max_depth=2).fit(X, y)
    return model


def _trained_on(experiment):
    """(model name, the data set name it was filed with) of each registered version."""
    from vantor.models.local_model_zoo import LocalModelZoo

    zoo = LocalModelZoo(dataset=None, experiment_name=experiment)
    versions = zoo.list_registered_models(flat=True, format="list")
    return [(version["name"], version["tags"].get("dataset")) for version in versions]


def test_a_model_is_filed_with_the_data_set_of_its_own_lineage(mlflow_home, capsys):
    # prep -> other, prep -> fit: `other` runs between them and returns another data set,
    # which must not become the model's.
    p = Pipeline("lineage")
    p.add_step("prep", lambda: _small("credit"), save_data=True)
    p.add_step("other", lambda ds: _small("taiwan", 3.0), parent="prep")
    p.add_step("fit", _fit_small, parent="prep", save_model=True)
    p.run()
    assert "Executing step: other\nExecuting step: fit" in capsys.readouterr().out
    assert p.ds.name == "taiwan"
    assert p.model_zoo.dataset.name == "credit"
    assert _trained_on("lineage-Models") == [("VtDecisionTreeClassifier", "lineage")]


def test_a_later_saved_data_set_keeps_the_models_of_the_same_run(mlflow_home, capsys):
    from vantor import DataSet
    from vantor.models.local_model_zoo import LocalModelZoo

    p = Pipeline("twice")
    p.add_step("prep_a", lambda: _small("first"), save_data=True)
    p.add_step("fit_a", _fit_small, parent="prep_a", save_model=True)
    p.add_step("prep_b", lambda model: _small("second", 3.0), parent="fit_a", save_data=True)
    for _ in range(2):
        p.run()
        capsys.readouterr()
        # Each run files the model with prep_a's data set; prep_b's goes under a name of its own.
        assert len(_versions("twice-prep_b")) >= 1
        assert _trained_on("twice-Models")[-1] == ("VtDecisionTreeClassifier", "twice")
    assert len(_versions("twice")) == 2 and len(_versions("twice-prep_b")) == 2
    back = DataSet()
    back.load_registered_data("twice")
    assert back.raw_data["a"].mean() < 1.5  # prep_a's rows (prep_b's lie around 3)
    assert LocalModelZoo(back).load_registered_model("VtDecisionTreeClassifier") is not None
    other = DataSet()
    other.load_registered_data("twice-prep_b")
    assert other.raw_data["a"].mean() > 1.5


def test_a_model_whose_lineage_has_no_data_set_is_refused(mlflow_home, capsys):
    p = Pipeline("orphan")
    p.add_step("prep", lambda: _small("credit"))
    p.add_step("arrays", lambda: _small("credit").get_X_y_data("train")[:2])
    p.add_step("fit", lambda X, y: __import__("vantor.models", fromlist=["x"]).VtDecisionTreeClassifier().fit(X, y),
               parent="arrays", save_model=True)
    with pytest.raises(ValueError, match=r"^Step 'fit' cannot save its model: no data set was returned before it "
                                         r"nor reached it from the steps it depends on\.$"):
        p.run()


def _resplit_and_fit(ds):
    ds.set_random_split(random_state=7)
    return _fit_small(ds)


# Steps that fit a model on a state of the data set other than the one saved before them, or
# return it beside a data set of their own.
REFILED = {
    "split anew, then fitted": lambda ds: _resplit_and_fit(ds),
    "model before its own data set": lambda ds: (lambda own: (_resplit_and_fit(own), own))(__import__("copy").deepcopy(ds)),
    "own data set before an unfitted-on one": lambda ds: (lambda own: (own, _fit_small(ds)))(
        (lambda copied: (copied.set_random_split(random_state=3), copied)[1])(__import__("copy").deepcopy(ds))),
}


@pytest.mark.parametrize("step", list(REFILED))
def test_a_model_is_filed_with_the_data_set_state_it_was_fitted_on(mlflow_home, capsys, step):
    from vantor import DataSet, TestSuite
    from vantor.models.local_model_zoo import LocalModelZoo

    p = Pipeline("refiled")
    p.add_step("prep", lambda: _small("credit"), save_data=True)
    p.add_step("fit", REFILED[step], parent="prep", save_model=True)
    p.run()
    capsys.readouterr()
    (name, filed_with), = _trained_on("refiled-Models")
    back = DataSet()
    back.load_registered_data(filed_with)
    model = LocalModelZoo(back).load_registered_model(name)
    # Loaded together, the model's "test" rows are none of its training rows: it is tested.
    TestSuite(back, model).diagnose_accuracy_table()
    assert filed_with == ("refiled" if step == "own data set before an unfitted-on one" else "refiled-fit")


def test_a_results_version_counts_its_own_name_alone(mlflow_home):
    # Results of keys that begin with another's (the residual clusters beside the residual
    # analysis) do not count among its versions: the second analysis is its _v1.
    from vantor import TestSuite
    from vantor.utils.results import ValidationResult

    p = Pipeline("versions")
    for key in ("diagnose_residual", "diagnose_residual_cluster", "diagnose_residual_cluster", "diagnose_residual",
                "diagnose_residual"):
        p._handle_result(Node(name=key, func=None, save_testsuite=True), ValidationResult(key=key))
    names = TestSuite(name="versions-TestSuite").list_registered_tests()["Name"].tolist()
    assert sorted(names) == ["diagnose_residual", "diagnose_residual_cluster", "diagnose_residual_cluster_v1",
                             "diagnose_residual_v1", "diagnose_residual_v2"]
