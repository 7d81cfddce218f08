"""LIME: coefficients read back from the library's surrogate, contributions and the chart order."""

import numpy as np
import pytest

LimeTabularExplainer = pytest.importorskip("lime.lime_tabular", reason="LIME is not installed (the 'explain' "
                                                                       "extra)").LimeTabularExplainer

from vantor.testsuite.explain.lime import LIMEExplainer  # noqa: E402


@pytest.mark.parametrize("fixture, mode", [("reg", "regression"), ("clf", "classification")])
def test_coefficients_equal_the_library_run_directly(request, fixture, mode):
    ds, model = request.getfixturevalue(fixture)
    res = LIMEExplainer(ds, model).run(sample_index=2)
    X, _, _ = ds.get_X_y_data("test")
    predict = model.predict if mode == "regression" else model.predict_proba
    direct = LimeTabularExplainer(X, mode=mode, feature_names=np.array(ds.feature_names), discretize_continuous=False,
                                  categorical_features=[3], random_state=0, verbose=False)
    expected = np.zeros(4)
    for position, weight in direct.explain_instance(X[2], predict).local_exp[1]:
        expected[position] = weight / direct.scaler.scale_[position]
    assert list(res.table.columns) == ["Name", "Value", "Contribution", "Coefficient"]
    np.testing.assert_allclose(res.value["Coefficient"], expected)
    np.testing.assert_array_equal(res.value["Value"], X[2])
    centred = X[2, :3] - direct.scaler.mean_[:3]
    np.testing.assert_allclose(res.value["Contribution"][:3], expected[:3] * centred)
    share = np.mean(X[:, 3] == X[2, 3])
    assert res.value["Contribution"][3] == pytest.approx(expected[3] * (1 - share))
    assert "title" not in res.options or not res.options["title"]


def test_uncentred_values_chart_order_and_row_positions(reg):
    ds, model = reg
    res = LIMEExplainer(ds, model).run(sample_index=-1, centered=False)
    X, _, _ = ds.get_X_y_data("test")
    coef, contrib = res.value["Coefficient"], res.value["Contribution"]
    np.testing.assert_allclose(contrib, coef * np.r_[X[-1, :3], 1.0])
    bars = [s for s in res.options["series"] if s["type"] == "bar"]
    shown = [abs(sum(float(item["value"][0]) if isinstance(item, dict) else float(item[0]) for item in pair))
             for pair in zip(bars[0]["data"], bars[1]["data"])]
    assert shown == sorted(shown)
    again = LIMEExplainer(ds, model).run(sample_index=-1, centered=False)
    np.testing.assert_array_equal(again.value["Coefficient"], coef)
    with pytest.raises(IndexError):
        LIMEExplainer(ds, model).run(sample_index=len(X))
