import numpy as np
import pandas as pd
import pytest

from vantor.testsuite.utils.amif.carf import CARF, ModeNormalizer

pytestmark = pytest.mark.pandas3


@pytest.fixture(scope="module")
def frame():
    rng = np.random.default_rng(0)
    n = 300
    a = rng.normal(size=n)
    return pd.DataFrame({
        "a": a,
        "b": a * 2 + rng.normal(scale=0.1, size=n),
        "colour": rng.choice(["red", "blue", "rare"], size=n, p=[0.6, 0.39, 0.01]),
        "const": np.full(n, 5.0),
        "level": rng.integers(0, 3, size=n),
    })


@pytest.fixture(scope="module")
def fitted(frame):
    return CARF(n_estimators=15, min_samples_leaf=5).fit(frame)


def _reference_scores(carf, X):
    """Mean over the trees of -ln(share of the real rows in the row's leaf), from the leaf tables."""
    scores = np.zeros(len(X))
    for b, tree in enumerate(carf.disc_.estimators_):
        leaves = tree.apply(X)
        scores += [-np.log(max(carf.leaf_probs_[b].get(int(leaf), 1e-12), 1e-12)) for leaf in leaves]
    return scores / len(carf.disc_.estimators_)


def test_scores_of_the_fit_frame(fitted, frame):
    scores = fitted.score_dataframe(frame)
    assert scores.shape == (len(frame),) and scores.dtype == np.float64
    assert scores.min() >= 0 and scores.max() <= np.log(len(frame))
    X, _ = fitted._encode(frame)
    np.testing.assert_allclose(scores, _reference_scores(fitted, X), rtol=0, atol=1e-12)
    assert len(fitted.leaf_probs_) == 15
    assert all(sum(t.values()) == pytest.approx(1.0) for t in fitted.leaf_probs_.values())
    # Columns are looked up by name.
    np.testing.assert_array_equal(fitted.score_dataframe(frame[frame.columns[::-1]]), scores)


def test_rounds_and_history(fitted):
    history = fitted.metric_history
    assert 1 <= len(history) <= 4
    assert [h["round"] for h in history] == list(range(len(history)))
    assert all(set(h) == {"round", "auc"} and isinstance(h["auc"], float) for h in history)
    assert len(history) == 4 or history[-1]["auc"] <= 0.52


def test_encoding_layout(fitted, frame):
    assert fitted.cat_cols == ["colour", "level"] and fitted.cont_cols == ["a", "b", "const"]
    X, meta = fitted._encode(frame)
    assert X.shape == (len(frame), 2 + 2 * 3)
    assert set(np.unique(X[:, 0])) == {0.0, 1.0, 2.0}   # sorted texts: blue, rare, red
    assert set(np.unique(X[:, 2])) <= {0.0, 1.0, 2.0}   # mode index of "a"
    const = fitted.mode_norms["const"]
    assert const.gmm is None and const.mu_ == 5.0 and const.sigma_ == 1e-06
    assert not X[:, 6:8].any()                          # the constant column is (0, 0)
    assert np.array_equal(meta["a"][0], X[:, 2])
    unseen = frame.head(2).assign(colour="violet")
    assert (fitted._encode(unseen)[0][:, 0] == -1).all()


def test_baseline_sample_repeats_and_keeps_marginals(fitted, frame):
    first = fitted._baseline_sample(frame, 2000)
    pd.testing.assert_frame_equal(first, fitted._baseline_sample(frame, 2000))
    assert list(first.columns) == ["colour", "level", "a", "b", "const"]
    assert set(first["colour"]) <= {"red", "blue", "rare"}
    assert first["colour"].value_counts(normalize=True)["red"] == pytest.approx(0.6, abs=0.05)
    assert abs(np.corrcoef(first["a"], first["b"])[0, 1]) < 0.1  # dependence between columns lost
    assert first["const"].mean() == pytest.approx(5.0) and first["const"].std() < 1e-5


def test_temperature_flattens_categories(frame):
    carf = CARF(temperature=2.0)
    carf._fit_encoders(frame)
    drawn = carf._baseline_sample(frame, 20000)["colour"].value_counts(normalize=True)
    freq = frame["colour"].value_counts(normalize=True)
    expected = np.sqrt(freq) / np.sqrt(freq).sum()
    assert drawn["rare"] == pytest.approx(expected["rare"], abs=0.01)
    carf.temperature = 0.0
    with pytest.raises(ZeroDivisionError):
        carf._baseline_sample(frame, 3)


@pytest.mark.parametrize("values, degenerate", [([0.0, 1.0] * 10, True), (np.linspace(0, 1, 30), False)])
def test_mode_normalizer(values, degenerate):
    mn = ModeNormalizer(random_state=0).fit(values)
    beta, alpha = mn.encode(values)
    assert (mn.gmm is None) is degenerate
    assert beta.min() >= 0 and beta.max() <= 2
    if degenerate:
        v = np.asarray(values)
        np.testing.assert_allclose(alpha, (v - v.mean()) / (v.std() + 1e-06))
    far_beta, far_alpha = mn.encode([1e6])
    assert abs(far_alpha[0]) > 1e3  # nothing is clipped


def test_scoring_is_refused_until_a_round_ran(frame):
    with pytest.raises(RuntimeError, match="Fit CARF before scoring."):
        CARF().score_dataframe(frame)
    with pytest.raises(RuntimeError, match="Fit CARF before scoring."):
        CARF(max_rounds=0).fit(frame).score_dataframe(frame)


def test_continuous_only_table_and_refit_with_fewer_trees():
    rng = np.random.default_rng(1)
    X = rng.normal(size=(100, 2))
    carf = CARF(n_estimators=6, min_samples_leaf=5, max_rounds=2).fit(X)
    assert carf.cat_cols == [] and carf.encoder is None and carf.cont_cols == ["x0", "x1"]
    tables = carf.leaf_probs_
    carf.n_estimators = 3
    carf.fit(X)
    assert carf.leaf_probs_ is tables and sorted(tables) == [0, 1, 2]


def test_a_missing_text_is_a_category_of_its_own(frame):
    # pandas 3 keeps a missing text missing through astype(str): counted and encoded, it must
    # still be the category its text names, as on pandas 2.
    missing = frame.assign(colour=frame["colour"].where(frame["colour"] != "rare", None))
    text = str(missing["colour"][(frame["colour"] == "rare").to_numpy()].iloc[0])  # "None", or "nan" on pandas 3
    spelled = frame.assign(colour=frame["colour"].where(frame["colour"] != "rare", text))
    scores = [CARF(n_estimators=5, min_samples_leaf=5).fit(rows).score_dataframe(rows) for rows in (missing, spelled)]
    assert np.isfinite(scores[0]).all()
    np.testing.assert_array_equal(*scores)
