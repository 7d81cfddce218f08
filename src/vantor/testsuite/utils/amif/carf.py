"""Geometry scores from forests trained to tell real rows from an independent-columns baseline."""

import numpy as np
import pandas as pd
from sklearn.ensemble import ExtraTreesClassifier
from sklearn.metrics import roc_auc_score
from sklearn.mixture import GaussianMixture
from sklearn.preprocessing import OrdinalEncoder

from vantor.testsuite.utils.amif._leaf_tables import EPS, fill_leaf_tables, leaf_rarity_scores
from vantor.testsuite.utils.amif.utils import ensure_dataframe, forest_threads, split_columns
from vantor.utils.adapters.pandas_parts import as_texts

# Caps on the rows of one round: baseline rows, re-drawn real rows, rows of the AUC.
_MAX_BASELINE = 8000
_MAX_REDRAW = 4000
_MAX_AUC = 2000
_SD_FLOOR = 1e-06


class ModeNormalizer:
    """Encodes one continuous column as (most probable mixture component, value within it).

    A column without spread or with fewer than three distinct values is degenerate: a single
    normal with its mean and standard deviation (plus 1e-06) stands in for the mixture.
    """

    def __init__(self, n_components=3, random_state=0):
        self.n_components = n_components
        self.random_state = random_state
        self.gmm = None
        self.mu_ = 0.0
        self.sigma_ = 1.0

    def fit(self, x):
        x = np.asarray(x, dtype=float).reshape(-1, 1)
        sd = np.nanstd(x)
        if sd == 0 or np.unique(x).shape[0] < 3:
            self.gmm = None
            self.mu_ = float(np.nanmean(x))
            self.sigma_ = float(sd + _SD_FLOOR)
            return self
        self.gmm = GaussianMixture(n_components=self.n_components, random_state=self.random_state)
        self.gmm.fit(x)
        return self

    def _component_sd(self):
        return np.sqrt(self.gmm.covariances_.ravel()) + _SD_FLOOR

    def encode(self, x):
        """(beta, alpha): component index and the value normalised within that component."""
        x = np.asarray(x, dtype=float).reshape(-1, 1)
        if self.gmm is None:
            return np.zeros(x.shape[0], dtype=int), (x.ravel() - self.mu_) / self.sigma_
        beta = np.argmax(self.gmm.predict_proba(x), axis=1)
        mu = self.gmm.means_.ravel()[beta]
        sigma = self._component_sd()[beta]
        return beta, (x.ravel() - mu) / sigma


class CARF:
    """Geometry scorer: rarity of each row's leaves in a forest that separates real rows from a baseline.

    Each round trains extremely randomized trees to tell the real rows (label 1) from baseline
    rows whose columns are drawn independently from their marginals (label 0), with real rows
    of rare categories added to the baseline side; rounds stop once the forest's AUC is at most
    ``auc_stop``. A row scores the mean over the last forest's trees of -ln(share of the real
    rows in its leaf).

    Attributes
    ----------
    disc_ : ExtraTreesClassifier or None
        The forest of the last round.
    leaf_probs_ : dict
        Tree position -> {leaf id: share of the real rows in that leaf}.
    metric_history : list of dict
        {"round", "auc"} of every completed round.
    """

    def __init__(self, n_estimators=200, max_depth=12, min_samples_leaf=20, random_state=0, tbs_log_base=50.0,
                 temperature=1.0, auc_stop=0.52, max_rounds=4):
        self.n_estimators = n_estimators
        self.max_depth = max_depth
        self.min_samples_leaf = min_samples_leaf
        self.random_state = random_state
        self.tbs_log_base = tbs_log_base
        self.temperature = float(temperature)
        self.auc_stop = auc_stop
        self.max_rounds = max_rounds
        self.cat_cols = []
        self.cont_cols = []
        self.encoder = None
        self.mode_norms = {}
        self.disc_ = None
        self.leaf_probs_ = {}
        self.metric_history = []

    # -- encoding and baseline ----------------------------------------------------------------

    def _fit_encoders(self, df):
        self.cat_cols, self.cont_cols = split_columns(df)
        if self.cat_cols:
            self.encoder = OrdinalEncoder(handle_unknown="use_encoded_value", unknown_value=-1)
            self.encoder.fit(as_texts(df[self.cat_cols]))
        else:
            self.encoder = None
        self.mode_norms = {}
        for c in self.cont_cols:
            self.mode_norms[c] = ModeNormalizer(n_components=3, random_state=self.random_state).fit(df[c].values)

    def _encode(self, df):
        """(encoded matrix, {continuous column: (beta, alpha)})."""
        parts, meta = [], {}
        if self.cat_cols:
            parts.append(self.encoder.transform(as_texts(df[self.cat_cols])))
        for c in self.cont_cols:
            beta, alpha = self.mode_norms[c].encode(df[c].values)
            meta[c] = (beta, alpha)
            parts.append(beta.reshape(-1, 1))
            parts.append(alpha.reshape(-1, 1))
        if not parts:
            return np.empty((len(df), 0)), meta
        return np.concatenate(parts, axis=1).astype(float), meta

    def _baseline_sample(self, df, n):
        """``n`` rows with every column drawn on its own from its fitted marginal."""
        rng = np.random.default_rng(self.random_state)
        columns = {}
        for c in self.cat_cols:
            vals, counts = np.unique(as_texts(df[c]).to_numpy(dtype=object), return_counts=True)
            p = counts / counts.sum()
            p = p ** (1.0 / self.temperature)
            p = p / p.sum()
            columns[c] = rng.choice(vals, size=n, p=p)
        for c in self.cont_cols:
            mn = self.mode_norms[c]
            if mn.gmm is None:
                columns[c] = rng.normal(loc=mn.mu_, scale=mn.sigma_, size=n)
            else:
                comp = rng.choice(np.arange(mn.n_components), size=n, p=mn.gmm.weights_)
                columns[c] = rng.normal(mn.gmm.means_.ravel()[comp], mn._component_sd()[comp])
        return pd.DataFrame(columns, columns=self.cat_cols + self.cont_cols)

    # -- adversarial fit ----------------------------------------------------------------------

    def _rarity_weights(self, df):
        w = np.zeros(len(df))
        for c in self.cat_cols:
            text = as_texts(df[c])
            freq = text.map(text.value_counts() / len(df)).to_numpy(dtype=float)
            w += np.log(self.tbs_log_base + 1.0 / np.maximum(freq, EPS))
        return w / w.sum()

    def fit(self, df):
        """Encode ``df``, run the adversarial rounds and build the leaf tables; returns self."""
        df = ensure_dataframe(df)
        self._fit_encoders(df)
        X_real, _ = self._encode(df)
        rng = np.random.default_rng(self.random_state)
        self.metric_history = []
        self.leaf_probs_.clear()
        n = len(df)
        for round_id in range(self.max_rounds):
            X_syn, _ = self._encode(self._baseline_sample(df, min(n, _MAX_BASELINE)))
            if self.cat_cols:
                idx = rng.choice(n, size=min(n, _MAX_REDRAW), p=self._rarity_weights(df))
                X_plus = np.vstack([X_syn, X_real[idx]])
            else:
                X_plus = X_syn
            X_train = np.vstack([X_real, X_plus])
            y_train = np.concatenate([np.ones(len(X_real), dtype=int), np.zeros(len(X_plus), dtype=int)])
            disc = ExtraTreesClassifier(n_estimators=self.n_estimators, max_depth=self.max_depth,
                                        min_samples_leaf=self.min_samples_leaf, criterion="entropy",
                                        random_state=self.random_state, n_jobs=forest_threads(X_train))
            disc.fit(X_train, y_train)
            self.disc_ = disc
            m = min(len(X_train), _MAX_AUC)
            idx_all = rng.choice(len(X_train), size=m, replace=False)
            try:
                auc = roc_auc_score(y_train[idx_all], disc.predict_proba(X_train[idx_all])[:, 1])
            except Exception:
                auc = 0.5
            self.metric_history.append({"round": round_id, "auc": float(auc)})
            self._compute_leaf_probs(X_real)
            if auc <= self.auc_stop:
                break
        return self

    def _compute_leaf_probs(self, X):
        fill_leaf_tables(self.leaf_probs_, self.disc_, X)

    # -- scoring ------------------------------------------------------------------------------

    def score_points(self, X):
        """Scores of the rows of an already encoded matrix."""
        if self.disc_ is None or not self.leaf_probs_:
            raise RuntimeError("Fit CARF before scoring.")
        return np.asarray(leaf_rarity_scores(self.disc_, self.leaf_probs_, X), dtype=float)

    def score_dataframe(self, df):
        """One score per row of ``df`` (columns looked up by name), larger for rarer rows."""
        X, _ = self._encode(df)
        return self.score_points(X)
