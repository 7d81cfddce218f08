"""Slicing overfit: the train-to-test gap of the model's metric on shared segments."""

import numpy as np
import pandas as pd

from vantor.testsuite.diagnose.slicing_accuracy import SlicingAccuracy
from vantor.testsuite.diagnose.slicing_frame import SlicingFrame
from vantor.utils.metrics import get_scorer_funcs
from vantor.testsuite.utils.slicing_base import edge_rank, heat_map_range
from vantor.utils.constants import CATEGORICAL
from vantor.testsuite.base import one_cache_per_run

_ONE_KEYS = ["Feature", "Segment"]
_TWO_KEYS = ["Feature1", "Segment1", "Feature2", "Segment2"]


class SlicingOverfit(SlicingFrame):
    """Cut the training split once and compare each segment's score on the test split with it."""

    def __init__(self, dataset, model):
        super().__init__(dataset, model)
        self.key = "diagnose_slicing_overfit"
        self.name = "Slicing Overfit Test"

    def _re_visualize_1D(self, feature_name, train_dataset, res_value, threshold, metric):
        records = [record for record in res_value if record.get("Feature") == feature_name]
        scores = np.array([record["GAP"] for record in records], dtype=float)
        ticks = np.array([str(record["Segment"]) for record in records], dtype=str)
        counts = np.array([record[train_dataset + "-Size"] for record in records], dtype=float)
        position = self.dataset.all_feature_names.index(feature_name)
        chart_args = dict(scores=scores, ticks=ticks, counts=counts, threshold=threshold,
                          feature_name=feature_name, name=self.name, metric=metric + " GAP")
        if self.dataset.all_feature_types[position] == CATEGORICAL:
            return self._visualize_1D_categorical(**chart_args)
        return self._visualize_1D_numerical(**chart_args)

    def _re_visualize_2D(self, features_names, res_value, counts_dict, threshold, metric, score_sign,
                         train_dataset="train"):
        frame = pd.DataFrame(res_value)
        rows = list(dict.fromkeys(frame["Segment1"]))
        columns = list(dict.fromkeys(frame["Segment2"]))
        grid = frame.pivot_table(index="Segment1", columns="Segment2", values="GAP", aggfunc="mean",
                                 dropna=False, sort=False).reindex(index=rows, columns=columns)
        scores = grid.to_numpy(dtype=float)
        map_range = heat_map_range(scores, threshold, score_sign)
        ticks = [[str(row) for row in rows], [str(column) for column in columns]]
        # Each segment's training rows, from the cells: one bar per tick, the segments outside the
        # bins' edges and of missing values included.
        sizes = pd.to_numeric(frame[train_dataset + "-Size"], errors="coerce").fillna(0)
        counts = [sizes.groupby(frame["Segment1"], sort=False).sum().reindex(rows).to_numpy(dtype=float),
                  sizes.groupby(frame["Segment2"], sort=False).sum().reindex(columns).to_numpy(dtype=float)]
        return self._visualize_2D(scores=scores, ticks=ticks, counts=counts, map_range=map_range,
                                  feature_names=list(features_names), name=self.name, metric=metric + " GAP")

    def _in_edge_order(self, joined, keys):
        """The records ordered by feature, then by segment: each feature's segments in their
        order, but those below its first edge first, and those above its last edge and of
        missing values last (`edge_rank`); a pair's cells row by row."""
        names, types = self.dataset.all_feature_names, self.dataset.all_feature_types
        places = []
        for feature_key, segment_key in zip(keys[::2], keys[1::2]):
            pairs = list(zip(joined[feature_key], joined[segment_key]))
            first_seen = {feature: i for i, feature in enumerate(dict.fromkeys(f for f, _ in pairs))}
            ordered = sorted(dict.fromkeys(pairs), key=lambda pair: (
                first_seen[pair[0]], edge_rank(pair[1], types[names.index(pair[0])])))
            place = {pair: i for i, pair in enumerate(ordered)}
            places.append([place[pair] for pair in pairs])
        order = sorted(range(len(joined)), key=lambda row: tuple(column[row] for column in places))
        return joined.iloc[order].reset_index(drop=True)

    def _process_results(self, features, train_dataset, test_dataset, train_res, test_res, counts_dict, metric,
                         threshold, score_sign):
        train_table = pd.DataFrame(train_res.value)
        test_table = pd.DataFrame(test_res.value)
        keys = _ONE_KEYS if "Feature" in train_table.columns else _TWO_KEYS
        train_side = train_table[keys + ["Size", metric]].rename(
            columns={"Size": train_dataset + "-Size", metric: train_dataset + "-" + metric})
        test_side = test_table[keys + ["Size", metric, "Sample_ID", "Sample_Dataset"]].rename(
            columns={"Size": test_dataset + "-Size", metric: test_dataset + "-" + metric})
        # A left join keeps the training order; the segments of the test rows alone (outside the
        # training edges, or missing) then take their places in edge order.
        joined = train_side.merge(test_side, on=keys, how="left", sort=False)
        known = pd.MultiIndex.from_frame(train_side[keys].astype(object))
        test_only = ~pd.MultiIndex.from_frame(test_side[keys].astype(object)).isin(known)
        if test_only.any():
            extra = test_side[test_only].reindex(columns=joined.columns)
            joined = self._in_edge_order(pd.concat([joined, extra], ignore_index=True), keys)
        joined["GAP"] = joined[test_dataset + "-" + metric] - joined[train_dataset + "-" + metric]
        joined["Threshold"] = threshold
        res_value = joined.to_dict(orient="records")
        for record in res_value:
            for key in ("Sample_ID", "Sample_Dataset"):
                if not isinstance(record[key], (np.ndarray, str)) and pd.isna(record[key]):
                    record[key] = None
        table = self._identify_segment(res_value=res_value, score_sign=score_sign, threshold=threshold,
                                       score_key="GAP")
        all_names = self.dataset.all_feature_names
        if all(isinstance(f, str) and f in all_names for f in features):
            if len(features) == 1:
                options = self._re_visualize_1D(features[0], train_dataset, res_value, threshold, metric)
            else:
                options = self._re_visualize_2D(features, res_value, counts_dict, threshold, metric, score_sign,
                                                train_dataset)
        else:
            options = {element[0]: self._re_visualize_1D(element[0], train_dataset, res_value, threshold, metric)
                       for element in features}
        return res_value, table, options

    @one_cache_per_run
    def run(self, features=None, train_dataset="train", test_dataset="test", metric=None, method="uniform",
            bins=10, n_estimators=1000, threshold=None):
        """Score the segments of both splits on bins cut once on the training split.

        Parameters
        ----------
        features : str, tuple or None
            One name, a pair, or a tuple of 1-tuples (a batch); None slices every model input.
        train_dataset, test_dataset : str
            The two splits; the gap is test minus train. They must differ.
        metric : str, optional
            "MSE" for regression and "AUC" for classification by default.
        method, bins, n_estimators
            The binning, done on the training split.
        threshold : float, optional
            The gap separating weak from sound segments; the whole splits' gap by default.

        Returns
        -------
        ValidationResult
        """
        inputs = dict(features=features, train_dataset=train_dataset, test_dataset=test_dataset, metric=metric,
                      method=method, bins=bins, n_estimators=n_estimators, threshold=threshold)
        features, _ = self._normalise_features(features, method)
        if train_dataset == test_dataset:
            raise ValueError("train_dataset and test_dataset must name two different splits, got %r twice."
                             % (train_dataset,))
        metric = self._default_metric(metric)
        score_sign = get_scorer_funcs(self.model, metric)[0]
        data, X, _, sample_weight, residuals = self._scoring_data(train_dataset, features)
        bins_dict, counts_dict = self._slicing_bins(data, X, residuals, sample_weight, method, bins,
                                                    n_estimators, features=features)
        del data, X, sample_weight, residuals
        train_res = self.sub_test(SlicingAccuracy).run(
            features=features, dataset=train_dataset, method="precompute", bins=bins_dict, metric=metric)
        # The training rows and their predictions are done with: the test split's take their place.
        self.cache.release(train_dataset)
        test_res = self.sub_test(SlicingAccuracy).run(
            features=features, dataset=test_dataset, method="precompute", bins=bins_dict, metric=metric)
        if threshold is None:
            threshold = test_res.value[0]["Threshold"] - train_res.value[0]["Threshold"]
        value, table, options = self._process_results(features, train_dataset, test_dataset, train_res, test_res,
                                                      counts_dict, metric, threshold, score_sign)
        return self._result(inputs, value, table, options)
