import math

import numpy as np
import pytest

from vantor.data.feature_selection import rcit as rcit_module
from vantor.data.feature_selection.rcit import FeatureSelectRCIT
from vantor.data.feature_selection.weighted_chi2 import hbe, lpb4

WEIGHTS = [
    ([1.5, 1.2, 0.9, 0.4], 3.0),
    ([5.0, 3.0, 1.0, 0.5, 0.25, 0.1], 10.0),
    (list(np.linspace(2, 0.01, 25)), 20.0),
    ([3.0, 1.0, 0.2, 0.05], 0.5),
    ([1.0, 0.5], 3.0),
]


@pytest.fixture(scope="module")
def reference():
    """The published package's approximations; its lpb4 still reads `numpy.math`, gone in NumPy 2."""
    momentchi2 = pytest.importorskip("momentchi2")
    patched = not hasattr(np, "math")
    if patched:
        np.math = math
    yield momentchi2
    if patched:
        del np.math


@pytest.mark.parametrize("weights, x", WEIGHTS)
def test_approximations_agree_with_the_reference(reference, weights, x):
    w = np.array(weights)
    assert hbe(w, x) == pytest.approx(reference.hbe(w, x), abs=1e-6)
    if len(w) < 4:
        with pytest.raises(ValueError, match="at least 4 weights"):
            lpb4(w, x)
    else:
        assert lpb4(w, x) == pytest.approx(reference.lpb4(w, x), abs=1e-6)


@pytest.fixture(scope="module")
def sample():
    rng = np.random.default_rng(0)
    x = rng.normal(size=300)
    return x, x + 0.1 * rng.normal(size=300), rng.normal(size=300)


def test_unconditional_test(sample):
    x, y, unrelated = sample
    pval, stat = FeatureSelectRCIT.rit(x, y)
    assert pval <= 1e-6 and stat > 0
    assert FeatureSelectRCIT.rit(x, unrelated)[0] > 0.05
    assert FeatureSelectRCIT.rit(x, unrelated) == FeatureSelectRCIT.rit(x[:, None], unrelated)
    assert FeatureSelectRCIT.rcit(x, y, z=None, n_fourier2=3) == FeatureSelectRCIT.rit(x, y, n_fourier2=3)
    for degenerate in (np.ones(300), np.r_[np.nan, x[1:]]):
        assert FeatureSelectRCIT.rit(degenerate, y) == (1, 0)
        assert FeatureSelectRCIT.rcit(degenerate, y, z=unrelated[:, None]) == (1, 0)


def test_conditional_test(sample):
    x, y, unrelated = sample
    # Without a varying conditioning column: the unconditional test with 5 features per variable.
    for z in (np.zeros((300, 0)), np.ones((300, 2))):
        assert FeatureSelectRCIT.rcit(x, y, z=z, n_fourier2=3) == FeatureSelectRCIT.rit(x, y)
    z = np.c_[np.ones(300), unrelated]
    first = FeatureSelectRCIT.rcit(x, y, z=z, n_fourier=10)
    assert first == FeatureSelectRCIT.rcit(x, y, z=z[:, 1:], n_fourier=10)  # the constant column is dropped
    assert first[0] <= 1e-6
    # y depends on the conditioning column alone: given it, x tells nothing more.
    rng = np.random.default_rng(1)
    target = unrelated + 0.1 * rng.normal(size=300)
    assert FeatureSelectRCIT.rcit(x, target, z=unrelated[:, None])[0] > 0.01


def test_no_positive_eigenvalue_gives_p_value_one(monkeypatch):
    def failing(*args):
        raise AssertionError("no approximation is consulted without weights")

    monkeypatch.setattr(rcit_module, "lpb4", failing)
    monkeypatch.setattr(rcit_module, "hbe", failing)
    zeros = np.zeros((10, 2))
    assert rcit_module._p_value(zeros, zeros, 0.0) == 1.0


def test_normalize_and_fourier_features():
    x = np.c_[np.arange(6.0), np.full(6, 4.0)]
    before = x.copy()
    out = FeatureSelectRCIT.normalize(x)
    np.testing.assert_array_equal(out[:, 1], 0)
    np.testing.assert_allclose(out[:, 0].std(), 1)
    np.testing.assert_array_equal(x, before)

    features = FeatureSelectRCIT.random_fourier_features(x, n_fourier=7, sigma=0, random_state=3)
    assert features.shape == (6, 7) and np.all(np.abs(features) <= np.sqrt(2))
    np.testing.assert_array_equal(features, FeatureSelectRCIT.random_fourier_features(x, 7, 1, random_state=3))
    assert not np.array_equal(FeatureSelectRCIT.random_fourier_features(x, 7), FeatureSelectRCIT.random_fourier_features(x, 7))


def test_bandwidth_reads_the_first_500_rows():
    rng = np.random.default_rng(2)
    head = rng.normal(size=(500, 1))
    assert rcit_module._bandwidth(np.r_[head, 100 + rng.normal(size=(50, 1))]) == rcit_module._bandwidth(head)
    assert FeatureSelectRCIT(dataset="ds").key == "data_fs_rcit"


# --- the search ---------------------------------------------------------------------------------

class FakeTests:
    """Answers each test from a table keyed by (feature, conditioning features); logs every call."""

    def __init__(self, answers, default=(0.5, 0.0)):
        self.answers, self.default, self.calls = answers, default, []

    def __call__(self, x, y, z=None, n_fourier=25, n_fourier2=5, random_state=0):
        feature = int(x[0, 0])
        conditioning = tuple(int(v) for v in z[0]) if z is not None and z.shape[1] else ()
        self.calls.append((feature, conditioning))
        return self.answers.get((feature, conditioning), self.answers.get(feature, self.default))


@pytest.fixture
def fake(monkeypatch):
    def install(answers, default=(0.5, 0.0)):
        tests = FakeTests(answers, default)
        monkeypatch.setattr(FeatureSelectRCIT, "rcit", staticmethod(tests))
        return tests

    return install


X4 = np.tile(np.arange(4.0), (6, 1))  # row 0 names the columns
Y = np.zeros(6)


def test_forward_picks_the_largest_statistic_and_drops_independent_features(fake):
    tests = fake({
        (0, ()): (0.001, 5.0), (1, ()): (0.0001, 2.0), (2, ()): (0.01, 9.0), (3, ()): (0.2, 1.0),
        (0, (2,)): (0.5, 1.0), (1, (2,)): (0.001, 3.0),
    })
    selected, log = FeatureSelectRCIT.forward(x=X4, y=Y, selected=[], threshold=0.01)
    # 2 wins on the statistic (p equal to the threshold counts as dependent); 3 is never tested again.
    assert selected == [2, 1]
    assert [e["selected"] for e in log] == [[2], [2, 1]]
    np.testing.assert_array_equal(log[0]["p-value"], [0.001, 0.0001, 0.01, 0.2])
    np.testing.assert_array_equal(log[1]["statistic"], [1.0, 3.0, np.nan, np.nan])
    # The second pass tests the other dependent features only, largest statistic first.
    assert tests.calls[4:] == [(0, (2,)), (1, (2,))]


def test_forward_k_reruns_dropped_features_and_backward_removes_last_first(fake):
    tests = fake({
        (0, ()): (0.001, 5.0), (1, ()): (0.5, 0.0), (2, ()): (0.5, 0.0), (3, ()): (0.5, 0.0),
        (1, (0,)): (0.001, 4.0), (0, (1,)): (0.001, 1.0),
    })
    selected, log = FeatureSelectRCIT.fbedk(x=X4, y=Y, n_forwards=3, threshold=0.01)
    assert [e["selected"] for e in log] == [[0], [0, 1]]
    assert selected == [0, 1]
    # Backward: 1 (selected last) is tested first given 0, then 0 given 1.
    assert tests.calls[-2:] == [(1, (0,)), (0, (1,))]

    tests = fake({(0, ()): (0.001, 5.0), (1, ()): (0.002, 4.0), (1, (0,)): (0.001, 2.0), (0, (1,)): (0.5, 0.1)})
    selected, log = FeatureSelectRCIT.fbedk(x=X4, y=Y, n_forwards=1, threshold=0.01)
    assert selected == [1] and log[-1]["selected"] == [1]
    np.testing.assert_array_equal(log[-1]["p-value"], [0.5, np.nan, np.nan, np.nan])


@pytest.mark.parametrize("n_forwards", [0, 2])
def test_nothing_dependent_selects_nothing(fake, n_forwards):
    tests = fake({})
    assert FeatureSelectRCIT.fbedk(x=X4, y=Y, n_forwards=n_forwards) == ([], [])
    assert len(tests.calls) == (4 if n_forwards else 0)


def test_run_builds_the_selection_result():
    rng = np.random.default_rng(0)
    X = rng.normal(size=(200, 3))
    y = X[:, 1] + 0.2 * rng.normal(size=200)
    dataset = type("DS", (), {"name": "toy", "feature_names": ["a", "b", "c"],
                              "is_splitted": lambda self: True, "get_X_y_data": lambda self, dataset: (X, y, None)})()
    result = FeatureSelectRCIT(dataset).run(n_fourier=10)
    assert result.key == "data_fs_rcit" and result.data == "toy"
    assert result.inputs == {"dataset": "train", "threshold": 1e-06, "n_fourier": 10, "n_fourier2": 5,
                             "n_forwards": 2, "random_state": 0}
    assert result.value["selected"][0] == "b"
    assert list(result.table.index) == ["a", "b", "c"] and result.table.index.name == "Names"
    assert result.table.loc["b", 0] == "Selected" and result.table.columns.name == "Steps"
    assert result.options["title"]["text"] == "Feature Selection (RCIT)"

    # A constant target: every test gives (1, 0), nothing is selected.
    constant = type("DS", (), {"name": "toy", "feature_names": ["a", "b", "c"],
                               "is_splitted": lambda self: True,
                               "get_X_y_data": lambda self, dataset: (X, np.ones(200), None)})()
    empty = FeatureSelectRCIT(constant).run(n_fourier=10)
    assert empty.value == {"step_logs": [], "selected": []} and empty.options is None
    assert list(empty.table.index) == ["a", "b", "c"] and empty.table.shape == (3, 0)
