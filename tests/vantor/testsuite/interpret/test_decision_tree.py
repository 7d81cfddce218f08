import numpy as np
import pytest
from sklearn.tree import DecisionTreeClassifier, DecisionTreeRegressor

from vantor.testsuite.interpret.decision_tree import InterpretDecisionTree


class TreeModel:
    """A fitted scikit-learn tree behind the members the interpreter reads."""

    name = "tree"

    def __init__(self, estimator):
        self.estimator = estimator

    def __getattr__(self, name):
        return getattr(self.estimator, name)


X = np.array([[0.0, 5.0], [1.0, 6.0], [2.0, 1.0], [3.0, 2.0], [4.0, 9.0], [5.0, 3.0]])
Y = np.array([0.0, 0.0, 1.0, 1.0, 3.0, 3.0])


@pytest.fixture
def tree_view(make_dataset):
    dataset = make_dataset({"test": (X, Y[:, None]), "train": (X[::-1].copy(), Y[::-1, None])}, ["größe", "back\\slash"])
    return InterpretDecisionTree(dataset=dataset, model=TreeModel(DecisionTreeRegressor(max_depth=2, random_state=0).fit(X, Y)))


def walk(record):
    yield record
    for child in record.get("children", []):
        yield from walk(child)


def test_global_tree(tree_view):
    result = tree_view.run_global_tree()
    assert (result.key, result.data, result.model, result.inputs) == ("interpret_tree_global", "ds", "tree", {})
    (root,) = result.options["series"][0]["data"]
    records = list(walk(root))
    tree = tree_view.model.estimator.tree_
    assert len(records) == tree.node_count
    assert all(set(record) <= {"name", "id", "children"} for record in records)
    assert [child["id"] for child in root["children"]] == [str(tree.children_left[0]), str(tree.children_right[0])]
    assert root["name"].split("\n")[0] == "größe <= 3.5"
    assert all("\\n" not in record["name"] and "\n" in record["name"] for record in records)


def test_a_backslash_in_a_name_is_kept(make_dataset):
    flat = np.column_stack([np.zeros(6), X[:, 1]])
    dataset = make_dataset({"test": (flat, Y[:, None])}, ["a", "back\\slash"])
    estimator = DecisionTreeRegressor(max_depth=1).fit(flat, flat[:, 1])
    (root,) = InterpretDecisionTree(dataset=dataset, model=TreeModel(estimator)).run_global_tree().options["series"][0]["data"]
    assert root["name"].startswith("back\\slash <= ")


def test_local_tree_expands_only_the_path(tree_view):
    result = tree_view.run_local_tree("train", -1)
    assert (result.key, result.inputs, result.data, result.model) == ("interpret_tree_local", {"dataset": "train", "sample_index": -1}, None, None)
    (root,) = result.options["series"][0]["data"]
    path = tree_view.model.decision_path(X[:1].astype(np.float32)).indices.tolist()
    expanded = [record for record in walk(root) if "lineStyle" in record]
    assert [record["id"] for record in expanded] == [str(node) for node in path]
    assert all(record["lineStyle"] == {"color": "yellow"} for record in expanded)
    off_path = [record for record in walk(root) if "lineStyle" not in record]
    assert off_path and all(set(record) == {"name", "id"} for record in off_path)
    assert list(expanded[0]) == ["name", "id", "children", "lineStyle"]


def test_single_leaf(make_dataset):
    dataset = make_dataset({"test": (X, np.zeros((6, 1)))}, ["a", "b"])
    view = InterpretDecisionTree(dataset=dataset, model=TreeModel(DecisionTreeClassifier().fit(X, np.zeros(6))))
    (root,) = view.run_global_tree().options["series"][0]["data"]
    assert set(root) == {"name", "id"} and root["id"] == "0"
    (local,) = view.run_local_tree().options["series"][0]["data"]
    assert local == dict(root, lineStyle={"color": "yellow"})


def test_several_trees_each_with_its_own_path():
    first = DecisionTreeRegressor(max_depth=1).fit(X, Y)
    second = DecisionTreeRegressor(max_depth=2).fit(X, Y)
    diagram = InterpretDecisionTree._extract_tree_diagram([first, second], display_nodes=[[0], [0, 1]], highlight_color="red")
    assert len(diagram) == 2
    assert [child.get("lineStyle") for child in diagram[0]["children"]] == [None, None]
    assert diagram[1]["children"][0]["lineStyle"] == {"color": "red"}
