import numpy as np
import pytest
from sklearn.base import BaseEstimator, ClassifierMixin
from sklearn.linear_model import LinearRegression, LogisticRegression

from vantor.models.gaminet.interaction_screening import _measure_interactions as _measure
from vantor.models.gaminet.interaction_screening._measure_interactions import measure_interactions
from vantor.models.gaminet.interaction_screening._native import InteractionDetector, Native

ALL_PAIRS = [(i, j) for i in range(5) for j in range(i + 1, 5)]


@pytest.fixture(scope="module")
def planted():
    """Five features whose target holds the pairs (0, 1) and (2, 3)."""
    rng = np.random.default_rng(11)
    X = rng.normal(size=(400, 5))
    y = X[:, 0] * X[:, 1] + 0.5 * X[:, 2] * X[:, 3] + 0.1 * rng.normal(size=400)
    return X, y


@pytest.fixture(scope="module")
def ranked(planted):
    return measure_interactions(*planted)


def test_every_pair_is_measured_strongest_first(ranked):
    assert sorted(pair for pair, _ in ranked) == ALL_PAIRS
    strengths = [strength for _, strength in ranked]
    assert strengths == sorted(strengths, reverse=True)
    assert [pair for pair, _ in ranked[:2]] == [(0, 1), (2, 3)]
    assert all(isinstance(strength, float) and np.isfinite(strength) for strength in strengths)


@pytest.mark.parametrize("interactions, count", [(3, 3), (0, 10), (-2, 10)])
def test_an_integer_keeps_the_strongest(planted, ranked, interactions, count):
    assert measure_interactions(*planted, interactions=interactions) == ranked[:count]


def test_given_candidates_keep_their_form(planted, ranked):
    (pair, strength), = measure_interactions(*planted, interactions=[(2, 0)])
    assert pair == (2, 0) and strength == pytest.approx(dict(ranked)[(0, 2)], rel=1e-9)
    assert measure_interactions(*planted, interactions=[]) == []


def test_equal_strengths_put_the_greater_pair_first(planted):
    X, y = planted
    twin = X.copy()
    twin[:, 3] = twin[:, 2]
    order = [pair for pair, _ in measure_interactions(twin, y)]
    assert order.index((1, 3)) == order.index((1, 2)) - 1


def test_classification_with_initial_scores(planted):
    X, y = planted
    labels = (y > 0).astype(float)
    plain = measure_interactions(X, labels)
    assert plain[0][0] == (0, 1)
    model = LogisticRegression().fit(X, labels)
    on_model = measure_interactions(X, labels, init_score=model)
    on_scores = measure_interactions(X, labels, init_score=model.decision_function(X))
    assert [pair for pair, _ in on_model] == [pair for pair, _ in on_scores]
    np.testing.assert_allclose([s for _, s in on_model], [s for _, s in on_scores], rtol=1e-6)
    # Labels are mapped through the model's own classes.
    reversed_labels = np.where(labels > 0, "b", "a")
    named = LogisticRegression().fit(X, reversed_labels)
    assert len(measure_interactions(X, reversed_labels, init_score=named, interactions=[(0, 1)])) == 1


def test_three_classes_take_one_score_column_per_class(planted):
    X, y = planted
    labels = np.digitize(y, [-0.3, 0.3])
    assert len(measure_interactions(X, labels, init_score=np.zeros((400, 3)), interactions=[(0, 1)])) == 1
    # Integer targets beside one score per sample are read as a regression.
    assert len(measure_interactions(X, labels, init_score=np.zeros(400), interactions=[(0, 1)])) == 1


def test_weights_change_the_strengths(planted, ranked):
    X, y = planted
    weights = np.where(X[:, 0] > 0, 3.0, 1.0)
    weighted = measure_interactions(X, y, sample_weight=weights)
    assert sorted(pair for pair, _ in weighted) == ALL_PAIRS and weighted != ranked


@pytest.mark.parametrize(
    "kwargs, message",
    [
        ({"y": np.zeros((400, 2))}, "y must be 1 dimensional"),
        ({"y": []}, "y cannot have 0 samples"),
        ({"sample_weight": np.ones(9), "X": np.zeros((10, 5)), "y": np.arange(10.0)},
         "y has 10 samples and sample_weight has 9 samples"),
        ({"sample_weight": np.ones((400, 2))}, "sample_weight must be 1 dimensional"),
        ({"y": np.r_[np.zeros(200), np.ones(200)], "init_score": np.zeros((400, 2))},
         "diagreement between the number of classes in y and in the init_score shape"),
        ({"sample_weight": np.r_[0.0, np.ones(399)]}, "illegal sample_weight value of zero"),
        ({"objective": "rmse", "init_score": "classifier"},
         "objective is for regresion but the init_score is a classification model"),
        ({"objective": "log_loss", "init_score": "regressor"},
         "objective is for classification but the init_score is a regression model"),
        ({"objective": "rmse", "init_score": np.zeros((400, 3))},
         "objective is for regresion but the init_score is for a multiclass model"),
    ],
)
def test_refusals(planted, kwargs, message):
    X, y = planted
    arguments = {"X": X, "y": y, **kwargs}
    if isinstance(arguments.get("init_score"), str):
        labels = (y > 0).astype(int)
        model = LogisticRegression() if arguments["init_score"] == "classifier" else LinearRegression()
        arguments["init_score"] = model.fit(X, labels)
    with pytest.raises(ValueError) as info:
        measure_interactions(**arguments)
    assert str(info.value) == message


def test_one_class_runs_without_initial_scores(planted):
    X, _ = planted
    result = measure_interactions(X, np.ones(400, dtype=int), init_score=np.zeros(400), interactions=[(0, 1)])
    assert [pair for pair, _ in result] == [(0, 1)]


def test_native_failures_are_raised(planted):
    X, y = planted
    with pytest.raises(Exception, match="in CalcInteractionStrength$"):
        measure_interactions(X, y, interactions=[(0, 7)])


class _Labelled(ClassifierMixin, BaseEstimator):
    """A fitted two-class model whose classes are listed b before a."""

    classes_ = np.array(["b", "a"])

    def predict_proba(self, X):
        return np.full((len(X), 2), 0.5)


def test_targets_are_mapped_through_the_models_classes(planted, monkeypatch):
    X, _ = planted
    seen = {}
    real = _measure.bin_native_by_dimension

    def capture(**kwargs):
        seen.update(kwargs)
        return real(**kwargs)

    monkeypatch.setattr(_measure, "bin_native_by_dimension", capture)
    labels = np.where(X[:, 0] > 0, "a", "b")
    measure_interactions(X, labels, init_score=_Labelled(), interactions=[(0, 1)])
    assert seen["n_classes"] == 2
    np.testing.assert_array_equal(seen["y"], np.where(labels == "b", 0, 1))


def test_strengths_are_the_engines_on_the_same_bins(planted):
    """The layers around the engine change nothing: the same cuts and pairs give the same strengths."""
    X, y = planted
    native = Native.get_native_singleton()
    binned = []
    for k in range(5):
        cuts = native.cut_quantile(np.ascontiguousarray(X[:, k]), 1, 0, 29)
        binned.append((len(cuts) + 3, native.discretize(np.ascontiguousarray(X[:, k]), cuts)))
    sizes = native.measure_dataset_header(5, 0, 1) + native.measure_regression_target(y)
    sizes += sum(native.measure_feature(n_bins, False, False, False, bins) for n_bins, bins in binned)
    dataset = np.empty(sizes, dtype=np.ubyte)
    native.fill_dataset_header(5, 0, 1, dataset)
    for n_bins, bins in binned:
        native.fill_feature(n_bins, False, False, False, bins, dataset)
    native.fill_regression_target(y, dataset)
    scores = 0.3 * X[:, 0]
    with InteractionDetector(dataset, None, scores, False, "rmse", None) as detector:
        expected = {pair: detector.calc_interaction_strength(pair, Native.InteractionFlags_Pure, 1048576, 2)
                    for pair in ALL_PAIRS}
    assert dict(measure_interactions(X, y, init_score=scores)) == expected


# Strengths as the 0.4 library computes them, to 12 digits. Every release line bound must give
# them, in the same order: regression objectives to 1e-7 relative (0.7 picks its summing kernels
# by the processor's vector units: 3e-8 was seen on AVX-512), log loss to 5e-4 relative (0.7's
# approximate exponential is not 0.4's: 2e-4 was seen).
STRENGTHS_OF_THE_0_4_LIBRARY = {
    'rmse': [((0, 1), 0.925619385848), ((1, 3), 0.098878647615), ((0, 2), 0.0977522933955), ((2, 3), 0.0922827652046), ((1, 2), 0.0862280948799), ((0, 3), 0.0325923727645)],
    'rmse, weights and scores': [((0, 1), 0.963254747068), ((1, 3), 0.166865557697), ((0, 2), 0.13731385401), ((1, 2), 0.129711292933), ((2, 3), 0.106766721045), ((0, 3), 0.0305267272399)],
    'poisson': [((1, 2), 0.0535016852066), ((0, 1), 0.048906587135), ((0, 3), 0.0271857311136), ((2, 3), 0.0264359765577), ((0, 2), 0.0248259284332), ((1, 3), 0.0181457748911)],
    'two classes, scores': [((0, 2), 0.0596552488319), ((2, 3), 0.00962081846338), ((0, 3), 0.00571546593566), ((1, 3), 0.00473371181796), ((1, 2), 0.00356017162272), ((0, 1), 0.00336692212057)],
    'three classes': [((1, 3), 0.0534708597343), ((0, 2), 0.00667677706646), ((2, 3), 0.00615587974454), ((1, 2), 0.00374464418301), ((0, 3), 0.00239038935322), ((0, 1), 0.00196742508281)],
}


@pytest.fixture(scope="module")
def mixed():
    """Three continuous features and one nominal of four levels, and a noisy regression target."""
    rng = np.random.default_rng(11)
    X = rng.normal(size=(300, 4))
    X[:, 3] = rng.integers(0, 4, size=300)
    noise = rng.normal(scale=0.3, size=300)
    return X, X[:, 0] * X[:, 1] + 0.5 * X[:, 2] + noise, rng.uniform(0.5, 2, size=300)


@pytest.mark.parametrize("case", STRENGTHS_OF_THE_0_4_LIBRARY)
def test_every_bound_release_gives_the_strengths_of_the_0_4_library(mixed, case):
    X, y, weights = mixed
    arguments = {
        "rmse": dict(y=y),
        "rmse, weights and scores": dict(y=y, init_score=0.4 * X[:, 2], sample_weight=weights),
        "poisson": dict(y=np.abs(y), objective="poisson_deviance"),
        "two classes, scores": dict(y=(X[:, 0] * X[:, 2] + X[:, 3] / 3 > 0.2).astype(int), init_score=0.3 * X[:, 3]),
        "three classes": dict(y=np.digitize(X[:, 1] * X[:, 3], [-0.5, 0.5]), max_interaction_bins=8),
    }[case]
    found = measure_interactions(X, feature_types=["continuous"] * 3 + ["nominal"], **arguments)
    expected = STRENGTHS_OF_THE_0_4_LIBRARY[case]
    assert [pair for pair, _ in found] == [pair for pair, _ in expected]
    rtol = 5e-4 if "classes" in case else 1e-7
    np.testing.assert_allclose([s for _, s in found], [s for _, s in expected], rtol=rtol,
                               err_msg=f"{case} on the {Native.get_native_singleton().interface} interface")
