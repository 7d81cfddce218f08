"""tarnel: estimator-style transformers that derive new feature columns from the geometry of
the rows (pairwise and higher products, phases, kinematics, whitening, shear, shapes, densities,
blade spectra and random-forest maps). Every class works on plain arrays and in scikit-learn
pipelines."""

__version__ = "0.2.0"

# isort: off - the classes are bound in the library's own order.
from .bivector import BivectorFeatures, SymmetricBivector, SelectiveBivector, WedgeBivector  # noqa: E402
from .rotation import RotorWhitening  # noqa: E402
from .shear import PairwiseShear  # noqa: E402
from .shape import MultiGradeShape, ContextShape, TripletShape, QuadrupletShape, GradeRatioShape  # noqa: E402
from .phase import PhaseEncoder  # noqa: E402
from .kinematics import KinematicsTransformer  # noqa: E402
from .row_geometry import CoordinationDensity, BladeSpectrum  # noqa: E402
from .tree_ops import DirectRSTransformer, RFProximityTransformer, SpectralProximityTransformer  # noqa: E402

# isort: on
# The tree-learned classes stay optional: an import failure here leaves the rest of the library.
try:
    from .rotation import TreeRotor
    from .shear import ContextualShear, TreeShear
except ImportError:
    pass
