"""A ReLU network read as the local linear models that its activation patterns define."""

from collections.abc import MutableMapping, Sequence
from copy import deepcopy

import numpy as np
import pandas as pd

from vantor.testsuite.interpret.fanova.global_fi import GlobalFeatureImportance
from vantor.testsuite.interpret.fanova.local_linear_fi import LocalLinearFeatureImportance
from vantor.testsuite.interpret.ombrix.llm_pc import LLMParallelCoordinate
from vantor.testsuite.interpret.ombrix.llm_profile import LLMProfile
from vantor.testsuite.interpret.ombrix.llm_summary import LLMSummary
from vantor.testsuite.interpret.ombrix.llm_violin import LLMViolin
from vantor.utils.metrics import binary_target
from vantor.utils.constants import CLASSIFICATION, REGRESSION
from vantor.utils.threads import bounded_threads, read_threads, thread_count, work_threads

# Multiply-adds of the network's pass (its rows times the products of a row through the hidden
# layers) a thread is worth: about 0.7 ms of one thread's double products. A network of (40, 40)
# units on 10,000 rows of three columns (17 million) takes two threads, its pass 1.8 ms where
# one thread took 2.7 ms beside a busy load; one of (12, 6) units on 10,000 rows of ten (1.9
# million) keeps one.
PASS_PRODUCTS_PER_THREAD = 8_000_000


def _pattern_keys(packed_rows):
    """Text keys of packed patterns: the decimal values of their bytes, joined by commas."""
    return [",".join(map(str, row)) for row in packed_rows.tolist()]


class _Registry:
    """The patterns met since the last fit and their linear models, held as arrays by LLM id.

    `packed` holds each pattern's packed form (at least one byte, so a network without hidden
    layers has the one pattern of one zero byte), `coefs` the coefficients in single precision and
    `intercepts` the intercepts (one column) in double precision. The records of `eqns_`, the
    lists `conflist_` and `confstrlist_` and the key lookup are read from them when asked for.
    """

    def __init__(self, lenconf, n_features):
        self.lenconf = lenconf
        width = max(1, (lenconf + 7) // 8)
        self.packed = np.zeros((0, width), dtype=np.uint8)
        self.coefs = np.zeros((0, n_features), dtype=np.float32)
        self.intercepts = np.zeros((0, 1), dtype=np.float64)
        self.records = {}
        self._ids = None

    def __len__(self):
        return self.packed.shape[0]

    def conf(self, i):
        return np.unpackbits(self.packed[i], count=self.lenconf).tolist()

    def key(self, i):
        return _pattern_keys(self.packed[i : i + 1])[0]

    def ids_of(self, patterns):
        """The ids of packed patterns, -1 for those not registered."""
        if self._ids is None:
            self._ids = {row.tobytes(): i for i, row in enumerate(self.packed)}
        return np.array([self._ids.get(row.tobytes(), -1) for row in patterns], dtype=np.int64)

    def extend(self, patterns, coefs, intercepts):
        start = len(self)
        if start == 0:
            self.packed, self.coefs, self.intercepts = patterns, coefs, intercepts
        else:
            self.packed = np.concatenate([self.packed, patterns])
            self.coefs = np.concatenate([self.coefs, coefs])
            self.intercepts = np.concatenate([self.intercepts, intercepts])
        if self._ids is not None:
            self._ids.update((row.tobytes(), start + i) for i, row in enumerate(patterns))

    def record(self, i):
        if i not in self.records:
            if not 0 <= i < len(self):
                raise KeyError(i)
            self.records[i] = {"conf": self.conf(i), "w": self.coefs[i].copy(), "b": self.intercepts[i].copy()}
        return self.records[i]

    def set_record(self, i, record):
        self.records[i] = record
        self.coefs[i] = np.ravel(record["w"])
        self.intercepts[i] = np.ravel(record["b"])


class _Models(MutableMapping):
    """`eqns_`: LLM id -> {"conf", "w", "b"}, each record built from the registry when first read."""

    def __init__(self, registry):
        self._registry = registry

    def __getitem__(self, i):
        return self._registry.record(i)

    def __setitem__(self, i, record):
        if not 0 <= i < len(self._registry):
            raise KeyError(f"LLM ids run from 0 to {len(self._registry) - 1}, got {i}")
        self._registry.set_record(i, record)

    def __delitem__(self, i):
        raise TypeError("the local linear models are removed only by a new fit")

    def __iter__(self):
        return iter(range(len(self._registry)))

    def __len__(self):
        return len(self._registry)

    def __repr__(self):
        return repr(dict(self))


class _Column(Sequence):
    """A list read from the registry, one entry per LLM id: `conflist_` or `confstrlist_`."""

    def __init__(self, registry, entry):
        self._registry = registry
        self._entry = entry

    def __getitem__(self, i):
        if isinstance(i, slice):
            return [self[k] for k in range(*i.indices(len(self)))]
        n = len(self)
        if not -n <= i < n:
            raise IndexError("list index out of range")
        return getattr(self._registry, self._entry)(i % n)

    def __len__(self):
        return len(self._registry)

    def __eq__(self, other):
        return isinstance(other, (list, tuple, Sequence)) and list(self) == list(other)

    def __repr__(self):
        return repr(list(self))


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
        self.weights_ = self.model.get_weights()
        self.biases_ = self.model.get_biases()
        self._registry = _Registry(int(sum(int(np.shape(w)[1]) for w in self.weights_[:-1])),
                                   int(np.shape(self.weights_[0])[0]))
        self.eqns_ = _Models(self._registry)
        self.n_confs_ = 0
        self.conflist_ = _Column(self._registry, "conf")
        self.confstrlist_ = _Column(self._registry, "key")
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
        registry = self._registry
        if len(registry) == 0:
            raise ValueError("need at least one array to concatenate")
        return np.hstack([registry.intercepts, registry.coefs.astype(np.float64)])

    def _get_confs(self, x):
        bits = [np.zeros((np.shape(x)[0], 0), dtype=np.uint8)]
        # A pre-activation of exactly 0 counts as on.
        bits += [(z >= 0).astype(np.uint8) for z in self._preactivations(x)]
        return np.hstack(bits)

    def _preactivations(self, x):
        """The pre-activations of every hidden layer on the rows of x, in the precision of x."""
        h = np.asarray(x)
        layers = []
        for k in range(self.nlayers_ - 2):
            z, bias = h @ self.weights_[k], self.biases_[k]
            if z.dtype == np.result_type(z, bias):
                z += bias  # in place: the same sums as z + bias, one array fewer
            else:
                z = z + bias
            layers.append(z)
            h = np.maximum(z, 0)
        return layers

    def _mask_conf(self, conf):
        wt = deepcopy(self.weights_)
        offset = 0
        for i, units in enumerate(self.nllist_):
            off = [j for j in range(units) if conf[offset + j] == 0]
            wt[i + 1][off, :] = 0
            offset += units
        return wt

    def __setstate__(self, state):
        self.__dict__.update(state)
        if "eqns_" in state and "_registry" not in state:
            self._registry_from_records()

    def _registry_from_records(self):
        """Files written when the registry was held as plain records hold it as `eqns_` alone."""
        records = dict(self.eqns_)
        self._registry = _Registry(self.lenconf_, self.n_features_in_)
        if records:
            confs = np.array([records[i]["conf"] for i in range(len(records))], dtype=np.uint8)
            packed = np.packbits(confs.reshape(len(records), -1), axis=1)
            if packed.shape[1] == 0:
                packed = np.zeros((len(records), 1), dtype=np.uint8)
            self._registry.extend(packed, np.array([np.ravel(records[i]["w"]) for i in range(len(records))],
                                                   dtype=np.float32),
                                  np.array([np.ravel(records[i]["b"]) for i in range(len(records))], dtype=np.float64))
        self.eqns_ = _Models(self._registry)
        self.conflist_ = _Column(self._registry, "conf")
        self.confstrlist_ = _Column(self._registry, "key")
        self.__dict__.pop("_key_ids", None)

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

    def _batch_eqns(self, patterns):
        """The LLMs of many packed patterns (`_Registry.packed`) at once: one product per layer
        over all patterns.

        The same chain as `_update_eqns`, with the off units' outgoing rows zeroed by
        multiplying the running chain with the pattern's bits of that layer.
        """
        from vantor import _native

        L = self.nlayers_ - 2
        n = patterns.shape[0]
        bounds = np.cumsum([0] + self.nllist_)
        patterns = np.ascontiguousarray(patterns, dtype=np.uint8)
        output = np.ascontiguousarray(np.asarray(self.weights_[L], dtype=np.float32)[:, 0])
        if L == 0:
            chain = np.broadcast_to(output, (n, output.shape[0])).astype(np.float32, order="C")
        b = np.zeros(n, dtype=np.float64)
        for k in range(L - 1, -1, -1):
            # Each layer's bits come from the core as a matrix of their own, the last layer's
            # already times the output weights: a product of two whole matrices is one pass,
            # where views of one matrix of all the bits took a pass per pattern.
            units = int(bounds[k + 1] - bounds[k])
            if k == L - 1:
                chain = _native.llm_unit_masks(patterns, int(bounds[k]), units, output)
            else:
                chain = chain * _native.llm_unit_masks(patterns, int(bounds[k]), units)
            b += chain @ np.asarray(self.biases_[k], dtype=np.float32)
            chain = chain @ np.asarray(self.weights_[k], dtype=np.float32).T
        b += np.asarray(self.biases_[L]).reshape(-1)[0]
        return chain, b

    def _pattern_words(self, x):
        """Each row's pattern as 64-bit words (`_native.llm_relu_bits`), the network's pass made layer
        by layer: the products by NumPy as in `_get_confs`, the bias, bits and rectifier in place."""
        x = np.asarray(x)
        words = np.zeros((x.shape[0], max(1, (self.lenconf_ + 63) // 64)), dtype=np.uint64)
        # A read of the network: held to the threads its work is worth, BLAS's products and
        # the compiled core's alike (each row's products and bits are the same at any count).
        # Beside a busy load, two BLAS threads waking for the few products of 10,000 rows made
        # a pass of 0.4 ms take 5 to 8 ms.
        with bounded_threads(self._pass_threads(x)):
            self._fill_words(x, words)
        return words

    def _pass_threads(self, x):
        """The threads of the pass over the rows `x`: those its rows are worth, or more where its
        products are (`PASS_PRODUCTS_PER_THREAD`)."""
        products = sum(int(np.shape(weight)[0]) * int(np.shape(weight)[1]) for weight in self.weights_[:-1])
        return max(read_threads(x.shape[0]), work_threads(x.shape[0] * products, PASS_PRODUCTS_PER_THREAD))

    def _fill_words(self, x, words):
        from vantor import _native

        offset, hidden = 0, self.nlayers_ - 2
        if x.dtype == np.float64:
            # the products of `_preactivations`; the bias (the same sum), bits and rectifier in the core
            h = x
            for k in range(hidden):
                z = np.ascontiguousarray(h @ self.weights_[k], dtype=np.float64)
                _native.llm_relu_bits(z, np.asarray(self.biases_[k], dtype=np.float64).reshape(-1), words, offset,
                                      rectify=k < hidden - 1, n_threads=thread_count())
                offset += z.shape[1]
                h = z
        else:
            for z in self._preactivations(x):
                values = np.array(z, dtype=np.float64, order="C")  # exact: only the signs are read
                _native.llm_relu_bits(values, np.zeros(values.shape[1]), words, offset, rectify=False,
                                      n_threads=thread_count())
                offset += values.shape[1]

    def _lookup_table(self, x):
        from vantor import _native

        words = self._pattern_words(x)
        if words.shape[0] == 0:
            return np.zeros(0, dtype=np.int64)
        # the distinct patterns by falling count (equal counts by their packed bytes) and each row's
        # pattern among them
        patterns, _, _, groups = _native.llm_group_patterns(words, self.lenconf_)
        registry = self._registry
        if len(registry) == 0:
            ids = None  # the groups' ids are their ranks: each row's id is its group
            new_patterns = patterns
        else:
            ids = registry.ids_of(patterns)
            new = np.flatnonzero(ids < 0)
            ids[new] = self.n_confs_ + np.arange(len(new))
            new_patterns = patterns[new]
        if len(new_patterns):
            coefs, intercepts = self._batch_eqns(new_patterns)
            registry.extend(new_patterns, coefs.astype(np.float32, copy=False), intercepts.reshape(-1, 1))
            self.n_confs_ += len(new_patterns)
        return groups if ids is None else ids[groups]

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
            n_threads=thread_count(),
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

