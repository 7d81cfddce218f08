"""The registry of local linear models, their statistics, summaries and importances."""

import copy
import pickle

import numpy as np
import pandas as pd
import pytest
from sklearn.metrics import mean_squared_error, roc_auc_score

from vantor import _native
from vantor.testsuite.interpret.ombrix import InterpretReLUDNN
from vantor.utils.constants import CLASSIFICATION, REGRESSION


def _llm_output(itp, X):
    bw = itp.get_all_bias_weight()
    ids = itp._lookup_table(X)
    return bw[ids, 0] + np.sum(bw[ids, 1:] * X, axis=1)


def test_each_rows_llm_reproduces_the_network(fitted):
    itp, net, data = fitted
    X = data.train_x
    output = _llm_output(itp, X)
    np.testing.assert_allclose(output, net.raw(X), rtol=1e-5, atol=1e-5)
    if net.classifier:
        np.testing.assert_allclose(1 / (1 + np.exp(-output)), net.predict_proba(X)[:, 1], rtol=1e-5, atol=1e-6)
    assert itp.get_nllms() > 2 and len(itp.data_conf_idx_) == len(X)
    assert itp.get_all_bias_weight().shape == (itp.get_nllms(), 4)


def test_registry_ids_follow_frequency_and_survive_new_data(make_fitted):
    itp, net, data = make_fitted(REGRESSION)
    assert itp.fit(data.train_x) is None
    counts = np.bincount(itp.data_conf_idx_)
    assert counts[0] == counts.max()
    assert np.all(np.diff(counts) <= 0)
    n = itp.get_nllms()
    np.testing.assert_array_equal(itp._lookup_table(data.train_x), itp.data_conf_idx_)
    assert itp.get_nllms() == n

    # Far-out rows switch units the training rows never did: new ids from n, by falling count.
    rng = np.random.default_rng(5)
    far = np.vstack([data.train_x[:3], 6 * rng.normal(size=(300, 3))])
    ids = itp._lookup_table(far)
    np.testing.assert_array_equal(ids[:3], itp.data_conf_idx_[:3])
    added = itp.get_nllms() - n
    assert added > 0 and set(range(n, n + added)) <= set(ids)
    assert np.all(np.diff(np.bincount(ids, minlength=n + added)[n:]) <= 0)
    assert len(itp.conflist_) == len(itp.confstrlist_) == len(set(itp.confstrlist_)) == itp.n_confs_ == n + added
    assert all(itp.conflist_[i] == itp.eqns_[i]["conf"] for i in range(itp.n_confs_))
    np.testing.assert_allclose(_llm_output(itp, far), net.raw(far), rtol=1e-4, atol=1e-4)

    assert itp._lookup_table(np.zeros((0, 3))).shape == (0,)
    itp.fit(data.train_x)
    assert itp.get_nllms() == n


def _reference_ids(itp, X, known):
    """Ids by the plain NumPy route: bits, packed rows, distinct rows in byte order, new ones by
    falling count (a stable sort, so equal counts keep the byte order)."""
    P = itp._get_confs(X)
    packed = np.packbits(P, axis=1) if P.shape[1] else np.zeros((len(X), 1), dtype=np.uint8)
    rows = np.ascontiguousarray(packed).view(np.dtype((np.void, packed.shape[1]))).ravel()
    _, first, inverse, counts = np.unique(rows, return_index=True, return_inverse=True, return_counts=True)
    keys = [",".join(map(str, row)) for row in packed[first].tolist()]
    new = sorted((u for u, key in enumerate(keys) if key not in known), key=lambda u: -counts[u])
    for u in new:
        known[keys[u]] = len(known)
    return np.array([known[key] for key in keys])[np.ravel(inverse)], known


@pytest.mark.parametrize("hidden, dtype", [
    ((4, 3), np.float64),  # one word
    ((40, 30), np.float64),  # 70 bits: two words, a layer across the boundary
    ((64,), np.float64),  # a full word
    ((5,), np.float32),  # products in single precision
    ((6,), np.int64),  # integer rows
    ((), np.float64),  # no hidden layer: one model
])
def test_lookup_equals_the_plain_numpy_route(relu_net, split_data, hidden, dtype):
    rng = np.random.default_rng(7)
    sizes = [3, *hidden, 1]
    net = relu_net([rng.normal(size=(a, b)) for a, b in zip(sizes[:-1], sizes[1:])],
                   [rng.normal(size=b) for b in sizes[1:]])
    train = np.round(rng.normal(size=(400, 3)) * (3 if dtype == np.int64 else 1), 1).astype(dtype)
    train[:20] = 0  # repeated rows: one pattern counted many times
    far = (6 * rng.normal(size=(150, 3))).astype(dtype)
    itp = InterpretReLUDNN(split_data({"train": (train, np.zeros(400))}), net)
    itp.fit(train)
    expected, known = _reference_ids(itp, train, {})
    np.testing.assert_array_equal(itp.data_conf_idx_, expected)
    expected_far, known = _reference_ids(itp, far, known)
    np.testing.assert_array_equal(itp._lookup_table(far), expected_far)
    assert list(itp.confstrlist_) == list(known) and itp.n_confs_ == len(known) == len(itp.eqns_)
    # each model is its own pattern's chain, for patterns of several bytes and words too
    probe = InterpretReLUDNN(itp.dataset, net)
    probe.fit(train[:1])
    for i, key in enumerate(itp.confstrlist_):
        conf = itp.conflist_[i]
        assert itp.eqns_[i]["conf"] == conf and len(conf) == itp.lenconf_
        assert ",".join(map(str, np.packbits(conf).tolist() if conf else [0])) == key
        probe._update_eqns(0, conf)
        np.testing.assert_allclose(itp.eqns_[i]["w"], probe.eqns_[0]["w"], rtol=1e-5, atol=1e-5)
        np.testing.assert_allclose(itp.eqns_[i]["b"], probe.eqns_[0]["b"], rtol=1e-5, atol=1e-5)


@pytest.mark.parametrize("units, offset", [(1, 63), (3, 0), (7, 61), (40, 40), (64, 0), (130, 5)])
def test_layer_bits_and_rectifier_equal_numpy(units, offset):
    # sums of exactly 0 (on), NaN (off, kept by the rectifier) and -0.0 among ordinary values,
    # a layer ending inside, at or across a word, on rows whose earlier bits are already set
    rng = np.random.default_rng(units)
    z, bias = rng.normal(size=(37, units)), rng.normal(size=units)
    z[rng.random(z.shape) < 0.1] = np.nan
    zero = rng.random(z.shape) < 0.15
    z[zero] = -np.broadcast_to(bias, z.shape)[zero]
    bias[0], z[::2, 0] = -0.0, -0.0
    n_words = (offset + units + 63) // 64 + 1
    before = rng.integers(0, 2, size=(37, 64 * n_words), dtype=np.uint8)
    before[:, offset : offset + units] = 0
    words = np.packbits(before, axis=1).view(">u8").astype(np.uint64)
    expected_values = np.maximum(z + bias, 0)
    before[:, offset : offset + units] = z + bias >= 0
    for rectify in (True, False):
        got_words, values = words.copy(), z.copy()
        _native.llm_relu_bits(values, bias, got_words, offset, rectify=rectify)
        np.testing.assert_array_equal(got_words, np.packbits(before, axis=1).view(">u8").astype(np.uint64))
        np.testing.assert_array_equal(values, expected_values if rectify else z)  # -0.0 may stay -0.0


@pytest.mark.parametrize("bits", [0, 1, 11, 12, 22, 23, 33, 34, 64, 70])
@pytest.mark.parametrize("stray", [False, True])
def test_grouped_patterns_equal_numpy(bits, stray):
    # Widths at and past each radix digit, past the radix sort's 33 bits and past one word, on
    # rows with few and with many patterns (counts tied and not); with `stray` bits set below the
    # patterns, which group the rows as a part of their words.
    rng = np.random.default_rng(bits)
    n_words = max(1, (bits + 63) // 64)
    for distinct, n in ((3, 500), (400, 3000)):
        pattern_bits = rng.integers(0, 2, size=(distinct, 64 * n_words), dtype=np.uint8)
        pattern_bits[:, bits:] = 0
        if stray:
            pattern_bits[::2, -1] = 1
        rows = pattern_bits[rng.integers(0, distinct, size=n)]
        words = np.ascontiguousarray(np.packbits(rows, axis=1).view(">u8").astype(np.uint64))
        patterns, firsts, counts, groups = _native.llm_group_patterns(words, bits)
        packed = np.packbits(rows, axis=1)
        keyed = np.ascontiguousarray(packed).view(np.dtype((np.void, packed.shape[1]))).ravel()
        _, first, inverse, count = np.unique(keyed, return_index=True, return_inverse=True, return_counts=True)
        order = np.argsort(-count, kind="stable")  # by falling count, equal counts in byte order
        width = max(1, (bits + 7) // 8)
        np.testing.assert_array_equal(patterns, packed[first[order], :width])
        np.testing.assert_array_equal(firsts, first[order])
        np.testing.assert_array_equal(counts, count[order])
        np.testing.assert_array_equal(groups, np.argsort(order)[np.ravel(inverse)])


@pytest.mark.parametrize("width, start, units", [(1, 0, 8), (1, 1, 3), (1, 7, 1), (3, 12, 6), (2, 0, 16),
                                                  (9, 5, 60), (8, 3, 61), (10, 13, 67)])
def test_unit_masks_equal_numpy(width, start, units):
    # a layer inside one byte, across bytes, ending on the last byte and wider than one word read
    # from its first byte, over row counts whose last rows reach the end of the patterns; the
    # scale holds NaN, -0.0 and -inf, whose products with a 0 bit NumPy gives as NaN, -0.0, NaN
    rng = np.random.default_rng(start + units)
    scale = rng.normal(size=units).astype(np.float32)
    scale[0] = np.nan
    if units > 2:
        scale[1], scale[2] = -0.0, -np.inf
    for n in (0, 1, 2, 37):
        patterns = rng.integers(0, 256, size=(n, width), dtype=np.uint8)
        bits = np.unpackbits(patterns, axis=1).astype(np.float32)[:, start : start + units]
        got = _native.llm_unit_masks(patterns, start, units)
        assert got.dtype == np.float32 and got.flags.c_contiguous
        assert got.tobytes() == np.ascontiguousarray(bits).tobytes()
        assert _native.llm_unit_masks(patterns, start, units, scale).tobytes() == (bits * scale).tobytes()
    with pytest.raises(ValueError, match="hold no unit"):
        _native.llm_unit_masks(patterns, 8 * width - units + 1, units)
    with pytest.raises(ValueError, match="one entry per unit"):
        _native.llm_unit_masks(patterns, start, units, scale[:-1])


def test_registry_survives_pickling_and_files_of_plain_records(fitted):
    itp, _, data = fitted
    X = data.get_X_y_data("test")[0]
    ids = itp._lookup_table(X)
    itp = copy.copy(itp)
    itp.dataset = itp.model = None  # the fixtures' classes live in a conftest module
    restored = pickle.loads(pickle.dumps(itp))
    np.testing.assert_array_equal(restored._lookup_table(X), ids)
    np.testing.assert_array_equal(restored.get_all_bias_weight(), itp.get_all_bias_weight())

    # a state written when the registry was plain records and lists
    state = {key: value for key, value in itp.__dict__.items() if key != "_registry"}
    state["eqns_"] = {i: dict(itp.eqns_[i]) for i in range(itp.n_confs_)}
    state["conflist_"], state["confstrlist_"] = list(itp.conflist_), list(itp.confstrlist_)
    state["_key_ids"] = {key: i for i, key in enumerate(itp.confstrlist_)}
    old = InterpretReLUDNN.__new__(InterpretReLUDNN)
    old.__setstate__(state)
    np.testing.assert_array_equal(old._lookup_table(X), ids)
    np.testing.assert_array_equal(old.get_all_bias_weight(), itp.get_all_bias_weight())
    assert old.confstrlist_ == itp.confstrlist_ and "_key_ids" not in old.__dict__


def test_batched_models_equal_the_per_pattern_chain(fitted):
    itp = fitted[0]
    probe = InterpretReLUDNN(itp.dataset, itp.model)
    probe.fit(itp.dataset.train_x)
    for i in range(probe.get_nllms()):
        record = dict(probe.eqns_[i])
        probe._update_eqns(i, record["conf"])
        assert probe.eqns_[i]["w"].dtype == np.float32 and probe.eqns_[i]["b"].dtype == np.float64
        np.testing.assert_allclose(probe.eqns_[i]["w"], record["w"], rtol=1e-6, atol=1e-7)
        np.testing.assert_allclose(probe.eqns_[i]["b"], record["b"], rtol=1e-6, atol=1e-7)
    assert probe._mask_conf([0] * probe.lenconf_)[1].sum() == 0
    assert np.any(probe.weights_[1] != 0)  # masking works on a copy


def test_hand_made_network_gives_the_exact_pattern_model(relu_net, split_data, make_fitted):
    # Unit 0: x1 + 0 (on for x1 >= 0, on at exactly 0); unit 1: -x1 - x2 - 10 (off on these rows).
    W0, b0 = np.array([[1.0, -1.0], [0.0, -1.0], [0.0, 0.0]]), np.array([0.0, -10.0])
    W1, b1 = np.array([[2.5], [7.0]]), np.array([0.5])
    net = relu_net([W0, W1], [b0, b1])
    X = np.array([[0.0, 1.0, 2.0], [1.0, 2.0, 0.0], [3.0, -1.0, 1.0]])
    data = split_data({"train": (X, np.zeros(3)), "test": (X, np.zeros(3))})
    itp = InterpretReLUDNN(data, net)
    itp.fit(X)
    assert itp.get_nllms() == 1 and itp.conflist_[0] == [1, 0]
    np.testing.assert_allclose(itp.eqns_[0]["w"], W0[:, 0] * 2.5)
    np.testing.assert_allclose(itp.eqns_[0]["b"], [0.0 * 2.5 + 0.5])
    assert itp.nllist_ == [2] and itp.nlayers_ == 3 and itp.lenconf_ == 2

    # Two hidden layers of three: a six-unit pattern packs into one byte; 1,0,1,1,0,0 reads 176.
    deep = relu_net([np.eye(3), np.eye(3), np.ones((3, 1))], [np.array([1.0, -1.0, 1.0]), np.array([0.0, -1.0, -2.0]), [0.0]])
    itp = InterpretReLUDNN(data, deep)
    itp.fit(np.zeros((1, 3)))
    assert itp.conflist_ == [[1, 0, 1, 1, 0, 0]] and np.packbits(itp.conflist_[0])[0] == 176


def test_network_without_hidden_layers_is_one_linear_model(relu_net, split_data):
    W, b = np.array([[1.0], [-2.0], [0.5]]), np.array([3.0])
    X = np.random.default_rng(1).normal(size=(10, 3))
    itp = InterpretReLUDNN(split_data({"train": (X, np.zeros(10))}), relu_net([W], [b]))
    itp.fit(X)
    assert itp.get_nllms() == 1 and itp.lenconf_ == 0
    np.testing.assert_allclose(itp.get_all_bias_weight(), [[3.0, 1.0, -2.0, 0.5]])


def test_statistics_group_rows_by_model(fitted):
    itp, _, data = fitted
    X, y, _ = data.get_X_y_data("test")
    nllms, bw, idx, count, mean, std = itp.get_llm_statistics(X, y)
    ids = itp._lookup_table(X)
    assert nllms == itp.get_nllms() == len(idx) == len(count) and bw.shape[0] == nllms
    for k in range(nllms):
        np.testing.assert_array_equal(idx[k], np.flatnonzero(ids == k))
        assert count[k] == len(idx[k])
        if count[k] == 0:
            assert np.isnan(mean[k]) and np.isnan(std[k])
        else:
            assert mean[k] == pytest.approx(np.mean(y[idx[k]]))
            assert np.isnan(std[k]) if count[k] < 2 else std[k] == pytest.approx(np.std(y[idx[k]], ddof=1))


def _reference_scores(X, y, w, bw, ids, classification):
    """Every LLM on every row, in batches of 1000, scored with scikit-learn's metrics."""
    batches = [X[i : i + 1000] @ bw[:, 1:].T + bw[:, 0] for i in range(0, len(X), 1000)]
    pred = np.vstack(batches)
    if classification:
        pred = 1 / (1 + np.exp(-pred))
    local, global_ = np.full(len(bw), np.nan), np.full(len(bw), np.nan)
    for k in range(len(bw)):
        own = ids == k
        if classification:
            if own.any() and np.std(y[own]) > 0:
                local[k] = roc_auc_score(y[own], pred[own, k], average="samples", sample_weight=w[own])
            if np.std(y) > 0:
                global_[k] = roc_auc_score(y, pred[:, k], average="samples", sample_weight=w)
        else:
            if own.any():
                local[k] = mean_squared_error(y[own], pred[own, k], sample_weight=w[own])
            global_[k] = mean_squared_error(y, pred[:, k], sample_weight=w)
    return local, global_


@pytest.mark.parametrize("classification", [False, True])
@pytest.mark.parametrize("ties", [False, True])
# more models than one group of registers holds, and an odd number of rows
@pytest.mark.parametrize("n, p, m", [(2500, 4, 7), (2001, 11, 19)])
def test_native_scores_equal_the_reference(classification, ties, n, p, m):
    rng = np.random.default_rng(3)
    X = rng.integers(-2, 3, size=(n, p)).astype(float) if ties else rng.normal(size=(n, p))
    bw = rng.integers(-2, 3, size=(m, p + 1)).astype(float) if ties else rng.normal(size=(m, p + 1))
    bw[2, 1:] = 0  # a constant model: every row tied
    y = (rng.random(n) < 0.4).astype(float) if classification else rng.normal(size=n)
    ids = rng.integers(0, m - 1, size=n)  # the last model has no rows
    ids[ids == 3] = 4
    y[ids == 4] = 1.0 if classification else y[ids == 4]  # one class only in model 4
    w = rng.random(n) + 0.1
    order = np.argsort(ids, kind="stable").astype(np.int64)
    starts = np.concatenate([[0], np.cumsum(np.bincount(ids, minlength=m))]).astype(np.int64)
    local, global_ = _native.llm_scores(
        X=X, y=y, sample_weight=w, bias_weight=bw, order=order, starts=starts, classification=classification
    )
    ref_local, ref_global = _reference_scores(X, y, w, bw, ids, classification)
    np.testing.assert_allclose(local, ref_local, rtol=1e-12, atol=1e-12)
    np.testing.assert_allclose(global_, ref_global, rtol=1e-12, atol=1e-12)
    with pytest.raises(ValueError, match=rf"shape \(n_llms, {p + 1}\)"):
        _native.llm_scores(X=X, y=y, sample_weight=w, bias_weight=bw[:, :3].copy(), order=order, starts=starts,
                           classification=classification)


def test_summary_table(fitted):
    itp, net, data = fitted
    X, y, _ = data.get_X_y_data("test")
    table = itp.summarize(X, y, None)
    metric = "AUC" if net.classifier else "MSE"
    assert list(table.columns) == ["Count", "Response Mean", "Response Std", "Local " + metric, "Global " + metric]
    ids = itp._lookup_table(X)
    assert list(table.index) == sorted(set(ids)) and table.dtypes.eq(np.float64).all()
    pd.testing.assert_frame_equal(table, itp.summarize(X, y, np.ones(len(y))))
    bw = itp.get_all_bias_weight()
    for k in table.index:
        out = bw[k, 0] + X @ bw[k, 1:]
        if net.classifier:
            own = y[ids == k]
            assert np.isnan(table.loc[k, "Local AUC"]) == (own.min() == own.max())
            assert table.loc[k, "Global AUC"] == pytest.approx(roc_auc_score(y, 1 / (1 + np.exp(-out))), abs=1e-12)
        else:
            assert table.loc[k, "Global MSE"] == pytest.approx(mean_squared_error(y, out), rel=1e-12)
            assert table.loc[k, "Count"] == np.sum(ids == k)
    if net.classifier:
        assert pd.get_option("display.precision") == 4
        single = itp.summarize(X, np.ones(len(y)), None)
        assert single["Global AUC"].isna().all()


def test_unknown_task_type_is_refused(fitted, split_data):
    itp = fitted[0]
    other = InterpretReLUDNN(split_data(itp.dataset.splits, task_type="Ranking"), itp.model)
    other.fit(itp.dataset.train_x)
    with pytest.raises(ValueError, match="Invalid task type."):
        other.summarize(*itp.dataset.get_X_y_data("test"))


def test_global_importance_is_the_row_mean_of_squared_coefficients(fitted, relu_net, split_data):
    itp, _, data = fitted
    X = data.get_X_y_data("test")[0]
    names, fi = itp.calculate_fi(X)
    bw = itp.get_all_bias_weight()
    raw = np.mean(bw[itp._lookup_table(X), 1:] ** 2, axis=0)
    np.testing.assert_allclose(fi, raw / raw.sum())
    assert names == data.feature_names and fi.sum() == pytest.approx(1.0)

    flat = InterpretReLUDNN(data, relu_net([np.eye(3), np.zeros((3, 1))], [np.zeros(3), [1.0]]))
    flat.fit(X)
    np.testing.assert_allclose(flat.calculate_fi(X)[1], [1 / 3] * 3)


def test_local_scores_add_up_to_the_prediction(make_fitted, fitted):
    task = CLASSIFICATION if fitted[1].classifier else REGRESSION
    itp, net, data = make_fitted(task)
    row = 5 * np.array([1.3, -2.1, 0.7])  # far out: likely a pattern of its own
    n = itp.get_nllms()
    names, scores, prediction = itp.calculate_local_fi(row)
    grown = itp.get_nllms()
    assert grown - n <= 1
    names2, scores2, coefs, prediction2 = itp.calculate_local_linear_fi(row.reshape(1, -1))
    assert itp.get_nllms() == grown
    intercept = itp.get_all_bias_weight()[itp._lookup_table(row.reshape(1, -1))[0], 0]
    total = intercept + scores.sum()
    expected = 1 / (1 + np.exp(-total)) if net.classifier else total
    assert prediction == pytest.approx(expected, rel=1e-5, abs=1e-5)
    assert list(names) == list(names2) == data.feature_names and prediction2 == prediction
    np.testing.assert_allclose(scores2, scores)
    np.testing.assert_allclose(scores, coefs * row, rtol=1e-6)


@pytest.mark.parametrize("dtype", [np.float64, np.float32])
def test_pattern_pass_is_the_same_at_any_thread_count(relu_net, split_data, monkeypatch, dtype):
    # The pass over the rows is held to the threads its rows are worth: the products (BLAS) and
    # the bits (the compiled core) must not depend on that count.
    from vantor.testsuite.interpret.ombrix import base
    from vantor.utils.threads import bounded_threads

    rng = np.random.default_rng(3)
    sizes = [3, 20, 10, 1]
    net = relu_net([rng.normal(size=(a, b)) for a, b in zip(sizes[:-1], sizes[1:])],
                   [rng.normal(size=b) for b in sizes[1:]])
    X = rng.normal(size=(60_000, 3)).astype(dtype)
    itp = InterpretReLUDNN(split_data({"train": (X, np.zeros(len(X)))}), net)
    itp.fit(X[:100])
    words = []
    for threads in (1, 4):
        monkeypatch.setattr(InterpretReLUDNN, "_pass_threads", lambda self, x, threads=threads: threads)
        with bounded_threads(4):
            words.append(itp._pattern_words(X))
    np.testing.assert_array_equal(words[0], words[1])
