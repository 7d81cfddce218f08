"""Every kernel the compiled core exports, against the machine's memory bandwidth and its reference.

The machine's bandwidth is measured first, in the same run: a NumPy copy of 256 MB (read +
write counted, as STREAM counts a copy) and a triad a = b + s * c of our own (computed in
blocks of 1 MB whose scratch stays in cache, so each array crosses memory once, and long enough
that the threads do not wait on the interpreter's lock between them), on one thread and on the
package's thread setting. Then every kernel at a size a user meets:

- on one thread (``n_threads=1``), timed by the CPU time of the calling thread, so that
  other processes of a busy machine do not inflate it; beside it the reference on the same
  input, its BLAS held to that thread too (its result checked equal to the kernel's), the two
  called in turn and each read as the median of its calls, so that a busy moment of the machine
  falls on both sides of the speed-up rather than on one: NumPy
  written as a user would write it, or, where the kernel stands in for a library's fit, that
  library (scikit-learn's Lasso and lbfgs logistic regression, pandas' CSV writer, the torch
  autograd loop of a GAMI-Net), named in the kernel's line;
- on 1 and 2 threads and the package's thread setting (``n_threads=0``), by wall time, the
  three in turn in each of ROUNDS rounds, each count's fastest round kept: a change of the
  machine's load then falls on every count alike, and the one-thread wall time, not its CPU
  time, is what the threads are compared with.

A memory-bound kernel prints its rate as the bytes it reads and writes a second and its share
of the single-thread copy; a kernel whose reads and writes a library's call makes
alone (BLAS's dot product of two arrays reads them, an in-place product reads two and writes one)
has that call on its inputs, timed beside it, as the floor of both its ratios; so has a kernel
whose input a reduction reads once (NumPy's max of its leaf ids), whose reads and writes a cast
makes without its lookups, or whose lookups NumPy's take makes alone; so has a solver, whose
passes over its rows BLAS's product of them by a vector makes as often; a kernel bound by
computation or by load latency prints its work rate (compares, pairs, node steps, values a
second). Targets: a memory-bound kernel >= 50 % of
the single-thread copy; every kernel >= 5x its reference; on the thread setting (4 threads
or more) a kernel with >= 50 ms of single-thread work runs >= 2.5x faster than on one, and a
smaller one no slower (within 2 %, the spread of the fastest rounds of one path; reported only
where the setting gives at least 4 threads). The run ends
with the table of the thread scaling, each kernel's wall times on 1, 2 and the setting's threads
beside its target, and a memory-bound kernel's rate there beside the triad on as many threads.

The default run takes a quarter of the rows of the full one (``VANTOR_BENCH_FULL=1``: 1e6 rows
of leaf reports, 2 x 1e7 pooled values, 6,000 x 6,000 co-memberships, 1e5 rows on 300 trees).
KERNELS=name,name runs only the kernels whose names start so. THREADS_SCALING=1 prints, instead
of the table, each threaded kernel's wall time on 1, 2, 4 and 8 threads (fastest of ROUNDS).

Run: python benchmarks/bench_native_kernels.py   (VANTOR_NUM_THREADS sets the threaded runs)
"""

import os
import time
from concurrent.futures import ThreadPoolExecutor
from contextlib import contextmanager

import numpy as np
import scipy.sparse as sp

from threadpoolctl import threadpool_limits

from _report import report, sized
from vantor import _native
from vantor.utils.threads import thread_count

REPEATS = sized(3, 5)
# Rounds of the thread counts taken in turn; a kernel of a few milliseconds takes more, as many
# as fit in about a tenth of a second (at most 21), so that its fastest round is not chance.
ROUNDS = int(os.environ.get("ROUNDS", sized(3, 7)))
SCALE = sized(1, 4)  # rows of the large kernels: the default run keeps its part under a minute
SETTING = thread_count()


def _median(values):
    values = sorted(values)
    return values[len(values) // 2]


def _median_time(fn, clock, repeats=REPEATS, prepare=None):
    times = []
    for _ in range(repeats):
        if prepare is not None:
            prepare()
        start = clock()
        fn()
        times.append(clock() - start)
    return _median(times)


def _cpu_time(fn, prepare=None):
    """Median CPU time of the calling thread (a kernel on one thread runs on it alone)."""
    return _median_time(fn, time.thread_time, prepare=prepare)


def _wall_time(fn, prepare=None):
    return _median_time(fn, time.perf_counter, prepare=prepare)


def _paired_cpu_times(case, repeats=REPEATS):
    """The median CPU times of the calling thread of the case's kernel on one thread and of its
    reference (its BLAS held to that thread), called in turn `repeats` times each, so that a busy
    moment of the machine falls on both sides of the ratio rather than on one."""
    ours, theirs = [], []
    for _ in range(repeats):
        if case.prepare is not None:
            case.prepare()
        start = time.thread_time()
        case.run(1)
        ours.append(time.thread_time() - start)
        with threadpool_limits(1):
            start = time.thread_time()
            case.reference()
            theirs.append(time.thread_time() - start)
    return _median(ours), _median(theirs)


@contextmanager
def _torch_threads(count):
    import torch

    before = torch.get_num_threads()
    torch.set_num_threads(count)
    try:
        yield
    finally:
        torch.set_num_threads(before)


# ---------------------------------------------------------------------------------------------
# The machine's bandwidth.

_BLOCK = 1 << 17  # triad values a block: the 1 MB scratch stays in cache


def _triad_part(a, b, c, s, lo, hi):
    scratch = np.empty(_BLOCK)
    for start in range(lo, hi, _BLOCK):
        stop = min(hi, start + _BLOCK)
        t = scratch[: stop - start]
        np.multiply(c[start:stop], s, out=t)
        np.add(b[start:stop], t, out=a[start:stop])


def bandwidth():
    """(copy GB/s on one thread, triad GB/s on one thread, triad GB/s on the setting)."""
    n = 32 << 20  # 256 MB per array
    src, dst = np.ones(n), np.empty(n)
    copy = 2 * n * 8 / _cpu_time(lambda: np.copyto(dst, src))
    b, c = src, np.full(n, 2.0)
    a = dst
    triad_one = 3 * n * 8 / _cpu_time(lambda: _triad_part(a, b, c, 3.0, 0, n))

    def triad_threads():
        step = (n + SETTING - 1) // SETTING
        with ThreadPoolExecutor(SETTING) as pool:
            list(pool.map(lambda k: _triad_part(a, b, c, 3.0, k * step, min(n, (k + 1) * step)), range(SETTING)))

    triad_all = 3 * n * 8 / _wall_time(triad_threads)
    del src, dst, b, c, a
    return copy / 1e9, triad_one / 1e9, triad_all / 1e9


# ---------------------------------------------------------------------------------------------
# Kernels, each (name, inputs builder) giving a case: the kernel at n threads, its reference, the
# work done (bytes moved for a memory-bound kernel, units of work otherwise) and equality.


class Case:
    """A kernel's call on n threads, its reference, the work of a call (bytes read and written for
    a memory-bound kernel, units of work otherwise) and how results compare; `prepare`, when
    given, restores the inputs a call changes in place, outside the timing."""

    def __init__(self, name, run, reference, amount, unit, memory_bound, same=np.array_equal, threaded=True,
                 prepare=None, bound=None):
        self.name, self.run, self.reference = name, run, reference
        self.amount, self.unit, self.memory_bound, self.same = amount, unit, memory_bound, same
        self.threaded, self.prepare = threaded, prepare
        # (call, what it is): a library's call making the memory traffic the kernel cannot avoid,
        # on the kernel's inputs (after `prepare`): the kernel is no faster than it.
        self.bound = bound


def relu_bits_case(rng):
    n, units = 250_000 * SCALE, 64
    z0 = rng.normal(size=(n, units))
    bias = rng.normal(size=units)
    z, words = z0.copy(), np.zeros((n, 1), np.uint64)

    def prepare():
        np.copyto(z, z0)
        words.fill(0)

    def run(threads):
        _native.llm_relu_bits(z, bias, words, 0, True, threads)
        return z, words

    def reference():
        v = z0 + bias
        bits = np.packbits(v >= 0, axis=1)  # unit 0 in the first byte's high bit: the word's top bit
        w = bits.view(">u8").astype(np.uint64)
        return np.maximum(v, 0.0), w

    # z read and written, the words read and written
    return Case(f"llm_relu_bits ({n:.0e} x {units})", run, reference, n * units * 16 + n * 16, "B", True,
                same=lambda a, b: np.array_equal(a[0], b[0]) and np.array_equal(a[1], b[1]), prepare=prepare)


def translate_case(rng):
    n, trees, leaves = 250_000 * SCALE, 100, 60
    ids = rng.integers(0, 2 * leaves, size=(n, trees)).astype(np.float32)
    tables = [np.concatenate([[0], rng.permutation(2 * leaves), [0]]) for _ in range(trees)]
    lookup = np.concatenate(tables).astype(np.int64)
    sizes = np.array([t.size for t in tables], np.int64)
    low = np.concatenate([[0], np.cumsum(sizes)[:-1]]).astype(np.int64)
    out = np.empty((n, trees), np.int64)

    def run(threads):
        _native.translate_leaves(ids, lookup, low, sizes, out, threads)
        return out

    def reference():
        shifted = ids.astype(np.int64) + (low + 1)
        np.clip(shifted, low, low + sizes - 1, out=shifted)
        return np.take(lookup, shifted)

    # The ids read and the int64 result streamed out, as the widening of as many 32-bit ids into
    # the result does them, without the table load of each value (NumPy's cast of the ids writes
    # with ordinary stores, which read every line first: slower than the kernel).
    raw = ids.view(np.uint32)
    return Case(f"translate_leaves ({n:.0e} x {trees}, float32 ids)", run, reference, n * trees * (4 + 8), "B", True,
                bound=(lambda: _native.widen_leaves(raw, out, 1),
                       "the widening of as many 32-bit ids into the int64 result, without the table loads"))


def oblivious_case(rng):
    n, d, trees, depth = 250_000 * SCALE, 20, 100, 6
    X = rng.normal(size=(n, d))
    X[rng.random(size=X.shape) < 0.01] = np.nan
    nan_fill = np.full(d, -np.inf, np.float32)
    offsets = np.arange(0, trees * depth + 1, depth, dtype=np.int64)
    feature = rng.integers(0, d, size=trees * depth).astype(np.int64)
    border = rng.normal(size=trees * depth).astype(np.float32)
    out = np.empty((n, trees), np.int64)

    def run(threads):
        _native.oblivious_leaves(X, nan_fill, feature, border, offsets, out, threads)
        return out

    def reference():
        Z = X.astype(np.float32)
        Z = np.where(np.isnan(Z), nan_fill, Z)
        # the split comparisons a level of every tree at a time, each level's bit set in turn
        # (the comparisons of all splits at once, weighted and summed, took twice as long)
        index = np.zeros((n, trees), np.int64)
        for level in range(depth):
            splits = np.arange(level, trees * depth, depth)
            index |= (Z[:, feature[splits]] > border[splits]).astype(np.int64) << level
        return index

    return Case(f"oblivious_leaves ({n:.0e} x {d}, {trees} trees of depth {depth})", run, reference,
                n * d * 8 + n * trees * 8, "B", True)


def pooled_case(rng):
    n = 2_500_000 * SCALE
    xs = np.sort(rng.normal(size=n))
    ys = np.sort(rng.normal(0.1, 1.0, size=n))

    def run(threads):
        return _native.pooled_counts(xs, ys, threads)

    def reference():
        pool = np.union1d(xs, ys)
        return np.searchsorted(xs, pool, "right"), np.searchsorted(ys, pool, "right")

    size = 2 * n  # distinct values of two continuous samples
    return Case(f"pooled_counts (2 x {n:.1e} sorted)", run, reference, 2 * n * 8 + 2 * size * 4, "B", True,
                same=lambda a, b: all(np.array_equal(x, y) for x, y in zip(a, b)))


def _forest_leaves(rng, n, trees, leaves):
    # Leaf ids as a fitted forest gives them: node numbers, sparse over 2 * leaves nodes.
    return (2 * rng.integers(0, leaves, size=(n, trees)) + 1).astype(np.int64)


def leaf_codes_case(rng):
    n, trees = 6_000, 400
    fit = _forest_leaves(rng, n, trees, 60)
    values, off = _native.fk_leaf_vocab(fit)
    leaves = _forest_leaves(rng, n, trees, 64)  # a few ids unseen at fit

    def run(threads):
        return _native.fk_leaf_codes(leaves, values, off, threads)

    def reference():
        cols, keep = [], []
        for t in range(trees):
            block = values[off[t]:off[t + 1]]
            pos = np.searchsorted(block, leaves[:, t])
            hit = block[np.minimum(pos, block.size - 1)] == leaves[:, t]
            cols.append(off[t] + pos)
            keep.append(hit)
        cols, keep = np.stack(cols, 1), np.stack(keep, 1)
        return np.concatenate([[0], np.cumsum(keep.sum(1))]), cols[keep]

    # Every id read, its code loaded from its tree's table and written as an int64, as NumPy's take
    # of each id's code does them: from the trees' tables of codes laid end to end over each
    # vocabulary's range (a last entry for every id outside it), at the ids made places in them
    # beforehand, into a new array.
    low, high = values[off[:-1]], values[off[1:] - 1]
    start = np.concatenate([[0], np.cumsum(high - low + 1)])
    table = np.full(start[-1] + 1, -1, np.int64)
    tree = np.repeat(np.arange(trees), np.diff(off))
    table[start[tree] + values - low[tree]] = np.arange(off[-1])
    places = leaves - low + start[:-1]
    places[(leaves < low) | (leaves > high)] = start[-1]
    return Case(f"fk_leaf_codes ({n} x {trees})", run, reference, n * trees * 16, "B", True,
                same=lambda a, b: all(np.array_equal(x, y) for x, y in zip(a, b)),
                bound=(lambda: np.take(table, places),
                       "NumPy's take of each id's code from its tree's table of codes into a new array"))


def hamming_case(rng):
    n, m, trees = 5_000 * SCALE, 2_000, 100
    leaves = rng.integers(0, 60, size=(n, trees))
    ref = leaves[rng.choice(n, m, replace=False)]

    def run(threads):
        return _native.leaf_hamming(leaves, ref, threads)

    def reference():
        out = np.empty((n, m))
        for i in range(0, n, 64):
            out[i:i + 64] = (leaves[i:i + 64, None, :] != ref[None, :, :]).mean(axis=2)
        return out

    return Case(f"leaf_hamming ({n} x {m}, {trees} trees)", run, reference, n * m * trees, "compares", False)


def _codes(leaves, values, off):
    indptr, indices = _native.fk_leaf_codes(leaves, values, off, 1)
    return indptr, indices, sp.csr_matrix((np.ones(indices.size), indices, indptr), shape=(len(leaves), off[-1]))


def comemb_case(rng, trees_kernel):
    n, trees = sized(3_000, 6_000), 400
    leaves = _forest_leaves(rng, n, trees, 60)
    values, off = _native.fk_leaf_vocab(leaves)
    pa, ia, Z = _codes(leaves, values, off)

    def run(threads):
        if trees_kernel:
            return _native.fk_comemb_trees(pa, ia, pa, ia, off, trees, threads)
        return _native.fk_comemb(pa, ia, pa, ia, int(off[-1]), trees, threads)

    def reference():
        return ((Z @ Z.T).toarray() / trees).astype(np.float32)

    name = "fk_comemb_trees" if trees_kernel else "fk_comemb"
    # work: the shared (row, row, tree) memberships the inverted index counts one by one
    pairs = n * n
    return Case(f"{name} ({n} x {n}, {trees} trees)", run, reference, pairs, "pairs", False)


def _random_forest(rng, trees, depth, p):
    """Complete trees of `depth` levels, node arrays end to end (children as global numbers)."""
    per = 2 ** (depth + 1) - 1
    inner = 2 ** depth - 1
    left, right = np.full(trees * per, -1, np.int64), np.full(trees * per, -1, np.int64)
    for t in range(trees):
        base = t * per
        k = np.arange(inner)
        left[base + k] = base + 2 * k + 1
        right[base + k] = base + 2 * k + 2
    feature = rng.integers(0, p, size=trees * per).astype(np.int64)
    threshold = rng.normal(size=trees * per)
    missing_left = rng.integers(0, 2, size=trees * per).astype(np.uint8)
    value = rng.normal(size=trees * per)
    roots = np.arange(0, trees * per, per, dtype=np.int64)
    return left, right, feature, threshold, missing_left, value, roots


def path_sums_case(rng):
    n, p, trees, depth = 25_000 * SCALE, 10, 300, 10
    X = rng.normal(size=(n, p)).astype(np.float32)
    X[rng.random(size=X.shape) < 0.01] = np.nan
    left, right, feature, threshold, missing_left, value, roots = _random_forest(rng, trees, depth, p)

    def run(threads):
        return _native.path_sums(X, left, right, feature, threshold, missing_left, value, roots, threads)

    def reference():
        total = np.zeros(n)
        rows = np.arange(n)
        for r in roots:
            at, s = np.full(n, r), np.zeros(n)
            while True:
                s += value[at]
                inner = left[at] != -1
                if not inner.any():
                    break
                v = X[rows, feature[at]].astype(np.float64)
                go_right = np.where(np.isnan(v), missing_left[at] == 0, ~(v <= threshold[at]))
                at = np.where(inner, np.where(go_right, right[at], left[at]), at)
                s -= np.where(inner, 0.0, value[at])  # a leaf adds its value once
            total += s
        return total

    return Case(f"path_sums ({n:.1e} x {trees} trees of depth {depth})", run, reference,
                n * trees * (depth + 1), "node steps", False)


def float_repr_case(rng):
    n = 200_000
    values = rng.normal(size=n) * 10.0 ** rng.integers(-5, 6, size=n)

    def run(threads):
        return _native.float_repr_texts(values)

    def reference():
        return [repr(v) for v in values.tolist()]

    def same(ours, theirs):
        data, offsets = ours
        return bytes(data) == "".join(theirs).encode() and offsets[-1] == len(data)

    return Case(f"float_repr_texts ({n:.0e} values; reference: repr)", run, reference, n, "values", False,
                same=same, threaded=False)


def widen_case(rng):
    n, trees = 250_000 * SCALE, 100
    leaves = rng.integers(0, 64, size=(n, trees)).astype(np.uint32)
    out = np.empty((n, trees), np.int64)

    def run(threads):
        _native.widen_leaves(leaves, out, threads)
        return out

    # The kernel streams its result past the caches, and its reference, NumPy's cast, is itself a
    # pass over the same memory: no widening is five times faster than one. Its floor is the
    # traffic it cannot avoid, the ids read and the result written, made by NumPy's copy of an
    # array of as many bytes as the kernel reads and writes (read once, written once).
    half = n * trees * 6
    moved, moved_to = np.ones(half, np.uint8), np.ones(half, np.uint8)
    return Case(f"widen_leaves ({n:.0e} x {trees})", run, lambda: leaves.astype(np.int64), n * trees * 12, "B", True,
                bound=(lambda: np.copyto(moved_to, moved),
                       "NumPy's copy of as many bytes as the widening reads and writes, read once and written once"))


def _read_once(leaves):
    """NumPy's largest leaf id, a reduction that reads the ids once and writes nothing: the reads
    a kernel over every id cannot avoid."""
    return lambda: leaves.max(), "NumPy's max of the leaf ids, which reads them once"


def rarity_case(rng):
    n, trees, nodes = 250_000 * SCALE, 100, 127
    leaves = rng.integers(0, nodes, size=(n, trees)).astype(np.int64)
    offsets = np.arange(0, (trees + 1) * nodes, nodes, dtype=np.int64)
    shares = _native.leaf_shares(leaves, offsets)

    def run(threads):
        return _native.leaf_rarity(leaves, offsets, shares, 1e-12, threads)

    def reference():
        cost = -np.log(np.maximum(shares, 1e-12))
        return cost[leaves + offsets[:-1]].sum(axis=1) / trees

    return Case(f"leaf_rarity ({n:.0e} x {trees})", run, reference, n * trees * 8 + n * 8, "B", True,
                same=np.allclose, bound=_read_once(leaves))


def shares_case(rng):
    n, trees, nodes = 250_000 * SCALE, 100, 127
    leaves = rng.integers(0, nodes, size=(n, trees)).astype(np.int64)
    offsets = np.arange(0, (trees + 1) * nodes, nodes, dtype=np.int64)

    def run(threads):
        return _native.leaf_shares(leaves, offsets)

    def reference():
        return np.bincount((leaves + offsets[:-1]).ravel(), minlength=trees * nodes) / n

    return Case(f"leaf_shares ({n:.0e} x {trees})", run, reference, n * trees * 8, "B", True, threaded=False,
                bound=_read_once(leaves))


def table_add_case(rng):
    bins, channels, n_leaves = 64, 4, 2_000
    table = np.zeros((bins, bins, channels))
    starts = rng.integers(0, bins // 2, size=(n_leaves, 2)).astype(np.int64)
    stops = starts + rng.integers(1, bins // 2, size=(n_leaves, 2))
    values = rng.normal(size=(n_leaves, channels))
    cells = int(np.prod(stops - starts, axis=1).sum()) * channels

    def run(threads):
        _native.leaf_table_add(table, starts, stops, values, threads)
        return table

    def reference():
        ref = np.zeros_like(table)
        for l in range(n_leaves):
            ref[starts[l, 0]:stops[l, 0], starts[l, 1]:stops[l, 1]] += values[l]
        return ref

    return Case(f"leaf_table_add ({bins} x {bins} x {channels}, {n_leaves} leaves)", run, reference, cells,
                "additions", False, prepare=lambda: table.fill(0.0))


def leaf_vocab_case(rng):
    n, trees = 20_000, 400
    leaves = _forest_leaves(rng, n, trees, 60)

    def run(threads):
        return _native.fk_leaf_vocab(leaves)

    def reference():
        columns = [np.unique(leaves[:, t]) for t in range(trees)]
        return np.concatenate(columns), np.cumsum([0] + [c.size for c in columns])

    return Case(f"fk_leaf_vocab ({n} x {trees})", run, reference, n * trees * 8, "B", True, threaded=False,
                same=lambda a, b: all(np.array_equal(x, y) for x, y in zip(a, b)), bound=_read_once(leaves))


def proximity_case(rng):
    n, m, trees = 2_000, 2_000, 100
    a = rng.integers(0, 60, size=(n, trees))
    b = rng.integers(0, 60, size=(m, trees))

    def run(threads):
        return _native.forest_proximity(a, b, n_threads=threads)

    def reference():
        out = np.empty((n, m), np.float32)
        for i in range(0, n, 64):
            out[i:i + 64] = (a[i:i + 64, None, :] == b[None, :, :]).mean(axis=2)
        return out

    return Case(f"forest_proximity ({n} x {m}, {trees} trees)", run, reference, n * m * trees, "compares", False,
                same=lambda x, y: np.allclose(x, y, rtol=0, atol=1e-6))


def product_variance_case(rng):
    n, p = 100_000, 30
    X = rng.normal(size=(n, p)).astype(np.float32)
    combos = np.array([(i, j) for i in range(p) for j in range(i + 1, p)], np.int64)

    def run(threads):
        return _native.product_variances(X, combos, n_threads=threads)

    def reference():
        return np.array([(X[:, i] * X[:, j]).astype(np.float64).var() for i, j in combos], np.float32)

    return Case(f"product_variances ({n:.0e} x {p}, {len(combos)} pairs)", run, reference, len(combos) * n,
                "products", False, same=lambda x, y: np.allclose(x, y, rtol=1e-5))


# ---------------------------------------------------------------------------------------------
# The fitting, lookup and gradient kernels of the models and tests.


def _tree_nodes(rng, trees, depth, p, local):
    """Complete trees as node arrays end to end: children local to each tree or global."""
    left, right, feature, threshold, _, value, roots = _random_forest(rng, trees, depth, p)
    if local:
        inner = left != -1
        left[inner] -= np.repeat(roots, 2 ** (depth + 1) - 1)[inner]
        right[inner] -= np.repeat(roots, 2 ** (depth + 1) - 1)[inner]
    return left, right, feature, threshold, value, roots


def grid_forest_case(rng):
    rows, p, trees, depth, grid = 200, 8, 100, 6, 50
    left, right, feature, threshold, value, roots = _tree_nodes(rng, trees, depth, p, local=True)
    threshold = threshold.astype(np.float32)
    offsets = np.append(roots, left.size).astype(np.int64)
    values = value.reshape(-1, 1)
    X = rng.normal(size=(rows, p)).astype(np.float32)
    grid_a = np.sort(rng.normal(size=grid)).astype(np.float32)

    def run(threads):
        return _native.fk_grid_forest_sums(left, right, feature, threshold, offsets, values, X, 0, grid_a, -1,
                                           np.zeros(0, np.float32), threads)

    def reference():
        Z = np.repeat(X, grid, axis=0)
        Z[:, 0] = np.tile(grid_a, rows)
        total, at_rows = np.zeros(len(Z)), np.arange(len(Z))
        for r in roots:
            at = np.zeros(len(Z), np.int64)
            for _ in range(depth):
                node = r + at
                goes_left = Z[at_rows, feature[node]] < threshold[node]
                at = np.where(goes_left, left[node], right[node])
            total += value[r + at]
        return total.reshape(rows, grid, 1, 1)

    return Case(f"fk_grid_forest_sums ({rows} rows x {grid} grid values, {trees} trees of depth {depth})", run,
                reference, rows * grid * trees * (depth + 1), "node steps", False, same=np.allclose)


def grid_kernel_case(rng):
    banks, grid, rows, support, classes = 2, 50, 40, 1_000, 2
    P = rng.uniform(1.0, 4.0, size=(banks, rows, support))
    ru = rng.uniform(0.0, 1.0, size=(banks, grid, rows))
    su = rng.uniform(0.0, 1.0, size=(banks, grid, support))
    w = rng.uniform(0.5, 1.0, size=banks)
    coef = rng.normal(size=(support, classes))

    def run(threads):
        return _native.fk_grid_kernel_scores(P, ru, su, w, coef, False, n_threads=threads)

    def reference():
        out = np.zeros((grid, rows, classes))
        for h in range(banks):
            d2 = np.maximum(P[h][None] + ru[h][:, :, None] - su[h][:, None, :], 0.0)
            out += (w[h] * np.exp(-np.sqrt(d2))) @ coef
        return out

    # Every kernel term takes a square root, which bounds the kernel: its floor is NumPy's square
    # root of the same clamped differences, computed beforehand, into a buffer of its own.
    d2 = np.stack([np.maximum(P[h][None] + ru[h][:, :, None] - su[h][:, None, :], 0.0) for h in range(banks)])
    roots = np.empty_like(d2)

    return Case(f"fk_grid_kernel_scores ({banks} banks, {grid} x {rows} cells, {support} support rows)", run,
                reference, banks * grid * rows * support, "kernel terms", False,
                same=lambda a, b: np.allclose(a, b, rtol=1e-12, atol=1e-12),
                bound=(lambda: np.sqrt(d2, out=roots), "NumPy's square root of the clamped differences"))


def _symmetric(rng, n):
    a = rng.normal(size=(n, n))
    return np.ascontiguousarray(a + a.T)


def skm_nlml_case(rng):
    n, classes = 2_000, 2
    inv0 = _symmetric(rng, n)
    al = rng.normal(size=(n, classes))
    inv = inv0.copy()

    def run(threads):
        _native.skm_nlml_grad(inv, al, 2.0, 0.5, n_threads=threads)
        return inv

    def reference():
        return (2.0 * inv0 - al @ al.T) * 0.5

    # The upper triangle read and the whole matrix written over it (the lower triangle's lines read
    # for their writing): as many bytes as an in-place product of the matrix by a number moves.
    return Case(f"skm_nlml_grad ({n} x {n})", run, reference, n * n * 16, "B", True,
                same=lambda a, b: np.allclose(a, b, rtol=1e-14, atol=1e-14), prepare=lambda: np.copyto(inv, inv0),
                bound=(lambda: np.multiply(inv, 0.5, out=inv), "NumPy's in-place product of the matrix by a number"))


def skm_bank_case(rng):
    n = 1_500
    G = _symmetric(rng, n)
    points = rng.normal(size=(n, 3))
    dist = np.sqrt(((points[:, None] - points[None]) ** 2).sum(-1))
    k = np.exp(-dist)
    c, thr = -0.7, 1e-9

    def run(threads):
        return _native.skm_bank_grad(G, k, dist, c, False, thr, n_threads=threads)

    def reference():
        gk = G * k
        M = np.where(dist <= thr, 0.0, gk / np.where(dist <= thr, 1.0, dist) * c)
        S = M + M.T
        return S, S.sum(axis=1), gk.sum(), (gk * dist).sum()

    def same(ours, theirs):
        return all(np.allclose(a, b, rtol=1e-10, atol=1e-10) for a, b in zip(ours, theirs))

    # G, k and dist read, S written. S = M + M.T reads M across as well as down: NumPy's sum of
    # the scaled matrix and its transpose, which the kernel writes, is the part it cannot avoid.
    scaled = np.where(dist <= thr, 0.0, G * k / np.where(dist <= thr, 1.0, dist) * c)
    return Case(f"skm_bank_grad ({n} x {n}, Laplace form)", run, reference, n * n * 32, "B", True, same=same,
                bound=(lambda: np.add(scaled, scaled.T), "NumPy's sum of the scaled matrix and its transpose"))


def _effect_table(rng, shape):
    table = rng.normal(size=shape) * 10
    densities = rng.uniform(0.0, 2.0, size=shape)
    return table, densities


def _slice_means(table, densities, axis):
    sw = densities.sum(axis=axis)
    weighted = (densities * table).sum(axis=axis)
    return np.where(sw > 0, weighted / np.where(sw > 0, sw, 1.0), table.mean(axis=axis))


def slice_mean_case(rng):
    shape = (64, 64, 64, 8)
    table, densities = _effect_table(rng, shape)

    def run(threads):
        return _native.slice_mean_max(table, densities, 1, n_threads=threads)

    # The means read the table and the densities once, as BLAS's dot product of the two does.
    return Case(f"slice_mean_max ({' x '.join(map(str, shape))}, axis 1)", run,
                lambda: np.abs(_slice_means(table, densities, 1)).max(), table.size * 16, "B", True,
                same=lambda a, b: abs(a - b) <= 1e-12 * max(1.0, abs(b)),
                bound=(lambda: np.vdot(table, densities), "BLAS's dot product of the table and the densities"))


def purify_case(rng):
    shape = (64, 64, 64, 8)
    table0, densities = _effect_table(rng, shape)
    table = table0.copy()
    marginal = np.zeros(shape[:1] + shape[2:])

    def prepare():
        np.copyto(table, table0)
        marginal.fill(0.0)

    def run(threads):
        _native.purify_axis(table, densities, marginal, 1, n_threads=threads)
        return table, marginal

    def reference():
        means = _slice_means(table0, densities, 1)
        return table0 - np.expand_dims(means, 1), means

    def same(ours, theirs):
        return all(np.allclose(a, b, rtol=0, atol=1e-11) for a, b in zip(ours, theirs))

    # the densities read, the table read and written (once as the means are taken, once as they go);
    # from memory, each crosses once, as in an in-place product of the two
    return Case(f"purify_axis ({' x '.join(map(str, shape))}, axis 1)", run, reference, table.size * 24, "B", True,
                same=same, prepare=prepare,
                bound=(lambda: np.multiply(table, densities, out=table),
                       "NumPy's in-place product of the table by the densities"))


def effect_lookup_case(rng):
    n, axes, bins = 500_000, 2, 16
    X = rng.normal(size=(n, 6))
    X[rng.random(size=X.shape) < 0.01] = np.nan
    fidx = np.array([1, 4], np.int64)
    inner = [np.sort(rng.normal(size=bins - 1)) for _ in range(axes)]
    boundaries = np.concatenate(inner)
    offsets = np.arange(0, axes * (bins - 1) + 1, bins - 1, dtype=np.int64)
    values = rng.normal(size=(bins,) * axes)

    def run(threads):
        return _native.effect_lookup(X, fidx, boundaries, offsets, values, True, False, n_threads=threads)

    def reference():
        index = []
        for a, f in enumerate(fidx):
            b = np.searchsorted(inner[a], X[:, f], side="left")
            index.append(np.where(np.isnan(X[:, f]), bins - 1, b))
        return values[tuple(index)]

    # the rows' cache lines are read whole: X's rows, the result written
    return Case(f"effect_lookup ({n:.0e} x {X.shape[1]}, {axes} axes of {bins} bins)", run, reference,
                n * X.shape[1] * 8 + n * 8, "B", True,
                bound=(lambda: np.fmax.reduce(X, axis=None), "NumPy's fmax of X, which reads it once"))


def blade_case(rng):
    train, rows, k, d = 5_000, 20_000, 10, 8
    points = rng.normal(size=(train, d))
    neighbours = rng.integers(0, train, size=(rows, k)).astype(np.int64)
    triples = np.array([(a, b, c) for a in range(k) for b in range(a + 1, k) for c in range(b + 1, k)], np.int64)

    def run(threads):
        return _native.blade_energies(points, neighbours, triples, 1.0, threads)

    def reference():
        V = points[neighbours]
        gram = V @ V.transpose(0, 2, 1)
        diag = np.diagonal(gram, axis1=1, axis2=2)
        a, b = np.triu_indices(k, 1)
        q = diag[:, a] * diag[:, b] - gram[:, a, b] ** 2
        sub = gram[:, triples[:, :, None], triples[:, None, :]]
        det = np.linalg.det(sub)
        return np.stack([np.sqrt(diag).sum(1), np.sqrt(np.maximum(q, 0)).sum(1),
                         np.sqrt(np.maximum(det, 0)).sum(1)], axis=1)

    return Case(f"blade_energies ({rows} rows x {k} neighbours in {d} dimensions)", run, reference,
                rows * (k * (k + 1) // 2 * d + len(triples)), "products", False,
                same=lambda a, b: np.allclose(a, b, rtol=1e-8, atol=1e-8))


def kmedoids_case(rng):
    m, clusters = 1_500, 5
    points = rng.normal(size=(m, 3))
    D = np.sqrt(((points[:, None] - points[None]) ** 2).sum(-1))

    def run(threads):
        return _native.kmedoids_fit(D, clusters, "pam", 300, threads)

    def reference():
        # BUILD: the least total distance, then each time the point lowering the total most
        medoids = [int(np.argmin(D.sum(axis=0)))]
        nearest = D[:, medoids[0]].copy()
        for _ in range(1, clusters):
            c = int(np.argmin(np.minimum(D, nearest[:, None]).sum(axis=0)))
            medoids.append(c)
            nearest = np.minimum(nearest, D[:, c])
        # SWAP: the best exchange of a medoid and a non-medoid while it lowers the total
        for _ in range(300):
            near = D[:, medoids]
            order = np.argsort(near, axis=1, kind="stable")
            d1 = np.take_along_axis(near, order[:, :1], 1)[:, 0]
            d2 = np.take_along_axis(near, order[:, 1:2], 1)[:, 0]
            label = order[:, 0]
            gain = np.minimum(D - d1[:, None], 0.0)
            own = np.eye(clusters)[label].T  # (clusters, m)
            delta = gain.sum(0)[None] - own @ gain + own @ (np.minimum(D, d2[:, None]) - d1[:, None])
            delta[:, medoids] = np.inf
            i, c = np.unravel_index(np.argmin(delta), delta.shape)
            if not delta[i, c] < 0:
                break
            medoids[i] = int(c)
        return np.array(medoids), np.argmin(D[:, medoids], axis=1)

    def same(ours, theirs):
        return np.array_equal(ours[0], theirs[0]) and np.array_equal(ours[1], theirs[1])

    return Case(f"kmedoids_fit ({m} x {m}, {clusters} clusters, PAM)", run, reference, m * m, "distances", False,
                same=same)


def topk_case(rng):
    queries, refs, trees, k = 1_000, 4_000, 100, 10
    reference_leaves = rng.integers(0, 40, size=(refs, trees))
    query_leaves = rng.integers(0, 40, size=(queries, trees))

    def run(threads):
        return _native.leaf_kernel_topk(query_leaves, reference_leaves, k, n_threads=threads)

    def reference():
        counts = np.zeros((queries, refs), np.int64)
        for t in range(trees):
            counts += query_leaves[:, t][:, None] == reference_leaves[:, t][None, :]
        idx = np.argsort(-counts, axis=1, kind="stable")[:, :k]
        return idx, np.take_along_axis(counts, idx, axis=1)

    return Case(f"leaf_kernel_topk ({queries} x {refs}, {trees} trees, k={k})", run, reference,
                queries * refs * trees, "compares", False,
                same=lambda a, b: all(np.array_equal(x, y) for x, y in zip(a, b)))


def group_patterns_case(rng):
    n, bits = 500_000, 40
    # patterns as a ReLU network's rows give them: a few hundred distinct ones, unevenly shared
    distinct = rng.integers(0, 2 ** 63, size=400, dtype=np.uint64) & np.uint64(((1 << bits) - 1) << (64 - bits))
    words = distinct[np.minimum(rng.geometric(0.02, size=n), 400) - 1].reshape(n, 1)

    def run(threads):
        return _native.llm_group_patterns(words, bits)

    def reference():
        packed = words.astype(">u8").view(np.uint8).reshape(n, -1)[:, :(bits + 7) // 8]
        patterns, first, group, counts = np.unique(packed, axis=0, return_index=True, return_inverse=True,
                                                   return_counts=True)
        order = np.argsort(-counts, kind="stable")
        rank = np.empty_like(order)
        rank[order] = np.arange(order.size)
        return patterns[order], first[order], counts[order], rank[group.ravel()]

    return Case(f"llm_group_patterns ({n:.0e} rows of {bits} bits)", run, reference, n, "rows", False,
                same=lambda a, b: all(np.array_equal(x, y) for x, y in zip(a, b)), threaded=False)


def llm_scores_case(rng):
    n, p, models = 200_000, 10, 50
    X = rng.normal(size=(n, p))
    y = rng.normal(size=n)
    w = rng.uniform(0.5, 2.0, size=n)
    bias_weight = rng.normal(size=(models, p + 1))
    ids = rng.integers(0, models, size=n)
    order = np.argsort(ids, kind="stable").astype(np.int64)
    starts = np.searchsorted(ids[order], np.arange(models + 1)).astype(np.int64)

    def run(threads):
        return _native.llm_scores(X, y, w, bias_weight, order, starts, False, n_threads=threads)

    def reference():
        errors = ((X @ bias_weight[:, 1:].T + bias_weight[:, 0]) - y[:, None]) ** 2 * w[:, None]
        own = errors[np.arange(n), ids]
        local = np.bincount(ids, own, models) / np.bincount(ids, w, models)
        return local, errors.sum(axis=0) / w.sum()

    return Case(f"llm_scores ({n:.0e} x {p}, {models} local models, squared error)", run, reference,
                n * models * p, "multiply-adds", False,
                same=lambda a, b: all(np.allclose(x, y, rtol=1e-10) for x, y in zip(a, b)))


def local_ridge_case(rng):
    train, queries, k, d = 5_000, 20_000, 32, 6
    Z = rng.normal(size=(train, d))
    targets = rng.normal(size=train)
    indices = rng.integers(0, train, size=(queries, k)).astype(np.int64)
    weights = rng.uniform(size=(queries, k))
    weights /= weights.sum(1, keepdims=True)
    penalty = np.full(d + 1, 1e-3)

    def run(threads):
        return _native.local_ridge(Z, targets, indices, weights, penalty, n_threads=threads)

    def reference():
        Zt = np.concatenate([np.ones((queries, k, 1)), Z[indices]], axis=2)
        A = np.einsum("qki,qk,qkj->qij", Zt, weights, Zt) + np.diag(penalty)
        b = np.einsum("qki,qk->qi", Zt, weights * targets[indices])
        return np.linalg.solve(A, b[:, :, None])[:, :, 0]

    return Case(f"local_ridge ({queries} queries x {k} neighbours, {d} dimensions)", run, reference,
                queries * k * (d + 1) * (d + 2) // 2, "multiply-adds", False,
                same=lambda a, b: np.allclose(a, b, rtol=1e-8, atol=1e-10))


def csv_lines_case(rng):
    import pandas as pd

    n = 100_000
    floats = [rng.normal(size=n) * 10.0 ** rng.integers(-3, 4, size=n) for _ in range(3)]
    floats[1][rng.random(n) < 0.05] = np.nan
    words = np.array(["alpha", "beta", "gamma", "delta", ""])
    texts = words[rng.integers(0, words.size, size=n)]
    encoded = [t.encode() for t in texts]
    text_bytes = np.frombuffer(b"".join(encoded), np.uint8)
    text_offsets = np.concatenate([[0], np.cumsum([len(t) for t in encoded])]).astype(np.int64)
    frame = pd.DataFrame({"a": floats[0], "t": texts, "b": floats[1], "c": floats[2]})

    def run(threads):
        return _native.csv_lines(floats, [text_bytes], [text_offsets], [0, 1, 0, 0], n, n_threads=threads)

    def reference():
        return frame.to_csv(header=False, index=False, lineterminator="\n").encode()

    def same(ours, theirs):
        return b"".join(bytes(line) for line in ours) == theirs

    return Case(f"csv_lines ({n:.0e} rows: 3 float columns, 1 text; reference: pandas to_csv)", run, reference,
                n * 4, "fields", False, same=same)


def _regression(rng, n, p):
    x = rng.normal(size=(n, p))
    y = x @ np.where(rng.random(p) < 0.5, rng.normal(size=p), 0.0) + rng.normal(size=n)
    return x, y, rng.uniform(0.5, 2.0, size=n)


def _products(x, times):
    """BLAS's product of x by a vector, `times` times: each reads x once."""
    coef, out = np.ones(x.shape[1]), np.empty(x.shape[0])

    def products():
        for _ in range(times):
            np.dot(x, coef, out=out)

    return products


def _products_name(what, times, step):
    return f"BLAS's product of {what} by a vector {times} times (once to read the rows in, once {step})"


def lasso_case(rng):
    from sklearn.linear_model import Lasso

    n, p, alpha = 20_000, 20, 0.01
    x, y, w = _regression(rng, n, p)

    def run(threads):
        return _native.lasso_fit(x, y, w, alpha)

    def reference():
        model = Lasso(alpha=alpha, tol=1e-4, max_iter=1000).fit(x, y, sample_weight=w)
        return model.coef_, model.intercept_

    def same(ours, theirs):
        return np.allclose(ours[0], theirs[0], rtol=1e-6, atol=1e-8) and np.isclose(ours[1], theirs[1])

    # The fit reads the rows once to lay out its columns and every column once a sweep: BLAS's
    # product of x by a vector, as many times, reads as much.
    passes = 1 + int(_native.lasso_fit(x, y, w, alpha)[3])
    return Case(f"lasso_fit ({n:.0e} x {p}; reference: scikit-learn Lasso)", run, reference, n * p, "cells", False,
                same=same, threaded=False, bound=(_products(x, passes), _products_name("x", passes, "a sweep")))


def _labelled(rng, n, p):
    x = rng.normal(size=(n, p))
    y = (rng.random(n) < 1 / (1 + np.exp(-x @ rng.normal(size=p) * 0.5))).astype(float)
    return x, y, rng.uniform(0.5, 2.0, size=n)


def logistic_case(rng):
    from sklearn.linear_model import LogisticRegression

    n, p = 20_000, 20
    x, y, w = _labelled(rng, n, p)

    def run(threads):
        return _native.logistic_fit(x, y, w)

    def reference():
        model = LogisticRegression(penalty=None, solver="lbfgs", tol=1e-4, max_iter=100).fit(x, y, sample_weight=w)
        return np.append(model.coef_.ravel(), model.intercept_)

    # The fit reads the rows once to lay out its columns and all of them at least once an
    # iteration, as the loss and its gradient are evaluated there.
    passes = 1 + int(_native.logistic_fit(x, y, w)[1])
    return Case(f"logistic_fit ({n:.0e} x {p}; reference: scikit-learn lbfgs LogisticRegression)", run, reference,
                n * p, "cells", False, same=lambda a, b: np.allclose(a[0], b, rtol=1e-4, atol=1e-5), threaded=False,
                bound=(_products(x, passes), _products_name("x", passes, "an iteration")))


def lasso_leaf_case(rng):
    from sklearn.linear_model import Lasso

    n, p, m, alpha = 40_000, 20, 20_000, 0.01
    x, y, w = _regression(rng, n, p)
    rows = np.sort(rng.choice(n, m, replace=False)).astype(np.int64)

    def run(threads):
        return _native.glm_lasso_leaf(x, y, w, rows, alpha)

    def reference():
        xs, ws = x[rows], w[rows]
        mean, scale = xs.mean(axis=0), xs.std(axis=0) + 1e-7
        model = Lasso(alpha=alpha, tol=1e-4, max_iter=1000).fit((xs - mean) / scale, y[rows], sample_weight=ws)
        return model.coef_, mean, scale

    def same(ours, theirs):
        return (np.allclose(ours[0], theirs[0], rtol=1e-6, atol=1e-8) and np.allclose(ours[4], theirs[1])
                and np.allclose(ours[5], theirs[2]))

    # The leaf gathers its rows (from anywhere in the table) and reads every column once a sweep:
    # NumPy's take of the rows, then BLAS's product of them by a vector once a sweep.
    sweeps = int(_native.glm_lasso_leaf(x, y, w, rows, alpha)[3])
    gathered = np.empty((m, p))
    products = _products(gathered, sweeps)

    def gather_and_sweep():
        np.take(x, rows, axis=0, out=gathered, mode="clip")  # in range: "raise" would buffer the output
        products()

    return Case(f"glm_lasso_leaf ({m} of {n} rows x {p}; reference: NumPy and scikit-learn Lasso)", run, reference,
                m * p, "cells", False, same=same, threaded=False,
                bound=(gather_and_sweep, f"NumPy's take of the leaf's rows, then BLAS's product of them by a vector "
                                         f"{sweeps} times (once a sweep)"))


def _node_data(rng, n, p):
    x = rng.normal(size=(n, p))
    y = x @ rng.normal(size=p) + np.sin(3 * x[:, -1]) + 0.3 * rng.normal(size=n)
    return np.ascontiguousarray(x), y, rng.uniform(0.2, 3.0, n)


def _side_loss(x, y, w):
    """Weighted MSE of the side model: each column's own weighted slope, as the scan fits it."""
    N, V = w.sum(), (w * w).sum()
    m, t = (w @ x) / N, (w @ y) / N
    v = ((w @ (x * x)) / N - m * m) * (N * N / (N * N - V))
    b = np.divide((x.T @ (y * w)) / N - m * t, v, out=np.zeros_like(v), where=v != 0)
    return np.average((y - (t - m @ b) - x @ b) ** 2, weights=w)


def _percentile_positions(sorted_feature, grid, msl):
    """Percentile-grid positions (the rows outnumber the grid's leaves): each grid fraction's first
    position with at least msl rows a side and no tie across the cut."""
    n = len(sorted_feature)
    p = np.arange(1, n)
    p = p[(p >= msl) & (n - p >= msl) & ~(np.diff(sorted_feature) <= 1e-7)]
    share, found, last = p / n, [], 0
    for idx in range(grid):
        at = np.searchsorted(share, (len(found) + 1) / (grid + 1), side="left")
        at = max(at, np.searchsorted(p, last, side="right"))
        if at >= p.size:
            break
        found.append(int(p[at]))
        last = p[at]
    return found


def split_positions_case(rng):
    n, grid, msl = 1_000_000, 20, 50
    values = np.sort(rng.normal(size=n))

    def run(threads):
        return _native.glm_split_positions(values, grid, msl)

    return Case(f"glm_split_positions ({n:.0e} sorted values, grid {grid})", run,
                lambda: np.array(_percentile_positions(values, grid, msl)), n, "values", False, threaded=False)


def split_scan_case(rng):
    n, p, grid, msl = 5_000, 8, 20, 50
    x, y, w = _node_data(rng, n, p)
    features = np.arange(p, dtype=np.int64)

    def run(threads):
        return _native.glm_split_scan(x, y, w, features, grid, msl, n_threads=threads)

    def reference():
        rows = []
        for f in features:
            order = np.argsort(x[:, f], kind="stable")
            best = [np.nan, np.nan, np.inf, np.inf, np.inf, np.nan]
            for q in _percentile_positions(x[order, f], grid, msl):
                lo, hi = order[:q], order[q:]
                losses = _side_loss(x[lo], y[lo], w[lo]), _side_loss(x[hi], y[hi], w[hi])
                current = (w[lo].sum() * losses[0] + w[hi].sum() * losses[1]) / w.sum()
                if current < best[2] - 1e-7:
                    best = [q, f, current, *losses, (x[order[q - 1], f] + x[order[q], f]) / 2]
            rows.append(best)
        return np.array(rows)

    def same(ours, theirs):
        return (np.array_equal(ours[:, [0, 1, 5]], theirs[:, [0, 1, 5]])
                and np.allclose(ours[:, 2:5], theirs[:, 2:5], rtol=1e-9))

    return Case(f"glm_split_scan ({n} x {p}, grid {grid})", run, reference, n * p * p * grid, "cell-positions",
                False, same=same)


def logistic_scan_case(rng):
    from sklearn.linear_model import LogisticRegression

    n, p, grid, msl = 3_000, 4, 8, 100
    x, y, w = _labelled(rng, n, p)
    features = np.arange(p, dtype=np.int64)

    def side(rows):
        model = LogisticRegression(penalty=None, solver="lbfgs", tol=1e-4, max_iter=100)
        model.fit(x[rows], y[rows], sample_weight=w[rows])
        q = np.clip(model.predict_proba(x[rows])[:, 1], 1e-15, 1 - 1e-15)
        return -np.average(y[rows] * np.log(q) + (1 - y[rows]) * np.log(1 - q), weights=w[rows])

    def run(threads):
        return _native.glm_logistic_split_scan(x, y, w, features, grid, msl, n_threads=threads)

    def reference():
        rows = []
        for f in features:
            order = np.argsort(x[:, f], kind="stable")
            best = [np.nan, np.nan, np.inf]
            for q in _percentile_positions(x[order, f], grid, msl):
                current = (w[order[:q]].sum() * side(order[:q]) + w[order[q:]].sum() * side(order[q:])) / w.sum()
                if current < best[2] - 1e-7:
                    best = [q, f, current]
            rows.append(best)
        return np.array(rows)

    def same(ours, theirs):
        return np.array_equal(ours[:, :2], theirs[:, :2]) and np.allclose(ours[:, 2], theirs[:, 2], rtol=1e-4)

    return Case(f"glm_logistic_split_scan ({n} x {p}, grid {grid}; reference: scikit-learn per side)", run,
                reference, n * p * grid, "row-positions", False, same=same)


def sort_orders_case(rng, repeating=False):
    n, p = 200_000, 10
    x = rng.normal(size=(n, p))
    if repeating:
        x = np.round(x, 2)  # a few hundred values a column: the comparison sort, not the radix one
    x[rng.random(size=x.shape) < 0.01] = np.nan

    def run(threads):
        return _native.glm_sort_orders(x, n_threads=threads)

    def same(ours, theirs):
        # Equal values may come in another order than the stable sort's: the columns sorted alike.
        return np.array_equal(np.take_along_axis(x, ours.T, 0), np.take_along_axis(x, theirs.T, 0), equal_nan=True)

    return Case(f"glm_sort_orders ({n:.0e} x {p}{', two decimals' if repeating else ''})", run,
                lambda: np.argsort(x, axis=0, kind="stable").T, n * p, "values", False, same=same)


def _orders_table(rng, n, p):
    return np.ascontiguousarray(np.argsort(rng.normal(size=(n, p)), axis=0).T.astype(np.int64))


def node_orders_case(rng):
    n, p, m = 200_000, 10, 100_000
    orders = _orders_table(rng, n, p)
    rows = rng.choice(n, m, replace=False).astype(np.int64)

    def run(threads):
        return _native.glm_node_orders(orders, rows)

    def reference():
        position = np.full(n, -1, np.int64)
        position[rows] = np.arange(m)
        found = position[orders]
        return found[found >= 0].reshape(p, m)

    # Every entry's place looked up in a table of 32-bit places, m * p of them written as 64-bit
    # ones. The lookups, random loads from a table the size of the processor's second-level cache,
    # bound it: NumPy's take of every entry's place from that table makes them and its writes alone.
    places = np.full(n, -1, np.int32)
    places[rows] = np.arange(m)
    return Case(f"glm_node_orders ({m} of {n} rows x {p})", run, reference, n * p * 8 + m * p * 8, "B", True,
                threaded=False, bound=(lambda: np.take(places, orders), "NumPy's take of every entry's place"))


def child_orders_case(rng):
    n, p = 200_000, 10
    orders = _orders_table(rng, n, p)
    order = orders[3].copy()
    position = n // 3

    def run(threads):
        return _native.glm_child_orders(orders, order, position)

    def reference():
        place = np.empty(n, np.int64)
        place[order] = np.arange(n)
        found = place[orders]
        left = found < position
        return found[left].reshape(p, position), found[~left].reshape(p, n - position) - position

    # Every entry's place looked up in the table of the rows' 32-bit places and written, as
    # NumPy's take of every entry's place from it does.
    places = np.empty(n, np.int32)
    places[order] = np.arange(n)
    return Case(f"glm_child_orders ({n} x {p}, split at {position})", run, reference, n * p * 16, "B", True,
                same=lambda a, b: all(np.array_equal(x, y) for x, y in zip(a, b)), threaded=False,
                bound=(lambda: np.take(places, orders), "NumPy's take of every entry's place"))


def _fitted_gaminet(rng, n, p):
    """A GAMI-Net regressor after one epoch of each stage: its network and row loaders, in place."""
    from vantor.models.gaminet.api import VtGAMINetRegressor

    X = rng.normal(size=(n, p))
    y = np.sin(X[:, 0]) + X[:, 1] ** 2 + 0.5 * X[:, 2] + 0.1 * rng.normal(size=n)
    model = VtGAMINetRegressor(max_epochs=(1, 1, 1), warm_start=False, interact_num=0, batch_size=200, n_jobs=1,
                               verbose=False, random_state=0)
    return model.fit(X, y)


def _gaminet_threads(model, threads):
    """Runs the model's compiled steps on `threads` (0: the setting), as a fit that chose them."""
    from vantor.utils.threads import model_threads

    model.n_jobs = threads
    model.__dict__["_threads_of_fit"] = model_threads(threads)


class _Snapshot:
    """The values of some torch tensors, to put back before each run."""

    def __init__(self, tensors):
        self.tensors = list(tensors)
        self.values = [t.detach().clone() for t in self.tensors]

    def restore(self):
        import torch

        with torch.no_grad():
            for t, v in zip(self.tensors, self.values):
                t.copy_(v)

    def now(self):
        return [t.detach().clone().numpy() for t in self.tensors]


def _close_tensors(ours, theirs, tolerance):
    return all(np.allclose(a, b, rtol=tolerance, atol=tolerance) for a, b in zip(ours, theirs))


def gaminet_stage_case(rng):
    import torch

    from vantor.models.gaminet.base import CompiledEpochs, _adam, _AutogradEpochs

    model = _fitted_gaminet(rng, 10_000, 10)
    net = model.net_
    trained = list(net.main_effect_blocks.parameters()) + [net.main_effect_weights, net.output_bias]
    snapshot = _Snapshot(trained)
    n_batches = min(len(model.training_generator_), model.max_iter_per_epoch)

    def epoch(runner_of):
        snapshot.restore()
        torch.manual_seed(0)
        runner_of([_adam(trained, lr=1e-3)]).train_epoch(0)
        return snapshot.now()

    def run(threads):
        _gaminet_threads(model, threads)
        return epoch(lambda optimizers: CompiledEpochs.build(model, optimizers, False, False, n_batches))

    def reference():
        with _torch_threads(1):
            return epoch(lambda optimizers: _AutogradEpochs(model, optimizers, False, False, False, n_batches))

    rows = n_batches * model.training_generator_.batch_size
    return Case(f"GaminetStage (one epoch of main effects, {rows} rows of 10 features; reference: autograd)", run,
                reference, rows, "rows", False, same=lambda a, b: _close_tensors(a, b, 1e-4))


def gaminet_members_case(rng):
    import torch

    model = _fitted_gaminet(rng, 5_000, 10)
    subnet = model.net_.main_effect_blocks.nsubnets
    snapshot = _Snapshot(subnet.parameters())
    members, rows, epochs = subnet.n_subnets, 2_000, 5
    x = torch.tensor(rng.normal(size=(members, rows, 1)), dtype=torch.float32)
    y = torch.tensor(np.sin(3 * x.numpy()[:, :, 0]), dtype=torch.float32)
    loss = torch.nn.MSELoss(reduction="none")

    def run(threads):
        snapshot.restore()
        _gaminet_threads(model, threads)
        model._fit_members_compiled(x, y, subnet, epochs, 200, 1000)
        return snapshot.now()

    def reference():
        snapshot.restore()
        with _torch_threads(1):
            model._fit_members_torch(x, y, subnet, loss, epochs, 200, 1000)
        return snapshot.now()

    return Case(f"gaminet_fit_members ({members} members, {epochs} epochs of {rows} rows; reference: autograd)", run,
                reference, members * epochs * rows, "row steps", False, same=lambda a, b: _close_tensors(a, b, 1e-3))


def merged_case(rng):
    n = 2_500_000 * SCALE
    xs = np.sort(rng.normal(size=n))
    ys = np.sort(rng.normal(0.1, 1.0, size=n))

    def run(threads):
        return _native.merged_counts(xs, ys, threads)

    def reference():
        pool = np.sort(np.concatenate([xs, ys]), kind="stable")
        distinct = np.unique(pool)
        return np.searchsorted(xs, distinct, "right"), np.searchsorted(ys, distinct, "right"), pool

    size = 2 * n  # distinct values of two continuous samples
    # both samples read, the counts and the pool written; the pool is a fresh array each call, and
    # NumPy's own concatenation of the samples makes its reads and writes alone
    return Case(f"merged_counts (2 x {n:.1e} sorted)", run, reference, 2 * n * 8 + 2 * size * 4 + 2 * n * 8, "B", True,
                same=lambda a, b: all(np.array_equal(x, y) for x, y in zip(a, b)),
                bound=(lambda: np.concatenate((xs, ys)), "NumPy's concatenation of the samples into a fresh array"))


def linear_binning_case(rng):
    from lumeplot.calculation.utils import linear_binning

    n, bins = 5_000_000, 4_096
    values = rng.normal(size=n)
    low = float(values.min())
    step = (float(values.max()) - low) / bins

    # Every value's place on the grid is a division by the step, rounded as NumPy's: the divisions,
    # which the processor takes one vector at a time, bound it, as NumPy's division of the values by
    # the step (into a buffer) makes them alone.
    quotients = np.empty(n)
    return Case(f"linear_binning ({n:.0e} values on {bins} bins; reference: lumeplot's NumPy binning)",
                lambda threads: _native.linear_binning(values, low, step, bins),
                lambda: linear_binning(values, low, step, bins), n * 8, "B", True, threaded=False,
                bound=(lambda: np.divide(values, step, out=quotients), "NumPy's division of the values by the step"))


CASES = [relu_bits_case, translate_case, oblivious_case, pooled_case, leaf_codes_case, hamming_case,
         lambda rng: comemb_case(rng, False), lambda rng: comemb_case(rng, True), path_sums_case,
         float_repr_case, widen_case, rarity_case, shares_case, table_add_case, leaf_vocab_case, proximity_case,
         product_variance_case, grid_forest_case, grid_kernel_case, skm_nlml_case, skm_bank_case, slice_mean_case,
         purify_case, effect_lookup_case, blade_case, kmedoids_case, topk_case, group_patterns_case, llm_scores_case,
         local_ridge_case, csv_lines_case, lasso_case, logistic_case, lasso_leaf_case, split_positions_case,
         split_scan_case, logistic_scan_case, sort_orders_case,
         lambda rng: sort_orders_case(np.random.default_rng(1), True), node_orders_case, child_orders_case,
         gaminet_stage_case, gaminet_members_case, merged_case, linear_binning_case]


def _rate(amount, seconds, unit):
    scale = amount / seconds
    return f"{scale / 1e9:.2f} GB/s" if unit == "B" else f"{scale:.3g} {unit}/s"


def _cases():
    """The cases, or those whose name starts with one of the comma-separated KERNELS."""
    wanted = [w for w in os.environ.get("KERNELS", "").split(",") if w]
    rng = np.random.default_rng(0)
    for make in CASES:
        case = make(rng)
        if not wanted or any(case.name.startswith(w) for w in wanted):
            yield case


def _rounds(one):
    return max(ROUNDS, min(21, int(0.1 / max(one, 1e-6))))


def _wall_times(case, counts, rounds=ROUNDS):
    """The fastest wall time of each thread count in `counts`, over `rounds` rounds of the counts
    in turn (0: the setting)."""
    times = {c: [] for c in counts}
    for _ in range(rounds):
        for c in counts:
            if case.prepare is not None:
                case.prepare()
            start = time.perf_counter()
            case.run(c)
            times[c].append(time.perf_counter() - start)
    return [min(times[c]) for c in counts]


# "No slower" within the 2 % that one path's fastest rounds differ by from run to run: a kernel
# whose work is too small to split runs the same code on one thread either way.
_NO_SLOWER = 0.98


def _threads_target(one):
    return 2.5 if one >= 0.05 else _NO_SLOWER


def measure(copy_gbs, triad_gbs):
    scaled = []
    for case in _cases():
        print(case.name)
        if case.prepare:
            case.prepare()
        ours = case.run(1)
        with threadpool_limits(1):  # the reference's BLAS on the calling thread alone, as the kernel's one thread
            theirs = case.reference()
        if not case.same(ours, theirs):
            raise AssertionError(f"{case.name}: the kernel's result differs from its reference")
        del ours, theirs
        one, reference_time = _paired_cpu_times(case)
        line = f"  1 thread {one * 1e3:8.2f} ms  {_rate(case.amount, one, case.unit)}"
        if case.memory_bound:
            share = case.amount / one / 1e9 / copy_gbs
            line += f"  {share:.0%} of the copy"
        print(line + f"  reference {reference_time * 1e3:.1f} ms")
        detail, floor = f"ours {one * 1e3:.2f} ms, reference {reference_time * 1e3:.1f} ms", None
        rate, share_floor = f"{case.amount / one / 1e9:.2f} GB/s of {copy_gbs:.2f}", None
        if case.bound is not None:
            with threadpool_limits(1):
                bound_time = _cpu_time(case.bound[0], case.prepare)
            floor, share_floor = reference_time / bound_time, case.amount / bound_time / 1e9 / copy_gbs
            bounded = f"; floor: {case.bound[1]}, {bound_time * 1e3:.2f} ms"
            detail, rate = detail + bounded, rate + bounded
        report(f"{case.name}: speed-up over its reference", reference_time / one, 5.0, at_least=True,
               detail=detail, floor=floor)
        if case.memory_bound:
            report(f"{case.name}: share of the single-thread copy", share, 0.5, at_least=True, detail=rate,
                   floor=share_floor)
        if case.threaded and SETTING > 1:
            counts = (1, 2, 0) if SETTING > 2 else (1, 0)
            walls = _wall_times(case, counts, _rounds(one))
            wall_one, many = walls[0], walls[-1]
            print(f"  {SETTING} threads {many * 1e3:8.2f} ms  {_rate(case.amount, many, case.unit)}  "
                  f"x{wall_one / many:.2f} over one ({wall_one * 1e3:.2f} ms wall)")
            target = _threads_target(one)
            # A memory-bound kernel's rate on the threads beside the triad on as many.
            bound = (f"{case.amount / many / 1e9:5.1f} GB/s, {case.amount / many / 1e9 / triad_gbs:4.0%} of the triad"
                     if case.memory_bound else "")
            scaled.append((case.name, walls, target, bound))
            if SETTING >= 4:
                report(f"{case.name}: {SETTING} threads over 1", wall_one / many, target, at_least=True,
                       detail=f"1 thread {wall_one * 1e3:.2f} ms, {SETTING} threads {many * 1e3:.2f} ms, wall")
        del case
    if scaled:
        _scaling_table(scaled)


def _scaling_table(scaled):
    """Each threaded kernel's fastest wall times on 1, 2 and the setting's threads, its target, and
    for a memory-bound kernel its rate on the setting's threads as a share of the triad on as many."""
    heads = ["1", "2", str(SETTING)] if SETTING > 2 else ["1", str(SETTING)]
    print(f"\nthread scaling (ms, wall, fastest of {ROUNDS} to 21 rounds; target on {SETTING} threads: "
          ">= 2.5x for >= 50 ms of one-thread work, else no slower)")
    print(f"{'kernel':64}" + "".join(f"{h:>9} thr" for h in heads) + "    speed-up  target  (memory-bound: rate)")
    for name, walls, target, bound in scaled:
        print(f"{name[:64]:64}" + "".join(f"{w * 1e3:13.2f}" for w in walls) +
              f"    x{walls[0] / walls[-1]:6.2f}  >= {target:<4g}  {bound}")


def scaling():
    counts = (1, 2, 4, 8)
    print(f"{'kernel':64}" + "".join(f"{c:>9} thr" for c in counts) + "   (ms, wall)")
    for case in _cases():
        if not case.threaded:
            continue
        times = _wall_times(case, counts)
        print(f"{case.name:64}" + "".join(f"{t * 1e3:13.2f}" for t in times))
        del case


def main():
    print(f"load: {os.getloadavg()[0]:.1f} (1 min), thread setting {SETTING}")
    if os.environ.get("THREADS_SCALING"):
        scaling()
        return
    copy, triad_one, triad_all = bandwidth()
    print(f"bandwidth: copy {copy:.1f} GB/s, triad {triad_one:.1f} GB/s on 1 thread, "
          f"{triad_all:.1f} GB/s on {SETTING}")
    measure(copy, triad_all)


if __name__ == "__main__":
    main()
