"""Pairwise, contextual and tree-learned shear."""

import os

import numpy as np
import pytest

from vantor.data.feature_engineering.tarnel.shear import ContextualShear, PairwiseShear, TreeShear

PROPORTIONAL = [[1.0, 2.0], [2.0, 4.0], [3.0, 6.0]]


def test_pairwise_shear_on_proportional_and_constant_columns():
    shear = PairwiseShear().fit(PROPORTIONAL)
    np.testing.assert_allclose(shear.get_beta_matrix(), [[0, 0.5], [2, 0]], rtol=1e-9)
    np.testing.assert_allclose(shear.transform(PROPORTIONAL), 0.0, atol=1e-8)
    assert [(r["target"], r["source"]) for r in shear.get_significant_shears()] == [(1, 0), (0, 1)]
    assert shear.get_significant_shears()[0]["beta"] == pytest.approx(2.0)
    assert shear.get_significant_shears(3) == []
    constant = [[1, 10], [2, 10], [3, 10]]
    out = PairwiseShear().fit(constant).transform(constant)
    assert out.dtype == np.float64 and np.array_equal(out, constant)


def test_threshold_and_listing_rules():
    X = np.random.default_rng(0).normal(size=(40, 3))
    X[:, 1] += 0.5 * X[:, 0]
    full = PairwiseShear().fit(X).beta_
    cut = PairwiseShear(threshold=0.2).fit(X).beta_
    assert np.array_equal(cut, np.where(np.abs(full) > 0.2, full, 0.0))
    assert np.array_equal(PairwiseShear(threshold=-1).fit(X).beta_, full)
    records = PairwiseShear().fit(X).get_significant_shears(-1.0)
    assert len(records) == 6 and all(r["target"] != r["source"] for r in records)


def test_one_column_passes_through():
    X = [[1.0], [2.0], [4.0]]
    shear = PairwiseShear().fit(X)
    assert np.array_equal(shear.beta_, [[0.0]]) and np.array_equal(shear.transform(X), X)


def test_contextual_shear_by_class():
    rng = np.random.default_rng(1)
    X = rng.normal(size=(45, 3))
    y = np.r_[np.zeros(40), np.ones(5)]
    shear = ContextualShear().fit(X, y)
    assert list(shear.context_labels_) == [0.0, 1.0]
    assert shear.context_shears_[1.0] is shear.global_shear_
    np.testing.assert_allclose(shear.context_shears_[0.0].beta_, PairwiseShear().fit(X[:40]).beta_)
    out = shear.fit_transform(X, y)
    assert out.dtype == np.float32
    np.testing.assert_allclose(out[:40], shear.context_shears_[0.0].transform(X[:40]), rtol=1e-6)
    assert np.array_equal(shear.transform(X), shear.global_shear_.transform(X))
    # A label no fit has seen falls back to the global shear.
    np.testing.assert_allclose(shear.transform(X, contexts=np.full(45, 7.0)), shear.transform(X), rtol=1e-6)


@pytest.mark.parametrize(
    "y, n_contexts, edges, labels",
    [
        (np.arange(100.0), 4, [0, 24.75, 49.5, 74.25, 99], [0, 1, 2, 3]),
        (np.r_[np.zeros(80), np.ones(20)], 4, [0, 1], [0]),
        (np.r_[np.zeros(50), np.ones(50)], 2, [0, 0.5, 1], [0, 1]),
        (np.arange(100.0), 0, [0], []),
    ],
)
def test_contextual_shear_quantile_bins(y, n_contexts, edges, labels):
    X = np.random.default_rng(2).normal(size=(100, 2))
    shear = ContextualShear(n_contexts=n_contexts).fit(X, y)
    np.testing.assert_allclose(shear.bin_edges_, edges)
    assert shear.context_labels_ == labels
    assert shear.fit_transform(X, y).dtype == np.float32


def test_contextual_refit_forgets_old_contexts():
    rng = np.random.default_rng(3)
    X = rng.normal(size=(60, 2))
    shear = ContextualShear(min_samples=5).fit(X, np.repeat([0, 1, 2], 20))
    shear.fit(X, np.repeat([0, 1], 30))
    assert sorted(shear.context_shears_) == [0, 1]


def test_tree_shear_from_weights():
    shear = TreeShear()
    assert np.array_equal(shear.transform([[1.0, 2.0]]), [[1.0, 2.0]])
    shear.n_features_ = 3
    shear._extract_shear_from_weights([[0.5, 2.0, -1.0]], [3.5])
    assert shear.get_shear_params() == [
        {"level": 0, "target": 1, "threshold": 3.5, "shears": {0: {"lambda": 0.25, "beta": -0.25}, 2: {"lambda": -0.5, "beta": 0.5}}}
    ]
    x = np.array([[1.0, 2.0, 3.0]])
    np.testing.assert_allclose(shear.transform(x), [[1.0, 2 + 0.25 - 1.5, 3.0]])
    shear.set_params(threshold=0.3)
    np.testing.assert_allclose(shear.transform(x), [[1.0, 2 - 1.5, 3.0]])
    shear.set_params(threshold=0.05)
    shear._extract_shear_from_weights([[0.0, 0.0, 0.05]], [1.0])
    assert shear.shear_params_[0]["target"] == 2 and shear.shear_params_[0]["shears"] == {}


@pytest.fixture
def scratch_temp(tmp_path, monkeypatch):
    """A temporary folder of the test's own, and a read-only working folder."""
    import tempfile

    folder = tmp_path / "tmp"
    folder.mkdir()
    monkeypatch.setattr(tempfile, "tempdir", str(folder))
    locked = tmp_path / "locked"
    locked.mkdir()
    locked.chmod(0o555)
    monkeypatch.chdir(locked)
    yield folder
    locked.chmod(0o755)


def test_real_tree_shear_fit_leaves_no_file(scratch_temp):
    rng = np.random.default_rng(4)
    X = rng.normal(size=(60, 3))
    y = X[:, 0] + X[:, 1] > 0
    shear = TreeShear(depth=2).fit(X, y)
    assert [r["level"] for r in shear.shear_params_] == [0, 1]
    assert all(r["shears"] == {} and isinstance(r["threshold"], float) for r in shear.shear_params_)
    assert np.array_equal(shear.transform(X), X.astype(np.float32))
    assert os.listdir(scratch_temp) == [] and os.listdir(".") == []


def test_failed_export_removes_its_file(scratch_temp, monkeypatch):
    import catboost

    def failing_save(self, path, format="cbm"):
        with open(path, "w") as handle:
            handle.write("{")
        raise OSError("disk full")

    monkeypatch.setattr(catboost.CatBoostRegressor, "save_model", failing_save)
    X = np.random.default_rng(5).normal(size=(40, 2))
    with pytest.raises(OSError, match="disk full"):
        TreeShear(depth=1).fit(X, X[:, 0])
    assert os.listdir(scratch_temp) == []
