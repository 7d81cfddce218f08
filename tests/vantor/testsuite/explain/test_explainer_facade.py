"""The explainer facade: memo per instance, every argument passed on, failures not memoised."""

import numpy as np
import pytest

import vantor.testsuite.explain.base as base
from vantor.testsuite.explain.base import Explainer


def test_memo_returns_the_same_object_without_predicting(reg, monkeypatch):
    ds, model = reg
    e = Explainer(ds, model)
    first = e.explain_ale(features=("x1",))
    calls = []
    monkeypatch.setattr(type(model), "predict", lambda self, X: calls.append(1))
    assert e.explain_ale(features=("x1",)) is first and calls == []
    monkeypatch.undo()
    assert Explainer(ds, model).explain_ale(features=("x1",)) is not first
    with pytest.raises(TypeError, match="the argument features is a ndarray"):
        e.explain_ale(features=np.array(["x1", "x2"]))
    for _ in range(2):
        with pytest.raises(ValueError, match="2D ALE does not support categorical features."):
            e.explain_ale(features=("x1", "c1"))


@pytest.mark.parametrize("method, cls, expected", [
    ("explain_pdp", "PDPExplainer", {"response_method": "auto", "grid_resolution": 20}),
    ("explain_hstatistic", "HStatistics", {"grid_resolution": 10}),
    ("explain_ale", "ALEExplainer", {"grid_resolution": 20, "features": None}),
    ("explain_pfi", "PFIExplainer", {"n_repeats": 10}),
    ("explain_lime", "LIMEExplainer", {"centered": True}),
    ("explain_shap", "SHAPExplainer", {"baseline_sample_size": 500, "baseline_dataset": "train"}),
])
def test_every_parameter_is_passed_by_keyword(reg, stand_in, method, cls, expected):
    seen = []

    class Recorder:
        def __init__(self, dataset, model):
            seen.append((dataset, model))

        def run(self, **params):
            seen.append(params)
            return params

    stand_in(getattr(base, cls), Recorder)
    ds, model = reg
    params = getattr(Explainer(ds, model), method)()
    assert seen[0] == (ds, model) and seen[1] is params
    assert expected.items() <= params.items()


def test_pdp_through_the_facade_equals_the_library(reg):
    from sklearn.inspection import partial_dependence

    ds, model = reg
    X, _, _ = ds.get_X_y_data("test")
    expected = partial_dependence(model, X, [0], grid_resolution=20, percentiles=(0, 1), method="brute")
    np.testing.assert_allclose(Explainer(ds, model).explain_pdp(features="x1").value["Effect"],
                               expected["average"][0])


def test_every_chart_draws_in_the_browser(clf, open_result):
    ds, model = clf
    e = Explainer(ds, model)
    results = [e.explain_pfi(n_repeats=2), e.explain_hstatistic(features=("x1", "x2"), grid_resolution=4),
               e.explain_pdp(features=("x1", "x2"), grid_resolution=4), e.explain_pdp(features="c1"),
               e.explain_ale(features=("x1", "x2"), grid_resolution=4), e.explain_ale(features=None, grid_resolution=4),
               e.explain_lime(), e.explain_shap(baseline_sample_size=20)]
    for i, result in enumerate(results):
        drawn, errors = open_result(result.plot().data, name=f"expl-{i}.html")
        assert len(drawn) == len(result.get_figure_names()) and errors == []


def test_optional_libraries_load_only_when_a_run_needs_them():
    import subprocess
    import sys

    code = ("import sys, logging, vantor.testsuite.explain.base; "
            "assert 'shap' not in sys.modules and 'lime' not in sys.modules; "
            "assert logging.getLogger('shap').level == logging.WARNING")
    subprocess.run([sys.executable, "-c", code], check=True)
    from vantor.testsuite.explain._common import require

    with pytest.raises(ImportError, match=r'pip install "vantor\[explain\]"'):
        require("vantor_missing_explain_library")
