"""Shared machinery of the tests: fairness measures, scorers, clustering and the slicing engine.

The metrics, the distances, the binning rules of the slicing and the learning-trajectory clustering live in `vantor.utils`, below the
data set and the models that use them too, and the run cache in `vantor.models`, below the zoo's scoring; their old paths here
name the same modules.
"""

from vantor.utils.moved import keep_old_paths

keep_old_paths(__name__, {
    "metric_utils": "vantor.utils.metrics",
    "distance_utils": "vantor.utils.distances",
    "slicing_utils": "vantor.utils.slicing_bins",
    "ltc": "vantor.utils.ltc",
    "run_cache": "vantor.models.run_cache",
})
