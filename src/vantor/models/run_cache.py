"""The rows and predictions of one test run, each read or computed once.

A test reads a split's inputs, target and weights once, and asks for the model's response on
those inputs once per model and response kind; every scorer, table and chart of the run reads
the same arrays. The cache lives for one run (`TestBase` opens a fresh one when a run starts
and drops it when the run ends; a comparison hands its own to the single-model tests it runs),
so nothing outlives the run and no model or data set is held between runs. The zoo scores each
model it trains through one too, a floor below the suite.

A prediction is reused only for the very array object the cache handed out: inputs a test
derived itself (a perturbed copy, a subset of rows) are predicted afresh every time. Cached
predictions are read-only, so a test cannot change what another one reads.
"""

import numpy as np

from vantor.data.utils.splits import refuse_unsplit


def _read_only(values):
    if isinstance(values, np.ndarray):
        values.flags.writeable = False
    return values


def _labels_follow_probabilities(model):
    """Whether the model's `predict` declares its labels the most probable classes of its
    `predict_proba` (the classifiers' own does; an override does only if it says so)."""
    from vantor.models.base import LABELS_OF_PROBABILITIES
    from vantor.utils.fast_paths import fast_path_applies

    return fast_path_applies(model, LABELS_OF_PROBABILITIES, "predict")


def most_probable(proba):
    """``np.argmax(proba, axis=1)``: the column of each row's largest probability, the first of
    ties and the first missing value wins, as argmax takes it. Two columns are compared as two
    arrays, where argmax walks rows of two values at several times the cost."""
    if not (isinstance(proba, np.ndarray) and proba.ndim == 2 and proba.shape[1] == 2 and proba.dtype.kind == "f"):
        return np.argmax(proba, axis=1)
    first, second = proba[:, 0], proba[:, 1]
    # The second column wins where it is larger, or missing while the first is not.
    wins = ~(first >= second)
    wins &= first == first
    return wins.view(np.int8).astype(np.intp)


class SomeColumns:
    """The columns of a split a test reads, standing in for its full rows (``get_data`` with
    `features`), where the columns not read would only hold None or NaN: indexed as those rows
    are (``[:, column]``, ``[:, columns]``, ``[rows]``), by the positions of the full rows, and
    without the memory of the columns nobody reads."""

    __slots__ = ("_values", "_at", "_width")

    def __init__(self, values, positions, width):
        self._values, self._width = values, width
        self._at = {position: j for j, position in enumerate(positions)}

    @property
    def shape(self):
        return (self._values.shape[0], self._width)

    @property
    def dtype(self):
        return self._values.dtype

    def __len__(self):
        return self._values.shape[0]

    def _column(self, position):
        if isinstance(position, (int, np.integer)) and -self._width <= position < self._width:
            found = self._at.get(int(position) % self._width)
            if found is not None:
                return found
        raise IndexError(f"column {position!r} of the split's rows was not read (read: {sorted(self._at)}).")

    def __getitem__(self, key):
        if not isinstance(key, tuple):
            return SomeColumns(self._values[key], list(self._at), self._width)
        rows, columns = key
        if isinstance(columns, (int, np.integer)):
            return self._values[rows, self._column(columns)]
        return self._values[rows][:, [self._column(position) for position in columns]]


class RunCache:
    """Rows and predictions of one run, keyed by split (the rows) and by model.

    Parameters
    ----------
    dataset : DataSet
        The data set whose splits the run reads.
    """

    # Off, every call reads the data set and calls the model anew (the path the cache replaces).
    enabled = True

    def __init__(self, dataset):
        self._dataset = dataset
        self._splits = {}
        self._frames = {}
        # id(X) -> split name, for the inputs this cache handed out (held in `_splits`, so an
        # id is never reused while the cache lives).
        self._split_of_inputs = {}
        # (id(model), split, method) -> (model, response); the model is held so its id stays its own.
        self._responses = {}

    def data(self, split):
        """``dataset.get_X_y_data(split)``, read once per run: (X, y, sample_weight) or None."""
        refuse_unsplit(self._dataset, split)
        if not self.enabled:
            return self._dataset.get_X_y_data(dataset=split)
        if split not in self._splits:
            data = self._dataset.get_X_y_data(dataset=split)
            self._splits[split] = data
            if data is not None:
                self._split_of_inputs[id(data[0])] = split
        return self._splits[split]

    def frame(self, split, features=None):
        """Every column of a split's active rows (``get_data`` of the split), read once per run;
        with `features`, those columns alone (`SomeColumns`, indexed as the full rows are)."""
        refuse_unsplit(self._dataset, split)
        columns = None if features is None else tuple(sorted(set(features)))
        if not self.enabled:
            return self._dataset.get_data(dataset=split, active_sample=True, active_feature=False, features=columns)
        key = (split, columns)
        if key not in self._frames:
            read = getattr(self._dataset, "_active_columns", None)
            if columns is not None and read is not None:
                # The columns read alone: the others would hold nothing but take a split's memory.
                self._frames[key] = SomeColumns(*read(split, columns))
            else:
                self._frames[key] = self._dataset.get_data(dataset=split, active_sample=True,
                                                           active_feature=False, features=columns)
        return self._frames[key]

    def release(self, split):
        """Forget what was read and predicted for `split`: a run done with one split frees its
        rows before it reads the next (a later read of `split` reads it anew)."""
        data = self._splits.pop(split, None)
        if data is not None:
            self._split_of_inputs.pop(id(data[0]), None)
        for key in [key for key in self._frames if key[0] == split]:
            del self._frames[key]
        for key in [key for key in self._responses if key[1] == split]:
            del self._responses[key]

    def respond(self, model, method, X):
        """``getattr(model, method)(X)``, computed once per model and split for the inputs of `data`."""
        split = self._split_of_inputs.get(id(X)) if self.enabled else None
        if split is None or self._splits[split][0] is not X:
            return getattr(model, method)(X)
        key = (id(model), split, method)
        if key not in self._responses:
            if method == "predict" and _labels_follow_probabilities(model):
                # The labels of the probabilities already made, as the model's own predict takes them.
                labels = np.asarray(model.classes_)[most_probable(self.respond(model, "predict_proba", X))]
            else:
                labels = getattr(model, method)(X)
            self._responses[key] = (model, _read_only(labels))
        return self._responses[key][1]

    def predict(self, model, X):
        return self.respond(model, "predict", X)

    def predict_proba(self, model, X):
        return self.respond(model, "predict_proba", X)
