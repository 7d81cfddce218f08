"""The fairness test on a real data set with protected columns and a real classifier."""

import copy

import numpy as np
import pandas as pd
import pytest
from fairlearn.metrics import MetricFrame, selection_rate
from scipy.stats import ks_2samp
from sklearn import metrics
from sklearn.linear_model import LinearRegression, LogisticRegression

from vantor.data.local_dataset import LocalDataSet
from vantor.models import VtSKLearnClassifier, VtSKLearnRegressor
from vantor.testsuite.diagnose.fairness import FairnessTest
from vantor.testsuite.diagnose.mitigate_unfair_binning import MitigateUnFairBinning
from vantor.testsuite.diagnose.mitigate_unfair_thresholding import MitigateUnFairThresholding
from vantor.testsuite.diagnose.slicing_fairness import SlicingFairness
from vantor.utils.distances import ecdf


def _data(task, n=400, seed=1):
    rng = np.random.default_rng(seed)
    frame = pd.DataFrame(rng.normal(size=(n, 2)), columns=["x1", "x2"])
    sex = rng.choice(["F", "M"], size=n)
    age = rng.integers(18, 80, size=n).astype(float)
    signal = frame.x1 + 0.8 * (sex == "M") + 0.02 * (age - 50)
    frame["y"] = (signal + rng.normal(0, 0.5, n) > 0.3).astype(int) if task == "clf" else signal + rng.normal(0, 0.3, n)
    # The model sees the protected attributes through proxies only.
    frame["x2"] = frame.x2 + (sex == "M")
    ds = LocalDataSet(name=f"fair-{task}")
    ds.load_dataframe(frame)
    ds.set_target("y")
    if task == "clf":
        ds.set_task_type("Classification")
    ds.set_random_split()
    ds.set_protected_data(pd.DataFrame({"sex": sex, "age": age, "w_old": (age > 50).astype(float),
                                        "w_young": (age <= 50).astype(float), "grp": np.where(age > 200, "z", "a")}))
    return ds


@pytest.fixture(scope="module")
def clf():
    ds = _data("clf")
    X, y, _ = ds.get_X_y_data("train")
    return ds, VtSKLearnClassifier(LogisticRegression(), name="logit").fit(X, y.ravel())


def _fairlearn_air(decisions, sex):
    """fairlearn's selection rate of the protected group over the reference group's."""
    rates = MetricFrame(metrics=selection_rate, y_true=np.zeros(len(decisions)), y_pred=decisions,
                        sensitive_features=sex).by_group
    return rates["F"] / rates["M"] if rates["M"] > 0 else np.nan


GROUPS = {
    "Sex": {"feature": "sex", "protected": "F", "reference": "M"},
    "Age": {"feature": "age", "protected": {"lower": 50}, "reference": {"upper": 50, "upper_inclusive": True}},
    "W": {"by_weights": True, "protected": "w_old", "reference": "w_young"},
}


def test_measures_against_group_rates_and_ks(clf):
    ds, model = clf
    config = copy.deepcopy(GROUPS)
    res = FairnessTest(ds, model).run(group_config=config)
    assert config == GROUPS and res.inputs["group_config"] == GROUPS and res.inputs["metric"] is None
    assert list(res.table.index) == ["AIR"] and list(res.table.columns) == ["Sex", "Age", "W"]
    # The row of measures is the frame of their mapping, dtypes and labels alike.
    measures = {name: record["fairness_metric"] for name, record in res.value.items()}
    pd.testing.assert_frame_equal(res.table, pd.DataFrame([measures], index=["AIR"], columns=list(measures)))
    assert list(res.options) == ["Sex", "Age", "fairness"]
    X, y, _ = ds.get_X_y_data("test")
    sex = ds.get_protected_data("test")[:, 0]
    labels = model.predict(X)
    air = _fairlearn_air(labels, sex)
    assert res.value["Sex"]["fairness_metric"] == pytest.approx(air)
    assert res.table.loc["AIR", "Sex"] == pytest.approx(air)
    proba = model.predict_proba(X)[:, 1]
    ks = ks_2samp(proba[sex == "M"], proba[sex == "F"])
    assert res.value["Sex"]["distance"] == pytest.approx(ks.statistic)
    assert res.options["Sex"]["title"]["text"] == "KS = %0.4f; p = %0.4f (Sex)" % (ks.statistic, ks.pvalue)
    assert res.options["fairness"]["title"]["text"] == "Group Fairness (AIR)"
    info = res.value["Sex"]["data_info"]
    assert info["sample_idx1"] == np.flatnonzero(sex == "F").tolist() and info["dataset1"] == "test"
    assert np.isnan(res.value["W"]["distance"]) and "data_info" not in res.value["W"]
    age = ds.get_protected_data("test")[:, 1].astype(float)
    assert res.value["Age"]["reference"].sum() == (age <= 50).sum()


@pytest.mark.parametrize("ticks, threshold", [(["Sex", "Age"], None), (["Sex", "Age"], 0.8), ([1, 2], None)])
def test_charts_filled_into_stencils_are_the_figures_trees(clf, monkeypatch, typed_tree, ticks, threshold):
    from lumeplot.plot.charts.barplot import BarStencil
    from lumeplot.plot.charts.lineplot import LineStencil

    ds, model = clf
    X, _, _ = ds.get_X_y_data("test")
    proba = model.predict_proba(X)[:, 1]
    sex = ds.get_protected_data("test")[:, 0]
    (refx, refy), (prox, proy) = ecdf(proba[sex == "M"]), ecdf(proba[sex == "F"])

    # Groups drawn together (their axes' limits rounded side by side), one of them alone.
    curves = {"Sex": dict(refx=refx, refy=refy, prox=prox, proy=proy, metric_score=0.25, p_value=0.01, group_name="Sex"),
              "Top": dict(refx=prox[-3:], refy=proy[-3:], prox=refx[:5], proy=refy[:5], metric_score=1.0,
                          p_value=np.nan, group_name="Top")}

    def charts():
        return (FairnessTest._visualize_ecdf(refx, refy, prox, proy, 0.25, 0.01, "Sex"),
                FairnessTest._visualize_fairness(ticks, [0.9, np.nan], "AIR", threshold),
                FairnessTest._visualize_ecdfs(curves))

    filled = charts()
    # Every stencil refusing, the charts are drawn as figures.
    monkeypatch.setattr(LineStencil, "trees", lambda self, charts, ordered=False: [None] * len(charts))
    monkeypatch.setattr(BarStencil, "tree", lambda self, categories, values: None)
    drawn = charts()
    assert typed_tree(filled) == typed_tree(drawn)
    assert filled[0]["title"]["text"] == "KS = 0.2500; p = 0.0100 (Sex)"
    assert typed_tree(filled[2]["Sex"]) == typed_tree(filled[0]) and list(filled[2]) == ["Sex", "Top"]
    assert [serie["name"] for serie in filled[0]["series"]] == ["Reference", "Protected"]


def _fairlearn_ratio(metric, y, decisions, groups, favorable, weights=None):
    """fairlearn's per-group value of the measure's score for the favourable class, protected
    ("P") over reference ("R")."""
    score = {"AIR": lambda t, p, **kw: selection_rate(t, p, pos_label=favorable, **kw),
             "PR": lambda t, p, **kw: metrics.precision_score(t, p, pos_label=favorable, zero_division=0, **kw),
             "RR": lambda t, p, **kw: metrics.recall_score(t, p, pos_label=favorable, zero_division=0, **kw)}[metric]
    params = None if weights is None else {"sample_weight": weights}
    by_group = MetricFrame(metrics=score, y_true=y, y_pred=decisions, sensitive_features=groups,
                           sample_params=params).by_group
    if not {"P", "R"} <= set(by_group.index) or not by_group["R"] > 0:
        return np.nan
    return by_group["P"] / by_group["R"]


@pytest.mark.parametrize("metric", ["AIR", "PR", "RR"])
@pytest.mark.parametrize("favorable", [1, 0])
def test_measures_equal_fairlearn_for_either_favourable_label(clf, metric, favorable):
    ds, model = clf
    X, y, _ = ds.get_X_y_data("test")
    y, labels = y.ravel(), model.predict(X)
    sex = np.where(ds.get_protected_data("test")[:, 0] == "F", "P", "R")
    age = ds.get_protected_data("test")[:, 1].astype(float)
    groups = {"Sex": GROUPS["Sex"], "W": GROUPS["W"]}
    whole = FairnessTest(ds, model).run(group_config=groups, favorable_label=favorable, metric=metric)
    assert whole.value["Sex"]["fairness_metric"] == pytest.approx(_fairlearn_ratio(metric, y, labels, sex, favorable))
    # Membership weights: every row is in both groups with its own weights.
    both = np.r_[np.full(len(y), "P"), np.full(len(y), "R")]
    weights = np.r_[(age > 50).astype(float), (age <= 50).astype(float)]
    assert whole.value["W"]["fairness_metric"] == pytest.approx(
        _fairlearn_ratio(metric, np.r_[y, y], np.r_[labels, labels], both, favorable, weights))
    sliced = SlicingFairness(ds, model).run(group_config={"Sex": GROUPS["Sex"]}, features="x1", bins=3,
                                            favorable_label=favorable, metric=metric)
    for record in sliced.value["Sex"]:
        rows = record["Sample_ID"]
        expected = _fairlearn_ratio(metric, y[rows], labels[rows], sex[rows], favorable)
        assert record[metric] == pytest.approx(expected, nan_ok=True)
        assert record["Weak"] == bool(record[metric] <= whole.value["Sex"]["fairness_metric"])


def test_favorable_label_threshold_and_regression(clf):
    ds, model = clf
    groups = {"Sex": GROUPS["Sex"]}
    base = FairnessTest(ds, model).run(group_config=groups)
    flipped = FairnessTest(ds, model).run(group_config=groups, favorable_label=0, threshold=0.8)
    assert flipped.value["Sex"]["distance"] == base.value["Sex"]["distance"]
    assert flipped.value["Sex"]["fairness_metric"] != base.value["Sex"]["fairness_metric"]
    assert "markLine" in str(flipped.options["fairness"]) and "markLine" not in str(base.options["fairness"])
    rds = _data("reg")
    X, y, _ = rds.get_X_y_data("train")
    reg = VtSKLearnRegressor(LinearRegression(), name="ols").fit(X, y.ravel())
    res = FairnessTest(rds, reg).run(group_config=groups)
    assert list(res.table.index) == ["SMD"]
    Xt, _, _ = rds.get_X_y_data("test")
    sex = rds.get_protected_data("test")[:, 0]
    pred = reg.predict(Xt)
    assert res.value["Sex"]["distance"] == pytest.approx(ks_2samp(pred[sex == "M"], pred[sex == "F"]).statistic)


def test_absent_category_is_refused_and_an_empty_range_gives_nan_distance(clf):
    ds, model = clf
    groups = {"Z": {"feature": "grp", "protected": "z", "reference": "a"}, "Sex": GROUPS["Sex"]}
    with pytest.raises(ValueError, match=r"^Group 'Z': no row of the protected column 'grp' is 'z'; its values are "
                                         r"\['a'\]\.$"):
        FairnessTest(ds, model).run(group_config=groups)
    groups["Z"] = {"feature": "age", "protected": {"lower": 200}, "reference": {"upper": 200}}
    res = FairnessTest(ds, model).run(group_config=groups)
    assert np.isnan(res.value["Z"]["distance"]) and res.value["Z"]["data_info"]["sample_idx1"] == []
    assert np.isnan(res.value["Z"]["fairness_metric"])
    assert list(res.options) == ["Sex", "fairness"] and not np.isnan(res.value["Sex"]["distance"])
    with pytest.raises(ValueError):
        FairnessTest(ds, model).run(group_config=groups, metric="XYZ")


@pytest.mark.parametrize("metric, reason", [
    ("AIR", r"no row of its reference group is predicted favourable \(label 1\)"),
    ("PR", r"no row of its reference group is predicted favourable \(label 1\)"),
    ("RR", r"no row of its reference group with the favourable label 1 is predicted so"),
])
def test_a_ratio_without_a_denominator_in_the_reference_group_says_why(clf, metric, reason):
    from sklearn.dummy import DummyClassifier

    from vantor.utils.toolkit_warnings import VantorWarning

    ds, _ = clf
    X, y, _ = ds.get_X_y_data("train")
    never = VtSKLearnClassifier(DummyClassifier(strategy="constant", constant=0), name="never").fit(X, y.ravel())
    with pytest.warns(VantorWarning, match=rf"^The {metric} of the group 'Sex' on the 'test' rows is NaN: {reason}, so "
                                           r"the ratio has no denominator\.$"):
        result = FairnessTest(ds, never).run(group_config={"Sex": GROUPS["Sex"]}, metric=metric)
    assert np.isnan(result.value["Sex"]["fairness_metric"])


def test_plot_save_writes_html_pages(clf, tmp_path):
    ds, model = clf
    res = FairnessTest(ds, model).run(group_config={"Sex": GROUPS["Sex"]})
    res.plot_save(file_name=str(tmp_path / "out" / "fair"), format="html")
    pages = sorted(p.name for p in (tmp_path / "out").rglob("*.html"))
    assert len(pages) == 2


def test_saved_pages_draw_in_a_browser(clf, tmp_path, chrome):
    from selenium.webdriver.support.ui import WebDriverWait

    ds, model = clf
    res = FairnessTest(ds, model).run(group_config={"Sex": GROUPS["Sex"], "Age": GROUPS["Age"]})
    res.plot_save(file_name=str(tmp_path / "out" / "fair"), format="html")
    pages = sorted((tmp_path / "out").rglob("*.html"))
    assert len(pages) == 3
    titles = []
    for page in pages:
        chrome.get_log("browser")
        chrome.get(page.as_uri())
        WebDriverWait(chrome, 60).until(
            lambda d: d.execute_script("return typeof myChart !== 'undefined' && !!document.querySelector('canvas')"))
        titles.append(chrome.execute_script(
            "var t = myChart.getOption().title; return t && t.length ? t[0].text : '';"))
        # A saved page reports back to a chart server when one listens; what it answers is not the page's fault.
        errors = [e for e in chrome.get_log("browser") if e["level"] == "SEVERE" and e["source"] != "network"]
        assert errors == []
    assert any(title.startswith("KS = ") and title.endswith("(Age)") for title in titles)


def test_thresholding_grid_tables_and_charts(clf):
    ds, model = clf
    config = copy.deepcopy(GROUPS)
    res = MitigateUnFairThresholding(ds, model).run(group_config=config)
    assert config == GROUPS and res.inputs["metric"] is None and res.inputs["proba_cutoff"] == 20
    assert list(res.value) == pytest.approx([k / 21 for k in range(1, 21)])
    assert list(res.table) == ["Fairness", "Performance"]
    fair, perf = res.table["Fairness"], res.table["Performance"]
    assert fair.index.name == perf.index.name == "Threshold" and list(perf.columns) == ["ACC"]
    assert list(fair.columns) == ["Sex", "Age", "W"] and list(res.options) == ["Sex", "Age", "W"]
    X, y, _ = ds.get_X_y_data("test")
    sex = ds.get_protected_data("test")[:, 0]
    proba = model.predict_proba(X)[:, 1]
    for cutoff in fair.index:
        decisions = (proba > cutoff).astype(int)
        assert fair.loc[cutoff, "Sex"] == pytest.approx(_fairlearn_air(decisions, sex), nan_ok=True)
        assert perf.loc[cutoff, "ACC"] == pytest.approx((decisions == y.ravel()).mean())
    series = res.options["Sex"]["series"]
    assert [s["name"] for s in series] == ["AIR", "ACC"] and res.options["Sex"]["title"]["text"] == "Sex"
    same = MitigateUnFairThresholding(ds, model).run(group_config=GROUPS, proba_cutoff=None)
    assert same.inputs["proba_cutoff"] is None and same.table["Fairness"].equals(fair)
    custom = MitigateUnFairThresholding(ds, model).run(group_config=GROUPS, proba_cutoff=(0.3, 0.1, 0.3))
    assert list(custom.value) == [0.3, 0.1] and list(custom.table["Performance"].index) == [0.3, 0.1]
    assert list(MitigateUnFairThresholding(ds, model).run(group_config=GROUPS, proba_cutoff=1).value) == [0.5]


def test_thresholding_errors(clf):
    ds, model = clf
    rds = _data("reg")
    X, y, _ = rds.get_X_y_data("train")
    reg = VtSKLearnRegressor(LinearRegression(), name="ols").fit(X, y.ravel())
    with pytest.raises(ValueError, match="This test is only used for binary classification tasks."):
        MitigateUnFairThresholding(rds, reg).run(group_config=GROUPS)
    with pytest.raises(ValueError, match="Invalid metric name encountered."):
        MitigateUnFairThresholding(rds, reg).run(group_config=GROUPS, performance_metric="nope")
    with pytest.raises(ValueError, match="group_config"):
        MitigateUnFairThresholding(ds, model).run(group_config={})
    with pytest.raises(ValueError, match="proba_cutoff"):
        MitigateUnFairThresholding(ds, model).run(group_config=GROUPS, proba_cutoff=())
    with pytest.raises(TypeError, match="proba_cutoff"):
        MitigateUnFairThresholding(ds, model).run(group_config=GROUPS, proba_cutoff=0.5)


def test_slicing_fairness_single_feature(clf):
    ds, model = clf
    config = {"Sex": dict(GROUPS["Sex"]), "Age": copy.deepcopy(GROUPS["Age"])}
    res = SlicingFairness(ds, model).run(group_config=config, features="x1", bins=4)
    assert config == {"Sex": GROUPS["Sex"], "Age": GROUPS["Age"]} and res.key == "diagnose_slicing_fairness"
    assert list(res.options) == ["Sex", "Age"] and list(res.table) == ["Sex", "Age"]
    assert res.options["Sex"]["title"]["text"] == "Slicing Fairness Test (Sex)"
    whole = FairnessTest(ds, model).run(group_config=config)
    X, _, _ = ds.get_X_y_data("test")
    sex = ds.get_protected_data("test")[:, 0]
    labels = model.predict(X)
    for group in ("Sex", "Age"):
        expected = whole.value[group]["fairness_metric"]
        assert res.inputs["group_config"][group]["Threshold"] == pytest.approx(expected)
        for record in res.value[group]:
            assert record["Threshold"] == pytest.approx(expected)
            assert record["Weak"] == bool(record["AIR"] <= expected)
    for record in res.value["Sex"]:
        idx = record["Sample_ID"]
        rates = pd.Series(labels[idx]).groupby(sex[idx]).mean()
        if {"F", "M"} <= set(rates.index) and rates["M"] > 0:
            assert record["AIR"] == pytest.approx(rates["F"] / rates["M"])
    assert (np.diff(res.table["Sex"]["AIR"].dropna().to_numpy()) >= 0).all()


def test_slicing_fairness_batch_threshold_and_sign(clf):
    ds, model = clf
    groups = {"Sex": GROUPS["Sex"], "W": GROUPS["W"]}
    res = SlicingFairness(ds, model).run(group_config=groups, features=(("x1",), ("x2",)), threshold=0.8)
    assert list(res.value) == list(res.options) == ["x1", "x2"] and list(res.value["x1"]) == ["Sex", "W"]
    assert list(res.table["W"].index) == list(range(len(res.table["W"])))
    assert all(r["Threshold"] == 0.8 for r in res.value["x2"]["Sex"])
    # With favourable label 0 a larger SMD still means the protected group fares better (smaller
    # predictions): the weak segments are those at or below the threshold, listed first.
    smd = SlicingFairness(ds, model).run(group_config=groups, features="x1", metric="SMD", favorable_label=0)
    smd1 = SlicingFairness(ds, model).run(group_config=groups, features="x1", metric="SMD", favorable_label=1)
    present = smd.table["Sex"]["SMD"].dropna().to_numpy()
    assert (np.diff(present) >= 0).all()
    for record, other in zip(smd.value["Sex"], smd1.value["Sex"]):
        assert record["SMD"] == pytest.approx(-other["SMD"], nan_ok=True)
        assert record["Weak"] == bool(record["SMD"] <= record["Threshold"])
    empty = SlicingFairness(ds, model).run(group_config={}, features="x1")
    assert empty.value == {} and empty.table == {} and empty.options == {}


def test_binning_replaces_bins_by_means(clf):
    ds, model = clf
    config = copy.deepcopy(GROUPS)
    res = MitigateUnFairBinning(ds, model).run(group_config=config, binning_features=("x2", "x1"),
                                               binning_method="precompute", bins={"x1": [0.1, 0.5, 0.9]})
    assert config == GROUPS and res.inputs["metric"] is None and res.inputs["binning_features"] == ("x2", "x1")
    fair, perf = res.table["Fairness"], res.table["Performance"]
    assert list(fair.index) == ["x2", "x1"] and fair.index.name == perf.index.name == "Features"
    assert list(perf.columns) == ["AUC"] and list(res.options) == ["Sex", "Age", "W"] and "No Binning" not in res.value
    X, y, _ = ds.get_X_y_data("test")
    sex = ds.get_protected_data("test")[:, 0]
    binned = X.copy()
    low = X[:, 0] < 0.5
    binned[low, 0], binned[~low, 0] = X[low, 0].mean(), X[~low, 0].mean()
    proba = model.predict_proba(binned)[:, 1]
    expected = proba[sex == "F"].mean() / proba[sex == "M"].mean()
    assert fair.loc["x1", "Sex"] == pytest.approx(expected)
    assert perf.loc["x1", "AUC"] == pytest.approx(metrics.roc_auc_score(y.ravel(), proba))
    # x2 is not in the given edges: one bin, the column's mean on every row.
    one = X.copy()
    one[:, 1] = X[:, 1].mean()
    assert perf.loc["x2", "AUC"] == pytest.approx(metrics.roc_auc_score(y.ravel(), model.predict_proba(one)[:, 1]))
    base = model.predict_proba(X)[:, 1]
    line = [s for s in res.options["Sex"]["series"] if "markLine" in s]
    assert metrics.roc_auc_score(y.ravel(), base) == pytest.approx(line[0]["markLine"]["data"][0]["xAxis"])
    # The bars start at zero: both value axes hold it and every bar.
    for axis in res.options["Sex"]["xAxis"]:
        assert axis["min"] <= 0 <= axis["max"]


def test_binning_a_categorical_feature_keeps_the_unbinned_scores():
    ds = _data("clf")
    rng = np.random.default_rng(5)
    X, y, _ = ds.get_X_y_data("main")
    cat = LocalDataSet(name="fair-cat")
    cat.load_dataframe(pd.DataFrame({"x1": X[:, 0], "c": rng.choice([0, 1, 2], size=len(y)), "y": y.ravel()}))
    cat.set_target("y")
    cat.set_feature_type("c", "categorical")
    cat.set_task_type("Classification")
    cat.set_random_split()
    cat.set_protected_data(pd.DataFrame({"sex": ds.get_protected_data("main")[:, 0]}))
    Xt, yt, _ = cat.get_X_y_data("train")
    model = VtSKLearnClassifier(LogisticRegression(), name="logit").fit(Xt, yt.ravel())
    res = MitigateUnFairBinning(cat, model).run(group_config={"Sex": GROUPS["Sex"]}, binning_features=("c", "x1"))
    X, y, _ = cat.get_X_y_data("test")
    sex = cat.get_protected_data("test")[:, 0]
    proba = model.predict_proba(X)[:, 1]
    assert res.table["Performance"].loc["c", "AUC"] == pytest.approx(metrics.roc_auc_score(y.ravel(), proba))
    assert res.table["Fairness"].loc["c", "Sex"] == pytest.approx(proba[sex == "F"].mean() / proba[sex == "M"].mean())
    assert res.table["Performance"].loc["x1", "AUC"] != res.table["Performance"].loc["c", "AUC"]


def test_binning_keeps_missing_values_missing():
    from sklearn.ensemble import HistGradientBoostingClassifier

    ds = _data("clf")
    X, y, _ = ds.get_X_y_data("main")
    x1 = X[:, 0].astype(float)
    x1[np.random.default_rng(2).random(len(x1)) < 0.2] = np.nan
    holed = LocalDataSet(name="fair-holes")
    holed.load_dataframe(pd.DataFrame({"x1": x1, "x2": X[:, 1], "y": y.ravel()}))
    holed.set_target("y")
    holed.set_task_type("Classification")
    holed.set_random_split()
    holed.set_protected_data(pd.DataFrame({"sex": ds.get_protected_data("main")[:, 0]}))
    Xt, yt, _ = holed.get_X_y_data("train")
    model = VtSKLearnClassifier(HistGradientBoostingClassifier(max_iter=20, random_state=0), name="hgb")
    model.fit(Xt, yt.ravel())
    res = MitigateUnFairBinning(holed, model).run(group_config={"Sex": GROUPS["Sex"]}, binning_features="x1",
                                                  bins=2)
    X, y, _ = holed.get_X_y_data("test")
    column = X[:, 0].astype(float)
    edges = np.linspace(np.nanmin(column), np.nanmax(column), 3)
    binned = X.astype(float)
    for rows in (column < edges[1], column >= edges[1]):
        binned[rows, 0] = column[rows].mean()
    proba = model.predict_proba(binned)[:, 1]
    assert res.table["Performance"].loc["x1", "AUC"] == pytest.approx(metrics.roc_auc_score(y.ravel(), proba))


def test_binning_defaults_and_errors(clf):
    ds, model = clf
    res = MitigateUnFairBinning(ds, model).run(group_config={"Sex": GROUPS["Sex"]}, binning_features="x1")
    assert list(res.table["Fairness"].index) == ["x1"] and list(res.value["x1"]["Performance"]) == ["AUC"]
    with pytest.raises(ValueError, match="binning_features"):
        MitigateUnFairBinning(ds, model).run(group_config=GROUPS, binning_features=[])
    with pytest.raises(ValueError, match="group_config"):
        MitigateUnFairBinning(ds, model).run(group_config={})
    with pytest.raises(KeyError, match="nope"):
        MitigateUnFairBinning(ds, model).run(group_config=GROUPS, binning_features="nope")


@pytest.mark.parametrize("operation, arguments, steps", [
    # bins, then each group's slicing of each feature
    ("diagnose_slicing_fairness", dict(features=(("x1",), ("x2",)), bins=4), 1 + 2 * 2),
    ("diagnose_slicing_fairness", dict(features="x1", bins=4), 1 + 2),
    # bins, then each distinct feature
    ("diagnose_mitigate_unfair_binning", dict(binning_features=("x2", "x1", "x2"), binning_method="quantile"), 3),
])
def test_progress_reports_every_step_and_changes_no_result(clf, operation, arguments, steps):
    from vantor.testsuite.local_testsuite import LocalTestSuite
    from vantor.utils.progress import progress_steps, reporting_progress

    ds, model = clf
    groups = {"Sex": GROUPS["Sex"], "Age": GROUPS["Age"]}
    plain = getattr(LocalTestSuite(ds, model=model), operation)(group_config=groups, **arguments)
    seen = []
    suite = LocalTestSuite(ds, model=model)
    with reporting_progress(lambda done, total: seen.append((done, total))):
        reported = getattr(suite, operation)(group_config=groups, **arguments)
        getattr(suite, operation)(group_config=groups, **arguments)  # memoised: no work, no steps
    assert seen == [(i, steps) for i in range(1, steps + 1)]
    tables = [plain.table, reported.table]
    for name in plain.table:
        pd.testing.assert_frame_equal(*(table[name] for table in tables))
    assert progress_steps(steps) is None  # the callback ends with its block
