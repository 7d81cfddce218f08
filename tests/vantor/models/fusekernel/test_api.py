import copy
import pickle
import warnings
from unittest import mock

import numpy as np
import pandas as pd
import pytest
from sklearn.base import clone
from sklearn.exceptions import NotFittedError

from vantor.data.base import DataSetBase
from vantor.models.fusekernel import api
from vantor.models.fusekernel.api import VtFuseKernelClassifier, VtFuseKernelRegressor
from vantor.testsuite.interpret.fanova.base import InterpretFANOVA

XGB = {"n_estimators": 10, "max_depth": 3, "learning_rate": 0.3, "random_state": 0}
QUICK = dict(epochs=2, patience=1, m_nlml=64, d_phi=16, H=2, K=4)
FEATURES = ["a", "b", "c", "d", "e"]


def _quick(cls, **kw):
    return cls(gbdt_params=XGB, spectral_params=dict(QUICK), **kw)


def _frame(n=150, seed=0):
    rng = np.random.default_rng(seed)
    frame = pd.DataFrame(rng.uniform(-2, 2, (n, 5)), columns=FEATURES)
    frame["y"] = np.sin(frame["a"]) + 0.5 * frame["b"] ** 2 + 0.3 * frame["a"] * frame["c"]
    return frame


def _dataset(frame, target="y"):
    ds = DataSetBase(name="fk-data")
    ds.load_dataframe(frame)
    ds.set_target(target)
    ds.set_random_split(test_ratio=0.3, random_state=0)
    return ds


@pytest.fixture(scope="module")
def rows():
    frame = _frame()
    return frame[FEATURES].to_numpy(), frame["y"].to_numpy()


@pytest.fixture(scope="module")
def reg(rows):
    return _quick(VtFuseKernelRegressor).fit(*rows)


@pytest.fixture(scope="module")
def reg_dataset():
    return _dataset(_frame())


@pytest.fixture(scope="module")
def interpreted(reg_dataset):
    X, y, _ = reg_dataset.get_X_y_data(dataset="train")
    model = _quick(VtFuseKernelRegressor).fit(X, y)
    return model, model.interpret(reg_dataset)


class TestConstruction:
    def test_names_defaults_and_clone(self):
        assert VtFuseKernelRegressor().name == "FuseKernel"
        assert VtFuseKernelRegressor(name="").name == "FuseKernel"
        assert VtFuseKernelClassifier().name == "FuseKernel-Cls"
        assert VtFuseKernelRegressor(name="mine").name == "mine"
        reg_params = list(VtFuseKernelRegressor().get_params())
        assert "residual_nw" in reg_params and "residual_nw" not in VtFuseKernelClassifier().get_params()
        model = VtFuseKernelRegressor(fit_method="gcv", random_state=3)
        copy = clone(model)
        assert copy.get_params() == model.get_params() and not hasattr(copy, "estimator_")

    def test_positional_order(self):
        model = VtFuseKernelClassifier(None, True, False, True, None, None, "grid", "nystrom", "xgboost", None, 4)
        assert model.max_interaction_features == 4 and model.residual_nw is False
        assert VtFuseKernelRegressor(*[None] * 10, True).residual_nw is True

    def test_bad_solver_fails_at_fit(self, rows):
        model = VtFuseKernelRegressor(solver="dense")
        with pytest.raises(ValueError) as err:
            model.fit(*rows)
        assert str(err.value) == "solver must be one of ('auto', 'lanczos', 'matfree', 'nystrom'), got 'dense'"

    @pytest.mark.parametrize("kw, expected", [
        ({}, {"solver": "nystrom"}),
        ({"solver": None}, None),
        ({"spectral_params": {"solver": "lanczos"}}, {"solver": "lanczos"}),
        ({"spectral_params": {"H": 2}, "solver": "auto"}, {"H": 2, "solver": "auto"}),
    ])
    def test_config_spectral_params(self, kw, expected):
        given = dict(kw.get("spectral_params") or {})
        model = VtFuseKernelRegressor(random_state=7, **kw)
        config = model._build_config("regression")
        assert config.spectral_params == expected and config.seed == 7
        assert (kw.get("spectral_params") or {}) == given
        assert VtFuseKernelClassifier()._build_config("classification").residual_nw is False

    def test_unfitted(self, rows):
        model = VtFuseKernelRegressor()
        with pytest.raises(NotFittedError):
            model.predict(rows[0])
        with pytest.raises(RuntimeError, match=r"^fit the model before calling this method\.$"):
            model._require_fitted()
        assert not model.__sklearn_is_fitted__()


class TestRegressor:
    def test_fit_names_and_interval(self, reg, rows):
        X, y = rows
        assert reg.feature_names_ == ["x0", "x1", "x2", "x3", "x4"] and reg.__sklearn_is_fitted__()
        mean, var = reg.predict_dist(X)
        np.testing.assert_allclose(mean, reg.predict(X))
        band = reg.predict_interval(X)
        assert band.shape == (len(X), 2)
        np.testing.assert_allclose(band.mean(axis=1), mean, rtol=1e-6, atol=1e-9)
        np.testing.assert_allclose((band[:, 1] - band[:, 0]) / 2, 1.6448536 * np.sqrt(var), rtol=1e-6)
        model = pickle.loads(pickle.dumps(reg))
        assert model.calibrate_interval(X, y, alpha=0.05) is None
        # The threshold of the rows' scores |y - mean| / sd: the ceil(151 * 0.95) = 144th smallest of 150.
        scores = np.sort(np.abs(y - mean) / np.sqrt(var))
        assert model.calibration_qval_ == pytest.approx(scores[143], rel=1e-12)
        band = model.predict_interval(X)
        np.testing.assert_allclose((band[:, 1] - band[:, 0]) / 2, scores[143] * np.sqrt(var), rtol=1e-6)
        model.reset_calibrate_interval()
        band = model.predict_interval(X)
        np.testing.assert_allclose((band[:, 1] - band[:, 0]) / 2, 1.6448536 * np.sqrt(var), rtol=1e-6)
        with pytest.raises(ValueError, match=r"^calibrate_interval needs one target per row of X"):
            model.calibrate_interval(X, y[:10])
        # A missing target is refused, where its NaN score made every interval NaN.
        gapped = np.array(y, dtype=float)
        gapped[::3] = np.nan
        calibrated = model.calibration_qval_
        with pytest.raises(ValueError, match=rf"^calibrate_interval needs a finite target for every row: y holds "
                                             rf"{len(y[::3])} missing or infinite values \(the first at position 0\)"):
            model.calibrate_interval(X, gapped)
        assert model.calibration_qval_ == calibrated
        # A model file written when the calibration kept the level alone gives the engine's interval at it.
        model.calibration_qval_, model._gp_alpha_ = 0.0, 0.05
        band = model.predict_interval(X)
        np.testing.assert_allclose((band[:, 1] - band[:, 0]) / 2, 1.959964 * np.sqrt(var), rtol=1e-6)

    def test_calibrated_interval_covers_held_out_rows_as_asked(self, reg):
        frame = _frame(n=2400, seed=5)
        X, y = frame[FEATURES].to_numpy(), frame["y"].to_numpy() + np.random.default_rng(6).normal(0, 0.3, 2400)
        model = pickle.loads(pickle.dumps(reg))
        model.calibrate_interval(X[:1200], y[:1200], alpha=0.1)
        band = model.predict_interval(X[1200:])
        coverage = np.mean((y[1200:] >= band[:, 0]) & (y[1200:] <= band[:, 1]))
        assert abs(coverage - 0.9) <= 0.02

    def test_weights_warn_and_change_nothing(self, reg, rows, tmp_path):
        X, y = rows
        weights = np.linspace(0.5, 2.0, len(y))
        with pytest.warns(UserWarning, match="trains unweighted"):
            weighted = _quick(VtFuseKernelRegressor).fit(X, y, sample_weight=weights, feature_names=tuple("abcde"))
        assert weighted.feature_names_ == list("abcde")
        np.testing.assert_allclose(weighted.predict(X), reg.predict(X))
        with warnings.catch_warnings():
            warnings.simplefilter("error")
            _quick(VtFuseKernelRegressor).fit(X, y, sample_weight=np.ones(len(y)))
        path = str(tmp_path / "fk.pkl")
        reg.save(path)
        np.testing.assert_array_equal(reg.load(path).predict(X), reg.predict(X))

    def test_the_fits_finite_check_reads_the_fits_blocks_and_gives_the_public_prediction(self, rows, fit_checks):
        from vantor.models.fusekernel._impl import general

        X, y = rows
        model = _quick(VtFuseKernelRegressor).fit(X, y)
        check = fit_checks[-1]
        # read once, kept neither on the wrapper nor in its engine
        assert check is not None and "_fit_check_rows" not in vars(model)
        assert "first_blocks_" not in vars(model.estimator_)
        with mock.patch.object(general, "fused_block", side_effect=AssertionError("the rows were read again")):
            got = check(X)  # the fit's rows: the fit's own blocks
        np.testing.assert_array_equal(got, model.predict(X))
        np.testing.assert_array_equal(check(X[1:41]), model.predict(X[1:41]))  # other rows: the public one
        # A prediction of the kept blocks that is not finite refuses the fit.
        with mock.patch.object(general, "mean_of_block", lambda engine, K: np.full(len(K), np.nan)):
            with pytest.raises(ValueError, match="fitted to predictions that are not finite"):
                _quick(VtFuseKernelRegressor).fit(X, y)

        class OwnPrediction(VtFuseKernelRegressor):
            def _predict(self, X):
                return super()._predict(X)

        _quick(OwnPrediction).fit(X, y)
        assert fit_checks[-1] is None  # an override is called, the long way

    def test_model_zoo_trains_and_ranks(self, reg_dataset):
        from vantor.models.local_model_zoo import LocalModelZoo

        zoo = LocalModelZoo(reg_dataset, experiment_name="fk-zoo")
        zoo.add_model(_quick(VtFuseKernelRegressor))
        zoo.train_all(silent=True)
        board = zoo.leaderboard()
        assert "FuseKernel" in board.to_string()


class TestClassifier:
    @pytest.mark.parametrize("labels", [["no", "yes"], ["cat", "ant", "bee"]])
    def test_text_labels(self, rows, labels):
        X, y = rows
        cut = np.quantile(y, np.linspace(0, 1, len(labels) + 1)[1:-1])
        target = np.asarray(labels, dtype=object)[np.searchsorted(cut, y)]
        model = _quick(VtFuseKernelClassifier).fit(X, target)
        assert list(model.classes_) == sorted(labels)
        assert set(model.predict(X)) <= set(labels)
        proba = model.predict_proba(X)
        assert proba.shape == (len(X), len(labels))
        np.testing.assert_allclose(proba.sum(axis=1), 1.0, atol=1e-6)
        np.testing.assert_array_equal(model.predict(X), np.asarray(sorted(labels))[proba.argmax(axis=1)])
        decision = model.decision_function(X)
        if len(labels) == 2:
            # the log-odds of the second class, whose sign is the prediction's
            p = np.clip(proba[:, 1], 1e-7, 1 - 1e-7)
            np.testing.assert_allclose(decision, np.log(p / (1 - p)))
            np.testing.assert_array_equal(decision > 0, model.predict(X) == model.classes_[1])
        else:
            np.testing.assert_allclose(decision.sum(axis=1), 0.0, atol=1e-9)
        if len(labels) > 2:
            # A calibrator reads the second class alone: refused, the model as it was.
            with pytest.raises(ValueError, match=r"^calibrate_proba calibrates the second class of a two-class "
                                                 r"model: 'FuseKernel-Cls' holds 3 classes \('ant', 'bee', 'cat'\)"):
                model.calibrate_proba(X, target)
            assert getattr(model, "calibrator_", None) is None
            np.testing.assert_array_equal(model.predict_proba(X), proba)
        with pytest.raises(NotImplementedError, match="currently supports regression"):
            model.channel_contributions(X)


@pytest.fixture(scope="module")
def cls_dataset():
    frame = _frame(n=240, seed=1)
    frame["y"] = np.where(frame["y"] + np.random.default_rng(2).normal(0, 0.8, len(frame)) > frame["y"].median(),
                          "hi", "lo")
    return _dataset(frame)


@pytest.mark.parametrize("method", ["sigmoid", "isotonic"])
def test_the_classifier_applies_its_calibrator(cls_dataset, method):
    from sklearn.metrics import log_loss

    X, y, _ = cls_dataset.get_X_y_data(dataset="train")
    X_cal, y_cal, _ = cls_dataset.get_X_y_data(dataset="test")
    y, y_cal = np.ravel(y), np.ravel(y_cal)
    model = _quick(VtFuseKernelClassifier).fit(X, y)
    engine = model.predict_proba(X_cal)
    assert model.calibrate_proba(X_cal, y_cal, method=method) is model
    calibrated = model.predict_proba(X_cal)
    truth = (y_cal == model.classes_[1]).astype(int)
    # The second class's probability is the calibrator's reading of the engine's.
    positive = engine[:, 1]
    if method == "sigmoid":
        positive = np.log(positive) - np.log1p(-positive)
        expected = model.calibrator_.predict_proba(positive.reshape(-1, 1))[:, 1]
    else:
        expected = model.calibrator_.transform(positive)
    np.testing.assert_allclose(calibrated, np.column_stack([1 - expected, expected]), rtol=1e-12, atol=1e-12)
    assert not np.allclose(calibrated, engine)
    assert log_loss(truth, calibrated[:, 1]) <= log_loss(truth, engine[:, 1]) + 1e-12
    # Labels and log-odds follow the calibrated probabilities; calibration=False gives the engine's.
    np.testing.assert_array_equal(model.predict(X_cal), model.classes_[calibrated.argmax(axis=1)])
    p = np.clip(calibrated[:, 1], 1e-7, 1 - 1e-7)
    np.testing.assert_allclose(model.decision_function(X_cal), np.log(p / (1 - p)))
    np.testing.assert_array_equal(model.predict_proba(X_cal, calibration=False), engine)
    np.testing.assert_array_equal(model.predict(X_cal, calibration=False), model.classes_[engine.argmax(axis=1)])
    # The local views explain the engine's probability and say so beside the calibrated prediction.
    interpreter = model.interpret(cls_dataset)
    for row in range(3):
        local = interpreter.run_local_ei(sample_index=row)
        title = local.options["title"]["text"]
        assert title.startswith("Predicted: %0.4f |" % calibrated[row, 1])
        assert ("| Bars add up to the probability %0.4f before calibration" % engine[row, 1]) in title
        assert np.sum(local.value["Importance"]) == pytest.approx(engine[row, 1], abs=1e-6)
    model.reset_calibrate_proba()
    np.testing.assert_array_equal(model.predict_proba(X_cal), engine)


class TestInterpret:
    def test_effect_records(self, interpreted, reg_dataset):
        model, fanova = interpreted
        assert isinstance(fanova, InterpretFANOVA)
        effects = fanova.export
        # The interpretation keeps its curves: nothing of them is written onto the model.
        assert not {"_eff_main_", "_eff_inter_", "vantor_effects_", "vantor_intercept_"} & set(vars(model))
        main = effects.vantor_effects_["main_effect"]
        assert list(main) == FEATURES and [r["fidx"] for r in main.values()] == [(j,) for j in range(5)]
        inter = effects.vantor_effects_["interaction"]
        assert len(inter) == 10 and [r["interaction_idx"] for r in inter.values()] == list(range(10))
        for name, record in inter.items():
            j, k = record["fidx"]
            assert name == f"{FEATURES[j]} & {FEATURES[k]}" and list(record) == ["fidx", "interaction_idx"]
        X_ref = reg_dataset.get_X_y_data(dataset="train")[0]
        assert effects.vantor_intercept_ == pytest.approx(float(np.mean(model.predict(X_ref))), rel=1e-6)

    def test_effect_reading(self, interpreted):
        model, fanova = interpreted
        effects = fanova.export
        X = np.random.default_rng(1).uniform(-3, 3, (40, 5))
        for fidx in (3, (3,), [3], np.int64(3)):
            np.testing.assert_array_equal(model.predict_effect(fidx, X), model.predict_main_effect(X)[:, 3])
        record = next(iter(effects.vantor_effects_["interaction"].values()))
        j, k = record["fidx"]
        surface = model.predict_interaction(X)[:, record["interaction_idx"]]
        np.testing.assert_array_equal(model.predict_effect((j, k), X), surface)
        np.testing.assert_array_equal(model.predict_effect((k, j), X), surface)
        np.testing.assert_array_equal(model.predict_effect((0, 1, 2), X), np.zeros(40))
        # Stored values at grid points, end values beyond the grid.
        grid, effect = effects._eff_main_[0]
        probe = np.zeros((len(grid) + 2, 5))
        probe[:, 0] = np.concatenate([grid, [grid[0] - 5, grid[-1] + 5]])
        got = model.predict_main_effect(probe)[:, 0]
        np.testing.assert_allclose(got[:-2], effect, atol=1e-12)
        assert got[-2] == effect[0] and got[-1] == effect[-1]
        idx = record["interaction_idx"]
        _, _, gj, gk, Z = effects._eff_inter_[idx]
        A, B = np.meshgrid(np.arange(len(gj)), np.arange(len(gk)), indexing="ij")
        nodes = np.zeros((A.size, 5))
        nodes[:, j], nodes[:, k] = gj[A.ravel()], gk[B.ravel()]
        np.testing.assert_allclose(model.predict_interaction(nodes)[:, idx], Z.ravel(), atol=1e-12)

    def test_two_interpretations_keep_their_own_curves(self, reg_dataset):
        X, y, _ = reg_dataset.get_X_y_data(dataset="train")
        model = _quick(VtFuseKernelRegressor).fit(X, y)
        first = model.interpret(reg_dataset)
        kept = first.predict_main_effect(X).copy()
        # Another share of the training rows (a split anew is refused: its test rows were trained on).
        other = copy.deepcopy(reg_dataset)
        other.set_inactive_samples("train", np.arange(len(X) // 2))
        second = model.interpret(other)
        assert not np.allclose(second.predict_main_effect(X), kept)
        np.testing.assert_array_equal(first.predict_main_effect(X), kept)
        # The model's own readings follow its latest interpretation, and none once it is fitted anew.
        np.testing.assert_array_equal(model.predict_main_effect(X), second.predict_main_effect(X))
        model.fit(X, y)
        with pytest.raises(ValueError, match="no effects of its current fit: interpret it first"):
            model.predict_main_effect(X)

    def test_coinciding_grid_points_take_the_lower(self):
        Z = np.array([[1.0, 2.0], [5.0, 6.0], [9.0, 10.0]])
        got = api._bilinear(np.array([0.0, 1.0, 1.0]), np.array([0.0, 2.0]), Z, np.array([1.0, 0.5]),
                            np.array([0.0, 1.0]))
        np.testing.assert_allclose(got, [5.0, 3.5])

    def test_no_spectral_channel(self, rows, reg_dataset):
        model = VtFuseKernelRegressor(use_spectral=False, gbdt_params=XGB, tree_depths=(2,), fit_method="gcv")
        X, y, _ = reg_dataset.get_X_y_data(dataset="train")
        with pytest.raises(ValueError, match=r"^inherent FANOVA interpretation needs a spectral channel; "):
            model.fit(X, y).interpret(reg_dataset)


class TestAnalyses:
    def test_channel_contributions(self, reg, rows):
        X = rows[0]
        result = reg.channel_contributions(X)
        table = result.table
        assert result.key == "fusekernel_channel_contributions" and result.model == "FuseKernel"
        assert list(table.columns) == ["Channel", "MeanAbsContribution"]
        assert list(table["MeanAbsContribution"]) == sorted(table["MeanAbsContribution"], reverse=True)
        contributions = result.value["contributions"]
        total = sum(contributions.values()) + result.value["intercept"]
        np.testing.assert_allclose(total, reg.predict(X), rtol=1e-4, atol=1e-4)
        assert result.options["title"]["text"] == "fuseKernel channel contributions" or \
            "fuseKernel channel contributions" in str(result.options)

    def test_diagnose_integral_target_is_regression(self):
        frame = _frame()
        frame["y"] = np.round(frame["y"]).astype(int)
        ds = _dataset(frame)
        X, y, _ = ds.get_X_y_data(dataset="train")
        model = _quick(VtFuseKernelRegressor).fit(X, y)
        result = model.diagnose_weak_clusters(ds, n_landmarks=64)
        assert result.key == "fusekernel_diagnose_weak_clusters"
        assert result.inputs == {"n_clusters": 5, "metric": "r2"}
        assert list(result.value) == ["labels_train", "labels_test", "embedding_train", "embedding_test",
                                      "worst_clusters", "weak_cluster_id", "cluster_feature_means",
                                      "weak_cluster_signature"]
        assert isinstance(result.value["weak_cluster_id"], int) and len(result.value["worst_clusters"]) == 3
        assert list(result.value["weak_cluster_signature"].columns) == ["weak_minus_overall"]
        assert "FuseKernel per-cluster test_r2" in str(result.options)
        with pytest.raises(RuntimeError, match=r"^fit the model before calling this method\.$"):
            VtFuseKernelRegressor().diagnose_weak_clusters(ds)

    def test_a_classifier_weak_clusters_score_its_probabilities(self):
        from sklearn.metrics import log_loss, roc_auc_score

        frame = _frame(seed=1)
        frame["y"] = np.where(frame["y"] > frame["y"].median(), "hi", "lo")
        ds = _dataset(frame)
        X, y, _ = ds.get_X_y_data(dataset="train")
        model = _quick(VtFuseKernelClassifier).fit(X, y)
        result = model.diagnose_weak_clusters(ds, n_clusters=3, n_landmarks=64)
        assert result.inputs["metric"] == "logloss"
        X_test, y_test, _ = ds.get_X_y_data(dataset="test")
        proba = model.predict_proba(X_test)[:, 1]
        truth = (np.ravel(y_test) == model.classes_[1]).astype(int)
        table = model.estimator_.diagnose(np.asarray(X, float), np.ravel(y), np.asarray(X_test, float),
                                          np.ravel(y_test), n_clusters=3, n_landmarks=64).table
        overall = table[table["cluster"].astype(str) == "ALL"].iloc[0]
        assert overall["test_logloss"] == pytest.approx(log_loss(truth, proba))
        assert overall["test_auc"] == pytest.approx(roc_auc_score(truth, proba))

    def test_both_charts_draw_in_the_browser(self, reg, rows, interpreted, reg_dataset, open_result):
        # The clusters are scored on the data set's test rows: a model fitted on its training rows alone.
        results = [reg.channel_contributions(rows[0]),
                   interpreted[0].diagnose_weak_clusters(reg_dataset, n_landmarks=64)]
        for i, result in enumerate(results):
            drawn, errors = open_result(result.plot().data, name=f"fk-{i}.html")
            assert len(drawn) == 1 and errors == []
