"""Families that fit without sample weights say so when the weights given are not all equal."""

import warnings

import numpy as np
import pytest

from vantor.models import (VtDirectRSICLRegressor, VtDirectRSRegressor, VtFuseKernelRegressor,
                           VtGBDTKernelRegressor, VtXGBRegressor)


@pytest.fixture(scope="module")
def data():
    rng = np.random.default_rng(0)
    X = rng.normal(size=(160, 3))
    y = X[:, 0] + np.sin(X[:, 1]) + 0.1 * rng.normal(size=160)
    base = VtXGBRegressor(n_estimators=8, max_depth=2, n_jobs=1).fit(X, y)
    return X, y, base


FAMILIES = {
    "DirectRS": lambda base, X, y: VtDirectRSRegressor(base, n_passes=1),
    "in-context mixture": lambda base, X, y: VtDirectRSICLRegressor(VtDirectRSRegressor(base, n_passes=1).fit(X, y),
                                                                    k=10),
    "GBDT kernel": lambda base, X, y: VtGBDTKernelRegressor(base, kernel_topk=20, n_clusters=2, nystrom_landmarks=20),
    "fused kernel": lambda base, X, y: VtFuseKernelRegressor(
        gbdt_params={"max_depth": 2, "n_estimators": 5, "n_jobs": 1}, use_spectral=False),
}


@pytest.mark.parametrize("family", list(FAMILIES))
def test_unequal_weights_warn_once_and_equal_ones_do_not(data, family):
    if family == "fused kernel":
        pytest.importorskip("torch")
    X, y, base = data
    halves = np.where(np.arange(len(y)) % 2 == 0, 1.0, 0.0)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        FAMILIES[family](base, X, y).fit(X, y, sample_weight=halves)
    said = [w for w in caught if "sample_weight is validated and not used" in str(w.message)]
    assert len(said) == 1 and "not all equal" in str(said[0].message)
    with warnings.catch_warnings():
        warnings.filterwarnings("error", message=".*sample_weight is validated and not used")
        FAMILIES[family](base, X, y).fit(X, y, sample_weight=np.full(len(y), 2.0))
        FAMILIES[family](base, X, y).fit(X, y)
