"""The feature-engineering queue of a data set: steps are recorded when requested, run in the
order queued, append their new columns to the data set, and are replayed on other frames."""

import copy

import pandas as pd
from vantor.utils.progress_bars import tqdm

from vantor.data.utils.queue import queue_class, rebuild_meta_info

from .bivector import FEBivector, FEWedgeBivector
from .kinematics import FEKinematics
from .phase import FEPhaseEncoder
from .rotation import FEShear, FEWhitening
from .row_geometry import FEBladeSpectrum, FEDensity
from .shape import FEGradeRatio, FEMultiGradeShape
from .tree_features import FEDirectRS, FERFProximity, FESpectralProximity


@queue_class
class FeatureEngineering:
    """Queue of feature-engineering steps bound to one data set.

    Parameters
    ----------
    dataset : DataSetBase
        The data set whose columns the steps read and to which `engineer` appends.
    """

    # --- queueing ----------------------------------------------------------------------------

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

    # --- running -----------------------------------------------------------------------------

    @classmethod
    def engineer_one_step(cls, data, step):
        """`data` (rows renumbered from 0) with the new columns of one step appended; the step
        is fitted first unless it already is."""
        step_obj = step["test_obj"]
        if not step_obj.fitted_:
            step_obj.run(**step["kwargs"])
        new = step_obj.transform(data)
        # The concatenation copies both frames: one already numbered from 0 is not renumbered
        # (a copy of its own) first.
        return pd.concat([_from_zero(data), _from_zero(new)], axis=1)

    def engineer(self, data):
        """Run the pending steps in the order queued on `data`, the data set's current frame.

        After each step the grown frame and a meta-information rebuilt for its columns go into
        the data set; a step counts as executed only once they have. A step that fails (in its
        run, its transform, or the rebuild) is dropped from the queue and stops the run; the
        steps after it stay pending. A step whose new column names are already columns of the
        frame is refused before anything is written.

        The meta information a reset gives back is copied before the first run that engineers
        anything; later runs keep that copy, since their columns come on top of the earlier ones.
        """
        if not self._executed_steps:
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
                    meta_info = self._rebuilt_meta_info(grown, step["test_obj"])
                if meta_info is not None:
                    self._dataset._set_meta_info(meta_info=meta_info)
                self._dataset._set_data(data=grown)
                self._executed_steps.append(step)
                frame = grown
                progress.update()
        finally:
            progress.close()
            self._ran()

    @classmethod
    def engineer_steps(cls, data, steps):
        """`data` (rows renumbered from 0) with the new columns of `steps` appended in order,
        the frame that `engineer_one_step` step after step gives, built with one concatenation:
        a step reads the frame of the columns before it only when it reads a column an earlier
        step added, else it reads `data` itself. With no step, `data` comes back as it is."""
        if not steps:
            return data
        base = _from_zero(data)
        pieces, added = [base], set()
        for step in steps:
            step_obj = step["test_obj"]
            if not step_obj.fitted_:
                step_obj.run(**step["kwargs"])
            reads = getattr(step_obj, "feature_names_in_", None)
            if reads is None or added.intersection(reads):
                source = pd.concat(pieces, axis=1) if len(pieces) > 1 else base
            else:
                source = base
            new = step_obj.transform(source)
            new = _from_zero(new)
            pieces.append(new)
            added.update(new.columns)
        return pd.concat(pieces, axis=1)

    def transform(self, data):
        """Replay the executed steps on a frame; the data set is not changed."""
        return self.engineer_steps(data, self._executed_steps)

    def _rebuilt_meta_info(self, frame, step_obj):
        # The columns the data set has keep their type; the added ones are typed from their
        # values, and are inactive when made from an inactive column.
        made_from = list(getattr(step_obj, "feature_names_in_", ()))
        added = {name: made_from for name in frame.columns[len(self._dataset.data.columns):]}
        return rebuild_meta_info(self._dataset, frame, retyped=(), sources=added)


def _numbered_from_zero(frame):
    index = frame.index
    return isinstance(index, pd.RangeIndex) and index.start == 0 and index.step == 1


def _from_zero(frame):
    return frame if _numbered_from_zero(frame) else frame.reset_index(drop=True)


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
