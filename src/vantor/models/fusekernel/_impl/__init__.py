"""Engine of the fused-kernel models.

One configurable kernel-ridge estimator fuses complementary kernel channels, chosen by the
user: a tree co-membership kernel (hard or soft) over an XGBoost, LightGBM or CatBoost
ensemble, at one tree depth or at several depths fused together; an RBF kernel; and a learned
multi-scale spectral kernel (MSSKM) that captures periodic and high-order structure. The fused
kernel is decoded by kernel ridge regression, with an optional residual Nadaraya-Watson
correction.

Every learned kernel is fitted on the support rows only, with the query fold held out, so that
the mixture weights and the ridge are chosen without leakage on the held-out query, by grid
search (the default) or by end-to-end Adam; selectors scored on the support rows (the
Gaussian-process marginal likelihood NLML, exact leave-one-out cross-validation OOF,
generalised cross-validation GCV and Stein's unbiased risk estimate SURE) are offered for
comparison. Spectral diagnostics, a calibrated mixture-of-experts repair layer and
evidence-based local explanations sit on top.

Typical use: ``FuseKernelModel(FuseConfig(...)).fit(X, y)``, with
``FuseConfig(use_xgb=True, use_rbf=True, fit_method="adam")`` for the classic two-channel model
fitted end to end by Adam, or ``FuseConfig(use_spectral=True, tree_depths=(3, 6, 10))`` for the
learned spectral channel with the RBF channel and three tree depths fused on the held-out
query; then ``report()`` and ``score(X_test, y_test)`` of the fitted model.
"""

from .config import FuseConfig
from .model import FuseKernelModel
from .spectral import SpectralKernel
from .diagnostics import spectral_diagnose, DiagnosticsResult, SpectralEmbedder
from .moe import SpectralMoE, CalibratedGMMGate
from .explain import FuseExplainer, FuseExplanation
from .interpret import channel_contributions, feature_importance, fanova, spectral_interpreter
from ._skm import SpectralInterpreter, FanovaResult, VariationalMSSKM

__all__ = ["FuseConfig", "FuseKernelModel", "SpectralKernel", "spectral_diagnose",
           "DiagnosticsResult", "SpectralEmbedder", "SpectralMoE", "CalibratedGMMGate",
           "FuseExplainer", "FuseExplanation", "channel_contributions", "feature_importance",
           "fanova", "spectral_interpreter", "SpectralInterpreter", "FanovaResult",
           "VariationalMSSKM"]
