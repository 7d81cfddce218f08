"""`Explainability`: the charts of the explainability panel, drawn from one test suite.

Every operation calls one test-suite operation, edits the returned option tree for the panel
(size, margin, titles, highlight colour, click event) and returns a `ValidationResult`. Trees
are edited in place: they belong to results that the suite caches. A click on an importance
bar runs a callback on the chart server's thread; it and every operation hold the suite's
re-entrant lock, so a click during an update waits for the update.
"""

import contextlib
import io

import ipywidgets as widgets
import lumeplot as mc

from vantor.dashboard.utils.suite_lock import register_click, suite_lock
from vantor.utils.results import ValidationResult, copy_with

HIGHLIGHT = "#ff7f0e"
NO_PROFILE = "No llm for this feature"

DECISION_TREES = ("VtDecisionTreeRegressor", "VtDecisionTreeClassifier")
LINEAR_MODELS = ("VtElasticNet", "VtLogisticRegression")
RELU_NETWORKS = ("VtReLUDNNRegressor", "VtReLUDNNClassifier")
MIXTURES = ("VtMoERegressor", "VtMoEClassifier")


def _size(figsize):
    return {"width": figsize[0], "height": figsize[1]}


def _expert(full, model_idx):
    """The result of one expert of a mixture's result."""
    k = str(model_idx)
    return ValidationResult(key=full.key, model=full.model, inputs=full.inputs, value=full.value[k],
                            table=full.table[k], options=full.options[k])


def _add_suffix(options, suffix):
    """Mark the title with `suffix` once: the tree is the suite's cached one, so a repeated
    call with the same arguments finds the mark already there."""
    if "title" in options and not options["title"]["text"].endswith(suffix):
        options["title"]["text"] = options["title"]["text"] + suffix


class Explainability:
    """Charts of the explainability panel over the test suite `ts`.

    Parameters
    ----------
    ts : LocalTestSuite
        The suite every operation calls.
    model_name : str, default ""
        The class name of the suite's model; it picks the interpretation route.
    """

    def __init__(self, ts, model_name: str = ""):
        self.ts = ts
        self.model_name = model_name

    def _clickable(self, options, link_id, figsize, callback):
        """Register the click record of an importance chart and put its event into the tree."""
        record = {**{"ts": self.ts, "figsize": figsize, "link_id": link_id}, "func": callback, "link_id": link_id}
        event_id = register_click(record)
        options["event"] = {"type_": "click", "event_id": event_id, "link_id": link_id, "task": "singleselect"}

    # -- global ---------------------------------------------------------------------------------
    def explain_global_fi(self, link_id: str, dataset: str = "test", figsize=(400, 400)):
        """Permutation importance with clickable bars: a click draws the feature's partial
        dependence into the element `link_id`. Returns a copy of the result."""
        with suite_lock(self.ts):
            result = self.ts.explain_pfi(dataset=dataset)
            options = result.options
            options["series"][0]["data"][-1]["itemStyle"]["color"] = HIGHLIGHT
            options["grid"]["left"] = "5%"
            options["figsize"] = _size(figsize)

            def plot_explain(js_input, py_input):
                ts, size, target = py_input["ts"], py_input["figsize"], py_input["link_id"]
                feature = js_input["selected"]
                with suite_lock(ts):
                    option = ts.explain_pdp(features=feature, dataset=dataset).options
                    option["figsize"] = _size(size)
                    option["link_id"] = target
                    option["auto_size"] = False
                    return mc.lumeplot_plot(option, return_html=True, silent=True)

            self._clickable(options, link_id, figsize, plot_explain)
            return copy_with(result, options=options)

    def explain_gloabl_effect(self, default_feature: str, chart_id, dataset: str = "test", figsize=(400, 400)):
        """Partial dependence of one feature, with whatever the computation prints swallowed.
        Returns a copy of the result."""
        with suite_lock(self.ts):
            # An Output never displayed swallows the prints (and, without a kernel, the
            # redirection does); an error is carried out of it, since inside a kernel the
            # Output's exit handler would absorb it.
            failure = None
            with widgets.Output(), contextlib.redirect_stdout(io.StringIO()):
                try:
                    result = self.ts.explain_pdp(features=default_feature, dataset=dataset)
                except Exception as error:
                    failure = error
            if failure is not None:
                raise failure
            option = result.options
            option["auto_size"] = False
            option["link_id"] = chart_id
            option["chart_id"] = chart_id
            option["figsize"] = _size(figsize)
            return copy_with(result, options=option)

    def interpret_global_fi(self, link_id: str, dataset: str = "test", model_idx: int = 0, figsize=(400, 400)):
        """The model's own importance with clickable bars (the tree view of a decision tree,
        unchanged). Returns the result itself."""
        with suite_lock(self.ts):
            if self.model_name in DECISION_TREES:
                return self.ts.interpret_global_tree()
            if self.model_name in MIXTURES:
                result = _expert(self.ts.interpret_fi(dataset=dataset), model_idx)
            else:
                result = self.ts.interpret_fi(dataset=dataset)
            options = result.options
            options["series"][0]["data"][-1]["itemStyle"]["color"] = HIGHLIGHT
            options["grid"]["left"] = "5%"
            options["auto_size"] = False
            options["figsize"] = _size(figsize)
            driver = self

            def plot_interpret(js_input, py_input):
                ts, size, target = py_input["ts"], py_input["figsize"], py_input["link_id"]
                feature = js_input["selected"]
                with suite_lock(ts):
                    if driver.model_name in RELU_NETWORKS:
                        option = ts.interpret_llm_profile(feature=feature, dataset=dataset).options
                    elif driver.model_name in MIXTURES:
                        option = ts.interpret_effects(features=feature, dataset=dataset).options[str(model_idx)]
                    else:
                        option = ts.interpret_effects(features=feature, dataset=dataset).options
                    if option is None:
                        return NO_PROFILE
                    option["auto_size"] = False
                    option["figsize"] = _size(size)
                    option["link_id"] = target
                    return mc.lumeplot_plot(option, return_html=True, silent=True)

            self._clickable(options, link_id, figsize, plot_interpret)
            return result

    def interpret_global_effect(self, chart_id, defalut_feature: str, dataset: str = "test", model_idx: int = 0,
                                figsize=(400, 400)):
        """The model's own effect chart of one feature; a copy with `options` None when there
        is none (a ReLU network's feature without profile)."""
        with suite_lock(self.ts):
            if self.model_name in RELU_NETWORKS:
                result = self.ts.interpret_llm_profile(feature=defalut_feature, dataset=dataset)
            elif self.model_name in MIXTURES:
                result = _expert(self.ts.interpret_effects(features=defalut_feature, dataset=dataset), model_idx)
            else:
                result = self.ts.interpret_effects(features=defalut_feature, dataset=dataset)
            option = result.options
            if option is None:
                return copy_with(result)
            option["auto_size"] = False
            option["figsize"] = _size(figsize)
            option["link_id"] = chart_id
            return copy_with(result, options=option)

    # -- local ----------------------------------------------------------------------------------
    def _local_post_hoc(self, result, title, figsize):
        options = result.options
        options["title"] = {"text": title, "textStyle": {"fontSize": 15}, "left": "center"}
        options["grid"]["left"] = "5%"
        options["figsize"] = _size(figsize)
        return copy_with(result, options=options)

    def explain_local_lime(self, dataset: str = "test", sample_idx: int = 0, figsize=(400, 400)):
        """LIME explanation of one sample, titled "LIME". Returns a copy."""
        with suite_lock(self.ts):
            result = self.ts.explain_lime(dataset=dataset, sample_index=sample_idx)
            return self._local_post_hoc(result, "LIME", figsize)

    def explain_local_shap(self, dataset: str = "test", sample_idx: int = 0, figsize=(400, 400)):
        """SHAP explanation of one sample on 100 baseline samples, titled "SHAP". Returns a copy."""
        with suite_lock(self.ts):
            result = self.ts.explain_shap(dataset=dataset, sample_index=sample_idx, baseline_sample_size=100)
            return self._local_post_hoc(result, "SHAP", figsize)

    def _local_tail(self, result, options, figsize):
        options["grid"]["left"] = "5%"
        options["figsize"] = _size(figsize)
        return copy_with(result, options=options)

    def interpret_local_fi(self, dataset: str = "test", sample_idx: int = 0, model_idx: int = 0,
                           figsize=(400, 400)):
        """The model's own local importance of one sample. Returns a copy."""
        with suite_lock(self.ts):
            if self.model_name in DECISION_TREES:
                result = self.ts.interpret_local_tree(sample_index=sample_idx, dataset=dataset)
                return self._local_tail(result, result.options, figsize)
            if self.model_name in LINEAR_MODELS + RELU_NETWORKS:
                result = self.ts.interpret_local_linear_fi(sample_index=sample_idx, dataset=dataset)
                options = result.options
            elif self.model_name in MIXTURES:
                result = self.ts.interpret_local_fi(sample_index=sample_idx, dataset=dataset)
                options = result.options[str(model_idx)]
            else:
                result = self.ts.interpret_local_fi(dataset=dataset, sample_index=sample_idx)
                options = result.options
            _add_suffix(options, " (FI)")
            return self._local_tail(result, options, figsize)

    def interpret_local_ei(self, dataset: str = "test", sample_idx: int = 0, model_idx: int = 0,
                           figsize=(400, 400)):
        """The model's own local effect importance of one sample, a copy; None (calling nothing)
        for decision trees, linear models and ReLU networks."""
        if self.model_name in DECISION_TREES + LINEAR_MODELS + RELU_NETWORKS:
            return None
        with suite_lock(self.ts):
            if self.model_name in MIXTURES:
                result = self.ts.interpret_local_ei(sample_index=sample_idx, dataset=dataset)
                options = result.options[str(model_idx)]
            else:
                result = self.ts.interpret_local_ei(dataset=dataset, sample_index=sample_idx)
                options = result.options
            _add_suffix(options, " (EI)")
            return self._local_tail(result, options, figsize)
