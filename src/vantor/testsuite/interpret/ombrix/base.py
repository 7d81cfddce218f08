"""A ReLU network read as the local linear models that its activation patterns define."""

from copy import deepcopy

import numpy as np
import pandas as pd
from sklearn.metrics import mean_squared_error, roc_auc_score  # noqa: F401  (the reference metrics)

from vantor.testsuite.interpret.fanova.global_fi import GlobalFeatureImportance
from vantor.testsuite.interpret.fanova.local_linear_fi import LocalLinearFeatureImportance
from vantor.testsuite.interpret.ombrix.llm_pc import LLMParallelCoordinate
from vantor.testsuite.interpret.ombrix.llm_profile import LLMProfile
from vantor.testsuite.interpret.ombrix.llm_summary import LLMSummary
from vantor.testsuite.interpret.ombrix.llm_violin import LLMViolin
from vantor.testsuite.utils.metric_utils import binary_target
from vantor.utils.constants import CLASSIFICATION, REGRESSION


def _pattern_keys(packed_rows):
    """Text keys of packed patterns: the decimal values of their bytes, joined by commas."""
    return [",".join(map(str, row)) for row in packed_rows.tolist()]


class InterpretReLUDNN(
    GlobalFeatureImportance, LocalLinearFeatureImportance, LLMParallelCoordinate, LLMProfile, LLMSummary, LLMViolin
):
    """Interpreter of a fitted ReLU network through its local linear models (LLMs).

    Every on/off pattern of the hidden units is one LLM: on the inputs that give the pattern,
    the network's raw output (the regression value, or the classifier's logit) is exactly
    ``w . x + b``. Ids count from 0, the most frequent pattern of the fitting rows first; rows
    met later with unseen patterns add LLMs with the next ids.

    Parameters
    ----------
    dataset : DataSet
        The data set whose splits the views read.
    model : fitted ReLU network model
        Offers ``get_weights()`` and ``get_biases()`` (inputs-by-outputs matrices and bias
        vectors, one output), ``predict``, ``predict_proba`` and ``name``.
    """

    def __init__(self, dataset, model):
        self.dataset = dataset
        self.model = model

    # ---------------------------------------------------------------- registry

    def fit(self, X):
        """Fits unwrapper on the given data to generate local linear models."""
        self.eqns_ = {}
        self.n_confs_ = 0
        self.conflist_ = []
        self.confstrlist_ = []
        self._key_ids = {}
        self.weights_ = self.model.get_weights()
        self.biases_ = self.model.get_biases()
        self.feature_names_ = list(self.dataset.feature_names)
        self.n_features_in_ = len(self.feature_names_)
        self.nllist_ = [int(np.shape(weight)[1]) for weight in self.weights_[:-1]]
        self.nlayers_ = len(self.nllist_) + 2
        self.lenconf_ = int(sum(self.nllist_))
        self.data_conf_idx_ = self._lookup_table(X)

    def get_nllms(self):
        """Extract the number of LLM"""
        return len(self.eqns_)

    def get_all_bias_weight(self):
        """Extract the LLM bias and coefficient matrix"""
        rows = [np.hstack([self.eqns_[i]["b"], self.eqns_[i]["w"]]) for i in range(self.get_nllms())]
        return np.vstack(rows).astype(np.float64)

    def _get_confs(self, x):
        h = np.asarray(x)
        bits = [np.zeros((h.shape[0], 0), dtype=np.uint8)]
        for k in range(self.nlayers_ - 2):
            z = h @ self.weights_[k] + self.biases_[k]
            # A pre-activation of exactly 0 counts as on.
            bits.append((z >= 0).astype(np.uint8))
            h = np.maximum(z, 0)
        return np.hstack(bits)

    def _mask_conf(self, conf):
        wt = deepcopy(self.weights_)
        offset = 0
        for i, units in enumerate(self.nllist_):
            off = [j for j in range(units) if conf[offset + j] == 0]
            wt[i + 1][off, :] = 0
            offset += units
        return wt

    def _update_eqns(self, key, conf):
        wt = self._mask_conf(conf)
        L = self.nlayers_ - 2
        chain = [None] * (L + 1)
        chain[L] = wt[L]
        for k in range(L - 1, -1, -1):
            chain[k] = np.ravel(wt[k] @ chain[k + 1])
        b = np.zeros(np.shape(self.biases_[L]), dtype=np.float64)
        for k in range(L):
            b += np.ravel(np.reshape(self.biases_[k], (1, -1)) @ np.reshape(chain[k + 1], (-1, 1)))
        b += self.biases_[L]
        self.eqns_[key] = {"conf": conf, "w": np.ravel(chain[0]), "b": b}

    def _batch_eqns(self, confs):
        """The LLMs of many patterns at once: one product per layer over all patterns.

        The same chain as `_update_eqns`, with the off units' outgoing rows zeroed by
        multiplying the running chain with the pattern's bits of that layer.
        """
        L = self.nlayers_ - 2
        bounds = np.cumsum([0] + self.nllist_)
        masks = [confs[:, bounds[i] : bounds[i + 1]].astype(np.float32) for i in range(L)]
        output = np.asarray(self.weights_[L], dtype=np.float32)[:, 0]
        chain = np.broadcast_to(output, (confs.shape[0], output.shape[0])).astype(np.float32)
        b = np.zeros(confs.shape[0], dtype=np.float64)
        for k in range(L - 1, -1, -1):
            chain = chain * masks[k]
            b += chain @ np.asarray(self.biases_[k], dtype=np.float32)
            chain = chain @ np.asarray(self.weights_[k], dtype=np.float32).T
        b += np.asarray(self.biases_[L]).reshape(-1)[0]
        return chain, b

    def _lookup_table(self, x):
        P = self._get_confs(x)
        n = P.shape[0]
        if n == 0:
            return np.zeros(0, dtype=np.int64)
        packed = np.packbits(P, axis=1)
        if packed.shape[1] == 0:
            # No hidden layer: every row has the one (empty) pattern.
            packed = np.zeros((n, 1), dtype=np.uint8)
        rows = np.ascontiguousarray(packed).view(np.dtype((np.void, packed.shape[1]))).ravel()
        _, first, inverse, counts = np.unique(rows, return_index=True, return_inverse=True, return_counts=True)
        keys = _pattern_keys(packed[first])
        new = [u for u, key in enumerate(keys) if key not in self._key_ids]
        if new:
            new.sort(key=lambda u: -counts[u])
            confs = P[first[new]]
            coefs, intercepts = self._batch_eqns(confs)
            coefs = coefs.astype(np.float32)
            intercepts = intercepts.reshape(-1, 1)
            for i, (u, conf) in enumerate(zip(new, confs.tolist())):
                self.eqns_[self.n_confs_ + i] = {"conf": conf, "w": coefs[i], "b": intercepts[i]}
                self._key_ids[keys[u]] = self.n_confs_ + i
                self.conflist_.append(conf)
                self.confstrlist_.append(keys[u])
            self.n_confs_ += len(new)
        ids = np.array([self._key_ids[key] for key in keys], dtype=np.int64)
        return ids[np.ravel(inverse)]

    # -------------------------------------------------------------- statistics

    def get_llm_statistics(self, X, y):
        """Extract the sample index of samples of each LLM"""
        data_conf_idx = self._lookup_table(X)
        all_bias_weight = self.get_all_bias_weight()
        nllms = self.get_nllms()
        y = self._target_codes(y)
        order = np.argsort(data_conf_idx, kind="stable")
        count_llms = np.bincount(data_conf_idx, minlength=nllms).astype(np.int64)
        starts = np.concatenate([[0], np.cumsum(count_llms)])
        sample_idx_by_llms = [order[starts[k] : starts[k + 1]] for k in range(nllms)]
        sums = np.bincount(data_conf_idx, weights=y, minlength=nllms)
        with np.errstate(invalid="ignore", divide="ignore"):
            ymean_llms = np.where(count_llms > 0, sums / np.maximum(count_llms, 1), np.nan)
            centred = y - ymean_llms[data_conf_idx] if len(y) else y
            squares = np.bincount(data_conf_idx, weights=centred**2, minlength=nllms)
            ystd_llms = np.where(count_llms > 1, np.sqrt(squares / np.maximum(count_llms - 1, 1)), np.nan)
        return nllms, all_bias_weight, sample_idx_by_llms, count_llms, ymean_llms, ystd_llms

    def _target_codes(self, y):
        """The target as floats; a classifier's labels (text ones too) coded 0 and 1 against its classes."""
        if self.dataset.task_type == CLASSIFICATION:
            return binary_target(self.model, y)
        return np.asarray(y, dtype=np.float64).ravel()

    def summarize(self, X, y, sample_weight):
        y = self._target_codes(y)
        if sample_weight is None:
            sample_weight = np.ones(np.shape(y), dtype=np.asarray(y).dtype)
        if self.dataset.task_type == REGRESSION:
            return self.summarize_regressor(X, y, sample_weight)
        if self.dataset.task_type == CLASSIFICATION:
            return self.summarize_classifier(X, y, sample_weight)
        raise ValueError("Invalid task type.")

    def summarize_regressor(self, X, y, sample_weight):
        return self._summary(X, y, sample_weight, classification=False)

    def summarize_classifier(self, X, y, sample_weight):
        table = self._summary(X, y, sample_weight, classification=True)
        pd.set_option("display.precision", 4)
        return table

    def _summary(self, X, y, sample_weight, classification):
        from vantor import _native

        X = np.asarray(X, dtype=np.float64)
        if X.shape[0] == 0:
            raise ValueError("need at least one row to summarise the local linear models")
        nllms, all_bias_weight, sample_idx_by_llms, count_llms, ymean_llms, ystd_llms = self.get_llm_statistics(X, y)
        order = np.concatenate(sample_idx_by_llms).astype(np.int64)
        starts = np.concatenate([[0], np.cumsum(count_llms)]).astype(np.int64)
        local, global_ = _native.llm_scores(
            X=np.ascontiguousarray(X),
            y=np.ascontiguousarray(y, dtype=np.float64).ravel(),
            sample_weight=np.ascontiguousarray(sample_weight, dtype=np.float64).ravel(),
            bias_weight=np.ascontiguousarray(all_bias_weight),
            order=order,
            starts=starts,
            classification=classification,
        )
        metric = "AUC" if classification else "MSE"
        kept = np.flatnonzero(count_llms > 0)
        table = pd.DataFrame(
            {
                "Count": count_llms[kept].astype(np.float64),
                "Response Mean": ymean_llms[kept],
                "Response Std": ystd_llms[kept],
                "Local " + metric: local[kept],
                "Global " + metric: global_[kept],
            },
            index=kept,
        )
        return table

    # ------------------------------------------------------ feature importance

    def calculate_fi(self, X):
        """Update the feature importance using custom data.

        Parameters
        ----------
        X : np.ndarray of shape (n_samples, n_features)
            Data features.
        """
        self.data_conf_idx_ = self._lookup_table(X)
        all_bias_weight = self.get_all_bias_weight()
        coefs = all_bias_weight[:, 1:]
        shares = np.bincount(self.data_conf_idx_, minlength=len(coefs)) / max(len(self.data_conf_idx_), 1)
        all_importance = shares @ coefs**2
        total = np.sum(all_importance)
        if total > 0:
            feature_importance = all_importance / total
        else:
            feature_importance = np.full(self.n_features_in_, 1.0 / self.n_features_in_)
        return list(self.dataset.feature_names), feature_importance

    def calculate_local_fi(self, X):
        """Extract the LLM of a given sample."""
        X = np.reshape(X, (1, -1))
        if self.dataset.task_type == CLASSIFICATION:
            prediction = np.ravel(self.model.predict_proba(X))[1]
        else:
            prediction = np.ravel(self.model.predict(X))[0]
        confid = self._lookup_table(X)
        all_bias_weight = self.get_all_bias_weight()
        feature_scores = np.ravel(all_bias_weight[confid, 1:] * X)
        feature_names = np.array(list(self.feature_names_))
        return feature_names, feature_scores, prediction

    def calculate_local_linear_fi(self, X):
        """Extract the LLM of a given sample"""
        X = np.reshape(X, (1, -1))
        confid = self._lookup_table(X)
        all_bias_weight = self.get_all_bias_weight()
        feature_names, feature_scores, prediction = self.calculate_local_fi(X)
        coefficients = np.ravel(all_bias_weight[confid, 1:])
        return feature_names, feature_scores, coefficients, prediction

