import numpy as np
import pandas as pd
import pytest

from lumeplot.calculation.sampler import RandomSampler, RosenblattSubsampler, Sampler


def rows(n):
    return np.arange(n).reshape(-1, 1)


def scatter_sampler():
    return Sampler(0.1, sample_max=500, bins=50, sample_method="rosenblatt")


@pytest.mark.parametrize(
    "n, kept, first",
    [
        (600, 50, [6, 18, 30]),
        (1000, 100, [5, 15, 25]),
        (1001, 100, [5, 15, 25]),
        (5000, 500, [5, 15, 25]),
        (10000, 500, [10, 30, 50]),
    ],
)
def test_rosenblatt_keeps_block_centres_of_each_stratum(n, kept, first):
    out = scatter_sampler().sample(rows(n))
    assert out.shape == (kept, 1)
    assert out[:3, 0].tolist() == first
    assert np.all(np.diff(out[:, 0]) > 0)


def test_rosenblatt_same_call_twice_gives_same_rows():
    a = scatter_sampler().sample(rows(1000))
    b = scatter_sampler().sample(rows(1000))
    np.testing.assert_array_equal(a, b)


@pytest.mark.parametrize("n, sample_min, kept", [(2500, 100, 240), (50000, 100, 2000), (2001, 500, 200)])
def test_rosenblatt_default_settings_ignore_sample_min(n, sample_min, kept):
    sampler = Sampler(0.1, sample_min=sample_min, sample_method="rosenblatt")
    assert len(sampler.sample(rows(n))) == kept


def test_rosenblatt_returns_input_untouched_when_nothing_to_thin():
    sampler = RosenblattSubsampler(0.1, sample_max=500, bins=50)
    small = rows(500)
    assert sampler.sample(small) is small
    assert sampler.sample_idx is None
    sampler.sample(rows(1000))
    remembered = sampler.sample_idx
    assert sampler.sample(small) is small
    assert sampler.sample_idx is remembered
    few_rows = rows(40)
    assert RosenblattSubsampler(0.1, sample_max=5, bins=50).sample(few_rows) is few_rows
    for other in ([1, 2, 3] * 400, pd.Series(np.arange(1200))):
        assert sampler.sample(other) is other


def test_rosenblatt_one_dimensional_input_comes_back_one_dimensional():
    out = scatter_sampler().sample(np.arange(1000))
    assert out.shape == (100,)
    assert out[:3].tolist() == [5, 15, 25]


def test_rosenblatt_orders_by_stratum_then_second_column():
    rng = np.random.default_rng(1)
    data = rng.normal(size=(1000, 2))
    sampler = RosenblattSubsampler(0.1, sample_max=500, bins=50)
    out = sampler.sample(data)
    assert out.shape == (100, 2)
    # Pairs of one stratum: ascending in the second column; strata ascend in the first.
    pairs = out.reshape(50, 2, 2)
    assert np.all(pairs[:, 0, 1] <= pairs[:, 1, 1])
    assert np.all(pairs[:-1, :, 0].max(axis=1) <= pairs[1:, :, 0].min(axis=1))
    assert sorted(sampler.sample_idx.tolist()) != sampler.sample_idx.tolist()
    np.testing.assert_array_equal(out, data[sampler.sample_idx])


def test_rosenblatt_remembers_rows_per_shape():
    sampler = RosenblattSubsampler(0.1, sample_max=500, bins=50)
    first = sampler.sample(rows(1000))
    reused = sampler.sample(rows(1000)[::-1].copy())
    np.testing.assert_array_equal(reused[:, 0], 999 - first[:, 0])
    assert sampler.shape == (1000, 1)
    assert len(sampler.sample(rows(5000))) == 500
    assert sampler.shape == (5000, 1)


def test_rosenblatt_failure_remembers_nothing():
    sampler = RosenblattSubsampler(0.1, sample_max=500, bins=50)
    with pytest.raises(IndexError):
        sampler.sample(np.zeros((1000, 2)), idx1=0, idx2=5)
    assert sampler.sample_idx is None and sampler.shape is None


def test_rosenblatt_short_strata_spread_their_picks():
    # Ratio 0.9 over 10 strata of 100 rows keeps 50 per stratum, fewer than two rows per pick.
    sampler = RosenblattSubsampler(0.9, sample_max=500, bins=10)
    out = sampler.sample(rows(1000))
    assert len(out) == 500
    assert len(np.unique(out)) == 500


@pytest.mark.parametrize(
    "n, sample_min, sample_max, size",
    [(300, 100, 500, 100), (10000, 100, 500, 500), (50, 100, 500, 50), (80, 50, 50, 50), (5000, 50, 50, 50)],
)
def test_random_sample_size(n, sample_min, sample_max, size):
    out = Sampler(0.1, sample_min=sample_min, sample_max=sample_max).sample(rows(n))
    assert out.shape == (size, 1)
    assert len(np.unique(out)) == size


def test_random_draw_is_seeded_locally_and_leaves_global_generator_alone():
    np.random.seed(123)
    expected_next = np.random.random()
    np.random.seed(123)
    a = RandomSampler(0.1, random_state=0).sample(rows(50))
    assert np.random.random() == expected_next
    b = RandomSampler(0.1, random_state=0).sample(rows(50))
    np.testing.assert_array_equal(a, b)
    # Every row once, in the seeded order rather than input order.
    assert sorted(a[:, 0].tolist()) == list(range(50))
    assert a[:, 0].tolist() != list(range(50))
    # The rows a process-wide seed of the same value would draw.
    np.random.seed(0)
    np.testing.assert_array_equal(a[:, 0], np.random.choice(list(range(50)), 50, replace=False))
    assert RandomSampler(0.1, random_state=1).sample(rows(50)).tolist() != a.tolist()


@pytest.mark.parametrize("data", [np.arange(300), np.empty((0, 1))])
def test_random_sampler_passes_numpy_errors(data):
    with pytest.raises((IndexError, ValueError)):
        RandomSampler(0.1).sample(data)


def test_unknown_method_builds_and_fails_on_sample():
    sampler = Sampler(0.1, sample_method="other")
    assert not hasattr(sampler, "_obj")
    with pytest.raises(ValueError, match="^Unsupported sample_method$"):
        sampler.sample(rows(10))
