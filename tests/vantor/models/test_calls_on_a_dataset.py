"""A model's own calls that take a data set read it as a test of the model does: in the model's
feature order, and refused where its "test" split holds rows the model was trained on."""

import copy
import importlib.util

import numpy as np
import pandas as pd
import pytest

import vantor.models as vm
from vantor.data.base import DataSetBase

HAS_TORCH = importlib.util.find_spec("torch") is not None
TRAINED_ON = r'"test" split holds \d+ of the \d+ rows'


def _dataset(frame, seed=0):
    ds = DataSetBase(name="calls")
    ds.load_dataframe(frame)
    ds.set_target("y")
    ds.set_task_type("Regression")
    ds.set_random_split(test_ratio=0.2, random_state=seed)
    return ds


@pytest.fixture(scope="module")
def sets():
    """The data set, the same rows loaded with the columns reversed, and a copy split anew."""
    rng = np.random.default_rng(0)
    frame = pd.DataFrame(rng.normal(size=(300, 3)), columns=["a", "b", "c"])
    frame["y"] = frame.a + 0.5 * frame.b ** 2 + 0.1 * rng.normal(size=300)
    ds = _dataset(frame)
    resplit = copy.deepcopy(ds)
    resplit.set_random_split(test_ratio=0.2, random_state=7)
    return ds, _dataset(frame[["c", "b", "a", "y"]]), resplit


FAMILIES = {
    "XGBoost": lambda: vm.VtXGBRegressor(n_estimators=5, max_depth=2, n_jobs=1),
    "decision tree": lambda: vm.VtDecisionTreeRegressor(max_depth=2),
    "elastic net": lambda: vm.VtElasticNet(),
    "GLM tree": lambda: vm.VtGLMTreeRegressor(max_depth=1),
    "mixture of experts": lambda: vm.VtMoERegressor(n_clusters=2, n_estimators=3, max_depth=2, n_jobs=1),
}
TORCH = {
    "GAMI-Net": lambda: vm.VtGAMINetRegressor(max_epochs=(2, 2, 2), verbose=False),
    "ReLU-DNN": lambda: vm.VtReLUDNNRegressor(max_epochs=2, verbose=False),
    "neural tree": lambda: vm.VtNeuralTreeRegressor(nn_max_epochs=2, n_estimators=2, min_samples_leaf=5),
    "fused kernel": lambda: vm.VtFuseKernelRegressor(gbdt_params={"n_estimators": 5, "max_depth": 2, "n_jobs": 1}),
}
torch_only = pytest.mark.skipif(not HAS_TORCH, reason="PyTorch is not installed (the torch extra)")
CASES = [*FAMILIES, *(pytest.param(name, marks=torch_only) for name in TORCH)]


def _fitted(family, ds):
    X, y, _ = ds.get_X_y_data("train")
    return {**FAMILIES, **TORCH}[family]().fit(X, y.ravel())


@pytest.mark.parametrize("family", CASES)
def test_interpret_reads_the_data_set_as_a_test_does(family, sets):
    ds, reversed_columns, resplit = sets
    model = _fitted(family, ds)
    X = np.asarray(ds.train_x)
    own = model.interpret(ds)
    reordered = model.interpret(reversed_columns)
    assert list(reordered.dataset.feature_names) == ["a", "b", "c"]
    if hasattr(own, "calculate_fi"):
        for got, expected in zip(reordered.calculate_fi(X), own.calculate_fi(X)):
            np.testing.assert_array_equal(got, expected)
    with pytest.raises(ValueError, match=TRAINED_ON):
        model.interpret(resplit)


@torch_only
def test_the_fused_kernels_weak_clusters_read_the_data_set_as_a_test_does(sets):
    ds, reversed_columns, resplit = sets
    model = _fitted("fused kernel", ds)
    own = model.diagnose_weak_clusters(ds, n_clusters=3)
    reordered = model.diagnose_weak_clusters(reversed_columns, n_clusters=3)
    pd.testing.assert_frame_equal(reordered.table, own.table)
    pd.testing.assert_frame_equal(reordered.value["cluster_feature_means"], own.value["cluster_feature_means"])
    with pytest.raises(ValueError, match=TRAINED_ON):
        model.diagnose_weak_clusters(resplit, n_clusters=3)
