import numpy as np
import pytest

from vantor.testsuite.diagnose.robustness import RobustnessTest, feature_seed
from vantor.testsuite.utils.metric_utils import get_scorer_funcs


class Columns:
    """The two members of a data set that the perturbation engine reads."""

    def __init__(self, types):
        self.feature_names = [f"x{i}" for i in range(len(types))]
        self.feature_types = list(types)


TYPES = ["numerical", "numerical", "categorical", "mixed", "date"]


@pytest.fixture
def matrix():
    rng = np.random.default_rng(1)
    X = rng.normal(size=(40, 5))
    X[:, 1] = X[:, 0] * 1.0  # equal deviation to column 0
    X[:, 2] = rng.integers(0, 3, size=40)
    return X


@pytest.fixture
def engine():
    return RobustnessTest(dataset=Columns(TYPES), model=None)


class TestColumnOperations:
    def test_normal_noise_scales_with_the_level_and_keeps_missing_values(self, matrix):
        X = matrix.copy()
        X[3, 0] = np.nan
        noise = {level: RobustnessTest._perturb_normal(X=X.copy(), fidx=0, noise_level=level, random_state=5)[:, 0] - X[:, 0]
                 for level in (0.0, 0.1, 0.2)}
        assert np.isnan(noise[0.1][3])
        np.testing.assert_allclose(noise[0.2], 2 * noise[0.1])
        assert np.nansum(np.abs(noise[0.0])) == 0
        expected = np.random.default_rng(5).normal(0, 0.1 * np.nanstd(X[:, 0], ddof=1), size=(40, 1))[:, 0]
        np.testing.assert_allclose(np.delete(noise[0.1], 3), np.delete(expected, 3))

    def test_operations_change_the_given_array(self, matrix):
        for operation in (RobustnessTest._perturb_normal, RobustnessTest._perturb_quantile,
                          RobustnessTest._perturb_categorical):
            X = matrix.copy()
            assert operation(X=X, fidx=2, noise_level=0.5, random_state=0) is X

    @pytest.mark.parametrize("level", [0.0, 0.3, 1.0, 5.0])
    def test_quantile_moves_only_existing_values(self, matrix, level):
        X = matrix.copy()
        X[:5, 0] = X[0, 0]  # ties
        out = RobustnessTest._perturb_quantile(X=X.copy(), fidx=0, noise_level=level, random_state=2)[:, 0]
        assert set(out) <= set(X[:, 0])
        if level == 0:
            np.testing.assert_array_equal(np.sort(out), np.sort(X[:, 0]))
        else:
            assert not np.array_equal(out, X[:, 0])

    def test_quantile_follows_the_seeded_shuffle_and_shift(self):
        X = np.array([[3.0], [1.0], [2.0], [5.0], [4.0]])
        rng = np.random.default_rng(9)
        shuffle = np.arange(5)
        rng.shuffle(shuffle)
        q = np.zeros(5)
        q[np.argsort(X[shuffle, 0])] = np.arange(5) / 5
        index = np.round(np.clip(q + 0.6 * rng.uniform(-0.5, 0.5, 5), 0, 0.8) * 5).astype(int)
        expected = np.empty(5)
        expected[shuffle] = np.sort(X[:, 0])[index]
        out = RobustnessTest._perturb_quantile(X=X.copy(), fidx=0, noise_level=0.6, random_state=9)
        np.testing.assert_array_equal(out[:, 0], expected)

    @pytest.mark.parametrize("level, changed", [(0.0, 0), (1.0, 40), (3.0, 40)])
    def test_categorical_redraw(self, matrix, level, changed):
        X = matrix.copy()
        rng = np.random.default_rng(4)
        mask = rng.choice(2, 40, replace=True, p=[1 - min(level, 1), min(level, 1)])
        assert mask.sum() == changed
        donors = rng.choice(X[:, 2], changed, replace=True)
        out = RobustnessTest._perturb_categorical(X=X.copy(), fidx=2, noise_level=level, random_state=4)
        np.testing.assert_array_equal(out[mask == 1, 2], donors)
        np.testing.assert_array_equal(out[mask == 0, 2], X[mask == 0, 2])


    def test_missing_values_stay_missing_and_only_present_values_are_drawn(self):
        column = np.array([3.0, np.nan, 1.0, 2.0, np.nan, 5.0, 4.0, 6.0])
        for level in (0.5, 5.0):
            out = RobustnessTest._perturb_quantile(X=column[:, None].copy(), fidx=0, noise_level=level,
                                                   random_state=1)[:, 0]
            np.testing.assert_array_equal(np.isnan(out), np.isnan(column))
            assert set(out[~np.isnan(out)]) <= set(column[~np.isnan(column)])
        codes = np.array(["a", None, "b", np.nan, "a", "c"] * 5, dtype=object)[:, None]
        out = RobustnessTest._perturb_categorical(X=codes.copy(), fidx=0, noise_level=1.0, random_state=3)[:, 0]
        missing = np.array([value is None or value != value for value in codes[:, 0]])
        assert all(v is None or v != v for v in out[missing])
        assert set(out[~missing]) <= {"a", "b", "c"}
        mixed = np.array([[1.0, "a"], [np.nan, "b"], [3.0, "a"], [4.0, None]], dtype=object)
        out = RobustnessTest._perturb_normal(X=mixed.copy(), fidx=0, noise_level=0.1, random_state=0)
        assert np.isnan(out[1, 0]) and not np.array_equal(out[[0, 2, 3], 0], mixed[[0, 2, 3], 0])


class TestDispatchAndRepeats:
    def test_types_and_methods(self, engine, matrix):
        names = ["x0", "x1", "x2", "x3", "x4"]
        out = engine._perturb(X=matrix, perturb_features=names, perturb_method="normal", noise_level=0.5)
        # Columns 0 and 1 have equal deviations but draw apart, each from its own seeded generator.
        for fidx in (0, 1):
            expected = np.random.default_rng(feature_seed(0, fidx)).normal(
                0, 0.5 * np.std(matrix[:, fidx], ddof=1), size=40)
            np.testing.assert_allclose(out[:, fidx] - matrix[:, fidx], expected)
        noise = out[:, :2] - matrix[:, :2]
        assert abs(np.corrcoef(noise.T)[0, 1]) < 0.5
        np.testing.assert_array_equal(out[:, 3:], matrix[:, 3:])
        unknown = engine._perturb(X=matrix, perturb_features=names, perturb_method="other", noise_level=0.5)
        np.testing.assert_array_equal(unknown[:, [0, 1, 3, 4]], matrix[:, [0, 1, 3, 4]])
        assert not np.array_equal(unknown[:, 2], matrix[:, 2])
        with pytest.raises(ValueError):
            engine._perturb(X=matrix, perturb_features=["nope"], perturb_method="normal", noise_level=0.1)

    def test_integer_matrix_keeps_gaussian_noise(self, engine):
        X = np.arange(80).reshape(40, 2) * 3
        out = engine._perturb(X=X, perturb_features=["x0"], perturb_method="normal", noise_level=0.1)
        assert out.dtype == np.float64 and not np.allclose(out[:, 0], np.round(out[:, 0]))
        assert X.dtype.kind == "i"

    def test_repeats_use_consecutive_seeds_and_leave_x(self, engine, matrix):
        before = matrix.copy()
        f = lambda X: X.sum(axis=1)  # noqa: E731
        P = engine._repeat_perturb_pred(X=matrix, predict_func=f, n_repeats=3, random_state=7)
        assert P.shape == (40, 3)
        for i in range(3):
            once = engine._perturb(X=matrix, perturb_features=engine.dataset.feature_names, perturb_method="normal",
                                   noise_level=0.1, random_state=7 + i)
            np.testing.assert_array_equal(P[:, i], f(once))
        np.testing.assert_array_equal(matrix, before)
        single = engine._repeat_perturb_pred(X=matrix, predict_func=f, n_repeats=2, perturb_features="x0")
        listed = engine._repeat_perturb_pred(X=matrix, predict_func=f, n_repeats=2, perturb_features=["x0"])
        np.testing.assert_array_equal(single, listed)
        twice = engine._repeat_perturb_pred(X=matrix, predict_func=f, n_repeats=1, perturb_features=["x0", "x0"])
        # Both passes draw the same normals, the second scaled by the perturbed column's deviation.
        ratio = (twice[:, 0] - f(matrix)) / (listed[:, 0] - f(matrix))
        assert ratio.min() > 1.9 and np.ptp(ratio) < 1e-9


@pytest.fixture(scope="module")
def result(housing, regressor):
    return RobustnessTest(housing, regressor).run(noise_levels=(0.1, 0.2))


class TestRun:
    def test_layout(self, result, housing, regressor):
        assert (result.key, result.data, result.model) == ("diagnose_robustness", "housing", "gbr")
        assert list(result.inputs) == ["dataset", "metric", "n_repeats", "perturb_features", "perturb_method",
                                       "noise_levels", "threshold", "random_state"]
        assert result.inputs["metric"] is None and result.inputs["noise_levels"] == (0.1, 0.2)
        table = result.table
        assert list(table.columns) == [0.0, 0.1, 0.2] and table.columns.name == "Noise Level"
        assert table.index.name == "Repeats" and list(table.index) == list(range(10))
        X, y, _ = housing.get_X_y_data("test")
        _, score, _ = get_scorer_funcs(regressor, "MSE")
        assert (table[0.0] == score(y=y, prediction=regressor.predict(X))).all()
        assert list(result.value) == [0.1, 0.2]
        entry = result.value[0.1]
        assert list(entry) == ["score", "data_info"]
        assert list(entry["score"]) == [f"Pred {i}" for i in range(10)]
        P = np.column_stack([entry["score"][f"Pred {i}"] for i in range(10)])
        assert table[0.1].tolist() == [score(y=y, prediction=P[:, i]) for i in range(10)]
        info = entry["data_info"]
        assert (info["name1"], info["name2"], len(info["sample_idx1"])) == ("Non-robust", "Remaining", 100)
        assert sorted(info["sample_idx1"] + info["sample_idx2"]) == list(range(1000))
        gap = np.abs(P - regressor.predict(X)[:, None]).mean(axis=1)
        assert gap[info["sample_idx1"]].min() >= gap[info["sample_idx2"]].max()
        assert result.options["title"]["text"] == "Perturbed Model Performance"

    def test_levels_and_features(self, housing, regressor):
        test = RobustnessTest(housing, regressor)
        res = test.run(noise_levels=1, n_repeats=2, threshold=1, perturb_features=[])
        assert list(res.value) == [1] and list(res.table.columns) == [0.0, 1.0]
        assert (res.table[1.0] == res.table[0.0]).all()
        assert res.value[1]["data_info"]["sample_idx2"] == []
        empty = test.run(noise_levels=[], n_repeats=2)
        assert empty.value == {} and list(empty.table.columns) == [0.0]
        with pytest.raises(ValueError):
            test.run(perturb_features=["MedInc", "nope"])
        with pytest.raises(ValueError, match="Invalid metric name encountered."):
            test.run(metric="nope")
        for method in ("gaussian", "Normal", "uniform"):
            with pytest.raises(ValueError, match=rf"Invalid perturb_method '{method}'; expected one of "
                                                 r"\['normal', 'quantile'\]"):
                test.run(perturb_method=method, n_repeats=1)


def test_one_hot_columns_are_redrawn_as_one_category():
    import pandas as pd

    from vantor.data.local_dataset import LocalDataSet
    from vantor.models import VtSKLearnRegressor
    from sklearn.linear_model import LinearRegression

    rng = np.random.default_rng(0)
    city = rng.choice(["a", "b", "c", "d"], size=300)
    frame = pd.DataFrame({"x": rng.normal(size=300), "city": city, "y": rng.normal(size=300)})
    ds = LocalDataSet(name="cities")
    ds.load_dataframe(frame)
    ds.set_target("y")
    ds.set_task_type("Regression")
    ds.set_feature_type("city", "categorical")
    ds.encode_categorical(["city"], method="onehot")
    ds.preprocess()
    ds.set_random_split(test_ratio=0.5, random_state=0)
    dummies = ["city_b", "city_c", "city_d"]
    for name in dummies:
        ds.set_feature_type(name, "categorical")
    model = VtSKLearnRegressor(LinearRegression()).fit(*ds.get_X_y_data("train")[:2])
    test = RobustnessTest(ds, model)
    X = ds.get_X_y_data("test")[0]
    X = np.asarray(X, dtype=np.float64)
    columns = [list(ds.feature_names).index(name) for name in dummies]
    out = test._perturb(X=X, perturb_features=["city_c"], perturb_method="normal", noise_level=0.5, random_state=3)
    rows = out[:, columns]
    # Every row sits in one city (at most one dummy set), some rows moved, the other columns not.
    assert rows.sum(axis=1).max() == 1 and not np.array_equal(rows, X[:, columns])
    np.testing.assert_array_equal(np.delete(out, columns, axis=1), np.delete(X, columns, axis=1))

    def test_classification_label_flips(self, credit, classifier):
        res = RobustnessTest(credit, classifier).run(metric="ACC", n_repeats=4, noise_levels=0.5,
                                                     perturb_features="SEX", threshold=0.0)
        P = np.column_stack([res.value[0.5]["score"][f"Pred {i}"] for i in range(4)])
        assert set(np.unique(P)) <= {0, 1}
        assert res.value[0.5]["data_info"]["sample_idx1"] == []
