"""DirectRS — post-processing tree ensembles via geometric embeddings."""

from vantor.models.directrs.api import VtDirectRSClassifier, VtDirectRSRegressor
from vantor.models.directrs.icl_moe_api import VtDirectRSICLClassifier, VtDirectRSICLRegressor

__all__ = ["VtDirectRSRegressor", "VtDirectRSClassifier", "VtDirectRSICLRegressor", "VtDirectRSICLClassifier"]
