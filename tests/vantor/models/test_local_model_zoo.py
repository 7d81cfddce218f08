import copy
import json
import os
import re

import numpy as np
import pandas as pd
import pytest
from sklearn import metrics
from sklearn.linear_model import LinearRegression, LogisticRegression

from vantor.data.base import DataSetBase
from vantor.exceptions import DatasetNotSplitted, InvalidArgument, ModelNotSupported
from vantor.models import (
    LocalModelZoo,
    VtCatBoostRegressor,
    VtLGBMRegressor,
    VtRegressor,
    VtSKLearnClassifier,
    VtSKLearnRegressor,
    VtXGBClassifier,
    VtXGBRegressor,
)
from vantor.utils.constants import CLASSIFICATION_METRICS, REGRESSION_METRICS
from vantor.utils.metrics import get_scorer_funcs
from vantor.utils.mlflow import get_mlflow_config

REGRESSION_KEYS = ["start_time", "end_time", "Duration", "train MSE", "test MSE", "train MAE", "test MAE",
                   "train R2", "test R2"]


def _dataset(target, split=True, name="zoo-data", text_labels=False):
    rng = np.random.default_rng(0)
    frame = pd.DataFrame(rng.normal(size=(120, 3)), columns=["a", "b", "c"])
    frame["y"] = frame["a"] * 2 - frame["b"] + rng.normal(scale=0.3, size=120)
    frame["label"] = np.where(frame["y"] > 0, "yes", "no") if text_labels else (frame["y"] > 0).astype(int)
    frame["w"] = rng.uniform(0.5, 2.0, size=120)
    ds = DataSetBase(name=name)
    ds.load_dataframe(frame.drop(columns=["label"] if target == "y" else ["y"]))
    if target is not None:
        ds.set_target(target)
        ds.set_sample_weight("w")
    if split:
        ds.set_random_split(test_ratio=0.25, random_state=0)
    return ds


class _Cautious(VtSKLearnClassifier):
    """Names the second class only where it is at least 70 % likely: its labels are not the
    most probable classes of its probabilities."""

    def predict(self, X):
        return np.where(self.predict_proba(X)[:, 1] >= 0.7, self.classes_[1], self.classes_[0])


@pytest.fixture(scope="module", autouse=True)
def own_store(tmp_path_factory):
    """A store of the module's own: registered names and versions start from none."""
    with pytest.MonkeyPatch.context() as mp:
        mp.setenv("MLFLOW_HOME", str(tmp_path_factory.mktemp("zoo-store")))
        yield


@pytest.fixture(scope="module")
def regression():
    return _dataset("y")


@pytest.fixture(scope="module")
def zoo(regression):
    zoo = LocalModelZoo(regression, experiment_name="zoo-tests")
    zoo.add_model(VtSKLearnRegressor(LinearRegression(), name="linear"))
    zoo.add_model(VtXGBRegressor(name="xgb", max_depth=2, n_estimators=20))
    zoo.add_model(VtLGBMRegressor(name="lgbm", max_depth=2, n_estimators=20, verbose=-1))
    zoo.add_model(VtCatBoostRegressor(name="cat", depth=2, iterations=20, verbose=0, allow_writing_files=False))
    zoo.train_all(silent=True)
    return zoo


class TestConstruction:
    def test_experiment_names(self, regression):
        drawn = LocalModelZoo(regression)
        assert re.fullmatch("modelzoo-[0-9a-f]{8}", drawn.experiment_name)
        assert LocalModelZoo(regression).experiment_name != drawn.experiment_name
        assert LocalModelZoo(regression, name="n1").experiment_name == "n1"
        named = LocalModelZoo(regression, name="n1", experiment_name="e1")
        assert named.experiment_name == "e1" and named.run_logs == {} and named.random_state == 0
        again = LocalModelZoo(regression, experiment_name="e1")
        assert again.experiment_id == named.experiment_id
        tags = named.mlflow_client.get_experiment(named.experiment_id).tags
        assert tags["register_purpose"] == "True" and named.mlflow_tag == "vantor_model"

    def test_models_mapping(self, regression):
        mine = {"raw": LinearRegression()}
        zoo = LocalModelZoo(regression, models=mine, experiment_name="e1")
        assert zoo.models is mine and zoo.dataset is regression
        zoo.add_model(VtSKLearnRegressor(LinearRegression()))
        assert list(mine) == ["raw", "VtSKLearnRegressor"] == zoo.list_model_names()
        assert LocalModelZoo(regression, experiment_name="e1").models == {}
        zoo.train("raw")  # a model placed in the mapping beforehand is trained as it is
        assert list(zoo.run_logs["raw"]) == REGRESSION_KEYS

    def test_add_model_errors(self, regression):
        zoo = LocalModelZoo(regression, experiment_name="e1")
        first = VtSKLearnRegressor(LinearRegression(), name="a")
        zoo.add_model(first)
        zoo.add_model(VtSKLearnRegressor(LinearRegression()), name="b")
        with pytest.raises(NameError, match="^Model name a exists, please provide a new name.$"):
            zoo.add_model(LinearRegression(), name="a")
        with pytest.raises(ModelNotSupported) as caught:
            zoo.add_model(LinearRegression(), name="a", replace=True)
        assert str(caught.value) == (
            "Model not supported. Make sure to wrap your model using "
            "vantor.models.wrappers.api.vantor_sklearn_regressor or vantor_arbitrary_regressor"
        )
        assert zoo.get_model("a") is first
        zoo.add_model(VtSKLearnRegressor(LinearRegression()), name="a", replace=True)
        assert zoo.list_model_names() == ["a", "b"] and zoo.get_model("a") is not first
        with pytest.raises(ValueError, match="^Model x not found: "):
            zoo.get_model("x")
        with pytest.raises(ValueError, match="^Model x not found: "):
            zoo.train("x")
        classification = LocalModelZoo(_dataset("label"), experiment_name="e1")
        with pytest.raises(ModelNotSupported, match="vantor_sklearn_classifier or vantor_arbitrary_classifier$"):
            classification.add_model(LogisticRegression())  # no name of its own either


class TestTraining:
    def test_logs_match_the_library_metrics(self, zoo, regression):
        train_x, train_y, train_w = regression.get_X_y_data("train")
        test_x, test_y, test_w = regression.get_X_y_data("test")
        for name, model in zoo.models.items():
            log = zoo.run_logs[name]
            assert list(log) == REGRESSION_KEYS and log["Duration"] >= 0
            assert re.fullmatch(r"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d", log["start_time"])
            for split, X, y, w in (("train", train_x, train_y, train_w), ("test", test_x, test_y, test_w)):
                prediction = model.predict(X)
                assert log[split + " MSE"] == pytest.approx(metrics.mean_squared_error(y, prediction, sample_weight=w))
                assert log[split + " MAE"] == pytest.approx(metrics.mean_absolute_error(y, prediction, sample_weight=w))
                assert log[split + " R2"] == pytest.approx(metrics.r2_score(y, prediction, sample_weight=w))

    def test_train_all_reads_each_split_once_and_logs_what_train_logs(self, regression, monkeypatch):
        # One read of each split serves every model's fit and scores (the rows are read-only);
        # each model's scores are those a train of its own gives.
        zoo = LocalModelZoo(regression, experiment_name="zoo-reads")
        for name in ("a", "b", "c"):
            zoo.add_model(VtSKLearnRegressor(LinearRegression()), name=name)
        reads = []
        read = type(regression).get_X_y_data
        monkeypatch.setattr(type(regression), "get_X_y_data",
                            lambda self, *a, **k: reads.append(k.get("dataset", a[0] if a else None))
                            or read(self, *a, **k))
        zoo.train_all(silent=True)
        assert sorted(reads) == ["test", "train"]
        together = {name: {k: v for k, v in log.items() if k.startswith(("train", "test"))}
                    for name, log in zoo.run_logs.items()}
        reads.clear()
        zoo.train("b")
        assert sorted(reads) == ["test", "train"]
        assert {k: v for k, v in zoo.run_logs["b"].items() if k.startswith(("train", "test"))} == together["b"]
        assert together["a"] == together["b"] == together["c"]

    def test_leaderboard(self, zoo):
        board = zoo.leaderboard()
        assert list(board.index) == ["linear", "xgb", "lgbm", "cat"] and list(board.columns) == REGRESSION_KEYS
        # every score column is numeric, so the board rounds and sorts as a frame of numbers does
        scores = [key for key in REGRESSION_KEYS if key.startswith(("train", "test"))] + ["Duration"]
        assert all(pd.api.types.is_float_dtype(board[key]) for key in scores), board.dtypes
        assert board["test MSE"].round(3).notna().all()
        ranked = zoo.leaderboard(order_by="test MSE")
        assert list(ranked["test MSE"]) == sorted(board["test MSE"], reverse=True)
        assert list(zoo.leaderboard(order_by="test MSE", ascending=True)["test MSE"]) == sorted(board["test MSE"])
        with pytest.raises(KeyError):
            zoo.leaderboard(order_by="nope")

    def test_retraining_keeps_the_order_and_empty_board(self, regression, capsys):
        zoo = LocalModelZoo(regression, experiment_name="e1")
        assert zoo.leaderboard().empty
        zoo.train_all()
        for name in ("a", "b"):
            zoo.add_model(VtSKLearnRegressor(LinearRegression()), name=name)
        zoo.train("a")
        zoo.train("b")
        first = zoo.run_logs["a"]
        zoo.train("a")
        assert list(zoo.run_logs) == ["a", "b"] and zoo.run_logs["a"] is not first
        capsys.readouterr()
        zoo.train_all()
        assert "2/2" in capsys.readouterr().err
        zoo.train_all(silent=True)
        assert capsys.readouterr().err == ""

    def test_classification_logs(self):
        ds = _dataset("label")
        zoo = LocalModelZoo(ds, experiment_name="e1")
        zoo.add_model(VtSKLearnClassifier(LogisticRegression(), name="logit"))
        zoo.train("logit")
        log = zoo.run_logs["logit"]
        assert len(log) == 17 and list(log)[3:7] == ["train AUC", "test AUC", "train ACC", "test ACC"]
        test_x, test_y, test_w = ds.get_X_y_data("test")
        proba = zoo.get_model("logit").predict_proba(test_x)[:, 1]
        assert log["test AUC"] == pytest.approx(metrics.roc_auc_score(test_y, proba, sample_weight=test_w))

    @pytest.mark.parametrize("target, text_labels, make", [
        ("y", False, lambda: VtXGBRegressor(max_depth=2, n_estimators=20)),
        ("label", False, lambda: VtSKLearnClassifier(LogisticRegression())),
        ("label", True, lambda: VtXGBClassifier(max_depth=2, n_estimators=20)),
        ("label", True, lambda: _Cautious(LogisticRegression())),
    ], ids=["regressor", "classifier", "text-labels", "own-labels"])
    def test_scores_equal_each_metric_on_a_prediction_of_its_own(self, target, text_labels, make):
        # The zoo predicts each split once for all metrics: the scores are, to the bit, those each
        # metric gives on a prediction of its own, with the labels of the model's own predict.
        ds = _dataset(target, text_labels=text_labels)
        zoo = LocalModelZoo(ds, experiment_name="e1")
        zoo.add_model(make(), name="m")
        zoo.train("m")
        model = zoo.get_model("m")
        expected = {}
        for metric in CLASSIFICATION_METRICS if target == "label" else REGRESSION_METRICS:
            _, scoring, predict = get_scorer_funcs(model, metric)
            for split in ("train", "test"):
                X, y, w = ds.get_X_y_data(split)
                expected[f"{split} {metric}"] = scoring(y=y, prediction=predict(X), sample_weight=w)
        logged = {key: value for key, value in zoo.run_logs["m"].items() if key in expected}
        assert list(logged) == list(expected)
        np.testing.assert_array_equal(list(logged.values()), list(expected.values()))
        if isinstance(model, _Cautious):
            X = ds.get_X_y_data("train")[0]
            assert (model.predict(X) != model.classes_[np.argmax(model.predict_proba(X), axis=1)]).any()

    def test_a_failing_model_is_named_while_the_others_train(self, regression):
        def refuse(X, y, w):
            raise TypeError("cannot learn this")

        zoo = LocalModelZoo(regression, experiment_name="e1")
        zoo.add_model(VtRegressor(lambda X: X[:, 0], fit_function=refuse), name="broken")
        zoo.add_model(VtSKLearnRegressor(LinearRegression()), name="linear")
        with pytest.raises(RuntimeError, match=r"1 of 2 models failed to train: 'broken' \(TypeError: cannot learn "
                                               r"this\)\. The 1 other model\(s\) trained"):
            zoo.train_all(silent=True)
        assert list(zoo.leaderboard().index) == ["linear"]

    def test_three_classes_are_refused_before_any_fit(self):
        ds = _dataset("y")
        ds.load_dataframe(ds.to_df().assign(y=np.resize(["low", "mid", "high"], 120)))
        ds.set_target("y")
        ds.set_task_type("Classification")
        ds.set_random_split(random_state=0)
        fitted = []
        zoo = LocalModelZoo(ds, experiment_name="e1")
        zoo.add_model(VtSKLearnClassifier(LogisticRegression(), name="logit"))
        zoo.get_model("logit").fit = lambda *args, **kwargs: fitted.append(1)
        with pytest.raises(ValueError, match=r"Expected two classes, got 3 in the train target: "
                                             r"\['(low|mid|high)', '(low|mid|high)', '(low|mid|high)'\]"):
            zoo.train_all(silent=True)
        assert fitted == []

    @pytest.mark.parametrize("untyped, error", [(True, ValueError), (False, DatasetNotSplitted)])
    def test_refused_before_fitting(self, untyped, error):
        fitted = []
        model = VtRegressor(lambda X: X[:, 0], fit_function=lambda X, y, w: fitted.append(1))
        dataset = _dataset("y", split=untyped)
        if untyped:
            dataset = type("Untyped", (), {"task_type": None, "get_X_y_data": dataset.get_X_y_data})()
        zoo = LocalModelZoo(dataset, models={"m": model}, experiment_name="e1")
        with pytest.raises(error, match="task type is None" if untyped else "not split"):
            zoo.train("m")
        assert fitted == [] and zoo.run_logs == {}
        if untyped:
            with pytest.raises(ModelNotSupported, match="vantor_arbitrary_regressor or vantor_sklearn_classifier"):
                zoo.add_model(LinearRegression())


class TestRegistry:
    def test_boosting_models_load_back(self, zoo, regression):
        X = regression.get_X_y_data("test")[0]
        for name in ("xgb", "lgbm", "cat"):
            zoo.register(name)
            loaded = zoo.load_registered_model(name)
            assert loaded.name == name + "-1" and type(loaded) is type(zoo.get_model(name))
            np.testing.assert_allclose(loaded.predict(X), zoo.get_model(name).predict(X))
        listed = zoo.list_registered_models()
        assert {"xgb", "lgbm", "cat"} <= set(listed["Name"])

    def test_versions_sources_and_tags(self, zoo):
        mine = {"owner": "me"}
        zoo.register("linear", register_name="best", description="first", tags=mine)
        zoo.register("linear", register_name="best", tags=["a", "b"])
        assert mine == {"owner": "me"}
        assert zoo.load_registered_model("best").name == "best-2"
        assert zoo.load_registered_model("best", version=1).name == "best-1"
        client = zoo.mlflow_client
        entry = client.get_registered_model("best")
        assert entry.tags == {"artifact_type": "vantor_model", "experiment_id": zoo.experiment_id}
        first, second = client.get_model_version("best", "1"), client.get_model_version("best", "2")
        assert first.source == zoo.experiment_id + "/" + first.run_id and first.description == "first"
        # Beside the caller's tags, the model's settings and logged scores, as text, and the
        # identity of the rows it was trained on and a digest of their state (split and columns).
        recorded = {"vantor.settings", "vantor.scores"}
        assert first.tags["dataset_identity"] == second.tags["dataset_identity"] == zoo.dataset._identity
        assert first.tags["dataset_state"] == second.tags["dataset_state"] == zoo._state()
        recorded |= {"dataset_identity", "dataset_state"}
        assert {k: v for k, v in first.tags.items() if k not in recorded} == {"owner": "me", "dataset": "zoo-data"}
        assert {k: v for k, v in second.tags.items() if k not in recorded} == {"a": "a", "b": "b",
                                                                               "dataset": "zoo-data"}
        settings, scores = (json.loads(first.tags[key]) for key in ("vantor.settings", "vantor.scores"))
        assert settings["class"] == type(zoo.get_model("linear")).__name__
        assert settings["params"] == {k: str(v) for k, v in zoo.get_model("linear").get_params().items()}
        assert scores["test MSE"] == pytest.approx(zoo.run_logs["linear"]["test MSE"])
        _, _, artifacts = get_mlflow_config()
        assert os.path.isfile(os.path.join(artifacts, zoo.experiment_id, first.run_id, "artifacts", "best.pkl"))
        versions = zoo.list_registered_models(name="best")
        assert sorted(versions["Version"].astype(int)) == [1, 2]
        zoo.delete_registered_model("best", dataset="zoo-data")
        assert "best" not in set(zoo.list_registered_models()["Name"])

    def test_callable_model_loads_back(self, zoo, regression):
        zoo.add_model(VtRegressor(lambda X, k=1.0: X[:, 0] * k, k=3.0), name="lam")
        zoo.register("lam")
        X = regression.get_X_y_data("test")[0]
        np.testing.assert_allclose(zoo.load_registered_model("lam").predict(X), X[:, 0] * 3.0)

    def test_failures(self, zoo):
        with pytest.raises(ValueError, match=r"^Cannot find registered model x\.$"):
            zoo.load_registered_model("x")
        zoo.register("linear", register_name="one")
        with pytest.raises(ValueError, match="version 7"):
            zoo.load_registered_model("one", version=7)
        with pytest.raises(ValueError, match="^Model nope not found: "):
            zoo.register("nope")
        runs = zoo.mlflow_client.search_runs([zoo.experiment_id])
        for bad in ("../x", "a/b", "x\0"):
            with pytest.raises(InvalidArgument):
                zoo.register("linear", register_name=bad)
        assert len(zoo.mlflow_client.search_runs([zoo.experiment_id])) == len(runs)

    def test_a_stored_source_outside_the_store_is_not_read(self, zoo):
        zoo.register("linear", register_name="moved")
        run_id = zoo.mlflow_client.get_model_version("moved", "1").run_id
        zoo.mlflow_client.create_model_version("moved", "../" + run_id, run_id)
        with pytest.raises(ValueError, match="does not name a run"):
            zoo.load_registered_model("moved", version=2)

    def test_each_data_set_zoo_loads_its_own_versions(self, zoo, regression):
        """One registered name holds both data sets' versions; each zoo takes its own newest
        and refuses the other's by number."""
        other_data = _dataset("y", name="other-data")
        other = LocalModelZoo(other_data, experiment_name="zoo-tests-other")
        other.add_model(VtSKLearnRegressor(LinearRegression(fit_intercept=False), name="shared"))
        other.train("shared")
        zoo.add_model(VtSKLearnRegressor(LinearRegression(), name="shared"))
        zoo.register("shared")        # version 1, zoo-data
        other.register("shared")      # version 2, other-data
        zoo.register("shared")        # version 3, zoo-data
        assert zoo.load_registered_model("shared").name == "shared-3"
        assert other.load_registered_model("shared").name == "shared-2"
        assert other.load_registered_model("shared").get_params()["estimator"].fit_intercept is False
        with pytest.raises(ValueError, match=r"Version 2 of registered model shared was trained on data set "
                                             r"'other-data', not on this zoo's 'zoo-data'"):
            zoo.load_registered_model("shared", version=2)
        stranger = _dataset("y", name="third-data")
        with pytest.raises(ValueError, match="no version trained on this zoo's data set 'third-data'"):
            LocalModelZoo(stranger, experiment_name="zoo-tests-third").load_registered_model("shared")

    def test_two_registrations_into_one_run_keep_their_own_files(self, zoo, regression):
        X = regression.get_X_y_data("test")[0]
        zoo.add_model(VtXGBRegressor(name="deep", max_depth=6, n_estimators=10))
        zoo.add_model(VtXGBRegressor(name="flat", max_depth=2, n_estimators=10))
        zoo.train("deep")
        zoo.train("flat")
        zoo.register("flat", register_name="one-run", description="depth 2")
        run_id = zoo.mlflow_client.get_model_version("one-run", "1").run_id
        zoo.register("deep", register_name="one-run", description="depth 6", run_id=run_id)
        for version, name in ((1, "flat"), (2, "deep")):
            loaded = zoo.load_registered_model("one-run", version=version)
            np.testing.assert_array_equal(loaded.predict(X), zoo.get_model(name).predict(X))

    def test_zoos_of_two_unnamed_frames_share_no_entry(self):
        first, second = (_dataset("y", name="dataset") for _ in range(2))
        zoos = [LocalModelZoo(ds) for ds in (first, second)]
        for zoo in zoos:
            zoo.add_model(VtSKLearnRegressor(LinearRegression(), name="unnamed-shared"))
            zoo.train("unnamed-shared")
        zoos[0].register("unnamed-shared")
        zoos[1].register("unnamed-shared")
        assert zoos[0].load_registered_model("unnamed-shared").name == "unnamed-shared-1"
        assert zoos[1].load_registered_model("unnamed-shared").name == "unnamed-shared-2"
        stranger = LocalModelZoo(_dataset("y", name="dataset"))
        with pytest.raises(ValueError, match="no version trained on this zoo's data set"):
            stranger.load_registered_model("unnamed-shared")
        assert "unnamed-shared" not in list(stranger.list_registered_models()["Name"])
        # A copy of a data set holds the same rows: its zoo owns the versions.
        assert LocalModelZoo(copy.deepcopy(first)).load_registered_model("unnamed-shared").name == "unnamed-shared-1"
        # Both listing forms tell the zoo's own latest version.
        frame = zoos[0].list_registered_models()
        latest = dict(zip(frame["Name"], frame["Latest Version"]))
        listed = {record["name"]: record["latest_versions"][0]["version"]
                  for record in zoos[0].list_registered_models(format="list")}
        assert latest["unnamed-shared"] == str(listed["unnamed-shared"]) == "1"


def test_an_unnamed_data_set_registered_and_loaded_back_owns_its_zoos_versions():
    from vantor import DataSet

    ds = DataSet()
    ds.load_dataframe(_dataset("y").to_df())
    ds.set_target("y")
    ds.set_random_split(random_state=0)
    zoo = LocalModelZoo(ds)
    zoo.add_model(VtSKLearnRegressor(LinearRegression(), name="unnamed-loaded"))
    zoo.train("unnamed-loaded")
    zoo.register("unnamed-loaded")
    ds.register(name="unnamed-rows")
    loaded = DataSet()
    loaded.load_registered_data("unnamed-rows")
    model = LocalModelZoo(loaded).load_registered_model("unnamed-loaded")
    np.testing.assert_array_equal(model.predict(loaded.get_X_y_data("test")[0]),
                                  zoo.get_model("unnamed-loaded").predict(ds.get_X_y_data("test")[0]))


def test_a_version_registered_before_versions_carried_the_rows_identity_is_owned_by_its_name():
    ds = _dataset("y", name="named-before")
    zoo = LocalModelZoo(ds, experiment_name="zoo-tests-before")
    zoo.add_model(VtSKLearnRegressor(LinearRegression(), name="before"))
    zoo.train("before")
    zoo.register("before")
    zoo.mlflow_client.delete_model_version_tag("before", "1", "dataset_identity")
    again = _dataset("y", name="named-before")  # other rows of the same name: owns the older version
    assert LocalModelZoo(again, experiment_name="zoo-tests-before-2").load_registered_model("before").name == "before-1"


def _registered(ds, name, experiment, known_as=None):
    """A version of `name` trained and registered by a zoo of `ds`; returns its number."""
    zoo = LocalModelZoo(ds, experiment_name=experiment)
    if known_as is not None:
        zoo._known_as(known_as)
    zoo.add_model(VtSKLearnRegressor(LinearRegression(), name=name))
    zoo.train(name)
    zoo.register(name)
    return int(max(zoo._versions_of(name), key=lambda entry: int(entry.version)).version)


def test_a_zoo_hands_out_the_version_trained_on_the_data_set_it_serves():
    ds = _dataset("y", name="served")
    # The same rows split otherwise, registered under another name (as a pipeline's later data set).
    twin = copy.deepcopy(ds)
    twin.set_random_split(test_ratio=0.25, random_state=7)
    own = _registered(ds, "served-model", "zoo-tests-served")
    _registered(twin, "served-model", "zoo-tests-served", known_as="served-fit")
    # Other rows registered under the data set's name since, by the same experiment (a rerun).
    other = _dataset("y", name="served")
    other.load_dataframe(other.to_df().iloc[::-1].reset_index(drop=True).assign(y=lambda f: -f.y))
    other.set_target("y")
    other.set_random_split(test_ratio=0.25, random_state=0)
    rerun = _registered(other, "served-model", "zoo-tests-served")
    zoo = LocalModelZoo(ds, experiment_name="zoo-tests-served")
    assert zoo.load_registered_model("served-model").name == f"served-model-{own}"
    fitted = LocalModelZoo(twin, experiment_name="zoo-tests-served")
    fitted._known_as("served-fit")
    assert fitted.load_registered_model("served-model").name == f"served-model-{own + 1}"
    assert LocalModelZoo(other, experiment_name="zoo-tests-served").load_registered_model(
        "served-model").name == f"served-model-{rerun}"
    with pytest.raises(ValueError, match=rf"Version {own + 1} of registered model served-model was trained on "
                                         r"another state of this zoo's rows \(registered with data set 'served-fit'"):
        zoo.load_registered_model("served-model", version=own + 1)
    with pytest.raises(ValueError, match=rf"Version {rerun} of registered model served-model was trained on other "
                                         r"rows than this zoo's data set 'served' holds.*load_registered_data"):
        zoo.load_registered_model("served-model", version=rerun)
    # Split anew and trained again, then split back: the version of the split it serves, not the newest.
    ds.set_random_split(test_ratio=0.25, random_state=3)
    newer = _registered(ds, "served-model", "zoo-tests-served")
    assert zoo.load_registered_model("served-model").name == f"served-model-{newer}"
    ds.set_random_split(test_ratio=0.25, random_state=0)
    assert zoo.load_registered_model("served-model").name == f"served-model-{own}"
    with pytest.raises(ValueError, match="set the split it was trained on back"):
        zoo.load_registered_model("served-model", version=newer)


def test_a_setting_written_in_place_leaves_the_leaderboard_and_is_scored_anew_at_registration(regression):
    def fit(X, y, sample_weight, coef):
        coef[:] = np.linalg.lstsq(X, y, rcond=None)[0]

    zoo = LocalModelZoo(regression, experiment_name="zoo-tests-in-place")
    zoo.add_model(VtRegressor(lambda X, coef: X @ coef, fit_function=fit, name="in-place", coef=np.zeros(3)))
    zoo.train("in-place")
    logged = zoo.run_logs["in-place"]["test MSE"]
    zoo.get_model("in-place").hyperparameters["coef"][:] = 0.0
    with pytest.warns(UserWarning, match="'in-place': its settings changed since its training"):
        assert zoo.leaderboard().empty
    zoo.register("in-place", register_name="in-place")
    scores = json.loads(zoo.mlflow_client.get_model_version("in-place", "1").tags["vantor.scores"])
    X, y, w = regression.get_X_y_data("test")
    assert scores["test MSE"] == pytest.approx(metrics.mean_squared_error(y, np.zeros(len(y)), sample_weight=w))
    assert scores["test MSE"] != pytest.approx(logged)


def test_a_replaced_model_leaves_the_leaderboard_until_trained(regression):
    zoo = LocalModelZoo(regression, experiment_name="zoo-tests-replace")
    zoo.add_model(VtSKLearnRegressor(LinearRegression(), name="m"))
    zoo.train("m")
    zoo.add_model(VtSKLearnRegressor(LinearRegression(fit_intercept=False), name="m"), replace=True)
    assert "m" not in zoo.leaderboard().index
    zoo.train("m")
    assert list(zoo.leaderboard().index) == ["m"]


def test_package_entry_names_the_zoo():
    import vantor
    import vantor.models

    assert vantor.ModelZoo is LocalModelZoo and "ModelZoo" in vantor.__all__
    assert {"VtXGBRegressor", "VtCatBoostClassifier", "VtElasticNet", "VtScoredClassifier"} <= set(vantor.models.__all__)


def _zoo_model(ds):
    zoo = LocalModelZoo(ds, experiment_name="zoo-tests-fitted-on")
    zoo.add_model(VtSKLearnRegressor(LinearRegression(), name="fitted-on"))
    zoo.train("fitted-on")
    return zoo.get_model("fitted-on")


def _reordered(ds):
    other = _dataset("y")
    frame = other.to_df()[["c", "b", "a", "y", "w"]]
    reloaded = DataSetBase(name="reordered")
    reloaded.load_dataframe(frame)
    reloaded.set_target("y")
    reloaded.set_sample_weight("w")
    reloaded.set_random_split(test_ratio=0.25, random_state=0)
    return reloaded


def test_a_zoo_model_reads_the_same_columns_in_another_order_in_its_own():
    from vantor.testsuite.diagnose.accuracy import AccuracyTable
    from vantor.testsuite.explain.pdp import PDPExplainer
    from vantor.testsuite.interpret.base import Interpreter

    ds = _dataset("y")
    zoo = LocalModelZoo(ds, experiment_name="zoo-tests-order")
    zoo.add_model(VtXGBRegressor(name="order", max_depth=2, n_estimators=20))
    zoo.train("order")
    model = zoo.get_model("order")
    reordered = _reordered(ds)
    for run in (lambda data: AccuracyTable(dataset=data, model=model).run().table,
                lambda data: PDPExplainer(dataset=data, model=model).run(features="a", response_method="auto").table,
                lambda data: Interpreter(data, model).interpret_fi().table):
        pd.testing.assert_frame_equal(run(reordered), run(ds))
    assert reordered.feature_names == ["c", "b", "a"]  # the data set itself is left as it was
    # Tested together with a model of no known order, one reading order cannot serve both.
    other = VtSKLearnRegressor(LinearRegression(), name="plain").fit(*reordered.get_X_y_data("train")[:2])
    with pytest.raises(ValueError, match="read the data set's features in different orders"):
        AccuracyTable(dataset=reordered, model=[model, other])


# Each change after a zoo trained the model, and what its test then refuses.
STALE = {
    "other features active": (lambda ds: (ds.set_inactive_features(["a"]), ds)[1], "other features"),
    "a new split": (lambda ds: (ds.set_random_split(test_ratio=0.25, random_state=7), ds)[1],
                    r"\"test\" split holds \d+ of the 90 rows"),
}


@pytest.mark.parametrize("change", list(STALE))
def test_a_zoo_model_is_refused_on_data_it_was_not_fitted_on(change):
    from vantor.testsuite.diagnose.accuracy import AccuracyTable

    ds = _dataset("y")
    model = _zoo_model(ds)
    AccuracyTable(dataset=ds, model=model)  # the data it was trained on
    make, told = STALE[change]
    with pytest.raises(ValueError, match=told):
        AccuracyTable(dataset=make(ds), model=model)
    if change == "a new split":  # interpretations refuse it too
        from vantor.testsuite.interpret.base import Interpreter

        with pytest.raises(ValueError, match=told):
            Interpreter(ds, model).interpret()


def _preparable(name):
    """The regression rows in a data set that preprocesses."""
    from vantor.data.local_dataset import LocalDataSet

    ds = LocalDataSet(name=name)
    ds.load_dataframe(_dataset("y").to_df())
    ds.set_target("y")
    ds.set_random_split(test_ratio=0.25, random_state=0)
    return ds


def test_a_zoo_model_is_refused_once_the_columns_are_prepared_anew():
    from vantor.testsuite.diagnose.accuracy import AccuracyTable

    ds = _preparable("prepared")
    model = _zoo_model(ds)
    ds.bin_numerical(features=("a",), bins=4, method="quantile")
    ds.preprocess()
    with pytest.raises(ValueError, match="columns were made anew"):
        AccuracyTable(dataset=ds, model=model)
    # Trained again, it is tested on the prepared columns.
    model = _zoo_model(ds)
    AccuracyTable(dataset=ds, model=model)


# Each change after the zoo trained a model, and why the leaderboard then leaves its scores out.
STALE_SCORES = {
    "a new split": (lambda ds, model: ds.set_random_split(test_ratio=0.25, random_state=7), "'train' split changed"),
    "columns prepared anew": (lambda ds, model: (ds.bin_numerical(features=("a",), bins=4, method="quantile"),
                                                 ds.preprocess()), "columns were made anew"),
    "a setting changed": (lambda ds, model: model.set_params(max_depth=3), "settings changed .*'max_depth'"),
    "fitted anew elsewhere": (lambda ds, model: model.fit(*ds.get_X_y_data("test")[:2]), "fitted anew since"),
}


@pytest.mark.parametrize("change", list(STALE_SCORES))
def test_the_leaderboard_leaves_out_scores_that_no_longer_hold(change):
    ds = _preparable("stale")
    zoo = LocalModelZoo(ds, experiment_name="zoo-tests-stale")
    zoo.add_model(VtXGBRegressor(name="kept", max_depth=2, n_estimators=10))
    zoo.add_model(VtXGBRegressor(name="moved", max_depth=2, n_estimators=10))
    zoo.train_all(silent=True)
    make, told = STALE_SCORES[change]
    make(ds, zoo.get_model("moved"))
    with pytest.warns(UserWarning, match="'moved': .*" + told):
        board = zoo.leaderboard()
    if change.startswith(("a new", "columns")):  # a change of the data set moves both
        assert board.empty
    else:
        assert list(board.index) == ["kept"]
    zoo.train_all(silent=True)
    assert list(zoo.leaderboard().index) == ["kept", "moved"]


def test_registration_refuses_a_model_no_longer_fitted_on_the_data_set():
    ds = _preparable("register-stale")
    zoo = LocalModelZoo(ds, experiment_name="zoo-tests-register-stale")
    zoo.add_model(VtXGBRegressor(name="reg", max_depth=2, n_estimators=10))
    zoo.train("reg")
    zoo.get_model("reg").set_params(max_depth=4)
    with pytest.raises(ValueError, match="'max_depth' of the model 'reg' changed since its fit"):
        zoo.register("reg")
    zoo.get_model("reg").set_params(max_depth=2)
    ds.bin_numerical(features=("a",), bins=4, method="quantile")
    ds.preprocess()
    with pytest.raises(ValueError, match="columns were made anew"):
        zoo.register("reg")
    assert zoo.list_registered_models().empty
    zoo.train("reg")
    zoo.register("reg")
    assert list(zoo.list_registered_models()["Name"]) == ["reg"]


def test_a_column_of_text_the_model_cannot_take_is_named_by_the_data_set():
    frame = pd.DataFrame({"a": np.arange(40.0), "city": ["Oslo", "Rome"] * 20, "y": np.arange(40.0) % 7})
    ds = DataSetBase(name="zoo-text")
    ds.load_dataframe(frame)
    ds.set_random_split(test_ratio=0.25, random_state=0)
    zoo = LocalModelZoo(ds, experiment_name="zoo-text")
    zoo.add_model(VtXGBRegressor(n_estimators=2, name="xgb"))
    with pytest.raises(ValueError, match=r"^Column 'city' \(position 1\) of X holds text \(such as 'Oslo'\)"):
        zoo.train("xgb")
    # Fitted by hand on the same array, the column has its position only.
    with pytest.raises(ValueError, match=r"^Column 1 of X holds text"):
        VtXGBRegressor(n_estimators=2).fit(*ds.get_X_y_data("train")[:2])
