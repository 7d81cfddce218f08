"""The one record of settings of the fused-kernel engine."""

from __future__ import annotations

from collections.abc import Sequence
from dataclasses import dataclass, field
from typing import Any

_GENERAL_METHODS = ("oof", "nlml", "gcv", "sure")


def _default_xgb_params() -> dict:
    """A new mapping of the XGBoost parameters used when none are given."""
    return {"n_estimators": 400, "max_depth": 6, "learning_rate": 0.05, "subsample": 0.8,
            "colsample_bytree": 0.8, "random_state": 42}


def _has_depths(depths) -> bool:
    # A list is as good as a tuple here: the public wrappers hand over any sequence.
    return (isinstance(depths, Sequence) and not isinstance(depths, (str, bytes))
            and len(depths) > 0)


@dataclass
class FuseConfig:
    """Settings of the fused-kernel engine, validated once at construction.

    Raises
    ------
    ValueError
        When a text setting is outside its choices or the settings contradict each other;
        the first failing check is reported.
    """

    task: str = "auto"
    backend: str = "xgboost"
    gbdt_params: dict | None = None
    tree: str = "hard"
    use_xgb: bool = True
    use_rbf: bool = True
    residual_nw: bool = False
    use_spectral: bool = False
    spectral_params: dict | None = None
    tree_depths: tuple | None = None
    fit_method: str = "grid"
    sigma2: float | None = None
    train_tau: bool = False
    train_thresholds: bool = False
    train_directions: bool = False
    tau: float = 200.0
    gate: str = "sigmoid"
    lam_grid: tuple = (0.003, 0.01, 0.03, 0.1, 0.3, 1.0)
    alpha_grid: tuple = (0.0, 0.25, 0.5, 0.75, 0.9, 1.0)
    beta_mult_grid: tuple = (0.25, 0.5, 1.0, 2.0, 4.0)
    adam_steps: int = 200
    adam_lr: float = 0.05
    alpha_init: float = 0.9
    lam_init: float = 0.1
    nw_rho: float = 1.0
    nw_topk: int | None = 200
    gamma_max: float = 1.0
    support_cap: int = 6000
    query_frac: float = 0.2
    oof_folds: int = 5
    seed: int = 0
    select_cap: int = 2000
    fusion_cap: int = 60
    xgb_params: dict = field(default_factory=_default_xgb_params)

    def __post_init__(self) -> None:
        self._check_choice("task", ("auto", "regression", "classification"),
                           "auto|regression|classification")
        self._check_choice("backend", ("xgboost", "lightgbm", "catboost"),
                           "xgboost|lightgbm|catboost")
        self._check_choice("tree", ("hard", "soft"), "'hard' or 'soft'")
        self._check_choice("gate", ("sigmoid", "sparsemax"), "'sigmoid' or 'sparsemax'")
        self._check_choice("fit_method", ("oof", "nlml", "grid", "adam", "gcv", "sure"),
                           "oof|nlml|grid|adam|gcv|sure")
        if not (self.use_xgb or self.use_rbf or self.use_spectral):
            raise ValueError("at least one of use_xgb / use_rbf / use_spectral must be True")
        if ((self.train_tau or self.train_thresholds or self.train_directions)
                and not (self.tree == "soft" and self.fit_method == "adam")):
            raise ValueError("soft-tree training flags require tree='soft' and fit_method='adam'")
        if self.tree_depths is not None and self.tree == "soft":
            raise ValueError("tree_depths fuses hard co-membership kernels; set tree='hard'")
        if self.uses_general_path() and self.use_xgb and self.tree == "soft":
            raise ValueError(
                "the general path (spectral / multi-depth / gcv / sure) uses hard "
                "co-membership; set tree='hard', or drop those options to use the classic "
                "two-channel path with soft trees")

    def _check_choice(self, name: str, choices: tuple, shown: str) -> None:
        value = getattr(self, name)
        if not (isinstance(value, str) and value in choices):
            raise ValueError(f"{name} must be {shown}, got {value!r}")

    def resolved_gbdt_params(self) -> dict[str, Any]:
        """A new mapping of the native parameters of the configured backend."""
        if self.gbdt_params is not None:
            return dict(self.gbdt_params)
        if self.backend == "xgboost":
            return dict(self.xgb_params)
        from .backends import default_params

        return default_params(self.backend)

    def uses_general_path(self) -> bool:
        """Whether these settings need the general N-channel path."""
        return bool(self.use_spectral or _has_depths(self.tree_depths)
                    or self.fit_method in _GENERAL_METHODS)
