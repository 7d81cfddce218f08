import numpy as np
import pytest

from vantor.models.gaminet.interaction_screening._compressed_dataset import bin_native, bin_native_by_dimension
from vantor.models.gaminet.interaction_screening._native import Native


@pytest.fixture(scope="module")
def native():
    return Native.get_native_singleton()


@pytest.fixture(scope="module")
def X():
    return np.random.default_rng(2).normal(size=(400, 5))


def test_every_feature_is_packed_with_its_two_dimensional_level(native, X):
    one, two, three = np.array([0.0]), np.array([-0.5, 0.5]), np.array([-1.0, 0.0, 1.0])
    bins = [[three], [one, two], [one, two, three], [one], [two, three]]
    names = [f"x{k}" for k in range(5)]
    dataset = bin_native_by_dimension(n_classes=-1, n_dimensions=2, bins=bins, X=X, y=X[:, 0].copy(),
                                      sample_weight=None, feature_names_in=names, feature_types_in=["continuous"] * 5)
    assert dataset.dtype == np.ubyte
    assert native.extract_dataset_header(dataset) == (400, 5, 0, 1)
    # One level: level 0; two or three levels: level 1 (the two-dimensional one).
    assert native.extract_bin_counts(dataset, 5).tolist() == [6, 5, 5, 4, 6]
    assert native.extract_target_classes(dataset, 1)[0] < 0


def test_bin_counts_of_categorical_and_continuous_features(native):
    X = np.array([[1.0, 0.5], [2.0, np.nan], [3.0, 2.5], [1.0, 0.1]])
    y = np.array([0, 1, 1, 0], dtype=np.int64)
    categories = {"1.0": 1, "2.0": 5, "3.0": 2}  # largest index 5: 7 bins
    weights = np.array([1.0, 2.0, 1.0, 1.0])
    dataset = bin_native(2, [0, 1], [categories, np.array([0.3, 1.0])], X, y, weights, ["a", "b"],
                         ["nominal", "continuous"])
    assert native.extract_dataset_header(dataset) == (4, 2, 1, 1)
    assert native.extract_bin_counts(dataset, 2).tolist() == [7, 5]
    assert native.extract_target_classes(dataset, 1).tolist() == [2]
    empty = bin_native(2, [0], [{}], X, y, None, ["a", "b"], ["nominal", "continuous"])
    assert native.extract_bin_counts(empty, 1).tolist() == [2]
    assert native.extract_dataset_header(bin_native(2, [], [], X, y, None, [], []))[1:] == (0, 0, 1)


def test_unusable_values_land_in_the_unknown_bin(native, monkeypatch):
    X = np.array([[1.0], [9.0], [2.0]])
    seen = []
    monkeypatch.setattr(type(native), "fill_feature", lambda self, *args: seen.append(args[:5]))
    monkeypatch.setattr(type(native), "fill_classification_target", lambda self, *args: None)
    bin_native(2, [0], [{"1.0": 1, "2.0": 2}], X, np.zeros(3, dtype=np.int64), None, ["a"], ["ordinal"])
    (n_bins, is_missing, is_unknown, is_nominal, bin_indexes), = seen
    assert (n_bins, is_missing, is_unknown, is_nominal) == (4, False, True, False)
    assert bin_indexes.tolist() == [1, 3, 2]


def test_columns_must_match_the_target_length(error_records):
    message = "The columns of X are mismatched in the number of of samples"
    with pytest.raises(ValueError, match=f"^{message}$"):
        bin_native(-1, [0], [np.array([0.0])], np.zeros((3, 1)), np.zeros(4), None, ["a"], ["continuous"])
    assert error_records.records[-1].getMessage() == message


def test_targets_and_weights_of_the_wrong_kind_are_refused():
    X = np.zeros((2, 1))
    with pytest.raises(ValueError, match="^array should be an ndarray of type"):
        bin_native(2, [0], [np.array([0.0])], X, np.array([0.0, 1.0]), None, ["a"], ["continuous"])
    with pytest.raises(ValueError, match="^array should be an ndarray of type"):
        bin_native(-1, [0], [np.array([0.0])], X, np.zeros(2), np.array([1, 1]), ["a"], ["continuous"])


def test_buffer_equals_one_filled_from_full_width_columns(native):
    # Columns held between the measure and fill passes in a narrow type (a byte, or two bytes for
    # the 302 bins of the categorical feature) fill the same bytes as their int64 bin indexes.
    rng = np.random.default_rng(5)
    X = np.column_stack([rng.normal(size=600), rng.integers(1, 301, 600).astype(float)])
    X[::17, 0] = np.nan
    categories = {f"{v}.0": v for v in range(1, 301)}
    cuts = np.quantile(X[~np.isnan(X[:, 0]), 0], np.linspace(0.05, 0.95, 29))
    y = rng.normal(size=600)
    dataset = bin_native(-1, [0, 1], [cuts, categories], X, y, None, ["a", "b"], ["continuous", "nominal"])

    columns = [(len(cuts) + 3, True, native.discretize(np.ascontiguousarray(X[:, 0]), cuts)),
               (302, False, X[:, 1].astype(np.int64))]
    n_bytes = native.measure_dataset_header(2, 0, 1) + native.measure_regression_target(y)
    n_bytes += sum(native.measure_feature(n, missing, False, k == 1, col) for k, (n, missing, col) in enumerate(columns))
    expected = np.empty(n_bytes, dtype=np.ubyte)
    native.fill_dataset_header(2, 0, 1, expected)
    for k, (n, missing, col) in enumerate(columns):
        native.fill_feature(n, missing, False, k == 1, col, expected)
    native.fill_regression_target(y, expected)
    np.testing.assert_array_equal(dataset, expected)
