"""Split columns and borders of the first tree of a small CatBoost model of oblivious trees,
shared by the tree-learned rotation and shear."""

import json
import os
import tempfile

import numpy as np

from ._common import as_float32

_MAX_CLASSES = 20


def _load_catboost(owner):
    try:
        from catboost import CatBoostClassifier, CatBoostRegressor
    except ImportError as error:
        raise ImportError(
            f"{owner} needs CatBoost to fit: install the 'boost' extra (pip install 'vantor[boost]')"
        ) from error
    return CatBoostClassifier, CatBoostRegressor


def _oblivious_split_weights(transformer, X, y, iterations, learning_rate):
    """Train an oblivious-tree model on X and y and read the splits of its first tree.

    Sets ``transformer.n_features_`` to the number of columns and reads ``transformer.depth``.

    Returns
    -------
    W : float64 array (splits, columns)
        Row i holds 1.0 at the column that split i tests and 0.0 elsewhere.
    borders : list of float
        The border of every split, in the same order.
    """
    classifier, regressor = _load_catboost(type(transformer).__name__)
    X = as_float32(X)
    y = np.asarray(y)
    d = X.shape[1]
    transformer.n_features_ = d
    model_class = classifier if len(np.unique(y)) <= _MAX_CLASSES else regressor
    # allow_writing_files=False: the library would otherwise write a catboost_info folder into
    # the working directory at every fit (and fail in a read-only one).
    model = model_class(
        iterations=iterations,
        depth=transformer.depth,
        learning_rate=learning_rate,
        verbose=False,
        random_seed=42,
        allow_writing_files=False,
    )
    model.fit(X, y)
    export = _export_json(model)
    splits = export["oblivious_trees"][0]["splits"]
    columns = [split["float_feature_index"] for split in splits]
    borders = [split["border"] for split in splits]
    W = np.zeros((len(columns), d))
    W[np.arange(len(columns)), columns] = 1.0
    return W, borders


def _export_json(model):
    """The model's JSON export, read back through a temporary file that is always removed."""
    with tempfile.NamedTemporaryFile(suffix=".json", delete=False) as handle:
        path = handle.name
    try:
        model.save_model(path, format="json")
        with open(path, encoding="utf-8") as exported:
            return json.load(exported)
    finally:
        os.remove(path)
