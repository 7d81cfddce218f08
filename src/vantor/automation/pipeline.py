"""A small runner for chains of the caller's own functions.

Steps form a directed acyclic graph; `Pipeline.run` calls them parents first, hands each step
its parents' outputs as positional arguments and registers the data sets, models and test
results the steps return when they ask for it.
"""

import re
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

    The first data set a run saves is registered under the pipeline's name, a later one of the
    same run under "<name>-<step>"; models go in the tracking-store experiment "<name>-Models",
    each filed with the data set it was fitted on (among the step's outputs and inputs and its
    ancestors' outputs, whatever their order; else the last one the step returned before it, or
    the one among its inputs or its ancestors' outputs) and tagged with that data set's register
    name when it was saved, so that it loads beside it. Where the model was fitted on another
    state of a saved data set (a step split it anew), that state is registered too, under
    "<name>-<step>", and the model filed with it. Test results go in "<name>-TestSuite".

    Saving a data set again replaces the models filed with its earlier versions, as a
    registration does, but only once the run has registered what replaces them: a model's
    earlier versions go when the run registers that model anew, the others when the run ends,
    and a run stopped by a failing step leaves those it has not replaced loadable beside the
    versions of the data set they were fitted on.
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
        return self._execution_stack() is not None

    def _topologicalSort(self):
        """The execution order into `_stack`, the next step at the end (empty for a graph that
        `_verify_dag` refuses)."""
        self._stack = self._execution_stack() or []

    def _execution_stack(self):
        """The step names in the order they are to run, the next one last, or None when the
        recorded parents hold a cycle (a step naming itself is one) or name a step that is not
        there: the check and the order in one walk.

        The order follows the recorded parents, not the children `add_step` attached: a step
        re-added after its children were attached, or a parent added after a failed `add_step`,
        must still run first. It is the depth-first post-order from each step in the order
        added, children last attached first; a child met again while its own descent is under
        way closes a cycle. An explicit stack keeps long chains clear of the recursion
        limit.
        """
        children = {name: [] for name in self._nodes}
        for name, node in self._nodes.items():
            parent = node.parent
            if not parent:
                continue
            for entry in (parent,) if isinstance(parent, str) else parent:
                attached = children.get(entry)
                if attached is None:
                    return None
                attached.append(name)
        # 1 while a step's descent is under way, 2 once it is done.
        state, post = {}, []
        for root in children:
            if root in state:
                continue
            state[root] = 1
            pending = [(root, reversed(children[root]))]
            while pending:
                name, below = pending[-1]
                for child in below:
                    seen = state.get(child)
                    if seen is None:
                        state[child] = 1
                        pending.append((child, reversed(children[child])))
                        break
                    if seen == 1:
                        return None
                else:
                    pending.pop()
                    state[name] = 2
                    post.append(name)
        return post

    # -- running ------------------------------------------------------------------------------
    def run(self):
        """Check the graph, then run every step once, parents first; returns None."""
        self._check_names()
        self.ds = None
        self.model_zoo = None
        self.test_result_run_id = None
        # The state (`vantor.data.fitted_checks.dataset_state`) and register name of each data set
        # this run saved: the first under the pipeline's name, a later one under
        # "<pipeline>-<step>", so that saving one does not replace another of the same run nor
        # delete the models filed with it.
        self._saved_data = []
        # The model versions filed with those register names before this run (`_save_dataset`):
        # a model's go once the run has registered its replacement, the others once the run is
        # done, so that a run stopped by a failing step leaves the earlier ones in place.
        self._superseded = []
        self._stack = self._execution_stack()
        if self._stack is None:
            self._stack = []
            raise RuntimeError("Found cycle in the piepline. Please make sure your pipeline does not contain cycle.")
        while self._stack:
            node = self._nodes[self._stack.pop()]
            print("Executing step: " + node.name)
            args = []
            for entry in _parents(node.parent):
                args.extend(self._nodes[entry].func_outputs)
            result = node.func(*args, **(node.func_inputs or {}))
            node.func_outputs = list(result) if isinstance(result, tuple) else [result]
            self._handle_outputs(node, args)
        self._drop_superseded(lambda name, filed_with: True)

    def _check_names(self):
        """Refuse, before any step runs, a pipeline name that cannot name what the steps save:
        the data sets' register name and the experiments "<name>-Models" and "<name>-TestSuite"."""
        from vantor.utils.registry import check_registry_name

        if any(node.save_data or node.save_model or node.save_testsuite for node in self._nodes.values()):
            check_registry_name(self.name, "pipeline name")
            check_registry_name(self.name + "-TestSuite", "pipeline name")
        saving = [node.name for node in self._nodes.values() if node.save_data]
        if len(saving) > 1:
            # A run's later data sets are registered under "<pipeline>-<step>".
            for step in saving:
                check_registry_name(self.name + "-" + step, "pipeline and step name")

    def _seen_datasets(self, node, args):
        """Every data set the step sees: its outputs, its inputs, its ancestors' outputs (nearest first)."""
        from vantor.data.local_dataset import LocalDataSet

        seen = [out for out in node.func_outputs or [] if isinstance(out, LocalDataSet)]
        seen += [arg for arg in list(args) + list((node.func_inputs or {}).values()) if isinstance(arg, LocalDataSet)]
        visited, level = set(), _parents(node.parent)
        while level:
            following = []
            for name in level:
                if name not in visited:
                    visited.add(name)
                    parent = self._nodes[name]
                    seen += [out for out in parent.func_outputs or [] if isinstance(out, LocalDataSet)]
                    following.extend(_parents(parent.parent))
            level = following
        return seen

    def _fitted_dataset(self, node, args, model):
        """The data set among those the step sees that holds, as it stands, what `model` was
        fitted on; None where none does."""
        from vantor.data.fitted_checks import fitted_on_as_it_is

        return next((found for found in self._seen_datasets(node, args) if fitted_on_as_it_is(found, model)), None)

    def _input_dataset(self, node, args):
        """The data set the step's models are filed with, before its own outputs: the last data
        set among its positional inputs or keyword inputs, else the nearest one among the
        outputs of its ancestors (parents first); None when its lineage has none."""
        from vantor.data.local_dataset import LocalDataSet

        own = [arg for arg in args if isinstance(arg, LocalDataSet)]
        own += [arg for arg in (node.func_inputs or {}).values() if isinstance(arg, LocalDataSet)]
        if own:
            return own[-1]
        seen, level = set(), _parents(node.parent)
        while level:
            following = []
            for name in level:
                if name in seen:
                    continue
                seen.add(name)
                parent = self._nodes[name]
                found = [out for out in parent.func_outputs or [] if isinstance(out, LocalDataSet)]
                if found:
                    return found[-1]
                following.extend(_parents(parent.parent))
            level = following
        return None

    def _register_name(self, node):
        """The name under which a data set that `node` saves is registered in this run: the
        pipeline's name for the run's first, "<pipeline>-<step>" for a later one (with "-2",
        "-3" ... when the step saves several), a name no other data set of the run holds."""
        taken = {name for _, name in self._saved_data}
        if not taken:
            return self.name
        name, count = self.name + "-" + node.name, 1
        while name in taken:
            count += 1
            name = f"{self.name}-{node.name}-{count}"
        return name

    def _handle_outputs(self, node, args=()):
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
        # A model is filed with the data set of its own step: the last one the step returned
        # before it, else the one among the step's inputs or its ancestors' outputs.
        dataset = self._input_dataset(node, args)
        if node.save_model:
            # A registered model records its data set; refuse before anything of the step is saved.
            first_model = next((i for i, out in enumerate(outputs) if isinstance(out, ModelBase)), None)
            has_data = dataset is not None or any(isinstance(out, LocalDataSet) for out in outputs[:first_model])
            if first_model is not None and not has_data:
                raise ValueError(f"Step '{node.name}' cannot save its model: no data set was returned before it "
                                 "nor reached it from the steps it depends on.")
        for output in outputs:
            if isinstance(output, LocalDataSet):
                self.ds = dataset = output
                if node.save_data:
                    self._save_dataset(node, output)
            elif isinstance(output, ModelBase):
                self._handle_model(node, output, self._fitted_dataset(node, args, output) or dataset)
            elif isinstance(output, ValidationResult):
                self._handle_result(node, output)

    def _save_dataset(self, node, dataset):
        from vantor.data.fitted_checks import dataset_state

        name = self._register_name(node)
        # As `register(name=name, override=True)`, but the models filed with the earlier versions
        # stay until this run has what replaces them.
        earlier = dataset._register_version(name, None, None, True, keep_models=True)
        self._superseded += [(dataset.mlflow_client, version, name) for version in earlier]
        self._saved_data.append((dataset_state(dataset), name))
        return name

    def _drop_superseded(self, which):
        """Delete the superseded model versions (`_superseded`) for which `which(name, filed with)`
        holds."""
        from vantor.utils.registry import delete_model_versions_

        dropped = [entry for entry in self._superseded if which(entry[1]["name"], entry[2])]
        for client in {id(client): client for client, _, _ in dropped}.values():
            delete_model_versions_(client, [version for held, version, _ in dropped if held is client])
        self._superseded = [entry for entry in self._superseded if entry not in dropped]

    def _handle_model(self, node, model, dataset):
        from vantor.models.local_model_zoo import LocalModelZoo
        from vantor.data.fitted_checks import dataset_state

        self.model_zoo = LocalModelZoo(dataset=dataset, experiment_name=self.name + "-Models")
        state = None if dataset is None else dataset_state(dataset)
        names = [name for saved, name in self._saved_data if saved == state]
        if node.save_model and state is not None and not names and any(
                saved[0] == state[0] for saved, _ in self._saved_data):
            # A saved data set in another state than the model was fitted on (split anew since
            # it was saved): that state is registered too, and the model filed with it.
            names = [self._save_dataset(node, dataset)]
        if names:
            # Tagged with the name the data set was registered under, so that the model loads
            # beside the data set loaded by that name; the data set keeps its own name.
            self.model_zoo._known_as(names[-1])
        self.model_zoo.add_model(model)
        if node.save_model:
            self.model_zoo.register(name=model.name)
            filed_with = self.model_zoo._dataset_name()
            self._drop_superseded(lambda name, dataset: (name, dataset) == (model.name, filed_with))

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
        # Counting the key's own versions (the key and key_v<N>, not other keys that begin with
        # it, as diagnose_residual_cluster does diagnose_residual) gives the next version; step
        # past any counted name already taken (after a deleted version) so no two results share one.
        versions = re.compile(re.escape(key) + r"(_v\d+)?")
        count = sum(1 for n in names if versions.fullmatch(n))
        while f"{key}_v{count}" in names:
            count += 1
        suite.register(name=f"{key}_v{count}", test_result=result)
