"""The preprocessing queue of a data set: steps are recorded when requested, run in the order
queued on the raw frame, and afterwards replayed on new rows or undone."""

import copy

import numpy as np
import pandas as pd

from vantor.data.preprocessing.binning import NumericalBinning
from vantor.data.preprocessing.encoding import CategoricalEncoding
from vantor.data.preprocessing.imputataion import DataImputation
from vantor.data.preprocessing.scaling import NumericalScaling
from vantor.data.utils.queue import queue_class, rebuild_meta_info


def _numbered(frame):
    return frame if isinstance(frame.index, pd.RangeIndex) and frame.index.start == 0 else frame.reset_index(drop=True)


def _joined(pieces):
    return pd.concat([_numbered(piece) for piece in pieces], axis=1)


def _sources(step):
    """{output column: [the column it was made from]} of a fitted step."""
    config = step["test_obj"].config or {}
    return {out: [name] for name, entry in config.items() for out in entry.get("feature_names_out", ())}


@queue_class
class Preprocessing:
    """Queue of preprocessing steps bound to one data set.

    Parameters
    ----------
    dataset : DataSet
        The data set whose frames the steps are fitted on and into which `preprocess` writes.
    """

    # --- queueing ----------------------------------------------------------------------------

    def impute_missing(self, features=None, dataset="main", method="mean", fill_value=None, missing_values=np.nan,
                       special_values=None, add_indicators=True):
        """Queue the filling of missing and special values (see `DataImputation.run`)."""
        self._queue("impute_missing", DataImputation, locals())

    def scale_numerical(self, features=None, dataset="main", method="minmax", minmax_range=(0, 1), n_quantiles=1000):
        """Queue the scaling of numerical columns (see `NumericalScaling.run`)."""
        self._queue("scale_numerical", NumericalScaling, locals())

    def bin_numerical(self, features=None, dataset="main", method="uniform", bins=10):
        """Queue the binning of numerical columns (see `NumericalBinning.run`)."""
        self._queue("numerical_binning", NumericalBinning, locals())

    def encode_categorical(self, features=None, dataset="main", method="ordinal", target=None):
        """Queue the encoding of categorical columns (see `CategoricalEncoding.run`)."""
        self._queue("categorical_encoding", CategoricalEncoding, locals())

    # --- running -----------------------------------------------------------------------------

    @staticmethod
    def preprocess_one_step(data, step):
        """``data`` with one step applied: the step's output columns stand where its input column
        stood, rows numbered from 0. The step is fitted first unless it already is."""
        step_obj = step["test_obj"]
        if not step_obj.fitted_:
            step_obj.run(**step["kwargs"])
        replaced = step_obj.transform(data)
        pieces, start = [], 0
        # Untouched columns travel in runs, each cut from ``data`` at once.
        for position, name in enumerate(data.columns):
            if name in replaced:
                if start < position:
                    pieces.append(data.iloc[:, start:position])
                pieces.append(replaced[name])
                start = position + 1
        if start < data.shape[1]:
            pieces.append(data.iloc[:, start:])
        return _joined(pieces)

    def preprocess(self, data):
        """Run the pending steps, in the order queued, on ``data`` (the data set's raw frame).

        After each step its output frame, and a meta information rebuilt for it when its columns
        differ from the raw ones, go into the data set; only then does the step count as executed.
        Columns the data set knows keep their type (one set with `set_feature_type` included);
        the columns a step adds are typed from their values. A run that fails (in a step's fit,
        its transform or the rebuild) leaves the data set, and the pending and executed steps, as
        they were before the run.

        When steps were executed already (a second batch without `reset`), they are replayed on
        ``data`` first and the meta information from before the first batch is kept.
        """
        dataset = self._dataset
        before = (dataset.meta_info, dataset.data, list(self._pending_steps), list(self._executed_steps),
                  getattr(self, "_raw_meta_info", None),
                  [(step, step["test_obj"].fitted_) for step in self._pending_steps])
        try:
            self._run_pending(data)
            self._ran()
        except BaseException:
            meta_info, frame, pending, executed, raw_meta_info, fitted = before
            dataset._set_meta_info(meta_info=meta_info)
            dataset._set_data(data=frame)
            self._pending_steps[:], self._executed_steps[:] = pending, executed
            self._raw_meta_info = raw_meta_info
            for step, was_fitted in fitted:
                # A step fitted during the failed run is fitted again on the next one.
                step["test_obj"].fitted_ = was_fitted
            raise

    def _run_pending(self, data):
        dataset = self._dataset
        if self._executed_steps:
            frame = self.transform(data)
            # After a `load` the data set's columns may not be those of the replayed frame yet.
            if list(frame.columns) != list(dataset.all_feature_names):
                dataset._set_meta_info(meta_info=rebuild_meta_info(dataset, frame))
            dataset._set_data(data=frame)
        else:
            self._raw_meta_info = copy.deepcopy(dataset.meta_info)
            frame = data
        while self._pending_steps:
            step = self._pending_steps.pop(0)
            frame = self._install(self.preprocess_one_step(data=frame, step=step), _sources(step))
            self._executed_steps.append(step)

    def _install(self, frame, sources=None):
        """Make ``frame`` the data set's processed frame, with a rebuilt meta information when
        its columns differ from the raw ones: the columns it knows keep their type, as they do
        when no rebuild is needed, and new columns are typed from their values; a new column
        made from an inactive one (``sources``: new column -> the columns it was made from) is
        inactive too."""
        dataset = self._dataset
        if list(frame.columns) != list(dataset.raw_data.columns):
            dataset._set_meta_info(meta_info=rebuild_meta_info(dataset, frame, retyped=(), sources=sources))
        dataset._set_data(data=frame)
        return frame

    def transform(self, data):
        """Replay the executed steps on a frame with the raw columns; ``data`` itself without any."""
        frame = data
        for step in self._executed_steps:
            frame = self.preprocess_one_step(frame, step)
        return frame

    def inverse_transform(self, data):
        """Undo the executed steps, the last first, on a frame in the processed layout;
        ``data`` itself without any. Columns a step added drop out."""
        frame = data
        for step in reversed(self._executed_steps):
            step_obj = step["test_obj"]
            restored = step_obj.inverse_transform(frame)
            pieces = [restored[name] if name in restored else frame[name] for name in step_obj.all_feature_names_in_]
            frame = _joined([piece if isinstance(piece, pd.DataFrame) else piece.to_frame() for piece in pieces])
        return frame
