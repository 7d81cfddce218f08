"""Unwrapper base of constant-leaf tree ensembles: leaf records laid on per-effect bin grids,
purified into main effects and an intercept, and corrected against the model's own output."""

from abc import ABC, abstractmethod

import numpy as np
from sklearn.base import is_classifier, is_regressor

from vantor import _native
from vantor.testsuite.interpret.fanova.constants import EFFECT_NAME
from vantor.testsuite.interpret.fanova.tree_constant.utils import purify_repeated
from vantor.testsuite.interpret.fanova.tree_linear.utils import add_leaf_table
from vantor.utils.constants import CATEGORICAL
from vantor.utils.threads import thread_count


def _passes(test, model):
    # scikit-learn's tests raise on objects without estimator tags; those are neither.
    try:
        return test(model)
    except AttributeError:
        return False


def _effect_name(feature_names, fidx):
    return " & ".join(feature_names[i] for i in fidx)


def _block(table):
    """The cells of the bins of a table that has one more cell per axis for a missing value."""
    return table[(slice(0, -1),) * table.ndim]


def _table(item):
    """The table an item is worked on: with its missing cells where it has them."""
    return item.get("missing_values", item["values"])


def _set_table(item, table, missing_cells=True):
    """Store ``table`` on ``item``; with ``missing_cells`` it has one more cell per axis, the
    last, for a missing value: "values" are then the bins' cells, "missing_values" the whole."""
    if not missing_cells:
        item["values"] = table
        return
    item["values"] = _block(table)
    item["missing_values"] = table


def _merge_on_union_grid(low_splits, low_values, marg_splits, marg_values, missing_cells=False):
    """Both tables refined to the union of their grids and added cell by cell; with
    ``missing_cells`` each axis has one more cell, the last, for a missing value."""
    new_splits = []
    low, marg = low_values, marg_values
    for d in range(len(low_splits)):
        new = np.unique(np.concatenate([low_splits[d], marg_splits[d]]))
        inner = new[1:-1]
        expanded = []
        for side, splits in ((low, low_splits[d]), (marg, marg_splits[d])):
            index = np.concatenate([[0], np.searchsorted(inner, splits[1:-1], side="right"), [len(inner) + 1]])
            counts = np.append(np.diff(index), 1) if missing_cells else np.diff(index)
            expanded.append(np.repeat(side, counts, axis=d))
        low, marg = expanded
        new_splits.append(new)
    return new_splits, low + marg


def _bin_weights(item):
    """Unit weights on the bins' cells, none on the missing cells (no weights for a table without them)."""
    if "missing_values" not in item:
        return None
    weights = np.zeros(item["missing_values"].shape)
    weights[(slice(0, -1),) * weights.ndim] = 1.0
    return weights


def _box_cells(starts, stops, missing, values, bins):
    """The leaf boxes split into boxes of contiguous cells: a box that holds a missing value of a
    feature also covers that feature's missing cell (index ``bins`` on its axis)."""
    for axis in range(starts.shape[1]):
        rows = np.flatnonzero(missing[:, axis])
        extra_starts, extra_stops = starts[rows].copy(), stops[rows].copy()
        extra_starts[:, axis] = bins[axis]
        extra_stops[:, axis] = bins[axis] + 1
        starts = np.concatenate([starts, extra_starts])
        stops = np.concatenate([stops, extra_stops])
        missing = np.concatenate([missing, missing[rows]])
        values = np.concatenate([values, values[rows]])
    return starts, stops, values


class InterpretConstantTreeBase(ABC):
    """Intercept plus main effects and interactions of a fitted constant-leaf tree ensemble.

    Concrete classes supply `_leaf_flatting` and the flags `RIGHT_INCLUDE` (a bin holds its
    upper boundary) and `FLOAT32` (leaf bounds rounded to float32 before the grids are built).

    Every effect item also carries "missing_values": its value table with one more cell per
    axis, the last, for a missing value of that axis's feature (its "values" are the other
    cells), filled from the side each split sends a missing value to; the effects so add up to
    the model's output on rows with missing values too.
    """

    # XGBoost compares float32 inputs with float32 splits: rows and bounds are rounded alike.
    _SPLIT_SHIFT32 = False
    # scikit-learn's trees compare float32 inputs with float64 thresholds: only rows are rounded.
    _INPUTS32 = False
    # False where `_leaf_flatting` reads the model's own constant exactly: the mean difference
    # to the model's output would then add only the rounding of that output.
    _CORRECT_INTERCEPT = True

    def __init__(self, model, feature_names, feature_types, purification=True, tolerance=0.001, sample_size=1000):
        self.model = model
        self.feature_names = feature_names
        self.feature_types = feature_types
        self.purification = purification
        self.tolerance = tolerance
        self.sample_size = sample_size

    @abstractmethod
    def _leaf_flatting(self):
        """(list of leaf records, intercept) of the fitted ensemble."""

    def _pred_func_table(self, inputs, fidx, splits, value_table, right_inclusive):
        """Per row of ``inputs``, the cell of ``value_table`` that its values fall in."""
        inputs = np.ascontiguousarray(inputs, dtype=np.float64)
        if inputs.ndim != 2:
            raise ValueError(f"inputs must have shape (n_rows, n_features), got {inputs.shape}")
        if self._INPUTS32:
            inputs = inputs.astype(np.float32).astype(np.float64)
        inner = [np.asarray(s, dtype=np.float64)[1:-1] for s in splits]
        offsets = np.concatenate([[0], np.cumsum([len(b) for b in inner])]).astype(np.int64)
        return _native.effect_lookup(
            inputs, np.asarray(fidx, dtype=np.int64), np.ascontiguousarray(np.concatenate(inner)), offsets,
            np.ascontiguousarray(value_table, dtype=np.float64), bool(right_inclusive),
            bool(self._SPLIT_SHIFT32), n_threads=thread_count())

    def _item_output(self, item, X):
        """The effect ``item`` at each row of ``X``, a missing value read in its own cell."""
        table = item.get("missing_values")
        if table is None:
            return self._pred_func_table(X, item["fidx"], item["splits"], item["values"], item["right_inclusive"])
        # A last inner boundary at +inf puts every finite value below it and a missing value,
        # which the lookup sends to the last cell, beyond it.
        splits = [np.append(s, np.inf) for s in item["splits"]]
        return self._pred_func_table(X, item["fidx"], splits, table, item["right_inclusive"])

    def _predict_effect(self, fidx, X):
        """Output of the effect whose "fidx" equals ``fidx`` (a column, or a tuple or list); zeros when none does."""
        if isinstance(fidx, (list, np.ndarray)):
            fidx = tuple(int(i) for i in fidx)
        elif not isinstance(fidx, tuple):
            fidx = (int(fidx),)
        out = np.zeros(np.shape(X)[0])
        for group in self.effects_.values():
            for item in group.values():
                if tuple(item["fidx"]) == fidx:
                    return out + self._item_output(item, X)
        return out

    def _predict_raw_effects(self, X):
        """Intercept plus the output of every effect, per row."""
        out = np.full(np.shape(X)[0], float(self.intercept_))
        for group in self.effects_.values():
            for item in group.values():
                out = out + self._item_output(item, X)
        return out

    def _calculate_prediction_diff(self, X):
        """The model's raw output (prediction, or log-odds of class 1) minus the unwrapped prediction."""
        if _passes(is_regressor, self.model):
            raw = np.asarray(self.model.predict(X), dtype=np.float64).ravel()
        elif _passes(is_classifier, self.model):
            # The booster's own margin: log-odds rebuilt from its probability stop at the clip
            # (16.1 at 1e-07), and a few sure rows would shift the intercept of every row.
            from vantor.testsuite.interpret.fanova.base import model_log_odds

            raw = model_log_odds(self.model, X)
        else:
            raise TypeError(f"{type(self.model).__name__} is neither a regressor nor a classifier.")
        return raw - self._predict_raw_effects(np.asarray(X, dtype=np.float64))

    def _leaf_rearrangement(self):
        """Sum the leaf records of each feature set on that set's own bin grid."""
        if len(self.leaf_nodes_) == 0:
            return
        max_order = max(len(record["splits"]) for record in self.leaf_nodes_)
        rows = [tuple(sorted(list(record["splits"]) + ["none"] * (max_order - len(record["splits"]))))
                for record in self.leaf_nodes_]
        members = {}
        for position, row in enumerate(rows):
            members.setdefault(row, []).append(position)
        effects = {EFFECT_NAME[order]: {} for order in range(1, max_order + 1)}
        constant = 0.0
        for row in sorted(members):
            keys = [key for key in row if key != "none"]
            records = [self.leaf_nodes_[i] for i in members[row]]
            values = np.array([record["values"] for record in records], dtype=np.float64)
            if not keys:
                constant += float(values.sum())
                continue
            fidx = tuple(int(key[1:]) for key in keys)
            name = _effect_name(self.feature_names, fidx)
            splits, starts, stops, missing = [], [], [], []
            for key in keys:
                missing.append([record["splits"][key].get("missing", False) for record in records])
                bounds = np.array([[record["splits"][key]["lower"], record["splits"][key]["upper"]]
                                   for record in records], dtype=np.float64)
                if self.FLOAT32:
                    bounds = bounds.astype(np.float32).astype(np.float64)
                grid = np.unique(np.concatenate([bounds.ravel(), [-np.inf, np.inf]]))
                position = np.searchsorted(grid, bounds)
                splits.append(grid)
                starts.append(position[:, 0])
                # A box whose bounds cross spans no bin.
                stops.append(np.maximum(position[:, 1], position[:, 0]))
            bins = [len(grid) - 1 for grid in splits]
            table = np.zeros(tuple(n + 1 for n in bins) + (1,))
            box_starts, box_stops, box_values = _box_cells(
                np.stack(starts, axis=1), np.stack(stops, axis=1), np.array(missing, dtype=bool).T, values, bins)
            add_leaf_table(table, box_starts, box_stops, box_values.reshape(-1, 1))
            item = {"fidx": fidx, "values": None, "splits": splits, "right_inclusive": self.RIGHT_INCLUDE}
            _set_table(item, table[..., 0].copy())
            effects[EFFECT_NAME[len(keys)]][name] = item
        self.max_order_ = max_order
        self.effects_ = effects
        self.intercept_ = self.intercept_ + constant

    def _interaction_purification(self, high_effects, low_effects):
        """Purify every effect of ``high_effects`` and hand its marginals to ``low_effects``."""
        # The missing cells weigh nothing: the bins' cells purify as they would alone, and a
        # missing cell's slice is centred on its plain mean.
        purified = [purify_repeated(_table(item), densities=_bin_weights(item), tolerance=self.tolerance)
                    for item in high_effects.values()]
        for item, (marginals, table) in zip(high_effects.values(), purified):
            splits = list(item["splits"])
            missing_cells = "missing_values" in item
            _set_table(item, table, missing_cells)
            for i, marginal in enumerate(marginals):
                sub_fidx = tuple(f for j, f in enumerate(item["fidx"]) if j != i)
                sub_splits = [s for j, s in enumerate(splits) if j != i]
                name = _effect_name(self.feature_names, sub_fidx)
                low = low_effects.get(name)
                if low is None:
                    low = {"fidx": sub_fidx, "values": None, "splits": sub_splits, "right_inclusive": self.RIGHT_INCLUDE}
                    _set_table(low, marginal, missing_cells)
                    low_effects[name] = low
                    continue
                new_splits, new_values = _merge_on_union_grid(low["splits"], _table(low), sub_splits, marginal,
                                                              missing_cells)
                low["splits"] = new_splits
                _set_table(low, new_values, missing_cells)

    def _main_effect_purification(self):
        """Centre each main effect on an even grid of its column's range; the means go to the intercept."""
        for item in self.effects_[EFFECT_NAME[1]].values():
            f = item["fidx"][0]
            rows = np.zeros((self.sample_size, self.n_features_in_))
            rows[:, f] = np.linspace(self.min_[f], self.max_[f], self.sample_size)
            bias = float(np.mean(self._predict_effect(f, rows)))
            _table(item)[...] -= bias
            self.intercept_ = self.intercept_ + bias

    def _effects_purification(self):
        for order in range(self.max_order_, 1, -1):
            self._interaction_purification(high_effects=self.effects_[EFFECT_NAME[order]],
                                           low_effects=self.effects_[EFFECT_NAME[order - 1]])
        self._main_effect_purification()

    def fit(self, X):
        """Unwrap the model on the rows of ``X`` (one column per entry of `feature_names`)."""
        rows = X
        X = np.asarray(X, dtype=np.float64)
        self.min_ = np.nanmin(X, axis=0)
        self.max_ = np.nanmax(X, axis=0)
        self.n_features_in_ = X.shape[1]
        self.unique_ = {i: np.unique(X[:, i]) for i in range(self.n_features_in_)
                        if self.feature_types[i] == CATEGORICAL}
        self.effects_ = {}
        leaf_nodes, intercept = self._leaf_flatting()
        self.leaf_nodes_ = leaf_nodes
        self.intercept_ = float(intercept)
        if len(self.leaf_nodes_) > 0:
            self._leaf_rearrangement()
            if self.purification and self.max_order_ > 0:
                self._effects_purification()
        if self._CORRECT_INTERCEPT:
            self.intercept_ = self.intercept_ + float(np.mean(self._calculate_prediction_diff(rows)))
