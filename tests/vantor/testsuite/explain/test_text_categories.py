"""LIME and the H-statistic on models that take text categories as they are (a wrapped pipeline,
CatBoost told which columns are categories)."""

import numpy as np
import pandas as pd
import pytest
from sklearn.compose import make_column_transformer
from sklearn.linear_model import LogisticRegression
from sklearn.pipeline import make_pipeline
from sklearn.preprocessing import OneHotEncoder

from vantor import TestSuite
from vantor.data.local_dataset import LocalDataSet
from vantor.models import VtCatBoostClassifier, VtSKLearnClassifier

pytestmark = pytest.mark.pandas3


def _pipeline():
    encode = make_column_transformer((OneHotEncoder(), [1]), remainder="passthrough")
    return VtSKLearnClassifier(make_pipeline(encode, LogisticRegression()), name="pipe")


def _catboost():
    return VtCatBoostClassifier(cat_features=[1], iterations=30, verbose=0, thread_count=1)


@pytest.fixture(scope="module", params=[_pipeline, _catboost], ids=["pipeline", "catboost"])
def suite(request):
    rng = np.random.default_rng(0)
    frame = pd.DataFrame({"x": rng.normal(size=200), "sex": rng.choice(["male", "female"], 200)})
    frame["y"] = ((frame.x + 1.5 * (frame.sex == "male") + rng.normal(0, 0.3, 200)) > 0.7).astype(int)
    ds = LocalDataSet(name="text-categories")
    ds.load_dataframe(frame)
    ds.set_target("y")
    ds.set_feature_type("sex", "categorical")
    ds.set_random_split()
    seen = []
    X, y, _ = ds.get_X_y_data("train")
    model = request.param().fit(X, y.ravel())
    original = model.predict_proba
    model.predict_proba = lambda rows, **kw: seen.append(np.asarray(rows)[:, 1]) or original(rows, **kw)
    return TestSuite(ds, model), seen


def test_lime_samples_the_categories_the_model_knows(suite):
    ts, seen = suite
    seen.clear()
    result = ts.explain_lime(sample_index=0)
    assert result.value["Value"][1] in ("male", "female")
    assert result.value["Contribution"][1] != 0 and np.isfinite(result.value["Contribution"]).all()
    handed = np.concatenate(seen)
    assert set(handed.tolist()) <= {"male", "female"}


def test_the_h_statistic_takes_a_text_category_grid(suite):
    ts, _ = suite
    table = ts.explain_hstatistic().table
    assert np.isfinite(table.loc["x", "sex"]) and table.loc["x", "sex"] == table.loc["sex", "x"]
