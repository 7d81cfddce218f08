import warnings

import numpy as np
import pandas as pd
import pytest
from sklearn.base import clone

from vantor.models import VtElasticNet, VtLogisticRegression
from vantor.models.wrappers.builtin.linear_model import wrapper_func

NAMES = ["a", "g", "c"]
TYPES = ["numerical", "categorical", "numerical"]


@pytest.fixture(scope="module")
def data():
    """A numerical a, a categorical g holding 0, 1 and 2, and a numerical c."""
    rng = np.random.default_rng(0)
    g = rng.integers(0, 3, size=300).astype(float)
    X = np.column_stack([rng.normal(size=300), g, rng.normal(size=300)])
    y = 1.5 * X[:, 0] + np.array([0.0, 2.0, -1.0])[g.astype(int)] - X[:, 2] + rng.normal(scale=0.1, size=300)
    return X, y


@pytest.fixture(scope="module")
def net(data):
    return VtElasticNet(feature_names=NAMES, feature_types=TYPES, alpha=0.001).fit(*data)


def test_encoding_and_baseline(net, data):
    X = data[0]
    assert net.feature_names_out_list_ == [["a"], ["g_0.0", "g_1.0", "g_2.0"], ["c"]]
    assert net.categories_list_ == [None, [0.0, 1.0, 2.0], None] and net.n_features_in_ == 3
    encoded = wrapper_func(net.encoders_)(np.array([[1.0, 0.0, 2.0], [1.0, 7.0, 2.0], [1.0, 2.0, 2.0]]))
    assert list(encoded.columns) == ["a", "g_0.0", "g_1.0", "g_2.0", "c"]
    np.testing.assert_array_equal(encoded.to_numpy(), [[1, 0, 0, 0, 2], [1, 0, 0, 0, 2], [1, 0, 0, 1, 2]])
    assert net.coef_.shape == (5,) and net.intercept_.shape == (1,)
    np.testing.assert_allclose(net.coef_[[0, 2, 3, 4]], [1.5, 2.0, -1.0, -1.0], atol=0.05)


def test_effects_add_up_to_the_prediction(net, data):
    X = data[0]
    net.extract_model_info(X)
    main = net.vantor_effects_["main_effect"]
    assert list(net.vantor_effects_) == ["main_effect"] and list(main) == NAMES
    assert main["g"]["fidx"] == [1] and main["g"]["feature_names_out"] == ["g_0.0", "g_1.0", "g_2.0"]
    np.testing.assert_array_equal(main["g"]["coefs"], net.coef_[1:4])
    np.testing.assert_array_equal(main["c"]["coefs"], net.coef_[4:])
    effects = [net.predict_effect(fidx, X) for fidx in range(3)]
    np.testing.assert_allclose(net.vantor_intercept_ + sum(effects), net.predict(X))
    np.testing.assert_allclose(effects[0], X[:, 0] * net.coef_[0])
    np.testing.assert_array_equal(net.predict_effect([2], X), net.predict_effect(fidx=2, X=X))
    assert net.main_effect_mean_ == pytest.approx([np.mean(e) for e in effects])


def test_an_effect_ignores_the_other_features(net, data):
    # Zero is a category of g here: it must not leak into the effect of a.
    row = np.array([[2.0, 0.0, 0.0]])
    assert net.predict_effect(0, row)[0] == pytest.approx(2.0 * net.coef_[0])
    assert net.predict_effect(1, np.array([[0.0, 7.0, 0.0]]))[0] == 0.0


def test_default_names_clone_and_refit(data):
    X, y = data
    model = VtElasticNet(name="net", alpha=0.01).fit(X, y)
    assert model.feature_names_ == ["X0", "X1", "X2"] and model.feature_types_ == ["numerical"] * 3
    assert model.coef_.shape == (3,)
    assert model.get_params() == {"name": "net", "feature_names": None, "feature_types": None,
                                  **model.estimator.get_params()}
    copied = clone(VtElasticNet(name="net", feature_names=NAMES, feature_types=TYPES, alpha=0.01))
    assert copied.name == "net" and copied.feature_names == NAMES and copied.estimator.alpha == 0.01
    first = model.coef_.copy()
    model.fit(X[:, [2, 1, 0]], y)
    assert not np.allclose(model.coef_, first)


@pytest.mark.parametrize("as_frame", [False, True])
def test_rows_named_as_in_the_fit_predict_without_a_warning(data, as_frame):
    X, y = data
    rows = pd.DataFrame(X, columns=NAMES) if as_frame else X
    for model in (VtElasticNet(alpha=0.01).fit(rows, y), VtLogisticRegression().fit(rows, y > 0)):
        with warnings.catch_warnings():
            warnings.simplefilter("error")
            model.predict(rows[:5])


def test_logistic_regression_on_the_log_odds(data):
    X, y = data
    labels = (y > 0).astype(int)
    model = VtLogisticRegression(feature_names=NAMES, feature_types=TYPES).fit(X, labels)
    assert model.coef_.shape == (5,) and model.intercept_.shape == (1,)
    model.extract_model_info(X)
    total = model.vantor_intercept_ + sum(model.predict_effect(fidx, X) for fidx in range(3))
    np.testing.assert_allclose(total, model._decision_function(X))
    np.testing.assert_allclose(total, model.decision_function(X), atol=1e-6)
    three = VtLogisticRegression().fit(X, np.digitize(y, [-1, 1]))
    assert three.predict_proba(X).shape == (300, 3)
    with pytest.raises(ValueError, match="two classes"):
        three.extract_model_info(X)


def test_interpret_rebuilds_the_export(net, data, views, tiny_data):
    dataset = tiny_data(data[0], NAMES, TYPES)
    own = net.__dict__.get("vantor_effects_")
    first = net.interpret(dataset)
    second = net.interpret(dataset)
    assert type(first).__name__ == "InterpretLinearModel" and first is not second
    assert second.model is net and second.dataset is dataset
    # Each interpretation keeps its own export; none is written onto the model.
    assert second.export.vantor_effects_ is not first.export.vantor_effects_
    assert net.__dict__.get("vantor_effects_") is own


def test_unfitted_model_fails_with_an_attribute_error(data):
    with pytest.raises(AttributeError):
        VtElasticNet().predict(data[0])


@pytest.fixture(scope="module")
def real_rows():
    """Breast cancer's first columns, one of them cut into four categories."""
    from sklearn.datasets import load_breast_cancer

    X, y = load_breast_cancer(return_X_y=True)
    X = np.column_stack([X[:, :6], np.digitize(X[:, 6], np.quantile(X[:, 6], [0.25, 0.5, 0.75]))])
    return X, y, [f"x{j}" for j in range(7)]


@pytest.mark.parametrize("categorical", [False, True])
@pytest.mark.parametrize("cls", [VtLogisticRegression, VtElasticNet])
def test_reads_on_the_value_array_equal_those_on_the_encoded_frame(real_rows, cls, categorical):
    # The estimator is fitted and read on one array of the encoded values; the frame of one
    # block per column that it was given before gives the same model and the same reads, to the bit.
    X, y, names = real_rows
    types = ["numerical"] * 6 + ["categorical" if categorical else "numerical"]
    model = cls(feature_names=names, feature_types=types, max_iter=5000).fit(X, y)
    frame_fit = clone(model.estimator).fit(wrapper_func(model.encoders_)(X), y, None)
    read = "predict_proba" if cls is VtLogisticRegression else "predict"
    assert np.array_equal(model.estimator.coef_, frame_fit.coef_)
    assert np.array_equal(model.estimator.intercept_, frame_fit.intercept_)
    expected = getattr(frame_fit, read)(wrapper_func(model.encoders_)(X))
    for rows in (X, X[:1], np.ascontiguousarray(X[::-1])[::-1]):
        assert np.array_equal(getattr(model, read)(rows), getattr(frame_fit, read)(wrapper_func(model.encoders_)(rows)))
    # A model whose estimator was fitted on the frame (an earlier release) reads on one.
    model.estimator = frame_fit
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        assert np.array_equal(getattr(model, read)(X), expected)


@pytest.mark.parametrize("C", [0.05, 1.0, 1e4])
def test_a_strength_given_as_C_fits_the_librarys_model_for_it_without_a_deprecation(real_rows, C):
    # Releases from scikit-learn 1.10 on take the strength as alpha = 1 / C and warn about C:
    # the model keeps its C and fits what the library fits for that C, without the warning.
    # (Standardised rows: on badly scaled ones the solver's path moves with the last bit of the
    # strength, within its tolerance.)
    from sklearn.linear_model import LogisticRegression

    X, y, names = real_rows
    X = (X - X.mean(axis=0)) / X.std(axis=0)
    model = VtLogisticRegression(feature_names=names, C=C, max_iter=5000)
    settings = model.get_params()
    with warnings.catch_warnings():
        warnings.simplefilter("error", FutureWarning)
        warnings.simplefilter("error", DeprecationWarning)
        model.fit(X, y)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", FutureWarning)
        library = LogisticRegression(C=C, max_iter=5000).fit(np.asfortranarray(X), y)
    assert model.get_params() == settings and settings["C"] == C
    np.testing.assert_allclose(model.predict_proba(X), library.predict_proba(X), rtol=1e-12, atol=1e-15)


def test_rows_the_estimator_refuses_are_refused_as_before():
    # Rows of a text category beside a number pass the model's own check unconverted: the
    # estimator's check of the encoded values still refuses an infinite number.
    rng = np.random.default_rng(0)
    X = pd.DataFrame({"a": rng.normal(size=80), "g": rng.choice(["u", "v"], size=80)})
    model = VtLogisticRegression(feature_names=["a", "g"], feature_types=["numerical", "categorical"])
    model.fit(X, (X["a"] > 0).astype(int))
    for bad, message in ((np.inf, "Input X contains infinity"), (np.nan, "does not take missing values")):
        row = X.iloc[:1].copy()
        row["a"] = bad
        with pytest.raises(ValueError, match=message):
            model.predict_proba(row)


def test_rows_taken_as_they_are_read_as_the_validated_ones(real_rows, monkeypatch):
    # An array of numbers of the fit's width skips the model's second validation: every kind of
    # rows reads as the validated path reads it, and rows the validation refuses are still refused.
    import vantor.models.wrappers.builtin.linear_model as linear_module
    from sklearn.exceptions import NotFittedError

    X, y, _ = real_rows
    model = VtLogisticRegression(max_iter=5000).fit(X, y)
    with_nan, with_inf = X[:3].copy(), X[:3].copy()
    with_nan[1, 2], with_inf[0, 0] = np.nan, np.inf
    refused = ((with_nan, "does not take missing values"), (with_inf, "infinity"),
               (X[:, :3], "expecting 7 features"), (X[:0], "0 sample"))
    cases = (X, X[:1], X.astype(np.float32), np.round(X * 100).astype(np.int64), X[::-3], np.asfortranarray(X))
    fast = [model.predict_proba(rows) for rows in cases]
    for rows, message in refused:
        with pytest.raises(ValueError, match=message):
            model.predict_proba(rows)
    monkeypatch.setattr(linear_module, "takes_as_they_are", lambda model, rows: False)
    for rows, read in zip(cases, fast):
        assert np.array_equal(read, model.predict_proba(rows))
    with pytest.raises(NotFittedError, match="not fitted"):
        VtLogisticRegression().predict_proba(X[:1])
