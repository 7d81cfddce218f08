"""The demo's road end to end: real data, a real XGBoost model, real chart pages in Chromium."""

import importlib.util
import pathlib

import numpy as np
import pytest
from sklearn.metrics import roc_auc_score

QUICKSTART = pathlib.Path(__file__).resolve().parents[2] / "examples" / "quickstart.py"


@pytest.fixture(scope="module")
def travelled(tmp_path_factory):
    spec = importlib.util.spec_from_file_location("quickstart", QUICKSTART)
    quickstart = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(quickstart)
    folder = tmp_path_factory.mktemp("road") / "charts"
    return quickstart.road(str(folder)), folder


def test_road_scores_like_sklearn_and_registers(travelled):
    done, _ = travelled
    X, y, _ = done["dataset"].get_X_y_data("test")
    expected = roc_auc_score(np.ravel(y), done["model"].predict_proba(X)[:, 1])
    assert done["accuracy"].value["AUC"]["test"] == pytest.approx(expected, abs=1e-12)
    loaded = done["suite"].load_registered_test("accuracy_table")
    assert loaded["table"].loc["test", "AUC"] == pytest.approx(expected, abs=1e-12)


def test_road_pages_draw_in_a_browser(travelled, chrome):
    _, folder = travelled
    pages = sorted(folder.glob("*.html"))
    assert len(pages) == 7
    chrome.get_log("browser")
    chrome.get(next(p for p in pages if "roc_auc-test" in p.name).as_uri())
    from selenium.webdriver.support.ui import WebDriverWait

    WebDriverWait(chrome, 60).until(lambda d: d.execute_script("return !!document.querySelector('canvas')"))
    # A saved page reports its size to the chart server when one runs; without one that request
    # fails, which is no fault of the page's script.
    errors = [e for e in chrome.get_log("browser") if e["level"] == "SEVERE" and e["source"] != "network"]
    assert errors == []
    assert chrome.execute_script("return typeof echarts") == "object"
