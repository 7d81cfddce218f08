"""Dashboard panels: the shared frame (`base.BasePanel`), its components, styles and catalogue,
and the thirteen analysis panels."""

from vantor.dashboard import _requires  # noqa: F401 - names the extra when its libraries are missing

from vantor.dashboard.panels.data_processing_panel import DataProcessingPanel
from vantor.dashboard.panels.data_summary_panel import DataSummaryPanel
from vantor.dashboard.panels.eda2d_panel import EDA2DPanel
from vantor.dashboard.panels.scatter3d_panel import Scatter3DPanel
from vantor.dashboard.panels.eda_multivariate_panel import EDAMultivariatePanel
from vantor.dashboard.panels.test_panel import ModelTestPanel
from vantor.dashboard.panels.compare_panel import ModelComparePanel
from vantor.dashboard.panels.explainability_panel import ExplainabilityPanel
from vantor.dashboard.panels.weakness_slicing_panel import WeaknessSlicingPanel
from vantor.dashboard.panels.fairness_panel import FairnessPanel
from vantor.dashboard.panels.modelzoo_panel import ModelZooPanel
from vantor.dashboard.panels.model_tune_panel import ModelTunePanel
from vantor.dashboard.panels.leaderboard_panel import ModelLeaderboardPanel

__all__ = [
    "DataProcessingPanel", "DataSummaryPanel", "EDA2DPanel", "Scatter3DPanel", "EDAMultivariatePanel",
    "ModelTunePanel", "ModelComparePanel", "ExplainabilityPanel", "WeaknessSlicingPanel", "ModelZooPanel",
    "FairnessPanel", "ModelTestPanel", "ModelLeaderboardPanel",
]
