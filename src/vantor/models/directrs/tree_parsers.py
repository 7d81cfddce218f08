"""Read fitted XGBoost, LightGBM and CatBoost ensembles into one tree structure and route rows.

The parsed structure is a dict with the keys "trees", "bias", "n_features", "leaf_id_maps",
"tree_n_leaves" and "leaf_values". Each tree record holds "leaves", a dict from the library's raw
leaf id to a leaf record {"path", "value", "cover", "seq_idx"}; a path step is
{"feature", "gain", "cover"}, root split first. Consumers index leaves by ``seq_idx`` only.

No boosting library is imported here: each parser works through the model object it is given
(and XGBoost's own module, imported when a booster is read).
"""

import json
import os
import tempfile

import numpy as np

from vantor import _native
from vantor.utils.adapters.xgboost_parts import xgboost_leaf_report
from vantor.utils.xgb_nodes import base_margin, read_nodes
from vantor.utils.threads import thread_count

_MARKERS = ("get_booster", "booster_", "calc_leaf_indexes")
# Leaf-report dtypes the compiled translation reads as they come.
_NATIVE_IDS = tuple(np.dtype(kind) for kind in (np.float32, np.float64, np.int32, np.int64))


def _has(obj, name):
    try:
        getattr(obj, name)
    except AttributeError:
        return False
    return True


def _inner(model):
    """The library estimator: a wrapper's `estimator`, else the model itself.

    Only an `estimator` of one of the three libraries counts as a wrapped ensemble: scikit-learn
    ensembles name their unfitted base learner `estimator`, which must not stand for them.
    """
    try:
        inner = model.estimator
    except AttributeError:
        return model
    return inner if any(_has(inner, name) for name in _MARKERS) else model


def _leaf_report(raw):
    """Per-row leaf report as an (N, trees) matrix; a flat report is one tree column."""
    raw = np.asarray(raw)
    return raw.reshape(-1, 1) if raw.ndim == 1 else raw


def _leaf_matrix(raw, n_trees=None):
    """The first `n_trees` tree columns (all by default) of a leaf report as an int64 matrix.

    CatBoost reports uint32 indexes: the compiled core widens those in blocks of rows over the
    package's threads, where a NumPy cast is one pass on one core. Other reports are cast here.
    """
    leaves = _leaf_report(raw)
    k = leaves.shape[1] if n_trees is None else n_trees
    if leaves.dtype == np.uint32 and leaves.flags.c_contiguous:
        out = np.empty((leaves.shape[0], k), dtype=np.int64)
        _native.widen_leaves(leaves, out, n_threads=thread_count())
        return out
    return leaves[:, :k].astype(np.int64)


def _translate(leaf_preds, leaf_id_maps, n_trees):
    """Raw leaf ids to sequential indices through one lookup table per tree; unknown ids give 0.

    The tables sit end to end in one array, each framed by a zero slot on both sides, so a row's
    id is shifted into its tree's table (clipped onto the frame when it falls outside) and
    translated by one gather: in the compiled core over threads for the reports the libraries
    give (XGBoost's float32 ids, LightGBM's int32 ones), in NumPy for any other.
    """
    leaf_preds = _leaf_report(leaf_preds)
    if leaf_preds.shape[1] < n_trees:
        raise IndexError(f"leaf report has {leaf_preds.shape[1]} tree columns, {n_trees} requested")
    tables, low, offset = [], [], 0
    for t in range(n_trees):
        id_map = leaf_id_maps[t]
        raw_ids = np.fromiter(id_map.keys(), dtype=np.int64, count=len(id_map))
        table = np.zeros(int(raw_ids.max()) + 3 if raw_ids.size else 2, dtype=np.int64)
        table[raw_ids + 1] = np.fromiter(id_map.values(), dtype=np.int64, count=len(id_map))
        tables.append(table)
        low.append(offset)
        offset += table.size
    if not tables or leaf_preds.shape[0] == 0:
        return np.zeros((leaf_preds.shape[0], n_trees), dtype=np.int64)
    lookup = np.concatenate(tables)
    low = np.asarray(low, dtype=np.int64)
    sizes = np.asarray([table.size for table in tables], dtype=np.int64)
    if leaf_preds.dtype in _NATIVE_IDS and leaf_preds.flags.c_contiguous:
        out = np.empty((leaf_preds.shape[0], n_trees), dtype=np.int64)
        _native.translate_leaves(leaf_preds, lookup, low, sizes, out, n_threads=thread_count())
        return out
    ids = leaf_preds[:, :n_trees]
    if ids.dtype not in (np.int32, np.int64):
        ids = ids.astype(np.int64)
    shift_type = np.int64 if offset >= np.iinfo(np.int32).max else ids.dtype
    shifted = ids + (low + 1).astype(shift_type)
    if ids.min() < -1 or np.any(ids.max(axis=0) > sizes - 3):
        np.clip(shifted, low, low + sizes - 1, out=shifted)
    return np.take(lookup, shifted)


def _structure(trees, bias, n_features, leaf_id_maps, tree_n_leaves, leaf_values):
    return {
        "trees": trees,
        "bias": bias,
        "n_features": n_features,
        "leaf_id_maps": leaf_id_maps,
        "tree_n_leaves": tree_n_leaves,
        "leaf_values": leaf_values,
    }


def _check_features(parsed):
    """Every split feature must address a column below ``n_features``."""
    d = parsed["n_features"]
    for t, tree in enumerate(parsed["trees"]):
        for leaf in tree["leaves"].values():
            for step in leaf["path"]:
                feature = step["feature"]
                if not 0 <= feature < d:
                    raise ValueError(
                        f"Tree {t} splits on feature index {feature}, expected an index below "
                        f"n_features={d}."
                    )


class BaseTreeParser:
    """Base class for tree parsers."""

    def __init__(self):
        self._cached_parsed = None

    def parse(self, model):
        """The parsed ensemble of the first model given; later calls return the same object."""
        if self._cached_parsed is None:
            parsed = self._parse_impl(model)
            _check_features(parsed)
            self._cached_parsed = parsed
        return self._cached_parsed

    def _parse_impl(self, model):
        raise NotImplementedError

    def extract_regions(self, model, X, n_trees):
        """Route X through trees, return (N, n_trees) array of seq leaf indices."""
        raise NotImplementedError


class XGBTreeParser(BaseTreeParser):
    """Parse XGBoost tree structure."""

    def _parse_impl(self, model):
        inner = _inner(model)
        booster = inner.get_booster()
        n_features = int(inner.n_features_in_)
        nodes = read_nodes(booster)
        trees, leaf_id_maps, tree_n_leaves, leaf_values = [], [], [], []
        for part in nodes.tree_slices():
            ids = nodes.node[part].tolist()
            is_leaf = nodes.is_leaf[part].tolist()
            feature, value, cover = (nodes.feature[part].tolist(), nodes.value[part].tolist(),
                                     nodes.cover[part].tolist())
            # Parent of each child node id, as the parent's place in the tree's rows.
            parent = {}
            for i, (yes, no) in enumerate(zip(nodes.yes[part].tolist(), nodes.no[part].tolist())):
                if not is_leaf[i]:
                    parent[yes] = parent[no] = i
            leaves, id_map, values = {}, {}, []
            for i, node in enumerate(ids):
                if not is_leaf[i]:
                    continue
                path, current = [], node
                while current in parent:
                    j = parent[current]
                    path.append({"feature": feature[j], "gain": value[j], "cover": cover[j]})
                    current = ids[j]
                path.reverse()
                seq = len(values)
                leaves[node] = {"path": path, "value": value[i], "cover": cover[i], "seq_idx": seq}
                id_map[node] = seq
                values.append(value[i])
            trees.append({"leaves": leaves})
            leaf_id_maps.append(id_map)
            tree_n_leaves.append(len(values))
            leaf_values.append(np.asarray(values, dtype=np.float64))
        return _structure(trees, base_margin(booster), n_features, leaf_id_maps, tree_n_leaves, leaf_values)

    def extract_regions(self, model, X, n_trees):
        import xgboost as xgb

        booster = _inner(model).get_booster()
        # Rows are routed under the booster's own feature names, so a booster fitted on a data
        # frame reads the columns by position, as it was trained.
        matrix = xgb.DMatrix(np.asarray(X), feature_names=booster.feature_names)
        # Parsed before the report is read in place: a first parse may predict with the booster
        # (a margin measured on one row), which would refill the buffer the report is read from.
        leaf_id_maps = self.parse(model)["leaf_id_maps"]
        return _translate(xgboost_leaf_report(booster, matrix), leaf_id_maps, n_trees)


class LGBMTreeParser(BaseTreeParser):
    """Parse LightGBM tree structure."""

    def _parse_impl(self, model):
        estimator = _inner(model)
        dump = estimator.booster_.dump_model()
        n_features = int(dump.get("max_feature_idx", 0)) + 1
        trees, leaf_id_maps, tree_n_leaves, leaf_values = [], [], [], []
        for entry in dump["tree_info"]:
            root = entry["tree_structure"]
            leaves, id_map, values = {}, {}, []

            def _traverse(node, path):
                if "leaf_index" in node:
                    lid = node["leaf_index"]
                    value = float(node["leaf_value"])
                    seq = len(values)
                    leaves[lid] = {
                        "path": list(path),
                        "value": value,
                        "cover": float(node.get("leaf_count", 1)),
                        "seq_idx": seq,
                    }
                    id_map[lid] = seq
                    values.append(value)
                    return
                step = {
                    "feature": node["split_feature"],
                    "gain": float(node.get("split_gain", 0.0)),
                    "cover": float(node.get("internal_count", 1)),
                }
                _traverse(node["left_child"], path + [step])
                _traverse(node["right_child"], path + [step])

            _traverse(root, [])
            trees.append({"leaves": leaves})
            leaf_id_maps.append(id_map)
            tree_n_leaves.append(len(values))
            leaf_values.append(np.asarray(values, dtype=np.float64))
        return _structure(trees, 0.0, n_features, leaf_id_maps, tree_n_leaves, leaf_values)

    def extract_regions(self, model, X, n_trees):
        leaves = _inner(model).predict(X, pred_leaf=True)
        return _translate(leaves, self.parse(model)["leaf_id_maps"], n_trees)


def _catboost_export(estimator):
    """The model's JSON export; the temporary file is removed on every path."""
    handle, path = tempfile.mkstemp(suffix=".json")
    os.close(handle)
    try:
        estimator.save_model(path, format="json")
        with open(path, encoding="utf-8") as stream:
            return json.load(stream)
    finally:
        if os.path.exists(path):
            os.remove(path)


# How CatBoost reads a missing value of a float feature: as below every border (no split holds)
# or above every border (every split holds).
_NAN_FILL = {"AsIs": -np.inf, "AsFalse": -np.inf, "AsTrue": np.inf}


def _oblivious_routing(export, n_trees):
    """The export's splits as the compiled router reads them, or None where only CatBoost can route.

    Routing ourselves needs every split to compare one float feature with a border, and the model
    to read nothing but float features, each with a known treatment of missing values.
    """
    info = export.get("features_info", {})
    if any(info.get(kind) for kind in info if kind != "float_features"):
        return None
    floats = info.get("float_features", [])
    trees = export.get("oblivious_trees", [])
    if not floats or len(trees) != n_trees:
        return None
    columns = [f.get("flat_feature_index") for f in floats]
    if any(not isinstance(c, int) for c in columns) or sorted(columns) != list(range(len(columns))):
        return None
    nan_fill = np.empty(len(columns), dtype=np.float32)
    for column, feature in zip(columns, floats):
        if feature.get("nan_value_treatment", "AsIs") not in _NAN_FILL:
            return None
        nan_fill[column] = _NAN_FILL[feature.get("nan_value_treatment", "AsIs")]
    features, borders, offsets = [], [], [0]
    for tree in trees:
        for split in tree.get("splits", []):
            index = split.get("float_feature_index")
            if split.get("split_type") != "FloatFeature" or "border" not in split or not (
                    isinstance(index, int) and 0 <= index < len(columns)):
                return None
            features.append(columns[index])
            borders.append(split["border"])
        offsets.append(len(features))
    return {"nan_fill": nan_fill, "feature": np.asarray(features, dtype=np.int64),
            "border": np.asarray(borders, dtype=np.float64).astype(np.float32),
            "offsets": np.asarray(offsets, dtype=np.int64)}


class CatBoostTreeParser(BaseTreeParser):
    """Parse CatBoost tree structure (oblivious decision trees)."""

    def __init__(self):
        super().__init__()
        self._routing = None

    def _parse_impl(self, model):
        estimator = _inner(model)
        export = _catboost_export(estimator)
        tree_count = getattr(estimator, "tree_count_", None)
        self._routing = _oblivious_routing(export, tree_count) if isinstance(tree_count, int) else None
        scale_and_bias = export.get("scale_and_bias", [[1.0], [0.0]])
        # The model's output is scale * (sum of leaves) + bias: the leaves are read scaled.
        scale, b = scale_and_bias[0], scale_and_bias[1]
        scale = float(scale[0]) if isinstance(scale, list) else float(scale)
        bias = float(b[0]) if isinstance(b, list) else float(b)
        float_features = export.get("features_info", {}).get("float_features", [])
        n_features = len(float_features)
        if n_features == 0:
            n_features = int(getattr(estimator, "feature_count_", 0) or 0)
        feature_idx_map = {i: f.get("flat_feature_index", i) for i, f in enumerate(float_features)}
        trees, leaf_id_maps, tree_n_leaves, leaf_values = [], [], [], []
        for entry in export.get("oblivious_trees", []):
            splits = entry.get("splits", [])
            values = entry.get("leaf_values", [])
            weights = entry.get("leaf_weights", [])
            n_leaves = 2 ** len(splits)
            if len(values) > n_leaves:
                values = values[:: len(values) // n_leaves]
            features = []
            for split in splits:
                index = split.get("float_feature_index", 0)
                features.append(feature_idx_map.get(index, index))
            leaves, id_map, tree_values = {}, {}, []
            for k in range(n_leaves):
                cover = float(weights[k]) if k < len(weights) else 1.0
                path = [{"feature": f, "gain": 0.0, "cover": cover} for f in features]
                value = scale * float(values[k]) if k < len(values) else 0.0
                leaves[k] = {"path": path, "value": value, "cover": cover, "seq_idx": k}
                id_map[k] = k
                tree_values.append(value)
            trees.append({"leaves": leaves})
            leaf_id_maps.append(id_map)
            tree_n_leaves.append(n_leaves)
            leaf_values.append(np.asarray(tree_values, dtype=np.float64))
        return _structure(trees, bias, n_features, leaf_id_maps, tree_n_leaves, leaf_values)

    def extract_regions(self, model, X, n_trees):
        """CatBoost's leaf indexes as int64: routed in the compiled core for a float matrix of a
        model of float splits (the same comparisons in float32 that CatBoost makes, written
        straight as int64), else CatBoost's own report, widened."""
        self.parse(model)
        routing = self._routing
        if (routing is not None and isinstance(X, np.ndarray) and X.ndim == 2
                and X.dtype in (np.float32, np.float64) and X.shape[1] == routing["nan_fill"].size):
            if n_trees > routing["offsets"].size - 1:
                raise IndexError(f"leaf report has {routing['offsets'].size - 1} tree columns, "
                                 f"{n_trees} requested")
            out = np.empty((X.shape[0], n_trees), dtype=np.int64)
            _native.oblivious_leaves(X, routing["nan_fill"], routing["feature"], routing["border"],
                                     routing["offsets"], out, n_threads=thread_count())
            return out
        leaves = _leaf_report(_inner(model).calc_leaf_indexes(X))
        if leaves.shape[1] < n_trees:
            raise IndexError(f"leaf report has {leaves.shape[1]} tree columns, {n_trees} requested")
        return _leaf_matrix(leaves, n_trees)


def _get_parser(model):
    """Auto-detect model type and return appropriate parser."""
    inner = _inner(model)
    if _has(inner, "get_booster"):
        return XGBTreeParser()
    if _has(inner, "booster_"):
        return LGBMTreeParser()
    if _has(inner, "calc_leaf_indexes"):
        return CatBoostTreeParser()
    raise ValueError(
        f"Unsupported model type: {type(model)}. DirectRS supports XGBoost, LightGBM, and CatBoost."
    )
