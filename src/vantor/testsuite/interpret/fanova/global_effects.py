"""Effect plots: main effects as lines or bars, pairwise interactions as heat maps."""

from abc import abstractmethod

import lumeplot
import numpy as np
import pandas as pd

from vantor.exceptions import InvalidArgument
from vantor.testsuite.interpret.fanova._views import view_result
from vantor.testsuite.interpret.fanova.constants import EFFECT_NAME
from vantor.utils.arg_valid import validate_features
from vantor.utils.constants import CATEGORICAL, NUMERICAL
from vantor.utils.helper import call_inputs

_MIXED_FORMS = (
    "features must be one name, a tuple of one or two names, or a tuple of one-element tuples "
    "of names; a tuple mixing names and one-element tuples is none of these."
)


def _grid(column, feature_type, grid_size):
    if feature_type == CATEGORICAL:
        return np.unique(column)
    return np.linspace(np.min(column), np.max(column), grid_size)


def _importance(name, effect_names, effect_importance):
    return effect_importance[list(effect_names).index(name)]


class GlobalEffects:
    @abstractmethod
    def calculate_ei(self, X):
        """Return (effect names, importances) over the rows of `X`; supplied by the interpreter."""

    def run_effects(self, features=None, dataset="test", grid_size=200):
        """Plot the model's main effects or a pairwise interaction over a split's range.

        Parameters
        ----------
        features : None, str or tuple, default None
            One name or a tuple of one name: that feature's main effect; a tuple of two names:
            their interaction; a tuple of one-element tuples: one main effect per name; None:
            every feature's main effect.
        dataset : {"main", "train", "test"} or an extra split's name, default "test"
            The rows that span the grids and weigh the importances.
        grid_size : int, default 200
            Number of grid values of a numerical feature.

        Returns
        -------
        ValidationResult
            key "interpret_effect"; value {"Value", "Effect", "Details"}, a table and a chart
            for one effect, or mappings of these by feature name for several.

        Raises
        ------
        InvalidArgument
            For a `features` argument of another form or an unknown name.
        ValueError
            For a feature that is neither numerical nor categorical.
        """
        inputs = call_inputs()
        feature_names = list(self.dataset.feature_names)
        features = validate_features(features=features, feature_names=feature_names)
        if features is None:
            features = tuple((name,) for name in feature_names)
        elif isinstance(features, str):
            features = (features,)
        features = tuple(dict.fromkeys(features))
        single = all(isinstance(element, str) for element in features)
        if not single and not all(isinstance(element, tuple) for element in features):
            raise InvalidArgument(_MIXED_FORMS)
        named = list(features) if single else [element[0] for element in features]
        self._check_types(named)

        X = self.dataset.get_X_y_data(dataset=dataset)[0]
        effect_names, effect_importance = self.calculate_ei(X)
        common = {"X": X, "effect_importance": effect_importance, "effect_names": effect_names, "grid_size": grid_size}
        if single:
            positions = sorted(feature_names.index(name) for name in features)
            value, table, options = self._run(
                features=[feature_names[i] for i in positions], features_idx=positions, **common
            )
        else:
            value, table, options = {}, {}, {}
            for name in named:
                value[name], table[name], options[name] = self._run(
                    features=[name], features_idx=[feature_names.index(name)], **common
                )
        return view_result(self, "interpret_effect", inputs, value, options, table=table)

    def _check_types(self, names):
        # Only numerical and categorical features have a grid; fail before any effect is evaluated.
        feature_names = list(self.dataset.feature_names)
        for name in names:
            feature_type = self.dataset.feature_types[feature_names.index(name)]
            if feature_type not in (NUMERICAL, CATEGORICAL):
                raise ValueError(
                    f"Feature '{name}' is of type '{feature_type}'; effects are plotted for "
                    f"'{NUMERICAL}' and '{CATEGORICAL}' features only."
                )

    def _run(self, X, features, features_idx, effect_importance, effect_names, grid_size):
        if len(features) == 1:
            return self._main_effect(X, features[0], features_idx[0], effect_importance, effect_names, grid_size)
        return self._interaction(X, features, features_idx, effect_importance, effect_names, grid_size)

    def _main_effect(self, X, name, f, effect_importance, effect_names, grid_size):
        feature_type = self.dataset.feature_types[f]
        group = self.export.vantor_effects_.get(EFFECT_NAME[1], {})
        grid = _grid(X[:, f], feature_type, grid_size)
        if name in group:
            importance = _importance(name, effect_names, effect_importance)
            pseudo = np.zeros((len(grid), self.dataset.n_features), dtype=np.float64)
            pseudo[:, f] = grid
            effects = self.export.predict_effect(fidx=f, X=pseudo)
        else:
            importance, effects = 0.0, np.zeros(len(grid))
        options = self._visualize_main_effects(
            feature_name=name, feature_type=feature_type, inputs=grid, outputs=effects, importance=importance
        )
        value = {"Value": grid, "Effect": effects, "Details": group}
        return value, pd.DataFrame({"Value": grid, "Effect": effects}), options

    def _interaction(self, X, features, features_idx, effect_importance, effect_names, grid_size):
        (first, second), (i, j) = features, features_idx
        name = first + " & " + second
        group = self.export.vantor_effects_.get(EFFECT_NAME[2], {})
        x = _grid(X[:, i], self.dataset.feature_types[i], grid_size)
        y = _grid(X[:, j], self.dataset.feature_types[j], grid_size)
        if name in group:
            importance = _importance(name, effect_names, effect_importance)
            # Row b * len(x) + a holds (x[a], y[b]).
            pseudo = np.zeros((len(x) * len(y), self.dataset.n_features), dtype=np.float64)
            pseudo[:, i] = np.tile(x, len(y))
            pseudo[:, j] = np.repeat(y, len(x))
            outputs = np.asarray(self.export.predict_effect(fidx=[i, j], X=pseudo))
            matrix = outputs.reshape(len(y), len(x)).T
        else:
            importance, matrix = 0.0, np.zeros((len(x), len(y)))
        extent = [np.min(x), np.max(x), np.min(y), np.max(y)]
        options = self._visualize_interactions(
            name=name, feature_names=[first, second], outputs=matrix, extent=extent, importance=importance,
            grids=(x, y),
        )
        table = pd.DataFrame(matrix, index=pd.Index(x, name=first), columns=pd.Index(y, name=second))
        return {"Value": [x, y], "Effect": matrix, "Details": group}, table, options

    @staticmethod
    def _visualize_main_effects(feature_name, feature_type, inputs, outputs, importance):
        if feature_type == CATEGORICAL:
            figure = lumeplot.barplot(np.asarray(inputs).astype(str), y=outputs)
        else:
            figure = lumeplot.lineplot(inputs, y=outputs)
        figure.set_title("%s (%0.1f %%)" % (feature_name, 100 * importance))
        figure.set_tooltip(precision=4)
        return figure.render()

    @staticmethod
    def _visualize_interactions(name, feature_names, outputs, extent, importance, grids=None):
        from vantor.testsuite.explain._common import grid_labels

        figure = lumeplot.heatmap(outputs, extent=extent)
        figure.set_title("%s (%0.1f %%)" % (name, 100 * importance))
        # The axes name the grid the cells were computed on (a categorical one is its codes).
        figure.set_xaxis(axis_name=feature_names[0], data=None if grids is None else grid_labels(grids[0]))
        figure.set_yaxis(axis_name=feature_names[1], data=None if grids is None else grid_labels(grids[1]))
        figure.set_tooltip(precision=4)
        return figure.render()
