"""Node tables of the ensemble libraries read into the tree mappings of `search_nodes`.

Each split's feature becomes its position in the model's feature names, so a model fitted
on a data frame reads like one fitted on an array. Models the unwrapping cannot represent
(several outputs, categorical splits) are refused here with a `ValueError`.
"""

import json

import numpy as np
import pandas as pd


def _feature_positions(features, names):
    """Column index of each split feature: its place in ``names``, else the digits after "f"."""
    if names is not None:
        lookup = {name: i for i, name in enumerate(names)}
        missing = sorted(set(features) - set(lookup))
        if missing:
            raise ValueError(f"Split features {missing} are not among the model's feature names.")
        return np.array([lookup[f] for f in features], dtype=np.int64)
    return np.array([int(f[1:]) for f in features], dtype=np.int64)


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
                      "children_right": rows["children_right"].to_numpy()})
    return trees


def xgboost_trees(booster):
    """(tree mappings of the trees with splits, sum of the single-leaf trees) of an XGBoost booster.

    Bounds sit 1e-07 below the split values, as the records keep them.
    """
    learner = json.loads(booster.save_config())["learner"]["learner_model_param"]
    if int(learner.get("num_class", 0)) > 1 or int(learner.get("num_target", 1)) > 1:
        raise ValueError("Models with more than one output (more than two classes) are not supported.")
    frame = booster.trees_to_dataframe()
    if "Category" in frame and frame["Category"].notna().any():
        raise ValueError("Models with categorical splits are not supported.")
    frame = frame.reset_index(drop=True)
    frame["is_leaf"] = frame["Yes"].isna() | (frame["Yes"].astype(str) == "")
    frame["value"] = frame["Gain"].astype(np.float64)
    leaf = frame["is_leaf"].to_numpy()
    features = np.full(len(frame), -2, dtype=np.int64)
    features[~leaf] = _feature_positions(frame.loc[~leaf, "Feature"].tolist(), booster.feature_names)
    frame["features"] = features
    frame["thresholds"] = np.where(leaf, -2.0, frame["Split"].to_numpy(dtype=np.float64)) - 1e-07
    roots = pd.Series(np.arange(len(frame)), index=frame["ID"].to_numpy())
    root = roots.reindex(frame["Tree"].astype(str) + "-0").to_numpy()
    frame["children_left"] = _child_positions(frame, "ID", "Yes", root)
    frame["children_right"] = _child_positions(frame, "ID", "No", root)
    single = (frame["Feature"] == "Leaf") & (frame["Node"] == 0)
    walked = frame[frame["Tree"].isin(frame.loc[(frame["Feature"] == "Leaf") & (frame["Node"] != 0), "Tree"])]
    return _tree_mappings(walked, "Tree"), float(frame.loc[single, "Gain"].sum())


def lightgbm_trees(booster, feature_names):
    """(tree mappings of the trees with splits, sum of the single-leaf trees) of a LightGBM booster."""
    if booster.num_model_per_iteration() > 1:
        raise ValueError("Models with more than one output (more than two classes) are not supported.")
    frame = booster.trees_to_dataframe().reset_index(drop=True)
    frame["is_leaf"] = frame["left_child"].isna()
    leaf = frame["is_leaf"].to_numpy()
    split_rows = frame.loc[~leaf]
    if (split_rows["decision_type"] == "==").any():
        raise ValueError("Models with categorical splits are not supported.")
    features = np.full(len(frame), -2, dtype=np.int64)
    features[~leaf] = _feature_positions(split_rows["split_feature"].tolist(), list(feature_names))
    frame["features"] = features
    thresholds = np.full(len(frame), -2.0)
    thresholds[~leaf] = pd.to_numeric(split_rows["threshold"]).to_numpy(dtype=np.float64)
    frame["thresholds"] = thresholds
    frame["value"] = frame["value"].astype(np.float64)
    roots = pd.Series(np.arange(len(frame)), index=frame["node_index"].to_numpy())
    root = roots.reindex(frame["tree_index"].astype(str) + "-S0").to_numpy()
    frame["children_left"] = _child_positions(frame, "node_index", "left_child", root)
    frame["children_right"] = _child_positions(frame, "node_index", "right_child", root)
    single = frame["is_leaf"] & frame["parent_index"].isna()
    walked = frame[~frame["tree_index"].isin(frame.loc[single, "tree_index"])]
    return _tree_mappings(walked, "tree_index"), float(frame.loc[single, "value"].sum())


def sklearn_tree(tree_, value=None):
    """Tree mapping of a fitted scikit-learn tree; ``value`` replaces its node values."""
    return {"feature": tree_.feature, "threshold": tree_.threshold, "children_left": tree_.children_left,
            "children_right": tree_.children_right, "value": tree_.value if value is None else value}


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
