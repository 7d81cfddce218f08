from contextlib import nullcontext

import numpy as np
import pandas as pd
import pytest

from vantor.testsuite.utils.amif._arf import arf
from vantor.testsuite.utils.amif.arf_scorer import ARFScorer

MAX_SCORE = 27.631021115928547
# Forests of a few trees leave some rows without out-of-bag votes; the tests keep them small.
pytestmark = [pytest.mark.pandas3, pytest.mark.filterwarnings("ignore:Some inputs do not have OOB scores")]


@pytest.fixture(scope="module")
def frame():
    rng = np.random.default_rng(0)
    n = 200
    a = rng.normal(size=n)
    return pd.DataFrame({
        "a": a,
        "b": a + rng.normal(scale=0.05, size=n),  # strongly tied to a: the first forest tells them apart
        "city": rng.choice(["north", "south", "east"], size=n),
        "band": pd.Categorical(rng.choice(["lo", "hi"], size=n), categories=["lo", "hi"]),
    })


@pytest.fixture(scope="module")
def fitted(frame):
    return ARFScorer(num_trees=10, random_state=0).fit(frame)


def test_scores_are_reproducible_and_bounded(fitted, frame):
    scores = fitted.score_dataframe(frame)
    again = ARFScorer(num_trees=10, random_state=0).fit(frame).score_dataframe(frame)
    assert np.array_equal(scores, again)
    assert scores.shape == (len(frame),) and scores.dtype == np.float64
    assert (scores >= 0).all() and (scores <= MAX_SCORE).all()
    # The fit rows: mean over the trees of -ln(rows in the leaf / n), never the 1e-12 case.
    X = fitted.model_.x_real.values
    expected = np.zeros(len(X))
    for tree in fitted.model_.clf.estimators_:
        ids, inv, counts = np.unique(tree.apply(X), return_inverse=True, return_counts=True)
        expected += -np.log(counts / len(X))[inv]
    np.testing.assert_allclose(scores, expected / len(fitted.model_.clf.estimators_), rtol=0, atol=1e-12)
    assert scores.max() <= np.log(len(frame))


@pytest.mark.parametrize("band, code", [
    (pd.Categorical(["mid"], categories=["mid", "lo", "hi"]), -1),  # a category the fit did not see
    (pd.Categorical(["hi"], categories=["hi", "lo"]), 1),  # the fit's code, whatever the order here
    (["lo"], 0),  # text, not categorical
])
def test_unseen_category_is_scored(fitted, frame, band, code):
    # Codes by the fit's levels, an unseen value missing, without pandas' deprecation of
    # building such a categorical (pandas 3).
    import warnings

    row = frame.head(1).assign(city="west", band=band)
    with warnings.catch_warnings():
        warnings.simplefilter("error", DeprecationWarning)
        encoded = fitted._encode_like_arf(row)
        assert np.isfinite(fitted.score_dataframe(row)).all()
    assert encoded[0, 2] == -1 and encoded[0, 3] == code


def test_refit_rebuilds_the_same_table_mapping(frame):
    scorer = ARFScorer(num_trees=6, random_state=0).fit(frame)
    tables = scorer.leaf_probs_
    scorer.num_trees = 3
    scorer.fit(frame)
    assert scorer.leaf_probs_ is tables and sorted(tables) == [0, 1, 2]
    assert all(sum(t.values()) == pytest.approx(1.0) for t in tables.values())


def test_arrays_fit_and_score_with_default_labels():
    X = np.random.default_rng(1).normal(size=(60, 3))
    scores = ARFScorer(num_trees=5).fit(X).score_dataframe(X)
    assert scores.shape == (60,)


def test_scoring_is_refused_before_a_fit(frame):
    with pytest.raises(RuntimeError, match="Fit ARFScorer before scoring."):
        ARFScorer().score_dataframe(frame)


def test_forest_encodes_fit_rows_as_the_scorer_encodes_new_ones(fitted, frame):
    model = fitted.model_
    assert model.object_cols.to_dict() == {"a": False, "b": False, "city": True, "band": False}
    assert model.factor_cols.to_dict() == {"a": False, "b": False, "city": True, "band": True}
    assert model.levels == {"city": ["east", "north", "south"], "band": ["lo", "hi"]}
    assert np.array_equal(model.x_real.values, fitted._encode_like_arf(frame))
    rows, leaves = model.fit_leaves  # the leaves the scorer reads for its fit rows
    assert np.array_equal(rows, model.x_real.values) and np.array_equal(leaves, model.clf.apply(rows))
    assert model.clf.n_estimators == 10 and model.clf.min_samples_leaf == 5


@pytest.mark.parametrize("settings", [
    {"max_iters": 0},
    {"max_iters": 3, "early_stop": False, "delta": -1.0},  # never converges: every round runs
    {"max_iters": 3, "early_stop": True},
])
def test_training_rounds_stop_as_told(frame, settings):
    model = arf(x=frame, num_trees=8, min_node_size=5, verbose=False, random_state=3,
                **{"delta": 0, "early_stop": True, **settings})
    acc = model.acc
    assert acc[0] > 0.5  # permuted columns break the tie between a and b
    if settings["max_iters"] == 0 or settings.get("delta") == -1.0:
        assert len(acc) == settings["max_iters"] + 1
    else:
        stopped = acc[-1] <= 0.5 or (len(acc) > 1 and acc[-1] >= acc[-2]) or len(acc) == 4
        assert stopped and all(x > 0.5 for x in acc[:-1])
        assert all(later < earlier for earlier, later in zip(acc[:-2], acc[1:-1]))
    again = arf(x=frame, num_trees=8, min_node_size=5, verbose=False, random_state=3,
                **{"delta": 0, "early_stop": True, **settings})
    assert again.acc == acc


def test_leaf_draws_come_from_the_real_rows_of_one_leaf(frame):
    model = arf(x=frame, num_trees=4, max_iters=0, min_node_size=5, random_state=0)
    real = model.x_real.to_numpy(dtype=float)
    drawn = model._leaf_draws(real, np.random.default_rng(0))
    assert drawn.shape == real.shape
    for j in range(real.shape[1]):
        assert np.isin(drawn[:, j], real[:, j]).all()


def test_the_forests_on_the_settings_threads_score_as_on_one(frame, monkeypatch):
    # The adversarial forests take the setting's threads; their rounds and scores are the same
    # on any count.
    from sklearn.ensemble import RandomForestClassifier

    import vantor.testsuite.utils.amif._arf as arf_module

    jobs, scores = [], {}
    made = arf_module.RandomForestClassifier

    def noted(**settings):
        jobs.append(settings["n_jobs"])
        return made(**settings)

    monkeypatch.setattr(arf_module, "RandomForestClassifier", noted)
    for threads in ("1", "2"):
        monkeypatch.setenv("VANTOR_NUM_THREADS", threads)
        scorer = ARFScorer(num_trees=10, random_state=0).fit(frame)
        scores[threads] = (scorer.model_.acc, scorer.score_dataframe(frame))
    assert set(jobs) == {1, 2} and made is RandomForestClassifier
    assert scores["1"][0] == scores["2"][0] and np.array_equal(scores["1"][1], scores["2"][1])


@pytest.mark.parametrize("labels, trees", [
    (np.array([0, 1]), 30),
    (np.array(["lo", "mid", "hi"]), 12),  # labels of any kind, coded in the forest's class order
    (np.array([0, 1]), 3),  # rows that every tree drew: no vote, counted as scikit-learn counts them
])
def test_out_of_bag_score_is_scikit_learns(labels, trees):
    from sklearn.ensemble import RandomForestClassifier

    from vantor.testsuite.utils.amif._arf import _out_of_bag_accuracy, _out_of_bag_shares
    from vantor.testsuite.utils.amif._leaf_tables import forest_leaves

    rng = np.random.default_rng(len(labels) + trees)
    X = rng.normal(size=(700, 3))
    y = labels[(X[:, 0] + rng.normal(size=700) > 0).astype(int) + (len(labels) > 2) * (X[:, 1] > 0.5)]
    settings = dict(n_estimators=trees, min_samples_leaf=5, random_state=0)
    theirs = RandomForestClassifier(oob_score=True, **settings).fit(X, y)
    ours = RandomForestClassifier(**settings).fit(X, y)
    leaves = forest_leaves(ours, X)
    with pytest.warns(UserWarning, match="Some inputs do not have OOB scores") if trees < 5 else nullcontext():
        assert np.array_equal(_out_of_bag_shares(ours, leaves), theirs.oob_decision_function_)
    assert _out_of_bag_accuracy(ours, leaves, y) == theirs.oob_score_
