import numpy as np
import pandas as pd
import pytest

from vantor.data.base import DataSetBase
from vantor.data.data_tests import DataDriftTest, DataTesting
from vantor.data.data_tests import data_drift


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


@pytest.fixture
def recorded(monkeypatch):
    """A recording distance computation: what the test hands over, with fixed scores."""
    calls = []

    def get_data_distance(**kwargs):
        calls.append(kwargs)
        names = kwargs["feature_names"]
        return {name: float(len(names) - i) for i, name in enumerate(names)}, {"summary": {}, "density": {}}

    monkeypatch.setattr(data_drift, "get_data_distance", get_data_distance)
    return calls


def test_samples_names_and_result(ds, recorded):
    result = DataDriftTest(dataset=ds).run(sample_idx2=(0, 0, 5))
    call = recorded[0]
    assert call["x_name"] == "train" and call["y_name"] == "test"
    assert call["feature_names"] == ["x", "c", "y"] and call["feature_types"] == ["numerical", "categorical", "numerical"]
    assert call["X"].shape == (60, 3) and call["Y"].shape == (3, 3)
    assert call["Y"][2, 2] == ds.data["y"][65] and call["Y"][2, 1] == ds.data["c"][65]
    assert (call["distance_metric"], call["psi_method"], call["psi_bins"]) == ("PSI", "uniform", 10)
    assert "top_n" not in call
    assert result.key == "data_drift" and result.inputs["name1"] is None
    assert list(result.table.columns) == ["Distance_Scores"] and list(result.table.index) == ["x", "c", "y"]
    assert list(result.value) == ["Distance_Scores"]


def test_equal_labels_are_refused_before_reading(ds, recorded):
    test = DataDriftTest(dataset=ds)
    with pytest.raises(ValueError, match=r"^name1 and name2 should be different.$"):
        test.run("train", "train")
    with pytest.raises(ValueError, match="should be different"):
        test.run("nope", "main", name1="main")
    test.run("train", "train", name1="a", name2="b")
    assert recorded[0]["x_name"] == "a"
    DataTesting(dataset=ds).data_drift_test(dataset1="main", sample_idx1=[1, 2])
    assert recorded[1]["X"].shape == (2, 3) and recorded[1]["Y"].shape == (40, 3)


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


def test_a_density_page_draws_in_the_browser(ds, open_result):
    result = DataDriftTest(dataset=ds).run()
    drawn, errors = open_result(result.plot(name=("density", "c")).data)
    assert errors == [] and len(drawn) == 1
    assert [series["name"] for series in drawn[0]["series"]] == ["train", "test"]
