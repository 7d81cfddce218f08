"""The public leaf-kernel models under the model contract."""

import pickle

import numpy as np
import pandas as pd
import pytest
from scipy.special import expit
from sklearn.base import clone
from sklearn.exceptions import NotFittedError

from vantor.models import VtGBDTKernelClassifier, VtGBDTKernelRegressor, kernel_xgb
from vantor.models.kernel_xgb.core import _VALID_HEADS

TEXT = np.array(["no", "yes"])


@pytest.fixture(scope="module")
def clf(xgb_cls, cls_data):
    X, y, Xv, yv = cls_data
    return VtGBDTKernelClassifier(xgb_cls, kernel_topk=40, n_clusters=3, nystrom_landmarks=40).fit(
        X, TEXT[y], X_val=Xv, y_val=TEXT[yv])


@pytest.fixture(scope="module")
def reg(xgb_reg, reg_data):
    X, y, Xv, yv = reg_data
    return VtGBDTKernelRegressor(xgb_reg, kernel_topk=30, n_clusters=3, nystrom_landmarks=40).fit(
        X, y, X_val=Xv, y_val=yv, feature_names=("a", "b", "c", "d"))


def test_classifier_on_text_labels(clf, cls_data):
    Xq = cls_data[2][:15]
    proba = clf.predict_proba(Xq, head="residual_gnw")
    np.testing.assert_allclose(proba.sum(axis=1), 1.0)
    np.testing.assert_allclose(clf.predict_proba(Xq)[:, 1], expit(clf.decision_function(Xq)))
    labels = clf.predict(Xq)
    np.testing.assert_array_equal(labels, np.where(clf.predict_proba(Xq)[:, 1] > 0.5, "yes", "no"))
    label_mean = clf.predict_proba(Xq, head="gnw_label")
    assert label_mean.min() >= 0 and label_mean.max() <= 1
    # The validation labels reach the engine coded as in training.
    assert set(np.unique(clf._core._y_val_cache)) == {0.0, 1.0}


def test_validation_labels_coded_minus_one_and_one(xgb_cls, cls_data):
    X, y, Xv, yv = cls_data
    signed = VtGBDTKernelClassifier(xgb_cls, n_clusters=3, nystrom_landmarks=40).fit(X, 2 * y - 1, X_val=Xv,
                                                                                     y_val=2 * yv - 1)
    plain = VtGBDTKernelClassifier(xgb_cls, n_clusters=3, nystrom_landmarks=40).fit(X, y, X_val=Xv, y_val=yv)
    np.testing.assert_allclose(signed.predict_proba(Xv, head="residual_gnw"),
                               plain.predict_proba(Xv, head="residual_gnw"))
    np.testing.assert_array_equal(signed.predict(Xv), 2 * plain.predict(Xv) - 1)


def test_calibrator_applies_to_the_exact_head_only(xgb_cls, cls_data):
    X, y, Xv, yv = cls_data
    model = VtGBDTKernelClassifier(xgb_cls).fit(X, y)
    before = model.predict_proba(Xv)
    krr_before = model.predict_proba(Xv, head="krr")
    model.calibrate_proba(Xv, yv, method="isotonic")
    after = model.predict_proba(Xv)
    np.testing.assert_allclose(after[:, 1], model.calibrator_.transform(before[:, 1]))
    np.testing.assert_array_equal(model.predict_proba(Xv, head="krr"), krr_before)


def test_more_than_two_classes_and_unfitted_models(xgb_cls, cls_data):
    X = cls_data[0]
    with pytest.raises(ValueError, match="y holds 3"):
        VtGBDTKernelClassifier(xgb_cls).fit(X, np.arange(len(X)) % 3)
    for model in (VtGBDTKernelClassifier(xgb_cls, name="mine"), VtGBDTKernelRegressor(xgb_cls)):
        for call in (lambda: model.predict(X), lambda: model.explain_local(X)):
            with pytest.raises(NotFittedError, match=model.name):
                call()


@pytest.mark.parametrize("cls,name,want", [
    (VtGBDTKernelRegressor, None, "GBDTKernel"), (VtGBDTKernelRegressor, "", "GBDTKernel"),
    (VtGBDTKernelClassifier, None, "GBDTKernel-Cls"), (VtGBDTKernelClassifier, "m", "m"),
])
def test_default_names(cls, name, want):
    assert cls(None, name=name).name == want


def test_regressor_forwards_and_ignores_sample_weight(reg, xgb_reg, reg_data):
    X, y, Xv, _ = reg_data
    np.testing.assert_allclose(reg.predict(Xv), xgb_reg.predict(Xv, output_margin=True), rtol=1e-5, atol=1e-5)
    weighted = VtGBDTKernelRegressor(xgb_reg, kernel_topk=30).fit(X, y, sample_weight=np.arange(1, len(X) + 1))
    plain = VtGBDTKernelRegressor(xgb_reg, kernel_topk=30).fit(X, y)
    for head in ("gnw_label", "krr"):
        np.testing.assert_array_equal(weighted.predict(Xv, head=head), plain.predict(Xv, head=head))
    assert reg.feature_names_ == ["a", "b", "c", "d"] and plain.feature_names_ == ["x0", "x1", "x2", "x3"]


def test_clone_pickle_and_save_load(reg, reg_data, tmp_path):
    Xv = reg_data[2]
    twin = clone(reg)
    assert twin.base_model is reg.base_model and twin._core is None and twin.kernel_topk == 30
    with pytest.warns(UserWarning):
        assert twin.fit(*reg_data[:2]).predict(Xv, head="residual_gnw").shape == (len(Xv),)
    path = tmp_path / "model.pkl"
    reg.save(str(path))
    for copy in (pickle.loads(pickle.dumps(reg)), reg.load(str(path))):
        for head in _VALID_HEADS:
            np.testing.assert_array_equal(copy.predict(Xv, head=head), reg.predict(Xv, head=head))
    assert kernel_xgb.__all__ == ["VtGBDTKernelRegressor", "VtGBDTKernelClassifier"]


def test_explain_local_result(clf, cls_data):
    Xq = cls_data[2][:6]
    result = clf.explain_local(Xq, sample_index=2)
    assert result.key == "gbdt_kernel_local" and result.model == "GBDTKernel-Cls"
    assert result.inputs == {"sample_index": 2, "feature_names": ["x0", "x1", "x2", "x3"]}
    assert result.get_figure_names() == ["weight_bar", "neighbor_scatter", "neighbor_fhat_scatter"]
    assert list(result.table.columns) == ["Neighbor", "Weight", "K(x,x_i)", "y_i", "f_M(x_i)"]
    assert len(result.table) == 20 and result.table["Weight"].is_monotonic_decreasing
    assert result.value["topk_idx"].shape == (6, 40)
    small = clf.get_neighbor_analysis(Xq, sample_index=-1)
    assert len(small.table) == 40 and small.inputs == {"sample_index": -1}


def test_summary_importance_nomination_weakness(reg, reg_data):
    _, _, Xv, yv = reg_data
    summary = clf_summary = reg.get_evidence_diagnostics(Xv[:1])
    assert list(summary.table["Diagnostic"]) == ["neff", "delta_y", "delta_q", "G_q", "delta_K", "C_cal"]
    row = clf_summary.table.iloc[0]
    assert row["Mean"] == row["Median"] == row["p10"] == row["p90"]
    importance = reg.importance_global(Xv)
    assert importance.get_figure_names() == [None]
    assert list(importance.table["Name"])[0] in ("a", "b") and importance.inputs == {"feature_names": ["a", "b", "c", "d"]}
    nomination = reg.nominate_head(Xv, yv)
    errors = nomination.table["errors"]
    assert len(errors) == 5 and errors["Val error"].is_monotonic_increasing
    assert list(nomination.table["diagnostics"].columns) == [
        "B_R (region bias)", "V_R (region variance)", "df(lambda) (KRR DoF)", "C(10) (spectral conc.)",
        "Recommended head"]
    weakness = reg.diagnose_weakness(top_features=3)
    profile = weakness.table["js"]
    assert list(profile.columns)[-1] == "feature"
    assert list(profile["feature"]) == [["a", "b", "c", "d"][j] for j in profile["feature_index"]]
    pd.testing.assert_frame_equal(weakness.value["js_table"], profile)
    assert weakness.get_figure_names() == ["weakness", "js_profile"]


def test_predict_with_context(reg, reg_data):
    X, y, Xv, _ = reg_data
    core = reg._core
    state = [getattr(core, a) for a in ("_X_train", "_y_train", "_leaf_idx_train", "_fhat_train")]
    before = reg.predict(Xv, head="gnw_label")
    with pytest.raises(ValueError, match=r"^ICL context only supports neighbor heads \('gnw_label' or 'gnw_leaf'\)\.$"):
        reg.predict_with_context(Xv, X, y, head="krr")
    pred, w, idx = reg.predict_with_context(Xv, X, y)
    np.testing.assert_allclose(pred, before)
    np.testing.assert_array_equal(idx, core._normalized_weights(Xv)[0])
    pred, w, idx = reg.predict_with_context(Xv, X[:5], y[:5], head="gnw_leaf")
    assert w.shape == idx.shape == (len(Xv), 5) and set(idx.ravel()) <= set(range(5))
    with pytest.raises(IndexError):
        reg.predict_with_context(Xv, X[:5], y[:3])
    assert all(getattr(core, a) is s for a, s in zip(("_X_train", "_y_train", "_leaf_idx_train", "_fhat_train"),
                                                       state))
    np.testing.assert_array_equal(reg.predict(Xv, head="gnw_label"), before)


def test_every_chart_draws_in_the_browser(clf, cls_data, open_result):
    Xv, yv = cls_data[2], cls_data[3]
    results = [clf.explain_local(Xv[:5]), clf.get_evidence_diagnostics(Xv), clf.importance_global(Xv),
               clf.get_neighbor_analysis(Xv), clf.nominate_head(Xv, yv), clf.diagnose_weakness()]
    expected = sum(len(r.get_figure_names()) for r in results)
    drawn, errors = [], []
    for number, result in enumerate(results):
        pages, logged = open_result(result.plot().data, name=f"r{number}.html")
        drawn += pages
        errors += logged
    assert errors == [] and len(drawn) == expected


@pytest.mark.parametrize("code", [lambda y: y, lambda y: 2 * y - 1, lambda y: TEXT[y]])
def test_nominate_head_reads_labels_as_the_fit_coded_them(xgb_cls, cls_data, code):
    X, y, Xv, yv = cls_data
    model = VtGBDTKernelClassifier(xgb_cls, kernel_topk=40, n_clusters=3, nystrom_landmarks=40).fit(X, code(y))
    errors = model.nominate_head(Xv, code(yv)).value["head_errors"]
    p = model.predict_proba(Xv)[:, 1]
    by_hand = -np.mean(yv * np.log(p) + (1 - yv) * np.log(1 - p))
    assert errors["exact_gbdt"] == pytest.approx(by_hand, rel=1e-6)
    assert all(error >= 0 for error in errors.values())
    with pytest.raises(ValueError, match="model's (two )?classes"):
        model.nominate_head(Xv, np.where(yv == 1, "maybe", code(yv)))
    with pytest.raises(ValueError, match=r"^nominate_head needs one label per row of X_val"):
        model.nominate_head(Xv, code(yv)[:5])


def test_an_importance_of_zero_everywhere_is_said(cls_data):
    import xgboost as xgb

    # Trees that never split weigh every training row alike: the neighbours spread as the rows do.
    X, y = cls_data[:2]
    unsplit = xgb.XGBClassifier(n_estimators=3, max_depth=1, min_child_weight=1e6, n_jobs=1).fit(X, y)
    model = VtGBDTKernelClassifier(unsplit, kernel_topk=len(X), n_clusters=3, nystrom_landmarks=40).fit(X, y)
    with pytest.warns(UserWarning, match=r"is 0 for every feature: .* kernel_topk well below the number of training"):
        table = model.importance_global(X).table
    assert not table["Importance"].any()
