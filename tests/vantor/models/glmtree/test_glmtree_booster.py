"""Boosted GLM trees: rounds, early stop, verbose lines, the LogitBoost classifier."""

import warnings

import numpy as np
import pandas as pd
import pytest
from sklearn.datasets import load_diabetes
from sklearn.exceptions import NotFittedError

from vantor.models.glmtree.glmtree import VtGLMTreeRegressor
from vantor import _native
from vantor.models import base as model_base
from vantor.models.glmtree import glmtree, glmtreeboost
from vantor.models.glmtree.glmtreeboost import VtGLMTreeBoostClassifier, VtGLMTreeBoostRegressor
from vantor.utils import fit_record
from vantor.utils.fast_paths import does_the_work_of
from vantor.utils.fit_record import record_of


@pytest.fixture(scope="module")
def data():
    rng = np.random.default_rng(0)
    X = rng.normal(size=(300, 3))
    y = np.where(X[:, 0] > 0, 2 * X[:, 1], -X[:, 1]) + 0.5 * X[:, 2] + 0.2 * rng.normal(size=300)
    return X, y, (y > 0).astype(int)


def _lines(capsys):
    return capsys.readouterr().out.splitlines()


class TestRegressor:
    def test_verbose_rounds_and_early_stop(self, data, capsys):
        X, y, _ = data
        model = VtGLMTreeBoostRegressor(n_estimators=30, min_samples_leaf=20, n_epoch_no_change=2,
                                        verbose=True).fit(X, y)
        lines = _lines(capsys)
        rounds = [line for line in lines if line.startswith("Iteration ")]
        assert lines[0] == "#### VtGLMTreeBoost Training ####" and len(lines) == len(rounds) + 2
        assert lines[-1] == "Training is terminated as validation loss stops decreasing."
        assert rounds[0].startswith("Iteration 1 with validation loss ") and len(rounds[0].split(".")[-1]) == 5
        assert len(model.estimators_) == len(rounds) - 1 < 30
        assert model.learning_rates_ == [1] + [1.0] * 29 and len(model.tr_idx_) == 240
        assert all(type(t) is VtGLMTreeRegressor and t.max_depth == 1 for t in model.estimators_)
        raw = sum(rate * tree.predict(X) for tree, rate in zip(model.estimators_, model.learning_rates_))
        np.testing.assert_allclose(model.predict(X), raw)
        assert model.score(X, y) > 0.8 and model.time_cost_ > 0 and model.is_fitted_

    def test_first_tree_fits_the_target_and_later_trees_the_residual(self, data):
        X, y, _ = data
        model = VtGLMTreeBoostRegressor(n_estimators=2, learning_rate=0.1, n_epoch_no_change=5,
                                        min_samples_leaf=20).fit(X, y)
        first, second = model.estimators_
        tr = model.tr_idx_
        np.testing.assert_array_equal(first.y_, y[tr])
        np.testing.assert_allclose(second.y_, y[tr] - first.predict(X[tr]))
        np.testing.assert_allclose(model.predict(X), first.predict(X) + 0.1 * second.predict(X))

    @pytest.mark.parametrize("cls", [VtGLMTreeBoostRegressor, VtGLMTreeBoostClassifier])
    def test_every_round_is_the_tree_a_plain_fit_gives(self, data, cls):
        # The rounds reuse one sort of the training rows' columns; a tree fitted on its own
        # rows sorts them itself. Tied values (a coarse column) and a second level of splits
        # that sorts its nodes afresh.
        X, y, labels = data
        X = np.column_stack([X, np.round(X[:, 0]), np.full(len(X), 3.0)])  # and a constant column
        model = cls(n_estimators=4, max_depth=2, min_samples_leaf=20).fit(X, y if cls is VtGLMTreeBoostRegressor
                                                                           else labels)
        x_tr = X[model.tr_idx_]
        for tree in model.estimators_:
            alone = VtGLMTreeRegressor(**{k: getattr(tree, k) for k in ("max_depth", "min_samples_leaf",
                                                                        "n_feature_search", "reg_lambda")})
            alone.fit(x_tr, tree.y_, tree.sample_weight_)  # weights rescaled once more: rounding
            splits = [[(node["feature"], node["threshold"]) for node in t.tree_.values() if not node["is_leaf"]]
                      for t in (alone, tree)]
            assert splits[0] == splits[1] and len(splits[0]) > 1
            np.testing.assert_allclose(alone.predict(X), tree.predict(X), rtol=1e-12, atol=1e-12)
            # The rounds skip the checks the booster's own validation has made: the same root
            # model, weights and column count as a tree that checks its rows itself.
            np.testing.assert_allclose(alone.base_estimator.coef_, tree.base_estimator.coef_, rtol=1e-12)
            assert tree.base_estimator.coef_[-1] == 0.0
            np.testing.assert_allclose(alone.tree_[1]["impurity"], tree.tree_[1]["impurity"], rtol=1e-12)
            np.testing.assert_allclose(alone.sample_weight_, tree.sample_weight_, rtol=1e-14)
            assert tree.n_features_in_ == tree.base_estimator.n_features_in_ == X.shape[1]
            assert not hasattr(tree, "feature_names_in_")

    @pytest.mark.parametrize("settings", [{}, {"max_depth": 2, "n_split_grid": 7, "n_feature_search": 12}])
    def test_the_rounds_memo_leaves_every_tree_as_it_was(self, data, monkeypatch, settings):
        # The rounds share their root's sums that do not read the target; fitted without that
        # memo, every tree, root model and prediction is the same to the bit. Diabetes, and the
        # fixture's rows with a tied and a constant column.
        X, y, _ = data
        X = np.column_stack([X, np.round(X[:, 0]), np.full(len(X), 3.0)])

        def state(rows, target):
            model = VtGLMTreeBoostRegressor(n_estimators=12, min_samples_leaf=20, **settings).fit(rows, target)
            # With the memo the rounds check the rows and weights once and share the rescaled
            # weights; without it each round rescales its own.
            weights = {id(t.sample_weight_) for t in model.estimators_}
            assert len(weights) == (1 if memo_on else len(model.estimators_))
            trees = [[(k, r["feature"], r.get("threshold"), r["impurity"], r["n_samples"],
                       None if r.get("predict_func") is None else
                       (np.asarray(r["predict_func"]["coef"]).tobytes(),
                        np.asarray(r["predict_func"]["intercept"]).tobytes()))
                      for k, r in sorted(t.tree_.items())]
                     + [t.base_estimator.coef_.tobytes(), np.asarray(t.base_estimator.intercept_).tobytes()]
                     for t in model.estimators_]
            return trees, model.predict(rows).tobytes()

        scans = []
        scan = _native.glm_split_scan
        monkeypatch.setattr(_native, "glm_split_scan",
                            lambda *a, **k: scans.append((k.get("memo"), k.get("rows_held"))) or scan(*a, **k))
        for rows, target in (load_diabetes(return_X_y=True), (X, y)):
            scans.clear()
            memo_on = True
            kept = state(rows, target)
            assert sum(memo is not None for memo, _ in scans) > len(kept[0])
            # The rounds' scans know the booster's own read-only rows by their buffers.
            assert all(held for memo, held in scans if memo is not None)
            with monkeypatch.context() as patch:
                patch.setattr(glmtreeboost, "_RootMemo", lambda *rows: None)
                memo_on = False
                alone = state(rows, target)
            assert len(kept[0]) > 3 and kept == alone

    def test_a_diverging_residual_stops_with_the_trees_input_error(self, data):
        X, y, _ = data
        # The largest learning rate, over enough rounds for the residual to grow past any float.
        with pytest.raises(ValueError, match="values too large"):
            VtGLMTreeBoostRegressor(n_estimators=400, learning_rate=10, n_epoch_no_change=400,
                                    min_samples_leaf=20).fit(X, y)

    def test_rounds_are_recorded_and_refused_as_plain_fits(self, data, monkeypatch):
        # A round's fit checks its predictions through the tree's own hook and reads its rows'
        # keys once for all rounds: every round still carries the record a plain fit of the
        # same rows, target and weights gives, the booster's prediction is the sum of the trees'
        # public ones to the bit, and a round that predicts no number is refused by its tree.
        X, y, _ = data
        digests, digest = [], fit_record.values_digest
        monkeypatch.setattr(fit_record, "values_digest", lambda values: digests.append(1) or digest(values))
        model = VtGLMTreeBoostRegressor(n_estimators=3, min_samples_leaf=20, n_epoch_no_change=5).fit(X, y)
        monkeypatch.undo()
        # The rows' keys and the weights' digest were taken once for all the rounds.
        assert len(model.estimators_) == 3 and len(digests) == 1
        assert len({id(record_of(tree).keys) for tree in model.estimators_}) == 1
        x_tr, weights = X[model.tr_idx_], np.ones(len(model.tr_idx_))
        for tree in model.estimators_:
            plain = VtGLMTreeRegressor(**tree.get_params()).fit(x_tr, tree.y_, weights)
            # The fit's token digests the settings, the rows' keys and the target.
            mine, theirs = record_of(tree).__getstate__(), record_of(plain).__getstate__()
            assert mine.pop("keys").count == theirs.pop("keys").count == len(x_tr) and mine == theirs
        # The rounds' settings were read once for all of them.
        assert len({id(record_of(tree).settings) for tree in model.estimators_}) == 1

        class Reseeded(VtGLMTreeBoostRegressor):
            # Rounds whose trees differ in a setting keep each their own.
            def _new_tree(self):
                tree = super()._new_tree()
                tree.random_state = len(self.estimators_)
                return tree

        reseeded = Reseeded(n_estimators=3, min_samples_leaf=20, n_epoch_no_change=5).fit(X, y)
        assert [record_of(tree).settings["random_state"] for tree in reseeded.estimators_] == [0, 1, 2]
        # Their tokens, whose start the rounds of the same settings share, are those of plain fits.
        for tree in reseeded.estimators_:
            plain = VtGLMTreeRegressor(**tree.get_params()).fit(x_tr, tree.y_, weights)
            assert record_of(tree).fit == record_of(plain).fit
        total = np.zeros(len(X))
        for tree, rate in zip(model.estimators_, model.learning_rates_):
            total = total + rate * tree.predict(X)
        assert model.predict(X).tobytes() == total.tobytes()
        assert model.get_raw_output(pd.DataFrame(X)).tobytes() == total.tobytes()
        # The rounds' finite checks read the booster's own predictions of its rows: only the
        # booster's fit predicts its first rows once more, and a round that predicts no number
        # is refused by its tree, in the regressor and the classifier alike, as a plain tree is.
        checks, check = [], model_base.refuse_non_finite_fit
        monkeypatch.setattr(model_base, "refuse_non_finite_fit", lambda model, *a, **k: checks.append(model)
                            or check(model, *a, **k))
        fitted = VtGLMTreeBoostRegressor(n_estimators=3, min_samples_leaf=20, n_epoch_no_change=5).fit(X, y)
        assert checks == [fitted]
        monkeypatch.setattr(glmtree, "leaf_output", lambda predict_func, x: np.full(len(x), np.inf))
        labels = (y > np.median(y)).astype(int)
        for booster, target in ((VtGLMTreeBoostRegressor, y), (VtGLMTreeBoostClassifier, labels), (None, y)):
            make = VtGLMTreeRegressor(min_samples_leaf=20) if booster is None else booster(n_estimators=3,
                                                                                          min_samples_leaf=20)
            with pytest.raises(ValueError, match="VtGLMTreeRegressor was fitted to predictions that are not finite"):
                make.fit(X, target)
            assert not hasattr(make, "is_fitted_") and not hasattr(make, "tree_")

    def test_the_boosters_finite_check_reads_the_rounds_sums_of_its_first_rows(self, data, monkeypatch):
        # Every round predicts numbers (the second the largest floats), but their weighted sum
        # is no number: the booster's own check, which reads the rounds' outputs of its first
        # rows, refuses the fit and leaves the model unfitted, as its public prediction would.
        # An override of the rounds' reads that does not declare the sums is read the long way.
        X, y, _ = data
        read = glmtreeboost.BaseGLMTreeBooster._tree_output
        for declared, reads in ((True, 2), (False, 4)):
            rounds = []

            def output(tree, x):
                rounds.append(tree)
                return read(tree, x) if len(rounds) == 1 else np.full(len(x), 1e308)

            if declared:
                output = does_the_work_of(glmtreeboost.ROUND_SUMS)(output)
            monkeypatch.setattr(glmtreeboost.BaseGLMTreeBooster, "_tree_output", staticmethod(output))
            model = VtGLMTreeBoostRegressor(n_estimators=2, learning_rate=10, min_samples_leaf=20)
            with np.errstate(over="ignore"), pytest.raises(
                    ValueError, match="VtGLMTreeBoostRegressor was fitted to predictions that are not finite"):
                model.fit(X, y)
            assert len(rounds) == reads
            assert not hasattr(model, "is_fitted_") and not hasattr(model, "estimators_")
        monkeypatch.undo()
        # A finite fit keeps nothing of its check, and the check's rows are the fit's first.
        reads = []
        fitted = VtGLMTreeBoostRegressor(n_estimators=3, min_samples_leaf=20).fit(X, y)
        assert "_fit_check_rows" not in vars(fitted)
        check = model_base.refuse_non_finite_predictions
        monkeypatch.setattr(model_base, "refuse_non_finite_predictions",
                            lambda model, values: reads.append((model, np.array(values))) or check(model, values))
        fitted.fit(X, y)
        assert reads[-1][0] is fitted
        np.testing.assert_allclose(reads[-1][1], fitted.predict(X[:len(reads[-1][1])]), rtol=1e-12, atol=0)
        assert len(reads[-1][1]) == min(model_base.FIT_CHECK_ROWS, len(X))

    def test_runs_to_the_last_round_and_refuses_no_rounds(self, data, capsys):
        X, y, _ = data
        VtGLMTreeBoostRegressor(n_estimators=2, min_samples_leaf=20, verbose=True).fit(X, y)
        assert _lines(capsys)[-1] == "Training is terminated as max_epoch is reached."
        with pytest.raises(ValueError, match="The 'n_estimators' parameter of VtGLMTreeBoostRegressor must be"):
            VtGLMTreeBoostRegressor(n_estimators=0, verbose=True).fit(X, y)
        assert _lines(capsys) == []

    def test_split_weights_and_refit(self, data):
        X, y, _ = data
        eleven = VtGLMTreeBoostRegressor(n_estimators=1, min_samples_leaf=2).fit(X[:11], y[:11])
        assert (len(eleven.tr_idx_), len(eleven.val_idx_)) == (8, 3)
        plain = VtGLMTreeBoostRegressor(n_estimators=3, min_samples_leaf=20).fit(X, y)
        doubled = VtGLMTreeBoostRegressor(n_estimators=3, min_samples_leaf=20).fit(X, y, sample_weight=np.full(300, 2))
        np.testing.assert_array_equal(plain.predict(X), doubled.predict(X))
        np.testing.assert_array_equal(plain.val_idx_, doubled.val_idx_)
        with pytest.raises(ValueError):
            VtGLMTreeBoostRegressor(val_ratio=0).fit(X, y)
        with pytest.raises(NotFittedError):
            VtGLMTreeBoostRegressor().predict(X)

    def test_parameters(self):
        model = VtGLMTreeBoostRegressor(3, 50, 2)  # name, n_estimators, max_depth
        assert (model.name, model.n_estimators, model.max_depth, model.learning_rate) == (3, 50, 2, 1.0)
        assert (model.reg_lambda, model.clip_predict, model.verbose, model.simplified) == (0.1, False, False, True)
        classifier = VtGLMTreeBoostClassifier(None, 50, 0.5)  # name, n_estimators, learning_rate
        assert (classifier.learning_rate, classifier.max_depth) == (0.5, 1)
        assert VtGLMTreeBoostRegressor().name == "VtGLMTreeBoostRegressor"


class TestClassifier:
    def test_logitboost_rounds(self, data, capsys):
        X, _, labels = data
        model = VtGLMTreeBoostClassifier(n_estimators=3, min_samples_leaf=20, verbose=True).fit(X, labels)
        lines = _lines(capsys)
        assert lines == [f"Iteration {i} with validation loss {line.split()[-1]}" for i, line in
                         enumerate(lines, 1)] and len(lines) == 3
        first = model.estimators_[0]
        np.testing.assert_array_equal(first.y_, 4.0 * labels[model.tr_idx_] - 2)
        # later working responses are clipped to [-8, 8]
        assert np.abs(model.estimators_[1].y_).max() <= 8
        decision = model._decision_function(X)
        np.testing.assert_allclose(model.predict_proba(X)[:, 1], 1 / (1 + np.exp(-decision)))
        assert model.score(X, labels) > 0.8
        assert not model.__sklearn_tags__().classifier_tags.multi_class

    def test_early_stop_line_and_refuses_no_rounds(self, data, capsys):
        X, _, labels = data
        model = VtGLMTreeBoostClassifier(n_estimators=40, n_epoch_no_change=0, min_samples_leaf=20,
                                         verbose=True).fit(X, labels)
        lines = _lines(capsys)
        assert lines[-1] == "Early stop as validation loss does not decrease for certain iterations."
        assert len(model.estimators_) == len(lines) - 2
        with pytest.raises(ValueError, match="The 'n_estimators' parameter of VtGLMTreeBoostClassifier must be"):
            VtGLMTreeBoostClassifier(n_estimators=0, verbose=True).fit(X, labels)
        assert _lines(capsys) == []

    @pytest.mark.parametrize("y, message", [(np.arange(60) % 3, "y holds 3 classes"), (np.ones(60), "only one class")])
    def test_refuses_other_than_two_classes(self, data, y, message):
        with pytest.raises(ValueError, match=message):
            VtGLMTreeBoostClassifier().fit(data[0][:60], y)


def test_the_booster_says_once_how_many_of_its_rounds_leaves_stopped_short(short_leaves):
    from vantor.utils.toolkit_warnings import VantorWarning

    rng = np.random.default_rng(0)
    X = rng.normal(size=(300, 3))
    y = (X[:, 0] + X[:, 1] ** 2 + 0.5 * rng.normal(size=300) > 0.8).astype(int)
    short_leaves("lasso")
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        model = VtGLMTreeBoostClassifier(n_estimators=3, min_samples_leaf=30, verbose=False).fit(X, y)
    stopped = sum(tree._leaves_stopped_short() for tree in model.estimators_)
    leaves = sum(len(tree.leaf_idx_list_) for tree in model.estimators_)
    assert stopped > 0
    assert [(w.category, str(w.message)) for w in caught] == [(VantorWarning, (
        f"VtGLMTreeBoostClassifier 'VtGLMTreeBoostClassifier': {stopped} of its {leaves} leaf models stopped at "
        "their iteration limit before their solvers converged, so their coefficients are not those of their best "
        "fit: give the leaves a larger penalty (reg_lambda) or more rows each (min_samples_leaf)."))]
