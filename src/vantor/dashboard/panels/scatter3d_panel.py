"""`Scatter3DPanel`: three features of the data set in a 3-D scatter, as `EDA3D.run` draws them."""

from typing import Optional

from vantor.dashboard.panels._feature_charts import FeatureChartPanel, colour_spec
from vantor.data.exploration.eda3d import EDA3D


class Scatter3DPanel(FeatureChartPanel):
    """Panel for 3D EDA"""

    tab_key = "eda3d"
    display_name = "EDA3D"
    title = "EDA 3D Scatter"
    step_class = EDA3D
    margin_key = "grid3D"

    def __init__(self, experiment, data_select_disable: bool = False, param_dict: Optional[dict] = None):
        super().__init__(experiment=experiment, data_select_disable=data_select_disable, param_dict=param_dict)
        self.eda3d_out = self.chart_out

    def _feature_specs(self, names):
        # One feature serves every coordinate of a data set with a single feature.
        names = list(names)
        return {
            "feature_x": {"default": names[0], "type": str, "info": names, "label": "Coordinate-X"},
            "feature_y": {"default": names[min(1, len(names) - 1)], "type": str, "info": names,
                          "label": "Coordinate-Y"},
            "feature_z": {"default": names[-1], "type": str, "info": names, "label": "Coordinate-Z"},
            "feature_color": colour_spec(names),
        }

    def _step_arguments(self, specs):
        return {key: specs[key]["output"] for key in ("feature_x", "feature_y", "feature_z", "feature_color")}

    def show_panel(self):
        """Get whole EDA 3D visualization panel"""
        return super().show_panel()
