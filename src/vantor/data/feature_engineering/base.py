"""The feature-engineering queue of a data set: steps are recorded when requested, run in the
order queued, append their new columns to the data set, and are replayed on other frames."""

import copy
import os
import tempfile

import dill
import pandas as pd
from tqdm.auto import tqdm

from vantor.data.meta_info import DataMetaInfo, Feature
from vantor.data.utils.checks import check_type

from .bivector import FEBivector, FEWedgeBivector
from .kinematics import FEKinematics
from .phase import FEPhaseEncoder
from .rotation import FEShear, FEWhitening
from .row_geometry import FEBladeSpectrum, FEDensity
from .shape import FEGradeRatio, FEMultiGradeShape
from .tree_features import FEDirectRS, FERFProximity, FESpectralProximity


class FeatureEngineering:
    """Queue of feature-engineering steps bound to one data set.

    Parameters
    ----------
    dataset : DataSetBase
        The data set whose columns the steps read and to which `engineer` appends.
    """

    def __init__(self, dataset):
        self._dataset = dataset
        self._raw_meta_info = None
        self._pending_steps = []
        self._executed_steps = []

    # --- queueing ----------------------------------------------------------------------------

    def _queue(self, name, step_class, arguments):
        kwargs = {key: value for key, value in arguments.items() if key != "self"}
        self._pending_steps.append({"name": name, "test_obj": step_class(dataset=self._dataset), "kwargs": kwargs})

    def fe_bivector(self, features=None, dataset="main", max_features=300, selection="variance"):
        self._queue("fe_bivector", FEBivector, locals())

    def fe_wedge_bivector(self, features=None, dataset="main", max_features=300, selection="variance"):
        self._queue("fe_wedge_bivector", FEWedgeBivector, locals())

    def fe_whitening(self, features=None, dataset="main", regularization=1e-08):
        self._queue("fe_whitening", FEWhitening, locals())

    def fe_shear(self, features=None, dataset="main", threshold=0.0):
        self._queue("fe_shear", FEShear, locals())

    def fe_grade_ratio(self, features=None, dataset="main", max_triplets=50, regularization=1e-08):
        self._queue("fe_grade_ratio", FEGradeRatio, locals())

    def fe_multi_grade_shape(self, features=None, dataset="main", grades=None, n_bins=5, regularization=1e-08):
        self._queue("fe_multi_grade_shape", FEMultiGradeShape, locals())

    def fe_density(self, features=None, dataset="main", bandwidth="median", n_reference=500, log_density=True):
        self._queue("fe_density", FEDensity, locals())

    def fe_blade_spectrum(self, features=None, dataset="main", n_neighbors=10):
        self._queue("fe_blade_spectrum", FEBladeSpectrum, locals())

    def fe_rf_proximity(self, features=None, dataset="main", n_estimators=100, max_depth=6, n_landmarks=50):
        self._queue("fe_rf_proximity", FERFProximity, locals())

    def fe_spectral_proximity(self, features=None, dataset="main", n_estimators=100, max_depth=6, n_components=10):
        self._queue("fe_spectral_proximity", FESpectralProximity, locals())

    def fe_direct_rs(self, features=None, dataset="main", n_estimators=50, max_depth=4, regularization=1e-08):
        self._queue("fe_direct_rs", FEDirectRS, locals())

    def fe_phase_encoder(self, features=None, dataset="main", n_thresholds=5, include_original=False):
        self._queue("fe_phase_encoder", FEPhaseEncoder, locals())

    def fe_kinematics(self, features=None, dataset="main", n_timesteps=None, n_features_per_step=None):
        self._queue("fe_kinematics", FEKinematics, locals())

    # --- status ------------------------------------------------------------------------------

    def get_status(self):
        """The raw meta-information and the pending and executed step records (the live lists)."""
        return {
            "raw_meta_info": self._raw_meta_info,
            "pending_steps": self._pending_steps,
            "executed_steps": self._executed_steps,
        }

    def reset(self):
        """Forget every step; give the data set back the meta-information of the latest run's start."""
        self._pending_steps = []
        self._executed_steps = []
        if self._raw_meta_info is not None:
            self._dataset._set_meta_info(meta_info=self._raw_meta_info)

    def save(self, path_or_buf):
        """Write the queue's status to a file (dill). The file is replaced only once the dump
        is complete, so a failing dump leaves an existing file intact."""
        folder = os.path.dirname(os.path.abspath(path_or_buf))
        handle, temporary = tempfile.mkstemp(prefix=".fe-queue-", dir=folder)
        try:
            with os.fdopen(handle, "wb") as stream:
                dill.dump(self.get_status(), stream)
            os.replace(temporary, path_or_buf)
        except BaseException:
            if os.path.exists(temporary):
                os.remove(temporary)
            raise

    def load(self, path_or_buf):
        """Read a status written by `save` from the file at `path_or_buf`.

        Loading unpickles the file with dill and so runs code from it: load only files you trust.
        """
        with open(path_or_buf, "rb") as stream:
            status = dill.load(stream)
        self._raw_meta_info = status["raw_meta_info"]
        self._pending_steps = status["pending_steps"]
        self._executed_steps = status["executed_steps"]

    # --- running -----------------------------------------------------------------------------

    @classmethod
    def engineer_one_step(cls, data, step):
        """`data` (rows renumbered from 0) with the new columns of one step appended; the step
        is fitted first unless it already is."""
        step_obj = step["test_obj"]
        if not step_obj.fitted_:
            step_obj.run(**step["kwargs"])
        new = step_obj.transform(data)
        return pd.concat([data.reset_index(drop=True), new.reset_index(drop=True)], axis=1)

    def engineer(self, data):
        """Run the pending steps in the order queued on `data`, the data set's current frame.

        After each step the grown frame and a meta-information rebuilt for its columns go into
        the data set; a step counts as executed only once they have. A step that fails (in its
        run, its transform, or the rebuild) is dropped from the queue and stops the run; the
        steps after it stay pending. A step whose new column names are already columns of the
        frame is refused before anything is written.
        """
        self._raw_meta_info = copy.deepcopy(self._dataset.meta_info)
        frame = data
        progress = tqdm(total=len(self._pending_steps), disable=len(self._pending_steps) < 2, desc="engineering")
        try:
            while self._pending_steps:
                step = self._pending_steps.pop(0)
                grown = self.engineer_one_step(data=frame, step=step)
                _refuse_repeated_names(frame, grown, step["name"])
                meta_info = None
                if list(grown.columns) != list(self._dataset.data.columns):
                    meta_info = self._rebuilt_meta_info(grown)
                if meta_info is not None:
                    self._dataset._set_meta_info(meta_info=meta_info)
                self._dataset._set_data(data=grown)
                self._executed_steps.append(step)
                frame = grown
                progress.update()
        finally:
            progress.close()

    def transform(self, data):
        """Replay the executed steps on a frame; the data set is not changed."""
        frame = data
        for step in self._executed_steps:
            frame = self.engineer_one_step(frame, step)
        return frame

    def _rebuilt_meta_info(self, frame):
        dataset = self._dataset
        current = dataset.meta_info
        known = current.features_to_dict()
        features = {}
        for position, name in enumerate(frame.columns):
            kind = check_type(frame.iloc[:, [position]])[0][0]
            if name in known:
                record = dict(known[name], id=position, type=kind)
            else:
                record = Feature(id=position, name=name, type=kind).to_dict()
            features[name] = record
        # An unsplit data set must stay unsplit: empty row lists would count as a split.
        splitted = dataset.is_splitted()
        return DataMetaInfo(
            name=current.name,
            description=current.description,
            tags=current.tags,
            features=features,
            task_type=dataset.task_type,
            train_idx=list(dataset.train_idx) if splitted else None,
            test_idx=list(dataset.test_idx) if splitted else None,
            inactive_sample_idx=dataset.inactive_sample_idx,
            version=dataset.version,
        )


def _refuse_repeated_names(before, after, step_name):
    added = list(after.columns[len(before.columns) :])
    repeated = sorted({name for name in added if name in set(before.columns)} | _doubled(added))
    if repeated:
        raise ValueError(
            f"{step_name} would add columns that the data already has: {repeated}; "
            "run it on other features or reset the feature engineering first"
        )


def _doubled(names):
    seen, doubled = set(), set()
    for name in names:
        (doubled if name in seen else seen).add(name)
    return doubled
