"""The node table of a fitted XGBoost booster, read in one place for every reader of its trees.

XGBoost keeps split values and leaf values as float32 and compares float32 inputs with its
float32 splits; its text dump prints them with nine significant digits, which name the float32
value but parse to a nearby double. The reader rounds them back, so every consumer sees the
values the booster itself holds.
"""

import json
from dataclasses import dataclass

import numpy as np

# Objectives by the link through which XGBoost turns a base score into a margin.
_LOGIT = frozenset({"binary:logistic", "reg:logistic"})
_LOG = frozenset({"count:poisson", "reg:gamma", "reg:tweedie"})
_IDENTITY = frozenset({"reg:squarederror", "reg:squaredlogerror", "reg:pseudohubererror",
                       "reg:absoluteerror", "reg:quantileerror", "binary:hinge", "binary:logitraw"})


@dataclass(frozen=True)
class XGBNodes:
    """One entry per node of every tree, trees in order and each tree's nodes by node id.

    ``feature`` is the split's column position (-1 on leaves); ``split`` the float32 split value
    (NaN on leaves and categorical splits); ``yes`` and ``no`` the node ids of the children taking
    values below the split and the others (-1 on leaves); ``missing`` the node id of the child a
    missing value takes (-1 on leaves); ``value`` a leaf's float32 value and a
    split's gain; ``cover`` the node's hessian sum; ``categorical`` marks categorical splits.
    """

    tree: np.ndarray
    node: np.ndarray
    feature: np.ndarray
    split: np.ndarray
    yes: np.ndarray
    no: np.ndarray
    missing: np.ndarray
    value: np.ndarray
    cover: np.ndarray
    categorical: np.ndarray
    n_trees: int

    @property
    def is_leaf(self):
        return self.yes < 0

    def tree_slices(self):
        """Per tree, the slice of its nodes."""
        bounds = np.searchsorted(self.tree, np.arange(self.n_trees + 1))
        return [slice(int(bounds[t]), int(bounds[t + 1])) for t in range(self.n_trees)]

    def leaf_values(self):
        """Per tree, a mapping from leaf node id to leaf value."""
        leaf = self.is_leaf
        return [dict(zip(self.node[part][leaf[part]].tolist(), self.value[part][leaf[part]].tolist()))
                for part in self.tree_slices()]


def feature_positions(features, names):
    """Column position of each split feature: its place in ``names``, else the digits after "f"."""
    if names is not None:
        lookup = {name: i for i, name in enumerate(names)}
        missing = sorted(set(features) - set(lookup))
        if missing:
            raise ValueError(f"Split features {missing} are not among the model's feature names.")
        return np.array([lookup[f] for f in features], dtype=np.int64)
    unnamed = sorted({f for f in features if not (f[:1] == "f" and f[1:].isdigit())})
    if unnamed:
        raise ValueError(f"Split features {unnamed} are neither feature names of the model nor of the "
                         f"form f<column>.")
    return np.array([int(f[1:]) for f in features], dtype=np.int64)


def _child_ids(column, leaf):
    out = np.full(len(column), -1, dtype=np.int64)
    if (~leaf).any():
        out[~leaf] = column[~leaf].astype(str).str.rpartition("-")[2].astype(np.int64).to_numpy()
    return out


def _float32(values):
    return np.asarray(values, dtype=np.float64).astype(np.float32).astype(np.float64)


def read_nodes(booster):
    """The node table of ``booster`` as `XGBNodes`.

    Raises
    ------
    ValueError
        When a split feature is neither among the booster's feature names nor of the form "f<column>".
    """
    frame = booster.trees_to_dataframe().sort_values(["Tree", "Node"], kind="stable").reset_index(drop=True)
    leaf = (frame["Feature"] == "Leaf").to_numpy()
    categorical = np.zeros(len(frame), dtype=bool)
    if "Category" in frame:
        categorical = frame["Category"].notna().to_numpy() & ~leaf
    feature = np.full(len(frame), -1, dtype=np.int64)
    feature[~leaf] = feature_positions(frame.loc[~leaf, "Feature"].tolist(), booster.feature_names)
    split = np.full(len(frame), np.nan)
    numeric = ~leaf & ~categorical
    split[numeric] = _float32(frame.loc[numeric, "Split"])
    gain = frame["Gain"].to_numpy(dtype=np.float64)
    tree = frame["Tree"].to_numpy(dtype=np.int64)
    return XGBNodes(
        tree=tree, node=frame["Node"].to_numpy(dtype=np.int64), feature=feature, split=split,
        yes=_child_ids(frame["Yes"], leaf), no=_child_ids(frame["No"], leaf),
        # A table without the column sends missing values as XGBoost does by default, to "Yes".
        missing=_child_ids(frame["Missing"] if "Missing" in frame else frame["Yes"], leaf),
        value=np.where(leaf, _float32(gain), gain), cover=frame["Cover"].to_numpy(dtype=np.float64),
        categorical=categorical, n_trees=int(tree.max()) + 1 if len(tree) else 0)


def _measured_margin(booster, n_features):
    """Margin minus the sum of its leaves on one row: exact but for XGBoost's float32 sum."""
    import xgboost as xgb

    matrix = xgb.DMatrix(np.zeros((1, n_features)), feature_names=booster.feature_names)
    margin = float(np.ravel(booster.predict(matrix, output_margin=True))[0])
    leaves = np.ravel(booster.predict(matrix, pred_leaf=True)).astype(np.int64)
    tables = read_nodes(booster).leaf_values()
    return margin - float(sum(tables[t][leaf] for t, leaf in enumerate(leaves.tolist())))


def base_margin(booster):
    """The margin every row of ``booster`` starts from: its base score through its objective's link.

    XGBoost holds the base score as float32 and its margin as float32; the logit's inner
    difference is formed in float32 as well, as there. For an objective whose link is not
    listed here the margin is measured on one row instead.

    Raises
    ------
    ValueError
        For a booster with several outputs.
    """
    learner = json.loads(booster.save_config())["learner"]
    text = str(learner["learner_model_param"]["base_score"]).strip("[]")
    scores = [np.float32(part) for part in text.split(",") if part.strip()]
    if len(scores) != 1:
        raise ValueError(f"Expected one base score, got {len(scores)}: models with several outputs have one per "
                         f"output.")
    score, one = scores[0], np.float32(1.0)
    objective = learner["objective"]["name"]
    if objective in _LOGIT:
        return float(np.float32(-np.log(float(one / score - one))))
    if objective in _LOG:
        return float(np.float32(np.log(float(score))))
    if objective in _IDENTITY:
        return float(score)
    return _measured_margin(booster, int(learner["learner_model_param"]["num_feature"]))
