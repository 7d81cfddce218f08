"""Interpreter of decision trees: the whole tree, and one sample's path through it."""

import lumeplot
import numpy as np
from sklearn.tree import export_graphviz

from vantor.utils.helper import call_inputs
from vantor.utils.results import ValidationResult

_LABEL_START = 'label="'
_LABEL_END = '"] ;'


def _node_labels(estimator, feature_names):
    """The exporter's label of every node, in node order, with real line breaks."""
    text = export_graphviz(estimator, feature_names=feature_names)
    labels = []
    for line in text.split("\n"):
        if "value" not in line:
            continue
        start = line.index(_LABEL_START) + len(_LABEL_START)
        label = line[start : line.index(_LABEL_END, start)]
        # Only the exporter's own line separators are escapes; names are shown as given.
        labels.append(label.replace("\\n", "\n"))
    return labels


def _records(labels, left, right, display_nodes, highlight_color):
    """Tree records from the root down, built without recursion so that any depth works."""
    shown = None if display_nodes is None else {int(node) for node in np.ravel(display_nodes)}

    def bare(node):
        return {"name": labels[node], "id": str(node)}

    root = bare(0)
    pending = [(0, root)]
    while pending:
        node, record = pending.pop()
        if shown is not None and node not in shown:
            continue
        children = [child for child in (left[node], right[node]) if child != -1]
        if children:
            record["children"] = [bare(child) for child in children]
            pending.extend(zip(children, record["children"]))
        if shown is not None:
            record["lineStyle"] = {"color": highlight_color}
    return root


class InterpretDecisionTree:
    """Tree diagrams of a fitted decision-tree model.

    Parameters
    ----------
    dataset : DataSet
        The data set whose feature names label the splits.
    model : model
        A decision-tree model with a fitted scikit-learn tree in `estimator`.
    """

    def __init__(self, dataset, model):
        self.dataset = dataset
        self.model = model

    def run_global_tree(self):
        """Generate a visualization of the complete decision tree model structure.

        The diagram shows all nodes and splits of the tree, each node labelled with its split
        condition, impurity, sample count and value.

        Returns
        -------
        ValidationResult
            key "interpret_tree_global", data, model, inputs and options (one tree chart);
            call its `plot()` to show the chart.
        """
        options = self._visualize_global_tree(model=self.model, feature_names=self.dataset.feature_names)
        return ValidationResult(
            key="interpret_tree_global", data=self.dataset.name, model=self.model.name, inputs={}, options=options
        )

    def run_local_tree(self, dataset: str = "test", sample_index: int = 0):
        """Generate a visualization of the decision path for a specific sample through the decision tree.

        The diagram highlights the nodes and the path that one sample traverses from the root
        to its leaf.

        Parameters
        ----------
        dataset : {"main", "train", "test"}, default "test"
            The data set used for calculating the explanation results.
        sample_index : int, default 0
            The index of the sample in the selected dataset to visualize the decision path for.

        Returns
        -------
        ValidationResult
            key "interpret_tree_local", inputs and options (one tree chart).
        """
        inputs = call_inputs()
        X = self.dataset.get_X_y_data(dataset=dataset)[0]
        row = X[[sample_index]].astype(np.float32)
        path = self.model.decision_path(row)
        display_nodes = path.indices[path.indptr[0] : path.indptr[1]]
        options = self._visualize_local_tree(
            model=self.model, feature_names=self.dataset.feature_names, display_nodes=display_nodes
        )
        return ValidationResult(key="interpret_tree_local", inputs=inputs, options=options)

    @staticmethod
    def _extract_tree_diagram(estimator, feature_names=None, display_nodes=None, highlight_color="yellow"):
        trees = estimator if isinstance(estimator, list) else [estimator]
        diagram = []
        for k, tree in enumerate(trees):
            shown = display_nodes
            if isinstance(estimator, list) and display_nodes is not None:
                shown = display_nodes[k]
            labels = _node_labels(tree, feature_names)
            diagram.append(
                _records(labels, tree.tree_.children_left, tree.tree_.children_right, shown, highlight_color)
            )
        return diagram

    @staticmethod
    def _visualize_global_tree(model, feature_names):
        diagram = InterpretDecisionTree._extract_tree_diagram(estimator=model.estimator, feature_names=feature_names)
        return lumeplot.treeplot(tree_diagram=diagram).render()

    @staticmethod
    def _visualize_local_tree(model, feature_names, display_nodes):
        diagram = InterpretDecisionTree._extract_tree_diagram(
            estimator=model.estimator, feature_names=feature_names, display_nodes=display_nodes
        )
        return lumeplot.treeplot(tree_diagram=diagram).render()
