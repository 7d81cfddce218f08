// Forest proximity: the share of trees in which two rows reach the same leaf.
//
// For every tree the rows of the second leaf matrix are bucketed by leaf, so a row of the first
// matrix only visits the rows it shares a leaf with instead of comparing against all of them.
#include <algorithm>
#include <cstdint>
#include <utility>
#include <vector>

#include "array_checks.hpp"
#include "bindings.hpp"
#include "fresh_arrays.hpp"
#include "parallel.hpp"
#include "worker_blocks.hpp"

namespace {

using Leaves = nb::ndarray<const std::int64_t, nb::c_contig, nb::device::cpu>;

// Rows of one leaf matrix grouped by leaf, tree by tree: tree t owns the distinct leaves
// leaf[first_leaf[t] .. first_leaf[t + 1]), and leaf l the rows row[start[l] .. start[l + 1]),
// ascending. Leaf identifiers are usually node numbers of a small tree, so each tree also gets a
// table from identifier to leaf when its identifiers span a short range.
struct LeafBuckets {
    static constexpr std::int64_t kMaxTableSpan = 1 << 16;
    static constexpr std::size_t kSerialEntries = 1 << 15;  // fewer leaf entries are bucketed on one thread

    std::vector<std::int64_t> leaf;
    std::vector<std::size_t> start;
    std::vector<std::size_t> first_leaf;
    std::vector<std::int64_t> row;
    std::vector<std::int64_t> table_min;     // per tree; the table covers min .. min + span - 1
    std::vector<std::int64_t> table_span;    // per tree; 0 when the tree has no table
    std::vector<std::size_t> table_offset;   // per tree, into `table`
    std::vector<std::int64_t> table;         // leaf index, or -1 for an identifier no row reaches

    // Every row reaches one leaf of every tree, so tree t's rows fill row[t * rows, (t + 1) *
    // rows) whatever its leaves: the trees are bucketed side by side on up to `n_threads`
    // threads, each into its own stretch, and their leaves then laid end to end in tree order.
    LeafBuckets(const std::int64_t *leaves, std::size_t rows, std::size_t trees, long n_threads) {
        row.resize(rows * trees);
        std::vector<std::vector<std::int64_t>> leaves_of(trees);
        std::vector<std::vector<std::size_t>> starts_of(trees);
        const long threads = rows * trees < kSerialEntries ? 1 : n_threads;
        vantor::parallel_blocks(trees, 1, threads, [&](std::size_t t0, std::size_t t1) {
            std::vector<std::pair<std::int64_t, std::int64_t>> pairs(rows);
            for (std::size_t t = t0; t < t1; ++t) {
                for (std::size_t r = 0; r < rows; ++r) pairs[r] = {leaves[r * trees + t], static_cast<std::int64_t>(r)};
                std::sort(pairs.begin(), pairs.end());
                std::int64_t *rows_of_tree = row.data() + t * rows;
                for (std::size_t r = 0; r < rows; ++r) {
                    if (r == 0 || pairs[r].first != pairs[r - 1].first) {
                        leaves_of[t].push_back(pairs[r].first);
                        starts_of[t].push_back(t * rows + r);
                    }
                    rows_of_tree[r] = pairs[r].second;
                }
            }
        });
        first_leaf.reserve(trees + 1);
        for (std::size_t t = 0; t < trees; ++t) {
            const std::vector<std::int64_t> &ids = leaves_of[t];
            first_leaf.push_back(leaf.size());
            leaf.insert(leaf.end(), ids.begin(), ids.end());
            start.insert(start.end(), starts_of[t].begin(), starts_of[t].end());
            std::int64_t span = 0;
            // Unsigned differences: identifiers far apart must not overflow.
            if (!ids.empty() && static_cast<std::uint64_t>(ids.back()) - static_cast<std::uint64_t>(ids.front()) <
                                    static_cast<std::uint64_t>(kMaxTableSpan))
                span = ids.back() - ids.front() + 1;
            table_min.push_back(ids.empty() ? 0 : ids.front());
            table_span.push_back(span);
            table_offset.push_back(table.size());
            table.resize(table.size() + static_cast<std::size_t>(span), -1);
            for (std::size_t l = 0; l < ids.size() && span > 0; ++l)
                table[table_offset[t] + static_cast<std::size_t>(ids[l] - ids.front())] =
                    static_cast<std::int64_t>(first_leaf[t] + l);
        }
        first_leaf.push_back(leaf.size());
        start.push_back(row.size());
    }

    // Range of rows in `row` that reach `id` in tree t; empty when no row does.
    std::pair<std::size_t, std::size_t> rows_of(std::size_t t, std::int64_t id) const {
        std::int64_t l = -1;
        if (table_span[t] > 0) {
            const std::uint64_t at = static_cast<std::uint64_t>(id) - static_cast<std::uint64_t>(table_min[t]);
            if (at < static_cast<std::uint64_t>(table_span[t])) l = table[table_offset[t] + static_cast<std::size_t>(at)];
        } else {
            auto begin = leaf.begin() + static_cast<std::ptrdiff_t>(first_leaf[t]);
            auto end = leaf.begin() + static_cast<std::ptrdiff_t>(first_leaf[t + 1]);
            auto found = std::lower_bound(begin, end, id);
            if (found != end && *found == id) l = static_cast<std::int64_t>(found - leaf.begin());
        }
        if (l < 0) return {0, 0};
        return {start[static_cast<std::size_t>(l)], start[static_cast<std::size_t>(l) + 1]};
    }
};

nb::ndarray<nb::numpy, float> forest_proximity(Leaves a, Leaves b, std::size_t chunk, bool symmetric, long n_threads) {
    vantor::require_ndim(a, 2, "a_leaves", "(rows, trees)");
    vantor::require_ndim(b, 2, "b_leaves", "(rows, trees)");
    const std::size_t na = a.shape(0), nb_rows = b.shape(0), trees = a.shape(1);
    vantor::require_size(b.shape(1), trees, "b_leaves", "(rows, trees of a_leaves)");
    if (symmetric) vantor::require_size(nb_rows, na, "b_leaves", "(rows of a_leaves, trees) when symmetric");
    if (chunk == 0) throw nb::value_error("chunk must be at least 1");

    // Not cleared here: each row is cleared by the thread that counts it, which also spreads
    // the first touch of a large result over the threads.
    float *out = nullptr;
    auto result = vantor::fresh_numpy<float>(na * nb_rows, {na, nb_rows}, out);
    {
        nb::gil_scoped_release release;
        const LeafBuckets buckets(b.data(), nb_rows, trees, n_threads);
        const std::int64_t *a_data = a.data();
        const double divisor = static_cast<double>(trees);
        vantor::parallel_blocks(na, chunk, n_threads, [&](std::size_t begin, std::size_t end) {
            for (std::size_t i = begin; i < end; ++i) {
                float *counts = out + i * nb_rows;
                std::fill(counts + (symmetric ? i : 0), counts + nb_rows, 0.0f);
                for (std::size_t t = 0; t < trees; ++t) {
                    auto range = buckets.rows_of(t, a_data[i * trees + t]);
                    std::size_t k = range.first;
                    if (symmetric) {  // the lower triangle is mirrored afterwards
                        auto first = buckets.row.begin();
                        k = static_cast<std::size_t>(
                            std::lower_bound(first + static_cast<std::ptrdiff_t>(range.first),
                                             first + static_cast<std::ptrdiff_t>(range.second),
                                             static_cast<std::int64_t>(i)) - first);
                    }
                    for (; k < range.second; ++k) counts[buckets.row[k]] += 1.0f;
                }
                // Counts stay exact in float32; dividing in double rounds once, as the mean
                // over trees of a boolean array does.
                for (std::size_t j = symmetric ? i : 0; j < nb_rows; ++j)
                    counts[j] = static_cast<float>(static_cast<double>(counts[j]) / divisor);
            }
        });
        if (symmetric) {
            vantor::parallel_blocks(na, chunk, n_threads, [&](std::size_t begin, std::size_t end) {
                for (std::size_t i = begin; i < end; ++i)
                    for (std::size_t j = 0; j < i; ++j) out[i * nb_rows + j] = out[j * nb_rows + i];
            });
        }
    }
    return result;
}


// The k reference rows sharing the most leaves with each query, with their shared-tree counts.
// Only rows that share a leaf are visited; a query touching fewer than k rows is padded with
// the untouched rows (count 0). Equal counts keep the lower row position first.
nb::tuple leaf_kernel_topk(Leaves q, Leaves ref, std::size_t k, std::size_t chunk, long n_threads) {
    vantor::require_ndim(q, 2, "query_leaves", "(rows, trees)");
    vantor::require_ndim(ref, 2, "reference_leaves", "(rows, trees)");
    const std::size_t nq = q.shape(0), nr = ref.shape(0), trees = q.shape(1);
    vantor::require_size(ref.shape(1), trees, "reference_leaves", "(rows, trees of query_leaves)");
    if (chunk == 0) throw nb::value_error("chunk must be at least 1");
    const std::size_t kk = std::min(k, nr);
    std::int64_t *idx_out = nullptr, *cnt_out = nullptr;
    auto idx = vantor::new_numpy<std::int64_t>(nq * kk, {nq, kk}, idx_out);
    auto cnt = vantor::new_numpy<std::int64_t>(nq * kk, {nq, kk}, cnt_out);
    {
        nb::gil_scoped_release release;
        const LeafBuckets buckets(ref.data(), nr, trees, n_threads);
        const std::int64_t *q_data = q.data();
        vantor::parallel_blocks(nq, chunk, n_threads, [&](std::size_t begin, std::size_t end) {
            // 32-bit counts keep the per-worker buffer small enough to stay in cache.
            std::vector<std::uint32_t> counts(nr, 0);
            std::vector<std::int64_t> touched;
            for (std::size_t i = begin; i < end; ++i) {
                touched.clear();
                for (std::size_t t = 0; t < trees; ++t) {
                    auto range = buckets.rows_of(t, q_data[i * trees + t]);
                    for (std::size_t r = range.first; r < range.second; ++r) {
                        const std::int64_t row = buckets.row[r];
                        if (counts[static_cast<std::size_t>(row)]++ == 0) touched.push_back(row);
                    }
                }
                auto stronger = [&](std::int64_t a, std::int64_t b) {
                    const std::uint32_t ca = counts[static_cast<std::size_t>(a)], cb = counts[static_cast<std::size_t>(b)];
                    return ca != cb ? ca > cb : a < b;
                };
                const std::size_t keep = std::min(kk, touched.size());
                auto middle = touched.begin() + static_cast<std::ptrdiff_t>(keep);
                std::partial_sort(touched.begin(), middle, touched.end(), stronger);
                std::int64_t *ri = idx_out + i * kk, *rc = cnt_out + i * kk;
                for (std::size_t j = 0; j < keep; ++j) {
                    ri[j] = touched[j];
                    rc[j] = static_cast<std::int64_t>(counts[static_cast<std::size_t>(touched[j])]);
                }
                for (std::size_t r = 0, j = keep; j < kk && r < nr; ++r) {
                    if (counts[r] != 0) continue;
                    ri[j] = static_cast<std::int64_t>(r);
                    rc[j++] = 0;
                }
                for (std::int64_t row : touched) counts[static_cast<std::size_t>(row)] = 0;
            }
        });
    }
    return nb::make_tuple(idx, cnt);
}

}  // namespace

void bind_forest_proximity(nb::module_ &m) {
    m.def("forest_proximity", &forest_proximity, nb::arg("a_leaves"), nb::arg("b_leaves"),
          nb::arg("chunk") = 200, nb::arg("symmetric") = false, nb::arg("n_threads") = 0,
          "Share of trees in which row i of a_leaves and row j of b_leaves reach the same leaf.\n\n"
          "Both are C-contiguous int64 leaf matrices (rows, trees) of one forest; the result is a\n"
          "float32 (rows of a, rows of b) matrix. With symmetric true, b must equal a and only one\n"
          "triangle is counted. chunk is the number of rows of a handed to a worker at a time.");
    m.def("leaf_kernel_topk", &leaf_kernel_topk, nb::arg("query_leaves"), nb::arg("reference_leaves"),
          nb::arg("k"), nb::arg("chunk") = 64, nb::arg("n_threads") = 0,
          "Per query row, the min(k, rows of reference) reference rows that share a leaf with it in\n"
          "the most trees, and those counts: two int64 (queries, k') matrices, decreasing count,\n"
          "the lower row position first among equal counts.");
}
