"""The package entry, in fresh interpreters: its names, and the process-wide switches it sets."""

import importlib.util
import json
import os
import subprocess
import sys
import textwrap


def _fresh(code, tmp_path):
    env_home = tmp_path / "store"
    result = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True,
                            timeout=300, env={**os.environ, "MLFLOW_HOME": str(env_home)})
    assert result.returncode == 0, result.stderr
    return result


def test_names_version_and_silence(tmp_path):
    result = _fresh("""
        import json, logging, warnings
        import vantor
        from vantor.data.local_dataset import LocalDataSet
        from vantor.models.local_model_zoo import LocalModelZoo
        from vantor.testsuite.local_testsuite import LocalTestSuite
        namespace = {}
        exec("from vantor import *", namespace)
        print(json.dumps({
            "all": vantor.__all__, "version": vantor.__version__, "date": vantor.__date__,
            "author": vantor.__author__, "doc": vantor.__doc__,
            "same": [vantor.DataSet is LocalDataSet, vantor.ModelZoo is LocalModelZoo,
                     vantor.TestSuite is LocalTestSuite],
            "long_names": [hasattr(vantor, n) for n in ("LocalDataSet", "LocalModelZoo", "LocalTestSuite")],
            "star": sorted(k for k in namespace if k != "__builtins__"),
            "torch": hasattr(vantor, "_torch"),
        }))
        warnings.warn("a caller's warning")
        logging.getLogger("caller").critical("a caller's critical record")
        logging.critical("the root's critical record")
    """, tmp_path)
    facts = json.loads(result.stdout)
    assert facts["all"] == ["DataSet", "ModelZoo", "TestSuite"]
    assert (facts["version"], facts["date"], facts["author"], facts["doc"]) == ("2.0.3", "2025.09",
                                                                               "vantor developers", None)
    assert facts["same"] == [True, True, True] and facts["long_names"] == [False, False, False]
    assert facts["star"] == ["DataSet", "ModelZoo", "TestSuite"]
    # The package entry loads PyTorch where it is installed.
    assert facts["torch"] is (importlib.util.find_spec("torch") is not None)
    assert result.stderr == ""


def test_import_without_pytorch(tmp_path):
    result = _fresh("""
        import sys

        class NoTorch:
            # Acts as if the library were not installed; a None entry in sys.modules instead
            # would break other libraries that look it up there.
            @staticmethod
            def find_spec(name, path=None, target=None):
                if name == "torch" or name.startswith("torch."):
                    raise ModuleNotFoundError("No module named 'torch'", name="torch")

        sys.meta_path.insert(0, NoTorch)
        import vantor
        print(hasattr(vantor, "_torch"), vantor.TestSuite.__name__)
    """, tmp_path)
    assert result.stdout.split() == ["False", "LocalTestSuite"]


def test_heavy_libraries_load_where_first_used(tmp_path):
    result = _fresh("""
        import json, sys
        loaded = lambda: sorted(m for m in ("sklearn", "scipy", "matplotlib", "mlflow", "networkx")
                                if m in sys.modules)
        import vantor
        after_import = loaded()
        ds = vantor.DataSet()
        ds.load_dataframe(__import__("pandas").DataFrame({"x": [1.0, 2.0, 3.0], "y": [0, 1, 0]}))
        import lumeplot
        lumeplot.barplot(x=["a", "b"], y=[1.0, 2.0]).render()
        print(json.dumps({"import": after_import, "data set": loaded()}))
    """, tmp_path)
    facts = json.loads(result.stdout)
    assert facts["import"] == []
    assert "mlflow" not in facts["data set"] and "matplotlib" not in facts["data set"]


def test_mlflow_telemetry_is_off_unless_the_caller_chose(tmp_path):
    code = "import os, vantor; print(os.environ['MLFLOW_DISABLE_TELEMETRY'])"
    env = {key: value for key, value in os.environ.items() if key != "MLFLOW_DISABLE_TELEMETRY"}
    for chosen, expected in ((None, "true"), ("false", "false")):
        run_env = env if chosen is None else {**env, "MLFLOW_DISABLE_TELEMETRY": chosen}
        result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=300,
                                env={**run_env, "MLFLOW_HOME": str(tmp_path / "store")})
        assert result.returncode == 0, result.stderr
        assert result.stdout.strip() == expected


def test_subpackages_are_attributes_loaded_on_first_access(tmp_path):
    result = _fresh("""
        import json, sys
        import vantor
        names = ["automation", "dashboard", "data", "models", "testsuite", "utils"]
        before = [n for n in names if f"vantor.{n}" in sys.modules and n != "utils"]
        reached = {n: getattr(vantor, n).__name__ for n in names}
        print(json.dumps({"before": before, "reached": reached, "listed": sorted(set(names) - set(dir(vantor))),
                          "model": vantor.models.VtXGBClassifier.__name__,
                          "missing": hasattr(vantor, "nothing_of_that_name")}))
    """, tmp_path)
    facts = json.loads(result.stdout)
    assert facts["before"] == []
    assert facts["reached"] == {n: f"vantor.{n}" for n in facts["reached"]} and len(facts["reached"]) == 6
    assert facts["listed"] == [] and facts["model"] == "VtXGBClassifier" and facts["missing"] is False


def test_the_toolkits_own_warnings_are_shown_once_each_and_others_stay_quiet(tmp_path):
    result = _fresh("""
        import warnings
        import vantor
        from vantor.utils.toolkit_warnings import VantorWarning
        for _ in range(3):
            warnings.warn("a row left out", VantorWarning)
            warnings.warn("another library's warning", UserWarning)
            warnings.warn("a deprecation", DeprecationWarning)
        warnings.warn("weights not used", VantorWarning)
    """, tmp_path)
    shown = [line for line in result.stderr.splitlines() if "Warning:" in line]
    assert [line.split("VantorWarning: ")[-1] for line in shown] == ["a row left out", "weights not used"]


def test_the_toolkits_warnings_come_once_from_the_callers_line_through_fits_that_change_the_filters(tmp_path):
    # Every fit opens warning blocks (scikit-learn's among them), which made the interpreter
    # forget what "once" had shown: the weights warning came back on each of four fits, from
    # the package's own wrapper line.
    script = tmp_path / "script.py"
    script.write_text(textwrap.dedent("""
        import os, sys, warnings
        import numpy as np
        import vantor
        from vantor.models import VtDirectRSRegressor, VtLogisticRegression, VtXGBRegressor
        from vantor.utils.progress_bars import tqdm
        rng = np.random.default_rng(0)
        X = rng.normal(size=(120, 3)); y = X[:, 0] + 0.1 * rng.normal(size=120)
        base = VtXGBRegressor(n_estimators=3, max_depth=2).fit(X, y)
        for _ in range(4):
            model = VtDirectRSRegressor(base_model=base).fit(X, y, sample_weight=rng.uniform(0.5, 2, 120))  # FIT
        for _ in range(2):
            model._core.get_feature_importance()  # DEPRECATED
        # A logistic regression stopped at its iteration limit says so, naming itself.
        labels = (X[:, 0] > 0).astype(int)
        for _ in range(2):
            VtLogisticRegression(name="short", max_iter=1).fit(1e3 * X, labels)  # SHORT
        VtLogisticRegression(name="enough").fit(X, labels)
        # TQDM_DISABLE silences the package's bars, also one that passes disable itself.
        os.environ["TQDM_DISABLE"] = "1"
        print("bar disabled:", tqdm(range(3), disable=False).disable)
    """))
    result = subprocess.run([sys.executable, str(script)], capture_output=True, text=True, timeout=300,
                            env={**os.environ, "MLFLOW_HOME": str(tmp_path / "store")})
    assert result.returncode == 0, result.stderr
    lines = result.stderr.splitlines()
    shown = [(line, lines[i + 1].strip()) for i, line in enumerate(lines) if "Warning:" in line]
    assert len(shown) == 3, result.stderr
    (weights, fit_line), (deprecated, call_line), (short, short_line) = shown
    assert weights.startswith(f"{script}:") and "VantorWarning: VtDirectRSRegressor trains unweighted" in weights
    assert fit_line.endswith("# FIT")
    assert "VantorDeprecationWarning: get_feature_importance() operates in S'x space" in deprecated
    assert call_line.endswith("# DEPRECATED")
    assert ("VantorWarning: VtLogisticRegression 'short' stopped at its iteration limit (max_iter=1) before its "
            "solver converged" in short and "give it a larger max_iter" in short and short_line.endswith("# SHORT"))
    assert "bar disabled: True" in result.stdout
