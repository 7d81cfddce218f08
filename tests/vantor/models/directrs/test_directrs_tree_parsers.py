"""Reading the three libraries' trees into one structure and routing rows to leaves."""

import json
import os
import tempfile

import numpy as np
import pandas as pd
import pytest
from sklearn.ensemble import RandomForestRegressor

from vantor import _native
from vantor.models import VtXGBRegressor
from vantor.models.directrs import tree_parsers
from vantor.models.directrs.tree_parsers import (
    BaseTreeParser,
    CatBoostTreeParser,
    LGBMTreeParser,
    XGBTreeParser,
    _get_parser,
    _leaf_matrix,
    _translate,
)

KEYS = ["trees", "bias", "n_features", "leaf_id_maps", "tree_n_leaves", "leaf_values"]


def _check_invariants(parsed):
    assert list(parsed) == KEYS
    T = len(parsed["trees"])
    assert len(parsed["leaf_id_maps"]) == len(parsed["tree_n_leaves"]) == len(parsed["leaf_values"]) == T
    for tree, id_map, n_leaves, values in zip(parsed["trees"], parsed["leaf_id_maps"], parsed["tree_n_leaves"],
                                              parsed["leaf_values"]):
        leaves = tree["leaves"]
        assert sorted(rec["seq_idx"] for rec in leaves.values()) == list(range(n_leaves)) == list(range(len(values)))
        assert id_map == {raw: rec["seq_idx"] for raw, rec in leaves.items()}
        for rec in leaves.values():
            assert list(rec) == ["path", "value", "cover", "seq_idx"]
            assert values[rec["seq_idx"]] == rec["value"]
            assert all(0 <= step["feature"] < parsed["n_features"] for step in rec["path"])


@pytest.mark.parametrize("name, parser_class", [
    ("xgb_reg", XGBTreeParser), ("xgb_cls", XGBTreeParser), ("xgb_poisson", XGBTreeParser),
    ("lgb_reg", LGBMTreeParser), ("lgb_cls", LGBMTreeParser),
    ("cb_reg", CatBoostTreeParser), ("cb_cls", CatBoostTreeParser), ("cb_scaled", CatBoostTreeParser),
])
def test_parsed_leaves_rebuild_the_raw_output(ensembles, data, name, parser_class):
    model, _, raw_output = ensembles[name]
    X = data[0]
    parser = _get_parser(model)
    assert type(parser) is parser_class
    parsed = parser.parse(model)
    _check_invariants(parsed)
    assert parser.parse(object()) is parsed
    R = parser.extract_regions(model, X, len(parsed["trees"]))
    assert R.dtype == np.int64 and R.shape == (len(X), len(parsed["trees"]))
    rebuilt = parsed["bias"] + sum(values[R[:, t]] for t, values in enumerate(parsed["leaf_values"]))
    np.testing.assert_allclose(rebuilt, raw_output(model, X), atol=1e-5)
    assert parser.extract_regions(model, X, 4).shape == (len(X), 4)


def test_xgboost_bias_is_the_stored_score_for_squared_error(ensembles):
    model = ensembles["xgb_reg"][0]
    stored = json.loads(model.get_booster().save_config())["learner"]["learner_model_param"]["base_score"]
    assert _get_parser(model).parse(model)["bias"] == pytest.approx(float(stored.strip("[]")), abs=1e-6)


def test_wrapped_xgboost_on_a_named_frame_reads_splits_by_position(data):
    X, y, _ = data
    frame = pd.DataFrame(X, columns=["age", "income", "f3", "debt", "const"])
    wrapped = VtXGBRegressor(n_estimators=10, max_depth=3).fit(frame, y)
    parser = _get_parser(wrapped)
    assert isinstance(parser, XGBTreeParser)
    parsed = parser.parse(wrapped)
    _check_invariants(parsed)
    used = {step["feature"] for tree in parsed["trees"] for rec in tree["leaves"].values() for step in rec["path"]}
    assert used <= {0, 1, 2, 3} and 2 in used
    R = parser.extract_regions(wrapped, X, 10)
    rebuilt = parsed["bias"] + sum(values[R[:, t]] for t, values in enumerate(parsed["leaf_values"]))
    np.testing.assert_allclose(rebuilt, wrapped.estimator.predict(frame, output_margin=True), atol=1e-5)


class _Both:
    def get_booster(self):
        return None

    booster_ = None


def test_dispatch_order_and_unsupported_models():
    assert isinstance(_get_parser(_Both()), XGBTreeParser)
    forest = RandomForestRegressor(n_estimators=2)
    with pytest.raises(ValueError) as info:
        _get_parser(forest)
    assert str(info.value) == ("Unsupported model type: <class 'sklearn.ensemble._forest.RandomForestRegressor'>. "
                               "DirectRS supports XGBoost, LightGBM, and CatBoost.")
    base = BaseTreeParser()
    with pytest.raises(NotImplementedError):
        base.parse(forest)
    with pytest.raises(NotImplementedError):
        base.extract_regions(forest, np.zeros((1, 1)), 1)


class _FakeBooster:
    """The worked XGBoost tree plus a single-leaf tree, base score 0.5 under squared error."""

    feature_names = None
    n_features_in_ = 3

    def __init__(self, leaves):
        self._leaves = np.asarray(leaves, dtype=float)

    def get_booster(self):
        return self

    def save_config(self):
        return json.dumps({"learner": {"learner_model_param": {"base_score": "[5E-1]"},
                                       "objective": {"name": "reg:squarederror"}}})

    def trees_to_dataframe(self):
        rows = [
            (0, 3, "Leaf", None, None, None, None, -0.25, 3.0), (0, 0, "f0", 0.5, "0-1", "0-2", "0-1", 9.0, 10.0),
            (0, 2, "Leaf", None, None, None, None, 0.5, 4.0), (0, 1, "f2", 1.5, "0-3", "0-4", "0-4", 5.0, 6.0),
            (0, 4, "Leaf", None, None, None, None, 0.125, 3.0), (1, 0, "Leaf", None, None, None, None, 0.25, 10.0),
        ]
        return pd.DataFrame(rows, columns=["Tree", "Node", "Feature", "Split", "Yes", "No", "Missing", "Gain",
                                           "Cover"])

    def predict(self, matrix, pred_leaf=False):
        return self._leaves[:matrix.num_row()]


def test_xgboost_leaves_follow_node_ids_and_paths_run_root_first(monkeypatch):
    fake = _FakeBooster([[4, 0], [2, 0], [9, 0]])
    monkeypatch.setattr(tree_parsers, "xgboost_leaf_report", lambda booster, matrix: booster.predict(matrix, pred_leaf=True))
    parsed = XGBTreeParser().parse(fake)
    leaves = parsed["trees"][0]["leaves"]
    assert list(leaves) == [2, 3, 4] and parsed["leaf_id_maps"][0] == {2: 0, 3: 1, 4: 2}
    assert [[s["feature"] for s in leaves[k]["path"]] for k in (2, 3, 4)] == [[0], [0, 2], [0, 2]]
    assert leaves[3]["path"][1] == {"feature": 2, "gain": 5.0, "cover": 6.0}
    np.testing.assert_array_equal(parsed["leaf_values"][0], [0.5, -0.25, 0.125])
    assert parsed["trees"][1]["leaves"][0]["path"] == [] and parsed["tree_n_leaves"] == [3, 1]
    assert parsed["bias"] == pytest.approx(0.5)
    # Node 4 is seq 2; an id the map lacks (9) routes to 0.
    R = XGBTreeParser().extract_regions(fake, np.zeros((3, 3)), 2)
    np.testing.assert_array_equal(R, [[2, 0], [0, 0], [0, 0]])


@pytest.mark.parametrize("n_trees, objective", [(1, "reg:squarederror"), (6, "reg:squarederror"),
                                                (6, "survival:cox")])
def test_xgboost_regions_read_in_place_equal_the_copied_leaf_report(n_trees, objective):
    # A parser's first read parses the model too: for an objective whose margin is measured by a
    # prediction of its own (Cox's), that prediction must not refill the report being read.
    import xgboost as xgb

    rng = np.random.default_rng(3)
    X = rng.normal(size=(300, 4))
    X[::5, 1] = np.nan
    X[0] = 5.0  # a first row whose leaves are not those of a row of zeros
    model = xgb.XGBRegressor(n_estimators=n_trees, max_depth=3, n_jobs=1, objective=objective)
    model.fit(X, np.abs(X[:, 0] - np.nan_to_num(X[:, 1])) + 0.1)
    copied = model.get_booster().predict(xgb.DMatrix(X), pred_leaf=True)
    expected = _translate(copied, _get_parser(model).parse(model)["leaf_id_maps"], n_trees)
    np.testing.assert_array_equal(_get_parser(model).extract_regions(model, X, n_trees), expected)


_ID_MAPS = [{0: 0, 2: 1, 1: 2}, {3: 0, 7: 1}, {5: 1, 0: 0}]


@pytest.mark.parametrize("dtype", [np.float32, np.float64, np.int32, np.int64])
def test_translation_in_the_compiled_core_equals_numpy(dtype, monkeypatch):
    monkeypatch.setenv("VANTOR_NUM_THREADS", "3")
    # Known ids, ids between and beyond the known ones, -1 and below; floats also a fraction.
    small = np.array([[2, 7, 5, 0], [1, 4, 9, 3], [-1, 3, -7, 2], [0, 8, 0, 0]], dtype=dtype)
    np.testing.assert_array_equal(_translate(small, _ID_MAPS, 3), [[1, 1, 1], [2, 0, 0], [0, 0, 0], [0, 0, 0]])
    ids = np.random.default_rng(2).integers(-3, 12, size=(3001, 300)).astype(dtype)
    if dtype in (np.float32, np.float64):
        ids[::7, 1] += 0.5
        ids[3, 2], ids[5, 0] = np.nan, 1e30
        # Fractions either side of 0 and -1, and values past the tables, int32 and int64.
        ids[9, 16:32] = [-0.5, -0.99, -1.0, -1.5, 0.99, 1.99, 1e10, -1e10, 2.0**31, -2.0**31, 9.3e18, -9.3e18,
                         np.inf, -np.inf, 2.0**24 + 2, 8.9e18]
    else:
        info = np.iinfo(dtype)
        ids[9, 16:22] = [info.max, info.min, info.max - 1, info.min + 1, -2, 2**20]
    maps = [_ID_MAPS[t % 3] for t in range(300)]
    # Fewer columns than the report's, and all of them: a run of values across row ends, whose
    # vectors of sixteen straddle rows of 300.
    for n_trees in (257, 300):
        # A report in Fortran order takes the NumPy path (whose cast of NaN warns).
        with np.errstate(invalid="ignore"):
            expected = _translate(np.asfortranarray(ids), maps, n_trees)
        np.testing.assert_array_equal(_translate(ids, maps, n_trees), expected)


def _walk_dump():
    left = {"split_feature": 1, "split_gain": 4, "internal_count": 60,
            "left_child": {"leaf_index": 0, "leaf_value": 0.1, "leaf_count": 25},
            "right_child": {"leaf_index": 2, "leaf_value": 0.2, "leaf_count": 35}}
    root = {"split_feature": 3, "split_gain": 10, "internal_count": 100, "left_child": left,
            "right_child": {"leaf_index": 1, "leaf_value": 0.3, "leaf_count": 40}}
    bare = {"split_feature": 0, "left_child": {"leaf_index": 0, "leaf_value": 1.0},
            "right_child": {"leaf_index": 1, "leaf_value": 2.0}}
    return {"max_feature_idx": 7, "tree_info": [{"tree_structure": root}, {"tree_structure": bare}]}


def test_lightgbm_walk_is_depth_first_left_first(fake_lgbm):
    fake = fake_lgbm(_walk_dump(), leaves=np.array([[2, 1], [1, 0], [5, 1]]))
    parsed = LGBMTreeParser().parse(fake)
    _check_invariants(parsed)
    assert parsed["n_features"] == 8 and parsed["bias"] == 0.0
    assert parsed["leaf_id_maps"][0] == {0: 0, 2: 1, 1: 2} and parsed["tree_n_leaves"] == [3, 2]
    np.testing.assert_array_equal(parsed["leaf_values"][0], [0.1, 0.2, 0.3])
    leaves = parsed["trees"][0]["leaves"]
    steps = {k: [(s["feature"], s["gain"], s["cover"]) for s in leaves[k]["path"]] for k in (0, 2, 1)}
    assert steps == {0: [(3, 10.0, 100.0), (1, 4.0, 60.0)], 2: [(3, 10.0, 100.0), (1, 4.0, 60.0)],
                     1: [(3, 10.0, 100.0)]}
    assert [leaves[k]["cover"] for k in (0, 2, 1)] == [25.0, 35.0, 40.0]
    second = parsed["trees"][1]["leaves"]
    assert second[0]["cover"] == 1.0 and second[0]["path"][0] == {"feature": 0, "gain": 0.0, "cover": 1.0}
    R = LGBMTreeParser().extract_regions(fake, np.zeros((3, 8)), 2)
    np.testing.assert_array_equal(R, [[1, 1], [2, 0], [0, 1]])
    flat = fake_lgbm(_walk_dump(), leaves=np.array([2, 1]))
    assert LGBMTreeParser().extract_regions(flat, np.zeros((2, 8)), 1).tolist() == [[1], [2]]


def test_lightgbm_split_without_feature_fails_and_caches_nothing(fake_lgbm):
    parser = LGBMTreeParser()
    broken = {"tree_info": [{"tree_structure": {"left_child": {}, "right_child": {}}}]}
    with pytest.raises(KeyError, match="split_feature"):
        parser.parse(fake_lgbm(broken))
    assert parser._cached_parsed is None


def _export(trees, n_float=3):
    return {"scale_and_bias": [2.0, [0.5]],
            "features_info": {"float_features": [{"flat_feature_index": i} for i in range(n_float)]},
            "oblivious_trees": trees}


def test_catboost_stride_covers_and_bias(fake_catboost):
    splits = [{"float_feature_index": 2}, {"float_feature_index": 0}]
    trees = [
        {"splits": splits, "leaf_values": list(range(12)), "leaf_weights": [1, 2, 3, 4]},
        {"splits": splits, "leaf_values": [1.0, 2.0, 3.0]},
        {"leaf_values": [7.0]},
    ]
    fake = fake_catboost(_export(trees), leaves=np.array([[3, 1, 0], [0, 2, 0]]))
    parsed = CatBoostTreeParser().parse(fake)
    _check_invariants(parsed)
    # The export's scale 2.0 multiplies every leaf.
    assert parsed["bias"] == 0.5 and parsed["n_features"] == 3
    np.testing.assert_array_equal(parsed["leaf_values"][0], [0.0, 6.0, 12.0, 18.0])
    np.testing.assert_array_equal(parsed["leaf_values"][1], [2.0, 4.0, 6.0, 0.0])
    leaf = parsed["trees"][0]["leaves"][2]
    assert leaf["path"] == [{"feature": 2, "gain": 0.0, "cover": 3.0}, {"feature": 0, "gain": 0.0, "cover": 3.0}]
    assert parsed["trees"][1]["leaves"][0]["cover"] == 1.0
    assert parsed["trees"][2]["leaves"][0]["path"] == [] and parsed["tree_n_leaves"] == [4, 4, 1]
    assert not os.path.exists(fake.paths[0]) and fake.paths[0].endswith(".json")
    R = CatBoostTreeParser().extract_regions(fake, np.zeros((2, 3)), 2)
    np.testing.assert_array_equal(R, [[3, 1], [0, 2]])


# 3001 x 300 entries: enough for the compiled widening to split the rows over three threads
# (two for 257 columns), and a row count no thread count divides.
_WIDE = np.random.default_rng(1).integers(0, 2**32, size=(3001, 300), dtype=np.uint32)


@pytest.mark.parametrize("report, n_trees", [
    (_WIDE, None), (_WIDE, 257), (_WIDE, 0),
    (np.asfortranarray(_WIDE), 57), (_WIDE[:, ::2], 30),  # not C-ordered: cast in NumPy
    (_WIDE.astype(np.int32), 57), (np.array([4, 1, 7], dtype=np.uint32), None),
    (np.zeros((0, 5), dtype=np.uint32), 3),
])
def test_leaf_matrix_widens_any_report_exactly(report, n_trees, monkeypatch):
    monkeypatch.setenv("VANTOR_NUM_THREADS", "3")
    expected = (report[:, None] if report.ndim == 1 else report).astype(np.int64)[:, :n_trees]
    got = _leaf_matrix(report, n_trees)
    assert got.dtype == np.int64
    np.testing.assert_array_equal(got, expected)


def test_native_widening_refuses_an_output_of_the_wrong_shape():
    with pytest.raises(ValueError, match=r"out must have shape \(4, k\) with k <= 3"):
        _native.widen_leaves(np.zeros((4, 3), dtype=np.uint32), np.empty((4, 5), dtype=np.int64))
    with pytest.raises(ValueError, match=r"out must have shape \(4, k\)"):
        _native.widen_leaves(np.zeros((4, 3), dtype=np.uint32), np.empty((3, 2), dtype=np.int64))


def test_catboost_regions_of_a_uint32_report(fake_catboost):
    leaves = np.array([[3, 1, 0], [0, 2, 0]], dtype=np.uint32)
    R = CatBoostTreeParser().extract_regions(fake_catboost(_export([]), leaves=leaves), np.zeros((2, 3)), 2)
    assert R.dtype == np.int64
    np.testing.assert_array_equal(R, [[3, 1], [0, 2]])
    with pytest.raises(IndexError, match="3 tree columns, 4 requested"):
        CatBoostTreeParser().extract_regions(fake_catboost(_export([]), leaves=leaves), np.zeros((2, 3)), 4)


@pytest.mark.parametrize("case", ["export fails", "feature out of range"])
def test_catboost_failures_leave_no_file_and_no_cache(fake_catboost, case):
    if case == "export fails":
        fake = fake_catboost(_export([]), fail=True)
        error, match = OSError, "export failed"
    else:
        fake = fake_catboost(_export([{"splits": [{"float_feature_index": 5}], "leaf_values": [0, 1]}]))
        error, match = ValueError, "feature index 5.*n_features=3"
    parser = CatBoostTreeParser()
    with pytest.raises(error, match=match):
        parser.parse(fake)
    assert parser._cached_parsed is None
    assert not os.path.exists(fake.paths[0])
    assert os.path.dirname(fake.paths[0]) == tempfile.gettempdir()


def _oblivious_reference(X, nan_fill, feature, border, offsets, k):
    """The compiled router's rule in NumPy: bit s of tree t is float32(x[feature[s]]) > border[s]."""
    Z = np.asarray(X).astype(np.float32)
    Z = np.where(np.isnan(Z), nan_fill[None, :], Z)
    out = np.zeros((len(Z), k), dtype=np.int64)
    for t in range(k):
        for bit, s in enumerate(range(offsets[t], offsets[t + 1])):
            out[:, t] |= (Z[:, feature[s]] > border[s]).astype(np.int64) << bit
    return out


def test_native_oblivious_leaves_match_the_numpy_reference(monkeypatch):
    monkeypatch.setenv("VANTOR_NUM_THREADS", "3")
    rng = np.random.default_rng(2)
    X = rng.normal(size=(1001, 6))  # a row count that is no multiple of the row block
    depths = rng.integers(0, 9, size=40)
    depths[0] = 32
    offsets = np.concatenate([[0], np.cumsum(depths)]).astype(np.int64)
    feature = rng.integers(0, 6, size=offsets[-1]).astype(np.int64)
    border = rng.normal(size=offsets[-1]).astype(np.float32)
    # Splits at the largest float tell a double rounded down to it from one rounded up to infinity.
    border[:3], feature[:3] = np.finfo(np.float32).max, [4, 5, 2]
    # Ties with the borders, missing and infinite values, and doubles beyond float32's range on
    # either side of the value that rounds to infinity.
    X[:200] = rng.choice(border, size=(200, 6))
    X[200:300] = np.nan
    X[300:310] = [np.inf, -np.inf, 3.5e38, -3.5e38, 3.4028235677973366e38, 3.4028235e38]
    nan_fill = np.array([-np.inf, np.inf] * 3, dtype=np.float32)
    with np.errstate(over="ignore"):
        for Z in (X, X.astype(np.float32), np.asfortranarray(X), np.hstack([X, X])[:, :6], X[::2]):
            for k in (len(depths), 7, 0):
                out = np.empty((len(Z), k), dtype=np.int64)
                _native.oblivious_leaves(Z, nan_fill, feature, border, offsets, out)
                np.testing.assert_array_equal(out, _oblivious_reference(Z, nan_fill, feature, border, offsets, k))


@pytest.mark.parametrize("change, match", [
    (lambda a: a.update(feature=a["feature"] + 6), "reads feature 6 of 6"),
    (lambda a: a.update(offsets=np.array([0, 33], dtype=np.int64), feature=np.zeros(33, dtype=np.int64),
                        border=np.zeros(33, dtype=np.float32)), "0 to 32 splits"),
    (lambda a: a.update(border=a["border"][:-1]), "border"),
    (lambda a: a.update(out=np.empty((4, 3), dtype=np.int64)), r"out must have shape \(4, k\) with k <= 2"),
])
def test_native_oblivious_leaves_refuse_inconsistent_tables(change, match):
    args = {"X": np.zeros((4, 6)), "nan_fill": np.zeros(6, dtype=np.float32), "feature": np.zeros(3, dtype=np.int64),
            "border": np.zeros(3, dtype=np.float32), "offsets": np.array([0, 1, 3], dtype=np.int64),
            "out": np.empty((4, 2), dtype=np.int64)}
    change(args)
    with pytest.raises(ValueError, match=match):
        _native.oblivious_leaves(**args)


@pytest.mark.parametrize("nan_mode", ["Min", "Max", None])
def test_catboost_routing_equals_catboost_leaf_indexes(nan_mode):
    import catboost as cb

    rng = np.random.default_rng(3)
    X = rng.normal(size=(400, 4))
    y = X[:, 0] * X[:, 1] + X[:, 2]
    if nan_mode:
        X[rng.random(X.shape) < 0.1] = np.nan
    params = {"nan_mode": nan_mode} if nan_mode else {}
    model = cb.CatBoostRegressor(iterations=12, depth=5, verbose=0, allow_writing_files=False, random_seed=0,
                                 thread_count=2, **params).fit(X, y)
    parser = CatBoostTreeParser()
    parser.parse(model)
    assert parser._routing is not None
    export_borders = parser._routing["border"]
    Z = rng.normal(size=(300, 4))
    Z[:100] = rng.choice(export_borders, size=(100, 4))
    Z[100:150] = np.nextafter(Z[:50], np.inf)
    Z[150:200] = np.nan
    Z[200:210] = np.inf
    Z[210:220] = -np.inf
    expected = model.calc_leaf_indexes(Z).astype(np.int64)
    for rows in (Z, Z.astype(np.float32), np.asfortranarray(Z), pd.DataFrame(Z), Z.tolist()):
        R = parser.extract_regions(model, rows, 12)
        assert R.dtype == np.int64
        np.testing.assert_array_equal(R, expected)
    np.testing.assert_array_equal(parser.extract_regions(model, Z, 5), expected[:, :5])
    with pytest.raises(IndexError, match="12 tree columns, 13 requested"):
        parser.extract_regions(model, Z, 13)


def test_catboost_with_a_categorical_feature_is_routed_by_catboost():
    import catboost as cb

    rng = np.random.default_rng(4)
    frame = pd.DataFrame({"a": rng.normal(size=300), "c": rng.choice(["p", "q", "r"], size=300)})
    y = frame.a + (frame.c == "q")
    model = cb.CatBoostRegressor(iterations=5, depth=3, verbose=0, allow_writing_files=False, random_seed=0,
                                 thread_count=2, cat_features=["c"]).fit(frame, y)
    parser = CatBoostTreeParser()
    parser.parse(model)
    assert parser._routing is None
    np.testing.assert_array_equal(parser.extract_regions(model, frame, 5), model.calc_leaf_indexes(frame))


def _int64_matrix_off_16_bytes(n, k):
    """A C-ordered (n, k) int64 matrix whose data starts 8 bytes past a 16-byte boundary."""
    buffer = np.full(n * k + 1, -7, dtype=np.int64)
    start = 1 if buffer.ctypes.data % 16 == 0 else 0
    return buffer[start:start + n * k].reshape(n, k)


@pytest.mark.parametrize("dtype", [np.float32, np.int32])
@pytest.mark.parametrize("least, most", [(-2**15, 2**15 - 1), (-2**15 - 1, 2**15), (-2**31, 2**31 - 1),
                                         (-2**31 - 1, 2**31)])
def test_streamed_translation_keeps_entries_at_the_ends_of_their_width(least, most, dtype):
    # A result of 16 MiB and more is translated through a copy of the tables in the narrowest
    # integers that hold every entry (16, 32 or 64 bits): the entries at the ends of a width, and
    # those just past it, come out whole, and each tree reads its own part of the copy.
    n, k = 21_001, 100
    rng = np.random.default_rng(5)
    sizes = rng.integers(2, 40, size=k).astype(np.int64)
    low = np.concatenate([[0], np.cumsum(sizes)[:-1]]).astype(np.int64)
    lookup = rng.integers(least, most, size=int(sizes.sum()), endpoint=True)
    lookup[[low[1], low[-1] + sizes[-1] - 1]] = least, most
    ids = rng.integers(-2, 45, size=(n, k)).astype(dtype)
    translated = np.full((n, k), -7, dtype=np.int64)
    _native.translate_leaves(ids, lookup, low, sizes, translated, 3)
    expected = lookup[low + np.clip(ids.astype(np.int64) + 1, 0, sizes - 1)]
    np.testing.assert_array_equal(translated, expected)
    assert least in expected and most in expected


@pytest.mark.parametrize("aligned", [True, False])
def test_leaf_matrices_too_large_for_the_cache_are_written_whole(aligned):
    # Widened, translated and routed results of 16 MiB and more are streamed past the caches,
    # from registers or a buffer, after the values before the first line boundary; each part
    # must land whole and in place, whatever the alignment of the caller's array.
    n, k = 21_001, 100
    rng = np.random.default_rng(4)

    def out():
        return np.full((n, k), -7, dtype=np.int64) if aligned else _int64_matrix_off_16_bytes(n, k)

    leaves = rng.integers(0, 2**32, size=(n, k), dtype=np.uint32)
    widened = out()
    _native.widen_leaves(leaves, widened, 3)
    np.testing.assert_array_equal(widened, leaves.astype(np.int64))
    # Fewer columns than the report's: blocks of 77-value rows, which start and end anywhere
    # within a cache line.
    wide = rng.integers(0, 2**32, size=(28_001, k), dtype=np.uint32)
    narrow = np.full((28_001, 77), -7, dtype=np.int64) if aligned else _int64_matrix_off_16_bytes(28_001, 77)
    _native.widen_leaves(wide, narrow, 3)
    np.testing.assert_array_equal(narrow, wide[:, :77].astype(np.int64))

    sizes = rng.integers(2, 40, size=k).astype(np.int64)
    low = np.concatenate([[0], np.cumsum(sizes)[:-1]]).astype(np.int64)
    lookup = rng.integers(-10**12, 10**12, size=int(sizes.sum()))
    ids = rng.integers(-2, 45, size=(n, k)).astype(np.float32)
    translated = out()
    _native.translate_leaves(ids, lookup, low, sizes, translated, 3)
    slots = np.clip(ids.astype(np.int64) + 1, 0, sizes - 1)
    np.testing.assert_array_equal(translated, lookup[low + slots])

    X, more_X = rng.normal(size=(n, 5)), rng.normal(size=(28_033, 5))
    nan_fill = np.full(5, -np.inf, dtype=np.float32)
    # Trees of three splits; of up to eight, whose indexes are routed as bytes where the processor
    # allows it and with the top bit of eight set must widen as unsigned numbers; and of up to 32
    # (from none), whose indexes with the top bit of 32 set must too.
    for depths in (np.full(k, 3), np.where(np.arange(k) % 2 == 0, 8, rng.integers(0, 9, size=k)),
                   np.where(np.arange(k) % 3 == 0, 32, rng.integers(0, 33, size=k))):
        offsets = np.concatenate([[0], np.cumsum(depths)]).astype(np.int64)
        feature = rng.integers(0, 5, size=offsets[-1]).astype(np.int64)
        border = (rng.normal(size=offsets[-1]) * 0.2).astype(np.float32)
        routed = out()
        _native.oblivious_leaves(X, nan_fill, feature, border, offsets, routed, 3)
        np.testing.assert_array_equal(routed, _oblivious_reference(X, nan_fill, feature, border, offsets, k))
        # Into fewer columns than trees: blocks of 64 rows of 77 values, which end within a cache
        # line whose last values come with the next block, and a last block of one row.
        narrow = np.full((28_033, 77), -7, dtype=np.int64) if aligned else _int64_matrix_off_16_bytes(28_033, 77)
        _native.oblivious_leaves(more_X, nan_fill, feature, border, offsets, narrow, 3)
        np.testing.assert_array_equal(narrow, _oblivious_reference(more_X, nan_fill, feature, border, offsets, 77))
