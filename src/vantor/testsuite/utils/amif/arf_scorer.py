"""Geometry scores from an adversarial random forest: how thinly each row's region is populated."""

import numpy as np
import pandas as pd

from vantor.testsuite.utils.amif._leaf_tables import fill_leaf_tables, leaf_rarity_scores


class ARFScorer:
    """Scores rows by the mean over the forest's trees of -ln(share of fit rows in the row's leaf).

    Parameters
    ----------
    num_trees, max_iters, delta, min_node_size, early_stop, verbose, random_state
        Settings of the adversarial forest, read at every ``fit``.

    Attributes
    ----------
    model_ : the fitted adversarial forest, or None before a fit.
    leaf_probs_ : dict
        Tree position -> {leaf id: share of the fit rows in that leaf}.
    """

    def __init__(self, num_trees=30, max_iters=10, delta=0, min_node_size=5, early_stop=True, verbose=False,
                 random_state=0):
        self.num_trees = num_trees
        self.max_iters = max_iters
        self.delta = delta
        self.min_node_size = min_node_size
        self.early_stop = early_stop
        self.verbose = verbose
        self.random_state = random_state
        self.model_ = None
        self.leaf_probs_ = {}

    def fit(self, df):
        """Train the adversarial forest on ``df`` and build its leaf tables; returns self."""
        from vantor.testsuite.utils.amif._arf import arf

        if not isinstance(df, pd.DataFrame):
            df = pd.DataFrame(df)
        self.model_ = arf(x=df, num_trees=self.num_trees, max_iters=self.max_iters, delta=self.delta,
                          min_node_size=self.min_node_size, early_stop=self.early_stop, verbose=self.verbose,
                          random_state=self.random_state)
        self._compute_leaf_probs()
        return self

    def _compute_leaf_probs(self):
        fill_leaf_tables(self.leaf_probs_, self.model_.clf, self.model_.x_real.values, self._fit_leaves())

    def _fit_leaves(self):
        # The leaves of the fit rows that the forest found in its last round, where it offers them.
        return getattr(self.model_, "fit_leaves", None)

    def _encode_like_arf(self, df):
        """Numeric matrix of ``df`` encoded as the forest encoded its fit rows."""
        df = df.copy()
        for column in df.columns:
            if self.model_.object_cols[column]:
                df[column] = df[column].astype("category")
            if self.model_.factor_cols[column]:
                if column in self.model_.levels:
                    # The fit's levels, in their order; a value the fit did not see is missing.
                    values = df[column]
                    if not isinstance(values.dtype, pd.CategoricalDtype):
                        values = values.astype("category")
                    df[column] = values.cat.set_categories(self.model_.levels[column])
                df[column] = df[column].cat.codes
        return df.values

    def _score_points(self, X):
        return leaf_rarity_scores(self.model_.clf, self.leaf_probs_, X, self._fit_leaves())

    def score_dataframe(self, df):
        """One score per row of ``df``, in row order; larger means a more thinly populated region."""
        if self.model_ is None or not self.leaf_probs_:
            raise RuntimeError("Fit ARFScorer before scoring.")
        if not isinstance(df, pd.DataFrame):
            df = pd.DataFrame(df)
        return np.asarray(self._score_points(self._encode_like_arf(df)), dtype=float)
