import copy
import os
import re
import warnings

import dill
import numpy as np
import pytest
from sklearn.base import ClassifierMixin, RegressorMixin
from sklearn.isotonic import IsotonicRegression
from sklearn.linear_model import LinearRegression, LogisticRegression

from vantor.models.base import ModelBase, ModelBaseClassifier, ModelBaseRegressor


class FixedProba(ClassifierMixin, ModelBaseClassifier):
    """A classifier whose probabilities of class 1 are given."""

    def __init__(self, p=None, classes=(0, 1), name=None):
        self.p = p
        self.classes = classes
        self.name = name
        self.classes_ = np.asarray(classes)

    def fit(self, X, y, sample_weight=None):
        return self

    def _validate_predict_inputs(self, X):
        # The probabilities are given, whatever the rows.
        return X

    def _predict_proba(self, X):
        p = np.asarray(self.p, dtype=float)
        return p if p.ndim == 2 else np.column_stack([1 - p, p])


class Linear(RegressorMixin, ModelBaseRegressor):
    def __init__(self, name=None):
        self.name = name

    def fit(self, X, y, sample_weight=None):
        X, y, w = self._validate_fit_inputs(X, y, sample_weight)
        self.model_ = LinearRegression().fit(X, y, sample_weight=w)
        return self

    def _predict(self, X):
        return self.model_.predict(X)


class Plain(ModelBase):
    pass


@pytest.fixture(scope="module")
def data():
    rng = np.random.default_rng(0)
    X = rng.normal(size=(200, 3))
    return X, X @ [1.0, -2.0, 0.5] + rng.normal(scale=0.3, size=200)


class TestNameAndVersion:
    def test_name_falls_back_to_the_class(self):
        model = Linear()
        assert model.name == "Linear"
        for value, read in (("m1", "m1"), ("", ""), (None, "Linear")):
            model.name = value
            assert model.name == read
        assert Linear(name="r").get_params() == {"name": "r"}

    def test_version_is_one_and_read_only(self):
        model = Linear()
        assert model.version == 1
        with pytest.raises(AttributeError, match="property 'version' of 'Linear' object has no setter"):
            model.version = 2


class TestFitInputs:
    def test_classifier_target_classes_and_weights(self):
        model = FixedProba()
        X, y, w = model._validate_fit_inputs(np.zeros((3, 2)), np.array([7, 3, 7]), [1, 1, 2])
        assert model.classes_.tolist() == [3, 7] and hasattr(model.label_binarizer_, "classes_")
        assert y.tolist() == [1.0, 0.0, 1.0] and w.tolist() == [0.75, 0.75, 1.5]

    def test_three_classes_give_positions(self):
        model = FixedProba()
        _, y, w = model._validate_fit_inputs(np.zeros((4, 1)), np.array(["b", "c", "a", "b"]), None)
        assert model.classes_.tolist() == ["a", "b", "c"] and y.tolist() == [1.0, 2.0, 0.0, 1.0]
        assert w.tolist() == [1.0] * 4

    @pytest.mark.parametrize(
        "weights, expected", [(None, [1.0, 1.0]), ([[2], [2]], [1.0, 1.0]), ([1, 3], [0.5, 1.5])]
    )
    def test_regressor_flattens_target_and_rescales_weights(self, weights, expected):
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            _, y, w = Linear()._validate_fit_inputs(np.ones((2, 2)), np.array([[1.0], [2.0]]), weights)
        assert y.shape == (2,) and w.tolist() == expected

    def test_failures(self):
        for weights, message in (([0, 0], "sums to zero"), ([1, -1], "non-negative"), ([1], "one per row"),
                                 ([1, np.nan], "finite")):
            with pytest.raises(ValueError, match=message):
                Linear()._validate_fit_inputs(np.ones((2, 1)), [1.0, 2.0], weights)
        with pytest.raises(ValueError, match=r"inconsistent numbers of samples: \[3, 2\]"):
            Linear()._validate_fit_inputs(np.ones((3, 1)), [1.0, 2.0], None)
        with pytest.raises(ValueError, match=r"^The target y holds text \(such as 'a'\): Linear is a regressor and "
                                             r"needs a numeric target\.$"):
            Linear()._validate_fit_inputs(np.ones((2, 1)), np.array(["a", "b"], dtype=object), None)

    def test_model_without_mixin_is_not_validated(self):
        X = [[1, "a"], [2, "b"]]
        out, y, w = Plain()._validate_fit_inputs(X, np.array([[5], [6]]), None)
        assert out is X and y.tolist() == [5, 6] and w.tolist() == [1.0, 1.0]


class TestPredictRowChecks:
    """The prediction's row check against the fit: a float table it would hand back unchanged
    skips the library's dispatch, and every other table meets the library's own answer."""

    @staticmethod
    def _library(model, X):
        from sklearn.utils.validation import validate_data

        return validate_data(model, X, reset=False, ensure_all_finite=False)

    @pytest.mark.parametrize("rows, named", [
        (np.ones((4, 3)), False),                       # passes as it is
        (np.ones((4, 3), dtype=np.float32), False),     # another dtype
        (np.ones((4, 3))[:, ::-1], False),              # a strided view, passed on as it is
        (np.ones((4, 2)), False),                       # another width
        (np.ones((0, 3)), False),                       # no rows
        (np.ones(3), False),                            # one row given flat
        (np.ones((4, 3)), True),                        # fitted with column names, given none
    ])
    def test_same_as_the_library(self, data, rows, named):
        import pandas as pd
        from vantor.models.base import validate_model_data

        X, y = data
        model = Linear().fit(pd.DataFrame(X, columns=list("abc")) if named else X, y)

        def outcome(check):
            with warnings.catch_warnings(record=True) as caught:
                warnings.simplefilter("always")
                try:
                    out = check(model, rows)
                except ValueError as error:
                    return "error", str(error), [str(w.message) for w in caught]
            return out is rows, np.asarray(out).tolist(), [str(w.message) for w in caught]

        ours = outcome(lambda m, r: validate_model_data(m, r, reset=False, ensure_all_finite=False))
        assert ours == outcome(self._library)

    def test_non_finite_rows_still_refused(self, data):
        X, y = data
        model = Linear().fit(X, y)
        for value, message in ((np.nan, "contains NaN"), (np.inf, "infinity")):
            rows = X.copy()
            rows[5, 1] = value
            with pytest.raises(ValueError, match=message):
                model.predict(rows)


def _table(kind):
    # Fit rows of several forms, each 6 x 3 unless its name says otherwise.
    rows = np.arange(18.0).reshape(6, 3) / 7
    forms = {"plain": rows, "columns first": np.asfortranarray(rows), "strided": np.arange(36.0).reshape(6, 6)[:, ::2],
             "float32": rows.astype(np.float32), "integers": np.arange(18).reshape(6, 3), "one row": rows[:1],
             "no column": rows[:, :0], "flat": rows[:, 0]}
    if kind == "read-only":
        rows = rows.copy()
        rows.flags.writeable = False
        return rows
    if kind in ("nan", "inf", "-inf"):
        rows = rows.copy()
        rows[4, 2] = float(kind)
        return rows
    if kind == "sum past the range":
        rows = rows.copy()
        rows[1:3, 1] = 1e308
        return rows
    return forms[kind]


class TestFitRowChecks:
    """The fit's check of its rows and target: where the library would hand a float table and a
    numeric target back as they are, its dispatch is skipped, and every other input meets the
    library's own answer (the same arrays, width, column names dropped, errors and warnings)."""

    @staticmethod
    def _library(model, X, y, options):
        from sklearn.utils.validation import validate_data

        from vantor.models.base import refuse_missing_values

        refuse_missing_values(model, X)
        return validate_data(model, X, y, **options)

    @pytest.mark.parametrize("rows, target", [
        ("plain", "float"), ("columns first", "float"), ("strided", "float"), ("read-only", "float"),
        ("plain", "integers"), ("plain", "float32"), ("plain", "strided"), ("sum past the range", "float"),
        ("float32", "float"), ("integers", "float"), ("one row", "float"), ("no column", "float"), ("flat", "float"),
        ("nan", "float"), ("inf", "float"), ("-inf", "float"), ("plain", "nan"), ("plain", "inf"),
        ("plain", "longer"), ("plain", "column"), ("plain", "text"), ("plain", "list"),
    ])
    @pytest.mark.parametrize("options", [{"y_numeric": True, "ensure_min_samples": 2, "ensure_all_finite": True},
                                         {"ensure_min_samples": 2, "ensure_all_finite": True}],
                             ids=["regressor", "classifier"])
    @pytest.mark.parametrize("named", [False, True], ids=["unnamed before", "named before"])
    def test_same_as_the_library(self, rows, target, options, named):
        import pandas as pd

        from vantor.models.base import validate_model_data

        X = _table(rows)
        n = X.shape[0]
        y = {"float": np.linspace(0, 1, n), "integers": np.arange(n) % 2, "float32": np.ones(n, dtype=np.float32),
             "strided": np.linspace(0, 1, 2 * n)[::2], "nan": np.r_[np.nan, np.ones(n - 1)],
             "inf": np.r_[np.ones(n - 1), np.inf], "longer": np.ones(n + 1), "column": np.ones((n, 1)),
             "text": np.array(["a", "b"] * n)[:n], "list": [0.5] * n}[target]

        def outcome(check):
            model = Linear()
            if named:  # a former fit with column names leaves names the check must drop
                model.fit(pd.DataFrame(np.ones((4, 3)), columns=list("abc")), np.arange(4.0))
            with warnings.catch_warnings(record=True) as caught:
                warnings.simplefilter("always")
                try:
                    out_x, out_y = check(model, X, y, dict(options))
                except ValueError as error:
                    return "error", str(error), [str(w.message) for w in caught]
            return (out_x is X, out_x.dtype, np.asarray(out_x).tolist(), np.asarray(out_y).dtype,
                    np.asarray(out_y).tolist(), model.n_features_in_, hasattr(model, "feature_names_in_"),
                    [str(w.message) for w in caught])

        ours = outcome(lambda m, X, y, o: validate_model_data(m, X, y, **o))
        assert ours == outcome(self._library)


@pytest.mark.parametrize("cells, holes", [
    ({}, []),
    ({(5, 1): np.nan}, ["column 1"]),
    ({(0, 0): np.nan, (9, 2): np.nan}, ["column 0", "column 2"]),
    ({(5, 1): np.nan, (6, 2): np.inf}, ["column 1"]),
    ({(5, 1): np.inf, (6, 2): -np.inf}, []),  # infinities of both signs sum to NaN, and are no NaN
    ({(5, 1): 1e308, (6, 1): 1e308}, []),  # a sum past the float range is no NaN either
])
def test_missing_values_are_refused_naming_their_columns(cells, holes):
    from vantor.models.base import refuse_missing_values

    rows = np.arange(30.0).reshape(10, 3)
    for cell, value in cells.items():
        rows[cell] = value
    with warnings.catch_warnings():
        warnings.simplefilter("error")  # no warning of the sum's overflow or of its NaN
        if not holes:
            refuse_missing_values(Linear(), rows)
            refuse_missing_values(Linear(), rows.astype(complex))
            return
        for table in (rows, rows.astype(complex)):
            with pytest.raises(ValueError, match="X holds NaN in " + re.escape(str(holes))):
                refuse_missing_values(Linear(), table)


class TestModelFile:
    def test_round_trip_keeps_predictions_name_and_calibration(self, tmp_path, data):
        X, y = data
        model = Linear(name="lin").fit(X, y)
        model.calibration_qval_ = 0.25
        path = str(tmp_path / "m.pkl")
        model.save(path)
        loaded = Linear().load(path)
        assert loaded is not model and loaded.name == "lin" and loaded.calibration_qval_ == 0.25
        np.testing.assert_array_equal(loaded.predict(X), model.predict(X))

    def test_save_replaces_a_file_and_failure_keeps_it(self, tmp_path):
        path = tmp_path / "m.pkl"
        path.write_bytes(b"old content")
        Linear(name="a").save(str(path))
        assert Linear().load(str(path)).name == "a"
        before = path.read_bytes()
        broken = Linear(name="b")
        broken.rows = (row for row in range(3))  # generators cannot be serialised
        with pytest.raises(TypeError, match="cannot pickle 'generator' object"):
            broken.save(str(path))
        assert path.read_bytes() == before and os.listdir(tmp_path) == ["m.pkl"]


class TestRegressorIntervals:
    def test_intervals_follow_the_quantile_models(self, data, reliability):
        X, y = data
        model = Linear().fit(X, y)
        with pytest.raises(ValueError, match=r"^Run fit_conformal first to fit the conformal prediction model\.$"):
            model.predict_interval(X)
        model.calibrate_interval(X, y)
        first = model.calibration_qval_
        bounds = model.predict_interval(X)
        assert bounds.shape == (200, 2)
        low = model.model_qr_["low"]["model"].predict(X)
        high = model.model_qr_["high"]["model"].predict(X)
        np.testing.assert_allclose(bounds[:, 0] - model.predict(X), low - first)
        np.testing.assert_allclose(bounds[:, 1] - model.predict(X), high + first)
        coverage = np.mean((y >= bounds[:, 0]) & (y <= bounds[:, 1]))
        assert 0.8 < coverage < 1.0
        model.calibrate_interval(X, y)
        assert model.calibration_qval_ == first
        model.reset_calibrate_interval()
        assert "model_qr_" in vars(model)
        with pytest.raises(ValueError, match="Run fit_conformal first"):
            model.predict_interval(X)

    def test_negative_correction_narrows_without_reordering(self, data, reliability):
        X, y = data
        model = Linear().fit(X, y)
        model.calibrate_interval(X, y)
        model.calibration_qval_ = -10.0
        bounds = model.predict_interval(X[:5])
        assert np.all(bounds[:, 0] > bounds[:, 1])

    def test_failed_calibration_keeps_the_earlier_one(self, data, reliability):
        X, y = data
        model = Linear().fit(X, y)
        model.calibrate_interval(X, y)
        before = model.calibration_qval_
        with pytest.raises(ValueError, match=r"^calibrate_interval needs one target per row of X: X has 200 rows, "
                                             r"y has 10 values\.$"):
            model.calibrate_interval(X, y[:10])
        assert model.calibration_qval_ == before
        # A missing or infinite target is refused whichever half of the rows it falls in.
        for position in range(6):
            for bad in (np.nan, np.inf):
                gapped = np.array(y, dtype=float)
                gapped[position] = bad
                with pytest.raises(ValueError, match=r"^calibrate_interval needs a finite target for every row: y "
                                                     rf"holds 1 missing or infinite value \(the first at position "
                                                     rf"{position}\)\. Drop those rows"):
                    model.calibrate_interval(X, gapped)
                assert model.calibration_qval_ == before

    def test_reset_without_state_does_nothing(self):
        model = Linear()
        model.reset_calibrate_proba()
        model.reset_calibrate_interval()
        assert "calibrator_" not in vars(model) and "calibration_qval_" not in vars(model)


class TestClassifierContract:
    def test_decision_function_and_ties(self):
        model = FixedProba(p=[0.5, 0.0, 1.0])
        np.testing.assert_allclose(model.decision_function(None), [0.0, -16.118, 16.118], atol=1e-3)
        assert model.predict(None).tolist() == [0, 0, 1]
        labelled = FixedProba(p=[[0.5, 0.5], [0.2, 0.8]], classes=("no", "yes"))
        assert labelled.predict(None).tolist() == ["no", "yes"]

    def test_decision_function_of_three_and_one_class(self):
        model = FixedProba(p=[[0.2, 0.3, 0.5], [1.0, 0.0, 0.0]], classes=(0, 1, 2))
        np.testing.assert_allclose(model.decision_function(None).sum(axis=1), 0.0, atol=1e-9)
        with pytest.raises(ValueError, match="at least two classes"):
            FixedProba(p=[[1.0]], classes=(0,)).decision_function(None)

    @pytest.mark.parametrize("method, kind", [("sigmoid", LogisticRegression), ("isotonic", IsotonicRegression)])
    def test_calibration_applies_unless_turned_off(self, method, kind):
        rng = np.random.default_rng(1)
        p = rng.uniform(size=300)
        y = (rng.uniform(size=300) < p**2).astype(int)
        model = FixedProba(p=p)
        assert model.calibrate_proba(None, y, method=method) is model
        assert isinstance(model.calibrator_, kind)
        calibrated = model.predict_proba(None)
        assert calibrated.shape == (300, 2)
        np.testing.assert_allclose(calibrated.sum(axis=1), 1.0)
        # The positive class occurs at the rate p**2: calibrated, the probabilities come to it (raw ones are
        # 0.17 off on average), and they are the library calibrator's fit of the labels: on p (isotonic), on
        # its log-odds without a penalty (sigmoid).
        assert np.mean(np.abs(calibrated[:, 1] - p**2)) < 0.06
        log_odds = np.log(p / (1 - p)).reshape(-1, 1)
        reference = kind(C=np.inf).fit(log_odds, y) if method == "sigmoid" else kind().fit(p, y)
        expected = reference.predict_proba(log_odds)[:, 1] if method == "sigmoid" else reference.predict(p)
        np.testing.assert_allclose(calibrated[:, 1], expected, rtol=1e-12)
        np.testing.assert_array_equal(model.predict_proba(None, calibration=False), np.column_stack([1 - p, p]))
        model.reset_calibrate_proba()
        np.testing.assert_array_equal(model.predict_proba(None), np.column_stack([1 - p, p]))

    @pytest.mark.parametrize("case", ["sure and right", "separated", "too sure", "unsure"])
    def test_sigmoid_calibration_is_never_worse_than_none(self, case):
        # The default calibration on the rows it is fitted on: a sure model that is right
        # (log-odds of +-8), rows the log-odds separate (no finite best slope), log-odds three
        # times too large and three times too small.
        from sklearn.metrics import log_loss

        rng = np.random.default_rng(3)
        z = rng.normal(scale=4.0, size=400)
        truth = {"sure and right": 2 * z, "separated": z, "too sure": z / 3, "unsure": 3 * z}[case]
        y = (rng.uniform(size=400) < 1 / (1 + np.exp(-truth))).astype(int)
        if case == "separated":
            y = (z > 0).astype(int)
        p = 1 / (1 + np.exp(-(2 * z if case == "sure and right" else z)))
        model = FixedProba(p=p).calibrate_proba(None, y)
        before, after = log_loss(y, p), log_loss(y, model.predict_proba(None)[:, 1])
        assert after <= before + 1e-12
        if case in ("too sure", "unsure"):
            assert after < 0.97 * before

    def test_recalibration_and_calibrators_of_earlier_files(self):
        rng = np.random.default_rng(4)
        p = rng.uniform(0.05, 0.95, size=300)
        y = (rng.uniform(size=300) < p**2).astype(int)
        model = FixedProba(p=p).calibrate_proba(None, y)
        once = model.predict_proba(None)
        # A second calibration is fitted on the model's own probabilities, not the first one's.
        np.testing.assert_allclose(model.calibrate_proba(None, y).predict_proba(None), once)
        # A sigmoid calibrator of an earlier model file was fitted on the probability and reads it.
        earlier = LogisticRegression().fit(p.reshape(-1, 1), y)
        model.calibrator_ = earlier
        np.testing.assert_allclose(model.predict_proba(None)[:, 1], earlier.predict_proba(p.reshape(-1, 1))[:, 1])

    def test_calibration_errors_keep_the_calibrator(self):
        model = FixedProba(p=[0.2, 0.8, 0.6, 0.4])
        model.calibrate_proba(None, [0, 1, 1, 0])
        kept = model.calibrator_
        with pytest.raises(ValueError, match=r"^Invalid method\. Choose either 'sigmoid' or 'isotonic'\.$"):
            model.calibrate_proba(None, [0, 1, 1, 0], method="Sigmoid")
        with pytest.raises(ValueError, match=r"sample_weight\.shape == \(2,\), expected \(4,\)"):
            model.calibrate_proba(None, [0, 1, 1, 0], sample_weight=[1.0, 2.0])
        assert model.calibrator_ is kept
        with pytest.raises(ValueError, match=r"^calibrate_interval needs one target per row of X: X has 4 rows, "
                                             r"y has 3 values\.$"):
            model.calibrate_interval(None, [0, 1, 1])
        assert "quantile_" not in vars(model)
        model.calibrator_ = object()
        with pytest.raises(ValueError, match=r"^Calibration method not set properly\.$"):
            model.predict_proba(None)

    @pytest.mark.parametrize(
        "quantile, p, expected",
        [(0.5, 0.3, {0}), (0.5, 0.7, {1}), (0.5, 0.5, {0, 1}), (0.2, 0.5, set()), (0.75, 0.3, {0, 1})],
    )
    def test_prediction_sets(self, reliability, quantile, p, expected):
        model = FixedProba(p=[p])
        model.quantile_ = quantile
        sets = model.predict_interval(None)
        assert sets.dtype == object and sets.shape == (1,) and sets[0] == expected

    def test_conformal_threshold(self, reliability):
        model = FixedProba(p=[0.1, 0.9, 0.4, 0.8])
        with pytest.raises(ValueError, match="Run fit_conformal first"):
            model.predict_interval(None)
        model.calibrate_interval(None, [0, 1, 1, 0], alpha=0.5)
        # scores |y - p| = 0.1, 0.1, 0.6, 0.8: the ceil(5 * 0.5) = 3rd smallest (finite-sample correction)
        assert model.quantile_ == pytest.approx(0.6)
        model.reset_calibrate_interval()
        with pytest.raises(ValueError, match="Run fit_conformal first"):
            model.predict_interval(None)

    @pytest.mark.parametrize("method", ["sigmoid", "isotonic"])
    def test_text_labels_calibrate_as_their_codes(self, reliability, method):
        # "yes" is classes_[1]: text labels give what their 0/1 codes give.
        rng = np.random.default_rng(2)
        p = rng.uniform(size=200)
        codes = (rng.uniform(size=200) < p).astype(int)
        coded, labelled = FixedProba(p=p), FixedProba(p=p, classes=("no", "yes"))
        coded.calibrate_proba(None, codes, method=method).calibrate_interval(None, codes)
        labelled.calibrate_proba(None, np.array(["no", "yes"])[codes], method=method)
        labelled.calibrate_interval(None, np.array(["no", "yes"])[codes])
        np.testing.assert_allclose(labelled.predict_proba(None), coded.predict_proba(None))
        assert labelled.quantile_ == coded.quantile_
        with pytest.raises(ValueError, match=r"^Expected labels among the model's classes \['no', 'yes'\], "
                                             r"got \['maybe'\]\.$"):
            labelled.calibrate_interval(None, np.array(["no", "maybe"])[codes])

    def test_copies_keep_calibration(self):
        model = FixedProba(p=[0.2, 0.8, 0.6, 0.4]).calibrate_proba(None, [0, 1, 1, 0])
        for copied in (copy.deepcopy(model), dill.loads(dill.dumps(model))):
            np.testing.assert_allclose(copied.predict_proba(None), model.predict_proba(None))
