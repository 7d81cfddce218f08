"""What an install with one extra alone does, as the README's Install section says it.

`python ci/extras_road.py` runs on `pip install vantor` (no extra): loads a built-in data set, fits
a logistic regression, a decision tree and a GLM tree, runs the accuracy table, the permutation
importance and a comparison, registers and loads back in a tracking store; then checks that each
family or panel whose extra is missing names that extra when it is called, never at import.

`python ci/extras_road.py EXTRA` runs on `pip install "vantor[EXTRA]"`: the libraries of that extra
import, those of the other extras are absent, and what the README says the extra brings runs.
Every road works in a temporary MLFLOW_HOME and exits non-zero on any failure.
"""

import atexit
import importlib.util
import os
import shutil
import subprocess
import sys
import tempfile

import numpy as np
import pandas as pd

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

# The library whose presence tells each extra is installed.
LIBRARIES = {"boost": "xgboost", "torch": "torch", "explain": "shap", "tune": "optuna", "dashboard": "ipywidgets",
             "extras": "umap", "spark": "pyspark"}


def _refuses_naming(call, extra):
    try:
        call()
    except ImportError as error:
        if f"vantor[{extra}]" not in str(error):
            raise AssertionError(f"the refusal does not name the {extra!r} extra: {error}") from None
        return str(error)
    raise AssertionError(f"{call} ran without the {extra!r} extra")


def _only(extra):
    """Fail unless the libraries of `extra` alone (of all extras) are installed."""
    for other, library in LIBRARIES.items():
        present = importlib.util.find_spec(library) is not None
        if present != (other == extra):
            state = "installed" if present else "missing"
            raise AssertionError(f"{library} is {state} on the road of the {extra or 'no'} extra")


def _credit():
    import vantor

    ds = vantor.DataSet(name="credit")
    ds.load("TaiwanCredit")
    ds.set_target("FlagDefault")
    ds.set_random_split(test_ratio=0.2, random_state=0)
    return ds


def _small(n=300, p=4, seed=0):
    rng = np.random.default_rng(seed)
    X = rng.normal(size=(n, p))
    y = (X[:, 0] * X[:, 1] + X[:, 2] > 0).astype(int)
    return X, y


def road_none():
    import vantor
    import vantor.dashboard  # noqa: F401
    import vantor.models as vm
    from vantor.models import VtDecisionTreeClassifier, VtGLMTreeClassifier, VtLogisticRegression

    _only(None)
    ds = _credit()
    zoo = vantor.ModelZoo(ds)
    zoo.add_model(VtLogisticRegression(name="GLM", max_iter=500))
    zoo.add_model(VtDecisionTreeClassifier(name="Tree", max_depth=3))
    zoo.add_model(VtGLMTreeClassifier(name="GLMTree", max_depth=2))
    zoo.train_all()
    print(zoo.leaderboard().to_string() if hasattr(zoo.leaderboard(), "to_string") else zoo.leaderboard())
    ts = vantor.TestSuite(ds, zoo.get_model("GLMTree"))
    accuracy = ts.diagnose_accuracy_table()
    ts.explain_pfi(sample_size=500, n_repeats=2)
    vantor.TestSuite(ds, models=[zoo.get_model("GLM"), zoo.get_model("Tree")]).compare_accuracy_table()
    ds.register(name="credit")
    zoo.register("GLMTree")
    ts.register("accuracy", accuracy)
    again = vantor.DataSet()
    again.load_registered_data("credit")
    model = zoo.load_registered_model("GLMTree")
    model.predict_proba(again.get_X_y_data("test")[0][:5])
    print(accuracy.table.to_string())

    tree = zoo.get_model("Tree")
    print(_refuses_naming(lambda: vm.VtXGBClassifier(), "boost"))
    print(_refuses_naming(lambda: ts.diagnose_resilience(method="hard-sample"), "boost"))
    print(_refuses_naming(lambda: ts.diagnose_slicing_accuracy(features="AGE", method="auto-xgb1"), "boost"))
    print(_refuses_naming(lambda: vm.VtGAMINetClassifier(), "torch"))
    print(_refuses_naming(lambda: ts.explain_shap(), "explain"))
    print(_refuses_naming(lambda: vm.ModelTunePSO(ds, tree), "tune"))
    print(_refuses_naming(lambda: __import__("vantor.dashboard.experiment"), "dashboard"))
    print(_refuses_naming(lambda: ds.eda_umap(), "extras"))
    # The tuners that need no optional library run; Optuna's tuner refuses naming its extra.
    vm.ModelTuneGridSearch(ds, tree).run(param_grid={"max_depth": [2, 3]}, cv=2)
    print(_refuses_naming(lambda: vm.ModelTuneOptuna(ds, tree).run({"max_depth": [2, 3]}, n_iter=2, cv=2), "tune"))


def road_boost():
    import vantor.models as vm

    _only("boost")
    with tempfile.TemporaryDirectory() as out:
        done = subprocess.run([sys.executable, os.path.join(ROOT, "examples", "quickstart.py"), out],
                              capture_output=True, text=True, cwd=out)
        print(done.stdout[-2000:])
        if done.returncode != 0:
            raise AssertionError(f"the quick start failed:\n{done.stderr[-3000:]}")
    X, y = _small()
    for model in (vm.VtXGBClassifier(n_estimators=5, max_depth=2, n_jobs=1),
                  vm.VtLGBMClassifier(n_estimators=5, max_depth=2, verbose=-1, n_jobs=1),
                  vm.VtCatBoostClassifier(iterations=5, depth=2, verbose=0, allow_writing_files=False,
                                          thread_count=1),
                  vm.VtMoEClassifier(n_clusters=2, n_estimators=3, n_jobs=1),
                  vm.VtGBDTKernelClassifier(vm.VtXGBClassifier(n_estimators=3, n_jobs=1).fit(X, y))):
        proba = model.fit(X, y).predict_proba(X[:5])
        print(type(model).__name__, np.round(proba[:, 1], 3))


def road_torch():
    import vantor.models as vm

    _only("torch")
    X, y = _small()
    gaminet = dict(subnet_size_main_effect=(4,), subnet_size_interaction=(4,), max_epochs=(2, 2, 2),
                   mlp_sample_size=50, n_jobs=1)
    # GAMI-Net's warm start and the kernel machine's forest fit boosted trees (the boost extra),
    # and GAMI-Net's interaction screening is the extras extra: without them, these run.
    for model in (vm.VtReLUDNNClassifier(hidden_layer_sizes=(8,), max_epochs=3, n_jobs=1),
                  vm.VtNeuralTreeClassifier(nn_max_epochs=2),
                  vm.VtGAMINetClassifier(warm_start=False, interact_num=0, **gaminet)):
        proba = model.fit(X, y).predict_proba(X[:5])
        print(type(model).__name__, np.round(proba[:, 1], 3))
    print(_refuses_naming(lambda: vm.VtGAMINetClassifier(interact_num=0, **gaminet).fit(X, y), "boost"))
    print(_refuses_naming(lambda: vm.VtFuseKernelClassifier().fit(X, y), "boost"))


def road_explain():
    import vantor
    from vantor.models import VtLogisticRegression

    _only("explain")
    ds = _credit()
    X, y, _ = ds.get_X_y_data("train")
    ts = vantor.TestSuite(ds, VtLogisticRegression(max_iter=500).fit(X, y.ravel()))
    print(ts.explain_shap(baseline_sample_size=20).table.head().to_string())
    print(ts.explain_lime().table.head().to_string())


def road_tune():
    import vantor.models as vm

    _only("tune")
    ds = _credit()
    tree = vm.VtDecisionTreeClassifier(max_depth=2)
    print(vm.ModelTunePSO(ds, tree).run({"max_depth": (1, 4)}, {"max_depth": "int"}, n_iter=1, n_particles=2,
                                        cv=2).table.to_string())
    print(vm.ModelTuneOptuna(ds, tree).run({"max_depth": [1, 2, 3]}, n_iter=2, cv=2).table.to_string())


def road_dashboard():
    # The page itself is served and drawn by the installed-package test (see ci/newest_releases.sh).
    import vantor.models as vm
    from vantor.dashboard.api import registry_hub  # noqa: F401
    from vantor.dashboard.experiment import Experiment  # noqa: F401

    _only("dashboard")
    ds = _credit()
    tree = vm.VtDecisionTreeClassifier(max_depth=2)
    # What the tuning panel runs needs no other extra; the swarm tuner names its own.
    print(vm.ModelTuneRandomSearch(ds, tree).run({"max_depth": [1, 2, 3]}, n_iter=2, cv=2).table.to_string())
    print(_refuses_naming(lambda: vm.ModelTunePSO(ds, tree), "tune"))


def road_extras():
    from vantor.models.gaminet.interaction_screening._measure_interactions import measure_interactions

    _only("extras")
    ds = _credit()
    print(ds.eda_umap(sample_size=300).table.head().to_string())
    rng = np.random.default_rng(0)
    X = rng.normal(size=(400, 4))
    ranked = measure_interactions(X, X[:, 0] * X[:, 1] + 0.1 * rng.normal(size=400))
    print(ranked)
    assert ranked[0][0] == (0, 1), ranked


def road_spark():
    import vantor

    _only("spark")
    frame = pd.DataFrame({"x": np.arange(6, dtype=np.int64), "y": np.linspace(0.0, 1.0, 6)})
    with tempfile.TemporaryDirectory() as folder:
        path = os.path.join(folder, "small.parquet")
        frame.to_parquet(path)
        ds = vantor.DataSet()
        ds.load_spark(path)
        loaded = ds.data.sort_values("x").reset_index(drop=True)
        pd.testing.assert_frame_equal(loaded, frame, check_dtype=False)
        print(loaded.to_string())


def main(extra=None):
    os.environ["MLFLOW_HOME"] = tempfile.mkdtemp(prefix="vantor-extras-road-")
    atexit.register(shutil.rmtree, os.environ["MLFLOW_HOME"], ignore_errors=True)
    if extra is not None and extra not in LIBRARIES:
        raise SystemExit(f"no road for the extra {extra!r}; expected one of {sorted(LIBRARIES)}")
    globals()[f"road_{extra or 'none'}"]()
    print(f"the road of the {extra + ' extra alone' if extra else 'install without extras'} ran")


if __name__ == "__main__":
    sys.exit(main(*sys.argv[1:]))
