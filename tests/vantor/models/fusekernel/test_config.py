import dataclasses

import pytest

from vantor.models.fusekernel._impl.config import FuseConfig, _default_xgb_params

XGB_SIX = {"n_estimators": 400, "max_depth": 6, "learning_rate": 0.05, "subsample": 0.8,
           "colsample_bytree": 0.8, "random_state": 42}


def test_defaults_take_the_classic_path_with_a_fresh_xgboost_mapping():
    cfg = FuseConfig()
    assert len(dataclasses.fields(cfg)) == 34
    assert cfg.uses_general_path() is False
    params = cfg.resolved_gbdt_params()
    assert list(params.items()) == list(XGB_SIX.items())
    assert params is not cfg.xgb_params
    params["max_depth"] = 1
    assert cfg.xgb_params["max_depth"] == 6
    assert FuseConfig().xgb_params is not cfg.xgb_params
    assert _default_xgb_params() == XGB_SIX


def test_resolved_params_follow_backend_and_explicit_mapping():
    from vantor.models.fusekernel._impl.backends import LGBMBackend

    assert FuseConfig(backend="lightgbm").resolved_gbdt_params() == LGBMBackend.DEFAULT
    given = {"depth": 3}
    for backend in ("xgboost", "catboost"):
        out = FuseConfig(backend=backend, gbdt_params=given).resolved_gbdt_params()
        assert out == given and out is not given


@pytest.mark.parametrize("kwargs, message", [
    (dict(task="regression", tree="Hard"), "tree must be 'hard' or 'soft', got 'Hard'"),
    (dict(task="Auto"), "task must be auto|regression|classification, got 'Auto'"),
    (dict(backend="gbm", gate="relu"), "backend must be xgboost|lightgbm|catboost, got 'gbm'"),
    (dict(gate="relu", fit_method="lbfgs"), "gate must be 'sigmoid' or 'sparsemax', got 'relu'"),
    (dict(fit_method=None), "fit_method must be oof|nlml|grid|adam|gcv|sure, got None"),
    (dict(use_xgb=False, use_rbf=False, use_spectral=False),
     "at least one of use_xgb / use_rbf / use_spectral must be True"),
    (dict(train_tau=True, tree="soft", fit_method="grid"),
     "soft-tree training flags require tree='soft' and fit_method='adam'"),
    (dict(train_directions=True, fit_method="adam"),
     "soft-tree training flags require tree='soft' and fit_method='adam'"),
    (dict(tree_depths=(), tree="soft"),
     "tree_depths fuses hard co-membership kernels; set tree='hard'"),
    (dict(fit_method="oof", tree="soft"),
     "the general path (spectral / multi-depth / gcv / sure) uses hard co-membership; set "
     "tree='hard', or drop those options to use the classic two-channel path with soft trees"),
])
def test_first_failing_check_is_reported(kwargs, message):
    with pytest.raises(ValueError) as err:
        FuseConfig(**kwargs)
    assert str(err.value) == message


@pytest.mark.parametrize("kwargs, general", [
    (dict(use_spectral=True, use_xgb=False, use_rbf=False), True),
    (dict(tree_depths=(3,)), True),
    (dict(tree_depths=[2, 4]), True),
    (dict(tree_depths=()), False),
    (dict(fit_method="sure"), True),
    (dict(fit_method="adam", tree="soft", train_tau=True), False),
    (dict(fit_method="oof", tree="soft", use_xgb=False), True),
    (dict(task="classification", tree="soft"), False),
])
def test_valid_settings_and_path_choice(kwargs, general):
    assert FuseConfig(**kwargs).uses_general_path() is general


def test_numbers_are_stored_unchecked_and_later_assignment_is_not_validated():
    cfg = FuseConfig(tau=-1.0, alpha_init=7, lam_init=-3, lam_grid=())
    assert (cfg.tau, cfg.alpha_init, cfg.lam_init, cfg.lam_grid) == (-1.0, 7, -3, ())
    cfg.tree = "Hard"
    assert cfg.tree == "Hard"
    assert FuseConfig(seed=3) == FuseConfig(seed=3) != FuseConfig(seed=4)
