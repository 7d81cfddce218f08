"""Engineering and selection steps that read the target never read a test row's target."""

import numpy as np
import pandas as pd
import pytest
from threadpoolctl import threadpool_limits

from vantor.data.base import DataSetBase
from vantor.data.feature_engineering.shape import FEMultiGradeShape
from vantor.data.feature_engineering.tree_features import FEDirectRS, FERFProximity, FESpectralProximity
from vantor.data.feature_selection.corr import FeatureSelectCORR
from vantor.data.feature_selection.rcit import FeatureSelectRCIT
from vantor.data.feature_selection.xgbpfi import FeatureSelectXGBPFI

# (step, its arguments, the name a refusal gives it, what its outcome is)
STEPS = [
    (FEMultiGradeShape, {}, "fe_multi_grade_shape", "columns"),
    (FERFProximity, {"n_estimators": 10, "n_landmarks": 8}, "fe_rf_proximity", "columns"),
    (FESpectralProximity, {"n_estimators": 10, "n_components": 3}, "fe_spectral_proximity", "columns"),
    (FEDirectRS, {"n_estimators": 10}, "fe_direct_rs", "columns"),
    (FeatureSelectCORR, {}, "feature_select_corr", "table"),
    (FeatureSelectXGBPFI, {"n_repeats": 2}, "feature_select_xgbpfi", "table"),
    (FeatureSelectRCIT, {}, "feature_select_rcit", "table"),
]


@pytest.fixture(scope="module", autouse=True)
def one_thread():
    with threadpool_limits(limits=1):
        yield


@pytest.fixture(scope="module")
def twins():
    """Two data sets alike but in the targets of their test rows."""
    rng = np.random.default_rng(0)
    x = rng.normal(size=(80, 3))
    y = (x[:, 0] + rng.normal(scale=0.5, size=80) > 0).astype(float)
    test = np.arange(60, 80)
    other = y.copy()
    other[test] = 1 - other[test]
    pair = []
    for target in (y, other):
        ds = DataSetBase(name="twin")
        ds.load_dataframe(pd.DataFrame({"a": x[:, 0], "b": x[:, 1], "c": x[:, 2], "y": target}))
        ds.set_target("y")
        ds.set_train_idx(np.arange(60))
        ds.set_test_idx(test)
        pair.append(ds)
    return pair


def _outcome(step_class, kwargs, kind, ds, split):
    step = step_class(ds)
    result = step.run(dataset=split, **kwargs)
    if kind == "columns":
        return step.transform(ds.data).to_numpy()
    return result.table.to_numpy()


@pytest.mark.parametrize("step_class, kwargs, name, kind", STEPS)
def test_main_reads_the_train_rows_and_test_is_refused(twins, step_class, kwargs, name, kind):
    first, second = twins
    main = _outcome(step_class, kwargs, kind, first, "main")
    # The test rows' targets differ between the twins, and change nothing.
    np.testing.assert_array_equal(_outcome(step_class, kwargs, kind, second, "main"), main)
    np.testing.assert_array_equal(_outcome(step_class, kwargs, kind, first, "train"), main)
    with pytest.raises(ValueError, match=f"^{name} reads the target, and the test rows' targets are held out"):
        step_class(first).run(dataset="test", **kwargs)
