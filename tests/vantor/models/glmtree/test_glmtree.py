"""GLM trees: node table and growth, routing and queries, the regressor's and the classifier's leaves."""

import warnings

import numpy as np
import pytest
from sklearn.exceptions import NotFittedError
from sklearn.linear_model import Lasso, LassoCV, LinearRegression, LogisticRegression, LogisticRegressionCV

from vantor import _native
from vantor.models.glmtree import glmtree as glmtree_module
from vantor.models.glmtree.glmtree import (VtGLMTreeClassifier, VtGLMTreeRegressor, column_average, fit_lasso,
                                           fit_logistic, logistic, plain_mean, two_column_proba, weighted_mean,
                                           xLinearRegression)

INTERNAL_KEYS = ["node_id", "parent_id", "depth", "feature", "impurity", "n_samples", "is_left", "is_leaf", "value",
                 "left_child_id", "right_child_id", "threshold"]
LEAF_KEYS = ["node_id", "parent_id", "depth", "feature", "impurity", "n_samples", "is_left", "is_leaf", "value",
             "predict_func", "estimator"]


@pytest.fixture(scope="module")
def curve():
    x = np.arange(400.0).reshape(-1, 1)
    return x, np.sin(x[:, 0] / 60.0)


@pytest.fixture(scope="module")
def three_columns():
    # Splits on every column: the sign of x0 picks the slope's column, x1 adds a step.
    rng = np.random.default_rng(3)
    X = rng.uniform(-1, 1, size=(600, 3))
    return X, np.where(X[:, 0] > 0, 2 * X[:, 1], -3 * X[:, 2]) + np.where(X[:, 1] > 0.3, 1.0, 0.0)


@pytest.fixture(scope="module")
def curve_tree(curve):
    return VtGLMTreeRegressor(max_depth=2, min_samples_leaf=20).fit(*curve)


@pytest.fixture(scope="module")
def labels():
    rng = np.random.default_rng(0)
    X = rng.normal(size=(400, 3))
    y = (X[:, 0] + 0.8 * X[:, 1] ** 2 + 0.5 * rng.normal(size=400) > 0.6).astype(int)
    return X, y


class TestNodeTable:
    def test_ids_follow_right_first_preorder(self, curve_tree):
        tree = curve_tree.tree_
        assert list(tree) == [1, 2, 3, 4, 5, 6, 7] and curve_tree.node_count_ == 7
        relations = {k: (r["parent_id"], r["is_left"], r["depth"]) for k, r in tree.items()}
        assert relations == {1: (None, False, 0), 2: (1, False, 1), 3: (2, False, 2), 4: (2, True, 2),
                             5: (1, True, 1), 6: (5, False, 2), 7: (5, True, 2)}
        assert curve_tree.leaf_idx_list_ == [3, 4, 6, 7] and list(curve_tree.leaf_estimators_) == [3, 4, 6, 7]
        assert (tree[1]["left_child_id"], tree[1]["right_child_id"]) == (5, 2)
        assert [list(tree[k]) for k in (1, 3)] == [INTERNAL_KEYS, LEAF_KEYS]
        assert tree[5]["threshold"] < tree[1]["threshold"] < tree[2]["threshold"]
        assert tree[1]["n_samples"] == 400 and tree[2]["n_samples"] + tree[5]["n_samples"] == 400
        for leaf in (3, 4, 6, 7):
            assert tree[leaf]["feature"] is None and tree[leaf]["estimator"] is curve_tree.leaf_estimators_[leaf]

    def test_routing_threshold_row_goes_left_and_nan_reaches_no_leaf(self, curve_tree):
        t = curve_tree.tree_[1]["threshold"]
        x = np.array([[t], [t + 1e-9], [np.nan]])
        path = curve_tree.decision_path(x)
        assert path[0, 4] == 1.0 and path[1, 1] == 1.0 and not path[2].any()
        assert curve_tree.get_raw_output(x)[2] == 0.0
        assert curve_tree.decision_path_indice(x, 1).tolist() == [0, 1]
        assert curve_tree.decision_path_indice(x, 5).tolist() == [0]
        leaf = curve_tree.tree_[6]["predict_func"]  # the left child's right leaf holds the threshold row
        expected = np.clip(t * leaf["coef"][0], leaf["min"], leaf["max"]) + np.ravel(leaf["intercept"])[0]
        assert curve_tree.get_raw_output(x[:1])[0] in (expected, pytest.approx(expected))

    def test_decision_path_marks_each_row_from_leaf_to_root(self, curve, curve_tree):
        path = curve_tree.decision_path(curve[0])
        assert path.shape == (400, 7) and (path[:, 0] == 1).all()
        assert (path[:, [2, 3, 5, 6]].sum(axis=1) == 1).all()
        assert (path[:, 1] == path[:, 2] + path[:, 3]).all()

    def test_custom_split_at_the_root(self, curve):
        model = VtGLMTreeRegressor(min_samples_leaf=20, split_custom={0: [199.0]}).fit(*curve)
        # below the root the point lies outside each side's values: no position, so leaves
        assert list(model.tree_) == [1, 2, 3] and model.tree_[1]["threshold"] == 199.5
        assert model.decision_rule(2) == ["199.5<f0"] and model.decision_rule(3) == ["f0<=199.5"]
        assert model.important_split_features_ == [0] and not hasattr(model, "split_features_")

    def test_refit_replaces_the_tree(self, curve, curve_tree):
        model = VtGLMTreeRegressor(max_depth=2, min_samples_leaf=20).fit(*curve)
        model.fit(curve[0][:30], curve[1][:30])
        assert list(model.tree_) == [1] and model.leaf_idx_list_ == [1] and model.node_count_ == 1


class TestGrowth:
    def test_stopping_rules_and_screening(self):
        rng = np.random.default_rng(1)
        X5 = rng.normal(size=(200, 5))
        y5 = X5[:, 3] * (X5[:, 0] > 0) + 0.1 * rng.normal(size=200)
        root_only = VtGLMTreeRegressor(max_depth=0, n_feature_search=10).fit(X5, y5)
        assert list(root_only.tree_) == [1] and root_only.leaf_idx_list_ == [1]
        assert isinstance(root_only.important_split_features_, np.ndarray)  # screening also at depth 0
        assert list(VtGLMTreeRegressor(min_samples_leaf=101).fit(X5, y5).tree_) == [1]
        screened = VtGLMTreeRegressor(n_feature_search=5, min_samples_leaf=20).fit(X5, y5)
        assert sorted(screened.important_split_features_.tolist()) == [0, 1, 2, 3, 4]
        assert screened.important_split_features_[0] == 0
        three = VtGLMTreeRegressor(n_feature_search=5).fit(X5[:, :3], y5)
        assert three.important_split_features_ is three.split_features_ == [0, 1, 2]
        custom = VtGLMTreeRegressor(split_custom={2: [0.0], 0: [0.0]}, min_samples_leaf=20).fit(X5, y5)
        assert custom.important_split_features_ == [2, 0] and custom.tree_[1]["feature"] == 0

    def test_the_growth_keeps_nothing_once_the_fit_is_over(self):
        # What a tree holds while it grows (the list of its training rows, the column orders,
        # the scans' decision) goes with the fit, in a plain fit and a booster's rounds alike;
        # the root's value is the mean of the training target.
        from vantor.models.glmtree import glmtree
        from vantor.models.glmtree.glmtreeboost import VtGLMTreeBoostRegressor

        rng = np.random.default_rng(2)
        X = rng.normal(size=(300, 4))
        y = X[:, 0] * (X[:, 1] > 0) + 0.1 * rng.normal(size=300)
        trees = [VtGLMTreeRegressor(max_depth=2, min_samples_leaf=30).fit(X, y),
                 VtGLMTreeClassifier(max_depth=2, min_samples_leaf=30).fit(X, (y > 0).astype(int))]
        trees += VtGLMTreeBoostRegressor(n_estimators=3, min_samples_leaf=30).fit(X, y).estimators_
        for tree in trees:
            assert not set(glmtree._GROWTH_STATE) & set(vars(tree))
            assert tree.tree_[1]["value"] == float(np.mean(tree.y_))
        assert trees[0].tree_[1]["value"] == float(np.mean(y))

    @pytest.mark.parametrize("n_columns", [2, 7])  # fewer columns than threads, and shares of unequal size
    def test_the_column_sort_shared_among_threads_is_one_sort(self, monkeypatch, n_columns):
        # Tied values (the order NumPy gives ties must stay its own) and NaN, which sorts last.
        rng = np.random.default_rng(4)
        table = np.round(rng.normal(size=(n_columns, 500)), 1)
        table[0, ::7] = np.nan
        monkeypatch.setenv("VANTOR_NUM_THREADS", "3")
        monkeypatch.setattr(glmtree_module, "SORT_CELLS_PER_THREAD", 1)
        orders = glmtree_module._row_orders(table)
        assert orders.dtype == np.int64
        assert orders.tobytes() == np.argsort(table, axis=1).astype(np.int64).tobytes()

    def test_the_column_sort_does_not_wait_for_a_busy_pool(self, monkeypatch):
        # The pool's thread held by other work: the calling thread sorts every share itself,
        # and returns before that work is let go (a timer lets it go at last, should it wait).
        import threading

        table = np.round(np.random.default_rng(5).normal(size=(6, 400)), 1)
        monkeypatch.setenv("VANTOR_NUM_THREADS", "2")
        monkeypatch.setattr(glmtree_module, "SORT_CELLS_PER_THREAD", 1)
        busy, let_go = threading.Event(), threading.Event()
        held = glmtree_module._leaf_pool(1).submit(lambda: (busy.set(), let_go.wait()))
        busy.wait()
        timer = threading.Timer(60, let_go.set)
        timer.start()
        try:
            orders = glmtree_module._row_orders(table)
            assert not let_go.is_set()
        finally:
            let_go.set()
            timer.cancel()
            held.result()
        assert orders.tobytes() == np.argsort(table, axis=1).astype(np.int64).tobytes()

    def test_a_failed_share_of_the_column_sort_reaches_the_caller(self, monkeypatch):
        sort = np.argsort

        def failing(rows, axis):
            if np.isnan(rows).any():
                raise MemoryError("no room for the share")
            return sort(rows, axis=axis)

        table = np.random.default_rng(5).normal(size=(4, 300))
        table[3, 5] = np.nan  # in the last share only
        monkeypatch.setenv("VANTOR_NUM_THREADS", "2")
        monkeypatch.setattr(glmtree_module, "SORT_CELLS_PER_THREAD", 1)
        monkeypatch.setattr(glmtree_module.np, "argsort", failing)
        with pytest.raises(MemoryError, match="no room"):
            glmtree_module._row_orders(table)

    @pytest.mark.parametrize("cls", [VtGLMTreeRegressor, VtGLMTreeClassifier])
    def test_every_node_holds_the_rows_its_thresholds_route_to_it(self, cls):
        # Screening puts the candidate features out of column order; ties in a coarse column.
        rng = np.random.default_rng(4)
        X = np.column_stack([rng.normal(size=(600, 3)), rng.integers(0, 5, 600)])
        y = np.where(X[:, 2] > 0, X[:, 1], -X[:, 0]) + 0.5 * X[:, 3] + 0.1 * rng.normal(size=600)
        model = cls(max_depth=3, min_samples_leaf=30, n_feature_search=3)
        # Every split kept, as the classifier's held-out check would not keep them all here: the
        # routing of a deep tree is the point.
        model.SPLIT_CHECK_FOLDS = 0
        model.fit(X, y if cls is VtGLMTreeRegressor else (y > 0).astype(int))
        assert list(model.important_split_features_) != sorted(model.important_split_features_)
        assert len(model.leaf_idx_list_) >= 4
        routed = model.decision_path(X).sum(axis=0)
        np.testing.assert_array_equal(routed, [model.tree_[k]["n_samples"] for k in model.tree_])

    @pytest.mark.parametrize("cls", [VtGLMTreeRegressor, VtGLMTreeClassifier])
    def test_the_tables_memory_layout_changes_no_node(self, cls):
        # The nodes below the root fit on their rows gathered from the table: a column-major
        # table, or one read through a column stride, gives the tree of the row-major copy, to
        # the bit (another layout of the gathered rows would take other BLAS kernels).
        rng = np.random.default_rng(6)
        wide = rng.normal(size=(700, 8))
        X = wide[:, ::2]
        y = np.where(X[:, 0] > 0, 2 * X[:, 1], -X[:, 2]) + 0.3 * rng.normal(size=700)
        y = y if cls is VtGLMTreeRegressor else (y > 0).astype(int)
        w = rng.uniform(0.5, 2.0, 700)

        def fitted(table):
            model = cls(max_depth=3, min_samples_leaf=40).fit(table, y, sample_weight=w)
            leaves = [(k, model.tree_[k]["predict_func"]["coef"].tobytes()) for k in model.leaf_idx_list_]
            return model.tree_.keys(), leaves, model.get_raw_output(X).tobytes()

        expected = fitted(np.ascontiguousarray(X))
        assert len(expected[1]) >= 3
        assert fitted(np.asfortranarray(X)) == expected
        assert fitted(X) == expected

    def test_a_feature_constant_in_a_node_does_not_stop_its_split(self):
        # The binary column is the sign of x1: constant below the root's split, while x1 still
        # has a kink on each side.
        rng = np.random.default_rng(2)
        x1 = rng.uniform(-1, 1, 400)
        y = np.abs(x1 - 0.5) + np.abs(x1 + 0.5) + 3 * np.abs(x1) + 0.02 * rng.normal(size=400)
        model = VtGLMTreeRegressor(max_depth=2, min_samples_leaf=30, n_feature_search=2).fit(
            np.column_stack([(x1 > 0).astype(float), x1]), y)
        splits = {k: (r["feature"], round(r["threshold"], 1)) for k, r in model.tree_.items() if not r["is_leaf"]}
        assert splits == {1: (0, 0.5), 2: (1, 0.5), 5: (1, -0.5)}

    def test_min_impurity_decrease_blocks_small_gains(self, curve):
        assert list(VtGLMTreeRegressor(min_impurity_decrease=10.0).fit(*curve).tree_) == [1]

    def test_seeds_numpy_and_rejects_unusable_penalties(self, curve):
        VtGLMTreeRegressor(max_depth=0, random_state=7).fit(*curve)
        assert np.random.randint(1 << 30) == np.random.RandomState(7).randint(1 << 30)
        for bad in [(0.1,), np.array([0.1, 1.0]), "0.1", [], [[0.1]], True]:
            # the declared limit refuses the wrong kinds by name, the penalty's own reading the rest
            with pytest.raises(ValueError, match=r"^The 'reg_lambda' parameter of VtGLMTreeRegressor must be|"
                                                 r"^reg_lambda must be None, a number, or a list"):
                VtGLMTreeRegressor(reg_lambda=bad).fit(*curve)


class TestQueries:
    @pytest.fixture
    def table(self):
        """A hand-made table: right at 0.25 on f3, left at 2.0 on f3, left at 1.5 on f3, left at 7 on f0."""
        model = VtGLMTreeRegressor()
        node = lambda i, parent, left, feature=None, t=None: {  # noqa: E731
            "node_id": i, "parent_id": parent, "is_left": left, "is_leaf": feature is None, "feature": feature,
            "threshold": t}
        model.tree_ = {1: node(1, None, False, 3, 0.25), 2: node(2, 1, False, 3, 2.0), 3: node(3, 2, True, 3, 1.5),
                       4: node(4, 3, True, 0, 7), 5: node(5, 4, True), 6: node(6, 1, True, 0, 1.23456),
                       7: node(7, 6, True)}
        return model

    def test_rules_keep_the_tightest_bounds_parent_feature_first(self, table):
        assert table.decision_rule(5) == ["f0<=7.0", "0.25<f3<=1.5"]
        assert table.decision_rule(3) == ["0.25<f3<=2.0"]
        assert table.decision_rule(7) == ["f0<=1.235", "f3<=0.25"]
        assert table.decision_rule(1) == []

    def test_leaf_bounds_act_before_the_intercept(self):
        model = VtGLMTreeRegressor()
        model.tree_ = {1: {"parent_id": None, "is_leaf": True,
                           "predict_func": {"coef": np.array([5.0]), "intercept": np.array([0.5]), "min": -1.0,
                                            "max": 2.0}}}
        model.leaf_idx_list_ = [1]
        assert model.get_raw_output(np.array([[1.0], [-0.1]])).tolist() == [2.5, 0.0]

    @pytest.mark.parametrize("data", ["curve", "three_columns"])
    @pytest.mark.parametrize("clip_predict", [False, True])
    def test_output_is_each_leafs_masked_rows_to_the_bit(self, request, data, clip_predict):
        # Each leaf's rows gathered by position give the values its boolean mask gives, bounds
        # or none; a row with NaN on a split feature reaches no leaf and keeps 0, also where
        # only a split below the root reads it (a copy of the first rows per column, NaN there).
        X, y = request.getfixturevalue(data)
        model = VtGLMTreeRegressor(max_depth=3, min_samples_leaf=20, clip_predict=clip_predict).fit(X, y)
        gaps = np.repeat(X[:5], X.shape[1], axis=0)
        gaps[np.arange(len(gaps)), np.repeat(np.arange(X.shape[1]), 5)] = np.nan
        rows = np.vstack([X, gaps, np.nan * X[:1]])
        expected = np.zeros(len(rows))
        for leaf_id in model.leaf_idx_list_:
            mask, _ = model._leaf_mask(rows, leaf_id)
            f = model.tree_[leaf_id]["predict_func"]
            expected[mask] = np.clip(rows[mask] @ f["coef"], f["min"], f["max"]) + np.ravel(f["intercept"])[0]
        splits = {node["feature"] for node in model.tree_.values() if not node["is_leaf"]}
        assert len(model.leaf_idx_list_) > 2 and expected[-1] == 0.0 and len(splits) == X.shape[1]
        assert model.get_raw_output(rows).tobytes() == expected.tobytes()

    def test_output_follows_an_overridden_leaf_mask(self, three_columns):
        # A subclass's own masks decide the rows of each leaf, not the routing they stand for.
        class FirstLeafOnly(VtGLMTreeRegressor):
            def _leaf_mask(self, x, leaf_id):
                mask, columns = super()._leaf_mask(x, leaf_id)
                return np.full_like(mask, leaf_id == self.leaf_idx_list_[0]), columns

        X, y = three_columns
        model = FirstLeafOnly(max_depth=2, min_samples_leaf=20).fit(X, y)
        f = model.tree_[model.leaf_idx_list_[0]]["predict_func"]
        assert model.get_raw_output(X).tobytes() == (X @ f["coef"] + np.ravel(f["intercept"])[0]).tobytes()

    def test_unfitted_models_refuse(self):
        for model, call in [(VtGLMTreeRegressor(), "predict"), (VtGLMTreeClassifier(), "predict_proba"),
                            (VtGLMTreeRegressor(), "decision_path")]:
            with pytest.raises(NotFittedError):
                getattr(model, call)(np.zeros((2, 1)))
        with pytest.raises(ValueError):
            VtGLMTreeRegressor().predict(np.zeros(3))


class _NumPyLeaves(VtGLMTreeRegressor):
    """The regressor with its leaves standardised and fitted step by step in NumPy."""

    def _compiled_leaf_applies(self, penalty, sample_indice):
        return False


class _LeavesOnInterpreterThreads(VtGLMTreeRegressor):
    """The regressor with its waiting leaves fitted one call each, on the interpreter's threads."""

    def _leaves_in_one_call(self, leaf_rows):
        return None


class TestRegressorLeaves:
    def test_defaults_and_leaf_models(self, curve):
        model = VtGLMTreeRegressor()
        assert type(model.base_estimator) is xLinearRegression and model.name == "VtGLMTreeRegressor"
        assert type(VtGLMTreeRegressor(simplified=False).base_estimator) is LinearRegression
        assert (model.n_feature_search, model.reg_lambda, model.simplified) == (10, 0.1, True)
        fitted = VtGLMTreeRegressor(max_depth=1, min_samples_leaf=30).fit(*curve)
        assert all(type(m) is Lasso and m.alpha == 0.1 for m in fitted.leaf_estimators_.values())
        cv = VtGLMTreeRegressor(max_depth=0, reg_lambda=[0.01, 0.1, 1.0]).fit(*curve).leaf_estimators_[1]
        assert type(cv) is LassoCV and list(cv.alphas) == [0.01, 0.1, 1.0] and cv.cv == 5

    @pytest.mark.parametrize("reg_lambda, kind, alpha", [(None, LinearRegression, None), (0, LinearRegression, None),
                                                         (1, Lasso, 1.0), ([0.5], Lasso, 0.5)])
    def test_penalty_forms(self, curve, reg_lambda, kind, alpha):
        model = VtGLMTreeRegressor(max_depth=0, reg_lambda=reg_lambda).fit(*curve)
        leaf = model.leaf_estimators_[1]
        assert type(leaf) is kind and (alpha is None or leaf.alpha == alpha)
        assert model.reg_lambda_ == ([0.0] if reg_lambda is None else reg_lambda)

    def test_leaf_predictor_matches_its_model_on_raw_rows(self):
        rng = np.random.default_rng(3)
        X = np.column_stack([rng.uniform(0, 10, 300), rng.normal(5, 3, 300), np.full(300, 2.0)])
        y = np.where(X[:, 0] > 5, X[:, 1], -X[:, 1]) + 0.1 * rng.normal(size=300)
        w = rng.uniform(0.5, 2.0, 300)
        model = VtGLMTreeRegressor(max_depth=1, min_samples_leaf=40, clip_predict=True).fit(X, y, sample_weight=w)
        for leaf_id in model.leaf_idx_list_:
            record = model.tree_[leaf_id]
            rows = model.decision_path_indice(X, leaf_id)
            leaf, estimator = record["predict_func"], record["estimator"]
            assert leaf["coef"] is estimator.coef_ and leaf["coef"][2] == 0.0
            linear = X[rows] @ leaf["coef"]
            np.testing.assert_allclose(estimator.predict(X[rows]), linear + leaf["intercept"])
            assert (leaf["min"], leaf["max"]) == (linear.min(), linear.max())
            sw = model.sample_weight_[rows]
            assert record["impurity"] == pytest.approx(np.sum(sw * (y[rows] - estimator.predict(X[rows])) ** 2)
                                                       / sw.sum())
        far = X[:1].copy()
        far[0, 1] = 1e6
        leaf = model.tree_[model.leaf_idx_list_[np.argmax(model.decision_path(far)[0, np.array(model.leaf_idx_list_) - 1])]]
        expected = (leaf["predict_func"]["max"] if leaf["predict_func"]["coef"][1] > 0
                    else leaf["predict_func"]["min"]) + leaf["predict_func"]["intercept"]
        assert model.predict(far)[0] == pytest.approx(expected)

    @pytest.mark.parametrize("case", ["plain", "weights", "constant and collinear columns", "strong penalty",
                                      "column screened out from the start", "iteration cap", "one row"])
    def test_compiled_lasso_fit_equals_the_library_fit(self, case):
        rng = np.random.default_rng(7)
        n, p = (1, 3) if case == "one row" else (120, 6)
        x = rng.normal(size=(n, p)) * np.linspace(0.5, 4.0, p)
        y = x @ rng.normal(size=p) + rng.normal(size=n)
        w = rng.uniform(0.2, 3.0, n) if case != "plain" else np.ones(n)
        # At alpha 3 the screening before the first sweep drops the first column, and the fit goes on.
        alpha, max_iter = {"strong penalty": (50.0, 1000), "column screened out from the start": (3.0, 1000),
                           "iteration cap": (1e-4, 3)}.get(case, (0.1, 1000))
        if case == "constant and collinear columns":
            x[:, 1] = 2.5
            x[:, 4] = 3 * x[:, 0] + 1e-9 * rng.normal(size=n)
        ours = fit_lasso(Lasso(alpha=alpha, precompute=False, max_iter=max_iter, random_state=0), x, y, w)
        library = Lasso(alpha=alpha, precompute=False, max_iter=max_iter, random_state=0).fit(x, y, sample_weight=w)
        assert ours.n_iter_ == library.n_iter_ and ours.n_features_in_ == p
        np.testing.assert_allclose(ours.coef_, library.coef_, rtol=1e-9, atol=1e-12)
        np.testing.assert_allclose([ours.intercept_, ours.dual_gap_], [library.intercept_, library.dual_gap_],
                                   rtol=1e-9, atol=1e-12)
        np.testing.assert_allclose(ours.predict(x), library.predict(x), rtol=1e-9, atol=1e-12)

    def test_compiled_lasso_fit_draws_from_a_shared_generator_as_the_library_does(self):
        rng = np.random.default_rng(8)
        x, y, w = rng.normal(size=(50, 3)), rng.normal(size=50), np.ones(50)
        states = []
        for fit in (lambda m: fit_lasso(m, x, y, w), lambda m: m.fit(x, y, sample_weight=w)):
            np.random.seed(3)
            fit(Lasso(alpha=0.1, precompute=False, random_state=None))
            states.append(np.random.random())
        assert states[0] == states[1]

    @pytest.mark.parametrize("weights", [False, True])
    def test_compiled_leaf_equals_the_numpy_leaf(self, weights):
        # The leaf fitted in one call of the compiled core beside the standardise-and-fit steps
        # in NumPy: the same standardisation and lasso bit for bit, the loss to rounding.
        rng = np.random.default_rng(9)
        X = np.column_stack([rng.uniform(0, 10, 400), rng.normal(5, 3, 400), np.full(400, 2.0), rng.normal(size=400)])
        y = np.where(X[:, 0] > 5, X[:, 1], -X[:, 1]) + X[:, 3] + 0.1 * rng.normal(size=400)
        w = rng.uniform(0.5, 2.0, 400) if weights else None
        compiled, numpy = [cls(max_depth=1, min_samples_leaf=40).fit(X, y, sample_weight=w)
                           for cls in (VtGLMTreeRegressor, _NumPyLeaves)]
        assert compiled.leaf_idx_list_ == numpy.leaf_idx_list_
        for leaf_id in compiled.leaf_idx_list_:
            ours, theirs = compiled.tree_[leaf_id], numpy.tree_[leaf_id]
            for key in ("coef", "intercept", "min", "max"):
                np.testing.assert_array_equal(ours["predict_func"][key], theirs["predict_func"][key])
            assert ours["estimator"].n_iter_ == theirs["estimator"].n_iter_
            assert ours["estimator"].dual_gap_ == theirs["estimator"].dual_gap_
            assert ours["impurity"] == pytest.approx(theirs["impurity"], rel=1e-12)
        np.testing.assert_array_equal(compiled.predict(X), numpy.predict(X))

    @pytest.mark.parametrize("cls, max_depth, calls", [(VtGLMTreeRegressor, 1, 1), (VtGLMTreeRegressor, 3, 1),
                                                        ("interpreter threads", 3, 0)])
    def test_leaves_fitted_side_by_side_equal_leaves_fitted_one_by_one(self, monkeypatch, cls, max_depth, calls):
        # With several threads the lasso leaves wait for the end of the growth and are fitted
        # together (in one compiled call, or on the interpreter's threads where a subclass fits
        # its leaves otherwise): the same node table, leaf models and their order as one by one.
        if cls == "interpreter threads":
            cls = _LeavesOnInterpreterThreads
        rng = np.random.default_rng(10)
        X = rng.normal(size=(603, 4))
        y = np.where(X[:, 0] > 0, X[:, 1], -X[:, 2]) + np.where(X[:, 3] > 0.5, 2.0, 0.0) + 0.1 * rng.normal(size=603)
        together_calls = []
        leaves = glmtree_module._native.glm_lasso_leaves
        monkeypatch.setattr(glmtree_module._native, "glm_lasso_leaves", lambda *args, **kwargs: together_calls.append(
            (len(args[3]), kwargs["n_threads"])) or leaves(*args, **kwargs))
        # Every thread takes a share of these few rows' leaves.
        monkeypatch.setattr(glmtree_module, "LEAF_CELLS_PER_THREAD", 1)
        trees = []
        for threads in ("1", "3"):
            monkeypatch.setenv("VANTOR_NUM_THREADS", threads)
            trees.append(cls(max_depth=max_depth, min_samples_leaf=40).fit(X, y))
            assert trees[-1]._leaves_can_wait() is (threads == "3")
        one, together = trees
        assert len(one.leaf_idx_list_) >= 2 ** max_depth - 1 and list(one.leaf_estimators_) == list(together.leaf_estimators_)
        assert together_calls == [(len(one.leaf_idx_list_), 3)] * calls
        for node_id, record in one.tree_.items():
            other = together.tree_[node_id]
            assert list(record) == list(other)
            if record["is_leaf"]:
                assert record["impurity"] == other["impurity"]
                assert other["estimator"] is together.leaf_estimators_[node_id]
                assert other["estimator"].n_iter_ == record["estimator"].n_iter_
                assert other["estimator"].dual_gap_ == record["estimator"].dual_gap_
                np.testing.assert_array_equal(record["predict_func"]["coef"], other["predict_func"]["coef"])
                assert record["predict_func"]["intercept"] == other["predict_func"]["intercept"]
        np.testing.assert_array_equal(one.predict(X), together.predict(X))

    def test_compiled_leaves_of_one_call_are_those_of_one_call_each(self):
        # Leaves of every size (one row, sizes off whole vectors and cache lines, the largest
        # not first) in one call, on two threads: each leaf's results to the bit, in its place.
        rng = np.random.default_rng(11)
        x = rng.normal(size=(700, 5)) * np.array([1.0, 3.0, 0.5, 2.0, 1.0])
        x[:, 4] = 2.0 * x[:, 0] + 1e-9 * rng.normal(size=700)
        y, w = x @ rng.normal(size=5) + rng.normal(size=700), rng.uniform(0.1, 2.0, 700)
        order = rng.permutation(700)
        leaves = [order[:1], order[1:38], order[38:101], order[101:600], order[600:]]
        together = _native.glm_lasso_leaves(x, y, w, leaves, 0.05, 1000, 1e-4, 1e-7, n_threads=2)
        assert len(together) == len(leaves)
        for rows, found in zip(leaves, together):
            alone = _native.glm_lasso_leaf(x, y, w, rows, 0.05, 1000, 1e-4, 1e-7)
            assert len(found) == len(alone) == 7
            for a, b in zip(found, alone):
                assert np.asarray(a).tobytes() == np.asarray(b).tobytes()

    @pytest.mark.parametrize("n_rows, n_columns", [(1, 3), (7, 5), (202, 6), (301, 37)])
    def test_compiled_leaf_standardises_as_numpy_and_fits_as_lasso_fit(self, n_rows, n_columns):
        # Rows off whole vectors, columns off whole vectors and more columns than the passes down
        # the columns take side by side, the rows out of order and repeated: the means and scales
        # are NumPy's to the bit, and the fit is lasso_fit's on the rows NumPy standardised.
        rng = np.random.default_rng(n_rows + n_columns)
        x = rng.normal(size=(2 * n_rows + 3, n_columns)) * rng.uniform(0.5, 5.0, n_columns) + rng.normal(size=n_columns)
        y, w = x @ rng.normal(size=n_columns) + rng.normal(size=len(x)), rng.uniform(0.5, 2.0, len(x))
        rows = rng.integers(0, len(x), n_rows)
        coef, intercept, gap, n_iter, mean, scale, _ = _native.glm_lasso_leaf(x, y, w, rows, 0.01)
        xs = x[rows]
        assert mean.tobytes() == xs.mean(axis=0).tobytes()
        assert scale.tobytes() == (xs.std(axis=0) + 1e-7).tobytes()
        expected = _native.lasso_fit((xs - mean) / scale, y[rows], w[rows], 0.01)
        for ours, theirs in zip((coef, intercept, gap, n_iter), expected):
            assert np.asarray(ours).tobytes() == np.asarray(theirs).tobytes()

    @pytest.mark.parametrize("leaves, message", [([np.array([0, 5]), np.array([2, 50])], "outside 0 .. 50 - 1"),
                                                 ([np.array([0, 5]), np.zeros(0, dtype=np.int64)], "at least one row")])
    def test_compiled_leaves_of_one_call_refuse_bad_rows(self, leaves, message):
        x, y, w = np.ones((50, 2)), np.ones(50), np.ones(50)
        with pytest.raises(ValueError, match=message):
            _native.glm_lasso_leaves(x, y, w, leaves, 0.1)

    def test_loss_with_weights(self):
        assert VtGLMTreeRegressor._get_loss(np.array([2.0, 1.0]), np.array([0.0, 1.0]), np.array([1.0, 3.0])) == 1.0
        assert VtGLMTreeRegressor._get_loss(np.array([2.0, 1.0]), np.array([0.0, 1.0])) == 2.0

    @pytest.mark.parametrize("values, weights", [
        (np.random.default_rng(7).normal(size=5001) * 1e3, np.random.default_rng(8).uniform(0, 2, 5001)),
        (np.random.default_rng(7).normal(size=5001), None),
        (np.random.default_rng(7).normal(size=(40, 3)), np.random.default_rng(8).uniform(0, 2, 40)),
        (np.arange(9), np.ones(9)),
        (np.array([1.0, np.inf, 2.0]), np.array([1.0, 0.0, 1.0])),
        (np.array([1.0, 2.0]), np.array([np.nan, 1.0])),
    ])
    def test_weighted_mean_is_numpys_average_to_the_bit(self, values, weights):
        expected = np.average(values, axis=0, weights=weights)
        found = weighted_mean(values, weights)
        assert type(found) is type(expected) and np.asarray(found).tobytes() == np.asarray(expected).tobytes()

    def test_weighted_mean_refuses_weights_summing_to_zero_as_numpy_does(self):
        with pytest.raises(ZeroDivisionError, match="Weights sum to zero"):
            weighted_mean(np.array([1.0, 2.0]), np.array([1.0, -1.0]))
        with pytest.raises(ZeroDivisionError, match="Weights sum to zero"):
            column_average(np.ones((2, 3)), np.array([1.0, -1.0]))

    @pytest.mark.parametrize("table, weights", [
        # long columns, whose sums down the rows round in their own order; weights of every size
        (np.random.default_rng(7).normal(size=(6916, 12)) * 1e3, np.random.default_rng(8).uniform(0, 2, 6916)),
        (np.random.default_rng(7).normal(size=(6916, 12)), np.full(6916, 1 / 6916)),
        (np.random.default_rng(7).normal(size=(1, 5)), np.array([0.3])),
        (np.random.default_rng(7).normal(size=(40, 1)), np.random.default_rng(8).uniform(0, 2, 40)),
        (np.random.default_rng(7).normal(size=(40, 3)).T.copy().T, np.random.default_rng(8).uniform(0, 2, 40)),
        (np.arange(12).reshape(4, 3), np.ones(4)),  # integers: NumPy's own path
        (np.array([[1.0, np.inf], [2.0, 3.0]]), np.array([1.0, 0.0])),
        # equal weights, taken as one factor: of a table holding NaN and infinities, negative, NaN
        (np.array([[1.0, np.inf], [np.nan, 3.0], [-0.0, -np.inf]]), np.full(3, 0.25)),
        (np.random.default_rng(7).normal(size=(9, 4)), np.full(9, -0.5)),
        (np.random.default_rng(7).normal(size=(3, 2)), np.full(3, np.nan)),
    ])
    def test_column_average_is_numpys_average_to_the_bit(self, table, weights):
        expected = np.average(table, axis=0, weights=weights)
        found = column_average(table, weights)
        assert found.shape == expected.shape and found.tobytes() == expected.tobytes()

    @pytest.mark.parametrize("values", [np.random.default_rng(7).normal(size=5001) * 1e3, np.array([-0.0]),
                                        np.array([1e308, 1e308]), np.arange(7), np.ones((3, 2))])
    def test_plain_mean_is_numpys_mean_to_the_bit(self, values):
        with np.errstate(over="ignore"):
            expected, found = np.mean(values), plain_mean(values)
        assert type(found) is type(expected) and np.asarray(found).tobytes() == np.asarray(expected).tobytes()

    @pytest.mark.parametrize("weights, rows, compiled", [
        (np.ones(200), np.arange(150, 200), True),
        (np.r_[np.ones(150), np.zeros(50)], np.arange(150, 200), False),  # rows that weigh nothing
        (np.r_[np.ones(150), np.zeros(50)], np.arange(140, 200), True),
        (np.r_[np.ones(150), np.zeros(50)], np.arange(0, 0), False),
    ])
    def test_compiled_leaf_takes_rows_of_some_weight_only(self, weights, rows, compiled):
        # The compiled leaf cannot fit rows whose weights sum to 0 (the library's fit says what
        # it makes of them): a tree whose weights are all positive knows it of every leaf, one
        # with weights of 0 asks each leaf's rows.
        rng = np.random.default_rng(2)
        X = rng.normal(size=(200, 2))
        model = VtGLMTreeRegressor(max_depth=0).fit(X, X[:, 0] + rng.normal(size=200), sample_weight=weights)
        assert bool(model._compiled_leaf_applies(0.1, rows)) == compiled


class TestMarginalRegression:
    def test_slopes_weights_and_intercept(self):
        rng = np.random.default_rng(4)
        X = np.column_stack([rng.normal(size=50), rng.normal(size=50), np.ones(50)])
        y = 2 * X[:, 0] - X[:, 1] + 0.3 * rng.normal(size=50)
        plain = xLinearRegression().fit(X, y)
        ones = xLinearRegression().fit(X, y, sample_weight=np.ones(50))
        np.testing.assert_allclose(plain.coef_, ones.coef_)
        assert plain.intercept_ == pytest.approx(ones.intercept_) and plain.coef_[2] == 0.0
        # every slope is that column's own weighted slope, variance taken with divisor n - 1
        xc, yc = X[:, 0] - X[:, 0].mean(), y - y.mean()
        assert plain.coef_[0] == pytest.approx(np.mean(xc * yc) / np.var(X[:, 0], ddof=1))
        assert xLinearRegression(fit_intercept=False).fit(X, y).intercept_ == 0.0
        np.testing.assert_allclose(plain.predict(X), X @ plain.coef_ + plain.intercept_)
        with pytest.raises(ValueError):
            xLinearRegression().fit(X, y, sample_weight=np.ones(49))

    @pytest.mark.parametrize("weights", [None, "equal", "uneven"])
    @pytest.mark.parametrize("copy_X", [True, False])
    def test_slopes_are_numpys_steps_to_the_bit(self, weights, copy_X):
        # The slopes as NumPy's average, centring and squares give them, and the caller's rows
        # centred (copy_X false) or left as they are, never squared.
        rng = np.random.default_rng(6)
        X = rng.normal(size=(300, 4)) * [1.0, 1e3, 1e-3, 5.0] + [0.0, 7.0, -2.0, 1e4]
        y = X @ [1.0, -0.002, 30.0, 0.5] + rng.normal(size=300)
        w = {None: None, "equal": np.full(300, 2.0), "uneven": rng.uniform(0, 3, 300)}[weights]
        share = None if w is None else w / w.sum()
        centred = X - np.average(X, axis=0, weights=share)
        target = y - np.average(y, weights=share)
        if w is None:
            expected = (centred.T @ target / 300) / np.var(centred, axis=0, ddof=1)
        else:
            m = share @ centred
            expected = (centred.T @ (share * target)) / (share @ (centred - m) ** 2 / (1 - np.sum(share ** 2)))
        rows = X.copy()
        model = xLinearRegression(copy_X=copy_X).fit(rows, y, sample_weight=w)
        assert model.coef_.tobytes() == expected.tobytes()
        assert rows.tobytes() == (X if copy_X else centred).tobytes()

    @pytest.mark.parametrize("dtype", [float, int])
    def test_the_trees_root_model_is_the_library_fit_on_the_training_rows(self, dtype):
        # The root skips the model's own data check on rows the fit has checked: the same model
        # and root impurity as fitting and scoring it through its checks.
        rng = np.random.default_rng(5)
        X = np.column_stack([rng.normal(size=(120, 3)) * 10, np.full(120, 3.0)])  # the last one constant
        X = X.astype(dtype)
        y = X[:, 0] - 2 * X[:, 1] + rng.normal(size=120)
        w = rng.uniform(0.5, 2.0, 120)
        weights = 120 * w / w.sum()
        reference = xLinearRegression().fit(X, y, weights)
        assert reference.coef_[3] == 0.0
        for depth, search in ((1, 10), (0, 2)):  # without, and with the screening's column sort before the root
            tree = VtGLMTreeRegressor(max_depth=depth, n_feature_search=search).fit(X, y, sample_weight=w)
            np.testing.assert_array_equal(tree.base_estimator.coef_, reference.coef_)
            assert tree.base_estimator.intercept_ == reference.intercept_ and tree.base_estimator.n_features_in_ == 4
        impurity = VtGLMTreeRegressor._get_loss(y, reference.predict(X), weights)
        root = VtGLMTreeRegressor(max_depth=1, min_samples_leaf=20).fit(X, y, sample_weight=w).tree_[1]
        assert not root["is_leaf"] and root["impurity"] == impurity


class TestClassifier:
    def test_few_sample_leaf(self):
        X = np.arange(200.0).reshape(-1, 1)
        y = np.zeros(200)
        y[::50] = 1
        model = VtGLMTreeClassifier(max_depth=0).fit(X, y)
        leaf = model.tree_[1]
        assert leaf["estimator"] is None and model.leaf_estimators_[1] is None
        np.testing.assert_allclose(model.predict_proba(X)[:, 1], 0.02)
        np.testing.assert_allclose(model._decision_function(X), np.log(0.02 / 0.98))
        assert leaf["impurity"] == pytest.approx(-(0.02 * np.log(0.02) + 0.98 * np.log(0.98)))

    def test_exactly_five_of_each_class_gets_a_logistic_leaf(self):
        X = np.arange(10.0).reshape(-1, 1)
        model = VtGLMTreeClassifier(max_depth=0).fit(X, np.repeat([0, 1], 5))
        assert type(model.leaf_estimators_[1]) is LogisticRegression and model.leaf_estimators_[1].C == 10.0

    @pytest.mark.parametrize("reg_lambda, C", [(None, 1e7), (0, 1e7), (1, 1.0), ([0.5], 2.0)])
    def test_penalty_forms(self, labels, reg_lambda, C):
        leaf = VtGLMTreeClassifier(max_depth=0, reg_lambda=reg_lambda).fit(*labels).leaf_estimators_[1]
        assert type(leaf) is LogisticRegression and leaf.C == C

    @pytest.mark.parametrize("reg_lambda, Cs", [([0.01, 0.1, 1.0], [100, 10, 1]), ([0, 1e9], [1e7, 1e-7])])
    def test_cross_validated_leaves(self, labels, reg_lambda, Cs):
        leaf = VtGLMTreeClassifier(max_depth=0, reg_lambda=reg_lambda).fit(*labels).leaf_estimators_[1]
        assert type(leaf) is LogisticRegressionCV and leaf.Cs == pytest.approx(Cs)
        assert leaf.scoring == "roc_auc" and leaf.cv == 5 and leaf.solver == "liblinear"

    # Fitted on scikit-learn 1.9, where `penalty` still chose the leaves' penalty; releases that
    # dropped it must give the same models, built through `C` and `l1_ratio(s)`.
    @pytest.mark.parametrize("reg_lambda, first_rows", [
        (None, [0.09426032, 0.41353234, 0.99531545, 0.00150921, 1.86e-06, 0.01513981]),
        (0.5, [0.14997018, 0.44068826, 0.99014713, 0.00643325, 3.261e-05, 0.03741763]),
        ([0.01, 0.1, 1.0], [0.09506157, 0.41432388, 0.99528729, 0.00153758, 1.92e-06, 0.01532118]),
    ])
    def test_leaves_fit_and_predict_the_same_on_every_scikit_learn_release(self, labels, reg_lambda, first_rows):
        X, y = labels
        model = VtGLMTreeClassifier(max_depth=1, min_samples_leaf=50, reg_lambda=reg_lambda, random_state=0).fit(X, y)
        np.testing.assert_allclose(model.predict_proba(X[:6])[:, 1], first_rows, rtol=1e-5, atol=1e-8)
        np.testing.assert_array_equal(model.predict(X[:6]), np.asarray(first_rows) > 0.5)

    @pytest.mark.parametrize("reg_lambda", [None, 0.5, [0.01, 0.1, 1.0]])
    def test_no_fit_warns_of_the_librarys_deprecations(self, labels, reg_lambda):
        # Releases that take a strength as alpha rather than C, and deprecate liblinear, fit the
        # leaves, a side refitted by the library and a fit on other labels without a warning.
        # Recorded, not raised: a side's fit that raises falls back to constant log-odds.
        X, y = labels
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            model = VtGLMTreeClassifier(max_depth=1, min_samples_leaf=50, reg_lambda=reg_lambda).fit(X, y)
            model._evaluate_splits_estimator(X, y.astype(float), np.ones(len(y)), np.argsort(X[:, 0]), [150])
            other_labels = fit_logistic(logistic(0, C=10.0), X, 2 * y - 1, np.ones(len(y)))
        assert [str(w.message) for w in caught if issubclass(w.category, (FutureWarning, DeprecationWarning))] == []
        assert other_labels.get_params() == logistic(0, C=10.0).get_params()
        assert model.base_estimator.get_params() == logistic(0).get_params()

    def test_leaves_predict_on_raw_features_and_probabilities(self, labels):
        X, y = labels
        model = VtGLMTreeClassifier(max_depth=2, min_samples_leaf=30).fit(X, np.where(y == 1, "yes", "no"))
        assert model.classes_.tolist() == ["no", "yes"] and len(model.leaf_idx_list_) > 1
        decision = model._decision_function(X)
        for leaf_id in model.leaf_idx_list_:
            rows = model.decision_path_indice(X, leaf_id)
            estimator = model.tree_[leaf_id]["estimator"]
            if estimator is not None:
                np.testing.assert_allclose(estimator.predict_proba(X[rows])[:, 1], 1 / (1 + np.exp(-decision[rows])))
        proba = model.predict_proba(X)
        np.testing.assert_allclose(proba.sum(axis=1), 1.0)
        assert set(model.predict(X)) <= {"no", "yes"} and model.score(X, np.where(y == 1, "yes", "no")) > 0.7
        assert sorted(model.get_params()) == sorted(
            ["name", "max_depth", "min_samples_leaf", "min_impurity_decrease", "split_custom", "n_screen_grid",
             "n_feature_search", "n_split_grid", "clip_predict", "reg_lambda", "random_state"])
        tags = model.__sklearn_tags__().classifier_tags
        assert tags.poor_score and not tags.multi_class

    def test_single_class_sides_fall_back_to_constant_log_odds(self):
        model = VtGLMTreeClassifier()
        model.n_features_in_ = 1
        x = np.arange(6.0).reshape(-1, 1)
        left, right = model._evaluate_splits_estimator(x, np.array([1.0, 1, 1, 0, 0, 0]), np.ones(6),
                                                       np.arange(6), [3])
        assert left[0] == pytest.approx(-np.log(1 - 1e-7)) and right[0] == pytest.approx(left[0])
        assert model.base_estimator.intercept_ == pytest.approx(-16.118, abs=1e-3)

    def test_probabilities_never_overflow(self):
        proba = two_column_proba(np.array([0.0, 1000.0, -1000.0]))
        np.testing.assert_allclose(proba, [[0.5, 0.5], [0.0, 1.0], [1.0, 0.0]])

    @pytest.mark.parametrize("y, message", [(np.arange(30) % 3, "y holds 3 classes"), (np.zeros(30), "only one class")])
    def test_refuses_other_than_two_classes(self, y, message):
        with pytest.raises(ValueError, match=message):
            VtGLMTreeClassifier().fit(np.arange(30.0).reshape(-1, 1), y)


def _mortgage_like(n=2400, seed=0):
    """Loan applications shaped like a mortgage-denial set: payment and housing ratios, loan to
    value, credit and mortgage scores, seven yes/no columns from common to rare and an
    unemployment rate; denial (28 %) follows a logistic model linear in them, so no split of
    theirs carries anything but noise. A 70/30 split keeping the class shares."""
    from sklearn.model_selection import train_test_split

    rng = np.random.RandomState(seed)
    ratio = np.clip(rng.lognormal(np.log(0.33), 0.3, n), 0, 3)
    housing = ratio * rng.uniform(0.6, 0.9, n)
    ltv = np.clip(rng.beta(8, 3, n) * 1.1, 0.05, 1.5)
    credit = rng.choice(6, n, p=[.6, .15, .05, .05, .05, .1]) + 1.0
    mortgage = rng.choice(4, n, p=[.3, .6, .07, .03]) + 1.0
    flags = np.column_stack([rng.uniform(size=n) < r for r in (.07, .02, .12, .3, .15, .4, .98)]).astype(float)
    unemp = rng.gamma(4, 0.9, n)
    X = np.column_stack([ratio, housing, ltv, credit, mortgage, flags, unemp])
    logit = (-4.2 + 4.5 * ratio - 1.2 * housing + 1.5 * ltv + 0.3 * credit + 0.2 * mortgage
             + flags @ np.array([1.0, 4.0, 0.5, -0.1, 0.6, 0.5, -1.0]) + 0.05 * unemp)
    y = (rng.uniform(size=n) < 1 / (1 + np.exp(-logit))).astype(int)
    return train_test_split(X, y, test_size=0.3, random_state=seed, stratify=y)


def _held_out_scores(model, X, y):
    from sklearn.metrics import log_loss, roc_auc_score

    proba = model.predict_proba(X)[:, 1]
    return roc_auc_score(y, proba), log_loss(y, proba)


class TestHeldOutSplitCheck:
    def test_the_default_tree_is_not_worse_than_its_root_leaf_where_splits_fit_noise(self):
        X, X_test, y, y_test = _mortgage_like()
        root_auc, root_loss = _held_out_scores(VtGLMTreeClassifier(max_depth=0).fit(X, y), X_test, y_test)
        tree_auc, tree_loss = _held_out_scores(VtGLMTreeClassifier().fit(X, y), X_test, y_test)
        assert tree_auc >= root_auc - 0.01 and tree_loss <= 1.02 * root_loss
        # Every split that lowers the training impurity kept: the tree grows on the noise and
        # loses to its root leaf on new rows (AUC 0.70 against 0.76).
        unchecked = VtGLMTreeClassifier()
        unchecked.SPLIT_CHECK_FOLDS = 0
        unchecked.fit(X, y)
        assert len(unchecked.leaf_idx_list_) >= 4
        assert _held_out_scores(unchecked, X_test, y_test)[0] < root_auc - 0.03

    def test_splits_the_held_out_rows_confirm_are_kept(self):
        # The slope of x0 changes sign with x1: the root leaf cannot fit it, one split on x1 can.
        rng = np.random.RandomState(0)
        X = rng.normal(size=(3000, 4))
        logit = np.where(X[:, 1] > 0, 2 * X[:, 0], -2 * X[:, 0])
        y = (rng.uniform(size=3000) < 1 / (1 + np.exp(-logit))).astype(int)
        X, X_test, y, y_test = X[:2000], X[2000:], y[:2000], y[2000:]
        tree = VtGLMTreeClassifier().fit(X, y)
        assert tree.tree_[1]["feature"] == 1 and len(tree.leaf_idx_list_) >= 2
        root = VtGLMTreeClassifier(max_depth=0).fit(X, y)
        assert _held_out_scores(tree, X_test, y_test)[0] > _held_out_scores(root, X_test, y_test)[0] + 0.2
        assert "_held_out" not in tree.__dict__  # nothing of the check is stored with the model



@pytest.mark.parametrize("kind, make", [
    ("logistic", lambda: VtGLMTreeClassifier(max_depth=1, min_samples_leaf=50, reg_lambda=0.1)),
    ("l1 logistic", lambda: VtGLMTreeClassifier(max_depth=1, min_samples_leaf=50, reg_lambda=[0.01, 0.1])),
    ("lasso", lambda: VtGLMTreeRegressor(max_depth=1, min_samples_leaf=50, reg_lambda=0.01)),
])
def test_leaves_stopped_short_are_said_once_and_the_librarys_warnings_stay_the_callers(short_leaves, labels, kind,
                                                                                         make):
    from sklearn.exceptions import ConvergenceWarning

    from vantor.utils.toolkit_warnings import VantorWarning

    # Importing the trees leaves the process's filters of the library's warnings as they were.
    assert [f for f in warnings.filters if f[2] is ConvergenceWarning] == []
    X, y = labels
    target = y if kind != "lasso" else X[:, 0] + X[:, 1] ** 2
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        converged = make().fit(X, target)
        assert converged._leaves_stopped_short() == 0 and caught == []
        short_leaves(kind)
        model = make().fit(X, target)
        LogisticRegression(max_iter=1).fit(X, y)  # the caller's own fit warns as the library does
    assert [w.category for w in caught] == [VantorWarning, ConvergenceWarning]
    leaves = len(model.leaf_idx_list_)
    assert model._leaves_stopped_short() == leaves == 2
    assert str(caught[0].message) == (
        f"{type(model).__name__} {model.name!r}: 2 of its 2 leaf models stopped at their iteration limit before "
        "their solvers converged, so their coefficients are not those of their best fit: give the leaves a larger "
        "penalty (reg_lambda) or more rows each (min_samples_leaf).")
