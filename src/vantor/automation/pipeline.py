"""A small runner for chains of the caller's own functions.

Steps form a directed acyclic graph; `Pipeline.run` calls them parents first, hands each step
its parents' outputs as positional arguments and registers the data sets, models and test
results the steps return when they ask for it.
"""

from dataclasses import dataclass
from typing import Any, Callable


@dataclass
class Node:
    """One step of a pipeline."""

    name: str
    func: Callable
    parent: Any = None
    func_inputs: dict = None
    func_outputs: list = None
    status: str = "pending"
    save_data: bool = False
    save_model: bool = False
    save_testsuite: bool = False
    title: str = None


@dataclass
class Parameter:
    """A named, described setting kept beside the steps."""

    name: str
    description: str
    value: Any


def _parents(parent):
    """The recorded parent names of a step, in order."""
    if not parent:
        return []
    if isinstance(parent, str):
        return [parent]
    return list(parent)


class Pipeline:
    """Named steps run in topological order, their outputs registered on request.

    Data sets are registered under the pipeline's name, models in the tracking-store experiment
    "<name>-Models" (tagged with the pipeline's name when their data set was saved, so that they
    load beside it) and test results in "<name>-TestSuite".
    """

    def __init__(self, name="vantor-pipeline", save=False):
        self.name = name
        self.save = save
        self._nodes = {}
        self._adj = {}
        self._stack = []

    # -- building -----------------------------------------------------------------------------
    def add_step(self, name, func, func_inputs=None, parent=None, save_data=False, save_model=False,
                 save_testsuite=False, title=None):
        """Add (or replace) the step `name`; `parent` is a step name or a list of them."""
        if parent is not None and not isinstance(parent, (str, list, tuple)):
            raise TypeError(
                f"parent must be a step name, a list of step names or None, got {type(parent).__name__}."
            )
        # Every parent is checked before the graph changes, so a refused step leaves it as it was
        # (a step naming itself is a cycle, which `run` reports).
        for entry in _parents(parent):
            if entry != name:
                self._verify_parent_node(entry)
        node = Node(name, func, parent, func_inputs, None, "pending", save_data, save_model,
                    save_testsuite, title)
        self._nodes[name] = node
        self._adj[name] = []
        for entry in _parents(parent):
            self._adj[entry].append(node)

    def _verify_parent_node(self, parent):
        if parent not in self._adj:
            raise RuntimeError(f"Could not find parent step '{parent}'. Please add parent step first.")

    # -- checking and ordering ----------------------------------------------------------------
    def _verify_dag(self):
        """Whether every step is reached once all its recorded parents are."""
        visited, previous = set(), None
        while previous != visited:
            previous = set(visited)
            for name, node in self._nodes.items():
                if name in visited:
                    continue
                parents = _parents(node.parent)
                if name in parents:
                    return False
                if all(p in visited for p in parents):
                    visited.add(name)
        return all(name in visited for name in self._nodes)

    def _rebuild_adjacency(self):
        # The order follows the recorded parents: a step re-added after its children were
        # attached, or a parent added after a failed `add_step`, must still run first.
        self._adj = {name: [] for name in self._nodes}
        for node in self._nodes.values():
            for entry in _parents(node.parent):
                self._adj[entry].append(node)

    def _topologicalSort(self):
        visited = set()
        for name in self._adj:
            if name not in visited:
                self._topologicalSortUtil(name, visited)

    def _topologicalSortUtil(self, v, visited):
        """Depth-first post-order from `v` into `_stack`, children last attached first.

        An explicit stack keeps long chains clear of the recursion limit.
        """
        visited.add(v)
        pending = [(v, iter(reversed(self._adj[v])))]
        while pending:
            name, children = pending[-1]
            for child in children:
                if child.name not in visited:
                    visited.add(child.name)
                    pending.append((child.name, iter(reversed(self._adj[child.name]))))
                    break
            else:
                pending.pop()
                self._stack.append(name)

    # -- running ------------------------------------------------------------------------------
    def run(self):
        """Check the graph, then run every step once, parents first; returns None."""
        self._check_names()
        self.ds = None
        self.model_zoo = None
        self.test_result_run_id = None
        # The data sets this run registered: they are in the store under the pipeline's name.
        self._saved_data = []
        if not self._verify_dag():
            raise RuntimeError("Found cycle in the piepline. Please make sure your pipeline does not contain cycle.")
        self._rebuild_adjacency()
        self._stack = []
        self._topologicalSort()
        while self._stack:
            node = self._nodes[self._stack.pop()]
            print("Executing step: " + node.name)
            args = []
            for entry in _parents(node.parent):
                args.extend(self._nodes[entry].func_outputs)
            result = node.func(*args, **(node.func_inputs or {}))
            node.func_outputs = list(result) if isinstance(result, tuple) else [result]
            self._handle_outputs(node)

    def _check_names(self):
        """Refuse, before any step runs, a pipeline name that cannot name what the steps save:
        the data sets' register name and the experiments "<name>-Models" and "<name>-TestSuite"."""
        from vantor.utils.registry import check_registry_name

        if any(node.save_data or node.save_model or node.save_testsuite for node in self._nodes.values()):
            check_registry_name(self.name, "pipeline name")
            check_registry_name(self.name + "-TestSuite", "pipeline name")

    def _handle_outputs(self, node):
        from vantor.data.local_dataset import LocalDataSet
        from vantor.models.base import ModelBase
        from vantor.utils.results import ValidationResult

        outputs = node.func_outputs
        asked = [("save_data", node.save_data, LocalDataSet, "a vantor DataSet (load a frame with DataSet.load_dataframe)"),
                 ("save_model", node.save_model, ModelBase,
                  "a vantor model (wrap an estimator with vantor.models.VtSKLearnClassifier or VtSKLearnRegressor)"),
                 ("save_testsuite", node.save_testsuite, ValidationResult, "a test result (ValidationResult)")]
        for flag, wanted, kind, advice in asked:
            # Nothing of the step is saved when one of its requests finds nothing to save.
            if wanted and not any(isinstance(out, kind) for out in outputs):
                got = ", ".join(type(out).__name__ for out in outputs)
                raise ValueError(f"Step '{node.name}' has {flag}=True but returned nothing it can save (got {got}): "
                                 f"return {advice}, or drop {flag}.")
        if node.save_model:
            # A registered model records its data set; refuse before anything of the step is saved.
            first_model = next((i for i, out in enumerate(outputs) if isinstance(out, ModelBase)), None)
            has_data = self.ds is not None or any(isinstance(out, LocalDataSet) for out in outputs[:first_model])
            if first_model is not None and not has_data:
                raise ValueError(f"Step '{node.name}' cannot save its model: no data set was returned before it.")
        for output in outputs:
            if isinstance(output, LocalDataSet):
                self.ds = output
                if node.save_data:
                    output.register(name=self.name, override=True)
                    self._saved_data.append(output)
            elif isinstance(output, ModelBase):
                self._handle_model(node, output)
            elif isinstance(output, ValidationResult):
                self._handle_result(node, output)

    def _handle_model(self, node, model):
        from vantor.models.local_model_zoo import LocalModelZoo

        self.model_zoo = LocalModelZoo(dataset=self.ds, experiment_name=self.name + "-Models")
        if any(saved is self.ds for saved in self._saved_data):
            # Tagged with the name the data set was registered under, so that the model loads
            # beside the data set loaded by that name; the data set keeps its own name.
            self.model_zoo._known_as(self.name)
        self.model_zoo.add_model(model)
        if node.save_model:
            self.model_zoo.register(name=model.name)

    def _handle_result(self, node, result):
        from vantor.testsuite.local_testsuite import LocalTestSuite

        suite = LocalTestSuite(name=self.name + "-TestSuite")
        registered = suite.list_registered_tests()
        names = [] if len(registered) == 0 else [str(n) for n in registered["Name"].tolist()]
        if not node.save_testsuite:
            return
        key = result.key
        if key not in names:
            suite.register(name=key, test_result=result)
            return
        # Counting the names that begin with the key gives the next version; step past any
        # counted name already taken (after a deleted version) so no two results share one.
        count = sum(1 for n in names if n.startswith(key))
        while f"{key}_v{count}" in names:
            count += 1
        suite.register(name=f"{key}_v{count}", test_result=result)
