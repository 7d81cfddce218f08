import numpy as np
import pandas as pd
import pytest

from vantor.data.base import DataSetBase
from vantor.data.data_tests import DataDriftTest, DataTesting
from vantor.testsuite.utils.distance_utils import get_data_distance


@pytest.fixture
def ds():
    rng = np.random.default_rng(0)
    data_set = DataSetBase()
    data_set.load_dataframe(
        pd.DataFrame(
            {
                "x": np.r_[rng.normal(0, 1, 60), rng.normal(2, 1, 40)],
                "c": rng.choice(["red", "blue", "green"], 100),
                "y": rng.normal(size=100),
            }
        )
    )
    data_set.set_train_idx(np.arange(60))
    data_set.set_test_idx(np.arange(60, 100))
    return data_set


def whole_samples(ds, split, rows=None):
    """The split's inputs and target as one table, at `rows`: what the test compares."""
    x, y, _ = ds.get_X_y_data(split)
    sample = np.column_stack([x, y])
    return sample if rows is None else sample[list(rows)]


@pytest.mark.parametrize("metric", ["PSI", "WD1", "KS"])
@pytest.mark.parametrize(
    "kwargs, first, second",
    [
        ({"sample_idx2": (0, 0, 5)}, ("train", None), ("test", (0, 0, 5))),
        ({"dataset1": "main", "sample_idx1": [1, 2, 99], "name2": "held out"}, ("main", [1, 2, 99]), ("test", None)),
        ({"dataset1": "train", "dataset2": "train", "name1": "a", "name2": "b"}, ("train", None), ("train", None)),
    ],
)
def test_column_by_column_equals_the_whole_tables(ds, metric, kwargs, first, second):
    """Each column is read and scored on its own: scores and charts are those of the two whole tables."""
    result = DataDriftTest(dataset=ds).run(distance_metric=metric, **kwargs)
    scores, charts = get_data_distance(
        whole_samples(ds, *first), whole_samples(ds, *second),
        x_name=kwargs.get("name1", kwargs.get("dataset1", "train")),
        y_name=kwargs.get("name2", kwargs.get("dataset2", "test")),
        feature_names=["x", "c", "y"], feature_types=["numerical", "categorical", "numerical"], distance_metric=metric)
    assert result.value == {"Distance_Scores": scores} and list(result.value["Distance_Scores"]) == list(scores)
    assert result.options == charts
    assert list(result.table.index) == list(scores) and list(result.table.columns) == ["Distance_Scores"]
    pd.testing.assert_frame_equal(result.table, pd.DataFrame(result.value), check_exact=True)
    assert result.key == "data_drift" and result.inputs["distance_metric"] == metric


def _large():
    """300,000 rows: floats whose pool is never laid out, codes, float-coded categories."""
    rng = np.random.default_rng(1)
    frame = pd.DataFrame({"x": rng.standard_t(3, 300_000), "k": rng.integers(-4, 9, 300_000),
                          "c": rng.integers(0, 3, 300_000).astype(float), "y": rng.normal(size=300_000)})
    data_set = DataSetBase()
    data_set.load_dataframe(frame)
    data_set.set_feature_type("c", "categorical")
    data_set.set_random_split(test_ratio=0.4, random_state=0)
    return data_set


@pytest.mark.parametrize("large", [False, True])
def test_threads_change_nothing(ds, monkeypatch, large):
    from vantor.testsuite.utils import distance_utils

    ds = _large() if large else ds
    for metric in ("PSI", "KS") if large else ("PSI",):
        monkeypatch.setattr(distance_utils, "thread_count", lambda: 1)
        alone = DataDriftTest(dataset=ds).run(distance_metric=metric)
        # Threads for the columns, and, with one column in flight, threads for its counts.
        for threads, columns_from in ((3, 0), (8, 10**9)):
            monkeypatch.setattr(distance_utils, "thread_count", lambda: threads)
            monkeypatch.setattr(distance_utils, "_COLUMNS_IN_THREADS_FROM", columns_from)
            result = DataDriftTest(dataset=ds).run(distance_metric=metric)
            assert result.options == alone.options and result.value == alone.value


def _halves(frame, categorical):
    """A data set of `frame` with the column `categorical` categorical, split in halves."""
    data_set = DataSetBase()
    data_set.load_dataframe(frame)
    data_set.set_feature_type(categorical, "categorical")
    data_set.set_train_idx(np.arange(len(frame) // 2))
    data_set.set_test_idx(np.arange(len(frame) // 2, len(frame)))
    return data_set


@pytest.mark.parametrize("kwargs", [
    {"distance_metric": "PSI"}, {"distance_metric": "PSI", "psi_method": "quantile"}, {"distance_metric": "KS"},
    {"distance_metric": "WD1", "dataset1": "main", "name1": 3},
])
def test_charts_are_the_trees_their_figures_render(monkeypatch, kwargs, typed_tree):
    """The charts filled into prepared trees are, byte for byte and kind for kind, what their
    figures render: gaps, codes, texts, a sample of one value, float columns drawn side by side,
    a large column."""
    from lumeplot.render.renderer import _encode

    from vantor.testsuite.utils import distance_utils

    rng = np.random.default_rng(7)
    n = 12_000
    frame = pd.DataFrame({
        "gaps": np.where(rng.random(n) < 0.1, np.nan, rng.normal(size=n)),
        "codes": rng.integers(0, 12, n),
        "text": rng.choice(["a", "b", "c"], n),
        "one value at first": np.r_[np.full(n // 2, 4.0), rng.exponential(size=n - n // 2)],
        "normal": rng.normal(size=n) + np.r_[np.zeros(n // 2), np.full(n - n // 2, 0.3)],
        "gamma": rng.gamma(2.0, size=n),
        "y": (rng.random(n) < 0.3).astype(int),
    })
    data_set = _halves(frame, "text")
    prepared = DataDriftTest(dataset=data_set).run(**kwargs).options

    class Figures:
        def tree(self, *args, **kwargs):
            return None

        def trees(self, grids, *args):
            return [None] * len(grids)

    monkeypatch.setattr(distance_utils, "_stencil", lambda *args: Figures())
    rendered = DataDriftTest(dataset=data_set).run(**kwargs).options
    assert _encode(prepared) == _encode(rendered) and typed_tree(prepared) == typed_tree(rendered)


@pytest.mark.parametrize("metric", ["PSI", "KS"])
def test_many_threads_hold_few_columns_at_a_time(monkeypatch, metric):
    """The test's own allocations stay under half of the table's however many threads score it."""
    import tracemalloc

    from vantor.testsuite.utils import distance_utils

    rng = np.random.default_rng(0)
    frame = pd.DataFrame(rng.normal(size=(300_000, 20)), columns=[f"f{i}" for i in range(20)])
    frame["y"] = rng.normal(size=len(frame))
    data_set = DataSetBase()
    data_set.load_dataframe(frame)
    data_set.set_train_idx(np.arange(150_000))
    data_set.set_test_idx(np.arange(150_000, 300_000))
    monkeypatch.setattr(distance_utils, "thread_count", lambda: 16)
    test = DataDriftTest(dataset=data_set)
    test.run(distance_metric=metric)
    tracemalloc.start()
    try:
        test.run(distance_metric=metric)
        peak = tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()
    assert peak < 0.5 * frame.memory_usage().sum()


def test_a_missing_target_is_refused_only_in_the_rows_compared():
    ds = DataSetBase()
    ds.load_dataframe(pd.DataFrame({"x": np.arange(100.0), "y": np.where(np.arange(100) == 70, np.nan, np.arange(100) % 7)}))
    ds.set_train_idx(np.arange(60))
    ds.set_test_idx(np.arange(60, 100))
    DataDriftTest(dataset=ds).run("train", "train", name1="a", name2="b")
    with pytest.raises(ValueError, match=r"The target 'y' is missing in 1 row\(s\), at positions \[70\]"):
        DataDriftTest(dataset=ds).run()


@pytest.mark.parametrize(
    "args, message",
    [
        (("train", "train"), r"^name1 and name2 should be different.$"),
        (("nope", "main", None, None, "main"), "should be different"),
        (("nope", "test"), r"The split 'nope' is not in the data set: expected one of \['main', 'train', 'test'\]"),
        (("train", "test", None, None, None, None, "psi"), r"^Distance metric `psi` is not supported.$"),
    ],
)
def test_refusals(ds, args, message):
    with pytest.raises(ValueError, match=message):
        DataDriftTest(dataset=ds).run(*args)


def test_an_unsplit_data_set_compares_main_alone():
    data_set = DataSetBase()
    data_set.load_dataframe(pd.DataFrame({"x": np.arange(10.0), "y": np.arange(10.0) % 2}))
    with pytest.raises(ValueError, match="no 'train' split: split it first"):
        DataDriftTest(dataset=data_set).run()
    result = DataTesting(dataset=data_set).data_drift_test("main", "main", sample_idx2=[0, 1, 2], name1="all")
    assert set(result.value["Distance_Scores"]) == {"x", "y"}


def test_scores_against_scipy(ds):
    from scipy.stats import ks_2samp

    result = DataDriftTest(dataset=ds).run(distance_metric="KS")
    scores = result.value["Distance_Scores"]
    assert scores["x"] == pytest.approx(ks_2samp(ds.train_x[:, 0].astype(float), ds.test_x[:, 0].astype(float)).statistic)
    assert list(scores.values()) == sorted(scores.values(), reverse=True)
    names = result.get_figure_names()
    assert names[0] == "summary" and ("density", "y") in names and ("density", "c") in names
    assert list(result.table.index) == list(scores)
    same = DataDriftTest(dataset=ds).run("train", "train", name1="a", name2="b")
    assert all(score == 0 for score in same.value["Distance_Scores"].values())


def _value_scale_psi(expected, actual, method, buckets=10):
    # The common definition: buckets over the values themselves, empty shares floored.
    if method == "uniform":
        edges = np.linspace(expected.min(), expected.max(), buckets + 1)
    else:
        edges = np.quantile(expected, np.linspace(0, 1, buckets + 1))
    edges[0], edges[-1] = -np.inf, np.inf
    shares = [np.maximum(np.histogram(sample, edges)[0] / len(sample), 1e-4) for sample in (expected, actual)]
    return float(np.sum((shares[1] - shares[0]) * np.log(shares[1] / shares[0])))


def test_the_psi_is_taken_on_the_rank_scale_as_its_docstring_says():
    # 20 % of a normal sample moved to one far value: the figures the docstring and the README give.
    rng = np.random.default_rng(0)
    first, second = rng.normal(size=2000), rng.normal(size=2000)
    second[:400] = 50.0
    ds = DataSetBase()
    ds.load_dataframe(pd.DataFrame({"x": np.concatenate([first, second]), "y": np.repeat([0, 1], 2000)}))
    ds.set_train_idx(np.arange(2000))
    ds.set_test_idx(np.arange(2000, 4000))
    uniform = DataDriftTest(dataset=ds).run().value["Distance_Scores"]["x"]
    quantile = DataDriftTest(dataset=ds).run(psi_method="quantile").value["Distance_Scores"]["x"]
    assert uniform == pytest.approx(0.24, abs=0.005) and _value_scale_psi(first, second, "uniform") == pytest.approx(
        0.74, abs=0.005)
    assert quantile == pytest.approx(_value_scale_psi(first, second, "quantile"), rel=1e-6)
    documented = " ".join(DataDriftTest.run.__doc__.split())
    assert "scores a PSI of about 0.24 with \"uniform\" buckets, where buckets of equal width in the values would " \
           "give about 0.74" in documented


def test_a_density_page_draws_in_the_browser(ds, open_result):
    result = DataDriftTest(dataset=ds).run()
    drawn, errors = open_result(result.plot(name=("density", "c")).data)
    assert errors == [] and len(drawn) == 1
    assert [series["name"] for series in drawn[0]["series"]] == ["train", "test"]


@pytest.fixture
def gappy():
    """Train and test hold the same 20 values of x; test also has 30 rows without one."""
    values = np.arange(20.0)
    frame = pd.DataFrame({"x": np.r_[values, values, np.full(30, np.nan)], "y": np.arange(70.0) % 3})
    data_set = DataSetBase()
    data_set.load_dataframe(frame)
    data_set.set_train_idx(np.arange(20))
    data_set.set_test_idx(np.arange(20, 70))
    return data_set


def test_a_change_in_the_share_of_missing_values_is_drift(gappy):
    from scipy.stats import ks_2samp, wasserstein_distance

    share = 30 / 50
    kept = 1 - share
    # Present values alike on both sides: only the missing bucket and the scaled shares differ.
    psi = share * np.log(1 / kept) + (0.0001 - share) * np.log(0.0001 / share)
    # Missing values as one value past the largest present one, on the ranks' standard scale.
    train, test = np.arange(20.0), np.r_[np.arange(20.0), np.full(30, 20.0)]
    pooled = np.r_[train, test]
    scale = lambda v: (v - pooled.mean()) / pooled.std()  # noqa: E731
    expected = {"PSI": psi, "KS": ks_2samp(train, test, method="asymp").statistic,
                "WD1": wasserstein_distance(scale(train), scale(test))}
    for metric, score in expected.items():
        result = DataDriftTest(dataset=gappy).run(distance_metric=metric)
        assert result.value["Distance_Scores"]["x"] == pytest.approx(score), metric
    assert expected["KS"] == pytest.approx(share)
    table = result.table
    assert list(table.columns) == ["Distance_Scores", "Missing_Share_train", "Missing_Share_test"]
    assert table.loc["x", "Missing_Share_train"] == 0 and table.loc["x", "Missing_Share_test"] == pytest.approx(share)
    assert table.loc["y", ["Missing_Share_train", "Missing_Share_test"]].tolist() == [0, 0]
    chart = result.options["density"]["x"]
    assert chart["title"]["subtext"] == "Missing: train 0.0%, test 60.0%"
    assert not result.options["density"]["y"]["title"].get("subtext")


@pytest.mark.parametrize(
    "kwargs, message",
    [
        ({"psi_bins": bins}, r"psi_bins must be a whole number from 2 to 1000, got")
        for bins in (0, 1, True, 2.5, 10**9, "10")
    ] + [
        ({"psi_method": "bogus"}, r"psi_method must be one of \['uniform', 'quantile'\], got 'bogus'"),
        ({"psi_method": None, "distance_metric": "KS"}, "psi_method must be one of"),
        ({"sample_idx1": []}, "sample_idx1 must be a non-empty sequence of whole row positions"),
        ({"sample_idx2": [0.5]}, "sample_idx2 must be a non-empty sequence"),
        ({"sample_idx1": [10**6]}, "sample_idx1 holds the position 1000000, outside the 60 rows of its split"),
        ({"sample_idx2": [-41]}, "sample_idx2 holds the position -41, outside the 40 rows"),
        # a negative position is no row, not one counted from the end
        ({"sample_idx1": [0, -1]}, "sample_idx1 holds the position -1, outside the 60 rows of its split: "
                                   "expected positions from 0 to 59"),
    ],
)
def test_settings_and_positions_outside_their_range_are_refused(ds, kwargs, message):
    with pytest.raises(ValueError, match=message):
        DataDriftTest(dataset=ds).run(**kwargs)


@pytest.mark.parametrize("values", [np.r_[np.arange(59.0), 1e300], np.arange(1.0, 61.0) * 1e-310])
def test_values_no_density_can_span_are_scored_without_a_chart(values):
    data_set = DataSetBase()
    data_set.load_dataframe(pd.DataFrame({"x": np.r_[values, values[:40] * 2], "y": np.arange(100.0) % 3}))
    data_set.set_train_idx(np.arange(60))
    data_set.set_test_idx(np.arange(60, 100))
    for metric in ("PSI", "WD1", "KS"):
        result = DataDriftTest(dataset=data_set).run(distance_metric=metric)
        # scored on the ranks of the values, as any column is
        ranks = np.unique(np.r_[values, values[:40] * 2], return_inverse=True)[1]
        scores, _ = get_data_distance(ranks[:60, None].astype(float), ranks[60:, None].astype(float),
                                      distance_metric=metric)
        assert result.value["Distance_Scores"]["x"] == pytest.approx(scores["X0"]) and scores["X0"] > 0
        assert "x" not in result.options["density"] and "y" in result.options["density"]
    assert "X0" not in get_data_distance(values[:, None], values[:40, None])[1]["density"]


def test_a_few_subnormal_values_are_scored_and_drawn_as_bars():
    values = 5e-324 * (np.arange(100) % 4)
    data_set = DataSetBase()
    data_set.load_dataframe(pd.DataFrame({"x": values, "y": np.arange(100.0) % 3}))
    data_set.set_train_idx(np.arange(0, 100, 2))
    data_set.set_test_idx(np.arange(1, 100, 2))
    for metric in ("PSI", "WD1", "KS"):
        result = DataDriftTest(dataset=data_set).run(distance_metric=metric)
        ranks = np.unique(values, return_inverse=True)[1].astype(float)
        scores, _ = get_data_distance(ranks[::2, None], ranks[1::2, None], distance_metric=metric)
        assert result.value["Distance_Scores"]["x"] == pytest.approx(scores["X0"]) and scores["X0"] > 0
    low, high = result.options["density"]["x"]["xAxis"][0]["min"], result.options["density"]["x"]["xAxis"][0]["max"]
    assert low <= 0 and high >= 1.5e-323


@pytest.mark.parametrize("method", ["uniform", "quantile"])
@pytest.mark.parametrize("shift", [8.0, -8.0])
def test_values_beyond_the_first_samples_range_count_in_the_outer_buckets(method, shift):
    rng = np.random.default_rng(0)
    second = rng.normal(size=1000)
    second[:200] = shift
    data_set = DataSetBase()
    data_set.load_dataframe(pd.DataFrame({"x": np.r_[rng.normal(size=1000), second], "y": np.arange(2000.0) % 2}))
    data_set.set_train_idx(np.arange(1000))
    data_set.set_test_idx(np.arange(1000, 2000))
    psi = DataDriftTest(dataset=data_set).run(psi_method=method).value["Distance_Scores"]["x"]
    # a fifth of the rows away from every value seen: a shift far past the usual 0.1 line (0.22
    # in theory: the outer bucket holds 28 % of the rows against 10 %)
    assert psi > 0.2


def _float_columns(n, seed):
    """Float columns of many kinds beside codes and a 0/1 target, split in halves."""
    rng = np.random.default_rng(seed)
    gaps, infinite = rng.normal(size=n), rng.normal(size=n)
    gaps[rng.random(n) < 0.1], infinite[5] = np.nan, np.inf
    frame = pd.DataFrame({
        "normal": rng.normal(size=n), "drifted": rng.normal(size=n) + np.r_[np.zeros(n // 2), np.full(n - n // 2, 0.4)],
        "heavy": rng.standard_cauchy(n), "gamma": rng.gamma(2.0, size=n), "ties": np.round(rng.normal(size=n), 1),
        "gaps": gaps, "infinite": infinite, "constant": np.full(n, 3.5),
        "one value at first": np.r_[np.full(n // 2, 1.25), rng.normal(size=n - n // 2)],
        "float32": rng.normal(size=n).astype(np.float32), "codes": rng.integers(0, 12, n),
        "float categories": rng.integers(0, 4, n).astype(float), "apart": np.r_[rng.normal(size=n // 2),
                                                                                rng.normal(50.0, 1.0, n - n // 2)],
        "y": (rng.random(n) < 0.3).astype(int),
    })
    return _halves(frame, "float categories")


@pytest.mark.parametrize("n", [800, 11_000, 36_000, 120_000])
def test_float_columns_side_by_side_are_the_columns_one_at_a_time(monkeypatch, n, typed_tree):
    """Float columns are read, scored and drawn side by side: the same scores, table and charts,
    to the bit, as one column at a time, for every metric and bucketing, blocks of any size
    (and, from the rows on which the report takes threads, blocks on threads), with the kinds of
    column the blocks hand back to the columns' own path (gaps, infinities, one value,
    categories) among them."""
    from lumeplot.render.renderer import _encode

    from vantor.data.data_tests import data_drift
    from vantor.testsuite.utils import distance_utils

    large = n >= distance_utils._COLUMNS_IN_THREADS_FROM

    data_set = _float_columns(n, n)
    runs = [{"distance_metric": "PSI"}, {"distance_metric": "PSI", "psi_method": "quantile", "psi_bins": 7},
            {"distance_metric": "WD1", "dataset1": "test", "dataset2": "train"}, {"distance_metric": "KS"},
            {"distance_metric": "PSI", "psi_bins": 3, "sample_idx1": list(range(0, n // 2, 3)), "name2": "later"}]
    for kwargs in runs[:2] if large else runs:
        side_by_side = DataDriftTest(dataset=data_set).run(**kwargs)
        monkeypatch.setattr(data_drift, "_BLOCK_VALUES", 3 * n)
        in_threes = DataDriftTest(dataset=data_set).run(**kwargs)
        found = [side_by_side, in_threes]
        if large:
            # Blocks of a few columns, three at a time on threads of their own.
            monkeypatch.setattr(distance_utils, "thread_count", lambda: 3)
            monkeypatch.setattr(distance_utils, "_COLUMNS_PER_ONE_IN_FLIGHT", 1)
            found.append(DataDriftTest(dataset=data_set).run(**kwargs))
            monkeypatch.setattr(distance_utils, "thread_count", lambda: 1)
            monkeypatch.setattr(distance_utils, "_COLUMNS_PER_ONE_IN_FLIGHT", 4)
        # Blocks of one column: each goes the column's own way.
        monkeypatch.setattr(data_drift, "_BLOCK_VALUES", n)
        alone = DataDriftTest(dataset=data_set).run(**kwargs)
        monkeypatch.undo()
        for result in found:
            assert result.value == alone.value and list(result.value["Distance_Scores"]) == list(alone.value[
                "Distance_Scores"])
            pd.testing.assert_frame_equal(result.table, alone.table, check_exact=True)
            assert _encode(result.options) == _encode(alone.options)
            assert typed_tree(result.options) == typed_tree(alone.options)


@pytest.mark.parametrize("kwargs", [{"distance_metric": "PSI"}, {"distance_metric": "PSI", "psi_method": "quantile"},
                                    {"distance_metric": "WD1", "dataset1": "main"}, {"distance_metric": "KS"},
                                    {"sample_idx1": [0, 3, 3, 9], "sample_idx2": list(range(50))}])
def test_codes_counted_in_the_frame_are_the_codes_of_the_rows_taken(monkeypatch, kwargs, typed_tree):
    """Columns of whole numbers are counted at the samples' rows in the frame's own arrays: the
    scores, table and charts of the rows taken and counted, to the bit, for codes, a categorical
    code, a target, a column whose range is wide only outside the samples, and ones the frame
    holds otherwise (32-bit, nullable)."""
    from lumeplot.render.renderer import _encode

    from vantor.data.data_tests import data_drift

    rng = np.random.default_rng(3)
    n = 6_000
    frame = pd.DataFrame({"k": rng.integers(-2, 9, n), "g": rng.integers(0, 4, n), "o": rng.integers(0, 5, n),
                          "s": rng.integers(0, 7, n).astype(np.int32),
                          "z": pd.array(rng.integers(0, 3, n), dtype="Int64"), "t": (rng.random(n) < 0.3).astype(int)})
    frame.loc[0, "o"] = 10**6
    data_set = DataSetBase()
    data_set.load_dataframe(frame)
    data_set.set_target("t")
    data_set.set_feature_type("g", "categorical")
    data_set.set_train_idx(np.arange(1, 3_500))
    data_set.set_test_idx(np.arange(3_500, n))
    counted = DataDriftTest(dataset=data_set).run(**kwargs)
    monkeypatch.setattr(data_drift._native, "counted_codes_at", lambda *args: None)
    taken = DataDriftTest(dataset=data_set).run(**kwargs)
    assert counted.value == taken.value and list(counted.value["Distance_Scores"]) == list(taken.value[
        "Distance_Scores"])
    pd.testing.assert_frame_equal(counted.table, taken.table, check_exact=True)
    assert _encode(counted.options) == _encode(taken.options)
    assert typed_tree(counted.options) == typed_tree(taken.options)
