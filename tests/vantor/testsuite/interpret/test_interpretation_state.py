"""An interpretation reads the model as it was fitted and keeps its effects to itself."""

import numpy as np
import pandas as pd
import pytest

from vantor import TestSuite
from vantor.data.local_dataset import LocalDataSet


def _dataset(seed, scale=1.0):
    rng = np.random.default_rng(seed)
    frame = pd.DataFrame(rng.normal(scale=scale, size=(300, 3)), columns=["a", "b", "c"])
    frame["y"] = np.sin(frame["a"]) + frame["b"] * frame["c"] + 0.1 * rng.normal(size=300)
    ds = LocalDataSet(name=f"interp-{seed}")
    ds.load_dataframe(frame)
    ds.set_target("y")
    ds.set_task_type("Regression")
    ds.set_random_split()
    return ds


def _xgb(**settings):
    from vantor.models import VtXGBRegressor

    return VtXGBRegressor(n_estimators=20, **settings)


def _lgbm(**settings):
    from vantor.models import VtLGBMRegressor

    return VtLGBMRegressor(n_estimators=20, verbose=-1, **settings)


@pytest.mark.parametrize("build", [_xgb, _lgbm])
def test_a_second_suite_on_another_data_set_leaves_the_first_suites_effects(build):
    first, second = _dataset(0), _dataset(1, scale=3.0)
    X, y, _ = first.get_X_y_data("train")
    model = build(max_depth=2).fit(X, y.ravel())
    suite = TestSuite(first, model)
    before = suite.interpret_local_fi(sample_index=0).table.copy()
    effects = suite.interpret_effects("a").table.copy()
    TestSuite(second, model).interpret_fi()
    assert not hasattr(model, "vantor_effects_")
    pd.testing.assert_frame_equal(TestSuite(first, model).interpret_local_fi(sample_index=0).table, before)
    pd.testing.assert_frame_equal(TestSuite(first, model).interpret_effects("a").table, effects)


@pytest.mark.parametrize("build, fitted, change", [
    (_xgb, {"max_depth": 4}, {"max_depth": 2}),
    (_xgb, {"max_depth": 2}, {"max_depth": 1}),
    (_lgbm, {"max_depth": 2, "linear_tree": False}, {"linear_tree": True}),
])
def test_an_interpretation_reads_the_trees_of_the_fit_and_refuses_settings_changed_since(build, fitted, change):
    ds = _dataset(0)
    X, y, _ = ds.get_X_y_data("train")
    model = build(**fitted).fit(X, y.ravel())
    model.set_params(**change)
    # Refused before anything is read: the trees are still those of the former settings.
    setting = list(change)[0]
    with pytest.raises(ValueError, match=rf"settings '{setting}' of the model .* changed since its fit"):
        model.interpret(ds)
    with pytest.raises(ValueError, match=rf"settings '{setting}' of the model .* changed since its fit"):
        TestSuite(ds, model).interpret_fi()
    model.set_params(**fitted)
    if fitted["max_depth"] > 2:
        with pytest.raises(ValueError, match=r"Does not support max_depth > 2\..*max_depth=4"):
            model.interpret(ds)
        return
    interpreter = model.interpret(ds)
    _, _, scores, prediction = interpreter.calculate_local_ei(ds.test_x[:1])
    np.testing.assert_allclose(np.sum(scores), prediction, atol=1e-4)
