"""The engine under every slice-wise test: segments, their scores, the weak ones and their charts."""

import numpy as np
import pandas as pd

import lumeplot
from lumeplot.plot import config as plot_config
from vantor.testsuite.base import TestBase
from vantor.utils.slicing_bins import is_missing, to_nanoseconds
from vantor.utils.constants import CATEGORICAL, DATE, NUMERICAL

# The label of the segment that holds a feature's missing values.
MISSING_SEGMENT = "Missing"
# How the labels of the segments below the first edge and above the last one begin and end.
_BELOW_OPENING = "(-inf, "
_ABOVE_CLOSING = ", inf)"
_HIDDEN_KEYS = ("Sample_ID", "Sample_Dataset", "Segment_Info")
_ONE_FEATURE_KEYS = ("Feature", "Segment")
_TWO_FEATURE_KEYS = ("Feature1", "Segment1", "Feature2", "Segment2")
_ONE_FEATURE_LAYOUT = [[[0, 10], [0, 6]], [[0, 10], [6.5, 9]]]
_TWO_FEATURE_LAYOUT = [[[3.5, 10], [0, 6.5]], [[1, 3], [0, 6.5]], [[3.5, 10], [7, 9]]]


def _table_columns(keys, metric):
    return list(keys) + ["Size", metric, "Threshold", "Weak"]


def _group_positions(idx, n_groups):
    """The ascending row positions of each group 0 .. n_groups - 1, found with one stable sort.

    Rows whose group lies outside that range belong to none.
    """
    idx = np.asarray(idx)
    if n_groups == 0:
        return []
    if idx.size and (idx.min() < 0 or idx.max() >= n_groups):
        positions = np.flatnonzero((idx >= 0) & (idx < n_groups))
        keys = idx[positions]
    else:
        positions, keys = None, idx
    # A narrow key type lets NumPy's stable sort run as a radix sort.
    if n_groups <= np.iinfo(np.int16).max:
        keys = keys.astype(np.int16)
    ordered = np.argsort(keys, kind="stable")
    if positions is not None:
        ordered = positions[ordered]
    counts = np.bincount(keys, minlength=n_groups)
    return np.split(ordered, np.cumsum(counts)[:-1])


def _check_sliceable(feature, feature_type):
    if feature_type not in (CATEGORICAL, NUMERICAL, DATE):
        raise ValueError(
            "Feature %r has type %r; only 'categorical', 'numerical' and 'date' features can be sliced."
            % (feature, feature_type)
        )


def _interval_label(lower, upper, is_date, last):
    text = "%0.10s, %0.10s" if is_date else "%0.2f, %0.2f"
    return "[" + text % (lower, upper) + ("]" if last else ")")


def _interval_labels(edges, is_date):
    n_segments = len(edges) - 1
    return [_interval_label(edges[s], edges[s + 1], is_date, s >= len(edges) - 2) for s in range(n_segments)]


def _category_text(category):
    return str(category.item() if isinstance(category, np.generic) else category)


def _category_index(values, categories):
    """Each value's position among the categories, -1 for a value that is not one of them."""
    index = pd.Index(categories)
    if index.is_unique:
        return index.get_indexer(pd.Index(values))
    positions = {category: i for i, category in enumerate(categories)}
    return np.array([positions.get(value, -1) for value in values], dtype=np.intp)


def _with_missing(idx, missing, labels, infos, missing_info):
    """Give the rows without a value a last segment of their own, when there are any."""
    if missing.any():
        idx[missing] = len(labels)
        labels.append(MISSING_SEGMENT)
        infos.append(missing_info)
    return idx, labels, infos


def category_segments(column, categories, describe):
    """Segment index of every row, labels and descriptions of a categorical feature.

    Segment s holds the rows of category s (label: the category itself); rows of a category that
    is not listed belong to no segment (index -1); missing values form a last "Missing" segment.
    ``describe(s, category)`` describes segment s, and ``describe(None, None)`` the missing one.
    """
    column = np.asarray(column)
    missing = is_missing(column)
    idx = np.asarray(_category_index(column, categories), dtype=np.intp).copy()
    labels = list(categories)
    infos = [describe(s, category) for s, category in enumerate(categories)]
    return _with_missing(idx, missing, labels, infos, describe(None, None))


def interval_segments(column, edges, feature_type):
    """Segment index of every row, labels and descriptions of a numerical or date feature.

    Segment s holds the rows from edge s up to edge s + 1 (the last one up to and with the last
    edge); rows below the first edge and above the last one (edges given by the caller or taken
    from another split) form the segments "(-inf, first)" and "(last, inf)" at the two ends,
    and missing values a last "Missing" segment, each only when it holds rows. Fewer than two
    edges give no segment.
    """
    is_date = feature_type == DATE
    n_edges = len(edges)
    if n_edges < 2:
        return np.full(len(column), -1, dtype=np.intp), [], []
    if is_date:
        values, bounds = to_nanoseconds(column), to_nanoseconds(edges)
        missing = values == np.iinfo(np.int64).min
    else:
        values, bounds = np.asarray(column, dtype=np.float64), np.asarray(edges, dtype=np.float64)
        missing = np.isnan(values)
    idx = np.digitize(values, bounds[1:-1], right=False).astype(np.intp)
    below = ~missing & (values < bounds[0])
    above = ~missing & (values > bounds[-1])
    labels = _interval_labels(edges, is_date)
    infos = [{"type": feature_type, "lower": edges[s], "upper": edges[s + 1]} for s in range(n_edges - 1)]
    text = "%0.10s" if is_date else "%0.2f"
    outside = None if is_date else np.inf
    if below.any():
        idx += 1
        idx[below] = 0
        labels.insert(0, _BELOW_OPENING + text % edges[0] + ")")
        infos.insert(0, {"type": feature_type, "lower": None if is_date else -np.inf, "upper": edges[0]})
    if above.any():
        idx[above] = len(labels)
        labels.append("(" + text % edges[-1] + _ABOVE_CLOSING)
        infos.append({"type": feature_type, "lower": edges[-1], "upper": outside})
    nothing = None if is_date else np.nan
    return _with_missing(idx, missing, labels, infos, {"type": feature_type, "lower": nothing, "upper": nothing})


def edge_rank(segment, feature_type):
    """Where a segment stands among its feature's segments: 0 below the first edge, 1 the
    intervals and categories, 2 above the last edge, 3 the missing values."""
    if isinstance(segment, str):
        if segment == MISSING_SEGMENT:
            return 3
        if feature_type in (NUMERICAL, DATE):
            if segment.startswith(_BELOW_OPENING):
                return 0
            if segment.endswith(_ABOVE_CLOSING):
                return 2
    return 1


def _step_line(scores, grid_size):
    """Sample points over [0, 1] and the score of the equal-width part each falls in."""
    scores = np.asarray(scores)
    if scores.size == 0:
        # A feature without segments: a chart without points.
        return np.array([]), np.array([]), np.array([], dtype=np.intp)
    grids_x = np.linspace(0, 1, grid_size)
    idx = np.digitize(grids_x, np.linspace(0, 1, scores.size + 1)[1:-1], right=False)
    return grids_x, scores[idx], idx


def _without_points(figure):
    """Empty every series and category axis of a figure drawn from a placeholder point."""
    for series in figure.series:
        series.data = []
        if hasattr(series, "x_value"):
            series.x_value = []
    for axis in list(figure.xAxis or []) + list(figure.yAxis or []):
        if getattr(axis, "data", None) is not None:
            axis.data = []
    return figure


# The chart functions need at least one value; a feature without segments (a single edge) is
# drawn from one placeholder value that is then removed, giving a chart without points.
def _bars(x, y, **options):
    if len(x) == 0:
        return _without_points(lumeplot.barplot(x=np.array([""]), y=np.array([0.0]), **options))
    return lumeplot.barplot(x=x, y=y, **options)


def _line(x, y):
    if len(x) == 0:
        return _without_points(lumeplot.lineplot(np.array([0.0]), np.array([np.nan])))
    return lumeplot.lineplot(x, y)


def _heat_panel(scores):
    """An empty figure that has taken over the heat map of ``scores``."""
    scores = np.asarray(scores, dtype=np.float64)
    mainplot = lumeplot.Figure()
    if scores.size == 0:
        # Emptied only after `add`, which derives the map's defaults from the values.
        mainplot.add(lumeplot.heatmap(data=np.zeros((1, 1))))
        return _without_points(mainplot)
    mainplot.add(lumeplot.heatmap(data=scores))
    return mainplot


def _dress_score_panel(mainplot, metric, threshold, tooltip_first):
    mainplot.set_yaxis(axis_name=metric)
    mainplot.xAxis[0].show = False
    mainplot.yAxis[0].axisLine = {"show": False}
    if tooltip_first:
        mainplot.set_tooltip(precision=4)
    if threshold is not None:
        mainplot.add_hline(threshold, line_type="dashed", color="red")
    if not tooltip_first:
        mainplot.set_tooltip(precision=4)


# Tick labels of the count panels are turned by this angle; the axis name goes below them.
_TICK_ROTATE = 20
_TICK_FONT = 12


def _name_gap_below(ticks):
    """The axis name's distance from the axis that clears the turned tick labels: the label's
    margin, the height of the longest label turned (about 0.6 font sizes per character) and a
    gap of its own."""
    longest = max((len(str(tick)) for tick in ticks), default=0)
    turn = np.deg2rad(_TICK_ROTATE)
    height = 0.6 * _TICK_FONT * longest * np.sin(turn) + _TICK_FONT * np.cos(turn)
    return int(np.ceil(8 + height + 10))


def _count_panel(ticks, counts, feature_name, split_number):
    densplot = _bars(ticks, counts, orient="vertical")
    densplot.set_xaxis(axis_name=feature_name, axis_label_rotate=_TICK_ROTATE, name_gap=_name_gap_below(ticks))
    densplot.set_yaxis(axis_name="Counts", split_number=split_number)
    densplot.set_tooltip(precision=0)
    return densplot


def _one_feature_chart(mainplot, ticks, counts, feature_name, name, threshold, metric):
    _dress_score_panel(mainplot, metric, threshold, tooltip_first=False)
    densplot = _count_panel(ticks, counts, feature_name, split_number=2)
    combine = lumeplot.SubPlots([mainplot, densplot], subplots_grid=[10, 10], subplots_position=_ONE_FEATURE_LAYOUT)
    combine.set_title(name)
    return combine.render()


def _multi_model_chart(mainplot, ticks, counts, feature_name, name, threshold, metric):
    _dress_score_panel(mainplot, metric, threshold, tooltip_first=True)
    densplot = _count_panel(ticks, counts, feature_name, split_number=None)
    combine = lumeplot.SubPlots([mainplot, densplot], subplots_grid=[10, 10], subplots_position=_ONE_FEATURE_LAYOUT)
    combine.set_title(name)
    combine.set_legend()
    combine.set_grid(contain_label=False, right="20%")
    return combine.render()


def heat_map_range(scores, threshold, score_sign):
    """Colour range of a cell grid: from the threshold to the worst present score, widened by 0.1."""
    if threshold is None:
        return None
    scores = np.asarray(scores, dtype=np.float64)
    present = scores[~np.isnan(scores)]
    if score_sign > 0:
        return [(present.min() if present.size else np.nan) - 0.1, threshold]
    return [threshold, (present.max() if present.size else np.nan) + 0.1]


def _flatten(arrays):
    return np.array(arrays).ravel()


class SlicingTestBase(TestBase):
    """Base of the slice-wise tests: scores a model on the segments of one feature or a pair.

    Parameters
    ----------
    dataset : LocalDataSet
        The test's data set; the features are looked up in it.
    model : ModelBase or list of ModelBase
        The model under test, or the models of a comparison.
    """

    def __init__(self, dataset, model):
        super().__init__(dataset, model)

    @staticmethod
    def _visualize_1D_categorical(scores, ticks, counts, feature_name, name, threshold=None, metric=None):
        """Bars of the category scores above bars of the category sizes; returns the option tree."""
        mainplot = _bars(ticks, scores, orient="vertical")
        return _one_feature_chart(mainplot, ticks, counts, feature_name, name, threshold, metric)

    @staticmethod
    def _visualize_1D_numerical(scores, ticks, counts, feature_name, name, grid_size=1000, threshold=None,
                                metric=None):
        """A step line of the interval scores, one equal share of the width per interval."""
        grids_x, grids_y, _ = _step_line(scores, grid_size)
        mainplot = _line(grids_x, grids_y)
        mainplot.set_xaxis(lim=[0, 1])
        return _one_feature_chart(mainplot, ticks, counts, feature_name, name, threshold, metric)

    @staticmethod
    def _visualize_2D(scores, ticks, counts, feature_names, name, map_range=None, metric=None):
        """A heat map of the cell scores with each feature's counts beside it."""
        mainplot = _heat_panel(scores)
        mainplot.xAxis[0].show = False
        mainplot.yAxis[0].show = False
        # A new list: the package's palette itself is never lengthened.
        palette = list(plot_config.DEFAULT_SQUENCIAL_PALETTE) + ["#eeeeee"]
        mainplot.set_visualmap(color=palette, calculable=True, map_range=map_range)
        mainplot.set_tooltip(precision=4)

        densplot_bottom = _bars(ticks[0], counts[0], orient="vertical", bar_width="100%")
        densplot_bottom.set_xaxis(axis_name=feature_names[0], axis_label_rotate=_TICK_ROTATE,
                                  name_gap=_name_gap_below(ticks[0]))
        densplot_bottom.yAxis[0].show = False
        densplot_bottom.set_tooltip(precision=0)

        densplot_left = _bars(ticks[1], counts[1], orient="horizontal", bar_width="100%")
        densplot_left.set_yaxis(axis_name=feature_names[1], name_location="start", name_gap=5)
        densplot_left.xAxis[0].show = False
        densplot_left.set_tooltip(precision=0)

        combine = lumeplot.SubPlots([mainplot, densplot_left, densplot_bottom], subplots_grid=[10, 10],
                                    subplots_position=_TWO_FEATURE_LAYOUT)
        combine.set_title("%s with Metric %s" % (name, metric))
        return combine.render()

    @staticmethod
    def _visualize_1D_categorical_multi(scores, ticks, counts, labels, feature_name, name, threshold=None,
                                        metric=None):
        """Side-by-side bars of every model's category scores, one series per model."""
        grids_x_all, grids_y_all, grids_label_all = [], [], []
        for model_name, score in scores.items():
            label = labels[model_name]
            grids_x_all.append(ticks)
            grids_y_all.append(score)
            grids_label_all.append(label)
        mainplot = lumeplot.barplot(x=_flatten(grids_x_all), y=_flatten(grids_y_all), label=_flatten(grids_label_all),
                                    orient="vertical")
        return _multi_model_chart(mainplot, ticks, counts, feature_name, name, threshold, metric)

    @staticmethod
    def _visualize_1D_numerical_multi(scores, ticks, counts, labels, feature_name, name, grid_size=1000,
                                      threshold=None, metric=None):
        """One step line per model over the feature's intervals."""
        grids_x_all, grids_y_all, grids_label_all = [], [], []
        for model_name, score in scores.items():
            label = np.asarray(labels[model_name])
            grids_x, grids_y, idx = _step_line(score, grid_size)
            grids_x_all.append(grids_x)
            grids_y_all.append(grids_y)
            grids_label_all.append(label[idx])
        mainplot = lumeplot.lineplot(_flatten(grids_x_all), _flatten(grids_y_all), label=_flatten(grids_label_all))
        mainplot.set_xaxis(lim=[0, 1])
        return _multi_model_chart(mainplot, ticks, counts, feature_name, name, threshold, metric)

    @staticmethod
    def _evaluate_segment(score_func, sample_idx, **score_func_kwargs):
        """The number of rows of a segment and its score; NaN, without calling ``score_func``, when empty."""
        count = np.shape(sample_idx)[0]
        if count > 0:
            return count, score_func(sample_idx, **score_func_kwargs)
        return count, np.nan

    def _chart_name(self, name):
        return self.name if name is None else name

    def _eval_1D_categorical(self, X, dataset, features, features_idx, bins_dict, metric, threshold, score_func,
                             name: str = None, **score_func_kwargs):
        """One record per category of the feature (and one for its missing values, when it has
        any), and the bar chart of their scores."""
        feature = features[0]
        idx, segments, infos = category_segments(X[:, features_idx[0]], bins_dict[feature],
                                                 lambda s, category: category)
        res_value = self._records_1D(feature, idx, segments, infos, dataset, metric, threshold, score_func,
                                     score_func_kwargs)
        counts, scores = self._sizes_and_scores(res_value, metric)
        ticks = np.array([record["Segment"] for record in res_value]).astype(str)
        options = self._visualize_1D_categorical(scores=scores, ticks=ticks, counts=counts, threshold=threshold,
                                                 feature_name=feature, name=self._chart_name(name), metric=metric)
        return res_value, options

    def _eval_1D_numerical(self, X, dataset, features, features_idx, bins_dict, metric, threshold, score_func,
                           name: str = None, **score_func_kwargs):
        """One record per interval between the feature's edges (and for the rows outside them or
        without a value, when there are any), and the step chart of their scores."""
        feature = features[0]
        feature_type = self.dataset.all_feature_types[features_idx[0]]
        column = np.ascontiguousarray(X[:, features_idx[0]])
        idx, labels, infos = interval_segments(column, bins_dict[feature], feature_type)
        res_value = self._records_1D(feature, idx, labels, infos, dataset, metric, threshold, score_func,
                                     score_func_kwargs)
        ticks = np.array(labels, dtype=str)
        counts, scores = self._sizes_and_scores(res_value, metric)
        options = self._visualize_1D_numerical(scores=scores, ticks=ticks, counts=counts, threshold=threshold,
                                               feature_name=feature, name=self._chart_name(name), metric=metric)
        return res_value, options

    def _records_1D(self, feature, idx, segments, infos, dataset, metric, threshold, score_func, score_func_kwargs):
        res_value = []
        for s, sample_idx in enumerate(_group_positions(idx, len(segments))):
            count, score = self._evaluate_segment(score_func=score_func, sample_idx=sample_idx, **score_func_kwargs)
            res_value.append({
                "Feature": feature, "Segment": segments[s], "Size": count, metric: score, "Sample_ID": sample_idx,
                "Sample_Dataset": dataset, "Segment_Info": {feature: infos[s]}, "Threshold": threshold,
            })
        return res_value

    @staticmethod
    def _sizes_and_scores(res_value, metric):
        counts = np.array([record["Size"] for record in res_value], dtype=int)
        scores = np.array([record[metric] for record in res_value], dtype=float)
        return counts, scores

    def _segment_feature(self, X, feature, feature_idx, bins_dict):
        """Segment index of every row, segment labels and segment descriptions of one feature of a pair."""
        feature_type = self.dataset.all_feature_types[feature_idx]
        _check_sliceable(feature, feature_type)
        column = X[:, feature_idx]
        if feature_type == CATEGORICAL:
            # A value that is not among the categories belongs to no cell (index -1).
            idx, categories, infos = category_segments(column, bins_dict[feature],
                                                       lambda s, category: {"type": CATEGORICAL, "value": s})
            ticks = [segment if s == len(bins_dict[feature]) else _category_text(segment)
                     for s, segment in enumerate(categories)]
            return idx, ticks, infos
        return interval_segments(column, bins_dict[feature], feature_type)

    def _eval_2D(self, X, dataset, features, features_idx, bins_dict, metric, threshold, score_sign, score_func,
                 name: str = None, **score_func_kwargs):
        """One record per cell of the two features' segments, and the heat map of their scores."""
        feature1, feature2 = features[0], features[1]
        idx1, ticks1, infos1 = self._segment_feature(X, feature1, features_idx[0], bins_dict)
        idx2, ticks2, infos2 = self._segment_feature(X, feature2, features_idx[1], bins_dict)
        len1, len2 = len(ticks1), len(ticks2)
        # Rows outside either feature's segments (an unlisted category, a feature without
        # segments) belong to no cell and count in neither margin.
        in_cell = (idx1 >= 0) & (idx1 < len1) & (idx2 >= 0) & (idx2 < len2)
        cells = _group_positions(np.where(in_cell, idx1 * len2 + idx2, -1), len1 * len2)
        scores = np.full((len1, len2), np.nan, dtype=np.float64)
        res_value = []
        for i in range(len1):
            for j in range(len2):
                sample_idx = cells[i * len2 + j]
                count, score = self._evaluate_segment(score_func=score_func, sample_idx=sample_idx,
                                                      **score_func_kwargs)
                scores[i][j] = score
                segment_info = {feature1: infos1[i]}
                segment_info[feature2] = infos2[j]
                res_value.append({
                    "Feature1": feature1, "Segment1": ticks1[i], "Feature2": feature2, "Segment2": ticks2[j],
                    "Size": count, metric: score, "Sample_ID": sample_idx, "Sample_Dataset": dataset,
                    "Segment_Info": segment_info, "Threshold": threshold,
                })
        map_range = heat_map_range(scores, threshold, score_sign)
        counts1 = self._marginal_counts(idx1, len1)
        counts2 = self._marginal_counts(idx2, len2)
        options = self._visualize_2D(scores=scores, ticks=[ticks1, ticks2], counts=[counts1, counts2],
                                     map_range=map_range, feature_names=features, name=self._chart_name(name),
                                     metric=metric)
        return res_value, options

    @staticmethod
    def _marginal_counts(idx, n_segments):
        idx = np.asarray(idx)
        idx = idx[(idx >= 0) & (idx < n_segments)]
        return np.bincount(idx, minlength=n_segments).astype(np.float64)

    @staticmethod
    def _identify_segment(res_value, score_sign, threshold, score_key):
        """Mark every record weak or not (in place) and return the table of records, worst first.

        A record is weak when its score times ``score_sign`` is at most ``threshold`` times
        ``score_sign``; every record is weak without a threshold. Rows keep their record's position
        as label; equal scores keep their record order and NaN scores come last.
        """
        for record in res_value:
            if threshold is None:
                record["Weak"] = True
            else:
                record["Weak"] = bool(record[score_key] * score_sign <= threshold * score_sign)
        if not res_value:
            return pd.DataFrame(columns=_table_columns(_ONE_FEATURE_KEYS, score_key))
        table = pd.DataFrame(res_value)
        for key in _HIDDEN_KEYS:
            if key in table.columns:
                table = table.drop(columns=key).reset_index(drop=True)
        return table.sort_values(by=score_key, ascending=score_sign > 0, kind="stable", na_position="last")

    def _run(self, X, dataset, features, bins_dict, metric, threshold, score_sign, score_func, **score_func_kwargs):
        """Score the model on the segments of one feature or a pair.

        Returns
        -------
        (list of dict, pandas.DataFrame, dict)
            The segment records, the weak-segment table (worst first) and the chart's option tree.

        Raises
        ------
        ValueError
            For a feature that is not in the data set, for no feature or more than two, and for a
            single feature that is neither categorical, numerical nor date.
        """
        features = list(dict.fromkeys(features))
        features_idx = [self.dataset.all_feature_names.index(feature) for feature in features]
        arguments = dict(X=X, dataset=dataset, features=features, features_idx=features_idx, bins_dict=bins_dict,
                         metric=metric, threshold=threshold, score_func=score_func)
        if not 1 <= len(features) <= 2:
            raise ValueError("Expected one or two distinct features, got %r." % (features,))
        for feature, feature_idx in zip(features, features_idx):
            _check_sliceable(feature, self.dataset.all_feature_types[feature_idx])
        if len(features) == 1:
            if self.dataset.all_feature_types[features_idx[0]] == CATEGORICAL:
                res_value, options = self._eval_1D_categorical(**arguments, **score_func_kwargs)
            else:
                res_value, options = self._eval_1D_numerical(**arguments, **score_func_kwargs)
        else:
            res_value, options = self._eval_2D(**arguments, score_sign=score_sign, **score_func_kwargs)
        table = self._identify_segment(res_value=res_value, score_sign=score_sign, threshold=threshold,
                                       score_key=metric)
        if not res_value and len(features) == 2:
            table = pd.DataFrame(columns=_table_columns(_TWO_FEATURE_KEYS, metric))
        return res_value, table, options
