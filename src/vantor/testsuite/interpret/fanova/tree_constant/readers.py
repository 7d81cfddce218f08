"""Node tables of the ensemble libraries read into the tree mappings of `search_nodes`.

Each split's feature becomes its position in the model's feature names, so a model fitted
on a data frame reads like one fitted on an array. Models the unwrapping cannot represent
(several outputs, categorical splits) are refused here with a `ValueError`.
"""

import json

import numpy as np
import pandas as pd

from vantor.utils.xgb_nodes import base_margin, feature_positions, read_nodes


def _child_positions(table, id_column, child_column, root):
    position = pd.Series(np.arange(len(table)), index=table[id_column].to_numpy())
    children = table[child_column].to_numpy()
    out = np.full(len(table), -2, dtype=np.int64)
    split = ~table["is_leaf"].to_numpy()
    out[split] = position.reindex(children[split]).to_numpy() - root[split]
    return out


def _tree_mappings(table, tree_column):
    trees = []
    for _, rows in table.groupby(tree_column, sort=True):
        trees.append({"value": rows["value"].to_numpy(dtype=np.float64),
                      "feature": rows["features"].to_numpy(),
                      "threshold": rows["thresholds"].to_numpy(dtype=np.float64),
                      "children_left": rows["children_left"].to_numpy(),
                      "children_right": rows["children_right"].to_numpy(),
                      "missing_left": rows["missing_left"].to_numpy()})
    return trees


def xgboost_trees(booster):
    """(tree mappings of the trees with splits, base margin plus the single-leaf trees) of a booster.

    Bounds sit 1e-07 below the float32 split values, as the records keep them.
    """
    learner = json.loads(booster.save_config())["learner"]["learner_model_param"]
    if int(learner.get("num_class", 0)) > 1 or int(learner.get("num_target", 1)) > 1:
        raise ValueError("Models with more than one output (more than two classes) are not supported.")
    nodes = read_nodes(booster)
    if nodes.categorical.any():
        raise ValueError("Models with categorical splits are not supported.")
    leaf = nodes.is_leaf
    trees, constant = [], 0.0
    for part in nodes.tree_slices():
        if leaf[part].all():
            constant += float(nodes.value[part].sum())
            continue
        ids = nodes.node[part]
        # Children are addressed by their place in the tree's own rows (node ids may have gaps).
        children = [np.where(leaf[part], -2, np.searchsorted(ids, side[part])) for side in (nodes.yes, nodes.no)]
        trees.append({"value": nodes.value[part],
                      "feature": np.where(leaf[part], -2, nodes.feature[part]),
                      "threshold": np.where(leaf[part], -2.0, nodes.split[part]) - 1e-07,
                      "children_left": children[0], "children_right": children[1],
                      "missing_left": ~leaf[part] & (nodes.missing[part] == nodes.yes[part])})
    return trees, base_margin(booster) + constant


def _lightgbm_missing_left(frame, leaf, feature_names):
    """Per node, whether LightGBM sends a missing value to the left child.

    A split that saw missing values in training ("NaN") sends them its own way; one that saw
    none ("None") reads them as 0. A split that reads zeros as missing ("Zero") sends the
    zeros themselves away from their side of the threshold where its way differs, which no bin
    grid holds: refused, naming the columns.
    """
    kind = frame["missing_type"].astype(str).to_numpy()
    to_left = (frame["missing_direction"].astype(str) == "left").to_numpy()
    zero_left = 0.0 <= frame["thresholds"].to_numpy(dtype=np.float64)
    odd = ~leaf & (kind == "Zero") & (to_left != zero_left)
    if odd.any():
        # The data set's names of the columns (the booster's own are Column_k for an array's).
        columns = [str(feature_names[j]) for j in sorted(set(frame.loc[odd, "features"].astype(int)))]
        raise ValueError(f"Splits on {columns} send zeros as missing values away from their side of the split "
                         f"(zero_as_missing): their effects cannot be read; refit without zero_as_missing.")
    return ~leaf & np.where(kind == "NaN", to_left, zero_left)


def lightgbm_trees(booster, feature_names, column_names=None):
    """(tree mappings of the trees with splits, sum of the single-leaf trees) of a LightGBM booster.

    ``feature_names`` are the booster's own (the splits name them); ``column_names``, by
    position, the ones a refusal names (the data set's), ``feature_names`` where not given."""
    if booster.num_model_per_iteration() > 1:
        raise ValueError("Models with more than one output (more than two classes) are not supported.")
    frame = booster.trees_to_dataframe().reset_index(drop=True)
    frame["is_leaf"] = frame["left_child"].isna()
    leaf = frame["is_leaf"].to_numpy()
    split_rows = frame.loc[~leaf]
    if (split_rows["decision_type"] == "==").any():
        raise ValueError("Models with categorical splits are not supported.")
    features = np.full(len(frame), -2, dtype=np.int64)
    features[~leaf] = feature_positions(split_rows["split_feature"].tolist(), list(feature_names))
    frame["features"] = features
    thresholds = np.full(len(frame), -2.0)
    thresholds[~leaf] = pd.to_numeric(split_rows["threshold"]).to_numpy(dtype=np.float64)
    frame["thresholds"] = thresholds
    frame["value"] = frame["value"].astype(np.float64)
    roots = pd.Series(np.arange(len(frame)), index=frame["node_index"].to_numpy())
    root = roots.reindex(frame["tree_index"].astype(str) + "-S0").to_numpy()
    frame["children_left"] = _child_positions(frame, "node_index", "left_child", root)
    frame["children_right"] = _child_positions(frame, "node_index", "right_child", root)
    frame["missing_left"] = _lightgbm_missing_left(frame, leaf, list(column_names or feature_names))
    single = frame["is_leaf"] & frame["parent_index"].isna()
    walked = frame[~frame["tree_index"].isin(frame.loc[single, "tree_index"])]
    return _tree_mappings(walked, "tree_index"), float(frame.loc[single, "value"].sum())


def sklearn_tree(tree_, value=None):
    """Tree mapping of a fitted scikit-learn tree; ``value`` replaces its node values."""
    return {"feature": tree_.feature, "threshold": tree_.threshold, "children_left": tree_.children_left,
            "children_right": tree_.children_right, "value": tree_.value if value is None else value,
            "missing_left": getattr(tree_, "missing_go_to_left", None)}


def catboost_splits(texts):
    """(feature indices, printed split values) of CatBoost split texts "idx, bin=value"."""
    features, values = [], []
    for text in texts:
        head, sep, tail = text.partition(", bin=")
        if not sep:
            raise ValueError(f"Split {text!r} is not a numeric split: categorical or derived features are not "
                             f"supported.")
        if not head.strip().isdigit():
            raise ValueError(f"Split {text!r} names its feature: fit CatBoost on unnamed columns.")
        features.append(int(head))
        values.append(float(tail))
    return features, values
