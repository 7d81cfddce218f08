"""Reading the rows of a split by name, with the errors a caller can act on."""

import functools

import numpy as np

from vantor.exceptions import DatasetNotSplitted

_SPLIT_NAMES = ("train", "test")


def refuse_unsplit(dataset, split):
    """Refuse to read "train" or "test" of a data set not split yet, naming how to split it."""
    if split in _SPLIT_NAMES and not dataset.is_splitted():
        raise DatasetNotSplitted(f"The data set has no '{split}' split yet; split it first with "
                                 "set_random_split() (or set_train_idx and set_test_idx).")


def target_split(dataset, split, what):
    """The split a step that reads the target fits on: on a split data set "main" stands for the
    active train rows and "test" is refused, so that no test row's target reaches what the model
    is later validated on; other names (and an unsplit data set's "main") as given.

    Raises
    ------
    ValueError
        For "test" of a split data set, naming `what` and the splits it takes.
    """
    if split not in ("main", "test") or not dataset.is_splitted():
        return split
    if split == "test":
        raise ValueError(f"{what} reads the target, and the test rows' targets are held out: fit it on 'train' "
                         "(which 'main' reads on a split data set) or on an extra split.")
    return "train"


def read_rows(dataset, split):
    """Every column of a split: every row of "main" or of an extra split, the active rows of
    "train" and "test" (which need a split)."""
    refuse_unsplit(dataset, split)
    if split in _SPLIT_NAMES:
        return dataset.get_data(dataset=split, active_sample=True)
    return dataset.get_data(dataset=split)


def rows_reader(dataset, split):
    """A call that reads `read_rows(dataset, split)` as the data set holds the split now, again
    whenever it is called: it keeps the data set's read-only frame (not a copy of it), the
    split's positions and the column types, so a change of the data set afterwards does not
    change what it reads."""
    from vantor.data.base import typed_rows

    refuse_unsplit(dataset, split)
    source, rows = dataset._rows_source(split, active_sample=split in _SPLIT_NAMES)
    return functools.partial(typed_rows, source, rows, list(dataset.all_feature_types))


def read_columns(dataset, split, positions):
    """{position: values} of the columns at ``positions``, read as `read_rows` reads them (the
    same rows, the same conversions), without assembling the whole table."""
    from vantor.data.base import RESERVED_SPLITS, typed_values

    refuse_unsplit(dataset, split)
    if split in RESERVED_SPLITS:
        frame = dataset.data
    elif split in dataset.extra_data:
        frame = dataset.extra_data[split]
    else:
        raise ValueError(str(split) + " not found.")
    rows = dataset.get_active_sample_idx(dataset=split) if split in _SPLIT_NAMES else None
    types = dataset.all_feature_types
    columns = {}
    for position in positions:
        values = typed_values(frame.iloc[:, position].to_numpy(), types[position])
        columns[position] = values if rows is None else values[rows]
    return columns


def split_arrays(dataset, split):
    """``(X, y, sample_weight)`` of a split's active rows.

    Raises
    ------
    DatasetNotSplitted
        For "train" or "test" before the data set is split.
    ValueError
        "<split> not found." for a name that is neither "main", "train", "test" nor an extra split.
    """
    refuse_unsplit(dataset, split)
    arrays = dataset.get_X_y_data(dataset=split)
    if arrays is None:
        raise ValueError(str(split) + " not found.")
    return arrays


def active_positions(dataset, split):
    """``(positions, rows)`` of a split's active rows, ascending: ``positions`` as
    `set_active_samples` and `set_inactive_samples` take them for that split (row positions for
    "main", positions within the stored rows of "train" and "test", 0 to n-1 for an extra
    split), ``rows`` as positions into the split's frame. The split must exist."""
    rows = dataset.get_active_sample_idx(dataset=split)
    if split not in _SPLIT_NAMES:
        return rows, rows
    stored = np.asarray(dataset.raw_train_idx if split == "train" else dataset.raw_test_idx, dtype=int)
    # The first place of each row in the stored list (a row stored twice is one row).
    sorter = np.argsort(stored, kind="stable")
    return sorter[np.searchsorted(stored, rows, sorter=sorter)], rows
