"""The compiled core's kernels against the machine's memory bandwidth and their NumPy references.

The machine's bandwidth is measured first, in the same run: a NumPy copy of 256 MB (read +
write counted, as STREAM counts a copy) and a triad a = b + s * c of our own (computed in
blocks that stay in cache, so each array crosses memory once), on one thread and on the
package's thread setting. Then every kernel at a size a user meets:

- on one thread (``n_threads=1``), timed by the CPU time of the calling thread, so that
  other processes of a busy machine do not inflate it; beside it the NumPy reference on the
  same input (its result checked equal to the kernel's);
- on the package's thread setting (``n_threads=0``), by wall time.

A memory-bound kernel prints its rate as the bytes it reads and writes a second and its share
of the single-thread copy; a kernel bound by computation or by load latency prints its work
rate (compares, pairs, node steps, values a second). Targets: a memory-bound kernel >= 50 % of
the single-thread copy; every kernel >= 5x its reference; on the thread setting (4 threads
or more) a kernel with >= 50 ms of single-thread work runs >= 2.5x faster than on one, and a
smaller one no slower (reported only where the setting gives at least 4 threads).

The default run takes a quarter of the rows of the full one (``VANTOR_BENCH_FULL=1``: 1e6 rows
of leaf reports, 2 x 1e7 pooled values, 6,000 x 6,000 co-memberships, 1e5 rows on 300 trees).
KERNELS=name,name runs only the kernels whose names start so. THREADS_SCALING=1 prints, instead
of the table, each threaded kernel's wall time on 1, 2, 4 and 8 threads (median of REPEATS runs).

Run: python benchmarks/bench_native_kernels.py   (VANTOR_NUM_THREADS sets the threaded runs)
"""

import os
import time
from concurrent.futures import ThreadPoolExecutor

import numpy as np
import scipy.sparse as sp

from _report import report, sized
from vantor import _native
from vantor.utils.threads import thread_count

REPEATS = sized(3, 5)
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


# ---------------------------------------------------------------------------------------------
# The machine's bandwidth.

_BLOCK = 1 << 15  # triad values a block: three blocks of 256 KB stay in the second-level cache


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
                 prepare=None):
        self.name, self.run, self.reference = name, run, reference
        self.amount, self.unit, self.memory_bound, self.same = amount, unit, memory_bound, same
        self.threaded, self.prepare = threaded, prepare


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

    return Case(f"translate_leaves ({n:.0e} x {trees}, float32 ids)", run, reference, n * trees * (4 + 8), "B", True)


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
        # the split comparisons tree-major, bits weighted, summed per tree
        bits = (Z[:, feature] > border).reshape(n, trees, depth)
        return (bits.astype(np.int64) << np.arange(depth)).sum(axis=2)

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

    return Case(f"fk_leaf_codes ({n} x {trees})", run, reference, n * trees * 16, "B", True,
                same=lambda a, b: all(np.array_equal(x, y) for x, y in zip(a, b)))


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

    return Case(f"widen_leaves ({n:.0e} x {trees})", run, lambda: leaves.astype(np.int64), n * trees * 12, "B", True)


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
                same=np.allclose)


def shares_case(rng):
    n, trees, nodes = 250_000 * SCALE, 100, 127
    leaves = rng.integers(0, nodes, size=(n, trees)).astype(np.int64)
    offsets = np.arange(0, (trees + 1) * nodes, nodes, dtype=np.int64)

    def run(threads):
        return _native.leaf_shares(leaves, offsets)

    def reference():
        return np.bincount((leaves + offsets[:-1]).ravel(), minlength=trees * nodes) / n

    return Case(f"leaf_shares ({n:.0e} x {trees})", run, reference, n * trees * 8, "B", True, threaded=False)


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
                same=lambda a, b: all(np.array_equal(x, y) for x, y in zip(a, b)))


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


CASES = [relu_bits_case, translate_case, oblivious_case, pooled_case, leaf_codes_case, hamming_case,
         lambda rng: comemb_case(rng, False), lambda rng: comemb_case(rng, True), path_sums_case,
         float_repr_case, widen_case, rarity_case, shares_case, table_add_case, leaf_vocab_case, proximity_case,
         product_variance_case]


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


def measure(copy_gbs):
    for case in _cases():
        print(case.name)
        if case.prepare:
            case.prepare()
        ours = case.run(1)
        start = time.thread_time()
        theirs = case.reference()
        reference_time = time.thread_time() - start
        if not case.same(ours, theirs):
            raise AssertionError(f"{case.name}: the kernel's result differs from its reference")
        del ours, theirs
        one = _cpu_time(lambda: case.run(1), case.prepare)
        line = f"  1 thread {one * 1e3:8.2f} ms  {_rate(case.amount, one, case.unit)}"
        if case.memory_bound:
            share = case.amount / one / 1e9 / copy_gbs
            line += f"  {share:.0%} of the copy"
        print(line + f"  reference {reference_time * 1e3:.1f} ms")
        report(f"{case.name}: speed-up over its NumPy reference", reference_time / one, 5.0, at_least=True,
               detail=f"ours {one * 1e3:.2f} ms, reference {reference_time * 1e3:.1f} ms")
        if case.memory_bound:
            report(f"{case.name}: share of the single-thread copy", share, 0.5, at_least=True,
                   detail=f"{case.amount / one / 1e9:.2f} GB/s of {copy_gbs:.2f}")
        if case.threaded and SETTING > 1:
            many = _wall_time(lambda: case.run(0), case.prepare)
            print(f"  {SETTING} threads {many * 1e3:8.2f} ms  {_rate(case.amount, many, case.unit)}  "
                  f"x{one / many:.2f} over one")
            if SETTING >= 4:
                target = 2.5 if one >= 0.05 else 1.0
                report(f"{case.name}: {SETTING} threads over 1", one / many, target, at_least=True,
                       detail=f"1 thread {one * 1e3:.2f} ms, {SETTING} threads {many * 1e3:.2f} ms")
        del case


def scaling():
    counts = (1, 2, 4, 8)
    print(f"{'kernel':64}" + "".join(f"{c:>9} thr" for c in counts) + "   (ms, wall)")
    for case in _cases():
        if not case.threaded:
            continue
        times = [_wall_time(lambda: case.run(c), case.prepare) for c in counts]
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
    measure(copy)


if __name__ == "__main__":
    main()
