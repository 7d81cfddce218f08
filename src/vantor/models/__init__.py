"""Model families of vantor."""

from vantor.models.tune import ModelTuneGridSearch, ModelTuneOptuna, ModelTunePSO, ModelTuneRandomSearch

__all__ = ["ModelTunePSO", "ModelTuneOptuna", "ModelTuneGridSearch", "ModelTuneRandomSearch"]
