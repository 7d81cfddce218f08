"""Seeded input perturbation and the test of how far predictions and scores move under it."""

import numbers

import numpy as np
import pandas as pd

from lumeplot import boxplot
from vantor.testsuite.base import TestBase, one_cache_per_run
from vantor.testsuite.diagnose._common import data_info, default_metric, descending
from vantor.utils.metrics import get_scorer_funcs
from vantor.utils.slicing_bins import is_missing
from vantor.utils.constants import CATEGORICAL, NUMERICAL
from vantor.utils.helper import call_inputs
from vantor.utils.results import ListedOnRead, ValidationResult


def _feature_list(perturb_features, feature_names):
    if perturb_features is None:
        return list(feature_names)
    if isinstance(perturb_features, str):
        return [perturb_features]
    return perturb_features


PERTURB_METHODS = ("normal", "quantile")


def check_perturb_method(perturb_method):
    """Refuse a perturbation method other than "normal" and "quantile", naming both."""
    if perturb_method not in PERTURB_METHODS:
        raise ValueError(f"Invalid perturb_method {perturb_method!r}; expected one of ['normal', 'quantile'].")


def onehot_groups(dataset):
    """The one-hot columns of each category the data set's preprocessing encoded, as lists of
    column names (one list per encoded column, its dummies in order)."""
    groups = []
    get_preprocessor = getattr(dataset, "get_preprocessor", None)
    if get_preprocessor is None:
        return groups
    for step in get_preprocessor().get_status()["executed_steps"]:
        if step.get("kwargs", {}).get("method") != "onehot":
            continue
        for entry in getattr(step["test_obj"], "config", {}).values():
            names = list(entry.get("feature_names_out", []))
            if len(names) > 1:
                groups.append(names)
    return groups


def feature_seed(random_state, position):
    """The seed of one feature's draws: the call's seed and the feature's column position."""
    return np.random.SeedSequence([random_state, position])


def _listed_value(dataset, levels):
    """The result's value from each level's (perturbed predictions, rows by decreasing gap,
    number of Non-robust rows)."""
    return {
        level: {
            "score": {"Pred %d" % i: P[:, i].tolist() for i in range(P.shape[1])},
            "data_info": data_info(dataset, order[:k], order[k:], "Non-robust"),
        }
        for level, (P, order, k) in levels.items()
    }


class RobustnessTest(TestBase):
    """Predictions and scores of a model on perturbed copies of a split.

    Numerical features get Gaussian noise scaled by their deviation ("normal") or a shift in
    rank space ("quantile"); categorical features are redrawn from the column, the one-hot
    columns of one category (from the data set's one-hot encoding) together as that category;
    missing values stay missing. Every feature draws from a generator of its own, seeded by the call and the
    feature, never from global state.
    Built from a data set and a fitted model, which it only reads.
    """

    def __init__(self, dataset, model):
        super().__init__(dataset=dataset, model=model)
        self.key = "diagnose_robustness"

    @staticmethod
    def _perturb_normal(X, fidx, noise_level, random_state=0):
        """Add Gaussian noise of `noise_level` times the column's deviation to column `fidx`, in place."""
        rng = np.random.default_rng(random_state)
        # As numbers, also in a matrix of objects (beside text categories); a NaN stays NaN.
        column = np.asarray(X[:, fidx], dtype=np.float64)
        scale = noise_level * np.nanstd(column, axis=0, ddof=1)
        noise = rng.normal(loc=0, scale=scale, size=(X.shape[0], 1))
        X[:, fidx] = column + noise[:, 0]
        return X

    @staticmethod
    def _perturb_quantile(X, fidx, noise_level, random_state=0):
        """Move the values of column `fidx` by a uniform shift of their ranks, in place.

        Every new value is one the column already held; ties are ranked in shuffled order.
        Only the values that are present are ranked and moved: a missing value stays missing.
        """
        rng = np.random.default_rng(random_state)
        rows = np.flatnonzero(~is_missing(X[:, fidx]))
        n = rows.size
        if n == 0:
            return X
        column = np.asarray(X[rows, fidx], dtype=np.float64)
        sorted_X = np.sort(column)
        shuffle_idx = np.arange(n)
        rng.shuffle(shuffle_idx)
        q = np.zeros(n)
        q[np.argsort(column[shuffle_idx])] = np.arange(n) / n
        shifted = np.clip(q + noise_level * rng.uniform(-0.5, 0.5, size=(n,)), q.min(), q.max())
        index = np.round(shifted * n).astype(int)
        X[rows[shuffle_idx], fidx] = sorted_X[index]
        return X

    @staticmethod
    def _perturb_categorical(X, fidx, noise_level, random_state=0):
        """Redraw each value of column `fidx` with probability `noise_level` from the column, in place.

        The donors are the rows that hold a value, so only the column's own categories are drawn,
        and a missing value stays missing. A list of columns `fidx` (the one-hot columns of one
        category) is redrawn as one: a row takes all of them from one donor row.
        """
        rng = np.random.default_rng(random_state)
        n = X.shape[0]
        p = min(noise_level, 1.0)
        mask = rng.choice(2, n, replace=True, p=[1 - p, p])
        columns = np.atleast_1d(fidx)
        present = ~np.any([is_missing(X[:, j]) for j in columns], axis=0)
        selected = np.flatnonzero((mask == 1) & present)
        if selected.size:
            donors = np.flatnonzero(present)[rng.choice(int(present.sum()), len(selected), replace=True)]
            if np.ndim(fidx) == 0:
                X[selected, fidx] = X[donors, fidx]
            else:
                X[np.ix_(selected, columns)] = X[np.ix_(donors, columns)]
        return X

    def _perturb(self, X, perturb_features, perturb_method, noise_level, random_state=0):
        """A perturbed copy of `X`: every listed feature by the operation its type selects.

        Each feature draws from a generator of its own, seeded by `random_state` and the
        feature's position, so the features receive independent noise and a repeat with the same
        seed gives the same copy.
        """
        X_new = np.array(X, copy=True)
        if np.issubdtype(X_new.dtype, np.integer) or X_new.dtype == bool:
            # Gaussian noise stored into integers would lose its fractional part.
            X_new = X_new.astype(np.float64)
        names, types = list(self.dataset.feature_names), list(self.dataset.feature_types)
        group_of = {name: group for group in onehot_groups(self.dataset) if set(group) <= set(names)
                    for name in group}
        done = set()
        for name in perturb_features:
            if name in done:
                continue
            fidx = names.index(name)
            feature_type = types[fidx]
            if name in group_of:
                group = group_of[name]
                done.update(group)
                X_new = self._perturb_categorical(X=X_new, fidx=[names.index(member) for member in group],
                                                  noise_level=noise_level, random_state=feature_seed(random_state, fidx))
                continue
            if feature_type == NUMERICAL and perturb_method == "normal":
                operation = self._perturb_normal
            elif feature_type == NUMERICAL and perturb_method == "quantile":
                operation = self._perturb_quantile
            elif feature_type == CATEGORICAL:
                operation = self._perturb_categorical
            else:
                continue
            X_new = operation(X=X_new, fidx=fidx, noise_level=noise_level,
                              random_state=feature_seed(random_state, fidx))
        return X_new

    def _repeat_perturb_pred(self, X, predict_func, n_repeats=10, perturb_features=None, perturb_method="normal",
                             noise_level=0.1, random_state=0):
        """Predictions on `n_repeats` perturbed copies: column i used the seed `random_state` + i.

        Returns
        -------
        ndarray of shape (n, n_repeats)

        Raises
        ------
        ValueError
            For a `perturb_method` other than "normal" and "quantile".
        """
        check_perturb_method(perturb_method)
        features = _feature_list(perturb_features, self.dataset.feature_names)
        predictions = [
            np.ravel(predict_func(self._perturb(X=X, perturb_features=features, perturb_method=perturb_method,
                                                noise_level=noise_level, random_state=random_state + i)))
            for i in range(n_repeats)
        ]
        return np.array(predictions).reshape(n_repeats, -1).T

    @staticmethod
    def _visualize_robustness(scores, noise_levels, metric):
        """Box plot of the scores at every noise level, as an option tree."""
        fig = boxplot(x=noise_levels, y=scores, orient="vertical", outliers=True)
        fig.set_xaxis(axis_name="Level of Perturbation", axis_type="category")
        fig.set_yaxis(axis_name=metric, axis_type="value")
        fig.set_title("Perturbed Model Performance")
        return fig.render()

    @one_cache_per_run
    def run(self, dataset="test", metric=None, n_repeats=10, perturb_features=None, perturb_method="normal",
            noise_levels=0.1, threshold=0.1, random_state=0):
        """Score the model on perturbed copies of a split at every noise level.

        Parameters
        ----------
        dataset : str
            The split to test.
        metric : str or None
            A metric name; none means the task's default.
        n_repeats : int
            Perturbed copies per level.
        perturb_features : str, sequence of str or None
            The features to perturb; none means every feature.
        perturb_method : {"normal", "quantile"}
            How numerical features are perturbed.
        noise_levels : float or sequence of float
            The noise levels, in report order.
        threshold : float
            Share of the rows, those whose predictions move most, reported Non-robust.
        random_state : int
            Seed of repeat 0; repeat i uses `random_state` + i at every level.

        Returns
        -------
        ValidationResult
            `value` maps each level to its perturbed predictions and "data_info"; `table` holds
            the score of every repeat (rows) at every level (columns, 0.0 unperturbed).
        """
        inputs = call_inputs()
        check_perturb_method(perturb_method)
        metric = default_metric(self, metric)
        names = list(self.dataset.feature_names)
        features = list(dict.fromkeys(_feature_list(perturb_features, names)))
        for name in features:
            names.index(name)
        if isinstance(noise_levels, numbers.Number):
            noise_levels = [noise_levels]
        _, score_func, predict_func = get_scorer_funcs(self.model, metric, cache=self.cache)
        X, y, sample_weight = self.cache.data(dataset)
        prediction = np.ravel(predict_func(X))
        n = len(prediction)
        base_score = score_func(y=y, prediction=prediction, sample_weight=sample_weight)
        score_rows, level_rows = [[base_score] * n_repeats], [[0.0] * n_repeats]
        # Each level's arrays, its lists made when the value is read; a level given twice is
        # listed once, in its first place.
        levels = {}
        for level in noise_levels:
            P = self._repeat_perturb_pred(X=X, predict_func=predict_func, n_repeats=n_repeats,
                                          perturb_features=features, perturb_method=perturb_method,
                                          noise_level=level, random_state=random_state)
            gap = np.mean(np.abs(P - prediction[:, None]), axis=1)
            score_rows.append([score_func(y=y, prediction=P[:, i], sample_weight=sample_weight)
                               for i in range(n_repeats)])
            level_rows.append([level] * n_repeats)
            levels[level] = (P, descending(gap), int(threshold * n))
        table = pd.DataFrame(np.array(score_rows, dtype=float).T,
                             columns=[float(row[0]) for row in level_rows])
        table.index.name = "Repeats"
        table.columns.name = "Noise Level"
        options = self._visualize_robustness(
            scores=np.ravel(np.array(score_rows, dtype=float)),
            noise_levels=np.ravel(np.array(level_rows, dtype=float)),
            metric=metric,
        )
        return ValidationResult(key=self.key, data=self.dataset.name, model=self.model.name, inputs=inputs,
                                value=ListedOnRead(_listed_value, dataset, levels), table=table,
                                options=options)
