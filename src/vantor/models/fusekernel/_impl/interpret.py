"""Fuse-level interpretation of a general-path fused-kernel model.

The kernel-ridge prediction splits exactly into one term per kernel channel; the spectral
channel's learned ARD front end gives feature relevance and ranks the candidates of a
functional ANOVA of the fused predictor.
"""

from __future__ import annotations

import numpy as np
import torch

_NOT_GENERAL = ("fuse-level interpretability targets the general N-channel path "
                "(use_spectral / tree_depths / nlml / gcv / sure). The classic two-channel model "
                "exposes report() and explain() instead.")
_NO_SPECTRAL = "no spectral channel: ARD importance and fANOVA need use_spectral=True"
_REGRESSION_ONLY = ("channel_contributions currently supports regression; for classification "
                    "use feature_importance / fanova / interpret_*")


def _require_general(model):
    if not getattr(model, "_general", False):
        raise NotImplementedError(_NOT_GENERAL)


def _spectral_msskm(model):
    """The fitted spectral kernel machine behind the model's spectral channel."""
    _require_general(model)
    for ch in model.channels_:
        if getattr(ch, "name", None) == "spectral":
            return ch.sk.m
    raise ValueError(_NO_SPECTRAL)


# Rows of a channel block turned to float64 at a time for its product with the coefficients:
# about 2 MB, so the float64 rows are read back from the cache, not from memory.
_CHUNK_BYTES = 1 << 21


def _times_coef(K, alpha):
    """``K.double() @ alpha`` by runs of rows, each converted on its own: the same products
    (each row's is its own dot product) without a float64 copy of the whole block."""
    out = torch.empty((K.shape[0], alpha.shape[1]), dtype=torch.float64, device=K.device)
    step = max(1, _CHUNK_BYTES // (8 * max(1, K.shape[1])))
    for s in range(0, K.shape[0], step):
        torch.matmul(K[s:s + step].double(), alpha, out=out[s:s + step])
    return out


def channel_contributions(model, X):
    """Per-channel terms (target units, in channel order) and the intercept of a prediction.

    The coefficients are the model's own float64 solution of its support system, so the terms
    and the intercept add up to `predict` when the residual correction is off.
    """
    _require_general(model)
    if getattr(model, "is_clf_", False):
        raise NotImplementedError(_REGRESSION_ONLY)
    alpha = model._coef64
    sigma = float(model.ys.scale_[0])
    X = np.asarray(X, dtype=np.float64)
    contribs = {}
    with torch.no_grad():
        for ch, w in zip(model.channels_, model.gen_w_):
            K_c = ch.block(X, model.Xs_raw)
            t = float(w) * _times_coef(K_c, alpha).reshape(-1)
            contribs[ch.name] = (t.float().cpu().numpy() * np.float32(sigma))
    return contribs, float(model.ys.mean_[0])


def feature_importance(model, feature_names=None, normalize=True):
    """Feature names and the spectral channel's ARD importance per feature."""
    from ._skm import SpectralInterpreter

    interp = SpectralInterpreter(_spectral_msskm(model), feature_names=feature_names)
    return interp.feature_names, interp.feature_importance(normalize=normalize)


class _FusedAdapter:
    """Presents the fused model to the interpreter: its ARD front end, the fused response."""

    def __init__(self, model, smix):
        self._model = model
        self.smix_ = smix
        self.is_clf_ = False
        self.feature_names_in_ = getattr(model, "feature_names_in_", None)
        self.scaler_ = None

    def predict(self, X):
        return self._model.predict(np.asarray(X, dtype=np.float64))


def fanova(model, X_ref, *, feature_names=None, **kw):
    """Functional ANOVA of the fused model's predictions under the rows of ``X_ref``."""
    from ._skm import SpectralInterpreter

    m = _spectral_msskm(model)
    interp = SpectralInterpreter(_FusedAdapter(model, m.smix_), feature_names=feature_names)
    return interp.fanova(X_ref, **kw)


def spectral_interpreter(model, feature_names=None):
    """An interpreter bound to the spectral channel's own fitted machine."""
    from ._skm import SpectralInterpreter

    return SpectralInterpreter(_spectral_msskm(model), feature_names=feature_names)
