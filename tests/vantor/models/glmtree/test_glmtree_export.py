"""The GLM-tree family through the real linear-leaf unwrapping, the functional-ANOVA view and the
model contract's copies (clone, pickle, model file)."""

import pickle

import numpy as np
import pandas as pd
import pytest
from sklearn.base import clone

from vantor.data.local_dataset import LocalDataSet
from vantor.models.glmtree.glmtree import VtGLMTreeClassifier, VtGLMTreeRegressor
from vantor.models.glmtree.glmtreeboost import VtGLMTreeBoostClassifier, VtGLMTreeBoostRegressor
from vantor.testsuite.interpret.fanova import InterpretFANOVA

torch = pytest.importorskip("torch")

from vantor.models.glmtree.neural_tree import VtNeuralTreeClassifier, VtNeuralTreeRegressor  # noqa: E402

NAMES = ["a", "b", "c"]
BOOST = dict(n_estimators=6, min_samples_leaf=20)


def _frame(n=300, seed=0):
    rng = np.random.default_rng(seed)
    frame = pd.DataFrame(rng.uniform(-1, 1, size=(n, 3)), columns=NAMES)
    frame["y"] = np.where(frame["a"] > 0.2, 2 * frame["b"], -frame["b"]) + frame["c"] + 0.1 * rng.normal(size=n)
    # class 1 only where a > 0: the tree's leaf below its split on a holds (almost) no positives
    frame["label"] = ((frame["a"] > 0) & (rng.uniform(size=n) > 0.3)).astype(int)
    return frame


def _dataset(frame, target):
    ds = LocalDataSet(name=f"glmt-{target}")
    ds.load_dataframe(frame[NAMES + [target]])
    ds.set_target(target)
    ds.set_random_split(test_ratio=0.2, random_state=0)
    return ds


@pytest.fixture(scope="module")
def datasets():
    frame = _frame()
    return {"reg": _dataset(frame, "y"), "cls": _dataset(frame, "label")}


MODELS = {
    "tree_reg": ("reg", lambda: VtGLMTreeRegressor(max_depth=1, min_samples_leaf=20)),
    "tree_cls": ("cls", lambda: VtGLMTreeClassifier(max_depth=1, min_samples_leaf=20)),
    "boost_reg": ("reg", lambda: VtGLMTreeBoostRegressor(**BOOST)),
    "boost_cls": ("cls", lambda: VtGLMTreeBoostClassifier(**BOOST)),
    "neural_reg": ("reg", lambda: VtNeuralTreeRegressor(nn_max_epochs=2, nn_lr=0.01, **BOOST)),
    "neural_cls": ("cls", lambda: VtNeuralTreeClassifier(nn_max_epochs=2, nn_lr=0.01, **BOOST)),
}


@pytest.fixture(scope="module")
def fitted(datasets):
    out = {}
    for key, (task, build) in MODELS.items():
        X, y, _ = datasets[task].get_X_y_data(dataset="train")
        out[key] = build().fit(X, y)
    return out


def _raw(model, X):
    hook = getattr(model, "_decision_function", None) or model.predict
    return np.asarray(hook(X), dtype=float)


@pytest.mark.parametrize("key", list(MODELS))
def test_effects_add_up_to_the_raw_output(key, fitted, datasets):
    model, ds = fitted[key], datasets[MODELS[key][0]]
    assert not hasattr(model, "vantor_effects_")
    interpreter = model.interpret(ds)
    assert isinstance(interpreter, InterpretFANOVA)
    # The interpretation keeps its effects: nothing is written onto the model.
    assert not hasattr(model, "vantor_effects_")
    export, X = interpreter.export, ds.test_x
    total = export.vantor_intercept_ + sum(export.predict_effect(tuple(record["fidx"]), X)
                                           for group in export.vantor_effects_.values() for record in group.values())
    tolerance = 1e-4 if key.startswith("neural") else 1e-8
    np.testing.assert_allclose(total, _raw(model, X), atol=tolerance, rtol=tolerance)
    assert set(export.vantor_effects_) == {"main_effect", "interaction"}
    assert export.predict_effect((0, 1, 2), X).tolist() == [0.0] * len(X)


def test_classifier_tree_with_a_few_sample_leaf_exports(fitted):
    model = fitted["tree_cls"]
    assert None in model.leaf_estimators_.values() and len(model.tree_) == 3


def test_deeper_trees_are_refused_by_the_unwrapping(datasets):
    X, y, _ = datasets["reg"].get_X_y_data(dataset="train")
    model = VtGLMTreeRegressor(max_depth=2, min_samples_leaf=20).fit(X, y)
    with pytest.raises(ValueError, match=r"^Does not support max_depth > 1\. The model "):
        model.interpret(datasets["reg"])
    assert not hasattr(model, "vantor_effects_")


@pytest.mark.parametrize("key", list(MODELS))
def test_clone_pickle_and_model_file(key, fitted, datasets, tmp_path):
    model, ds = fitted[key], datasets[MODELS[key][0]]
    X, y, _ = ds.get_X_y_data(dataset="train")
    path = tmp_path / f"{key}.pkl"
    model.save(str(path))
    expected = _raw(model, ds.test_x)
    for copy in (pickle.loads(pickle.dumps(model)), model.load(str(path))):
        np.testing.assert_array_equal(_raw(copy, ds.test_x), expected)
    again = clone(model)
    assert again is not model and not hasattr(again, "tree_") and not hasattr(again, "net_")
    np.testing.assert_allclose(_raw(again.fit(X, y), ds.test_x), expected, rtol=1e-5, atol=1e-6)


def test_model_zoo_trains_and_ranks_the_family(datasets):
    from vantor.models.local_model_zoo import LocalModelZoo

    zoo = LocalModelZoo(datasets["cls"], experiment_name="glmt-zoo")
    zoo.add_model(VtGLMTreeBoostClassifier(**BOOST))
    zoo.add_model(VtNeuralTreeClassifier(name="nt", nn_max_epochs=1, **BOOST))
    zoo.train_all(silent=True)
    board = zoo.leaderboard().to_string()
    assert "VtGLMTreeBoostClassifier" in board and "nt" in board


CONSTANT_COLUMNS = {
    # a column of one value over the training rows, and a one-hot level that none of them holds
    # (the rows read later hold it)
    "constant": (3.5, 3.5),
    "absent level": (0.0, 1.0),
}


@pytest.mark.parametrize("column", list(CONSTANT_COLUMNS))
@pytest.mark.parametrize("key", list(MODELS))
def test_a_column_constant_over_the_training_rows(key, column):
    task, build = MODELS[key]
    frame = _frame(seed=1)
    train_value, later_value = CONSTANT_COLUMNS[column]
    frame.insert(3, "k", train_value)
    target = "y" if task == "reg" else "label"
    ds = LocalDataSet(name=f"glmt-k-{key}")
    ds.load_dataframe(frame[NAMES + ["k", target]])
    ds.set_target(target)
    ds.set_random_split(test_ratio=0.2, random_state=0)
    X, y, _ = ds.get_X_y_data(dataset="train")
    model = build().fit(X, y)
    with np.errstate(divide="raise", invalid="raise"):
        interpreter = model.interpret(ds)
        importance = interpreter.run_fi().value["Score"]
        local = interpreter.run_local_fi(dataset="test", sample_index=0).value["Importance"]
    assert np.all(np.isfinite(importance)) and np.all(np.isfinite(local))
    # The constant column explains nothing; the others keep the whole of the importance.
    assert importance[3] == 0.0 and importance.sum() == pytest.approx(1.0)
    export = interpreter.export
    rows = ds.test_x.copy()
    rows[: len(rows) // 2, 3] = later_value
    total = export.vantor_intercept_ + sum(export.predict_effect(tuple(record["fidx"]), rows)
                                           for group in export.vantor_effects_.values() for record in group.values())
    tolerance = 1e-4 if key.startswith("neural") else 1e-8
    np.testing.assert_allclose(total, _raw(model, rows), atol=tolerance, rtol=tolerance)


@pytest.mark.parametrize("key", ["tree_cls", "boost_cls"])
def test_local_effects_of_a_calibrated_classifier_name_the_score_they_explain(key, datasets):
    ds = datasets["cls"]
    model = MODELS[key][1]().fit(*ds.get_X_y_data(dataset="train")[:2])
    model.calibrate_proba(*ds.get_X_y_data(dataset="test")[:2], method="isotonic")
    interpreter = model.interpret(ds)
    for row in range(len(ds.test_x)):
        local = interpreter.run_local_ei(sample_index=row)
        assert "Unexplained" not in local.table["Name"].tolist()
        log_odds = float(_raw(model, ds.test_x[[row]])[0])
        assert np.sum(local.value["Importance"]) == pytest.approx(log_odds, abs=1e-8)
        assert local.options["title"]["text"].endswith("| Bars add up to the log-odds %0.4f before calibration" % log_odds)
