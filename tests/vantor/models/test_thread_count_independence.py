"""A fit gives the same model on any number of threads: each family's predictions at one, two,
four and eight threads and at the process's default agree, on a wide and on a narrow set.

The sets are small, but wide enough (85 columns) that the compiled kernels split their work
across members and columns, and long enough (2,000 rows) that the libraries split theirs
across rows. Values repeat (few distinct values per column, standardised), as in survey data,
where sums taken in another order move the splits and the linear leaves most.
"""

import importlib

import numpy as np
import pytest
from sklearn.ensemble import HistGradientBoostingClassifier
from threadpoolctl import threadpool_limits

import vantor.models as vm
from vantor.utils.threads import bounded_threads, thread_count

try:
    import torch
except ImportError:  # the families built on it skip, the others run
    torch = None

QUIET_NET = {"hidden_layer_sizes": (8,), "max_epochs": 3, "batch_size": 50}
QUIET_GAMI = {"max_epochs": (1, 1, 1), "max_iter_per_epoch": 2, "interact_num": 2,
              "subnet_size_main_effect": (4,), "subnet_size_interaction": (4,), "batch_size": 100}
XGB = {"n_estimators": 3, "max_depth": 2}

def _fitted(model, X, y):
    return model.fit(X, y)


# family -> a fresh model left at its thread defaults, made from the rows and target it will
# fit (the families that refit a boosted model's leaves get it fitted)
FAMILIES = {
    "XGBoost": lambda X, y: vm.VtXGBClassifier(n_estimators=5, max_depth=3),
    "LightGBM": lambda X, y: vm.VtLGBMRegressor(n_estimators=5, verbose=-1),
    "LightGBM linear leaves": lambda X, y: vm.VtLGBMRegressor(n_estimators=5, linear_tree=True, verbose=-1),
    "CatBoost": lambda X, y: vm.VtCatBoostClassifier(iterations=5, verbose=0, allow_writing_files=False),
    "histogram boosting": lambda X, y: vm.VtSKLearnClassifier(HistGradientBoostingClassifier(max_iter=5)),
    "random forest": lambda X, y: vm.VtRandomForestRegressor(n_estimators=5, max_depth=4, random_state=0),
    "gradient boosting": lambda X, y: vm.VtGradientBoostingClassifier(n_estimators=5, max_depth=2, random_state=0),
    "decision tree": lambda X, y: vm.VtDecisionTreeRegressor(max_depth=4, random_state=0),
    "elastic net": lambda X, y: vm.VtElasticNet(),
    "logistic regression": lambda X, y: vm.VtLogisticRegression(),
    "GLM tree": lambda X, y: vm.VtGLMTreeRegressor(max_depth=2, min_samples_leaf=20),
    "GLM tree boosting": lambda X, y: vm.VtGLMTreeBoostClassifier(n_estimators=2, max_depth=1, min_samples_leaf=20),
    "mixture of experts": lambda X, y: vm.VtMoEClassifier(n_clusters=3, n_estimators=3),
    "ReLU-DNN": lambda X, y: vm.VtReLUDNNRegressor(**QUIET_NET),
    "GAMI-Net": lambda X, y: vm.VtGAMINetClassifier(**QUIET_GAMI),
    "neural tree": lambda X, y: vm.VtNeuralTreeClassifier(nn_max_epochs=2, n_estimators=2, min_samples_leaf=20),
    "fused kernel": lambda X, y: vm.VtFuseKernelRegressor(use_spectral=False,
                                                          gbdt_params={"n_estimators": 3, "max_depth": 2}),
    # The general path: its query selection solves its candidates side by side.
    "fused kernel, spectral": lambda X, y: vm.VtFuseKernelRegressor(
        gbdt_params={"n_estimators": 3, "max_depth": 2},
        spectral_params={"H": 2, "K": 2, "d_phi": 8, "epochs": 3, "patience": 1}),
    "direct response surface": lambda X, y: vm.VtDirectRSClassifier(_fitted(vm.VtXGBClassifier(**XGB), X, y)),
    "in-context response surface": lambda X, y: vm.VtDirectRSICLRegressor(
        _fitted(vm.VtDirectRSRegressor(_fitted(vm.VtXGBRegressor(**XGB), X, y)), X, y)),
    "GBDT kernel": lambda X, y: vm.VtGBDTKernelClassifier(_fitted(vm.VtXGBClassifier(**XGB), X, y)),
}
# Families whose fits take products and sums of OpenBLAS, which splits them across its threads
# in an order that depends on their number: their models agree to rounding, within 1e-12
# (1e-16 was seen). Every other family's agree to the bit.
BLAS_ROUNDING = {"in-context response surface", "GBDT kernel"}
# Regressors among them, which fit the score itself rather than its sign.
REGRESSORS = {"LightGBM", "LightGBM linear leaves", "random forest", "decision tree", "elastic net", "GLM tree",
              "ReLU-DNN", "fused kernel", "fused kernel, spectral", "in-context response surface"}


def _rows(n, p, seed):
    rng = np.random.default_rng(seed)
    X = rng.integers(0, 6, size=(n, p)).astype(float)
    score = X[:, 0] + X[:, 1] * X[:, 2 % p] / 5 + rng.normal(scale=2.0, size=n)
    return (X - X.mean(axis=0)) / X.std(axis=0), score


SETS = {"wide": _rows(120, 85, 0), "narrow": _rows(2_000, 4, 1)}


def _missing_library(error):
    """The optional library whose absence `error` (or an error it was raised from) names, or None."""
    while error is not None:
        if isinstance(error, ImportError) and error.name:
            try:
                importlib.import_module(error.name)
            except ImportError:
                return error.name
        error = error.__cause__ or error.__context__
    return None


def _fit_at(family, X, score, setting, monkeypatch):
    """Predictions (on one thread) of a model fitted in a process whose thread setting is
    `setting` (None: none chosen, one thread per processor allowed), its pools as wide as a new
    process's."""
    if setting is None:
        monkeypatch.delenv("VANTOR_NUM_THREADS", raising=False)
        monkeypatch.delenv("OMP_NUM_THREADS", raising=False)
    else:
        monkeypatch.setenv("VANTOR_NUM_THREADS", str(setting))
    width = thread_count()
    before = None if torch is None else torch.get_num_threads()
    y = score if family in REGRESSORS else (score > np.median(score)).astype(int)
    if torch is not None:
        torch.set_num_threads(width)
    try:
        with threadpool_limits(limits=width):
            model = FAMILIES[family](X, y).fit(X, y)
    except ImportError as error:  # a family whose optional library is not installed
        missing = _missing_library(error)
        if missing is None:
            raise
        pytest.skip(f"{family} needs {missing}, which is not installed")
    finally:
        if torch is not None:
            torch.set_num_threads(before)
    with bounded_threads(1):
        return model.predict(X) if family in REGRESSORS else model.predict_proba(X)


@pytest.mark.parametrize("shape", SETS)
@pytest.mark.parametrize("family", FAMILIES)
def test_a_fit_gives_the_same_model_on_any_number_of_threads(family, shape, monkeypatch):
    X, score = SETS[shape]
    one = _fit_at(family, X, score, 1, monkeypatch)
    for setting in (2, 4, 8, None):
        other = _fit_at(family, X, score, setting, monkeypatch)
        np.testing.assert_allclose(other, one, rtol=0, atol=1e-12 if family in BLAS_ROUNDING else 0,
                                   err_msg=f"{family} at {setting or 'the default'} threads")


NETWORK_READS = {
    "ReLU-DNN": (lambda: vm.VtReLUDNNRegressor(max_epochs=1), "predict"),
    "neural tree": (lambda: vm.VtNeuralTreeClassifier(nn_max_epochs=1), "predict_proba"),
}


@pytest.mark.parametrize("family", NETWORK_READS)
def test_a_networks_predictions_are_the_same_on_any_number_of_threads(family, monkeypatch):
    if torch is None:
        pytest.skip(f"{family} needs torch, which is not installed")
    # A read of 80,000 rows is worth four threads, and torch's products of 20 columns split by
    # their count (by 1e-7 on these rows).
    X, score = _rows(80_000, 20, 2)
    monkeypatch.setenv("VANTOR_NUM_THREADS", "4")
    make, read = NETWORK_READS[family]
    y = score if read == "predict" else (score > np.median(score)).astype(int)
    with bounded_threads(1):
        model = make().fit(X[:2_000], y[:2_000])
    before = torch.get_num_threads()
    torch.set_num_threads(4)
    try:
        with threadpool_limits(limits=4):
            wide = getattr(model, read)(X)
        with bounded_threads(1):
            one = getattr(model, read)(X)
    finally:
        torch.set_num_threads(before)
    np.testing.assert_array_equal(wide, one)


@pytest.mark.parametrize("family", ["elastic net", "logistic regression", "direct response surface"])
def test_a_large_blas_bound_fit_gives_the_same_model_on_any_number_of_threads(family, monkeypatch):
    # Past a million cells OpenBLAS splits a sum over the rows by its threads: an elastic net of
    # these rows moved by 4e-16 between one and four threads when its fit took them.
    X, score = _rows(150_000, 16, 3)
    one = _fit_at(family, X, score, 1, monkeypatch)
    for setting in (4, None):
        np.testing.assert_array_equal(_fit_at(family, X, score, setting, monkeypatch), one,
                                      err_msg=f"{family} at {setting or 'the default'} threads")
