"""A model is what its last successful fit made it: a refit starts anew, a failed fit leaves the
model as it was, and a model built on another fitted model keeps what it was fitted on."""

import numpy as np
import pytest
from sklearn.exceptions import NotFittedError
from sklearn.utils.validation import check_is_fitted


def _rows(n=160, seed=0):
    rng = np.random.default_rng(seed)
    X = rng.normal(size=(n, 3))
    return X, X[:, 0] + 0.5 * X[:, 1] ** 2 + 0.1 * rng.normal(size=n)


class _Interrupt:
    """An XGBoost callback that interrupts the training at its second round."""

    def __new__(cls):
        from xgboost.callback import TrainingCallback

        class Stop(TrainingCallback):
            def after_iteration(self, model, epoch, evals_log):
                if epoch == 1:
                    raise KeyboardInterrupt
                return False

        return Stop()


def _xgb_interrupted():
    from vantor.models import VtXGBRegressor

    return VtXGBRegressor(n_estimators=5, max_depth=2, callbacks=[_Interrupt()]), {}


def _sklearn_late_failure():
    from sklearn.neural_network import MLPRegressor

    from vantor.models import VtSKLearnRegressor

    # A setting scikit-learn refuses only once it reached the training
    return VtSKLearnRegressor(MLPRegressor(max_iter=5, solver="sgd", learning_rate="bogus")), {}


def _gaminet_missing_screening(monkeypatch):
    pytest.importorskip("torch", reason="GAMI-Net needs torch, which is not installed")
    from vantor.models import VtGAMINetRegressor
    from vantor.models.gaminet.interaction_screening._native import Native

    def missing(*args, **kwargs):
        raise ImportError("libebm is not installed")

    monkeypatch.setattr(Native, "get_native_singleton", staticmethod(missing))
    return VtGAMINetRegressor(warm_start=False, interact_num=2, max_epochs=(2, 2, 2), verbose=False), {}


def _lgbm_interrupted():
    from vantor.models import VtLGBMRegressor

    def stop(env):
        if env.iteration == 1:
            raise KeyboardInterrupt

    return VtLGBMRegressor(n_estimators=5, num_leaves=4, verbose=-1), {"callbacks": [stop]}


# case -> (a model whose fit raises midway and the fit's options, the settings of a fit that
# succeeds, the settings that make it raise)
FAILING_FITS = {
    "XGBoost: an interrupt from a callback": (lambda monkeypatch: _xgb_interrupted(), {"callbacks": None},
                                              {"callbacks": [_Interrupt()]}),
    "LightGBM: an interrupt from a fit's callback": (lambda monkeypatch: _lgbm_interrupted(), {}, {}),
    "a wrapped estimator: a bad setting found late": (lambda monkeypatch: _sklearn_late_failure(),
                                                      {"learning_rate": "constant"}, {"learning_rate": "bogus"}),
    "GAMI-Net: a missing optional library": (_gaminet_missing_screening, {"interact_num": 0}, {"interact_num": 2}),
}


@pytest.mark.parametrize("case", list(FAILING_FITS))
def test_a_fit_that_raises_leaves_an_unfitted_model_unfitted(case, monkeypatch):
    model, options = FAILING_FITS[case][0](monkeypatch)
    X, y = _rows()
    with pytest.raises((KeyboardInterrupt, ValueError, ImportError)):
        model.fit(X, y, **options)
    with pytest.raises(NotFittedError):
        check_is_fitted(model)
    with pytest.raises(NotFittedError):
        model.predict(X)


@pytest.mark.parametrize("case", list(FAILING_FITS))
def test_a_refit_that_raises_leaves_the_former_fit_predicting_as_before(case, monkeypatch):
    make, working, failing = FAILING_FITS[case]
    model, options = make(monkeypatch)
    X, y = _rows()
    before = model.set_params(**working).fit(X, y).predict(X)
    model.set_params(**failing)
    with pytest.raises((KeyboardInterrupt, ValueError, ImportError)):
        model.fit(X, -y, **options)
    np.testing.assert_array_equal(model.set_params(**working).predict(X), before)


def test_gaminet_names_the_extra_before_training_and_fits_without_screening(monkeypatch):
    model, _ = _gaminet_missing_screening(monkeypatch)
    X, y = _rows()
    with pytest.raises(ImportError, match="'extras' extra.*interact_num=0"):
        model.fit(X, y)
    assert not hasattr(model, "net_")
    # Without pairs to screen the screening library is never needed.
    model.set_params(interact_num=0)
    assert np.isfinite(model.fit(X, y).predict(X)).all()


def test_a_refit_drops_the_former_calibration():
    from vantor.models import VtXGBClassifier, VtXGBRegressor

    X, y = _rows()
    labels = (y > np.median(y)).astype(int)
    classifier = VtXGBClassifier(n_estimators=5, max_depth=2).fit(X, labels)
    classifier.calibrate_proba(X, labels, method="isotonic")
    fresh = VtXGBClassifier(n_estimators=5, max_depth=1).fit(X, labels)
    classifier.set_params(max_depth=1)
    np.testing.assert_allclose(classifier.fit(X, labels).predict_proba(X), fresh.predict_proba(X))
    regressor = VtXGBRegressor(n_estimators=5, max_depth=2).fit(X, y)
    regressor.calibrate_interval(X, y)
    regressor.fit(X, y)
    with pytest.raises(ValueError, match="fit_conformal"):
        regressor.predict_interval(X)


@pytest.mark.parametrize("family", ["VtDirectRSRegressor", "VtGBDTKernelRegressor"])
def test_a_leaf_refit_model_keeps_the_trees_it_was_fitted_on(family):
    import vantor.models as models
    from xgboost import XGBRegressor

    X, y = _rows()
    base = XGBRegressor(n_estimators=10, max_depth=2).fit(X, y)
    model = getattr(models, family)(base).fit(X, y)
    before = model.predict(X)
    base.fit(X, -y)
    np.testing.assert_array_equal(model.predict(X), before)
    assert model.base_model is base
    # Set otherwise, the booster is no longer the one the model was fitted from.
    base.set_params(max_depth=5, n_estimators=3).fit(X, -y)
    with pytest.raises(ValueError, match="'base_model' of the model .* changed since its fit"):
        model.predict(X)


def _families():
    from sklearn.neighbors import KNeighborsRegressor
    from sklearn.pipeline import make_pipeline
    from sklearn.preprocessing import StandardScaler
    from xgboost import XGBRegressor

    import vantor.models as models

    def booster():
        return XGBRegressor(n_estimators=10, max_depth=2, n_jobs=1).fit(*_rows())

    # family -> (model, a setting that changes what it learns, a run-only setting or None)
    return {
        "elastic net": (lambda: models.VtElasticNet(alpha=0.01), {"alpha": 1.0}, None),
        "decision tree": (lambda: models.VtDecisionTreeRegressor(max_depth=2), {"max_depth": 4}, None),
        "random forest": (lambda: models.VtRandomForestRegressor(n_estimators=5, max_depth=2, n_jobs=1),
                          {"max_depth": 4}, {"n_jobs": 2}),
        "gradient boosting": (lambda: models.VtGradientBoostingRegressor(n_estimators=5, max_depth=2),
                              {"max_depth": 4}, {"verbose": 0}),
        "XGBoost": (lambda: models.VtXGBRegressor(n_estimators=5, max_depth=2, n_jobs=1), {"max_depth": 4},
                    {"n_jobs": 2}),
        "LightGBM": (lambda: models.VtLGBMRegressor(n_estimators=5, num_leaves=4, verbose=-1, n_jobs=1),
                     {"num_leaves": 8}, {"verbose": 0}),
        # CatBoost itself refuses every setting of a fitted model
        "CatBoost": (lambda: models.VtCatBoostRegressor(iterations=5, depth=2, verbose=0, thread_count=1,
                                                        allow_writing_files=False), {"depth": 4}, None),
        "GLM tree": (lambda: models.VtGLMTreeRegressor(max_depth=1), {"max_depth": 2}, None),
        "boosted GLM tree": (lambda: models.VtGLMTreeBoostRegressor(n_estimators=3, max_depth=1),
                             {"n_estimators": 6}, {"verbose": True}),
        "mixture of experts": (lambda: models.VtMoERegressor(n_clusters=2, n_estimators=5, n_jobs=1),
                               {"n_clusters": 3}, {"n_jobs": 2}),
        "leaf refit": (lambda: models.VtDirectRSRegressor(booster()), {"ridge_alpha": 10.0}, None),
        "tree kernel": (lambda: models.VtGBDTKernelRegressor(booster()), {"ridge_lambda": 10.0}, None),
        "wrapped pipeline": (lambda: models.VtSKLearnRegressor(make_pipeline(StandardScaler(), KNeighborsRegressor())),
                             {"kneighborsregressor__n_neighbors": 30}, None),
        # its predictions read the setting at each call
        "callable": (lambda: models.VtRegressor(predict_function=lambda X, scale: scale * X[:, 0],
                                                fit_function=lambda X, y, w, scale: None, scale=1.0),
                     {"scale": 2.0}, None),
    }


FAMILIES = _families()


@pytest.mark.parametrize("family", list(FAMILIES))
def test_set_params_then_predict_or_test_is_refused_or_a_fresh_fit(family):
    from vantor.data.base import DataSetBase
    from vantor.testsuite.diagnose.accuracy import AccuracyTable
    import pandas as pd

    build, change, run_only = FAMILIES[family]
    X, y = _rows()
    model = build().fit(X, y)
    if run_only is not None:  # a setting of how it runs, not of what it learns, stays free
        before = model.predict(X)
        np.testing.assert_allclose(model.set_params(**run_only).predict(X), before)
    try:
        model.set_params(**change)
    except Exception as error:  # refused by the library, the model as it was
        assert "change params of fitted model" in str(error)
        return
    fresh = build().set_params(**change).fit(X, y)
    ds = DataSetBase(name="settings")  # rows the models were not fitted on
    ds.load_dataframe(pd.DataFrame(np.column_stack(_rows(seed=1)), columns=["a", "b", "c", "y"]))
    ds.set_random_split(test_ratio=0.25, random_state=0)
    for read in (lambda one: one.predict(X), lambda one: AccuracyTable(dataset=ds, model=one).run().table):
        try:
            got = read(model)
        except ValueError as error:
            assert "changed since its fit" in str(error) and list(change)[0].split("__")[0] in str(error) \
                or "'estimator'" in str(error)
        else:
            expected = read(fresh)
            if isinstance(got, np.ndarray):
                np.testing.assert_allclose(got, expected)
            else:
                pd.testing.assert_frame_equal(got, expected)
