"""Every module imports one way: no chain of imports, those made inside functions included, leads
from a module back to itself, and the layers stand in their order: the charting package, then the
shared arithmetic of `vantor.utils`, the data set, the models, the tests and the dashboard."""

import ast
import pathlib

import pytest

SRC = pathlib.Path(__file__).resolve().parents[2] / "src"

# Layers from the bottom up; a module is in the layer of the longest prefix that names it.
LAYERS = {
    "lumeplot": 0,
    "vantor.utils": 1, "vantor.exceptions": 1, "vantor._version": 1, "vantor._native": 1,
    "vantor.data": 2,
    "vantor.models": 3,
    "vantor.testsuite": 4,
    "vantor.dashboard": 5,
    "vantor.automation": 6, "vantor": 6,
}

# Calls that reach a layer above, made inside a function when the call runs, never at load, each
# named module by module. Each is a step of a lower layer that is built from an upper one.
CALLS_UPWARD = {
    # the data set's selection by a boosted model's importance, its PCA outliers' regressor and
    # the "auto-xgb1" bins fit an XGBoost model
    ("vantor.data.feature_selection.xgbpfi", "vantor.models"),
    ("vantor.data.outlier_detection.pca", "vantor.models"),
    ("vantor.utils.slicing_bins", "vantor.models"),
    # a model's own `interpret` builds its effects with the functional-ANOVA views and extractors
    ("vantor.models.fusekernel.api", "vantor.testsuite.interpret.fanova.base"),
    ("vantor.models.gaminet.base", "vantor.testsuite.interpret.fanova.base"),
    ("vantor.models.glmtree.glmtree", "vantor.testsuite.interpret.fanova"),
    ("vantor.models.glmtree.glmtree", "vantor.testsuite.interpret.fanova.base"),
    ("vantor.models.glmtree.glmtree", "vantor.testsuite.interpret.fanova.tree_linear.extractor.glmtreeboost"),
    ("vantor.models.glmtree.neural_tree", "vantor.testsuite.interpret.fanova.tree_linear.extractor.neural_tree"),
    ("vantor.models.wrappers.builtin.fanova_base", "vantor.testsuite.interpret.fanova.base"),
    ("vantor.models.wrappers.builtin.fanova_base", "vantor.testsuite.interpret.fanova.tree_ensemble"),
    ("vantor.models.wrappers.builtin.linear_model", "vantor.testsuite.interpret.fanova.base"),
    # ... and its experts, local linear models, tree and coefficients through their own views
    ("vantor.models.moe.base", "vantor.testsuite.interpret.moe"),
    ("vantor.models.reludnn.base", "vantor.testsuite.interpret.ombrix"),
    ("vantor.models.wrappers.builtin.decision_tree", "vantor.testsuite.interpret.decision_tree"),
    ("vantor.models.wrappers.builtin.linear_model", "vantor.testsuite.interpret.linear_model.base"),
    # the residual interpretation hands back a test suite of the residual model
    ("vantor.testsuite.diagnose.residual_interpret", "vantor"),
    # the former home of the fit record still hands out the checks, which read data sets, to
    # callers that ask it for them
    ("vantor.utils.fitted_on", "vantor.data.fitted_checks"),
}


def _modules():
    found = {}
    for path in SRC.rglob("*.py"):
        parts = path.relative_to(SRC).with_suffix("").parts
        found[".".join(parts[:-1] if parts[-1] == "__init__" else parts)] = path
    # The compiled core is built from native/ into the package; a fresh clone has no build of it.
    found["vantor._native"] = SRC / "vantor" / "_native.so"
    return found


def _known(name, modules):
    """`name`, or the nearest package above it that is a module of ours (an old path that now
    names a moved module counts as the package that binds it), or None outside our packages."""
    while name and name not in modules:
        name = name.rpartition(".")[0]
    return name or None


def _imported(name, path, modules):
    """{imported module: True if imported when the module loads, False if only inside a function}."""
    if path.suffix == ".so":
        return {}
    package = name if path.name == "__init__.py" else name.rpartition(".")[0]
    tree = ast.parse(path.read_text(encoding="utf-8"))
    inside = {id(node) for function in ast.walk(tree)
              if isinstance(function, (ast.FunctionDef, ast.AsyncFunctionDef, ast.Lambda))
              for node in ast.walk(function) if node is not function}
    targets = {}
    for node in ast.walk(tree):
        if isinstance(node, ast.Import):
            names = [alias.name for alias in node.names]
        elif isinstance(node, ast.ImportFrom):
            base = node.module or ""
            if node.level:
                base = ".".join(package.split(".")[: len(package.split(".")) - node.level + 1] + [base]).strip(".")
            names = [f"{base}.{alias.name}" if f"{base}.{alias.name}" in modules else base for alias in node.names]
        else:
            continue
        for target in filter(None, (_known(full, modules) for full in names)):
            if target != name:
                targets[target] = targets.get(target, False) or id(node) not in inside
    return targets


@pytest.fixture(scope="module")
def modules():
    return _modules()


@pytest.fixture(scope="module")
def graph(modules):
    return {name: _imported(name, path, modules) for name, path in modules.items()}


def _layer(name):
    prefix = max((p for p in LAYERS if name == p or name.startswith(p + ".")), key=len)
    return LAYERS[prefix]


def _cycle(graph, start):
    """The chain of imports from `start` back to itself, or None."""
    came_from, queue = {}, [start]
    while queue:
        module = queue.pop(0)
        for target in sorted(graph[module]):
            if target == start:
                chain = [module]
                while chain[-1] != start:
                    chain.append(came_from[chain[-1]])
                return chain[::-1] + [start]
            if target not in came_from:
                came_from[target] = module
                queue.append(target)
    return None


def test_the_graph_reads_imports_of_every_kind(graph):
    # a relative import, one inside a function and the compiled core
    assert graph["vantor.models.base"]["vantor.utils.metrics"] is False
    assert graph["vantor.data.stored_frames"]["vantor._native"] is True
    assert graph["vantor.testsuite.utils"]["vantor.utils.moved"] is True


def test_no_chain_of_imports_leads_back(graph):
    cycles = {}
    for module in sorted(graph):
        cycle = _cycle(graph, module)
        if cycle is not None and not any(set(cycle) <= set(seen) for seen in cycles.values()):
            cycles[module] = cycle
    assert not cycles, "\n".join(" -> ".join(cycle) for cycle in cycles.values())


def _allowed_upward(module, target):
    return (module, target) in CALLS_UPWARD


def test_layers_import_downward(graph):
    wrong = sorted(
        f"{module} -> {target}" + ("" if at_load else " (inside a function)")
        for module, targets in graph.items() for target, at_load in targets.items()
        if _layer(target) > _layer(module) and (at_load or not _allowed_upward(module, target)))
    assert not wrong, "\n".join(wrong)


# old path, new path, a function of the module
MOVED = [
    ("vantor.testsuite.utils.metric_utils", "vantor.utils.metrics", "get_scorer_funcs"),
    ("vantor.testsuite.utils.distance_utils", "vantor.utils.distances", "ecdf"),
    ("vantor.testsuite.utils.slicing_utils", "vantor.utils.slicing_bins", "get_slicing_bins"),
    ("vantor.models.xgb_nodes", "vantor.utils.xgb_nodes", "read_nodes"),
    ("vantor.testsuite.utils.ltc", "vantor.utils.ltc", "LearningTrajectoryCluster"),
    ("vantor.testsuite.utils.run_cache", "vantor.models.run_cache", "RunCache"),
]


def _imports_of(path):
    """The absolute module paths `path` imports, and the names it imports from them."""
    tree = ast.parse(path.read_text(encoding="utf-8"))
    for node in ast.walk(tree):
        if isinstance(node, ast.Import):
            yield from (alias.name for alias in node.names)
        elif isinstance(node, ast.ImportFrom) and not node.level and node.module:
            yield node.module
            yield from (f"{node.module}.{alias.name}" for alias in node.names)


def test_source_modules_import_moved_modules_by_their_new_paths(modules):
    # the old paths stay for callers' code and stored files alone
    old = {path for path, _, _ in MOVED}
    wrong = sorted(f"{name} imports {imported}" for name, path in modules.items() if path.suffix == ".py"
                   for imported in _imports_of(path) if any(imported == o or imported.startswith(o + ".") for o in old))
    assert not wrong, "\n".join(wrong)


def test_old_paths_of_moved_modules_name_the_moved_module():
    import importlib
    import pickle
    import subprocess
    import sys

    stored = []
    for old, new, function in MOVED:
        assert importlib.import_module(old) is importlib.import_module(new)
        # A file pickled before the move names the old path.
        data = pickle.dumps(getattr(importlib.import_module(new), function), protocol=2)
        assert new.encode() in data
        stored.append(data.replace(new.encode(), old.encode()))
    # A fresh process, which has imported nothing of ours, reads them back.
    code = f"import pickle\nfor data in {stored!r}:\n    f = pickle.loads(data); print(f.__module__, f.__name__)"
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True).stdout
    assert out.split() == [part for _, new, function in MOVED for part in (new, function)]
