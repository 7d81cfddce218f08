"""Profile of one split: an overview and one row of statistics per column, by feature type."""

import pandas as pd

from vantor.data.utils.statistics import (
    analyze_categorical, analyze_date, analyze_mixed, analyze_numerical, analyze_overview)
from vantor.utils.constants import CATEGORICAL, DATE, MIXED, NUMERICAL
from vantor.utils.results import ValidationResult

from ._protocol import read_rows

_ANALYZE = {CATEGORICAL: analyze_categorical, NUMERICAL: analyze_numerical,
            MIXED: analyze_mixed, DATE: analyze_date}
_MOMENTS = ["mean", "std", "min", "25%", "median", "75%", "max"]
_COLUMNS = {
    NUMERICAL: ["missing", "inf", "unique"] + _MOMENTS,
    CATEGORICAL: ["missing", "unique", "top1", "top1-counts", "top2", "top2-counts", "top3",
                  "top3-counts"],
    MIXED: ["missing", "inf", "unique"] + _MOMENTS + ["categories"],
    DATE: ["missing", "unique", "min", "max", "range_days"],
}
_DROPPED = {NUMERICAL: ["type"], CATEGORICAL: ["type", "categories", "counts", "percentage"],
            MIXED: ["type", "counts", "percentage"], DATE: ["type"]}


def _type_table(rows, kind):
    if not rows:
        return pd.DataFrame(columns=_COLUMNS[kind], index=pd.Index([], name="name"))
    frame = pd.DataFrame(rows).drop(columns=_DROPPED[kind])
    return frame.set_index("name")


class DataSummary:
    def __init__(self, dataset):
        self.dataset = dataset
        self.key = "data_summary"

    def run(self, dataset="main"):
        """Overview and per-column statistics of a split, in five tables.

        Tables "summary", "numerical", "categorical", "mixed" and "date"; the typed tables have
        one row per column of that type, indexed by "name".
        """
        inputs = {"dataset": dataset}
        data = read_rows(self.dataset, dataset)
        names, types = self.dataset.all_feature_names, self.dataset.all_feature_types
        value = {"features": {}, "summary": analyze_overview(data, feature_types=types)}
        for k, (name, kind) in enumerate(zip(names, types)):
            if kind in _ANALYZE:
                value["features"][name] = _ANALYZE[kind](name=name, data=data[:, k])
        table = {"summary": pd.DataFrame(value["summary"], index=[0])}
        for kind in (NUMERICAL, CATEGORICAL, MIXED, DATE):
            rows = [stats for stats in value["features"].values() if stats["type"] == kind]
            table[kind] = _type_table(rows, kind)
        table = {key: table[key] for key in ("summary", NUMERICAL, CATEGORICAL, MIXED, DATE)}
        return ValidationResult(key=self.key, data=self.dataset.name, inputs=inputs, value=value,
                                table=table)
