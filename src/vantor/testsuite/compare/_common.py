"""The steps every comparison shares: one single-model test per model, keyed and joined by name."""

import numpy as np
import pandas as pd

import lumeplot
from vantor.utils.results import ListedOnRead, ValidationResult


def require_models(models):
    """The model list, refused when it is empty: a comparison has nothing to key or join then."""
    if len(models) == 0:
        raise ValueError("At least one model is needed.")
    return models


def run_each(test_class, comparison, /, **run_kwargs):
    """(name, result) of one single-model test per model of the comparison, in list order, repeated
    names included; the tests share the comparison's run cache (rows read once for all models)."""
    return [(model.name, comparison.sub_test(test_class, model=model).run(**run_kwargs))
            for model in require_models(comparison.model)]


def by_name(pairs):
    """{name: item} in order of first appearance; a later item of a name replaces the earlier one in place."""
    keyed = {}
    for name, item in pairs:
        keyed[name] = item
    return keyed


def join_tables(tables):
    """The tables side by side, the names of the mapping as the outer column keys, in its order."""
    return pd.concat(list(tables.values()), axis=1, keys=list(tables))


def strip_flags(table):
    """A segment table without its "Weak" and "Threshold" columns, its rows renumbered from 0."""
    for column in ("Weak", "Threshold"):
        if column in table.columns:
            table = table.drop(columns=column).reset_index(drop=True)
    return table


def _values_of(names, values):
    return {name: value.value() if isinstance(value, ListedOnRead) else value for name, value in zip(names, values)}


def values_on_read(results):
    """{name: the result's value} made when the comparison's value is first read: a single test's
    per-row record (lists of every row and repeat) is not listed for a comparison nobody reads
    the value of, nor held twice."""
    return ListedOnRead(_values_of, list(results), [result._value for result in results.values()])


def comparison_result(test, inputs, value, table, options):
    """The comparison's result: every model's name in list order, the data set's name."""
    return ValidationResult(key=test.key, data=test.dataset.name, model=[model.name for model in test.model],
                            inputs=inputs, value=value, table=table, options=options)


def grouped_bars(scores, ticks, labels):
    """Vertical bars of every series of ``scores`` over the shared ``ticks``, one bar series per key."""
    categories, values, names = [], [], []
    for key, series_scores in scores.items():
        categories.append(ticks)
        values.append(series_scores)
        names.append(labels[key])
    return lumeplot.barplot(x=np.ravel(np.array(categories)), y=np.ravel(np.array(values, dtype=float)),
                            label=np.ravel(np.array(names)), orient="vertical")
