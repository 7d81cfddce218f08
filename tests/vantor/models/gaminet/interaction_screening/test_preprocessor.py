import numpy as np
import pytest
from sklearn.exceptions import NotFittedError

from vantor.models.gaminet.interaction_screening._native import Native
from vantor.models.gaminet.interaction_screening._preprocessor import EBMPreprocessor, _cut_continuous, construct_bins

MAX_BINS_MESSAGE = (
    "max_bins was 2, but must be 3 or higher. One bin for missing, one bin for unknown, and one or more bins for "
    "the non-missing values."
)


@pytest.fixture(scope="module")
def table():
    rng = np.random.default_rng(4)
    X = np.column_stack([rng.normal(size=300), rng.integers(0, 4, 300).astype(float)])
    X[5, 0] = np.nan
    return X, rng.normal(size=300)


@pytest.fixture(scope="module")
def fitted(table):
    X, y = table
    return EBMPreprocessor(feature_types=["continuous", "nominal"], max_bins=32).fit(X, y)


def test_fit_learns_bins_weights_bounds_and_counts(table, fitted):
    X, _ = table
    cuts, categories = fitted.bins_
    assert fitted.feature_names_in_ == ["feature_0000", "feature_0001"]
    assert fitted.feature_types_in_ == ["continuous", "nominal"]
    assert 0 < len(cuts) <= 29 and np.all(np.diff(cuts) > 0)
    assert categories == {"0.0": 1, "1.0": 2, "2.0": 3, "3.0": 4}
    weights = fitted.bin_weights_
    assert len(weights[0]) == len(cuts) + 3 and weights[0][0] == 1 and weights[0][-1] == 0
    assert weights[0].sum() == 300 and weights[0].dtype == np.float64
    assert weights[1].tolist() == [0.0] + [float(np.sum(X[:, 1] == v)) for v in range(4)] + [0.0]
    assert fitted.histogram_weights_[1] is weights[1] and fitted.histogram_weights_[0].sum() == 300
    np.testing.assert_array_equal(fitted.feature_bounds_[0], [np.nanmin(X[:, 0]), np.nanmax(X[:, 0])])
    assert np.isnan(fitted.feature_bounds_[1]).all()
    assert fitted.missing_val_counts_.tolist() == [1, 0] and fitted.unique_val_counts_.tolist() == [299, 4]
    assert fitted.noise_scale_ is None and fitted.has_fitted_ is True


def test_transform_maps_values_to_bins(table, fitted):
    X, _ = table
    clean = X[np.arange(300) != 5]
    binned = fitted.transform(clean)
    assert binned.dtype == np.int64 and binned.shape == (299, 2) and binned.flags.f_contiguous
    assert binned[:, 1].tolist() == (clean[:, 1] + 1).astype(int).tolist()
    assert fitted.transform(np.array([[0.0, 9.0]]))[0, 1] == -1  # a category fit never saw
    assert fitted.transform(np.zeros((0, 2))).shape == (0, 2)
    with pytest.raises(ValueError, match="^missing values in X not supported in transform$"):
        fitted.transform(X)
    with pytest.raises(NotFittedError):
        EBMPreprocessor().transform(X)
    np.testing.assert_array_equal(
        EBMPreprocessor(feature_types=["continuous", "nominal"], max_bins=32).fit_transform(clean, clean[:, 0]), binned
    )


@pytest.mark.parametrize(
    "weights, message",
    [
        # The cleaning of the weights refuses a NaN before the weight tests see it.
        (np.r_[np.nan, 0.0, np.ones(298)], "sample_weight cannot contain missing values"),
        (np.r_[np.inf, np.ones(299)], "illegal +infinity sample_weight value"),
        (np.r_[-1.0, np.ones(299)], "illegal negative sample_weight value"),
        (np.r_[0.0, np.ones(299)], "illegal sample_weight value of zero"),
        (np.ones(299), "y has 300 samples and sample_weight has 299 samples"),
    ],
)
def test_unusable_weights_are_refused(table, weights, message, error_records):
    X, y = table
    with pytest.raises(ValueError) as info:
        EBMPreprocessor().fit(X, y, weights)
    assert str(info.value) == message and error_records.records[-1].getMessage() == message


def test_weights_are_summed_per_bin(table):
    X, y = table
    weights = np.full(300, 2.0)
    fitted = EBMPreprocessor(feature_types=["continuous", "nominal"], max_bins=3).fit(X, None, weights)
    assert fitted.bins_[0].shape == (0,) and fitted.bin_weights_[0].tolist() == [2.0, 598.0, 0.0]


@pytest.mark.parametrize(
    "kwargs, X, message",
    [
        ({"max_bins": 2}, np.zeros((3, 1)), MAX_BINS_MESSAGE),
        ({"max_bins": 2, "feature_types": ["nominal"]}, np.zeros((3, 1)), MAX_BINS_MESSAGE),
        ({"binning": "private"}, np.zeros((3, 1)), "illegal binning type private"),
        ({}, np.zeros((0, 1)), "X has 0 samples"),
        ({"feature_types": ["continuous"]}, np.array([["a"], ["1"]], dtype=object),
         "Feature feature_0000 is indicated as continuous, but has non-numeric data"),
        ({"feature_types": [["a", "b"]]}, np.array([["a"], ["c"]], dtype=object),
         "Feature feature_0000 has unrecognized ordinal values"),
    ],
)
def test_fit_refusals(kwargs, X, message):
    with pytest.raises(ValueError) as info:
        EBMPreprocessor(**kwargs).fit(X, np.zeros(len(X)))
    assert str(info.value) == message


def test_zero_features_and_missing_columns():
    fitted = EBMPreprocessor(max_bins=2).fit(np.zeros((4, 0)), np.zeros(4))
    assert fitted.bins_ == [] and fitted.feature_bounds_.shape == (0, 2)
    fitted = EBMPreprocessor().fit(np.full((4, 1), np.nan), np.zeros(4))
    assert np.isnan(fitted.feature_bounds_[0]).all() and fitted.bin_weights_[0][0] == 4
    assert fitted.missing_val_counts_.tolist() == [4] and fitted.unique_val_counts_.tolist() == [0]


def test_cut_method_by_feature_type_or_binning():
    native = Native.get_native_singleton()
    col = np.linspace(0.0, 10.0, 101)
    assert _cut_continuous(native, col, [2.5, 1.0], "uniform", 32, 1).tolist() == [2.5, 1.0]
    given = np.array([1, 2])
    assert _cut_continuous(native, col, given, "quantile", 32, 1).dtype == np.float64
    np.testing.assert_array_equal(_cut_continuous(native, col, None, "uniform", 6, 1), native.cut_uniform(col, 3))
    np.testing.assert_array_equal(
        _cut_continuous(native, col, "rounded_quantile", "uniform", 6, 1), native.cut_quantile(col, 1, 1, 3)
    )
    with pytest.raises(ValueError, match=r"^illegal binning type \[1, 2\]$"):
        _cut_continuous(native, col, "continuous", [1, 2], 6, 1)


def test_bins_of_several_levels(table):
    X, y = table
    result = construct_bins(X=X, y=y, sample_weight=None, feature_names_given=None,
                            feature_types_given=["continuous", "nominal"], max_bins_leveled=[256, 32])
    names, types, bins = result[:3]
    assert names == ["feature_0000", "feature_0001"] and types == ["continuous", "nominal"]
    (fine, coarse), (first_map, second_map) = bins
    assert len(coarse) <= 29 < len(fine) and first_map == second_map
    assert len(result) == 9 and len(result[3][0]) == len(fine) + 3 and result[8] is None
    with pytest.raises(ValueError, match="^max_bins was 2"):
        construct_bins(X=X, y=y, sample_weight=None, feature_names_given=None, feature_types_given=None,
                       max_bins_leveled=[32, 2])


@pytest.mark.parametrize("binning", ["quantile", "rounded_quantile", "uniform", "winsorized"])
def test_cuts_are_those_of_the_whole_column(binning):
    rng = np.random.default_rng(8)
    col = np.round(rng.normal(size=2000), 1)
    col[::13] = np.nan
    native = Native.get_native_singleton()
    fitted = EBMPreprocessor(binning=binning, max_bins=20).fit(col.reshape(-1, 1), np.zeros(2000))
    np.testing.assert_array_equal(fitted.bins_[0], _cut_continuous(native, col, None, binning, 20, 1))
    assert fitted.unique_val_counts_[0] == len(np.unique(col[~np.isnan(col)]))


@pytest.mark.parametrize("binning", ["quantile", "uniform"])
def test_bin_weights_are_the_counts_of_the_discretised_column(binning):
    # Without weights the counts come from the sorted values, with weights from the engine's
    # discretisation: both equal the weighted count of the discretised column, values on a cut,
    # infinities and missing values included.
    rng = np.random.default_rng(8)
    col = np.round(rng.normal(size=2000), 1)
    col[::13] = np.nan
    col[[3, 5, 7]] = [np.inf, -np.inf, -0.0]
    native = Native.get_native_singleton()
    X = col.reshape(-1, 1)
    for sample_weight in (None, np.ones(2000), rng.uniform(0.5, 2.0, 2000)):
        fitted = EBMPreprocessor(binning=binning, max_bins=20).fit(X, np.zeros(2000), sample_weight)
        histogram_cuts = native.cut_uniform(col, native.get_histogram_cut_count(col))
        for cuts, weights in ((fitted.bins_[0], fitted.bin_weights_[0]), (histogram_cuts, fitted.histogram_weights_[0])):
            expected = np.bincount(native.discretize(col, cuts), weights=sample_weight, minlength=len(cuts) + 3)
            np.testing.assert_array_equal(weights, expected)
