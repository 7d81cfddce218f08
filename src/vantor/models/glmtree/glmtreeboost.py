"""Boosted GLM trees: one shallow `VtGLMTreeRegressor` per round, stopped early on held-out rows.

The regressor boosts on residuals, the classifier by LogitBoost (working responses and weights
of the current log-odds). `estimators_[i]` is weighted by `learning_rates_[i]`; trailing rates
after an early stop are ignored by every reader.
"""

import inspect
import sys
import time

import numpy as np
from scipy.special import expit
from sklearn.base import BaseEstimator
from sklearn.model_selection import train_test_split

from vantor import _native
from vantor.models.base import (FIT_CHECK_ROWS, NAME, BinaryClassifierMixin, BoundClassifierMixin, BoundRegressorMixin,
                                ModelBaseClassifier, ModelBaseRegressor, NON_NEGATIVE, POSITIVE, RATE, SHARE, at_least,
                                checks_rows, first_rows_prediction, refuse_non_finite_predictions, rounds,
                                thread_bound)
from vantor.models.glmtree.glmtree import (LEAF_PENALTY, LinearLeafEffects, VtGLMTreeRegressor, cross_entropy,
                                           tell_leaves_stopped_short, two_column_proba, weighted_mean)
from vantor.utils.fast_paths import does_the_work_of, fast_path_applies
from vantor.utils.threads import thread_count

# Keywords every round's tree takes from the booster, in this order.
_TREE_PARAMETERS = ("max_depth", "min_samples_leaf", "min_impurity_decrease", "split_custom", "n_screen_grid",
                    "n_feature_search", "n_split_grid", "reg_lambda", "clip_predict", "simplified", "random_state")

_LOSS_LINE = "Iteration %d with validation loss %0.5f"

# The regressor's fast path (`vantor.utils.fast_paths`) of its fit's finite check: the kept
# rounds' outputs of the fit's first rows, summed as the rounds go, stand for its prediction of
# those rows.
ROUND_SUMS = "first rows summed by the rounds"


class _Progress:
    """Progress of the rounds: the printed lines on standard output and a bar on standard error."""

    def __init__(self, verbose, total):
        self.verbose = verbose
        self.bar = None
        if verbose:
            from vantor.utils.progress_bars import tqdm

            self.bar = tqdm(total=max(int(total), 0), desc="VtGLMTreeBoost rounds", file=sys.stderr)

    def say(self, text):
        if self.verbose:
            print(text)

    def step(self, loss):
        self.say(_LOSS_LINE % loss)
        if self.bar is not None:
            self.bar.update(1)

    def close(self):
        if self.bar is not None:
            self.bar.close()


class BaseGLMTreeBooster(LinearLeafEffects, BaseEstimator):
    """Shared part of the boosted GLM trees: hyperparameters, `fit`, raw output and effect export.

    Subclasses supply `_fit`, which appends the kept trees to `estimators_`.

    Parameters
    ----------
    n_estimators : int, default=100
        Boosting rounds (an upper bound: training stops early).
    learning_rate : float, default=1.0
        Weight of every tree after the first (which has weight 1).
    n_epoch_no_change : int, default=5
        Rounds in a row without a lower validation loss that are tolerated.
    max_depth, min_samples_leaf, min_impurity_decrease, split_custom, n_screen_grid,
    n_feature_search, n_split_grid, reg_lambda, clip_predict
        Passed to every round's `VtGLMTreeRegressor`.
    verbose : bool, default=True
        Print one line per round (and show a progress bar on standard error).
    val_ratio : float or int, default=0.2
        Share (or count) of the rows held out for early stopping.
    random_state : int, default=0
        Seed of the split and of every tree.
    """

    BOOSTED = True

    # Limits of the settings, checked when `fit` starts.
    _parameter_constraints = {
        "n_estimators": [rounds(1)], "max_depth": [at_least(0)], "learning_rate": [RATE],
        "n_epoch_no_change": [at_least(0)], "min_samples_leaf": [at_least(1)], "min_impurity_decrease": [NON_NEGATIVE],
        "n_screen_grid": [at_least(1)], "n_feature_search": [at_least(1)], "n_split_grid": [at_least(1)],
        "split_custom": [dict, None], "clip_predict": ["boolean"], "simplified": ["boolean"],
        "verbose": ["verbose"], "val_ratio": [SHARE], "random_state": ["random_state"], "reg_lambda": LEAF_PENALTY,
        "name": NAME,
    }

    def __init__(self, n_estimators=100, learning_rate=1.0, n_epoch_no_change=5, max_depth=1, min_samples_leaf=50,
                 min_impurity_decrease=0, split_custom=None, n_screen_grid=1, n_feature_search=5, n_split_grid=20,
                 reg_lambda=None, clip_predict=True, verbose=True, val_ratio=0.2, random_state=0):
        self.n_estimators = n_estimators
        self.learning_rate = learning_rate
        self.n_epoch_no_change = n_epoch_no_change
        self.max_depth = max_depth
        self.min_samples_leaf = min_samples_leaf
        self.min_impurity_decrease = min_impurity_decrease
        self.split_custom = split_custom
        self.n_screen_grid = n_screen_grid
        self.n_feature_search = n_feature_search
        self.n_split_grid = n_split_grid
        self.reg_lambda = reg_lambda
        self.clip_predict = clip_predict
        self.verbose = verbose
        self.val_ratio = val_ratio
        self.random_state = random_state

    @thread_bound
    def fit(self, X, y, sample_weight=None):
        """Validate, split off the validation rows and boost; returns the model.

        Raises
        ------
        ValueError
            For inputs the validation rejects, a `val_ratio` the split rejects and (classifier)
            a target without exactly two classes.
        """
        start = time.time()
        self.__dict__.pop("_fit_check_rows", None)
        X, y, sample_weight = self._validate_fit_inputs(X, y, sample_weight)
        self.estimators_ = []
        self.learning_rates_ = [1] + [self.learning_rate] * (self.n_estimators - 1)
        self.tr_idx_, self.val_idx_ = train_test_split(np.arange(X.shape[0]), test_size=self.val_ratio,
                                                       random_state=self.random_state)
        self._fit(X, y, sample_weight)
        tell_leaves_stopped_short(self, sum(tree._leaves_stopped_short() for tree in self.estimators_),
                                  sum(len(tree.leaf_idx_list_) for tree in self.estimators_))
        self.time_cost_ = time.time() - start
        self.is_fitted_ = True
        return self

    def _new_tree(self):
        return VtGLMTreeRegressor(**{key: getattr(self, key) for key in _TREE_PARAMETERS})

    def _training_rows(self, X):
        """The training rows of `X` and the sort order of each of their columns, or None.

        Every round's tree is fitted on these same rows, so the columns are sorted once for
        all rounds; None where the trees' split search does not use the compiled scan.
        """
        # A read-only view of read-only rows that only the booster holds, which no reader can make
        # writeable: every round's record reads the rows' keys once for all rounds.
        x_tr = _held_view(X[self.tr_idx_])
        if not self._new_tree()._split_kernel_applies():
            return x_tr, None
        orders = _native.glm_sort_orders(np.ascontiguousarray(x_tr, dtype=float), n_threads=thread_count())
        orders.flags.writeable = False
        return x_tr, orders

    @staticmethod
    @does_the_work_of(ROUND_SUMS)
    def _tree_output(tree, x):
        """A round's tree's `predict` on rows of the booster's validated `X`, whose checks they
        pass as they are."""
        return tree._raw_output(x)

    @staticmethod
    def _check_round(tree, first):
        """The finite check of a round's fit, which leaves it to the booster: `first` holds the
        tree's predictions on the first rows of its fit's input (finite rows all, as the booster
        validated them), which the booster reads for its target anyway."""
        refuse_non_finite_predictions(tree, first)

    def _rounds(self):
        return _Progress(self.verbose, self.n_estimators)

    @staticmethod
    def _stops(state, loss):
        """Early-stop bookkeeping: True when the round ends training (its tree is then dropped)."""
        if state["best"] > loss:
            state["best"], state["count"] = loss, 0
        else:
            state["count"] += 1
        return state["count"] > state["patience"]

    @thread_bound
    @checks_rows
    def get_raw_output(self, x):
        """Sum of the kept trees' predictions, each weighted by its learning rate; zeros without trees."""
        return self._raw_output(x)

    @does_the_work_of(ROUND_SUMS)
    def _raw_output(self, x, read=None):
        # `read(tree, x)` stands for every tree's `predict`; rows the booster validated are read
        # by the trees' hook, which gives the same values without validating them once a tree.
        read = read or (lambda tree, rows: tree.predict(rows))
        total = np.zeros(np.shape(x)[0])
        for tree, rate in zip(self.estimators_, self.learning_rates_):
            total = total + rate * read(tree, x)
        return total


class _RootMemo:
    """What the rounds' trees share at their root, whose rows and weights are the same every
    round: the split scans' memo, and the root model's sums that do not read the target.

    `rows` holds the root's rows and their column orders, read-only arrays the booster keeps as
    they are over its rounds: a scan of those very arrays needs no comparison of their values
    to know them. `weights`, the rows' weights, is read-only too; the first round that fits
    those rows and weights checks them and keeps its rescaled weights in `inputs` (rows,
    weights, rescaled weights), which the later rounds take as they are; `constant` (rows, orders,
    mask) the constant columns the first round's root found in those rows; `token` the start of the
    rounds' fit tokens (`token_start`)."""

    def __init__(self, rows=None, weights=None):
        self.scan = _native.GlmScanMemo()
        self.root = {}
        self.rows = rows
        self.weights = weights
        self.inputs = None
        self.settings = None
        self.token = None
        self.constant = None

    def settings_of(self, tree, read):
        """The settings by value of a round's tree, as `read(tree)` gives them: read once for the
        rounds' trees of the tree class with the same settings (every round's, built by the
        booster's `_new_tree`) and taken as they are for the others."""
        values = [getattr(tree, key) for key in _TREE_PARAMETERS]
        same = type(tree) is VtGLMTreeRegressor and tree.split_custom is None
        if same and self.settings is not None and self.settings[0] == values:
            return self.settings[1]
        settings = read(tree)
        if same:
            self.settings = (values, settings)
        return settings

    def token_start(self, tree, settings, keys, read):
        """The start of a round's fit token, as `read(tree, settings, keys)` gives it: read once
        for the rounds' trees of one class whose records hold the very settings and rows' keys
        of the first (the settings `settings_of` keeps, the keys of the held rows, neither ever
        changed) and taken as they are for the others."""
        known = self.token
        if known is not None and known[0] is type(tree) and known[1] is settings and known[2] is keys:
            return known[3]
        start = read(tree, settings, keys)
        self.token = (type(tree), settings, keys, start)
        return start


def _held_view(array):
    """A read-only view of `array` (a new array of the booster's own), itself made read-only: a
    view of a read-only array cannot be made writeable, so a fit's record may read its values
    once for all the rounds that fit it."""
    array.flags.writeable = False
    return array.view()


def _base_arguments(values):
    """The base constructor's keywords, taken from a public constructor's arguments."""
    names = list(inspect.signature(BaseGLMTreeBooster.__init__).parameters)[1:]
    return {name: values[name] for name in names}


class VtGLMTreeBoostRegressor(BoundRegressorMixin, BaseGLMTreeBooster, ModelBaseRegressor):
    """Boosted GLM trees for regression: every round fits the residual on the training rows.

    Parameters are those of `BaseGLMTreeBooster`, with `name` (None reads as the class name) and
    `simplified` (passed to every tree); here `reg_lambda` defaults to 0.1, `clip_predict` to
    False and `verbose` to False.
    """

    def __init__(self, name=None, n_estimators=100, max_depth=1, learning_rate=1.0, n_epoch_no_change=5,
                 min_samples_leaf=50, min_impurity_decrease=0, split_custom=None, n_screen_grid=1,
                 n_feature_search=5, n_split_grid=20, reg_lambda=0.1, clip_predict=False, simplified=True,
                 verbose=False, val_ratio=0.2, random_state=0):
        self.name = name
        super().__init__(**_base_arguments(locals()))
        self.simplified = simplified

    @staticmethod
    def _get_loss(label, pred, sample_weight=None):
        return weighted_mean((label - pred) ** 2, sample_weight)

    def _fit(self, X, y, sample_weight):
        z = np.array(y, dtype=float, copy=True)
        state = {"best": np.inf, "count": 0, "patience": self.n_epoch_no_change}
        tr, val = self.tr_idx_, self.val_idx_
        x_tr, orders = self._training_rows(X)
        # The same weights every round: one read-only array for all of them.
        w_tr, w_val = _held_view(sample_weight[tr]), sample_weight[val]
        # Every round fits the same rows and weights: what its root shares with the others is kept.
        memo = None if orders is None else _RootMemo((x_tr, orders), w_tr)
        # The kept rounds' outputs on the first rows, summed as the fit goes: the fit's finite
        # check reads them (`_fit_check_predict`) instead of predicting those rows with every tree.
        first = np.zeros(min(FIT_CHECK_ROWS, X.shape[0]))
        progress = self._rounds()
        progress.say("#### VtGLMTreeBoost Training ####")
        stopped = False
        try:
            for i in range(self.n_estimators):
                tree = self._new_tree()._fit_presorted(x_tr, z[tr], w_tr, orders, validated=True, memo=memo,
                                                       output_checked=True)
                output = self._tree_output(tree, X)
                self._check_round(tree, output[tr[:FIT_CHECK_ROWS]])
                z = z - self.learning_rates_[i] * output
                loss = tree._get_loss(z[val], np.zeros(len(val)), w_val)
                progress.step((i + 1, loss))
                if self._stops(state, loss):
                    progress.say("Training is terminated as validation loss stops decreasing.")
                    stopped = True
                    break
                self.estimators_.append(tree)
                first = first + self.learning_rates_[i] * output[:len(first)]
            if not stopped:
                progress.say("Training is terminated as max_epoch is reached.")
        finally:
            progress.close()
        self._fit_check_rows = (X[:len(first)], first)

    def _fit_check_predict(self):
        # The fit's finite check reads the predictions of the fit's first rows, which the rounds
        # made already: the kept trees' outputs on those rows, weighted and summed in the order
        # of `_raw_output`. They come from each round's output on all the fit's rows, where a
        # prediction of those rows alone may round otherwise in the last place, which changes
        # whether a value is finite only at the very edge of the float range. Other rows take
        # the public prediction.
        found = self.__dict__.pop("_fit_check_rows", None)
        if (found is None or self._float32 or type(self).predict is not ModelBaseRegressor.predict
                or not fast_path_applies(self, ROUND_SUMS, "_predict", "_raw_output", "_tree_output")):
            return None
        first_rows, sums = found
        return first_rows_prediction(self, first_rows, lambda X: sums)

    @does_the_work_of(ROUND_SUMS)
    def _predict(self, X):
        return self._raw_output(X, self._tree_output)


class VtGLMTreeBoostClassifier(BinaryClassifierMixin, BoundClassifierMixin, BaseGLMTreeBooster, ModelBaseClassifier):
    """Boosted GLM trees for binary classification by LogitBoost; the output is the log-odds of `classes_[1]`.

    Parameters are those of `BaseGLMTreeBooster`, with `name` and `simplified` as for
    `VtGLMTreeBoostRegressor` and the same defaults (`reg_lambda` 0.1, `clip_predict` and
    `verbose` False).
    """

    def __init__(self, name=None, n_estimators=100, learning_rate=1.0, n_epoch_no_change=5, max_depth=1,
                 min_samples_leaf=50, min_impurity_decrease=0, split_custom=None, n_screen_grid=1,
                 n_feature_search=5, n_split_grid=20, reg_lambda=0.1, clip_predict=False, simplified=True,
                 verbose=False, val_ratio=0.2, random_state=0):
        self.name = name
        super().__init__(**_base_arguments(locals()))
        self.simplified = simplified

    @staticmethod
    def _get_loss(label, pred, sample_weight=None):
        return cross_entropy(label, pred, sample_weight)

    def _fit(self, X, y, sample_weight):
        tr, val = self.tr_idx_, self.val_idx_
        z = 4 * np.array(y, dtype=float, copy=True) - 2
        weights = np.array(sample_weight, dtype=float, copy=True)
        pred_train, pred_val = np.zeros(len(tr)), np.zeros(len(val))
        state = {"best": np.inf, "count": 0, "patience": self.n_epoch_no_change}
        floor = 2 * np.finfo(np.float64).eps
        x_tr, orders = self._training_rows(X)
        progress = self._rounds()
        try:
            for i in range(self.n_estimators):
                tree = self._new_tree()._fit_presorted(x_tr, z[tr], weights[tr], orders, validated=True,
                                                       output_checked=True)
                output = self._tree_output(tree, x_tr)
                self._check_round(tree, output[:FIT_CHECK_ROWS])
                pred_train = pred_train + self.learning_rates_[i] * output
                proba_train = expit(np.clip(pred_train, -8, 8))
                pred_val = pred_val + self.learning_rates_[i] * self._tree_output(tree, X[val])
                proba_val = expit(np.clip(pred_val, -8, 8))
                loss = self._get_loss(y[val], proba_val, sample_weight[val])
                progress.step((i + 1, loss))
                if self._stops(state, loss):
                    progress.say("Early stop as validation loss does not decrease for certain iterations.")
                    break
                self.estimators_.append(tree)
                working = proba_train * (1 - proba_train)
                weights[tr] = np.maximum(working / working.sum(), floor)
                with np.errstate(divide="ignore", over="ignore"):
                    response = np.where(y[tr] == 1.0, 1 / proba_train, -1 / (1 - proba_train))
                z[tr] = np.clip(response, -8, 8)
        finally:
            progress.close()

    def _decision_function(self, X):
        return self._raw_output(X, self._tree_output)

    def _predict_proba(self, X):
        return two_column_proba(self._decision_function(X))
