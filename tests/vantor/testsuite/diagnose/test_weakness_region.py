"""The weakness-region test on real data sets and models, with the scorers kept small."""

import numpy as np
import pandas as pd
import pytest
from sklearn.metrics import confusion_matrix, mean_squared_error

from vantor.testsuite.diagnose.weakness_region import WeaknessRegion, _split_mask

VALUE_KEYS = ["geometry_scores", "mi_scores", "g_bins", "m_bins", "train_heat", "test_heat", "count_heat",
              "weak_bins", "weak_sample_mask", "js_ranking", "mi_feature_importances", "metric", "score_sign",
              "cutoff", "n_weak_samples", "n_total_samples"]
SMALL = dict(geometry_method="carf", geometry_n_estimators=20, mi_n_estimators=20, mi_n_splits=3)


@pytest.fixture(scope="module")
def clf_default(credit, classifier):
    return WeaknessRegion(credit, classifier).run(geometry_method="carf")


@pytest.fixture(scope="module")
def clf_small(credit, classifier):
    return WeaknessRegion(credit, classifier).run(bins=3, min_count=10, **SMALL)


def _masks(ds):
    main = ds.main_idx
    return np.isin(main, ds.train_idx), np.isin(main, ds.test_idx)


def test_default_classification_run(credit, classifier, clf_default):
    res = clf_default
    assert res.key == "diagnose_weakness_region" and res.data == "credit" and res.model == "rfc"
    assert list(res.value) == VALUE_KEYS
    assert res.value["metric"] == "ACC" and res.value["score_sign"] == 1 and res.inputs["metric"] is None
    assert res.inputs["geometry_method"] == "carf" and res.inputs["bins"] == 10
    assert 0 <= res.value["g_bins"].min() and res.value["g_bins"].max() <= 9 and res.value["m_bins"].max() <= 9
    assert res.value["count_heat"].sum() == len(credit.main_idx)
    assert res.value["n_total_samples"] == len(credit.test_idx)
    assert ("confusion_matrix", "all_test") in res.options
    for key in ("region_performance_train", "region_performance_test", "region_sample_count",
                "mi_importance_ranking", "geometry_score_distribution", "mi_score_distribution"):
        assert key in res.options
    assert res.options["region_performance_test"]["title"]["text"] == "ACC (Test)"
    assert list(res.table.columns) == ["Geometry Bin", "MI Bin", "ACC (Train)", "ACC (Test)", "Sample Count",
                                       "Is Weak"]
    assert (res.table["Sample Count"] > 0).all() and list(res.table.index) == list(range(len(res.table)))
    importances = res.value["mi_feature_importances"]
    assert importances.sum() == pytest.approx(1.0)


def test_cells_scores_and_weak_rows_agree_with_a_plain_recount(credit, classifier, clf_small):
    res, value = clf_small, clf_small.value
    X, y, _ = credit.get_X_y_data("main")
    y = y.ravel()
    prediction = classifier.predict(X)
    train, test = _masks(credit)
    frame = pd.DataFrame({"g": value["g_bins"], "m": value["m_bins"], "hit": prediction == y})
    for heat, mask in ((value["train_heat"], train), (value["test_heat"], test)):
        counts = frame[mask].groupby(["g", "m"]).size()
        rates = frame[mask].groupby(["g", "m"])["hit"].mean()
        for g in range(3):
            for m in range(3):
                if counts.get((g, m), 0) >= 10:
                    assert heat[g, m] == pytest.approx(rates[(g, m)])
                else:
                    assert np.isnan(heat[g, m])
    scored = value["test_heat"][~np.isnan(value["test_heat"])]
    assert scored.size > 0
    assert value["cutoff"] == pytest.approx(np.quantile(scored, 0.2))
    weak = [(g, m) for g in range(3) for m in range(3) if value["test_heat"][g, m] <= value["cutoff"]]
    assert value["weak_bins"] == weak
    in_weak = np.array([(g, m) in weak for g, m in zip(value["g_bins"], value["m_bins"])])
    assert np.array_equal(value["weak_sample_mask"], in_weak)
    assert value["n_weak_samples"] == int((in_weak & test).sum())
    # Worst test cells first, cells without a test score before them.
    column = res.table["ACC (Test)"]
    nan_rows = column.isna().tolist()
    assert nan_rows == sorted(nan_rows, reverse=True)
    assert column.dropna().is_monotonic_increasing
    assert res.table["Is Weak"].sum() == len(weak)
    matrix = confusion_matrix(y[test], prediction[test], labels=np.unique(y))
    option = res.options[("confusion_matrix", "all_test")]
    cells = {(item[0], item[1]): item[2] for item in option["series"][0]["data"]}
    # Predicted labels run along x, true labels along y.
    assert all(cells[(p, t)] == matrix[t, p] for t in range(2) for p in range(2))
    if value["n_weak_samples"]:
        assert ("confusion_matrix", "weak_test") in res.options


def test_the_same_regions_on_any_thread_count(credit, classifier, clf_small, monkeypatch):
    # The information score's folds then fit side by side.
    monkeypatch.setenv("VANTOR_NUM_THREADS", "3")
    wide = WeaknessRegion(credit, classifier).run(bins=3, min_count=10, **SMALL).value
    for key in VALUE_KEYS:
        new, old = np.asarray(wide[key]), np.asarray(clf_small.value[key])
        assert np.array_equal(new, old, equal_nan=new.dtype.kind == "f"), key


def test_regression_sorts_descending_and_draws_no_confusion_matrix(housing, regressor):
    res = WeaknessRegion(housing, regressor).run(bins=4, min_count=15, metric=None, **SMALL)
    value = res.value
    assert value["metric"] == "MSE" and value["score_sign"] == -1
    assert not any(isinstance(key, tuple) and key[0] == "confusion_matrix" for key in res.options)
    scored = value["test_heat"][~np.isnan(value["test_heat"])]
    assert value["cutoff"] == pytest.approx(np.quantile(scored, 0.8))
    assert all(value["test_heat"][g, m] >= value["cutoff"] for g, m in value["weak_bins"])
    column = res.table["MSE (Test)"]
    assert column.dropna().is_monotonic_decreasing
    X, y, _ = housing.get_X_y_data("main")
    _, test = _masks(housing)
    g, m = value["weak_bins"][0]
    rows = test & (value["g_bins"] == g) & (value["m_bins"] == m)
    assert value["test_heat"][g, m] == pytest.approx(mean_squared_error(y.ravel()[rows], regressor.predict(X)[rows]))
    ranking = value["js_ranking"]
    assert ranking and [d for _, d in ranking] == sorted((d for _, d in ranking), reverse=True)
    assert [key[1] for key in res.options if isinstance(key, tuple)] == [name for name, _ in ranking]
    bars = res.options["js_divergence_ranking"]
    assert bars["yAxis"][0]["data"][-1] == ranking[0][0]


def test_cell_metrics_use_the_sample_weights(weighted):
    from sklearn.linear_model import LinearRegression

    from vantor.models import VtSKLearnRegressor

    X, y, _ = weighted.get_X_y_data("train")
    model = VtSKLearnRegressor(LinearRegression(), name="ols").fit(X, y.ravel())
    value = WeaknessRegion(weighted, model).run(bins=2, min_count=5, **SMALL).value
    X, y, w = weighted.get_X_y_data("main")
    prediction = model.predict(X)
    train, test = _masks(weighted)
    for heat, mask in ((value["train_heat"], train), (value["test_heat"], test)):
        for g in range(2):
            for m in range(2):
                rows = mask & (value["g_bins"] == g) & (value["m_bins"] == m)
                if rows.sum() >= 5:
                    assert heat[g, m] == pytest.approx(mean_squared_error(y.ravel()[rows], prediction[rows],
                                                                          sample_weight=np.ravel(w)[rows]))


def test_nothing_evaluated_gives_no_weak_cells(credit, classifier):
    res = WeaknessRegion(credit, classifier).run(bins=2, min_count=10_000, **SMALL)
    value = res.value
    assert np.isnan(value["cutoff"]) and value["weak_bins"] == [] and not value["weak_sample_mask"].any()
    assert value["n_weak_samples"] == 0 and value["js_ranking"] == []
    assert "js_divergence_ranking" not in res.options and ("confusion_matrix", "weak_test") not in res.options
    assert not any(isinstance(key, tuple) and key[0] == "feature_distribution" for key in res.options)
    assert len(res.table) == 4 and not res.table["Is Weak"].any()


def test_adversarial_forest_geometry(housing, regressor):
    res = WeaknessRegion(housing, regressor).run(geometry_method="arf", geometry_num_trees=10, geometry_max_iters=2,
                                                 bins=3, mi_n_estimators=20, mi_n_splits=3)
    scores = res.value["geometry_scores"]
    assert scores.shape == (len(housing.main_idx),) and np.isfinite(scores).all()


@pytest.mark.parametrize("kwargs, message", [
    ({"geometry_method": "x"}, "geometry_method must be 'arf' or 'carf', got 'x'"),
    ({"metric": "nope"}, "Invalid metric name encountered."),
])
def test_bad_arguments_fail_before_any_scorer_is_fitted(credit, classifier, monkeypatch, kwargs, message):
    from vantor.testsuite.utils.amif import carf, rf_mi

    def never(*args, **kwargs):
        raise AssertionError("a scorer was fitted")

    monkeypatch.setattr(carf.CARF, "fit", never)
    monkeypatch.setattr(rf_mi.RFMIClassifier, "fit_scores", never)
    with pytest.raises(ValueError, match="^" + message.replace("(", r"\(").replace(".", r"\.") + "$"):
        WeaknessRegion(credit, classifier).run(**{"geometry_method": "carf", **kwargs})


def test_split_rows_map_onto_the_main_rows():
    # Main rows 0, 2, 3 and 5 are active; split row 4 is not a main row and is left out.
    assert _split_mask([0, 2, 3, 5], [2, 4, 5]).tolist() == [False, True, False, True]
    assert _split_mask([0, 1], []).tolist() == [False, False]


def test_inactive_rows_stay_out_of_the_masks(make_dataset, credit, classifier):
    frame = pd.DataFrame(credit.get_X_y_data("main")[0], columns=credit.feature_names)
    frame["FlagDefault"] = credit.get_X_y_data("main")[1].ravel()
    ds = make_dataset(frame, "FlagDefault", "Classification", 0.5, "credit-inactive",
                      feature_types={"SEX": "categorical", "EDUCATION": "categorical"})
    ds.set_inactive_samples(dataset="main", sample_idx=list(range(0, 600, 3)))
    res = WeaknessRegion(ds, classifier).run(bins=2, **SMALL)
    assert len(res.value["g_bins"]) == 400
    assert res.value["n_total_samples"] == int(np.isin(ds.test_idx, ds.main_idx).sum())


RNG = np.random.default_rng(0)
SHIFTED = np.concatenate([RNG.normal(3, 1, 50), RNG.normal(0, 1, 150)])
NOISE = RNG.normal(0, 1, 200)
WEAK = np.arange(200) < 50


@pytest.mark.parametrize("columns, names, top_n, expected", [
    # The shifted feature sets the weak rows apart and comes first.
    ([NOISE, SHIFTED], ["noise", "shifted"], 10, ["shifted", "noise"]),
    ([NOISE, SHIFTED], ["noise", "shifted"], 1, ["shifted"]),
    # Text values are left out of the ranking.
    ([np.where(WEAK, "a", "b"), SHIFTED], ["text", "shifted"], 10, ["shifted"]),
])
def test_js_ranking(columns, names, top_n, expected):
    X = np.column_stack(columns).astype(object)
    ranking = WeaknessRegion._rank_features_by_js(X, names, WEAK, ~WEAK, top_n)
    assert [name for name, _ in ranking] == expected
    assert all(isinstance(distance, float) and 0 <= distance <= 1 for _, distance in ranking)


def test_js_ranking_edge_cases():
    X = np.column_stack([np.ones(200), SHIFTED])
    ranking = dict(WeaknessRegion._rank_features_by_js(X, ["const", "shifted"], WEAK, ~WEAK, 10))
    assert ranking["const"] == pytest.approx(0.0, abs=1e-6) and ranking["shifted"] > 0.3
    assert WeaknessRegion._rank_features_by_js(X, ["const", "shifted"], np.zeros(200, bool), ~WEAK, 10) == []
