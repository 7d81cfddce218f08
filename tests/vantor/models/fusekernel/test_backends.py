import os
import subprocess
import sys

import numpy as np
import pytest

from vantor.models.fusekernel._impl import backends as bk
from vantor.models.fusekernel._impl.backends import (
    CatBoostBackend, GBDTBackend, LGBMBackend, ParsedForest, XGBBackend, default_params,
    make_backend)

SMALL = {
    "xgboost": {"n_estimators": 3, "max_depth": 2, "random_state": 0},
    "lightgbm": {"n_estimators": 3, "num_leaves": 4, "min_child_samples": 2, "verbosity": -1,
                 "random_state": 0},
    "catboost": {"iterations": 3, "depth": 2, "random_seed": 0, "verbose": 0,
                 "thread_count": 1},
}
NAMES = list(SMALL)


@pytest.fixture(scope="module")
def data():
    rng = np.random.default_rng(0)
    X = rng.normal(size=(60, 4))
    y_reg = X[:, 0] + 0.5 * X[:, 1] ** 2
    y_clf = (X[:, 0] > 0).astype(int) + (X[:, 2] > 0.5).astype(int)     # three classes
    return X, y_reg, y_clf


@pytest.fixture(scope="module")
def fitted(data):
    X, y_reg, y_clf = data
    return {(name, clf): make_backend(name, dict(SMALL[name]), classification=clf).fit(
        X, y_clf if clf else y_reg) for name in NAMES for clf in (False, True)}


def _route(parsed, X, strict_left):
    """Leaves each row satisfies under the parsed record, one per tree in tree order.

    XGBoost compares single-precision values (strictly below goes left)."""
    feat = np.asarray(parsed.split_feat)
    thr = np.asarray(parsed.split_thr)
    if strict_left:
        X, thr = X.astype(np.float32), thr.astype(np.float32)
    vals = X[:, feat] if len(feat) else np.zeros((len(X), 0))
    go_left = vals < thr if strict_left else vals <= thr
    ok = np.ones((len(X), parsed.Ltot), dtype=bool)
    for leaf, s in zip(parsed.L_rows, parsed.L_cols):
        ok[:, leaf] &= go_left[:, s]
    for leaf, s in zip(parsed.R_rows, parsed.R_cols):
        ok[:, leaf] &= ~go_left[:, s]
    return [np.flatnonzero(r) for r in ok]


@pytest.mark.parametrize("name", NAMES)
@pytest.mark.parametrize("clf", [False, True])
def test_apply_and_parsed_record_agree_on_co_membership(fitted, data, name, clf):
    X = data[0]
    be = fitted[(name, clf)]
    leaves = be.apply(X[:7])
    assert leaves.dtype == np.int64 and leaves.shape == (7, be.n_trees)
    parsed = be.parse_forest()
    assert parsed.T == be.n_trees
    assert len(parsed.split_feat) == len(parsed.split_thr)
    pairs = list(zip(parsed.L_rows, parsed.L_cols)) + list(zip(parsed.R_rows, parsed.R_cols))
    assert len(set(pairs)) == len(pairs)
    routed = _route(parsed, X, strict_left=(name == "xgboost"))
    assert all(len(r) == parsed.T for r in routed)
    routed = np.array(routed)
    full = be.apply(X)
    for t in range(parsed.T):
        same_id = full[:, t][:, None] == full[:, t][None, :]
        same_leaf = routed[:, t][:, None] == routed[:, t][None, :]
        assert np.array_equal(same_id, same_leaf)
    again = be.parse_forest()
    assert again == parsed and again.split_feat is not parsed.split_feat


def _json_dump_forest(booster):
    """The forest walked node by node through XGBoost's JSON dump, "yes" branch first."""
    import json

    feat, thr, lows, highs, n_leaves = [], [], [], [], 0

    def walk(node, path):
        nonlocal n_leaves
        if "leaf" in node:
            for s, low in path:
                (lows if low else highs).append((n_leaves, s))
            n_leaves += 1
            return
        s = len(feat)
        feat.append(int(node["split"][1:]))
        thr.append(float(node["split_condition"]))
        kids = {kid["nodeid"]: kid for kid in node["children"]}
        walk(kids[node["yes"]], path + [(s, True)])
        walk(kids[node["no"]], path + [(s, False)])

    dumps = booster.get_dump(dump_format="json")
    for dump in dumps:
        walk(json.loads(dump), [])
    return ParsedForest(feat, thr, [r for r, _ in lows], [c for _, c in lows], [r for r, _ in highs],
                        [c for _, c in highs], len(dumps), n_leaves)


@pytest.mark.parametrize("params, classification", [
    ({"n_estimators": 40, "max_depth": 8, "min_child_weight": 0}, False),
    ({"n_estimators": 6, "max_depth": 3}, True),
    ({"n_estimators": 3, "max_depth": 3, "min_split_loss": 1e9}, False),    # single-leaf trees
])
def test_xgboost_text_dump_gives_the_forest_of_its_json_dump(params, classification):
    # Thresholds far from 1 (printed with exponents), missing values and uneven trees.
    rng = np.random.default_rng(1)
    X = rng.normal(size=(800, 5)) * np.array([1.0, 1e-6, 1e6, 1.0, 1.0])
    X[::9, 0] = np.nan
    y = ((X[:, 3] > 0).astype(int) + (X[:, 4] > 1) if classification
         else np.nan_to_num(X[:, 0]) + 1e6 * X[:, 1] + rng.normal(size=800))
    be = make_backend("xgboost", {**params, "random_state": 0}, classification=classification).fit(X, y)
    assert be.parse_forest() == _json_dump_forest(be.model.get_booster())


def test_xgboost_parse_is_reused_only_for_the_booster_state_it_read(data):
    import copy
    import pickle

    import xgboost

    X, y, _ = data
    be = make_backend("xgboost", {"n_estimators": 4, "max_depth": 2, "random_state": 0}).fit(X, y)

    def fresh(backend):
        return bk._parse_xgb_text(backend.model.get_booster().get_dump(dump_format="text"))

    first = be.parse_forest()
    first.L_rows.append(-1)                            # the caller's lists are its own
    assert be.parse_forest() == fresh(be)
    for other in (copy.deepcopy(be), pickle.loads(pickle.dumps(be))):
        assert other.parse_forest() == fresh(other) == fresh(be)
    # A refit on other targets, and trees added to the same booster in place.
    be.fit(X, -y)
    assert be.parse_forest() == fresh(be) != first
    booster = be.model.get_booster()
    before = be.parse_forest()
    booster.update(xgboost.DMatrix(X, label=y), iteration=booster.num_boosted_rounds())
    after = be.parse_forest()
    assert after == fresh(be) and after.T == before.T + 1
    # The arrays follow the booster's state as the lists do.
    _assert_arrays_of(be.forest_arrays(), fresh(be))


def _assert_arrays_of(arrays, forest):
    for name in ("split_feat", "L_rows", "L_cols", "R_rows", "R_cols", "split_thr"):
        got = getattr(arrays, name)
        assert got.dtype == (np.float64 if name == "split_thr" else np.int64), name
        assert got.tolist() == getattr(forest, name) and not got.flags.writeable, name
    assert (arrays.T, arrays.Ltot) == (forest.T, forest.Ltot)


@pytest.mark.parametrize("name", NAMES)
def test_forest_arrays_are_the_parsed_forest(fitted, name):
    be = fitted[(name, False)]
    _assert_arrays_of(be.forest_arrays(), be.parse_forest())


def test_xgboost_dump_of_named_columns_is_refused_not_misread():
    import pandas as pd
    import xgboost

    rng = np.random.default_rng(0)
    X = pd.DataFrame(rng.normal(size=(200, 3)), columns=["a", "b", "c"])
    booster = xgboost.XGBRegressor(n_estimators=2, max_depth=2).fit(X, X["a"] + X["b"]).get_booster()
    with pytest.raises(ValueError, match="columns named"):
        bk._parse_xgb_text(booster.get_dump(dump_format="text"))


def test_multiclass_forests_are_parsed_whole(fitted):
    xgb = fitted[("xgboost", True)]
    assert xgb.n_trees == 3 * 3 and xgb.parse_forest().T == 9


def test_xgboost_stump_and_balanced_depth_two_tree():
    X = np.zeros((40, 5))
    X[20:, 3] = 1.0
    be = make_backend("xgboost", {"n_estimators": 1, "max_depth": 1}).fit(X, X[:, 3] * 2)
    assert be.apply(X[:7]).shape == (7, 1)          # a flat vector from the library
    p = be.parse_forest()
    assert (p.split_feat, p.L_rows, p.L_cols, p.R_rows, p.R_cols, p.T, p.Ltot) == (
        [3], [0], [0], [1], [0], 1, 2)
    assert 0.0 < p.split_thr[0] <= 1.0

    grid = np.array([[a, b] for a in (0, 1) for b in (0, 1)] * 10, dtype=float)
    y = 4 * grid[:, 0] + grid[:, 1]
    for name, params in [("xgboost", {"n_estimators": 1, "max_depth": 2}),
                         ("lightgbm", {"n_estimators": 1, "num_leaves": 4,
                                       "min_child_samples": 1, "verbosity": -1})]:
        p = make_backend(name, params).fit(grid, y).parse_forest()
        assert p.split_feat == [0, 1, 1]
        assert (p.L_rows, p.L_cols, p.R_rows, p.R_cols, p.Ltot) == (
            [0, 0, 1, 2], [0, 1, 0, 2], [1, 2, 3, 3], [1, 0, 0, 2], 4), name


def test_catboost_oblivious_numbering_continues_over_trees(data):
    X, y, _ = data
    be = make_backend("catboost", {"iterations": 2, "depth": 2, "verbose": 0,
                                   "random_seed": 0}).fit(X, y)
    p = be.parse_forest()
    assert (p.T, p.Ltot, len(p.split_feat)) == (2, 8, 4)
    assert p.L_rows[:4] == [0, 0, 1, 2] and p.L_cols[:4] == [0, 1, 1, 0]
    assert p.R_rows[:4] == [1, 2, 3, 3] and p.R_cols[:4] == [0, 1, 0, 1]
    assert p.L_rows[4:] == [4, 4, 5, 6] and p.L_cols[4:] == [2, 3, 3, 2]


def test_catboost_export_leaves_no_file_also_when_saving_fails(fitted, tmp_path, monkeypatch):
    import tempfile

    monkeypatch.setattr(tempfile, "tempdir", str(tmp_path))
    be = fitted[("catboost", False)]
    be.parse_forest()
    assert list(tmp_path.iterdir()) == []

    def broken(path, format):
        with open(path, "w") as fh:
            fh.write("{")
        raise RuntimeError("disk full")

    monkeypatch.setattr(be.model, "save_model", broken)
    with pytest.raises(RuntimeError, match="disk full"):
        be.parse_forest()
    assert list(tmp_path.iterdir()) == []


def test_registry_errors_and_parameter_handling():
    for bad in ("XGBoost", None, "gbm"):
        with pytest.raises(ValueError) as err:
            make_backend(bad)
        assert str(err.value) == (
            f"backend must be one of ['catboost', 'lightgbm', 'xgboost'], got {bad!r}")
    with pytest.raises(KeyError):
        default_params("gbm")
    assert list(bk._REGISTRY) == ["xgboost", "lightgbm", "catboost"]

    xgb = make_backend("xgboost", classification=True)
    assert type(xgb.model).__name__ == "XGBClassifier"
    assert {k: xgb.model.get_params()[k] for k in XGBBackend.DEFAULT} == XGBBackend.DEFAULT
    import lightgbm

    assert make_backend("lightgbm", {}).model.get_params() == lightgbm.LGBMRegressor().get_params()
    mine = {"depth": 4}
    cat = make_backend("catboost", mine)
    assert {k: v for k, v in cat.model.get_params().items() if k != "loss_function"} == {
        "depth": 4, "allow_writing_files": False}
    assert mine == {"depth": 4}
    assert make_backend("catboost", {"allow_writing_files": True}).model.get_params()[
        "allow_writing_files"] is True
    copy = default_params("lightgbm")
    copy["num_leaves"] = 2
    assert LGBMBackend.DEFAULT["num_leaves"] == 31 and default_params("lightgbm") is not copy
    assert CatBoostBackend.DEFAULT["allow_writing_files"] is False


def test_base_protocol_and_unfitted_backend():
    base = GBDTBackend()
    for call in (lambda: base.fit(None, None), lambda: base.apply(None), base.parse_forest):
        with pytest.raises(NotImplementedError):
            call()
    with pytest.raises(AttributeError):
        make_backend("xgboost").n_trees
    assert ParsedForest([], [], [], [], [], [], 0, 0).Ltot == 0


def test_each_library_is_loaded_only_by_its_backend(monkeypatch):
    code = ("import sys; import vantor.models.fusekernel._impl.backends as b; "
            "import vantor.models.fusekernel._impl.config as c; c.FuseConfig(); "
            "print(sorted(m for m in ('xgboost', 'lightgbm', 'catboost') if m in sys.modules))")
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                         check=True, env={**os.environ, "OMP_NUM_THREADS": "1"})
    assert out.stdout.strip() == "[]"
    monkeypatch.setitem(sys.modules, "lightgbm", None)
    with pytest.raises(ImportError, match=r"lightgbm tree channel needs lightgbm, .* pip install 'vantor\[boost\]'"):
        make_backend("lightgbm")
    make_backend("xgboost")
    make_backend("catboost")
