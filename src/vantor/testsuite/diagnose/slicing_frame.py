"""The run skeleton shared by the slice-wise tests.

Every slicing test checks its ``features`` argument, reads one split, bins it once, builds its
own score closure and then slices once (one feature or a pair) or once per feature (a batch).
The steps are kept apart so that a test can swap the one step where it differs.
"""

import numpy as np
import pandas as pd

from vantor.utils.metrics import binary_target
from vantor.testsuite.utils.slicing_base import SlicingTestBase
from vantor.utils.slicing_bins import get_slicing_bins
from vantor.utils.arg_valid import validate_features
from vantor.utils.constants import CLASSIFICATION, REGRESSION
from vantor.utils.results import ValidationResult

METHODS = ("uniform", "quantile", "auto-xgb1", "precompute")


def check_method(method):
    if method not in METHODS:
        raise ValueError("method must be one of %s, got %r." % (", ".join(repr(m) for m in METHODS), method))


def _names(features):
    """The feature names of one name, of names, or of 1-tuples of names."""
    features = [features] if isinstance(features, str) else features
    return [name for feature in features for name in ([feature] if isinstance(feature, str) else feature)]


class SlicingFrame(SlicingTestBase):
    """A slicing test whose ``run`` follows the common skeleton; subclasses supply the scorer."""

    def _check_task(self):
        task_type = self.dataset.task_type
        if task_type not in (REGRESSION, CLASSIFICATION):
            raise ValueError("task_type must be 'Regression' or 'Classification', got %r." % (task_type,))
        return task_type

    def _default_metric(self, metric):
        if metric is not None:
            return metric
        if self._check_task() == REGRESSION:
            return self.REGRESSION_METRIC_DEFAULT
        return self.CLASSIFICATION_METRIC_DEFAULT

    def _normalise_features(self, features, method):
        """The checked features as a tuple, and whether they make a batch.

        Raises ValueError for a tuple that is neither all names nor all 1-tuples, before any
        data is read.
        """
        check_method(method)
        self._check_task()
        ds = self.dataset
        allowed = ds.feature_names if method == "auto-xgb1" else ds.all_feature_names
        features = validate_features(features=features, feature_names=list(allowed))
        if features is None:
            features = tuple((name,) for name in ds.feature_names)
        elif isinstance(features, str):
            features = (features,)
        features = tuple(dict.fromkeys(features))
        all_names = set(ds.all_feature_names)
        if features and all(isinstance(f, str) and f in all_names for f in features):
            return features, False
        if features and all(isinstance(f, (tuple, list)) and f and f[0] in all_names for f in features):
            return features, True
        raise ValueError("features must be one feature name, a pair of names or a tuple of 1-tuples of "
                         "names, got %r." % (features,))

    def _scoring_data(self, split, features=None):
        """The split's every column, its model inputs, target, weights and residuals.

        A classifier's residuals are taken from the target coded 0 and 1 against its classes,
        so text labels work; the target itself is returned as the data set holds it. With
        `features` (names, or 1-tuples of names), the columns of those features alone are read:
        the others keep their places empty.
        """
        cache = self.cache
        data = cache.frame(split, None if features is None else _names(features))
        X, y, sample_weight = cache.data(split)
        if self.dataset.task_type == REGRESSION:
            residuals = np.ravel(y) - np.ravel(cache.predict(self.model, X))
        else:
            residuals = binary_target(self.model, y) - np.ravel(cache.predict_proba(self.model, X)[:, 1])
        return data, X, y, sample_weight, residuals

    def _slicing_bins(self, data, X, residuals, sample_weight, method, bins, n_estimators, features=None):
        """(bins, counts) mappings of the sliceable columns, computed once for the whole run.

        `features` (names, or 1-tuples of names) limits the binning to those columns, except for
        "auto-xgb1", whose edges come from one model of every input.
        """
        ds = self.dataset
        if method == "auto-xgb1":
            source, names, types = X, ds.feature_names, ds.feature_types
        else:
            source, names, types = data, ds.all_feature_names, ds.all_feature_types
            if features is not None:
                wanted = set(_names(features))
                positions = [i for i, name in enumerate(names) if name in wanted]
                source = source[:, positions]
                names, types = [names[i] for i in positions], [types[i] for i in positions]
        return get_slicing_bins(X=source, residuals=residuals, sample_weight=sample_weight,
                                        feature_names=list(names), feature_types=list(types), method=method,
                                        bins=bins, n_estimators=n_estimators)

    def _whole_split_threshold(self, threshold, n_rows, score_func, **score_kwargs):
        if threshold is not None:
            return threshold
        _, score = self._evaluate_segment(score_func=score_func, sample_idx=np.arange(n_rows), **score_kwargs)
        return score

    def _slice(self, data, split, features, batch, bins_dict, metric, threshold, score_sign, score_func,
               batch_columns=None, step=None, **score_kwargs):
        """(value, table, options) of a single slicing or of a batch of one-feature slicings;
        `step`, when given, is called before the slicing and before each feature of a batch."""
        arguments = dict(X=data, dataset=split, bins_dict=bins_dict, metric=metric, threshold=threshold,
                         score_sign=score_sign, score_func=score_func)
        if not batch:
            if step is not None:
                step()
            return self._run(features=features, **arguments, **score_kwargs)
        columns = batch_columns or ["Feature", "Segment", "Size", metric, "Threshold", "Weak"]
        options, records, tables = {}, [], []
        for element in features:
            name = element[0]
            if step is not None:
                step()
            res_value, _, chart = self._run(features=[name], **arguments, **score_kwargs)
            tables.append(pd.DataFrame(res_value, columns=columns))
            options[name] = chart
            records.extend(res_value)
        table = pd.concat(tables) if tables else pd.DataFrame(columns=columns)
        table = table[columns].sort_values(by=metric, ascending=score_sign > 0, kind="stable", na_position="last")
        return records, table.reset_index(drop=True), options

    def _result(self, inputs, value, table, options):
        return ValidationResult(key=self.key, data=self.dataset.name, model=self.model.name, inputs=inputs,
                                value=value, table=table, options=options)
