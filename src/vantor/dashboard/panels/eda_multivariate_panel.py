"""`EDAMultivariatePanel`: correlation, PCA and UMAP views of the data set, one tab each.

The projections are those of `EDAPCA` and `EDAUMAP` (imported when the UMAP tab first
runs); a projection is refitted only when its parameters or its data change, and every other
setting change redraws from the stored one.
"""

import copy
from typing import Optional

import ipyvuetify as v
import ipywidgets as widgets
from IPython.display import clear_output
from lumeplot.plot.utils import get_itemheight
from lumeplot.render.utils import lumeplot_plot

from vantor.dashboard.panels._common import set_extra_widgets, switch_dataset
from vantor.dashboard.panels._feature_charts import colour_spec, sampling_settings, sampling_specs
from vantor.dashboard.panels.base import BasePanel
from vantor.dashboard.panels.component import custom_widgets_container, register_btn_popup
from vantor.data.exploration.eda_pca import EDAPCA

_COORDINATES = (("feature_x", "Coordinate-X", 1), ("feature_y", "Coordinate-Y", 2),
                ("feature_z", "Coordinate-Z", 3))
# Rows of a projection's table kept in the registered result.
_KEPT_ROWS = 15
# UMAP's library compiles its numeric code when a process first fits. How long that takes
# depends on the machine and its load (seconds on a quiet one, minutes on a busy one), so the
# note says what happens, not for how long.
_UMAP_FIRST_USE = ("UMAP compiles its code on first use in this kernel, then fits; "
                   "later fits skip the compiling")
# The libraries that compiled their code in this process (a fit ran to its end).
_compiled = set()


def _projection_specs(prefix, names):
    specs = {}
    choices = [prefix + str(number) for number in range(1, 6)]
    for key, label, number in _COORDINATES:
        specs[key] = {"default": prefix + str(number), "type": str, "info": list(choices), "label": label}
    specs["feature_color"] = colour_spec(names)
    specs.update(sampling_specs())
    specs["n_components"] = {"default": "5", "type": int, "info": {"step": 1, "min": 1, "max": 20},
                             "label": "Num of Components"}
    return specs


def _default_specs(names):
    umap = _projection_specs("C", names)
    umap["n_neighbors"] = {"default": "10", "type": int, "info": {"step": 1, "min": 1, "max": 50},
                           "label": "Num of Neighbors", "hide": True}
    return {"corr": {}, "pca": _projection_specs("PC", names), "umap": umap}


def _component_index(value, prefix):
    """"PC3" -> 2: the number after the last prefix, less one."""
    return int(value.split(prefix)[-1]) - 1


def _coordinate_problem(specs, prefix, fitted):
    """The message for the first coordinate beyond the `fitted` components, else None."""
    for key, label, _ in _COORDINATES:
        value = specs[key]["output"]
        if _component_index(value, prefix) >= fitted:
            return label + " " + value + " is beyond the " + str(fitted) + " fitted components"
    return None


class EDAMultivariatePanel(BasePanel):
    """Panel for multivariate EDA"""

    def __init__(self, experiment, data_select_disable: bool = False, param_dict: Optional[dict] = None):
        super().__init__(experiment=experiment, data_select_disable=data_select_disable, param_dict=param_dict)
        self.get_dataset_select()
        self.data_select = self.get_data_select()
        if param_dict is None:
            self.param_dict = _default_specs(self.dataset_info()["all_feature_names"])
            self.sort_out_param()
        self.switch_dict = {}
        for key, name, icon, panel_func, update_func in (
            ("corr", "Correlation", "mdi-grid", self._corr_panel, self._update_corr),
            ("pca", "PCA", "mdi-alpha-p-box-outline", self._pca_panel, self._update_pca),
            ("umap", "UMAP", "mdi-alpha-u-box-outline", self._umap_panel, self._update_umap),
        ):
            self.switch_dict[key] = {"panel_func": panel_func, "update_func": update_func, "icon": icon,
                                     "display_name": name, "output_area": [], "latest_result": None}
        self.right_out = widgets.Output()
        self.left_out = widgets.Output()
        self.umap_out = widgets.Output()
        self.corr_out = widgets.Output()
        self.umap_sign = 0
        self.pca_obj = None
        self.pca_result = None
        self.umap_obj = None
        self.umap_result = None
        self._reset_projections()

    def _reset_projections(self):
        self.pca_params = {"n_components": None}
        self.umap_params = {"n_components": None, "n_neighbors": None}

    # -- correlation ----------------------------------------------------------------------------
    def _corr_panel(self):
        record = self.switch_dict["corr"]
        if not record["output_area"]:
            area = [v.Row(children=[self.display_card(self.corr_out, lg=12, padding_x=True)])]
            self._update_corr()
            record["output_area"] = area

    def _update_corr(self):
        result = self.ds.eda_correlation(dataset=self.data_select.v_model)
        self.switch_dict["corr"]["latest_result"] = result
        options = result.options
        options["visualMap"]["itemHeight"] = get_itemheight(top=options["grid"]["top"], bottom="20%",
                                                            height=self.flex_height())
        options["figsize"] = {"width": self.flex_width(), "height": self.flex_height()}
        with self.corr_out:
            clear_output()
            lumeplot_plot(options)

    # -- PCA ------------------------------------------------------------------------------------
    def _pca_panel(self):
        record = self.switch_dict["pca"]
        if not record["output_area"]:
            area = [v.Row(children=[self.display_card(self.left_out), self.display_card(self.right_out)])]
            self._update_pca()
            record["output_area"] = area

    def _scatter(self, out, result, specs, prefix, draw, sampling):
        """The option tree of the 3-D scatter of the chosen components, or None (with the reason
        shown in the chart area `out`) when a coordinate lies beyond the fitted components;
        `sampling` is the (sample_method, sample_size) of the settings."""
        scores = result.table.values
        problem = _coordinate_problem(specs, prefix, scores.shape[1])
        if problem is not None:
            out.append_stdout(problem + "\n")
            return None
        sample_method, sample_size = sampling
        indices = [_component_index(specs[key]["output"], prefix) for key, _, _ in _COORDINATES]
        options = draw(scores, *indices, feature_color=specs["feature_color"]["output"],
                       sample_method=sample_method, sample_size=sample_size).options
        return options

    def _keep(self, key, result, options):
        kept = copy.copy(result)
        kept.table = None
        kept.options = None
        kept = copy.deepcopy(kept)
        kept.options = copy.deepcopy(options)
        kept.table = result.table.head(_KEPT_ROWS).copy()
        self.switch_dict[key]["latest_result"] = kept

    def _update_pca(self):
        specs = self.param_dict["pca"]
        # Refused here, before any fit: inside a chart area the error would print as a traceback.
        sampling = sampling_settings(specs, self.ds)
        n_components = specs["n_components"]["output"]
        if self.pca_params["n_components"] != n_components:
            analysis = EDAPCA(self.ds)
            result = analysis.run(n_components=n_components, dataset=self.data_select.v_model)
            self.pca_obj, self.pca_result = analysis, result
            self.pca_params = {"n_components": n_components}
        loading = self.pca_result.options
        loading["visualMap"]["show"] = False
        loading["figsize"] = {"width": self.flex_width(cols=2), "height": self.flex_height(cols=2)}
        with self.left_out:
            clear_output()
            lumeplot_plot(loading)
        scatter = None
        with self.right_out:
            clear_output()
            scatter = self._scatter(self.right_out, self.pca_result, specs, "PC", self.pca_obj.visualize_pca_scatter,
                                   sampling)
            if scatter is not None:
                scatter["figsize"] = {"width": self.flex_width(cols=2), "height": self.flex_height(cols=2)}
                lumeplot_plot(scatter)
        if scatter is not None:
            self._keep("pca", self.pca_result, {"loading": loading, "scatter": scatter})

    # -- UMAP -----------------------------------------------------------------------------------
    def _umap_panel(self):
        if self.umap_sign == 1:
            self._update_umap()
        else:
            self.umap_sign += 1
        record = self.switch_dict["umap"]
        if not record["output_area"]:
            record["output_area"] = [v.Row(children=[self.display_card(self.umap_out, lg=12, padding_x=True)])]

    def _update_umap(self):
        from vantor.data.exploration.eda_umap import EDAUMAP

        specs = self.param_dict["umap"]
        sampling = sampling_settings(specs, self.ds)
        wanted = {"n_components": specs["n_components"]["output"], "n_neighbors": specs["n_neighbors"]["output"]}
        if self.umap_params != wanted:
            if "umap" not in _compiled and self.circular_progress is not None:
                self.show_running_text("Running: umap... " + _UMAP_FIRST_USE)
            analysis = EDAUMAP(self.ds)
            result = analysis.run(n_components=wanted["n_components"], dataset=self.data_select.v_model,
                                  n_neighbors=wanted["n_neighbors"])
            _compiled.add("umap")
            self.umap_obj, self.umap_result = analysis, result
            self.umap_params = dict(wanted)
        scatter = None
        with self.umap_out:
            clear_output()
            scatter = self._scatter(self.umap_out, self.umap_result, specs, "C", self.umap_obj.visualize_umap_scatter,
                                   sampling)
            if scatter is not None:
                scatter["figsize"] = {"width": self.flex_width(), "height": self.flex_height()}
                lumeplot_plot(scatter)
        if scatter is not None:
            self._keep("umap", self.umap_result, scatter)

    # -- the panel ------------------------------------------------------------------------------
    def _register_button(self):
        return register_btn_popup(experiment=self.experiment.name, register_func=self.register_test_general)

    def show_panel(self):
        """Get whole EDA multivariate visualization panel"""

        def switch_btn(widget, event, data):
            self.switch_tab_general(data)

        def connect_data(widget, event, data):
            self._reset_projections()
            key = self._current_tab_key()
            self._show_running(key)
            try:
                self._update_corr()
                self._update_pca()
                self._update_umap()
            finally:
                self._output_slot().children = self.switch_dict[key]["output_area"]

        def connect_dataset(widget, event, data):
            # A UMAP tab open now is reopened by the re-initialisation and fits at once.
            self.umap_sign = 1 if self._current_tab_key() == "umap" else 0
            self._reset_projections()
            switch_dataset(self, data)
            set_extra_widgets(self, [self._register_button()])
            names = self.ds.all_feature_names if self.ds.data is not None else []
            for key in ("pca", "umap"):
                if "feature_color" in self.param_dict.get(key, {}):
                    self.param_dict[key]["feature_color"]["info"] = colour_spec(names)["info"]
            self.sort_out_param()
            for key in ("pca", "umap"):
                if key in self.param_dict:
                    self.refresh_setting_widgets(key)
            self.initialize_panel()

        container = custom_widgets_container([self._register_button()])
        navigator_list = self.navigator(title="EDA Multivariate", select_list=[self.dataset_select, self.data_select],
                                        tab_area=True, custom_widgets=[container])
        self.panel_template(navigator_list)
        self.initialize_panel()
        self.selected_item.on_event("change", switch_btn)
        self.dataset_select.on_event("change", connect_dataset)
        self.data_select.on_event("change", connect_data)
        return self.whole_panel
