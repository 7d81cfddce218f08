"""Leaf-rule walks of linear-leaf trees, B-spline bases and the leaf-table accumulation."""

import numpy as np

from vantor import _native
from vantor.utils.threads import thread_count


def _copy_rule(rule):
    return {key: dict(bounds) for key, bounds in rule.items()}


def _narrow_left(rule, key, threshold):
    if key not in rule:
        rule[key] = {"upper": threshold, "lower": -np.inf}
    else:
        rule[key]["upper"] = min(threshold, rule[key]["upper"])
    return rule


def _narrow_right(rule, key, threshold):
    if key not in rule:
        rule[key] = {"lower": threshold, "upper": np.inf}
    else:
        rule[key]["lower"] = max(threshold, rule[key]["lower"])
    return rule


def search_nodes_glmtree(tree, node_id, rule, lr):
    """Leaf-rule records of a GLM node table, leaves left to right.

    Every record holds the leaf's box ("splits": split key -> {"lower", "upper"}, the leaf
    covering lower < x <= upper) and its slopes and intercept times ``lr``.
    """
    feature = tree["feature"][node_id]
    threshold = tree["threshold"][node_id]
    key = "f" + str(feature)
    if feature == -2:
        yield {"splits": rule,
               "coef": lr * np.asarray(tree["coef"][node_id], dtype=float).ravel(),
               "intercept": lr * np.asarray(tree["intercept"][node_id], dtype=float).ravel()}
        return
    rule_left = _narrow_left(_copy_rule(rule), key, threshold)
    yield from search_nodes_glmtree(tree=tree, node_id=tree["children_left"][node_id], rule=rule_left, lr=lr)
    rule_right = _narrow_right(_copy_rule(rule), key, threshold)
    yield from search_nodes_glmtree(tree=tree, node_id=tree["children_right"][node_id], rule=rule_right, lr=lr)


def search_nodes_lgbm(tree, rule, lr, n_features):
    """Leaf-rule records of one tree of LightGBM's model dump, leaves left to right.

    ``lr`` is handed down unused: the dumped leaf values already include the shrinkage.
    """
    yield from lgbm_leaf_records([(tree, rule)], n_features)


def lgbm_leaf_records(roots, n_features):
    """The records of ``search_nodes_lgbm`` for each (root node, rule) of ``roots`` in turn.

    The slopes of all leaves are scattered into one matrix at once and each record's "coef" is
    its row, its "intercept" a one-element row of one column of constants: a leaf costs no arrays
    of its own.
    """
    rules, constants, rows, features, slopes = [], [], [], [], []
    for tree, rule in roots:
        # Right child pushed first: the leaves come left to right, as a recursion gives them.
        # Each entry says whether its rule is the walk's own (no other node's nor the caller's).
        stack = [(tree, rule, False)]
        while stack:
            node, rule, own = stack.pop()
            feature = node.get("split_feature")
            if feature is None:
                if node.get("leaf_features") is not None:
                    rows.extend([len(rules)] * len(node["leaf_features"]))
                    features.extend(node["leaf_features"])
                    slopes.extend(node["leaf_coeff"])
                    constants.append(node["leaf_const"])
                else:
                    constants.append(node["leaf_value"])
                rules.append(rule)
                continue
            key, threshold = "f" + str(feature), node.get("threshold")
            stack.append((node["right_child"], _narrow_right(_copy_rule(rule), key, threshold), True))
            # The left child narrows the node's own rule in place, which nothing reads after it
            # (the right child's copy is taken): one copy a split, not two.
            stack.append((node["left_child"], _narrow_left(rule if own else _copy_rule(rule), key, threshold), True))
    coef = np.zeros((len(rules), n_features))
    coef[rows, features] = slopes
    intercept = np.array(constants, dtype=float).reshape(-1, 1)
    return [{"splits": rule, "intercept": intercept[i], "coef": coef[i]} for i, rule in enumerate(rules)]


def column_range(X):
    """``np.min(X, axis=0), np.max(X, axis=0)``: in one compiled pass for a C-ordered float64 ``X``
    whose columns hold no NaN and have no zero as an extreme (whose sign NumPy's order picks)."""
    if X.dtype == np.float64 and X.ndim == 2 and X.flags.c_contiguous:
        found = _native.column_range(X, n_threads=thread_count())
        if found is not None:
            return found
    return np.min(X, axis=0), np.max(X, axis=0)


def create_basis(inputs, p, knot_vector):
    """B-splines of degree ``p`` on ``knot_vector`` at a column of inputs, shape (n, K - p - 1).

    Inputs are clipped to the spline's domain; an input at the last knot takes the last
    basis function.
    """
    t = np.asarray(knot_vector, dtype=float)
    if p == 1 and np.ndim(inputs) == 2 and np.shape(inputs)[1] == 1:
        # Degree 1 on finite ascending knots, the recursion's own quotients, in the compiled core.
        basis = _native.linear_spline_basis(np.asarray(inputs, dtype=np.float64)[:, 0], t)
        if basis is not None:
            return basis
    return _cox_de_boor(inputs, p, t)


def _cox_de_boor(inputs, p, t):
    """``create_basis`` by the recursion over the degrees, for any knots and inputs."""
    K = t.shape[0]
    x = np.clip(inputs, t[p], t[K - p - 1])
    if p == 0:
        basis = np.where(np.all([t[:-1] <= x, x < t[1:]], axis=0), 1.0, 0.0)
    else:
        lower = _cox_de_boor(x, p - 1, t)
        first_num = x - t[:K - p]
        first_den = t[p:] - t[:K - p]
        second_num = t[p + 1:] - x
        second_den = t[p + 1:] - t[1:K - p]
        with np.errstate(divide="ignore", invalid="ignore"):
            first = np.where(first_den != 0.0, first_num / first_den, 0.0)
            second = np.where(second_den != 0.0, second_num / second_den, 0.0)
        basis = first[:, :-1] * lower[:, :-1] + second * lower[:, 1:]
    basis[(x == t[K - 1]).ravel(), -1] = 1.0
    return basis


def knot_vector(low, knots, high, degree):
    """The knot vector of a feature's spline basis: its least value ``degree + 1`` times, the
    inner knots, its greatest value ``degree + 1`` times, as floats."""
    return np.concatenate([[low] * (degree + 1), knots, [high] * (degree + 1)], dtype=float)


def get_params1d(coef, intercept, knots, minx, maxx):
    """(slopes, intercepts) per segment of a degree-1 B-spline function plus a constant.

    A segment of no width (a feature constant over the rows, ``minx == maxx``) has slope 0 and
    the function's value there as its intercept."""
    degree = 1
    x = np.concatenate([[minx], np.asarray(knots, dtype=float), [maxx]], dtype=float)
    # `knot_vector(minx, knots, maxx, 1)`: the ends of `x` once more on either side.
    b = create_basis(x.reshape(-1, 1), degree, np.concatenate([x[:1], x, x[-1:]]))
    response = np.dot(b, coef) + intercept
    width = x[1:] - x[:-1]
    rise = response[1:] - response[:-1]
    coef_ = rise / width if width.all() else np.divide(rise, width, out=np.zeros_like(width), where=width != 0)
    intercept_ = response[1:] - x[1:] * coef_
    return coef_, intercept_


def get_params1d_all(coefs, intercepts, knots, lows, highs):
    """``get_params1d(coefs[i], intercepts[i], knots[i], minx=lows[i], maxx=highs[i])`` for each i,
    to the bit, in few array steps for all at once.

    Where the points ``minx, *knots, maxx`` are finite and strictly ascending, the basis at them
    is the identity (each row one 1.0, the quotient of a width by itself, and zeros), so the
    product with a finite float64 ``coef`` of a value a point is ``coef`` itself but for the sign
    of a zero, which a scalar intercept drops unless it or a coefficient is zero: the steps of
    ``get_params1d`` after the product then run on the points of all those functions laid end to
    end. The others take ``get_params1d`` itself.
    """
    count = len(coefs)
    if not count:
        return []
    knots = [np.asarray(k, dtype=float) for k in knots]
    sizes = np.array([k.shape[0] + 2 for k in knots])
    ends = np.cumsum(sizes)
    starts = ends - sizes
    x = np.empty(int(ends[-1]))
    x[starts], x[ends - 1] = lows, highs
    inner = np.ones(len(x), dtype=bool)
    inner[starts], inner[ends - 1] = False, False
    x[inner] = np.concatenate(knots)
    shaped = np.array([isinstance(c, np.ndarray) and c.dtype == np.float64 and c.shape == (size,)
                       and isinstance(b, float) for c, b, size in zip(coefs, intercepts, sizes)])
    # Per function: its points finite and ascending, its coefficients finite, and its intercept or
    # every coefficient nonzero.
    ok = shaped & np.isfinite(x[starts]) & np.isfinite(x[ends - 1])
    if ok.any():
        coef = np.concatenate([c if s else np.zeros(size) for c, s, size in zip(coefs, shaped, sizes)])
        offset = np.array([b if s else 0.0 for b, s in zip(intercepts, shaped)], dtype=float)
        rising = np.ones(len(x), dtype=bool)
        rising[1:] = x[1:] > x[:-1]
        rising[starts] = True
        ok &= np.logical_and.reduceat(rising & np.isfinite(coef), starts)
        ok &= (offset != 0) | np.logical_and.reduceat(coef != 0, starts)
    out = [None] * count
    if ok.any():
        take = np.repeat(ok, sizes)
        x, coef, offset, sizes_ok = x[take], coef[take], np.repeat(offset[ok], sizes[ok]), sizes[ok]
        response = coef + offset
        # Every point but each function's first ends a segment of it.
        upper = np.ones(len(x), dtype=bool)
        upper[np.cumsum(sizes_ok) - sizes_ok] = False
        upper = upper[1:]
        width = (x[1:] - x[:-1])[upper]
        rise = (response[1:] - response[:-1])[upper]
        slope = rise / width
        level = response[1:][upper] - x[1:][upper] * slope
        bounds = np.cumsum(sizes_ok - 1)
        for i, end, size in zip(np.flatnonzero(ok), bounds.tolist(), (sizes_ok - 1).tolist()):
            # Copies, so that no main effect's arrays are views of another's.
            out[i] = slope[end - size:end].copy(), level[end - size:end].copy()
    for i in np.flatnonzero(~ok).tolist():
        out[i] = get_params1d(coefs[i], intercepts[i], knots[i], minx=lows[i], maxx=highs[i])
    return out


def add_leaf_table(table, starts, stops, values):
    """Add ``values[l]`` to every cell of leaf l's box of ``table``, in place, leaves in order.

    Parameters
    ----------
    table : float64 array of shape (bins_1, ..., bins_d, channels), 1 <= d <= 5, C-contiguous
    starts, stops : integer arrays of shape (leaves, d)
        Box of each leaf: bins ``starts[l, a]`` up to, not including, ``stops[l, a]`` on axis a.
    values : array of shape (leaves, channels)
    """
    axes = table.ndim - 1
    _native.leaf_table_add(table, np.ascontiguousarray(starts, dtype=np.int64).reshape(-1, axes),
                           np.ascontiguousarray(stops, dtype=np.int64).reshape(-1, axes),
                           np.ascontiguousarray(values, dtype=np.float64).reshape(-1, table.shape[-1]), n_threads=thread_count())
    return table
