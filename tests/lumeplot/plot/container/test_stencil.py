import math

import numpy as np
import pytest

from lumeplot.plot.container.stencil import TreeStencil

TREES = {
    "plain": {"a": [1, 2.5, -0.0, (3, "x")], "b": {"c": None, "d": True, "e": {}}, "f": [], "g": 10**30},
    # mappings and lists at every depth, beside values that hold none, and inside a tuple
    "nested": {"s": [{"t": [1, [2, {"u": "v"}]], "w": 0.5}, "x", ({"y": []}, 2)], "z": ("a", (1.5, None)),
               "k": {"l": {"m": {"n": [[], {}]}}, "o": 3}},
    # texts that would close or escape a literal written carelessly
    "texts": {"name": "'); import os; ('", "quote\"s": "line\nbreak\\", "": "\u00e9\u4e2d\ud800"},
    "not finite": {"min": math.nan, "max": -math.inf, "rest": [1.0, {"k": math.inf}]},
}


@pytest.mark.parametrize("case", list(TREES))
def test_each_tree_is_a_fresh_copy_of_the_pattern(case, typed_tree):
    pattern = TREES[case]
    stencil = TreeStencil(pattern)
    first, second = stencil.tree(), stencil.tree()
    assert typed_tree(first) == typed_tree(pattern)
    assert repr(first) == repr(pattern)
    # Every mapping and list is its own: writing into one copy leaves the pattern and the next.
    for copy in (first, second):
        for value in copy.values():
            if isinstance(value, (dict, list)):
                assert all(value is not other for other in pattern.values())
    first[next(iter(first))] = "changed"
    assert repr(stencil.tree()) == repr(pattern) == repr(second)


def _containers(tree):
    """id of every mapping and list of `tree`, at any depth, tuples looked into."""
    found, stack = set(), [tree]
    while stack:
        value = stack.pop()
        if isinstance(value, (dict, list)):
            found.add(id(value))
        if isinstance(value, dict):
            stack.extend(value.values())
        elif isinstance(value, (list, tuple)):
            stack.extend(value)
    return found


@pytest.mark.parametrize("case", ["plain", "nested"])
def test_no_mapping_or_list_is_shared_at_any_depth(case):
    pattern = TREES[case]
    stencil = TreeStencil(pattern)
    first, second = stencil.tree(), stencil.tree()
    assert not _containers(first) & _containers(second) and not _containers(first) & _containers(pattern)
    assert list(first) == list(pattern) and repr(first) == repr(pattern)


def test_the_pattern_is_the_tree_as_it_was_when_taken():
    pattern = {"s": [{"t": [1, [2, {"u": "v"}]]}], "k": {"l": "m"}}
    stencil = TreeStencil(pattern)
    pattern["s"][0]["t"][1][1]["u"] = "changed"
    pattern["k"]["l"] = "changed"
    assert stencil.tree() == {"s": [{"t": [1, [2, {"u": "v"}]]}], "k": {"l": "m"}}


def test_a_tree_of_other_kinds_is_refused():
    with pytest.raises(ValueError, match="plain values only; got a float64"):
        TreeStencil({"a": [np.float64(1.0)]})
    with pytest.raises(ValueError, match="got a set"):
        TreeStencil({"a": {1, 2}})
