"""Helpers of the data set whose capabilities are not part of this build yet.

Each stand-in acts as its helper with nothing queued: the pipelines report an empty status,
replay nothing (`transform` and `inverse_transform` return their argument), capture and restore
the meta information around a run, and save and load their empty status with dill. Every
analysis or queue call raises `FunctionNotSupported` naming the capability. Each stand-in goes
when the subsystem that provides its helper lands.
"""

import copy

import dill

from vantor.exceptions import FunctionNotSupported


def _unsupported(capability):
    def operation(self, *args, **kwargs):
        raise FunctionNotSupported(f"{capability} is not available in this build of vantor.")

    return operation


class _Helper:
    def __init__(self, dataset):
        self.__dataset = dataset


class FeatureSelection(_Helper):
    feature_select_corr = feature_select_xgbpfi = feature_select_rcit = _unsupported("Feature selection")


class OutlierDetection(_Helper):
    detect_outlier_pca = detect_outlier_isolation_forest = detect_outlier_cblof = _unsupported("Outlier detection")


class _Pipeline:
    """A queue of steps that never receives one: its run only captures the meta information."""

    def __init__(self, dataset):
        self.dataset = dataset
        self.raw_meta_info = None
        self.pending_steps = []
        self.executed_steps = []

    def _run(self, data):
        self.raw_meta_info = copy.deepcopy(self.dataset.meta_info)

    def transform(self, data):
        return data

    def reset(self):
        self.pending_steps = []
        self.executed_steps = []
        if self.raw_meta_info is not None:
            self.dataset._set_meta_info(meta_info=self.raw_meta_info)

    def get_status(self):
        return {
            "raw_meta_info": self.raw_meta_info,
            "pending_steps": self.pending_steps,
            "executed_steps": self.executed_steps,
        }


class Preprocessing(_Pipeline):
    impute_missing = scale_numerical = bin_numerical = encode_categorical = _unsupported("Preprocessing")

    def preprocess(self, data):
        self._run(data)

    def inverse_transform(self, data):
        return data

    def save(self, path_or_buf):
        with open(path_or_buf, "wb") as handle:
            dill.dump(self.get_status(), handle)

    def load(self, path_or_buf):
        """Read a saved status; unpickling runs code from the file, so load only trusted files."""
        with open(path_or_buf, "rb") as handle:
            status = dill.load(handle)
        self.raw_meta_info = status["raw_meta_info"]
        self.pending_steps = status["pending_steps"]
        self.executed_steps = status["executed_steps"]
