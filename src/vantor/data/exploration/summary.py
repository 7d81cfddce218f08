"""Profile of one split: an overview and one row of statistics per column, by feature type."""

import numpy as np
import pandas as pd

from vantor.data.utils.splits import read_columns
from vantor.data.utils.statistics import (
    analyze_categorical, analyze_date, analyze_mixed, analyze_numerical, analyze_overview, column_counts)
from vantor.utils.constants import CATEGORICAL, DATE, MIXED, NUMERICAL
from vantor.utils.helper import call_inputs
from vantor.utils.results import ValidationResult

_ANALYZE = {CATEGORICAL: analyze_categorical, NUMERICAL: analyze_numerical,
            MIXED: analyze_mixed, DATE: analyze_date}
_MOMENTS = ["mean", "std", "min", "25%", "median", "75%", "max"]
_COLUMNS = {
    NUMERICAL: ["missing", "inf", "unique"] + _MOMENTS,
    CATEGORICAL: ["missing", "unique", "top1", "top1-counts", "top2", "top2-counts", "top3",
                  "top3-counts"],
    MIXED: ["missing", "inf", "unique"] + _MOMENTS + ["categories"],
    DATE: ["missing", "unique", "min", "max", "range_days", "to_read_otherwise"],
}
_DROPPED = {NUMERICAL: ["type"], CATEGORICAL: ["type", "categories", "counts", "percentage"],
            MIXED: ["type", "counts", "percentage"], DATE: ["type"]}


def _split_columns(dataset, split):
    """Every column of a split as `read_rows` reads it (the same rows, values and kinds of
    value), without assembling the whole table as one array of Python objects.

    A numerical column keeps its numbers; every other column takes the kind of value it would
    have in the whole table (objects when the columns' kinds differ), so its categories read
    the same.
    """
    types = dataset.all_feature_types
    frame = dataset.data if split in ("main", "train", "test") else dataset.extra_data.get(split)
    columns = read_columns(dataset, split, range(len(types)))
    # The whole table's kind of value, as pandas interleaves the columns (one row tells it).
    common = np.dtype(object) if frame is None or DATE in types else frame.iloc[:1].to_numpy().dtype
    for position, kind in enumerate(types):
        if kind != NUMERICAL and columns[position].dtype != common:
            columns[position] = columns[position].astype(common)
    return columns


def _type_table(rows, kind):
    if not rows:
        return pd.DataFrame(columns=_COLUMNS[kind], index=pd.Index([], name="name"))
    frame = pd.DataFrame(rows).drop(columns=_DROPPED[kind])
    if kind == DATE:
        # A column of texts read as dates may be meant as categories: the call that says so.
        frame["to_read_otherwise"] = [f"set_feature_type({name!r}, 'categorical')" for name in frame["name"]]
    return frame.set_index("name")


class DataSummary:
    def __init__(self, dataset):
        self.dataset = dataset
        self.key = "data_summary"

    def run(self, dataset="main"):
        """Overview and per-column statistics of a split, in five tables.

        Tables "summary", "numerical", "categorical", "mixed" and "date"; the typed tables have
        one row per column of that type, indexed by "name".

        "duplicated" counts every row that equals another row, each copy included: three pairs
        of equal rows give 6 (pandas' ``duplicated()`` counts the later copies only, 3). "std"
        is the population standard deviation (divisor n, NumPy's default), not the sample one
        (divisor n - 1, pandas' default).
        """
        inputs = call_inputs()
        columns = _split_columns(self.dataset, dataset)
        names, types = self.dataset.all_feature_names, self.dataset.all_feature_types
        # Each column as it was read: pandas 3 would copy text into its str dtype, and counting
        # would then turn it into objects once more.
        frame = pd.DataFrame({k: pd.Series(v, dtype=v.dtype, copy=False) for k, v in columns.items()}, copy=False)
        # Each column's distinct values are found once: for the duplicated rows, the distinct
        # count and quantiles of a numerical column and the categories of a categorical one.
        counts = column_counts(frame)
        value = {"features": {}, "summary": analyze_overview(frame, feature_types=types, counts=counts)}
        for k, (name, kind) in enumerate(zip(names, types)):
            if kind in (NUMERICAL, CATEGORICAL):
                value["features"][name] = _ANALYZE[kind](name=name, data=columns[k], counts=counts[k])
            elif kind in _ANALYZE:
                value["features"][name] = _ANALYZE[kind](name=name, data=columns[k])
        table = {"summary": pd.DataFrame(value["summary"], index=[0])}
        for kind in (NUMERICAL, CATEGORICAL, MIXED, DATE):
            rows = [stats for stats in value["features"].values() if stats["type"] == kind]
            table[kind] = _type_table(rows, kind)
        table = {key: table[key] for key in ("summary", NUMERICAL, CATEGORICAL, MIXED, DATE)}
        return ValidationResult(key=self.key, data=self.dataset.name, inputs=inputs, value=value,
                                table=table)
