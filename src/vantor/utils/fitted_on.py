"""The former home of the fit record, kept for callers and for model files that name it.

The record a fit keeps in the model is `vantor.utils.fit_record`, its settings by value
`vantor.utils.fit_settings`, its training rows `vantor.utils.training_rows`, and the checks a
test and the zoo ask `vantor.data.fitted_checks`. Model files pickled before the move name
`FittedOn` and `TrainingRows` here; both resolve to the classes of their new modules.
"""

from vantor.utils.fit_record import (RECORD, FittedOn, check_settings_unchanged, column_digests,  # noqa: F401
                                     note_calibration, note_fit, preparation_digests, record_fit, record_of)
from vantor.utils.training_rows import TrainingRows, dataset_identity, training_rows  # noqa: F401

# The checks read data sets, a floor above; they are bound when first asked for here.
_CHECKS = frozenset({"check_fitted_on", "check_fitted_on_all", "check_registrable", "dataset_state",
                     "fitted_on_as_it_is", "in_feature_order", "scored_state", "stale_scores"})


def __getattr__(name):
    if name in _CHECKS:
        from vantor.data import fitted_checks

        return getattr(fitted_checks, name)
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
