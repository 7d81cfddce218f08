"""Multi-bank spectral kernel machine, its variational head and its interpreter."""

from .model import MSSKM
from .mixture import SpectralMixture, init_banks
from .gram import GramMixture
from .variational import VariationalMSSKM
from .interpret import SpectralInterpreter, FanovaResult, feature_importance, fanova

__all__ = ["MSSKM", "SpectralMixture", "GramMixture", "init_banks", "VariationalMSSKM",
           "SpectralInterpreter", "FanovaResult", "feature_importance", "fanova"]
