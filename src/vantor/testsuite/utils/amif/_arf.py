"""Adversarial random forest: a forest trained until it can hardly tell real rows from synthetic ones.

Every synthetic row is drawn from the real rows: in the first round each column is permuted on
its own, which keeps the marginals and breaks every dependence; in later rounds a row picks a
tree and a leaf of the last forest (a leaf as often as real rows fill it) and draws each column
independently from the real rows of that leaf, so the synthetic data follow the forest's
partition. Training stops when the forest's out-of-bag accuracy falls to 0.5 + ``delta``.
"""

import warnings

import numpy as np
import pandas as pd
from sklearn.ensemble import RandomForestClassifier
from sklearn.metrics import accuracy_score

from vantor import _native
from vantor.testsuite.utils.amif._leaf_tables import forest_leaves, node_offsets
from vantor.utils.adapters.pandas_parts import is_text_like
from vantor.utils.threads import thread_count


class arf:  # noqa: N801 - the name is the one the geometry scorer constructs
    """Train an adversarial random forest on construction.

    Parameters
    ----------
    x : pandas.DataFrame
        Real rows. Text (object) columns become categorical; categorical columns are encoded
        by their integer codes.
    num_trees : int
        Trees of the forest.
    max_iters : int
        Adversarial rounds at most after the first forest.
    delta : float
        The forest has converged when its out-of-bag accuracy is at most 0.5 + ``delta``.
    min_node_size : int
        Minimum rows per leaf.
    early_stop : bool
        Stop as soon as a round does not lower the accuracy.
    verbose : bool
        Print the accuracy of every round.
    random_state : int
        Seed of every draw and of the forest.

    Attributes
    ----------
    x_real : pandas.DataFrame
        The real rows as encoded for the forest.
    clf : RandomForestClassifier
        The last forest (label 1 real, 0 synthetic).
    object_cols, factor_cols : pandas.Series of bool
        Per column: held text at fit; is categorical once text columns were made categorical.
    levels : dict
        Column -> ordered categories of each categorical column.
    acc : list of float
        Out-of-bag accuracy of every round.
    fit_leaves : tuple
        (the real rows as the last forest was fitted on them, a float matrix; the leaf of each in
        every tree of ``clf``), for a scorer of those rows to read rather than walk again.
    """

    def __init__(self, x, num_trees=30, max_iters=10, delta=0, min_node_size=5, early_stop=True,
                 verbose=False, random_state=0):
        x = x if isinstance(x, pd.DataFrame) else pd.DataFrame(x)
        if x.shape[0] < 2:
            raise ValueError(f"the adversarial forest needs at least 2 rows, got {x.shape[0]}")
        self._encode(x)
        # On the setting's threads (a bound's limit inside one): the forest's trees, its out-of-bag
        # score and its leaves are the same on any count, and its few trees of many rows each
        # (20,000 real and synthetic rows on ISLR's Default) keep its threads busy between turns
        # at the interpreter, where the information score's many small trees would not. The
        # out-of-bag score is read from the leaves of all rows (`_out_of_bag_accuracy`).
        self._forest = lambda X: RandomForestClassifier(n_estimators=num_trees, min_samples_leaf=min_node_size,
                                                        random_state=random_state, n_jobs=thread_count())
        self._train(np.random.default_rng(random_state), max_iters, delta, early_stop, verbose)

    def _encode(self, x):
        x = x.copy()
        self.object_cols = pd.Series({c: is_text_like(x[c].dtype) for c in x.columns}, dtype=bool)
        for c in x.columns[self.object_cols.to_numpy()]:
            x[c] = x[c].astype("category")
        self.factor_cols = pd.Series({c: isinstance(x[c].dtype, pd.CategoricalDtype) for c in x.columns},
                                     dtype=bool)
        self.levels = {}
        for c in x.columns[self.factor_cols.to_numpy()]:
            self.levels[c] = list(x[c].cat.categories)
            x[c] = x[c].cat.codes
        self.x_real = x

    def _fit_round(self, real, synthetic):
        """(forest, its out-of-bag accuracy, the leaves of the real rows) of one round."""
        X = np.vstack([real, synthetic])
        y = np.concatenate([np.ones(real.shape[0], dtype=int), np.zeros(synthetic.shape[0], dtype=int)])
        clf = self._forest(X).fit(X, y)
        leaves = forest_leaves(clf, X)
        return clf, _out_of_bag_accuracy(clf, leaves, y), leaves[:real.shape[0]].copy()

    def _train(self, rng, max_iters, delta, early_stop, verbose):
        real = self.x_real.to_numpy(dtype=float)
        n, p = real.shape
        permuted = np.column_stack([real[rng.permutation(n), j] for j in range(p)]) if p else real
        self.clf, accuracy, leaves = self._fit_round(real, permuted)
        self.fit_leaves = (real, leaves)
        self.acc = [accuracy]
        _report(verbose, 0, accuracy)
        for round_id in range(1, max_iters + 1):
            if accuracy <= 0.5 + delta:
                break
            clf, new_accuracy, leaves = self._fit_round(real, self._leaf_draws(real, rng))
            self.acc.append(new_accuracy)
            _report(verbose, round_id, new_accuracy)
            self.clf, self.fit_leaves = clf, (real, leaves)
            if early_stop and new_accuracy >= accuracy:
                break
            accuracy = new_accuracy

    def _leaf_draws(self, real, rng):
        """One synthetic row per real row (the rows the last forest was fitted on), each column
        drawn from the real rows of a sampled leaf."""
        n, p = real.shape
        leaves = self.fit_leaves[1]
        trees = rng.integers(0, leaves.shape[1], size=n)
        anchors = rng.integers(0, n, size=n)  # a leaf as often as real rows fill it
        uniform = rng.random((n, p))
        synthetic = np.empty_like(real)
        for t in np.unique(trees):
            rows = np.flatnonzero(trees == t)
            order = np.argsort(leaves[:, t], kind="stable")
            sorted_leaves = leaves[order, t]
            leaf = leaves[anchors[rows], t]
            start = np.searchsorted(sorted_leaves, leaf, side="left")
            size = np.searchsorted(sorted_leaves, leaf, side="right") - start
            pick = start[:, None] + np.minimum((uniform[rows] * size[:, None]).astype(np.int64), size[:, None] - 1)
            synthetic[rows] = real[order[pick], np.arange(p)]
        return synthetic


def _out_of_bag_accuracy(forest, leaves, y):
    """The forest's out-of-bag accuracy, equal to the ``oob_score_`` scikit-learn gives it, from
    the leaves of its fit rows and their labels ``y``."""
    encoded = np.searchsorted(forest.classes_, y).astype(np.float64).reshape(-1, 1)
    return float(accuracy_score(encoded, np.argmax(_out_of_bag_shares(forest, leaves), axis=1)))


def _out_of_bag_shares(forest, leaves):
    """Per fit row, the mean class shares of its leaves in the trees that left it out of their
    draws: the ``oob_decision_function_`` scikit-learn gives the forest, from the leaves of its
    fit rows (``leaves``, every row in every tree).

    scikit-learn walks each tree's out-of-bag rows through the tree's own calls, tree after tree
    on one thread; here the rows' leaves come from one walk split among the threads, and the
    compiled core adds each row's class shares over the trees that left it out, in the trees'
    order: the same additions of the same values. Rows no tree left out count as scikit-learn
    counts them, with its warning.
    """
    n = leaves.shape[0]
    trees = forest.estimators_
    n_classes = int(forest.n_classes_)
    held = np.empty((len(trees), n), dtype=np.uint8)
    for t, drawn in enumerate(forest.estimators_samples_):  # the draws scikit-learn's score makes again
        np.equal(np.bincount(drawn, minlength=n), 0, out=held[t], casting="unsafe")
    shares = np.ascontiguousarray(np.concatenate([tree.tree_.value[:, 0, :n_classes] for tree in trees]))
    votes, counts = _native.out_of_bag_votes(leaves, held, shares, node_offsets(forest), thread_count())
    if (counts == 0).any():
        warnings.warn("Some inputs do not have OOB scores. This probably means too few trees were used to "
                      "compute any reliable OOB estimates.", UserWarning, stacklevel=4)
        counts[counts == 0] = 1
    votes /= counts[:, None]
    return votes


def _report(verbose, round_id, accuracy):
    if verbose:
        print(f"Iteration number {round_id} reached out-of-bag accuracy {accuracy}.")
