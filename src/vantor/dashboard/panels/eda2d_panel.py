"""`EDA2DPanel`: one feature of the data set against another, as `EDA2D.run` draws them."""

from typing import Optional

from vantor.dashboard.panels._feature_charts import FeatureChartPanel, colour_spec, sampling_specs
from vantor.data.exploration.eda2d import EDA2D

# Settings only a scatter chart of two numerical features uses, by position in the settings.
_SCATTER_SETTINGS = range(2, 6)


class EDA2DPanel(FeatureChartPanel):
    """Panel for 2D EDA"""

    tab_key = "eda2d"
    display_name = "EDA2D"
    title = "EDA 2D Charts"
    step_class = EDA2D
    margin_key = "grid"

    def __init__(self, experiment, data_select_disable: bool = False, param_dict: Optional[dict] = None):
        super().__init__(experiment=experiment, data_select_disable=data_select_disable, param_dict=param_dict)
        self.eda2d_out = self.chart_out

    def _feature_specs(self, names):
        names = list(names)
        return {
            "feature_x": {"default": names[0], "type": str, "info": names, "label": "Coordinate-X"},
            "feature_y": {"default": names[-1], "type": str, "info": names, "label": "Coordinate-Y"},
            "feature_color": colour_spec(names),
        }

    def _other_specs(self):
        specs = sampling_specs()
        specs["smoother_order"] = {"default": "2", "type": int, "info": ["1", "2", "3"], "label": "Smoother Order"}
        return specs

    def _step_arguments(self, specs):
        return {"feature_x": specs["feature_x"]["output"], "feature_y": specs["feature_y"]["output"],
                "smoother_order": specs["smoother_order"]["output"],
                "feature_color": specs["feature_color"]["output"]}

    def _before_redraw(self):
        self._hide_widgets()

    def _after_show(self):
        self._hide_widgets()

    def _hide_widgets(self):
        """Show the colour, sampling and smoother settings only for two numerical coordinates."""
        specs = self.param_dict[self.tab_key]
        scatter = False
        if self.ds.data is not None:
            names, types = self.ds.all_feature_names, self.ds.all_feature_types
            scatter = all(types[names.index(specs[key]["output"])] == "numerical" for key in ("feature_x", "feature_y"))
        settings = self.whole_panel.children[0].children[self.param_loc].children
        for position in _SCATTER_SETTINGS:
            if scatter:
                settings[position].show()
            else:
                settings[position].hide()

    def show_panel(self):
        """Get whole EDA 2D visualization panel"""
        return super().show_panel()
