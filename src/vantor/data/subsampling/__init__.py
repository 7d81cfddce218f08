"""Random row subsampling of a data set."""

from vantor.data.subsampling.base import SubSampling
from vantor.data.subsampling.random import SubsampleRandom

__all__ = ["SubSampling", "SubsampleRandom"]
