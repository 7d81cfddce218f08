"""Global feature importance view, and the frame of both global importance views."""

from abc import abstractmethod

import lumeplot
import numpy as np

from vantor.testsuite.interpret.fanova._views import ascending_magnitude, view_result


def importance_chart(names, importance, title):
    """Horizontal bars of `importance`, the largest magnitude last (top of the chart)."""
    order = ascending_magnitude(importance)
    figure = lumeplot.barplot(
        x=np.asarray(names)[order], y=np.asarray(importance)[order], orient="horizontal"
    )
    figure.set_title(title)
    figure.set_xaxis(axis_name="Importance")
    figure.set_tooltip(precision=4)
    return figure.render()


def global_importance_result(host, dataset, calculate, score_key, chart):
    X = host.dataset.get_X_y_data(dataset=dataset)[0]
    names, importance = calculate(X)
    value = {"Name": names, score_key: importance}
    return view_result(host, "interpret_ei", {"dataset": dataset}, value, chart(names, importance))


_RUN_DOC = """Global {what} importance: each {share}.

        Parameters
        ----------
        dataset : {{"main", "train", "test"}} or an extra split's name, default "test"
            The rows the importance is measured on.

        Returns
        -------
        ValidationResult
            key "interpret_ei"; value {{"Name", "{score_key}"}} and the same table; options a
            horizontal bar chart, the most important {what} on top.
        """


def global_importance_view(kind, what, share, score_key, module):
    """The view class of one global importance, ``Global<What>Importance`` of `module`:
    ``run_<kind>(dataset)`` measures it with the interpreter's ``calculate_<kind>(X)`` and charts
    it with ``_visualize_<kind>``, titled "<What> Importance"."""
    name = "Global%sImportance" % what.capitalize()
    title = what.capitalize() + " Importance"

    def calculate(self, X):
        pass

    def run(self, dataset="test"):
        return global_importance_result(self, dataset, getattr(self, "calculate_" + kind), score_key,
                                        getattr(self, "_visualize_" + kind))

    def visualize(feature_names, feature_importance):
        return importance_chart(feature_names, feature_importance, title)

    calculate.__doc__ = f"Return ({what} names, importances) over the rows of `X`; supplied by the interpreter."
    run.__doc__ = _RUN_DOC.format(what=what, share=share, score_key=score_key)
    methods = {"calculate_" + kind: calculate, "run_" + kind: run, "_visualize_" + kind: visualize}
    for method_name, function in methods.items():
        function.__name__, function.__qualname__, function.__module__ = method_name, f"{name}.{method_name}", module
    methods["calculate_" + kind] = abstractmethod(calculate)
    methods["_visualize_" + kind] = staticmethod(visualize)
    return type(name, (), {"__module__": module, "__qualname__": name, **methods})


GlobalFeatureImportance = global_importance_view(
    "fi", "feature", "feature's share of the variance of the model's effects", "Score", __name__)
