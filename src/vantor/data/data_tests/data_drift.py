"""Column-by-column distribution distance between two samples of a data set."""

import numpy as np
import pandas as pd

from vantor.data.base import column_at
from vantor.utils.constants import CATEGORICAL
from vantor import _native
from vantor.utils.distances import (DISTANCE_METRICS, ColumnBlock, CountedColumn, block_columns, check_psi_settings,
                                    distance_report)
from vantor.utils.helper import call_inputs
from vantor.utils.results import ValidationResult


def _positions(sample_idx, count, argument):
    """`sample_idx` as an array of positions among `count` rows, counted from 0, refused unless
    it names at least one row and only rows that are there (a negative position is no row)."""
    positions = np.asarray(list(sample_idx) if not isinstance(sample_idx, np.ndarray) else sample_idx)
    if positions.ndim != 1 or positions.size == 0 or positions.dtype.kind not in "iu":
        raise ValueError(f"{argument} must be a non-empty sequence of whole row positions, got {positions.size} "
                         f"value(s) of type {positions.dtype}.")
    outside = positions[(positions >= count) | (positions < 0)]
    if outside.size:
        raise ValueError(f"{argument} holds the position {int(outside[0])}, outside the {count} rows of its split: "
                         f"expected positions from 0 to {count - 1}.")
    return positions


def _split_rows(dataset, split, sample_idx, argument="sample_idx"):
    """(frame, row positions in it) of the split's active rows, at ``sample_idx`` if given, refused
    as `get_X_y_data` refuses them (a date input, a missing target)."""
    dataset._refuse_date_inputs()
    if split in ("main", "train", "test"):
        if split != "main" and not dataset.is_splitted():
            raise ValueError(f"The data set has no {split!r} split: split it first (set_random_split, or "
                             "set_train_idx and set_test_idx), or compare the split 'main'.")
        frame = dataset._frame
        # The split's positions are only read: the meta information's own array, not a copy.
        rows = np.asarray(dataset._meta.active_rows(split, len(frame), copy=False), dtype=np.intp)
        # The split's target rows are read only where the column misses a value somewhere (a
        # column of NumPy whole numbers or truth values misses none).
        column = None if dataset.target_feature_index is None else column_at(frame, dataset.target_feature_index)
        whole = column is not None and isinstance(column.dtype, np.dtype) and column.dtype.kind in "biu"
        if column is not None and not whole and column.hasnans:
            target = dataset._column(frame, dataset.target_feature_index, rows)
            dataset._refuse_missing_target(dataset.target_feature_name, target, rows)
            del target
    elif split in dataset.get_extra_data_list():
        frame = dataset._extra_data[split]
        rows = np.arange(len(frame), dtype=np.intp)
    else:
        raise ValueError(f"The split {split!r} is not in the data set: expected one of {dataset.get_data_list()}.")
    if sample_idx is not None:
        rows = rows[_positions(sample_idx, len(rows), argument)]
    return frame, rows


# Float columns are read as blocks side by side, each block holding at most this many values
# (both samples together; and, on the report's threads, no more columns than `block_columns`
# lets them): the work alike for every column, which the report does once for the block, then
# weighs little beside the block's own. Where a block would hold one column, columns go one at a
# time.
_BLOCK_VALUES = 1 << 20


def _block(first, second, run):
    """The `ColumnBlock` of the columns `run` of (index, name, type, the column's values in each
    frame), each sample's values one row per column, copied straight from the frames' columns."""
    x_rows, y_rows = first[1], second[1]
    x, y = np.empty((len(run), len(x_rows))), np.empty((len(run), len(y_rows)))
    for x_row, y_row, (_, _, _, values) in zip(x, y, run):
        values[0].take(x_rows, out=x_row)
        # Both samples of a split's frame read the one column.
        values[-1].take(y_rows, out=y_row)
    samples = [x, y]
    return ColumnBlock([name for _, name, _, _ in run], [feature_type for _, _, feature_type, _ in run], *samples)


def _counted(name, feature_type, columns, first, second):
    """The `CountedColumn` of a column of 64-bit whole numbers (`columns`, its column in each frame)
    whose range is narrow, counted at the samples' rows straight from the frames' arrays (the
    counts of the rows' takes, without the takes); None for any other column."""
    arrays = [column.to_numpy() for column in columns
              if isinstance(column.dtype, np.dtype) and column.dtype == np.int64]
    if len(arrays) != len(columns) or not all(array.flags.c_contiguous for array in arrays):
        return None
    counted = _native.counted_codes_at(arrays[0], first[1], arrays[-1], second[1])
    return None if counted is None else CountedColumn(name, feature_type, counted)


def _columns(dataset, first, second):
    """(name, type, first sample's column, second's) of every model input and the target, read
    one column at a time, each a fresh array of its own; runs of two or more numerical float
    columns come as `ColumnBlock`s instead, where two or more columns fit in a block, and columns
    of whole numbers of a narrow range as `CountedColumn`s."""
    indices = list(dataset.feature_indices)
    names, types = list(dataset.feature_names), list(dataset.feature_types)
    if dataset.target_feature_index is not None:
        indices.append(dataset.target_feature_index)
        names.append(dataset.target_feature_name)
        types.append(dataset.target_feature_type)
    rows = len(first[1]) + len(second[1])
    per_block = block_columns(rows, len(indices), _BLOCK_VALUES)
    frames = [first[0]] if first[0] is second[0] else [first[0], second[0]]
    run = []

    def one_by_one(index, name, feature_type):
        return (name, feature_type, dataset._column(first[0], index, first[1]),
                dataset._column(second[0], index, second[1]))

    def flushed():
        # A run of one column is read as a column: a block's work alike for its columns is then
        # no work shared.
        if len(run) == 1:
            return [one_by_one(*run[0][:3])]
        return [_block(first, second, run)] if run else []

    for index, name, feature_type in zip(indices, names, types):
        # The column of each frame, read once for its type and its values.
        columns = [column_at(frame, index) for frame in frames]
        if per_block and feature_type != CATEGORICAL and all(column.dtype == np.float64 for column in columns):
            run.append((index, name, feature_type, [column.to_numpy() for column in columns]))
            if len(run) == per_block:
                yield from flushed()
                run = []
            continue
        yield from flushed()
        run = []
        counted = _counted(name, feature_type, columns, first, second)
        del columns
        yield one_by_one(index, name, feature_type) if counted is None else counted
    yield from flushed()


class DataDriftTest:
    """How far the distribution of each column of one sample lies from that of another."""

    def __init__(self, dataset):
        self.dataset = dataset
        self.key = "data_drift"

    def run(
        self,
        dataset1="train",
        dataset2="test",
        sample_idx1=None,
        sample_idx2=None,
        name1=None,
        name2=None,
        distance_metric="PSI",
        psi_method="uniform",
        psi_bins=10,
    ):
        """Compare two samples of the data set column by column, the target included.

        Parameters
        ----------
        dataset1, dataset2 : str, default "train" and "test"
            The splits of the two samples: "main", "train", "test" or an extra split.
        sample_idx1, sample_idx2 : sequence of int or None
            Row positions, counted from 0, within the split's rows (those `get_X_y_data`
            returns); None takes all. A negative position is refused as one past the end is.
        name1, name2 : str or None
            Labels of the samples in the charts; None stands for the split's name. The two
            labels must differ.
        distance_metric : {"PSI", "WD1", "KS"}, default "PSI"
            Population stability index, first Wasserstein distance or Kolmogorov-Smirnov
            statistic. The PSI and WD1 of a numerical column are taken on the rank
            scale: each value stands for its position among the distinct values of both samples
            pooled, not for the value itself (WD1 in standard deviations of those ranks). A
            share of rows moved far away thus counts as moved a few ranks past the first
            sample's largest: 20 % of a normal sample moved to one far value scores a PSI of
            about 0.24 with "uniform" buckets, where buckets of equal width in the values would
            give about 0.74. KS, and the PSI with "quantile" buckets, are the same on either
            scale.
        psi_method : {"uniform", "quantile"}, default "uniform"
            Bucket placement of the PSI: "uniform", buckets of equal width on the rank scale
            between the first sample's smallest and largest rank; "quantile", buckets holding
            equal shares of the first sample.
        psi_bins : int, default 10
            Number of PSI buckets, from 2 to 1000.

        Returns
        -------
        ValidationResult
            Key "data_drift"; ``value["Distance_Scores"]`` maps each column to its score, highest
            first, as does the table; the charts are "summary" and ("density", <column>), a
            numeric column whose values no density curve can span (subnormal values, values
            near the largest floats) keeping its score without a chart. Every value of the
            second sample counts in the PSI: one beyond the first sample's range falls in the
            outer bucket on its side.
            Missing values count as a value of their own: a change in a column's share of them
            is drift (a bucket of their own in the PSI, a value past the largest in WD1 and KS).
            When any compared value is missing, the table gains the columns
            "Missing_Share_<label1>" and "Missing_Share_<label2>", each column's share of rows
            without a value on each side, and the charts of such columns name those shares.
        """
        inputs = call_inputs()
        label1 = dataset1 if name1 is None else name1
        label2 = dataset2 if name2 is None else name2
        if label1 == label2:
            raise ValueError("name1 and name2 should be different.")
        if distance_metric not in DISTANCE_METRICS:
            raise ValueError("Distance metric `" + str(distance_metric) + "` is not supported.")
        check_psi_settings(psi_method, psi_bins)
        # Each column of both samples (or block of few rows) is read, sorted once, scored and
        # charted before the next: the samples are never held whole.
        first = _split_rows(self.dataset, dataset1, sample_idx1, "sample_idx1")
        second = _split_rows(self.dataset, dataset2, sample_idx2, "sample_idx2")
        scores, charts, missing = distance_report(
            _columns(self.dataset, first, second),
            x_name=label1,
            y_name=label2,
            distance_metric=distance_metric,
            psi_method=psi_method,
            psi_bins=psi_bins,
            count=len(self.dataset.feature_names) + 1,
            owned=True,
            missing=True,
        )
        value = {"Distance_Scores": scores}
        # The frame `pd.DataFrame(value)` gives (the same index and kinds), without matching the
        # keys of a mapping of mappings, from the scores as one column of a block.
        table = pd.DataFrame(np.fromiter(scores.values(), dtype=float, count=len(scores)).reshape(-1, 1),
                             index=pd.Index(list(scores)), columns=["Distance_Scores"])
        if any(any(shares) for shares in missing.values()):
            # Each column's share of rows without a value, on both sides.
            for side, label in enumerate((label1, label2)):
                table["Missing_Share_" + str(label)] = [missing[name][side] for name in table.index]
        return ValidationResult(
            key=self.key,
            data=self.dataset.name,
            value=value,
            table=table,
            options=charts,
            inputs=inputs,
        )
