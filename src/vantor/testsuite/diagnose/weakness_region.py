"""Weak regions on a grid of two learned per-row scores, and the features that set them apart.

Every main row gets a geometry score (how thinly its region is populated under an adversarial
forest) and an information score (how much its features tell about its label under a
cross-fitted forest). Both are cut into quantile bins; the model's metric is scored per cell on
the train and the test rows, the worst share of the test cells is marked weak, and the features
are ranked by how differently they are spread in the weak test rows than in the other test rows.
"""

import numpy as np
import pandas as pd
from scipy.spatial.distance import jensenshannon
from sklearn.metrics import confusion_matrix

import lumeplot
from vantor.testsuite.base import TestBase, one_cache_per_run
from vantor.testsuite.diagnose._common import coded_target
from vantor.testsuite.utils.amif.utils import quantile_bins
from vantor.utils.metrics import get_scorer_funcs
from vantor.utils.constants import CLASSIFICATION, REGRESSION
from vantor.utils.results import ValidationResult

_GEOMETRY_METHODS = ("arf", "carf")


def _split_mask(main_idx, split_idx):
    """Mask over the main rows of those whose row number is in ``split_idx``.

    Both hold row numbers of the whole data; a split row that is not a main row is left out.
    """
    main_idx = np.asarray(main_idx)
    split_idx = np.asarray(split_idx)
    mask = np.zeros(main_idx.shape[0], dtype=bool)
    if main_idx.size == 0 or split_idx.size == 0:
        return mask
    pos = np.searchsorted(main_idx, split_idx)
    inside = pos < main_idx.shape[0]
    pos, split_idx = pos[inside], split_idx[inside]
    mask[pos[main_idx[pos] == split_idx]] = True
    return mask


def _numeric_column(column):
    """The column as floats, or None when its values are not numbers."""
    try:
        return np.asarray(column, dtype=float)
    except (TypeError, ValueError):
        return None


def _numeric_inputs(X):
    """The inputs as floats for the scoring forests: a column of text categories becomes the
    integer codes of its values (a missing value stays missing)."""
    X = np.asarray(X)
    if X.dtype.kind in "biuf":
        return X
    columns = []
    for position in range(X.shape[1]):
        column = _numeric_column(X[:, position])
        if column is None:
            codes = pd.factorize(X[:, position])[0].astype(float)
            column = np.where(codes < 0, np.nan, codes)
        columns.append(column)
    return np.column_stack(columns) if columns else X.astype(float)


def _cell_metric(scorer, y, prediction, sample_weight, rows_by_cell, cell, min_count):
    """The metric of one cell's rows, weighted by their sample weights as the accuracy and
    slicing tables are; NaN for a cell of fewer than `min_count` rows."""
    rows = rows_by_cell[cell]
    if rows.shape[0] < min_count:
        return np.nan
    weights = None if sample_weight is None else sample_weight[rows]
    return float(scorer(y=y[rows], prediction=prediction[rows], sample_weight=weights))


def _rows_by_cell(codes, n_cells):
    """Row positions of every cell code 0 .. n_cells - 1, in ascending row order."""
    order = np.argsort(codes, kind="stable")
    counts = np.bincount(codes, minlength=n_cells)
    return np.split(order, np.cumsum(counts)[:-1])


class WeaknessRegion(TestBase):
    """Weak cells of a geometry × information grid and the features behind them."""

    def __init__(self, dataset, model):
        super().__init__(dataset, model)
        self.key = "diagnose_weakness_region"
        self.name = "Weakness Region"

    @staticmethod
    def _rank_features_by_js(X, feature_names, weak_mask, rest_mask, top_n):
        """(feature name, Jensen-Shannon distance) pairs, largest distance first, at most ``top_n``.

        Each feature's weak and rest values are histogrammed over shared equal-width bins of
        both together. Features whose values are not numbers are left out.
        """
        weak_mask = np.asarray(weak_mask, dtype=bool)
        rest_mask = np.asarray(rest_mask, dtype=bool)
        if not weak_mask.any() or not rest_mask.any():
            return []
        X = np.asarray(X)
        ranking = []
        for i, name in enumerate(feature_names):
            column = _numeric_column(X[:, i])
            if column is None:
                continue
            weak, rest = column[weak_mask], column[rest_mask]
            # Missing values have no place on the histogram's axis.
            weak, rest = weak[~np.isnan(weak)], rest[~np.isnan(rest)]
            if weak.size == 0 or rest.size == 0:
                continue
            values = np.concatenate([weak, rest])
            n_bins = min(50, max(10, int(np.sqrt(values.shape[0]))))
            edges = np.histogram_bin_edges(values, bins=n_bins)
            p = np.histogram(weak, bins=edges, density=True)[0] + 1e-10
            q = np.histogram(rest, bins=edges, density=True)[0] + 1e-10
            ranking.append((name, float(jensenshannon(p / p.sum(), q / q.sum()))))
        ranking.sort(key=lambda pair: -pair[1])
        return ranking[:top_n]

    def _geometry_scorer(self, geometry_method, random_state, n_estimators, max_depth, min_samples_leaf,
                         num_trees, max_iters):
        if geometry_method == "arf":
            from vantor.testsuite.utils.amif.arf_scorer import ARFScorer

            return ARFScorer(num_trees=num_trees, max_iters=max_iters, random_state=random_state)
        if geometry_method == "carf":
            from vantor.testsuite.utils.amif.carf import CARF

            return CARF(n_estimators=n_estimators, max_depth=max_depth, min_samples_leaf=min_samples_leaf,
                        random_state=random_state)
        raise ValueError("geometry_method must be 'arf' or 'carf', got '%s'" % (geometry_method,))

    @one_cache_per_run
    def run(self, train_dataset="train", test_dataset="test", metric=None, geometry_method="arf", bins=10,
            weak_fraction=0.2, top_n_features=10, min_count=20, geometry_n_estimators=120, geometry_max_depth=12,
            geometry_min_samples_leaf=20, geometry_num_trees=30, geometry_max_iters=10, mi_n_estimators=200,
            mi_max_depth=0, mi_min_samples_leaf=10, mi_n_splits=5, random_state=0):
        """Find the weak cells of the geometry × information grid of the main rows.

        Parameters
        ----------
        train_dataset, test_dataset : str
            Recorded only: the train and test rows are always the data set's own splits.
        metric : str, optional
            A metric name of the registry; "MSE" for regression and "ACC" otherwise.
        geometry_method : {"arf", "carf"}
            The geometry scorer.
        bins : int
            Quantile bins on each axis of the grid.
        weak_fraction : float
            Share of the evaluated test cells that is marked weak.
        top_n_features : int
            Length of the feature ranking and of the information-importance chart.
        min_count : int
            Least number of train (test) rows a cell needs for its train (test) metric.
        geometry_n_estimators, geometry_max_depth, geometry_min_samples_leaf : int
            Settings of the "carf" scorer.
        geometry_num_trees, geometry_max_iters : int
            Settings of the "arf" scorer.
        mi_n_estimators, mi_max_depth, mi_min_samples_leaf, mi_n_splits : int
            Settings of the information scorer; a depth of 0 is unlimited.
        random_state : int
            Seed of both scorers.

        Returns
        -------
        ValidationResult
        """
        inputs = dict(train_dataset=train_dataset, test_dataset=test_dataset, metric=metric,
                      geometry_method=geometry_method, bins=bins, weak_fraction=weak_fraction,
                      top_n_features=top_n_features, min_count=min_count,
                      geometry_n_estimators=geometry_n_estimators, geometry_max_depth=geometry_max_depth,
                      geometry_min_samples_leaf=geometry_min_samples_leaf, geometry_num_trees=geometry_num_trees,
                      geometry_max_iters=geometry_max_iters, mi_n_estimators=mi_n_estimators,
                      mi_max_depth=mi_max_depth, mi_min_samples_leaf=mi_min_samples_leaf, mi_n_splits=mi_n_splits,
                      random_state=random_state)
        mi_depth = None if mi_max_depth == 0 else mi_max_depth
        ds, model = self.dataset, self.model
        task_type = ds.task_type
        if metric is None:
            metric = "MSE" if task_type == REGRESSION else "ACC"

        X, y, sample_weight = self.cache.data("main")
        y = coded_target(self, y)
        sample_weight = None if sample_weight is None else np.ravel(np.asarray(sample_weight, dtype=float))
        feature_names = list(ds.feature_names)
        main_idx = ds.main_idx
        train_mask = _split_mask(main_idx, ds.train_idx)
        test_mask = _split_mask(main_idx, ds.test_idx)

        score_sign, scorer, predict_func = get_scorer_funcs(model, metric, cache=self.cache)
        prediction = np.ravel(predict_func(X))

        frame = pd.DataFrame(X, columns=feature_names)
        geometry = self._geometry_scorer(geometry_method, random_state, geometry_n_estimators, geometry_max_depth,
                                         geometry_min_samples_leaf, geometry_num_trees, geometry_max_iters)
        geometry_scores = np.asarray(geometry.fit(frame).score_dataframe(frame), dtype=float)

        from vantor.testsuite.utils.amif.rf_mi import RFMIClassifier, RFMIRegressor

        mi_class = RFMIClassifier if task_type == CLASSIFICATION else RFMIRegressor
        mi_scorer = mi_class(n_estimators=mi_n_estimators, max_depth=mi_depth, min_samples_leaf=mi_min_samples_leaf,
                             n_splits=mi_n_splits, random_state=random_state)
        mi_scores, mi_importances = mi_scorer.fit_scores(_numeric_inputs(X), y)
        mi_scores = np.asarray(mi_scores, dtype=float)

        g_bins = quantile_bins(geometry_scores, bins)
        m_bins = quantile_bins(mi_scores, bins)
        train_heat, test_heat, count_heat = self._grid(g_bins, m_bins, train_mask, test_mask, y, prediction, scorer,
                                                       bins, min_count, sample_weight)

        evaluated = ~np.isnan(test_heat)
        weak = np.zeros_like(evaluated)
        cutoff = np.nan
        if evaluated.any():
            scores = test_heat[evaluated]
            if score_sign == 1:
                cutoff = float(np.quantile(scores, weak_fraction))
                weak = evaluated & (test_heat <= cutoff)
            else:
                cutoff = float(np.quantile(scores, 1 - weak_fraction))
                weak = evaluated & (test_heat >= cutoff)
        weak_bins = [(int(g), int(m)) for g, m in zip(*np.nonzero(weak))]
        weak_sample_mask = weak[g_bins, m_bins]
        weak_test = weak_sample_mask & test_mask
        rest_test = ~weak_sample_mask & test_mask

        js_ranking = self._rank_features_by_js(X, feature_names, weak_test, rest_test, top_n_features)
        mi_importances = np.array(mi_importances, dtype=float)
        total = mi_importances.sum()
        if total > 0:
            mi_importances = mi_importances / total

        options = self._charts(metric=metric, bins=bins, train_heat=train_heat, test_heat=test_heat,
                               count_heat=count_heat, js_ranking=js_ranking, mi_importances=mi_importances,
                               feature_names=feature_names, top_n_features=top_n_features,
                               geometry_scores=geometry_scores, mi_scores=mi_scores, X=X, y=y,
                               train_mask=train_mask, test_mask=test_mask, weak_test=weak_test, rest_test=rest_test,
                               classification=task_type == CLASSIFICATION)
        table = self._table(metric, score_sign, train_heat, test_heat, count_heat, weak)
        value = {
            "geometry_scores": geometry_scores,
            "mi_scores": mi_scores,
            "g_bins": g_bins,
            "m_bins": m_bins,
            "train_heat": train_heat,
            "test_heat": test_heat,
            "count_heat": count_heat,
            "weak_bins": weak_bins,
            "weak_sample_mask": weak_sample_mask,
            "js_ranking": js_ranking,
            "mi_feature_importances": mi_importances,
            "metric": metric,
            "score_sign": score_sign,
            "cutoff": cutoff,
            "n_weak_samples": int(weak_test.sum()),
            "n_total_samples": int(test_mask.sum()),
        }
        return ValidationResult(key=self.key, data=ds.name, model=model.name, inputs=inputs, value=value,
                                table=table, options=options)

    @staticmethod
    def _grid(g_bins, m_bins, train_mask, test_mask, y, prediction, scorer, bins, min_count, sample_weight=None):
        """Train metric, test metric and row count of every (geometry bin, MI bin) cell; the
        metrics weighted by `sample_weight` when given."""
        n_cells = bins * bins
        codes = g_bins * bins + m_bins
        count_heat = np.bincount(codes, minlength=n_cells).reshape(bins, bins)
        heats = []
        for mask in (train_mask, test_mask):
            rows = np.flatnonzero(mask)
            rows_by_cell = [rows[cell] for cell in _rows_by_cell(codes[rows], n_cells)]
            heat = np.array([_cell_metric(scorer, y, prediction, sample_weight, rows_by_cell, cell, min_count)
                             for cell in range(n_cells)], dtype=float)
            heats.append(heat.reshape(bins, bins))
        return heats[0], heats[1], count_heat

    @staticmethod
    def _table(metric, score_sign, train_heat, test_heat, count_heat, weak):
        g, m = np.nonzero(count_heat > 0)
        test_column = metric + " (Test)"
        table = pd.DataFrame({
            "Geometry Bin": g,
            "MI Bin": m,
            metric + " (Train)": train_heat[g, m],
            test_column: test_heat[g, m],
            "Sample Count": count_heat[g, m],
            "Is Weak": weak[g, m].astype(bool),
        })
        if len(table):
            # Cells that could not be scored lead, then the worst scored cells.
            table = table.sort_values(test_column, ascending=score_sign == 1, na_position="first", kind="stable")
            table = table.reset_index(drop=True)
        return table

    @staticmethod
    def _finish(fig, x_name, y_name, precision=None, title=None, legend=False):
        fig.set_xaxis(axis_name=x_name)
        fig.set_yaxis(axis_name=y_name)
        if precision is not None:
            fig.set_tooltip(precision=precision)
        fig.set_title(title)
        if legend:
            fig.set_legend()
        return fig.render()

    def _charts(self, metric, bins, train_heat, test_heat, count_heat, js_ranking, mi_importances, feature_names,
                top_n_features, geometry_scores, mi_scores, X, y, train_mask, test_mask, weak_test, rest_test,
                classification):
        finish = self._finish
        labels = [str(i) for i in range(bins)]
        options = {}
        # heatmap lays the matrix's first index along x: transpose so MI bins run along x.
        for key, heat, title in (("region_performance_train", train_heat, metric + " (Train)"),
                                 ("region_performance_test", test_heat, metric + " (Test)")):
            fig = lumeplot.heatmap(heat.T, row_names=labels, col_names=labels)
            options[key] = finish(fig, "MI Bin", "Geometry Bin", 4, title)
        fig = lumeplot.heatmap(count_heat.T.astype(float), row_names=labels, col_names=labels)
        options["region_sample_count"] = finish(fig, "MI Bin", "Geometry Bin", 0, "Sample Count per Region")

        if js_ranking:
            names = [name for name, _ in js_ranking][::-1]
            distances = [distance for _, distance in js_ranking][::-1]
            fig = lumeplot.barplot(x=names, y=distances, orient="horizontal")
            options["js_divergence_ranking"] = finish(fig, "JS Divergence", "Feature", 4,
                                                      "Feature JS Divergence (Weak vs Rest)")

        top = np.argsort(mi_importances)[::-1][:top_n_features][::-1]
        fig = lumeplot.barplot(x=[feature_names[i] for i in top], y=[float(mi_importances[i]) for i in top],
                               orient="horizontal")
        options["mi_importance_ranking"] = finish(fig, "MI Importance", "Feature", 4, "MI Feature Importance")

        for key, scores, axis, title in (
                ("geometry_score_distribution", geometry_scores, "Geometry Score", "Geometry Score Distribution"),
                ("mi_score_distribution", mi_scores, "MI Score", "MI Score Distribution")):
            fig = self._layered_histogram(scores[train_mask], scores[test_mask], ("Train", "Test"))
            options[key] = finish(fig, axis, "Density", title=title, legend=True)

        for name, _ in js_ranking:
            column = _numeric_column(X[:, feature_names.index(name)])
            weak, rest = column[weak_test], column[rest_test]
            weak, rest = weak[~np.isnan(weak)], rest[~np.isnan(rest)]
            fig = self._layered_histogram(weak, rest, ("Weak", "Rest"))
            options[("feature_distribution", name)] = finish(fig, name, "Density", title="Distribution of " + name,
                                                             legend=True)

        if classification:
            predicted = coded_target(self, self.cache.predict(self.model, X))
            classes = np.unique(y)
            class_names = [str(int(c)) for c in classes]
            for part, rows, title in (("all_test", test_mask, "Confusion Matrix (All Test)"),
                                      ("weak_test", weak_test, "Confusion Matrix (Weak Test)")):
                if part == "weak_test" and not rows.any():
                    continue
                matrix = confusion_matrix(y[rows], predicted[rows], labels=classes)
                # Rows of the matrix are true labels: transposed, predicted labels run along x.
                fig = lumeplot.heatmap(matrix.T, show_label=True, row_names=class_names, col_names=class_names)
                options[("confusion_matrix", part)] = finish(fig, "Predicted Label", "True Label", 0, title)
        return options

    @staticmethod
    def _layered_histogram(first, second, labels):
        values = np.concatenate([first, second])
        label = np.array([labels[0]] * len(first) + [labels[1]] * len(second))
        return lumeplot.histplot(x=values, label=label, bins=30, stat="density", multiple="layer")
