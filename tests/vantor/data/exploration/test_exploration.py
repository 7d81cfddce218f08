"""The exploratory views of a data set, through the data set facade."""

import numpy as np
import pandas as pd
import pytest
from sklearn.decomposition import PCA
from sklearn.preprocessing import StandardScaler

from vantor.data.exploration.eda_pca import EDAPCA
from vantor.data.exploration.eda_umap import EDAUMAP
from vantor.data.local_dataset import LocalDataSet
from vantor.exceptions import DatasetNotSplitted


def _frame(n=120, seed=0):
    rng = np.random.default_rng(seed)
    age = rng.uniform(20, 70, n)
    income = age * 1000 + rng.normal(0, 5000, n)
    return pd.DataFrame({
        "age": age,
        "income": income,
        "grade": rng.choice(["a", "b", "c"], n),
        "region": rng.choice(["north", "south"], n),
        "day": pd.date_range("2024-01-01", periods=n, freq="D").astype(str),
        "target": (income > 45000).astype(int),
    })


@pytest.fixture(scope="module")
def ds():
    data = LocalDataSet(name="explore")
    data.load_dataframe(_frame())
    return data


def test_summary_tables(ds):
    res = ds.summary()
    assert res.key == "data_summary" and res.inputs == {"dataset": "main"} and res.options is None
    assert list(res.table) == ["summary", "numerical", "categorical", "mixed", "date"]
    numerical = res.table["numerical"]
    assert numerical.index.name == "name" and list(numerical.index) == ["age", "income"]
    frame = _frame()
    assert numerical.loc["age", "std"] == pytest.approx(frame["age"].std(ddof=0))
    assert numerical.loc["income", "75%"] == pytest.approx(frame["income"].quantile(0.75))
    categorical = res.table["categorical"]
    assert "top3" in categorical.columns and np.isnan(categorical.loc["region", "top3-counts"])
    assert res.table["mixed"].empty and list(res.table["mixed"].columns)[-1] == "categories"
    assert res.table["date"].loc["day", "range_days"] == 119
    assert res.table["date"].loc["day", "to_read_otherwise"] == "set_feature_type('day', 'categorical')"
    with pytest.raises(DatasetNotSplitted):
        ds.summary("train")


def test_summary_of_a_split_reads_its_rows():
    data = LocalDataSet(name="split")
    data.load_dataframe(_frame())
    data.set_random_split(test_ratio=0.25)
    assert data.summary("train").value["summary"]["samples"] == len(data.train_idx)
    assert data.summary("main").value["summary"]["samples"] == 120


@pytest.mark.parametrize("cells, plot_type, outcome", [
    ([1.0, np.inf, 2.0, 3.5, 3.0, -np.inf], "density", "\n(2 infinite of 6 values left out)"),
    ([1.0, np.nan, 2.0, np.inf, 3.0, 4.0], "histogram", "\n(1 missing and 1 infinite of 6 values left out)"),
    ([np.nan] * 6, "density", "x has no finite value to draw: 6 missing and 0 infinite of 6 values."),
    ([np.nan, np.inf] * 3, "histogram", "x has no finite value to draw: 3 missing and 3 infinite of 6 values."),
    ([2.0] * 5 + [np.nan], "density", "The density of x cannot be drawn: every finite value is 2.0"),
])
def test_one_dimensional_view_draws_the_finite_values_and_says_what_is_left_out(cells, plot_type, outcome):
    data = LocalDataSet(name="odd")
    data.load_dataframe(pd.DataFrame({"x": cells, "y": [0, 1] * 3}))
    if outcome.startswith("\n"):
        res = data.eda_1d("x", plot_type=plot_type)
        name = "Density" if plot_type == "density" else "Histogram"
        assert res.options["title"]["text"] == name + " of x" + outcome
        drawn = res.options["series"][0]["data"]
        assert np.isfinite(np.asarray(drawn, dtype=float)).all()
    else:
        with pytest.raises(ValueError, match="^" + outcome.replace(".", r"\.")):
            data.eda_1d("x", plot_type=plot_type)


def test_one_dimensional_views(ds):
    res = ds.eda_1d("age")
    assert res.key == "data_eda_1d" and len(res.inputs) == 6
    assert res.options["title"]["text"] == "Density of age"
    assert res.options["yAxis"][0]["name"] == "Density" and res.options["yAxis"][0]["axisLine"] == {"show": False}
    assert res.options["xAxis"][0]["axisLabel"]["rotate"] == 20 and res.options["tooltip"]["precision"] == 4
    hist = ds.eda_1d("age", plot_type="histogram", bins=5)
    assert hist.options["title"]["text"] == "Histogram of age" and hist.options["yAxis"][0]["name"] == "Counts"
    bars = ds.eda_1d("grade")
    assert bars.options["xAxis"][0]["data"] == ["a", "b", "c"]
    with pytest.raises(ValueError, match="^day is of type date, which cannot be visualized using eda_1d.$"):
        ds.eda_1d("day")
    with pytest.raises(ValueError, match="plot_type"):
        ds.eda_1d("age", plot_type="violin")


@pytest.mark.parametrize("values, labels, shares", [
    # missing values are a bar of their own, named as missing beside a real text "nan"
    (["nan", None, "a", None], ["a", "nan", "Missing"], [0.25, 0.25, 0.5]),
    (["Missing", np.nan, "a", "a"], ["Missing", "a", "Missing (no value)"], [0.25, 0.5, 0.25]),
])
def test_missing_categories_are_a_bar_named_as_missing(values, labels, shares):
    data = LocalDataSet(name="gaps")
    data.load_dataframe(pd.DataFrame({"kind": values, "y": [0, 1, 0, 1]}))
    data.set_feature_type("kind", "categorical")
    bars = data.eda_1d("kind").options
    assert bars["xAxis"][0]["data"] == labels
    assert [item["value"] for item in bars["series"][0]["data"]] == [[k, v] for k, v in zip(labels, shares)]


def test_two_and_three_dimensional_views(ds):
    scatter = ds.eda_2d("age", "income", feature_color="grade", smoother_order=1)
    assert scatter.key == "data_eda_2d" and len(scatter.inputs) == 8
    assert scatter.options["xAxis"][0]["name"] == "age" and scatter.options["legend"]["show"]
    # The legend's heading is a text annotation above it; one scatter and one smoother per category.
    assert [child["style"]["text"] for group in scatter.options["graphic"] for child in group["children"]] == ["grade"]
    assert sorted(s["name"] for s in scatter.options["series"] if s["type"] == "scatter") == ["a", "b", "c"]
    box = ds.eda_2d("grade", "income")
    assert box.options["series"][0]["type"] == "boxplot"
    pairs = ds.eda_2d("grade", "region")
    shares = [d["value"][1] if isinstance(d, dict) else d[1] for s in pairs.options["series"] for d in s["data"]]
    assert sum(shares) == pytest.approx(1.0) and pairs.options["yAxis"][0]["name"] == "Percentage"
    with pytest.raises(ValueError, match="^The type of age is numerical, and the type of day is date which is not supported.$"):
        ds.eda_2d("age", "day")
    with pytest.raises(ValueError, match="^Unsupported feature_type for coloring variable day$"):
        ds.eda_2d("age", "income", feature_color="day")
    cube = ds.eda_3d("age", "income", "target", feature_color="income")
    assert cube.key == "data_eda_3d" and cube.options["grid3D"]["boxWidth"] == 120


def test_sampling_is_seeded_and_bounded():
    big = LocalDataSet(name="big")
    big.load_dataframe(_frame(n=1001))
    drawn = big.eda_3d("age", "income", "target")
    points = sum(len(s["data"]) for s in drawn.options["series"])
    assert points == 1000
    assert big.eda_3d("age", "income", "target").options["series"][0]["data"] == drawn.options["series"][0]["data"]
    state = np.random.get_state()[1].copy()
    big.eda_2d("age", "income", sample_size=10)
    assert np.array_equal(np.random.get_state()[1], state)


def test_correlation_view(ds):
    res = ds.eda_correlation()
    table = res.table
    assert res.key == "data_eda_correlation" and res.inputs["features"] is None
    assert list(table.index) == ["age", "income", "grade", "region", "target"]
    assert table.loc["age", "income"] == pytest.approx(_frame()[["age", "income"]].corr().iloc[0, 1])
    assert res.options["title"]["text"] == "Correlation Heatmap"
    reverse = ds.eda_correlation(features=["income", "age"], method="spearman")
    assert list(reverse.table.index) == ["income", "age"]


@pytest.fixture(scope="module")
def gappy():
    """A mostly empty date column left out of every table, and a numerical column with two gaps."""
    frame = _frame(n=200).drop(columns=["grade", "region"])
    frame["day"] = pd.to_datetime(frame["day"]).where(np.arange(200) % 30 == 0)
    frame["score"] = frame["age"] * 0.5 + np.random.default_rng(1).normal(size=200)
    frame.loc[[4, 9], "score"] = np.nan
    data = LocalDataSet(name="gappy")
    data.load_dataframe(frame[["age", "income", "day", "score", "target"]])
    return data, frame


@pytest.mark.pandas3
def test_views_drop_rows_for_their_own_columns_only_and_say_so(gappy):
    data, frame = gappy
    assert data.feature_types[data.feature_names.index("day")] == "date"
    res = data.eda_correlation()
    assert list(res.table.index) == ["age", "income", "score", "target"]
    # Listwise over the table's columns only: the date column's gaps take no row.
    expected = frame[["age", "income", "score", "target"]].dropna().corr()
    np.testing.assert_allclose(res.table.to_numpy(), expected.to_numpy())
    assert res.value == {"n_rows": 198, "n_rows_dropped": 2, "missing_by_column": {"score": 2}}
    pair = data.eda_correlation(features=["age", "income", "day"])
    assert pair.table.loc["age", "income"] == pytest.approx(frame["age"].corr(frame["income"]))
    assert pair.value == {"n_rows": 200, "n_rows_dropped": 0, "missing_by_column": {}}
    pca = data.eda_pca()
    assert len(pca.table) == 198 and pca.value == res.value
    assert data.eda_pca(features=["age", "day"]).value["n_rows"] == 200


@pytest.fixture(scope="module")
def holey():
    """Twelve rows: `a` holds an infinity, `b` two gaps, the category `g` one; `c`, `h` and the
    date `d` are complete."""
    rng = np.random.default_rng(3)
    frame = pd.DataFrame({"a": rng.normal(size=12), "b": rng.normal(size=12), "c": rng.normal(size=12),
                          "g": list("xyxy") * 3, "h": list("uuvv") * 3,
                          "d": pd.date_range("2024-01-01", periods=12, freq="D").astype(str)})
    frame.loc[2, "a"] = np.inf
    frame.loc[[1, 5], "b"] = np.nan
    frame.loc[3, "g"] = None
    data = LocalDataSet(name="holey")
    data.load_dataframe(frame)
    return data


def _points(options):
    """The points of the chart's scatter series, or the rows its histogram counts."""
    series = options["series"]
    if series[0]["type"] == "bar" and options["title"]["text"].startswith("Histogram of "):
        return sum(count for _, count in series[0]["data"])
    return sum(len(s["data"]) for s in series if s["type"] in ("scatter", "scatter3D"))


@pytest.mark.pandas3
@pytest.mark.parametrize("view, args, kwargs, dropped, gaps, points", [
    ("eda_1d", ("b",), {"plot_type": "histogram", "bins": 3}, 2, {"b": 2}, 10),
    ("eda_1d", ("g",), {}, 0, {}, None),  # a missing category is a bar of its own
    ("eda_2d", ("a", "b"), {}, 3, {"a": 1, "b": 2}, 9),
    ("eda_2d", ("d", "b"), {}, 2, {"b": 2}, 10),
    ("eda_2d", ("a", "c"), {"feature_color": "g"}, 2, {"a": 1, "g": 1}, 10),
    # the colour column is not drawn with a box or bar chart, yet its gaps take their rows
    ("eda_2d", ("g", "c"), {"feature_color": "b"}, 3, {"g": 1, "b": 2}, None),
    ("eda_2d", ("g", "h"), {}, 1, {"g": 1}, None),
    ("eda_3d", ("a", "b", "c"), {}, 3, {"a": 1, "b": 2}, 9),
    ("eda_3d", ("c", "d", "h"), {"feature_color": "b"}, 2, {"b": 2}, 10),
    ("eda_3d", ("c", "c", "c"), {}, 0, {}, 12),
])
def test_views_say_how_many_rows_they_draw_and_leave_out(holey, view, args, kwargs, dropped, gaps, points):
    res = getattr(holey, view)(*args, **kwargs)
    assert res.value == {"n_rows": 12 - dropped, "n_rows_dropped": dropped, "missing_by_column": gaps}
    if points is not None:
        assert _points(res.options) == points == res.value["n_rows"]


def test_pca_view(ds):
    res = ds.eda_pca(features=["age", "income", "grade"])
    frame = _frame()
    scaled = StandardScaler().fit_transform(frame[["age", "income"]])
    codes = frame["grade"].map({"a": 0.0, "b": 1.0, "c": 2.0}).to_numpy()[:, None]
    expected = PCA(n_components=3, random_state=0).fit_transform(np.hstack([codes, scaled]))
    assert list(res.table.columns) == ["PC1", "PC2", "PC3"]
    assert np.allclose(np.abs(res.table.to_numpy()), np.abs(expected))
    assert res.options["title"][0]["text"] == "PCA Loadings" if isinstance(res.options["title"], list) \
        else res.options["title"]["text"] == "PCA Loadings"
    onehot = ds.eda_pca(features=["age", "grade"], categorical_encoding="onehot", n_components=10)
    assert list(onehot.table.columns) == ["PC1", "PC2", "PC3"]
    view = EDAPCA(ds)
    scores = view.run(features=["age", "income", "grade"]).table.to_numpy()
    scatter = view.visualize_pca_scatter(scores, feature_color="grade")
    assert scatter.options["title"]["text"] == "PC Scatter Plot" and scatter.inputs["x_name"] == "PC1"
    assert scatter.options["grid3D"]["boxDepth"] == 120
    with pytest.raises(ValueError, match="categorical_encoding"):
        ds.eda_pca(features=["grade"], categorical_encoding="binary")


def test_failed_pca_run_keeps_the_rows_of_the_last_fitted_one(ds):
    view = EDAPCA(ds)
    scores = view.run(features=["age", "grade"]).table.to_numpy()
    kept = view._run_rows
    with pytest.raises(ValueError):
        view.run(features=["income", "region"], n_components=0)  # no component to chart
    assert view._run_rows is kept and view._run_features == ["age", "grade"]
    scatter = view.visualize_pca_scatter(np.column_stack([scores, scores[:, :1]]), feature_color="grade")
    assert scatter.inputs["feature_color"] == "grade"


def test_scatter_colours_the_rows_of_its_run_after_the_data_set_changes():
    # The run keeps how to read its rows again, not a copy: a sampled run's rows, with a gap
    # left out, are still those rows after new data is loaded into the data set.
    frame = _frame(n=40)
    frame.loc[3, "age"] = np.nan
    data = LocalDataSet(name="colours")
    data.load_dataframe(frame)
    view = EDAPCA(data)
    scores = view.run(features=["age", "income"], sample_size=30).table.to_numpy()
    drawn = view.original_data.copy()
    chosen = np.random.RandomState(0).choice(40, 30, replace=False)
    kept = frame.loc[chosen, ["age", "income"]].dropna().to_numpy()
    assert drawn.shape == (30 - (3 in chosen), 2) and np.array_equal(drawn, kept)
    scatter = view.visualize_pca_scatter(scores, 0, 1, 1, feature_color="age", sample_size=10).options
    data.load_dataframe(_frame(n=40, seed=1))
    assert np.array_equal(view.original_data, drawn)
    assert view.visualize_pca_scatter(scores, 0, 1, 1, feature_color="age", sample_size=10).options == scatter


def test_umap_view(ds):
    # umap-learn 0.6 warns that its default layout will change: the run keeps the one it has.
    import warnings

    view = EDAUMAP(ds)
    with warnings.catch_warnings():
        warnings.filterwarnings("error", message="compatibility_layout", category=FutureWarning)
        res = view.run(features=["age", "income", "grade"], n_neighbors=5)
    assert list(res.table.columns) == ["D1", "D2", "D3"] and res.options is None
    scatter = view.visualize_umap_scatter(res.table.to_numpy(), feature_color="age")
    assert scatter.options["title"]["text"] == "Component Scatter Plot" and scatter.inputs["z_name"] == "C3"


def test_every_view_draws_in_a_browser(ds, open_result):
    results = [ds.eda_1d("age"), ds.eda_1d("grade"), ds.eda_2d("age", "income", feature_color="income"),
               ds.eda_2d("grade", "income"), ds.eda_2d("grade", "region"),
               ds.eda_3d("age", "income", "target", feature_color="grade"), ds.eda_correlation(),
               ds.eda_pca(features=["age", "income", "grade"])]
    drawn, errors = open_result("".join(r.plot(figsize=(4, 3)).data for r in results))
    assert len(drawn) == len(results) and errors == []
