"""The road with the scikit-learn families on an install without any extra (`pip install .`).

Loads a built-in data set, fits a logistic regression, a decision tree and a GLM tree, runs
the accuracy table, the permutation importance and a comparison, registers and loads back in a
tracking store under a temporary MLFLOW_HOME; then checks that a family or panel whose extra is
missing names that extra when it is called, never at import. Exits non-zero on any failure.
"""

import importlib.util
import os
import sys
import tempfile


def _refuses_naming(call, extra):
    try:
        call()
    except ImportError as error:
        if f"vantor[{extra}]" not in str(error):
            raise AssertionError(f"the refusal does not name the {extra!r} extra: {error}") from None
        return str(error)
    raise AssertionError(f"{call} ran without the {extra!r} extra")


def main():
    home = tempfile.mkdtemp(prefix="vantor-no-extras-")
    os.environ["MLFLOW_HOME"] = home
    import vantor
    import vantor.dashboard
    import vantor.models as vm
    from vantor.models import VtDecisionTreeClassifier, VtGLMTreeClassifier, VtLogisticRegression

    ds = vantor.DataSet(name="credit")
    ds.load("TaiwanCredit")
    ds.set_target("FlagDefault")
    ds.set_random_split(test_ratio=0.2, random_state=0)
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

    missing = {"boost": "xgboost", "torch": "torch", "explain": "shap", "tune": "optuna", "dashboard": "ipywidgets"}
    for extra, library in missing.items():
        if importlib.util.find_spec(library) is not None:
            raise AssertionError(f"{library} is installed: this road runs without the {extra!r} extra")
    print(_refuses_naming(lambda: vm.VtXGBClassifier(), "boost"))
    print(_refuses_naming(lambda: vm.VtGAMINetClassifier(), "torch"))
    print(_refuses_naming(lambda: ts.explain_shap(), "explain"))
    print(_refuses_naming(lambda: vm.ModelTuneOptuna(ds, zoo.get_model("Tree")), "tune"))
    print(_refuses_naming(lambda: __import__("vantor.dashboard.experiment"), "dashboard"))
    print("the road without extras ran")


if __name__ == "__main__":
    sys.exit(main())
