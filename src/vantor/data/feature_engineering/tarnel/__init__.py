"""tarnel: estimator-style transformers that derive new feature columns from the geometry of
the rows (pairwise and higher products, phases, kinematics, whitening, shear, shapes, densities,
blade spectra and random-forest maps). Every class works on plain arrays and in scikit-learn
pipelines."""

__version__ = "0.2.0"

from .bivector import BivectorFeatures, SelectiveBivector, SymmetricBivector, WedgeBivector  # noqa: E402
from .rotation import RotorWhitening  # noqa: E402
from .shear import PairwiseShear  # noqa: E402
from .shape import ContextShape, GradeRatioShape, MultiGradeShape, QuadrupletShape, TripletShape  # noqa: E402
from .phase import PhaseEncoder  # noqa: E402
from .kinematics import KinematicsTransformer  # noqa: E402
from .row_geometry import BladeSpectrum, CoordinationDensity  # noqa: E402
from .tree_ops import DirectRSTransformer, RFProximityTransformer, SpectralProximityTransformer  # noqa: E402

# The tree-learned classes stay optional: an import failure here leaves the rest of the library.
try:
    from .rotation import TreeRotor
    from .shear import ContextualShear, TreeShear
except ImportError:
    pass
