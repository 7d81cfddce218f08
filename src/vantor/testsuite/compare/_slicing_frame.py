"""The frame of the slice-wise comparisons: bin once, test every model on those bins, join and chart.

The feature is binned once, with the first model's residuals (which only "auto-xgb1" reads), and
every model's single-model slicing test then rebuilds exactly those segments from the edges
("precompute"), so all models are scored on the same rows.
"""

import numpy as np

from vantor.testsuite.compare._common import by_name, comparison_result, join_tables, require_models, strip_flags
from vantor.testsuite.diagnose.slicing_frame import SlicingFrame
from vantor.testsuite.utils.slicing_base import SlicingTestBase
from vantor.utils.arg_valid import single_feature
from vantor.utils.constants import CATEGORICAL


class CompareSlicingFrame(SlicingTestBase):
    """Base of the slice-wise comparisons; a subclass names its single-model test in ``single_test``.

    A test whose value and table are keyed by group (fairness) sets ``grouped``: the comparison
    then joins and charts group by group.
    """

    single_test = None
    grouped = False

    def _first_model_bins(self, models, split, method, bins, n_estimators, features):
        # The single-model frame bound to the first model reads the split and bins it as every
        # slicing test does.
        first = self.sub_test(SlicingFrame, model=models[0])
        data, X, _, sample_weight, residuals = first._scoring_data(split, features)
        bins_dict, _ = first._slicing_bins(data, X, residuals, sample_weight, method, bins, n_estimators,
                                           features=features)
        return bins_dict

    def _compare(self, inputs, features, bin_split, method, bins, n_estimators, threshold, score_key,
                 axis_name=None, count_key="Size", **test_kwargs):
        """The comparison's result; ``test_kwargs`` go to every model's test beside the shared bins.

        ``score_key`` names each record's score and ``count_key`` its size; ``axis_name`` (the
        score key by default) names the charts' value axis.
        """
        models = require_models(self.model)
        features = single_feature(features, self.dataset.all_feature_names)
        position = self.dataset.all_feature_names.index(features)
        bins_dict = self._first_model_bins(models, bin_split, method, bins, n_estimators, features)
        pairs = []
        for model in models:
            result = self.sub_test(self.single_test, model=model).run(
                features=(features,), method="precompute", bins=bins_dict, threshold=threshold, **test_kwargs)
            pairs.append((model.name, result))
        results = by_name(pairs)
        value = {name: result.value for name, result in results.items()}
        segments = {name: (result.value if self.grouped else {None: result.value}) for name, result in results.items()}
        tables = {name: (result.table if self.grouped else {None: result.table}) for name, result in results.items()}
        categorical = self.dataset.all_feature_types[position] == CATEGORICAL
        chart = self._visualize_1D_categorical_multi if categorical else self._visualize_1D_numerical_multi
        table, options = {}, {}
        for group in segments[next(iter(segments))]:
            scores, labels = {}, {}
            for name, lists in segments.items():
                records = lists[group]
                scores[name] = np.array([record[score_key] for record in records], dtype=float)
                labels[name] = np.repeat(name, len(records))
            ticks = np.array([record["Segment"] for record in records])
            counts = np.array([record[count_key] for record in records])
            title = self.name if group is None else "%s (%s)" % (self.name, group)
            options[group] = chart(scores=scores, ticks=ticks.astype(str) if categorical else ticks, counts=counts,
                                   labels=labels, threshold=threshold, feature_name=features, name=title,
                                   metric=axis_name or score_key)
            table[group] = join_tables({name: strip_flags(group_tables[group]) for name, group_tables in tables.items()})
        if not self.grouped:
            table, options = table[None], options[None]
        return comparison_result(self, inputs, value, table, options)
