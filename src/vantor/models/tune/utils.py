"""Scorers of the tuners and the parallel-coordinates chart of a search record."""

import warnings
from collections.abc import Mapping

import numpy as np
import pandas as pd
import sklearn
import sklearn.metrics
from sklearn.metrics import make_scorer

import lumeplot
from vantor.utils.constants import (
    CLASSIFICATION,
    CLASSIFICATION_METRIC_DEFAULT,
    METRICS,
    REGRESSION,
    REGRESSION_METRIC_DEFAULT,
)
from vantor.utils.results import ValidationResult

__all__ = ["METRIC_DICT", "visualize_parallel_plot"]

_PROBA = {"response_method": "predict_proba"}

# The tuners' scikit-learn scorers of the metric registry, each metric function with its own
# defaults (no label list, averaging or positive class bound).
METRIC_DICT = {
    name: make_scorer(getattr(sklearn.metrics, metric.function), greater_is_better=metric.higher_is_better,
                      **(_PROBA if metric.needs_proba else {}))
    for name, metric in METRICS.items()
}


def visualize_parallel_plot(search_result, categorical_params_dict, metric_list, index=False, figsize=(6, 4)):
    """Draw a search record as one line per candidate across parameter and metric axes.

    Parameters
    ----------
    search_result : dict
        A record in the layout of a scikit-learn search's ``cv_results_``: "params" and
        "mean_test_<metric>" for each metric of `metric_list`, scores signed by the scorer.
    categorical_params_dict : dict
        Parameter name to its list of categories; such a parameter gets a category axis.
    metric_list : list of str
        Names of `METRIC_DICT`; their axes follow the parameter axes in this order.
    index : bool, default False
        Whether a first category axis "Index" numbers the candidates.
    figsize : tuple, default (6, 4)
        Width and height in units of 100 pixels (a text is a CSS size).

    Returns
    -------
    dict
        The rendered option tree of the chart.
    """
    params = search_result["params"]
    n_candidates = len(params)
    rows, labels, metric_columns, axes = [], [], [], []
    for row, candidate in enumerate(params):
        cells, label = [], ""
        if index:
            if row == 0:
                axes.append({"dim": len(axes), "name": "Index", "type": "category", "data": list(range(n_candidates))})
            cells.append(row)
            label += f"Index:{row}; "
        for name, value in candidate.items():
            # Array-valued parameters cannot sit on one axis.
            if isinstance(value, np.ndarray) and value.size > 1:
                continue
            if row == 0:
                if name in categorical_params_dict:
                    categories = categorical_params_dict[name]
                    axes.append({"dim": len(axes), "name": name, "type": "category", "data": categories})
                else:
                    axes.append({"dim": len(axes), "name": name})
            cells.append(value)
            label += f"{name}:{value}; "
        for name in metric_list:
            column = np.reshape(search_result["mean_test_" + name], (n_candidates, 1)) * METRICS[name].sign
            if row == 0:
                axes.append({"dim": len(axes), "name": name})
                metric_columns.append(column)
            label += f"{name}:{np.round(column[row, 0], 4)}; "
        rows.append(cells)
        labels.append(label)
    metrics = np.hstack(metric_columns)
    # An object table keeps text categories beside numbers (a plain array would turn every
    # cell into text).
    table = np.empty((n_candidates, len(axes)), dtype=object)
    for row, cells in enumerate(rows):
        for column, cell in enumerate(cells + metrics[row].tolist()):
            table[row, column] = cell
    fig = lumeplot.parallel(data=table, axis_list=axes, labels=labels)
    fig.set_tooltip(formatter="{b}")
    fig.set_figsize(figsize)
    fig.set_grid(show=False)
    return fig.render()


# The steps every tuner's run shares: metric list, scorers, data, the ranked table,
# the charts and the result.

def _metric_list(metric, task_type):
    if metric is None:
        if task_type == REGRESSION:
            return [REGRESSION_METRIC_DEFAULT]
        if task_type == CLASSIFICATION:
            return [CLASSIFICATION_METRIC_DEFAULT]
        return None
    if isinstance(metric, str):
        return [metric]
    return metric


def _scorers(metrics):
    scorers = {}
    for name in metrics:
        if name not in METRIC_DICT:
            raise KeyError(f"Unknown metric {name!r}; expected one of {list(METRIC_DICT)}.")
        scorers[name] = METRIC_DICT[name]
    return scorers


def _require_mapping(space, argument):
    # A list of grids would be searched in full and only then fail to tabulate.
    if not isinstance(space, Mapping):
        raise TypeError(
            f"{argument} must be a mapping of parameter name to candidates, got {type(space).__name__}."
        )


def _categorical_params(space, number_types=(int, float)):
    """Entries whose candidates are a list or tuple holding no number."""
    return {
        name: values
        for name, values in space.items()
        if isinstance(values, (list, tuple)) and not any(isinstance(v, number_types) for v in values)
    }


def _ranked_table(record, param_names, scorers, time_label):
    metrics = list(scorers)
    columns = (
        ["param_" + name for name in param_names]
        + ["mean_test_" + name for name in metrics]
        + ["rank_test_" + name for name in metrics]
        + ["mean_fit_time"]
    )
    # Element lists keep array-valued parameters as one cell a candidate.
    table = pd.DataFrame({column: list(record[column]) for column in columns}, columns=columns)
    table.columns = list(param_names) + metrics + [name + "_rank" for name in metrics] + [time_label]
    for name in scorers:
        table[name] = table[name] * METRICS[name].sign
    return table.sort_values(metrics[0] + "_rank", kind="stable")


def _box_plots(table, param_names, metrics, title):
    options = {}
    for name in param_names:
        # Sequence-valued parameters (layer sizes, arrays) have no box per value.
        if len(table) and isinstance(table[name].iloc[0], (list, tuple, np.ndarray)):
            continue
        x, categories = _box_groups(table[name].to_numpy())
        for metric in metrics:
            fig = lumeplot.boxplot(x=x, y=table[metric].to_numpy(), orient="vertical")
            fig.set_yaxis(axis_name=metric)
            fig.set_xaxis(axis_name=name)
            if categories is not None:
                fig.set_xaxis(data=categories)
            fig.set_title(title)
            fig.set_tooltip(precision=4)
            options[(name, metric)] = fig.render()
    return options


def _box_groups(values):
    """Box-plot groups of one parameter column, and the category names when they are texts.

    The box plot groups numbers only, so text values (criteria, kernels) are grouped by
    their position among the sorted distinct texts and the axis is labelled with the texts.
    """
    try:
        np.asarray(values, dtype=float)
    except (TypeError, ValueError):
        texts = np.asarray([str(value) for value in values])
        categories, codes = np.unique(texts, return_inverse=True)
        return codes, categories.tolist()
    return values, None


def _refuse_unscorable(metrics, y):
    """Refuse, before any fit, a metric whose function cannot score this target at all (AUC of
    three classes, F1 of the labels "No" and "Yes", MSE of texts): every candidate would score
    NaN, ranked alike. The metric is tried on the target itself, with the predictions or
    probabilities the search's scorer would hand it."""
    classes = None
    for name in metrics:
        metric = METRICS[name]
        function = getattr(sklearn.metrics, metric.function)
        if metric.needs_proba:
            if classes is None:
                classes = np.unique(y)
            # A binary target is scored on the probability of one class, any other on one
            # column per class.
            shape = (len(y),) if len(classes) == 2 else (len(y), len(classes))
            prediction = np.full(shape, 1.0 / max(len(classes), 1))
        else:
            prediction = y
        try:
            with warnings.catch_warnings():
                warnings.simplefilter("ignore")
                function(y, prediction)
        except (TypeError, ValueError) as error:
            kinds = f"{len(np.unique(y))} distinct values" if classes is None else f"{len(classes)} classes"
            raise ValueError(f"The metric {name!r} cannot score the target of this search ({kinds}): {error} "
                             f"Choose another metric of {list(METRIC_DICT)}.") from None


def _default_folds(cv, y, task_type, seed):
    """The search's folds: five (or `cv` when a whole number) shuffled with the search's seed,
    stratified by class for a classification target, so that rows stored in order (by target,
    by date) do not make each fold one block of them; a splitter or a list of folds is kept."""
    from sklearn.model_selection import KFold, StratifiedKFold
    from sklearn.utils.multiclass import type_of_target

    if cv is not None and not (isinstance(cv, (int, np.integer)) and not isinstance(cv, bool)):
        return cv
    n_splits = 5 if cv is None else int(cv)
    stratified = task_type == CLASSIFICATION and type_of_target(y) in ("binary", "multiclass")
    return (StratifiedKFold if stratified else KFold)(n_splits=n_splits, shuffle=True, random_state=seed)


def _tuning_run(tuner, inputs, metric, dataset, build_search, param_names, space, title,
                time_label="Time", number_types=(int, float), seed=0):
    """Fit the search that `build_search(scorers, cv)` makes and assemble the tuning result.

    `param_names(record)` gives the parameters that get a table column, in order; `seed`
    shuffles the default folds (`_default_folds`).
    """
    metrics = _metric_list(metric, tuner.dataset.task_type)
    scorers = _scorers(metrics)
    X, y, sample_weight = tuner.dataset.get_X_y_data(dataset=dataset)
    y = y.ravel()
    _refuse_unscorable(metrics, y)
    search = build_search(scorers, _default_folds(inputs["cv"], y, tuner.dataset.task_type, seed))
    search.fit(X=X, y=y, sample_weight=sample_weight)
    record = search.cv_results_
    names = param_names(record)
    table = _ranked_table(record, names, scorers, time_label)
    options = _box_plots(table, names, metrics, title)
    options["parallel"] = visualize_parallel_plot(
        search_result=record,
        categorical_params_dict=_categorical_params(space, number_types),
        metric_list=list(metrics),
        index=True,
    )
    return ValidationResult(
        key=tuner.key,
        data=tuner.dataset.name,
        model=tuner.model.name,
        inputs=inputs,
        value=record,
        table=table,
        options=options,
    )


def _scalar_params(space):
    """Names of `space` whose record entry holds one value a candidate."""
    return lambda record: [name for name in space if np.ndim(record.get("param_" + name)) == 1]


def _objective_key(scoring):
    """The record entry the searches optimise: the mean test score of the first scorer."""
    if not isinstance(scoring, Mapping) or not scoring:
        raise TypeError(f"scoring must be a non-empty mapping of scorer name to scorer, got {scoring!r}.")
    return "mean_test_" + next(iter(scoring))
