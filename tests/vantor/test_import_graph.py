"""The modules that once imported each other import one way: no chain of imports, those made
inside functions included, leads from one of them back to itself."""

import ast
import pathlib

import pytest

SRC = pathlib.Path(__file__).resolve().parents[2] / "src"


def _modules():
    found = {}
    for path in SRC.rglob("*.py"):
        parts = path.relative_to(SRC).with_suffix("").parts
        found[".".join(parts[:-1] if parts[-1] == "__init__" else parts)] = path
    return found


def _imported(name, path, modules):
    package = name if path.name == "__init__.py" else name.rpartition(".")[0]
    targets = set()
    for node in ast.walk(ast.parse(path.read_text(encoding="utf-8"))):
        if isinstance(node, ast.Import):
            targets.update(alias.name for alias in node.names if alias.name in modules)
        elif isinstance(node, ast.ImportFrom):
            base = node.module or ""
            if node.level:
                base = ".".join(package.split(".")[: len(package.split(".")) - node.level + 1] + [base]).strip(".")
            for alias in node.names:
                full = f"{base}.{alias.name}"
                targets.add(full if full in modules else base)
    return targets & modules.keys()


@pytest.fixture(scope="module")
def graph():
    modules = _modules()
    return {name: _imported(name, path, modules) for name, path in modules.items()}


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


@pytest.mark.parametrize("module", [
    # the outlier detectors and their dispatcher
    "vantor.data.outlier_detection.base", "vantor.data.outlier_detection.pca",
    "vantor.data.outlier_detection.cblof", "vantor.data.outlier_detection.isolation_forest",
    # the models' intervals and the reliability tests
    "vantor.models.base", "vantor.testsuite.diagnose.reliability", "vantor.testsuite.utils.run_cache",
    "vantor.models.wrappers.sklearn", "vantor.testsuite.base",
    # the tree interpretations' depth refusal
    "vantor.testsuite.interpret.fanova.tree_ensemble",
    "vantor.testsuite.interpret.fanova.tree_linear.extractor.glmtreeboost",
    # the thread setting and the control of the pools, which reads it
    "vantor.utils.thread_setting", "vantor.utils.thread_pools",
])
def test_no_chain_of_imports_leads_back(graph, module):
    assert module in graph
    cycle = _cycle(graph, module)
    assert cycle is None, " -> ".join(cycle)
