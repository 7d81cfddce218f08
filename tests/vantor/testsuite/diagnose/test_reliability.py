import math
import re

import numpy as np
import pytest
from sklearn.model_selection import train_test_split

from vantor.testsuite.diagnose.reliability import ReliabilityTest, conformal_quantile


@pytest.fixture(scope="module")
def calibrated(housing, regressor):
    X, y, _ = housing.get_X_y_data("test")
    p = regressor.predict(X)
    model_qr, q = ReliabilityTest._run_regressor(X=X, y=y, prediction=p, alpha=0.1)
    return X, y, p, model_qr, q


@pytest.fixture(scope="module")
def reg_result(housing, regressor):
    return ReliabilityTest(housing, regressor).run()


@pytest.fixture(scope="module")
def cls_result(credit, classifier):
    return ReliabilityTest(credit, classifier).run()


class TestRegressionCore:
    def test_quantile_models_and_correction(self, calibrated):
        X, y, p, model_qr, q = calibrated
        assert list(model_qr) == ["low", "high"]
        assert [(e["quantile"], e["sign"]) for e in model_qr.values()] == [(0.05, -1), (0.95, 1)]
        assert model_qr["low"]["model"].quantile == 0.05 and model_qr["high"]["model"].max_depth == 5
        # The conformity scores of the calibration half, recomputed from the fitted models.
        _, cal = train_test_split(np.arange(len(y)), test_size=0.5, random_state=0)
        r = y[cal] - p[cal]
        scores = np.maximum(model_qr["low"]["model"].predict(X[cal]) - r, r - model_qr["high"]["model"].predict(X[cal]))
        # The finite-sample corrected order statistic: the ceil((m + 1) * 0.9)-th smallest score.
        assert q == np.sort(scores)[math.ceil(0.9 * (len(cal) + 1)) - 1]

    def test_bounds_coverage_and_width(self, calibrated):
        X, y, p, model_qr, q = calibrated
        lower, upper, coverage, width = ReliabilityTest._eval_regressor(
            model_qr=model_qr, calibration_qval=q, X=X, y=y, prediction=p
        )
        q_low, q_high = ReliabilityTest.predict_interval_regressor(model_qr=model_qr, X=X)
        np.testing.assert_allclose(lower, p + q_low - q)
        np.testing.assert_allclose(upper, p + q_high + q)
        np.testing.assert_array_equal(coverage, (y >= lower) & (y <= upper))
        np.testing.assert_allclose(width, np.abs(upper - lower))
        # A target exactly on a bound is covered.
        _, _, on_bound, _ = ReliabilityTest._eval_regressor(
            model_qr=model_qr, calibration_qval=q, X=X[:2], y=np.array([lower[0], upper[1]]), prediction=p[:2]
        )
        assert on_bound.tolist() == [True, True]

    def test_small_calibration_half_takes_the_largest_score_and_seeds_repeat(self):
        rng = np.random.default_rng(0)
        X, y = rng.normal(size=(18, 2)), rng.normal(size=18)
        first = ReliabilityTest._run_regressor(X=X, y=y, prediction=np.zeros(18), alpha=0.1, random_state=4)
        again = ReliabilityTest._run_regressor(X=X, y=y.reshape(-1, 1), prediction=np.zeros(18), alpha=0.1,
                                               random_state=4)
        assert first[1] == again[1]
        _, cal = train_test_split(np.arange(18), test_size=0.5, random_state=4)
        r = y[cal]
        scores = np.maximum(first[0]["low"]["model"].predict(X[cal]) - r, r - first[0]["high"]["model"].predict(X[cal]))
        assert first[1] == pytest.approx(scores.max())  # m = 9: level 1.0

    def test_against_mapie_cqr_on_the_same_models(self, calibrated):
        mapie = pytest.importorskip("mapie.regression")
        X, y, p, model_qr, q = calibrated
        fit_rows, cal = train_test_split(np.arange(len(y)), test_size=0.5, random_state=0)
        low, high = model_qr["low"]["model"], model_qr["high"]["model"]
        cqr = mapie.ConformalizedQuantileRegressor(estimator=[low, high, high], confidence_level=0.9, prefit=True)
        cqr.conformalize(X[cal], (y - p)[cal])
        _, bounds = cqr.predict_interval(X, symmetric_correction=True)
        lower, upper, _, _ = ReliabilityTest._eval_regressor(
            model_qr=model_qr, calibration_qval=q, X=X, y=y, prediction=p
        )
        np.testing.assert_allclose(lower - p, bounds[:, 0, 0], atol=1e-9)
        np.testing.assert_allclose(upper - p, bounds[:, 1, 0], atol=1e-9)


class TestClassificationCore:
    @pytest.mark.parametrize(
        "quantile, p, expected",
        [
            (0.3, [0.2, 0.3, 0.5, 0.8], [{0}, {0}, set(), {1}]),
            (0.6, [0.45, 0.35], [{0, 1}, {0}]),
            (0.0, [0.0, 1.0, 0.4], [{0}, {1}, set()]),
        ],
    )
    def test_prediction_sets(self, quantile, p, expected):
        assert ReliabilityTest.predict_interval_classifier(quantile=quantile, prediction=np.array(p)) == expected

    def test_calibration_and_evaluation(self):
        y = np.array([1, 0, 1, 0, 1])
        p = np.array([0.9, 0.2, 0.6, 0.7, 1.0])
        # n = 5, alpha = 0.4: the ceil(6 * 0.6) = 4th smallest of the scores 0.1, 0.2, 0.4, 0.7, 0.
        assert ReliabilityTest._run_classifier(y=y, prediction=p, alpha=0.4) == 0.4
        perfect = ReliabilityTest._run_classifier(y=np.tile([[1], [0]], (5, 1)), prediction=np.tile([1.0, 0.0], 5))
        assert perfect == 0
        sets, coverage, width = ReliabilityTest._eval_classifier(quantile=0.3, y=np.array([0, 1, 1, 0]),
                                                                 prediction=np.array([0.2, 0.5, 0.8, 0.8]))
        assert sets == [{0}, set(), {1}, {1}]
        assert coverage.dtype == bool and coverage.tolist() == [True, False, True, False]
        assert width.tolist() == [1, 0, 1, 1]


class TestConformalQuantile:
    @pytest.mark.parametrize("alpha, n_rows, expected", [
        (0.1, 9, 9),    # ceil(10 * 0.9) = 9: the largest of 9
        (0.1, 19, 18),  # ceil(20 * 0.9) = 18
        (0.2, 3, 3),    # ceil(4 * 0.8) = 4 > 3: held to the largest
        (0.0, 50, 50),
        (1.0, 50, 1),
    ])
    def test_order_statistic_and_its_bounds(self, alpha, n_rows, expected):
        scores = np.random.default_rng(0).permutation(np.arange(1.0, n_rows + 1))
        assert conformal_quantile(scores, alpha) == expected

    @pytest.mark.parametrize("alpha, n_rows, message", [
        (-0.1, 50, "^alpha must lie between 0 and 1, got -0.1.$"),
        (1.5, 50, "^alpha must lie between 0 and 1, got 1.5.$"),
        (0.1, 0, "^Conformal calibration needs at least one calibration row, got none.$"),
    ])
    def test_a_bad_alpha_or_no_rows_are_refused(self, alpha, n_rows, message):
        with pytest.raises(ValueError, match=message):
            conformal_quantile(np.linspace(0, 1, n_rows), alpha)

    def test_small_calibration_sets_cover_the_nominal_level(self):
        # 100 draws of 50 calibration rows from a calibrated classifier, each checked on 2000 new rows.
        rng = np.random.default_rng(0)
        coverages = []
        for _ in range(100):
            p_cal, p_new = rng.uniform(size=50), rng.uniform(size=2000)
            y_cal, y_new = (rng.uniform(size=50) < p_cal).astype(int), (rng.uniform(size=2000) < p_new).astype(int)
            quantile = ReliabilityTest._run_classifier(y=y_cal, prediction=p_cal, alpha=0.1)
            coverages.append(ReliabilityTest._eval_classifier(quantile=quantile, y=y_new, prediction=p_new)[1].mean())
        monte_carlo_error = 2 * np.std(coverages, ddof=1) / np.sqrt(len(coverages))
        assert np.mean(coverages) >= 0.9 - monte_carlo_error

    def test_prediction_sets_equal_mapie_split_sets(self):
        mapie = pytest.importorskip("mapie.classification")
        from sklearn.linear_model import LogisticRegression

        rng = np.random.default_rng(1)
        X = rng.normal(size=(600, 3))
        y = (X[:, 0] + rng.normal(size=600) > 0).astype(int)
        model = LogisticRegression().fit(X[:300], y[:300])
        for n_cal, alpha in ((50, 0.1), (37, 0.2), (200, 0.05)):
            cal, new = slice(300, 300 + n_cal), slice(300 + n_cal, None)
            peer = mapie.SplitConformalClassifier(estimator=model, confidence_level=1 - alpha, conformity_score="lac",
                                                  prefit=True).conformalize(X[cal], y[cal])
            quantile = ReliabilityTest._run_classifier(y=y[cal], prediction=model.predict_proba(X[cal])[:, 1],
                                                       alpha=alpha)
            sets = ReliabilityTest.predict_interval_classifier(quantile, model.predict_proba(X[new])[:, 1])
            ours = np.array([[0 in s, 1 in s] for s in sets])
            np.testing.assert_array_equal(ours, peer.predict_set(X[new])[1][:, :, 0])


class TestRun:
    def test_regression_layout(self, reg_result, housing, regressor):
        res = reg_result
        assert (res.key, res.data, res.model) == ("diagnose_reliability", "housing", "gbr")
        assert list(res.inputs) == ["train_dataset", "test_dataset", "test_size", "alpha", "max_depth",
                                    "width_threshold", "random_state"]
        assert list(res.table.columns) == ["Avg.Width", "Avg.Coverage"] and len(res.table) == 1
        interval = res.value["interval"]
        assert list(interval) == ["X", "y", "sample_weight", "sample_idx", "Prediction", "Coverage", "Width"]
        assert len(interval["sample_idx"]) == 500 and interval["sample_weight"] is None
        _, evaluated = train_test_split(np.arange(1000), test_size=0.5, random_state=0)
        assert interval["sample_idx"] == evaluated.tolist()
        X, y, _ = housing.get_X_y_data("test")
        np.testing.assert_allclose(interval["X"], X[evaluated])
        np.testing.assert_allclose(interval["Prediction"], regressor.predict(X[evaluated]))
        info = res.value["data_info"]
        assert list(info) == ["dataset1", "dataset2", "sample_idx1", "sample_idx2", "name1", "name2"]
        assert (info["name1"], info["name2"], info["dataset1"]) == ("Unreliable", "Remaining", "test")
        assert len(info["sample_idx1"]) == 50
        assert sorted(info["sample_idx1"] + info["sample_idx2"]) == sorted(evaluated.tolist())
        width = dict(zip(interval["sample_idx"], interval["Width"]))
        assert min(width[i] for i in info["sample_idx1"]) >= max(width[i] for i in info["sample_idx2"])
        assert res.table["Avg.Width"][0] == pytest.approx(np.mean(interval["Width"]))
        assert res.table["Avg.Coverage"][0] == pytest.approx(np.mean(interval["Coverage"]))
        assert 0.8 <= res.table["Avg.Coverage"][0] <= 1

    def test_same_arguments_same_result(self, reg_result, housing, regressor):
        again = ReliabilityTest(housing, regressor).run()
        assert again.value == reg_result.value

    def test_classification_sets(self, cls_result, credit):
        interval, info = cls_result.value["interval"], cls_result.value["data_info"]
        assert set(interval["Width"]) <= {0, 1, 2} and all(isinstance(w, int) for w in interval["Width"])
        width = dict(zip(interval["sample_idx"], interval["Width"]))
        assert all(width[i] != 1 for i in info["sample_idx1"]) and all(width[i] == 1 for i in info["sample_idx2"])
        place = [interval["sample_idx"].index(i) for i in info["sample_idx1"]]
        assert place == sorted(place)  # in evaluation order
        assert cls_result.table["Avg.Width"][0] == pytest.approx(np.mean(interval["Width"]))

    @pytest.mark.parametrize("threshold, unreliable", [(0.0, 0), (1, 250)])
    def test_split_names_differ_and_thresholds(self, housing, regressor, threshold, unreliable):
        res = ReliabilityTest(housing, regressor).run(train_dataset="test", test_dataset="train",
                                                      width_threshold=threshold)
        assert res.value["interval"]["sample_idx"] == list(range(250))
        assert len(res.value["data_info"]["sample_idx1"]) == unreliable
        assert res.value["data_info"]["dataset1"] == "train"

    def test_weights_follow_the_evaluation_rows(self, weighted):
        X, y, w = weighted.get_X_y_data("train")
        model = type("Mean", (), {"name": "mean", "predict": staticmethod(lambda X: X[:, 0] * 2)})()
        res = ReliabilityTest(weighted, model).run(train_dataset="train", test_dataset="train", test_size=20)
        idx = res.value["interval"]["sample_idx"]
        assert len(idx) == 20
        np.testing.assert_allclose(res.value["interval"]["sample_weight"], w[idx])

    def test_record_is_plain_lists_of_python_values(self, cls_result):
        """The per-row record is plain lists: the standard library's JSON writer takes it as it is."""
        import json
        import pickle

        interval = cls_result.value["interval"]
        assert all(type(values) is list for values in interval.values() if values is not None)
        assert pickle.loads(pickle.dumps(interval)) == interval == json.loads(json.dumps(interval))
        assert type(interval["X"][0]) is list and type(interval["Prediction"][0]) is float
        assert type(interval["Coverage"][0]) is bool and type(interval["sample_idx"][0]) is int

    def test_prediction_set_chart_from_the_sets_or_their_flags(self):
        rng = np.random.default_rng(0)
        p, y = rng.uniform(size=3000), rng.integers(0, 2, 3000)
        sets = ReliabilityTest.predict_interval_classifier(0.55, p)
        flags = ReliabilityTest._set_membership(0.55, p)
        from_sets = ReliabilityTest._visualize_prediction_set(y, p, sets)
        assert from_sets == ReliabilityTest._visualize_prediction_set(y, p, None, membership=flags)
        names = {series.get("name") for series in from_sets["series"]}
        assert {"Pred Set: {0}", "Pred Set: {1}", "Pred Set: {0, 1}"} <= names

    @pytest.mark.parametrize("y, p", [
        # values on the bins' edges, both ends included, and empty bins between
        ([0, 1, 1, 0, 1, 0, 1], [0.0, 0.1, 0.2, 0.5, 0.7, 0.9, 1.0]),
        # one class only, a target of booleans, one row
        ([1, 1, 1], [0.05, 0.55, 0.95]),
        ([True, False, True, False], [0.3, 0.3, 0.8, 0.15]),
        ([0], [0.42]),
        # many rows in every bin: the sums' order counts
        (np.random.default_rng(3).integers(0, 2, 20_000), np.random.default_rng(4).uniform(size=20_000)),
    ])
    def test_calibration_curve_is_the_librarys_to_the_bit(self, y, p):
        from sklearn.calibration import calibration_curve

        from vantor.testsuite.diagnose.reliability import _calibration_curve

        y, p = np.asarray(y), np.asarray(p, dtype=float)
        ours, library = _calibration_curve(y, p), calibration_curve(y, p, n_bins=10, strategy="uniform")
        assert all(a.tobytes() == b.tobytes() for a, b in zip(ours, library))

    def test_a_target_the_library_bins_keeps_equal_bins_without_a_warning(self):
        # A target coded -1 and 1 goes to the library, whose default binning changes in a later
        # release (and warns of it from 1.10 on): the bins stay of equal width.
        import warnings

        from vantor.testsuite.diagnose.reliability import _calibration_curve

        y, p = np.array([-1, 1, 1, -1, 1, -1]), np.array([0.05, 0.5, 0.93, 0.31, 0.38, 0.62])
        with warnings.catch_warnings():
            warnings.simplefilter("error", FutureWarning)
            library = _calibration_curve(y, p)
        ours = _calibration_curve((y == 1).astype(int), p)
        assert all(a.tobytes() == b.tobytes() for a, b in zip(ours, library))

    @pytest.mark.parametrize("y, p, message", [
        ([0, 1], [0.2, 1.2], "outside"),  # a probability past 1
        # a target not coded 0 and 1: the library's own refusal
        ([1, 2], [0.2, 0.7], "pos_label"),
        ([0, 1, 2], [0.2, 0.7, 0.5], "pos_label"),
    ])
    def test_calibration_curve_refuses_as_the_library_does(self, y, p, message):
        from vantor.testsuite.diagnose.reliability import _calibration_curve

        with pytest.raises(ValueError, match=message):
            _calibration_curve(np.asarray(y), np.asarray(p))

    def test_unknown_task_type_is_refused(self, housing, regressor):
        class Other:
            task_type = "Ranking"
            name = "other"

        with pytest.raises(ValueError, match="Regression"):
            ReliabilityTest(Other(), regressor).run()


class TestModelContract:
    def test_regressor_intervals_come_from_the_conformal_core(self, housing, regressor, calibrated):
        X, y, p, model_qr, q = calibrated
        from vantor.models import VtSKLearnRegressor

        model = VtSKLearnRegressor(regressor.estimator, name="copy")
        with pytest.raises(ValueError, match="^Run fit_conformal first to fit the conformal prediction model.$"):
            model.predict_interval(X)
        model.calibrate_interval(X, y)
        bounds = model.predict_interval(X)
        lower, upper, _, _ = ReliabilityTest._eval_regressor(
            model_qr=model_qr, calibration_qval=q, X=X, y=y, prediction=p
        )
        assert bounds.shape == (len(y), 2)
        np.testing.assert_allclose(bounds, np.column_stack([lower, upper]))

    def test_classifier_sets_come_from_the_conformal_core(self, credit, classifier):
        X, y, _ = credit.get_X_y_data("test")
        classifier.calibrate_interval(X, y)
        p = classifier.predict_proba(X)[:, 1]
        assert classifier.quantile_ == ReliabilityTest._run_classifier(y=y, prediction=p)
        assert list(classifier.predict_interval(X)) == ReliabilityTest.predict_interval_classifier(
            quantile=classifier.quantile_, prediction=p)


def test_pages_save_and_draw(reg_result, cls_result, tmp_path, monkeypatch, open_result):
    monkeypatch.chdir(tmp_path)
    reg_result.plot_save(file_name="out/rel", format="html")
    assert (tmp_path / "out" / "rel.html").stat().st_size > 0
    drawn, errors = open_result(reg_result.plot().data + cls_result.plot().data)
    assert len(drawn) == 2 and errors == []
    assert [s["name"] for s in drawn[0]["series"]] == ["Pred", "Low", "High"]
    names = {s["name"] for s in drawn[1]["series"]}
    assert "Calib Curve" in names and names - {"Calib Curve"} <= {
        "Pred Set: {0}", "Pred Set: {1}", "Pred Set: {0, 1}", "Pred Set: {}"}
