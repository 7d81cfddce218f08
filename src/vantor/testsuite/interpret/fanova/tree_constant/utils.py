"""Purification of effect tables and the walk of one tree into leaf records."""


import numpy as np

from vantor import _native
from vantor.utils.threads import thread_count
from vantor.utils.toolkit_warnings import warn_the_user

# A pass normally leaves every slice mean at zero; this bounds tables whose rounding error
# alone keeps a mean above the tolerance.
MAX_PASSES = 100


def _zero_marginals(mat):
    return [np.zeros(mat.shape[:k] + mat.shape[k + 1:], dtype=mat.dtype) for k in range(mat.ndim)]


def _densities(mat, densities):
    if densities is None:
        return np.ones(mat.shape, dtype=np.float64)
    return np.ascontiguousarray(densities, dtype=np.float64)


def convergence_check(mat, densities=None):
    """Largest absolute weighted slice mean of ``mat`` over all its axes; ``mat`` is unchanged."""
    table = np.ascontiguousarray(mat, dtype=np.float64)
    weights, threads = _densities(table, densities), thread_count()
    return max(_native.slice_mean_max(table, weights, k, threads) for k in range(table.ndim))


def purify_once(mat, marg_int_list, densities=None):
    """One sweep over the axes in order, moving each slice mean from ``mat`` into its marginal.

    ``mat`` and the marginals are changed in place (an empty list is replaced by zero
    marginals); returns ``(marg_int_list, mat)``.
    """
    if len(marg_int_list) == 0:
        marg_int_list = _zero_marginals(mat)
    weights, threads = _densities(mat, densities), thread_count()
    native_ok = mat.dtype == np.float64 and mat.flags.c_contiguous
    table = mat if native_ok else np.ascontiguousarray(mat, dtype=np.float64)
    for k, marginal in enumerate(marg_int_list):
        work = marginal if marginal.dtype == np.float64 and marginal.flags.c_contiguous \
            else np.ascontiguousarray(marginal, dtype=np.float64)
        _native.purify_axis(table, weights, work, k, threads)
        if work is not marginal:
            marginal[...] = work
    if table is not mat:
        mat[...] = table
    return marg_int_list, mat


def purify_repeated(mat, densities=None, tolerance=1e-05):
    """Purify a copy of ``mat`` until no slice mean reaches ``tolerance``.

    Returns ``(marginals, table)``: marginal k is what was taken out along axis k. After
    ``MAX_PASSES`` passes it stops with a `RuntimeWarning`; the table plus its marginals still
    equals ``mat``.
    """
    table = np.array(mat, dtype=np.result_type(mat, np.float64), order="C", copy=True)
    weights = _densities(table, densities)
    marginals = _zero_marginals(table)
    for _ in range(MAX_PASSES):
        if convergence_check(table, weights) < tolerance:
            return marginals, table
        marginals, table = purify_once(table, marginals, weights)
    left = convergence_check(table, weights)
    if left >= tolerance:
        warn_the_user(f"Purification stopped after {MAX_PASSES} passes with a slice mean of {left:.6g} left.")
    return marginals, table


def search_nodes(tree, node_id, rule, lr):
    """Leaf records of the subtree at ``node_id``, depth first, left subtree first.

    Each record holds the box of its path ("splits": "f<col>" -> {"lower", "upper", "missing"},
    the leaf covering lower < x <= upper, and a missing value where "missing" is true) and
    ``lr`` times the node's value. A tree mapping with "missing_left" (per node, whether a
    missing value takes the left child) sends missing values so; without it they take the right.
    """
    feature = tree["feature"][node_id]
    if feature == -2:
        yield {"splits": rule, "values": float(lr * np.asarray(tree["value"][node_id]).ravel()[0])}
        return
    threshold = tree["threshold"][node_id]
    key = "f" + str(int(feature))
    sides = tree.get("missing_left")
    missing_left = bool(sides[node_id]) if sides is not None else False
    for child, bound, missing_here in (("children_left", "upper", missing_left),
                                       ("children_right", "lower", not missing_left)):
        box = {k: dict(v) for k, v in rule.items()}
        entry = box.setdefault(key, {"lower": -np.inf, "upper": np.inf, "missing": True})
        entry[bound] = min(threshold, entry[bound]) if bound == "upper" else max(threshold, entry[bound])
        entry["missing"] = entry.get("missing", True) and missing_here
        yield from search_nodes(tree=tree, node_id=tree[child][node_id], rule=box, lr=lr)
