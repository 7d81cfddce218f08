"""Interpretation of a mixture of experts: expert by expert, through its gates and its clusters."""

from collections import OrderedDict

import lumeplot
import numpy as np
import pandas as pd
from sklearn.metrics import pairwise_distances
from vantor.utils.progress_bars import tqdm

from vantor.testsuite.base import TestBase
from vantor.testsuite.interpret.fanova._views import view_result
from vantor.testsuite.interpret.fanova.tree_ensemble import DepthRefusal, depth_refusal
from vantor.utils.metrics import get_scorer_funcs
from vantor.utils.arg_valid import validate_features
from vantor.utils.constants import CATEGORICAL, CLASSIFICATION, NUMERICAL, REGRESSION
from vantor.utils.helper import call_inputs
from vantor.utils.results import ValidationResult


# Rows handed to a gate in one call when the grid points are stacked: a boosted gate's call costs
# milliseconds before its first row, so fewer, larger stacks (a few megabytes of gating columns).
_GATE_BATCH_ROWS = 250_000


def _style_effect_figure(figure, feature_name):
    figure.xAxis[0].show = False
    figure.yAxis[0].axisLine = {"show": False}
    figure.set_tooltip(precision=4)
    figure.set_xaxis(axis_name=feature_name)
    figure.set_title(feature_name)


def _unknown_type(feature_type):
    return ValueError(
        f"Feature type '{feature_type}' has no effect chart; expected '{NUMERICAL}' or '{CATEGORICAL}'."
    )


class InterpretMoeFANOVA(TestBase):
    """Interpreter of a fitted mixture of experts.

    Every expert is read by its own functional-ANOVA interpreter, built at construction
    through the expert's ``interpret(dataset)`` (which refills the expert's effect export from
    the training rows). Per-expert results are keyed by expert id ("0", "1", ...), in the
    order of the model's ``estimators_``.

    Parameters
    ----------
    dataset : DataSet
        The data set; not copied.
    model : fitted mixture-of-experts model
        Offers ``estimators_``, ``pr_estimators_``, ``gating_features_index_``,
        ``cluster_features_index_``, ``scaler_``, ``centroids_scaled_``, ``centroids_``,
        ``n_clusters``, ``get_pr_weight`` and its predictions.
    """

    def __init__(self, dataset, model):
        super().__init__(dataset, model)
        self.__interpreter = OrderedDict()
        for expert_id, expert in model.estimators_.items():
            try:
                self.__interpreter[expert_id] = expert.interpret(dataset)
            except DepthRefusal as refusal:
                # The experts' refit goes through the mixture: the refusal is the mixture's, and
                # the interpretation its refit gives is this one.
                raise depth_refusal(refusal.message, expert, refusal.depth, refusal.key, part_of=model,
                                    interpreter_class=type(self)) from None

    # ----------------------------------------------------------- chart builders

    @staticmethod
    def _visualize_main_effects(scores, ticks, feature_name, feature_type):
        ticks, scores = np.ravel(np.asarray(ticks)), np.ravel(np.asarray(scores))
        if feature_type == CATEGORICAL:
            figure = lumeplot.barplot(x=ticks, y=scores, orient="vertical")
        elif feature_type == NUMERICAL:
            figure = lumeplot.lineplot(ticks, scores)
        else:
            raise _unknown_type(feature_type)
        _style_effect_figure(figure, feature_name)
        return figure.render()

    @staticmethod
    def _visualize_interactions(name, feature_names, outputs, extent, grids=None):
        from vantor.testsuite.explain._common import grid_labels

        figure = lumeplot.heatmap(outputs, extent=extent)
        figure.set_title(name)
        # The axes name the grid the cells were computed on, which need not be evenly spaced.
        figure.set_xaxis(axis_name=feature_names[0], data=None if grids is None else grid_labels(grids[0]))
        figure.set_yaxis(axis_name=feature_names[1], data=None if grids is None else grid_labels(grids[1]))
        figure.set_tooltip(precision=4)
        return figure.render()

    @staticmethod
    def _visualize_main_effects_multi(scores, ticks, labels, feature_name, feature_type):
        keys = list(scores)
        all_ticks = np.concatenate([np.ravel(np.asarray(ticks[key])) for key in keys])
        all_scores = np.concatenate([np.ravel(np.asarray(scores[key])) for key in keys])
        all_labels = np.concatenate([np.ravel(np.asarray(labels[key])) for key in keys])
        if feature_type == CATEGORICAL:
            figure = lumeplot.barplot(x=all_ticks, y=all_scores, label=all_labels, orient="vertical")
        elif feature_type == NUMERICAL:
            figure = lumeplot.lineplot(all_ticks, all_scores, label=all_labels)
        else:
            raise _unknown_type(feature_type)
        _style_effect_figure(figure, feature_name)
        figure.set_legend()
        return figure.render()

    # ------------------------------------------------------ per-expert results

    def _per_expert(self, operation, key, inputs):
        value, table, options = OrderedDict(), OrderedDict(), OrderedDict()
        for expert_id, interpreter in self.__interpreter.items():
            result = getattr(interpreter, operation)(**inputs)
            value[expert_id], table[expert_id], options[expert_id] = result.value, result.table, result.options
        return view_result(self, key, inputs, value, options, table=table)

    def run_ei(self, dataset="test"):
        """Each expert's effect importance over the split; mappings keyed by expert id."""
        return self._per_expert("run_ei", "interpret_ei", {"dataset": dataset})

    def run_fi(self, dataset="test"):
        """Each expert's feature importance over the split; mappings keyed by expert id."""
        return self._per_expert("run_fi", "interpret_fi", {"dataset": dataset})

    def run_local_fi(self, dataset="test", sample_index=0, centered=True):
        """Each expert's local feature importance of the row at `sample_index` of the split."""
        inputs = call_inputs()
        return self._per_expert("run_local_fi", "interpret_local_fi", inputs)

    def run_local_ei(self, dataset="test", sample_index=0):
        """Each expert's local effect importance of the row at `sample_index` of the split."""
        inputs = call_inputs()
        return self._per_expert("run_local_ei", "interpret_local_ei", inputs)

    def _sorted_features(self, features):
        feature_names = list(self.dataset.feature_names)
        features = validate_features(features=features, feature_names=feature_names)
        if isinstance(features, str):
            features = (features,)
        positions = sorted(feature_names.index(name) for name in features)
        return tuple(feature_names[i] for i in positions), positions

    def run_effects(self, features, dataset="test", grid_size=100):
        """Each expert's main effect of one feature, or interaction of two, side by side.

        Parameters
        ----------
        features : str or tuple of one or two str
        dataset : {"main", "train", "test"} or an extra split's name, default "test"
        grid_size : int, default 100

        Returns
        -------
        ValidationResult
            key "interpret_effects"; value, table and options keyed by expert id; for one
            feature, options also holds "all": every expert's curve in one chart.
        """
        inputs = call_inputs()
        features, positions = self._sorted_features(features)
        value, table, options = OrderedDict(), OrderedDict(), OrderedDict()
        scores, ticks, labels = OrderedDict(), OrderedDict(), OrderedDict()
        for expert_id, interpreter in self.__interpreter.items():
            result = interpreter.run_effects(features=features, dataset=dataset, grid_size=grid_size)
            value[expert_id], table[expert_id], options[expert_id] = result.value, result.table, result.options
            ticks[expert_id] = result.value["Value"]
            scores[expert_id] = result.value["Effect"]
            labels[expert_id] = np.array([expert_id] * len(result.value["Effect"]))
        if len(features) == 1:
            options["all"] = self._visualize_main_effects_multi(
                scores=scores,
                ticks=ticks,
                labels=labels,
                feature_name=features[0],
                feature_type=self.dataset.feature_types[positions[0]],
            )
        return view_result(self, "interpret_effects", inputs, value, options, table=table)

    # -------------------------------------------------- gate-weighted effects

    def _gate_weights(self, gating, scratch=None):
        """Weights of the experts for each point of a stack of gating rows: `gating` is (rows,
        points, columns).

        Each gate's membership probability, normalised over the gates per row and averaged
        over the rows of a point; one gate call covers all the points of the stack. `scratch`,
        (gates + 1, rows, points) when given, holds the probabilities and their sums over the
        gates: the stacks of a grid reuse it, where a new buffer of each stack's probabilities
        paid for the faults of its fresh pages and for handing them back.
        """
        n_rows, points = gating.shape[0], gating.shape[1]
        flat = gating.reshape(n_rows * points, -1)
        gates = list(self.model.pr_estimators_.values())
        if scratch is None or scratch.shape != (len(gates) + 1, n_rows, points):
            scratch = np.empty((len(gates) + 1, n_rows, points))
        # Laid out (gate, row, point): the sums over the gates and over a point's rows run along
        # outer axes, one addend after the other in gate and row order, with the points in the
        # inner loop, where the (point, row, gate) layout summed three values in each inner loop.
        # The stack's rows come in that (row, point) order, so each gate's column is read into
        # its place as it comes, without a transposed copy.
        probabilities, sums = scratch[:-1], scratch[-1]
        for position, gate in enumerate(gates):
            probabilities[position] = np.asarray(gate.predict_proba(flat))[:, -1].reshape(n_rows, points)
        with np.errstate(invalid="ignore", divide="ignore"):
            probabilities /= np.add.reduce(probabilities, axis=0, out=sums)
        if points == 1:
            # One point: the rows must be the outer axis to be summed in row order.
            return np.add.reduce(np.ascontiguousarray(probabilities[:, :, 0].T), axis=0)[None] / n_rows
        return (np.add.reduce(probabilities, axis=1) / n_rows).T

    def run_effects_moe_average(self, features, dataset="test", grid_size=100, sample_size=5000, random_state=0):
        """One effect of the whole mixture: the experts' effects averaged by the gates' weights.

        At every grid point the analysed feature(s) are set to the grid value in each sampled
        row of the split; the gates' probabilities, normalised per row and averaged over the
        rows, weigh the experts' effect values there. An expert without the effect counts as 0.

        Parameters
        ----------
        features : str or tuple of one or two str
        dataset : {"main", "train", "test"} or an extra split's name, default "test"
        grid_size : int, default 100
        sample_size : int or None, default 5000
            The most rows used for the gate weights; None uses every row.
        random_state : int, default 0
            Seed of the row subsample (the process-wide generator is seeded with it).

        Returns
        -------
        ValidationResult
            key "interpret_effects_moe_average"; value {"Value": grid, "Effect": averaged
            effect}, its table and one chart.

        Raises
        ------
        ValueError
            "This effect does not exist." when no expert has the effect.
        """
        inputs = call_inputs()
        features, positions = self._sorted_features(features)
        effect_name = features[0] if len(features) == 1 else features[0] + " & " + features[1]
        effects, grid = OrderedDict(), None
        for expert_id, interpreter in self.__interpreter.items():
            if effect_name in interpreter.get_main_effects() + interpreter.get_interactions():
                result = interpreter.run_effects(features=features, dataset=dataset, grid_size=grid_size)
                grid = result.value["Value"]
                effects[expert_id] = np.asarray(result.value["Effect"], dtype=float)
            else:
                effects[expert_id] = None
        if all(effect is None for effect in effects.values()):
            raise ValueError("This effect does not exist.")

        X = self.dataset.get_X_y_data(dataset=dataset)[0]
        if sample_size is not None and X.shape[0] > sample_size:
            np.random.seed(random_state)
            chosen = np.random.choice(X.shape[0], sample_size, replace=False)
            rows = np.array(X[chosen], copy=True)
        else:
            rows = np.array(X, copy=True)

        shape = (len(grid),) if len(features) == 1 else (len(grid[0]), len(grid[1]))
        stacked = np.stack([np.zeros(shape) if e is None else np.reshape(e, shape) for e in effects.values()])
        averaged = self._average_over_grid(rows, positions, grid, stacked)

        if len(features) == 1:
            options = self._visualize_main_effects(
                scores=averaged,
                ticks=grid,
                feature_name=features[0],
                feature_type=self.dataset.feature_types[positions[0]],
            )
            value = {"Value": grid, "Effect": averaged}
            table = pd.DataFrame(value)
        else:
            options = self._visualize_interactions(
                name=effect_name,
                feature_names=list(features),
                outputs=averaged,
                extent=[np.min(grid[0]), np.max(grid[0]), np.min(grid[1]), np.max(grid[1])],
                grids=grid,
            )
            value = {"Value": grid, "Effect": averaged}
            table = pd.DataFrame(averaged, index=grid[0], columns=grid[1])
            table.index.name, table.columns.name = features[0], features[1]
        return view_result(self, "interpret_effects_moe_average", inputs, value, options, table=table)

    def _average_over_grid(self, rows, positions, grid, stacked):
        """Weighted mean of the experts' effect values (axis 0 of `stacked`) at every grid point."""
        gating_index = [int(i) for i in self.model.gating_features_index_]
        gating = rows[:, gating_index]
        if not set(gating_index).intersection(positions):
            # The gates never see the analysed columns: one set of weights serves every point.
            weights = self._gate_weights(gating[:, None])[0]
            return np.tensordot(weights, stacked, axes=1) / np.sum(weights)
        grids = [grid] if len(positions) == 1 else list(grid)
        # Only the analysed columns that the gates read change from point to point.
        moved = [(gating_index.index(p), axis) for axis, p in enumerate(positions) if p in gating_index]
        points = list(np.ndindex(*stacked.shape[1:]))
        # Grid points go to the gates in stacks of about _GATE_BATCH_ROWS rows.
        step = max(1, _GATE_BATCH_ROWS // max(rows.shape[0], 1))
        weights = np.empty((len(points), stacked.shape[0]))
        chunks = range(0, len(points), step)
        # The columns the grid does not move are written once; a stack's moved columns are rewritten
        # where their values differ from those the buffer holds (a stack of whole grid lines gives
        # the inner column the same values in every stack).
        full = np.repeat(gating[:, None], min(step, len(points)), axis=1)
        scratch = np.empty((len(self.model.pr_estimators_) + 1,) + full.shape[:2])
        held = {}
        for start in tqdm(chunks, desc="Gate weights", disable=len(positions) == 1, leave=False):
            chunk = points[start : start + step]
            stack = full[:, : len(chunk)]
            for column, axis in moved:
                values = np.array([grids[axis][point[axis]] for point in chunk])
                # Compared by their bytes: 0.0 and -0.0 are equal values but not the same value.
                if column not in held or held[column][: len(values)].tobytes() != values.tobytes():
                    stack[:, :, column] = values
                    held[column] = values
            weights[start : start + len(chunk)] = self._gate_weights(stack, scratch)
        flat = stacked.reshape(stacked.shape[0], -1).T
        averaged = np.sum(weights * flat, axis=1) / np.sum(weights, axis=1)
        return averaged.reshape(stacked.shape[1:])

    # --------------------------------------------------------- local weights

    def run_local_moe_weights(self, dataset="test", sample_index=0):
        """The gates' weight of every expert for the row at `sample_index` of the split.

        Returns
        -------
        ValidationResult
            key "interpret_local_moe_weights"; value {"name", "weight", "feature_name",
            "feature_value"} and a bar chart of the weights.
        """
        inputs = call_inputs()
        X = self.dataset.get_X_y_data(dataset=dataset)[0]
        sample = X[[sample_index]]
        weights, names = self.model.get_pr_weight(X=sample)
        value = {
            "name": names,
            "weight": np.ravel(weights),
            "feature_name": self.dataset.feature_names,
            "feature_value": np.ravel(sample),
        }
        figure = lumeplot.barplot(x=names, y=weights)
        figure.set_title("Weights for %s Data with Index %d" % (dataset, sample_index))
        figure.set_xaxis(axis_name="Cluster ID")
        figure.set_yaxis(axis_name="Weights")
        figure.set_tooltip(precision=4)
        return ValidationResult(
            key="interpret_local_moe_weights",
            data=self.dataset.name,
            model=self.model.name,
            inputs=inputs,
            value=value,
            options=figure.render(),
        )

    # ------------------------------------------------------ cluster analysis

    def run_cluster_analysis(self, dataset="test", metric=None):
        """Score the model on each of its clusters, the split's rows assigned to the nearest centre.

        Parameters
        ----------
        dataset : {"main", "train", "test"} or an extra split's name, default "test"
        metric : str or None, default None
            A metric name of the registry; None takes the task's default ("MSE" or "AUC").

        Returns
        -------
        ValidationResult
            key "interpret_cluster_analysis"; value keyed by integer cluster number with
            "score", "size", "center" and "data_info"; table of the scores and sizes; options
            {"cluster_performance": chart}, the worst cluster first.

        Raises
        ------
        AttributeError
            When the model has no cluster centres (clustered by learning trajectories).
        """
        inputs = call_inputs()
        if metric is None:
            if self.dataset.task_type == REGRESSION:
                metric = self.REGRESSION_METRIC_DEFAULT
            elif self.dataset.task_type == CLASSIFICATION:
                metric = self.CLASSIFICATION_METRIC_DEFAULT
        X, y, w = self.dataset.get_X_y_data(dataset=dataset)
        score_sign, scoring_func, predict_func = get_scorer_funcs(self.model, metric)
        if not hasattr(self.model, "centroids_scaled_") or not hasattr(self.model, "centroids_"):
            raise AttributeError(
                "The cluster analysis needs the model's cluster centres (centroids_scaled_ and "
                "centroids_); a model clustered by learning trajectories has none."
            )
        prediction = np.asarray(predict_func(X))
        overall = scoring_func(y, prediction, sample_weight=w)

        scaled = self.model.scaler_.transform(X[:, list(self.model.cluster_features_index_)])
        distances = pairwise_distances(scaled, self.model.centroids_scaled_, metric="euclidean")
        assigned = np.argmin(distances, axis=1)

        entries = OrderedDict()
        positions = np.arange(X.shape[0])
        for c in range(self.model.n_clusters):
            own = positions[assigned == c]
            others = positions[assigned != c]
            if len(own):
                score = scoring_func(y[own], prediction[own], sample_weight=None if w is None else w[own])
            else:
                score = np.nan
            entries[c] = {
                "score": score,
                "size": int(len(own)),
                "center": self.model.centroids_[c],
                "data_info": {
                    "dataset1": dataset,
                    "dataset2": dataset,
                    "sample_idx1": own.tolist(),
                    "sample_idx2": others.tolist(),
                    "name1": "Cluster-" + str(c),
                    "name2": "Remaining",
                },
            }
        table = pd.DataFrame(
            {
                metric: [float(entry["score"]) for entry in entries.values()],
                "Size": [float(entry["size"]) for entry in entries.values()],
            },
            index=list(entries),
        )
        ordered = table.sort_values(metric, kind="stable")
        if score_sign != 1:
            ordered = ordered.iloc[::-1]
        labels = np.array([str(c) for c in ordered.index])

        upper = lumeplot.barplot(x=labels, y=ordered[metric].to_numpy())
        upper.set_tooltip(precision=4)
        upper.set_xaxis(show=False)
        upper.set_yaxis(axis_name=metric)
        upper.add_hline(y=overall, line_type="dashed", color="red")
        lower = lumeplot.barplot(x=labels, y=ordered["Size"].to_numpy())
        lower.set_tooltip(precision=4)
        lower.set_xaxis(axis_name="Cluster ID")
        lower.set_yaxis(axis_name="Size")
        combined = lumeplot.SubPlots(
            [upper, lower], subplots_grid=[10, 10], subplots_position=[[[1, 10], [0, 6.5]], [[1, 10], [7, 10]]]
        )
        combined.set_title("Cluster Performance")
        options = {"cluster_performance": combined.render()}
        return view_result(self, "interpret_cluster_analysis", inputs, entries, options, table=table)
