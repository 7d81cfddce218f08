// Forest kernels: Hamming distances between leaf-id vectors, gain sums along the paths of
// held-out rows, the leaves rows reach and the out-of-bag votes they give, per-tree leaf shares
// with the rarity scores they give, and leaf reports turned into 64-bit leaf indexes.
#include "bindings.hpp"
#include "cpu_features.hpp"
#include "fresh_arrays.hpp"
#include "parallel.hpp"
#include "stream_stores.hpp"
#include "worker_blocks.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#endif

namespace {

using vantor::parallel_for;
using vantor::thread_count;
template <class T>
using Array = nb::ndarray<const T, nb::c_contig, nb::device::cpu>;

std::string shape_text(const std::vector<std::size_t> &shape) {
    std::string s = "(";
    for (std::size_t i = 0; i < shape.size(); ++i) s += (i ? ", " : "") + std::to_string(shape[i]);
    return s + (shape.size() == 1 ? ",)" : ")");
}

template <class T>
std::string shape_of(const Array<T> &a) {
    std::vector<std::size_t> shape;
    for (std::size_t i = 0; i < a.ndim(); ++i) shape.push_back(a.shape(i));
    return shape_text(shape);
}

template <class T>
void require_ndim(const Array<T> &a, std::size_t ndim, const char *name, const char *expected) {
    if (a.ndim() != ndim)
        throw std::invalid_argument(std::string(name) + " must have shape " + expected + ", got " +
                                    shape_of(a));
}

template <class T>
void require_length(const Array<T> &a, std::size_t n, const char *name) {
    if (a.ndim() != 1 || a.shape(0) != n)
        throw std::invalid_argument(std::string(name) + " must have shape (" + std::to_string(n) +
                                    ",), got " + shape_of(a));
}

// ---------------------------------------------------------------------------------------------
// Hamming distances of leaf-id vectors.

// Per tree, the distinct leaves of the reference rows get the codes 1..u and any other leaf
// the code 0, which matches nothing; with at most 255 leaves per tree the codes are bytes and
// one vector instruction compares 16 of them.
constexpr std::size_t kRefBlock = 256;   // reference rows per block: trees x 256 codes stay in cache
constexpr std::size_t kByteCount = 255;  // trees counted in byte counters before they are flushed
constexpr std::size_t kSerialCodes = 1 << 15;  // fewer reference leaves are coded on one thread

struct TreeCodes {
    std::vector<std::int64_t> leaves;  // sorted distinct reference leaves
    std::int64_t low = 0;
    std::vector<std::uint32_t> dense;  // leaf - low -> code, when the leaf ids are compact
};

// The trees' codes are found side by side on up to `threads` threads, each tree on its own.
std::vector<TreeCodes> tree_codes(const std::int64_t *ref, std::size_t m, std::size_t trees, std::size_t threads) {
    std::vector<TreeCodes> codes(trees);
    if (m * trees < kSerialCodes) threads = 1;
    vantor::parallel_blocks(trees, 1, static_cast<long>(threads), [&](std::size_t t0, std::size_t t1) {
        std::vector<std::int64_t> column(m);
        for (std::size_t t = t0; t < t1; ++t) {
            column.resize(m);
            for (std::size_t j = 0; j < m; ++j) column[j] = ref[j * trees + t];
            std::sort(column.begin(), column.end());
            column.erase(std::unique(column.begin(), column.end()), column.end());
            TreeCodes &c = codes[t];
            c.leaves = column;
            if (column.empty()) continue;
            c.low = column.front();
            const std::uint64_t range = static_cast<std::uint64_t>(column.back()) - static_cast<std::uint64_t>(c.low);
            if (range < 64 * column.size() + 4096) {
                c.dense.assign(static_cast<std::size_t>(range) + 1, 0);
                for (std::size_t u = 0; u < column.size(); ++u)
                    c.dense[static_cast<std::size_t>(column[u] - c.low)] = static_cast<std::uint32_t>(u + 1);
            }
        }
    });
    return codes;
}

inline std::uint32_t code_of(const TreeCodes &c, std::int64_t leaf) {
    if (!c.dense.empty()) {
        if (leaf < c.low) return 0;
        const std::uint64_t at = static_cast<std::uint64_t>(leaf) - static_cast<std::uint64_t>(c.low);
        return at < c.dense.size() ? c.dense[static_cast<std::size_t>(at)] : 0;
    }
    const auto it = std::lower_bound(c.leaves.begin(), c.leaves.end(), leaf);
    return it != c.leaves.end() && *it == leaf ? static_cast<std::uint32_t>(it - c.leaves.begin() + 1) : 0;
}

template <class Code>
[[gnu::always_inline]] inline void count_equal(const Code *__restrict ref, Code v, std::uint8_t *__restrict eq,
                                               std::size_t width) {
    for (std::size_t j = 0; j < width; ++j) eq[j] = static_cast<std::uint8_t>(eq[j] + (ref[j] == v));
}

// (trees - matches) / trees for every count of matches: the distance of a pair is one load.
inline std::vector<double> distance_table(std::size_t trees) {
    std::vector<double> share(trees + 1);
    for (std::size_t c = 0; c <= trees; ++c) share[c] = static_cast<double>(trees - c) / static_cast<double>(trees);
    return share;
}

// The distances of rows [begin, end) against every reference block, from the codes of both.
template <class Code>
[[gnu::always_inline]] inline void hamming_rows(const Code *row_codes, const Code *ref_codes, std::size_t m,
                                                std::size_t trees, std::size_t begin, std::size_t end,
                                                double *out) {
    const std::size_t blocks = (m + kRefBlock - 1) / kRefBlock;
    const std::vector<double> share = distance_table(trees);
    alignas(64) std::uint8_t eq[kRefBlock];
    alignas(64) std::uint32_t total[kRefBlock];
    for (std::size_t b = 0; b < blocks; ++b) {
        const Code *block = ref_codes + b * trees * kRefBlock;
        const std::size_t jb = b * kRefBlock, width = std::min(kRefBlock, m - jb);
        for (std::size_t i = begin; i < end; ++i) {
            const Code *row = row_codes + i * trees;
            std::fill(total, total + kRefBlock, 0u);
            for (std::size_t t0 = 0; t0 < trees; t0 += kByteCount) {
                std::fill(eq, eq + kRefBlock, std::uint8_t{0});
                const std::size_t t1 = std::min(trees, t0 + kByteCount);
                // Whole blocks of comparisons (the block's padding codes are 0 and are never
                // counted: a row's code 0 is skipped), so the loop has no remainder.
                for (std::size_t t = t0; t < t1; ++t)
                    if (row[t] != 0) count_equal<Code>(block + t * kRefBlock, row[t], eq, kRefBlock);
                for (std::size_t j = 0; j < kRefBlock; ++j) total[j] += eq[j];
            }
            double *o = out + i * m + jb;
            for (std::size_t j = 0; j < width; ++j) o[j] = share[total[j]];
        }
    }
}

template <class Code>
void hamming_rows_base(const Code *row_codes, const Code *ref_codes, std::size_t m, std::size_t trees,
                       std::size_t begin, std::size_t end, double *out) {
    hamming_rows(row_codes, ref_codes, m, trees, begin, end, out);
}

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define VANTOR_HAMMING_AVX2 1
// The same comparisons 32 bytes at a time, for processors with AVX2 (chosen at run time).
template <class Code>
__attribute__((target("avx2"))) void hamming_rows_avx2(const Code *row_codes, const Code *ref_codes,
                                                       std::size_t m, std::size_t trees, std::size_t begin,
                                                       std::size_t end, double *out) {
    hamming_rows(row_codes, ref_codes, m, trees, begin, end, out);
}

// Byte codes: a row's match counts against a block's 256 reference rows stay in eight
// registers over the trees (a match subtracts the comparison's all-ones byte, i.e. adds 1),
// flushed to 32-bit totals every 255 trees before a byte counter could wrap.
template <>
__attribute__((target("avx2"))) void hamming_rows_avx2<std::uint8_t>(const std::uint8_t *row_codes,
                                                                     const std::uint8_t *ref_codes, std::size_t m,
                                                                     std::size_t trees, std::size_t begin,
                                                                     std::size_t end, double *out) {
    static_assert(kRefBlock == 8 * 32, "a block's counts are eight registers of 32 bytes");
    const std::size_t blocks = (m + kRefBlock - 1) / kRefBlock;
    const std::vector<double> share = distance_table(trees);
    alignas(32) std::uint8_t eq[kRefBlock];
    alignas(32) std::uint32_t total[kRefBlock];
    for (std::size_t b = 0; b < blocks; ++b) {
        const std::uint8_t *block = ref_codes + b * trees * kRefBlock;
        const std::size_t jb = b * kRefBlock, width = std::min(kRefBlock, m - jb);
        for (std::size_t i = begin; i < end; ++i) {
            const std::uint8_t *row = row_codes + i * trees;
            std::fill(total, total + kRefBlock, 0u);
            for (std::size_t t0 = 0; t0 < trees; t0 += kByteCount) {
                const std::size_t t1 = std::min(trees, t0 + kByteCount);
                __m256i c0 = _mm256_setzero_si256(), c1 = c0, c2 = c0, c3 = c0, c4 = c0, c5 = c0, c6 = c0, c7 = c0;
                for (std::size_t t = t0; t < t1; ++t) {
                    if (row[t] == 0) continue;  // a leaf no reference row reached matches nothing
                    const __m256i v = _mm256_set1_epi8(static_cast<char>(row[t]));
                    const __m256i *r = reinterpret_cast<const __m256i *>(block + t * kRefBlock);
                    c0 = _mm256_sub_epi8(c0, _mm256_cmpeq_epi8(_mm256_loadu_si256(r + 0), v));
                    c1 = _mm256_sub_epi8(c1, _mm256_cmpeq_epi8(_mm256_loadu_si256(r + 1), v));
                    c2 = _mm256_sub_epi8(c2, _mm256_cmpeq_epi8(_mm256_loadu_si256(r + 2), v));
                    c3 = _mm256_sub_epi8(c3, _mm256_cmpeq_epi8(_mm256_loadu_si256(r + 3), v));
                    c4 = _mm256_sub_epi8(c4, _mm256_cmpeq_epi8(_mm256_loadu_si256(r + 4), v));
                    c5 = _mm256_sub_epi8(c5, _mm256_cmpeq_epi8(_mm256_loadu_si256(r + 5), v));
                    c6 = _mm256_sub_epi8(c6, _mm256_cmpeq_epi8(_mm256_loadu_si256(r + 6), v));
                    c7 = _mm256_sub_epi8(c7, _mm256_cmpeq_epi8(_mm256_loadu_si256(r + 7), v));
                }
                __m256i *e = reinterpret_cast<__m256i *>(eq);
                _mm256_store_si256(e + 0, c0);
                _mm256_store_si256(e + 1, c1);
                _mm256_store_si256(e + 2, c2);
                _mm256_store_si256(e + 3, c3);
                _mm256_store_si256(e + 4, c4);
                _mm256_store_si256(e + 5, c5);
                _mm256_store_si256(e + 6, c6);
                _mm256_store_si256(e + 7, c7);
                for (std::size_t j = 0; j < kRefBlock; ++j) total[j] += eq[j];
            }
            double *o = out + i * m + jb;
            for (std::size_t j = 0; j < width; ++j) o[j] = share[total[j]];
        }
    }
}
#endif

template <class Code>
void hamming(const std::int64_t *rows, const std::int64_t *ref, const std::vector<TreeCodes> &codes,
             std::size_t n, std::size_t m, std::size_t trees, std::size_t threads, double *out) {
    // Reference codes block by block, each block tree-major: block b, tree t, column j.
    const std::size_t blocks = (m + kRefBlock - 1) / kRefBlock;
    std::vector<Code> ref_codes(blocks * trees * kRefBlock, 0);
    for (std::size_t j = 0; j < m; ++j) {
        Code *block = ref_codes.data() + (j / kRefBlock) * trees * kRefBlock;
        for (std::size_t t = 0; t < trees; ++t)
            block[t * kRefBlock + j % kRefBlock] = static_cast<Code>(code_of(codes[t], ref[j * trees + t]));
    }
    std::vector<Code> row_codes(n * trees);
    auto body = hamming_rows_base<Code>;
#if defined(VANTOR_HAMMING_AVX2)
    if (vantor::has_avx2()) body = hamming_rows_avx2<Code>;
#endif
    parallel_for(n, threads, [&](std::size_t begin, std::size_t end, std::size_t) {
        for (std::size_t i = begin; i < end; ++i)
            for (std::size_t t = 0; t < trees; ++t)
                row_codes[i * trees + t] = static_cast<Code>(code_of(codes[t], rows[i * trees + t]));
        body(row_codes.data(), ref_codes.data(), m, trees, begin, end, out);
    });
}

nb::ndarray<nb::numpy, double> leaf_hamming(Array<std::int64_t> leaves, Array<std::int64_t> reference,
                                            long n_threads) {
    require_ndim(leaves, 2, "leaves", "(n, trees)");
    const std::size_t n = leaves.shape(0), trees = leaves.shape(1);
    if (reference.ndim() != 2 || reference.shape(1) != trees)
        throw std::invalid_argument("reference_leaves must have shape (m, " + std::to_string(trees) +
                                    "), got " + shape_of(reference));
    const std::size_t m = reference.shape(0);
    double *out = nullptr;
    auto result = vantor::fresh_numpy<double>(n * m, {n, m}, out);
    {
        nb::gil_scoped_release release;
        if (trees > 0) {
            const std::size_t threads = thread_count(n_threads, n);
            const auto codes = tree_codes(reference.data(), m, trees, threads);
            std::size_t most = 0;
            for (const auto &c : codes) most = std::max(most, c.leaves.size());
            if (most <= 0xFF)
                hamming<std::uint8_t>(leaves.data(), reference.data(), codes, n, m, trees, threads, out);
            else if (most <= 0xFFFF)
                hamming<std::uint16_t>(leaves.data(), reference.data(), codes, n, m, trees, threads, out);
            else
                hamming<std::uint32_t>(leaves.data(), reference.data(), codes, n, m, trees, threads, out);
        } else {
            // No trees: scikit-learn's Hamming metric divides 0 by 0.
            std::fill(out, out + n * m, std::numeric_limits<double>::quiet_NaN());
        }
    }
    return result;
}

// ---------------------------------------------------------------------------------------------
// Gain sums along tree paths.

// A node as the walks read it: leaves lead to a sentinel node of value 0 that leads to itself,
// so a walk is the same few branch-free steps at every depth. A forest whose nodes number fewer
// than 2^31 takes 32-bit children and features: 32 bytes a node, two to a cache line, where
// 48 bytes put every other node across two lines and deep trees out of the cache they fit in
// (a walk of 300 trees of depth 10 ran about a tenth faster).
template <typename Index>
struct PackedNode {
    double threshold;
    double gain;
    Index child[2];  // left, right
    Index feature;
    bool missing_right;
};

constexpr std::size_t kWalkBlock = 2048;  // rows per block: their values stay in cache
constexpr std::size_t kWalkGroup = 8;     // rows walked side by side, so their loads overlap
constexpr std::size_t kWalkMinBlock = 256;  // fewest rows a block walks a tree for on several threads
constexpr std::size_t kPackBlock = 1 << 15; // nodes a thread packs at a time

// Adds to out[r], for the rows r0..r1 of X, the node values along each row's path in one tree,
// summed root to leaf, as the sparse path matrix times the values adds them (the sentinel's
// 0 leaves every sum as it is).
// Kept out of line: inlined into the blocks' loop, the compiler laid the walk out 12-15 % slower
// (measured, one thread and four).
template <typename Index>
[[gnu::noinline]] void walk_tree(const PackedNode<Index> *nodes, std::int64_t root, std::int64_t sentinel, const float *X, std::size_t p,
               std::size_t r0, std::size_t r1, std::size_t n_nodes, double *out) {
    static const float no_values[1] = {0.0f};
    for (std::size_t g0 = r0; g0 < r1; g0 += kWalkGroup) {
        const std::size_t width = std::min(kWalkGroup, r1 - g0);
        std::int64_t at[kWalkGroup];
        double sum[kWalkGroup];
        const float *row[kWalkGroup];
        for (std::size_t g = 0; g < width; ++g) {
            at[g] = root;
            sum[g] = 0.0;
            row[g] = p ? X + (g0 + g) * p : no_values;
        }
        for (std::size_t steps = 0; steps <= n_nodes; ++steps) {
            bool finished = true;
            for (std::size_t g = 0; g < width; ++g) {
                const PackedNode<Index> &node = nodes[at[g]];
                sum[g] += node.gain;
                const float v = row[g][node.feature];
                const bool right = std::isnan(v) ? node.missing_right : !(static_cast<double>(v) <= node.threshold);
                at[g] = node.child[right];
                finished = finished && at[g] == sentinel;
            }
            if (finished) break;
        }
        for (std::size_t g = 0; g < width; ++g) out[g0 + g] += sum[g];
    }
}

// The node arrays of a forest as the walks take them (concatenated trees, children as global
// node numbers, -1 at a leaf), checked before a row is walked: every child and root within the
// nodes, every split on a column of X.
void check_forest_nodes(std::size_t p, const Array<std::int64_t> &left, const Array<std::int64_t> &right,
                        const Array<std::int64_t> &feature, const Array<double> &threshold,
                        const Array<std::uint8_t> &missing_left, const Array<std::int64_t> &roots) {
    require_ndim(left, 1, "children_left", "(nodes,)");
    const std::size_t nodes = left.shape(0);
    require_length(right, nodes, "children_right");
    require_length(feature, nodes, "feature");
    require_length(threshold, nodes, "threshold");
    require_length(missing_left, nodes, "missing_go_to_left");
    require_ndim(roots, 1, "roots", "(trees,)");
    const std::int64_t *L = left.data(), *R = right.data(), *F = feature.data(), *root = roots.data();
    const auto in_range = [nodes](std::int64_t v) { return v >= 0 && static_cast<std::size_t>(v) < nodes; };
    for (std::size_t t = 0; t < nodes; ++t) {
        if (L[t] == -1) continue;
        if (!in_range(L[t]) || !in_range(R[t]))
            throw std::invalid_argument("node " + std::to_string(t) + " has a child outside 0.." +
                                        std::to_string(nodes - 1));
        if (F[t] < 0 || static_cast<std::size_t>(F[t]) >= p)
            throw std::invalid_argument("node " + std::to_string(t) + " splits on feature " +
                                        std::to_string(F[t]) + ", X has " + std::to_string(p));
    }
    for (std::size_t b = 0; b < roots.shape(0); ++b)
        if (!in_range(root[b]))
            throw std::invalid_argument("root of tree " + std::to_string(b) + " is outside the nodes");
}

// Rows per block of a walk of n rows on `threads` threads. Blocks are taken in turn: on several
// threads they are made small enough for each thread to take about four, so that a thread the
// system slows down, or the last short block, leaves the others little to wait for.
std::size_t walk_block_rows(std::size_t n, std::size_t threads) {
    if (threads <= 1) return kWalkBlock;
    const std::size_t even = (n + 4 * threads - 1) / (4 * threads);
    return std::min(kWalkBlock, std::max(kWalkMinBlock, (even + kWalkGroup - 1) / kWalkGroup * kWalkGroup));
}

nb::ndarray<nb::numpy, double> path_sums(Array<float> X, Array<std::int64_t> left,
                                         Array<std::int64_t> right, Array<std::int64_t> feature,
                                         Array<double> threshold, Array<std::uint8_t> missing_left,
                                         Array<double> value, Array<std::int64_t> roots, long n_threads) {
    require_ndim(X, 2, "X", "(n, features)");
    const std::size_t n = X.shape(0), p = X.shape(1), nodes = left.ndim() == 1 ? left.shape(0) : 0;
    check_forest_nodes(p, left, right, feature, threshold, missing_left, roots);
    require_length(value, nodes, "value");
    const std::size_t trees = roots.shape(0);
    const std::int64_t *L = left.data(), *R = right.data(), *F = feature.data(), *root = roots.data();

    std::vector<double> out(n, 0.0);
    {
        nb::gil_scoped_release release;
        const auto walk = [&](auto index) {
            using Index = decltype(index);
            using Node = PackedNode<Index>;
            const auto sentinel = static_cast<Index>(nodes);
            // Packed by the threads that walk them, into memory not cleared first: a forest of
            // hundreds of deep trees takes tens of megabytes, whose first touch costs as much as
            // the packing.
            const std::unique_ptr<Node[]> packed(new Node[nodes + 1]);
            vantor::parallel_blocks(nodes, kPackBlock, thread_count(n_threads, 1 + nodes / kPackBlock),
                                    [&](std::size_t begin, std::size_t end) {
                for (std::size_t t = begin; t < end; ++t) {
                    const bool leaf = L[t] == -1;
                    packed[t] = Node{threshold.data()[t], value.data()[t],
                                     {leaf ? sentinel : static_cast<Index>(L[t]), leaf ? sentinel : static_cast<Index>(R[t])},
                                     leaf ? Index{0} : static_cast<Index>(F[t]), missing_left.data()[t] == 0};
                }
            });
            packed[nodes] = Node{0.0, 0.0, {sentinel, sentinel}, 0, false};
            const std::vector<std::int64_t> starts(root, root + trees);
            // A row adds its trees in forest order whichever block holds it, so the sums do not
            // depend on the split.
            const std::size_t threads = thread_count(n_threads, (n + kWalkGroup - 1) / kWalkGroup);
            vantor::parallel_blocks(n, walk_block_rows(n, threads), threads, [&](std::size_t r0, std::size_t r1) {
                // Tree after tree over the block: a tree stays in cache.
                for (std::size_t b = 0; b < trees; ++b)
                    walk_tree(packed.get(), starts[b], sentinel, X.data(), p, r0, r1, nodes, out.data());
            });
        };
        // The sentinel, numbered `nodes`, is a node too.
        if (nodes < static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max()))
            walk(std::int32_t{});
        else
            walk(std::int64_t{});
    }
    return vantor::to_numpy(std::move(out), {n});
}

// ---------------------------------------------------------------------------------------------
// Leaves of rows.

// A node as the leaf walk reads it: a leaf leads to itself, so a walk has ended when no row of
// its group moved.
struct LeafNode {
    double threshold;
    std::int64_t child[2];  // left, right
    std::int32_t feature;
    bool missing_right;
};

// Writes out[r * trees] (the column of one tree), for the rows r0..r1 of X, the node each row
// reaches in the tree of `root`, numbered from its root: the comparisons of scikit-learn's own
// walk (a float32 value against the double threshold, a missing value where the node sends it).
[[gnu::noinline]] void leaf_walk(const LeafNode *nodes, std::int64_t root, std::size_t tree_nodes, const float *X,
                                 std::size_t p, std::size_t r0, std::size_t r1, std::size_t trees,
                                 std::int64_t *out) {
    static const float no_values[1] = {0.0f};
    for (std::size_t g0 = r0; g0 < r1; g0 += kWalkGroup) {
        const std::size_t width = std::min(kWalkGroup, r1 - g0);
        std::int64_t at[kWalkGroup];
        const float *row[kWalkGroup];
        for (std::size_t g = 0; g < width; ++g) {
            at[g] = root;
            row[g] = p ? X + (g0 + g) * p : no_values;
        }
        for (std::size_t steps = 0; steps < tree_nodes; ++steps) {
            bool finished = true;
            for (std::size_t g = 0; g < width; ++g) {
                const LeafNode &node = nodes[at[g]];
                const float v = row[g][node.feature];
                const bool right = std::isnan(v) ? node.missing_right : !(static_cast<double>(v) <= node.threshold);
                const std::int64_t next = node.child[right];
                finished = finished && next == at[g];
                at[g] = next;
            }
            if (finished) break;
        }
        for (std::size_t g = 0; g < width; ++g) out[(g0 + g) * trees] = at[g] - root;
    }
}

nb::ndarray<nb::numpy, std::int64_t> forest_leaves(Array<float> X, Array<std::int64_t> left,
                                                   Array<std::int64_t> right, Array<std::int64_t> feature,
                                                   Array<double> threshold, Array<std::uint8_t> missing_left,
                                                   Array<std::int64_t> roots, long n_threads) {
    require_ndim(X, 2, "X", "(n, features)");
    const std::size_t n = X.shape(0), p = X.shape(1), nodes = left.ndim() == 1 ? left.shape(0) : 0;
    check_forest_nodes(p, left, right, feature, threshold, missing_left, roots);
    const std::size_t trees = roots.shape(0);
    const std::int64_t *L = left.data(), *R = right.data(), *F = feature.data(), *root = roots.data();
    // A tree's nodes run from its root to the next root (or the end): its walk takes at most
    // that many steps.
    std::vector<std::int64_t> sorted_roots(root, root + trees);
    std::sort(sorted_roots.begin(), sorted_roots.end());
    std::vector<std::size_t> sizes(trees);
    for (std::size_t b = 0; b < trees; ++b) {
        const auto after = std::upper_bound(sorted_roots.begin(), sorted_roots.end(), root[b]);
        const std::int64_t end = after == sorted_roots.end() ? static_cast<std::int64_t>(nodes) : *after;
        sizes[b] = static_cast<std::size_t>(end - root[b]);
    }
    std::int64_t *leaves = nullptr;
    auto result = vantor::fresh_numpy<std::int64_t>(n * trees, {n, trees}, leaves);
    {
        nb::gil_scoped_release release;
        const std::unique_ptr<LeafNode[]> packed(new LeafNode[nodes > 0 ? nodes : 1]);
        vantor::parallel_blocks(nodes, kPackBlock, thread_count(n_threads, 1 + nodes / kPackBlock),
                                [&](std::size_t begin, std::size_t end) {
            for (std::size_t t = begin; t < end; ++t) {
                const bool leaf = L[t] == -1;
                const std::int64_t self = static_cast<std::int64_t>(t);
                packed[t] = LeafNode{threshold.data()[t], {leaf ? self : L[t], leaf ? self : R[t]},
                                     static_cast<std::int32_t>(leaf ? 0 : F[t]), missing_left.data()[t] == 0};
            }
        });
        // Each row's leaves are found by one thread, whichever block holds it: the same ids at
        // every count.
        const std::size_t threads = thread_count(n_threads, (n + kWalkGroup - 1) / kWalkGroup);
        vantor::parallel_blocks(n, walk_block_rows(n, threads), threads, [&](std::size_t r0, std::size_t r1) {
            for (std::size_t b = 0; b < trees; ++b)
                leaf_walk(packed.get(), root[b], sizes[b], X.data(), p, r0, r1, trees, leaves + b);
        });
    }
    return result;
}

// ---------------------------------------------------------------------------------------------
// Leaf shares and rarity.

// Checks that every leaf id of tree t lies within that tree's nodes.
void check_leaves(const Array<std::int64_t> &leaves, const Array<std::int64_t> &offsets, const char *name) {
    require_ndim(leaves, 2, name, "(n, trees)");
    const std::size_t n = leaves.shape(0), trees = leaves.shape(1);
    require_length(offsets, trees + 1, "offsets");
    const std::int64_t *off = offsets.data(), *ids = leaves.data();
    for (std::size_t t = 0; t < trees; ++t)
        if (off[t] < 0 || off[t + 1] < off[t])
            throw std::invalid_argument("offsets must be non-negative and non-decreasing");
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t t = 0; t < trees; ++t) {
            const std::int64_t v = ids[i * trees + t];
            if (v < 0 || v >= off[t + 1] - off[t])
                throw std::invalid_argument(std::string(name) + " holds leaf " + std::to_string(v) +
                                            " outside the " + std::to_string(off[t + 1] - off[t]) +
                                            " nodes of tree " + std::to_string(t));
        }
}

// The shapes and offsets check_leaves reads, and the node count of every tree. The leaf ids
// themselves are checked by the kernels a block of rows at a time, before the block is used; a
// kernel that met an id outside its tree stops and calls check_leaves, which names the first,
// before it returns anything. A tree without nodes holds no leaf: it is refused here.
std::vector<std::uint64_t> tree_sizes(const Array<std::int64_t> &leaves, const Array<std::int64_t> &offsets) {
    require_ndim(leaves, 2, "leaves", "(n, trees)");
    const std::size_t n = leaves.shape(0), trees = leaves.shape(1);
    require_length(offsets, trees + 1, "offsets");
    const std::int64_t *off = offsets.data();
    std::vector<std::uint64_t> size(trees);
    for (std::size_t t = 0; t < trees; ++t) {
        if (off[t] < 0 || off[t + 1] < off[t])
            throw std::invalid_argument("offsets must be non-negative and non-decreasing");
        size[t] = static_cast<std::uint64_t>(off[t + 1] - off[t]);
        if (size[t] == 0 && n > 0) check_leaves(leaves, offsets, "leaves");
    }
    return size;
}

// Both kernels read the leaves in blocks of rows. A block is checked first as a whole (every id
// within its tree, eight at a time where AVX-512 is there, four with AVX2), which also brings it
// into cache, while the block two on is prefetched into the second-level cache (the next block,
// prefetched into every level, measured 7% slower); then its trees are taken eight at a time, row
// after row, so that those trees' counts or costs stay in the first-level cache (all trees'
// tables would not), and two increments of one tree's table lie eight apart. With AVX-512, where
// tables a power of two apart take at most twice the nodes, an id is read into its tree's table
// masked to that power of two, always within the tables, and checked as it is used instead
// (count_leaves_wide, rarity_rows_avx512): one pass over each block.
constexpr std::size_t kLeafGroup = 8;               // trees taken together over a block's rows
constexpr std::size_t kLeafBlockBytes = 96 << 10;   // leaf ids of a block
constexpr std::size_t kLineBytes = 64;

std::size_t leaf_block_rows(std::size_t trees) {
    const std::size_t rows = kLeafBlockBytes / (sizeof(std::int64_t) * std::max<std::size_t>(trees, 1));
    return std::clamp<std::size_t>(rows / kLeafGroup * kLeafGroup, kLeafGroup, 4096);
}

// The trees' node counts, and for the vector check the same with the sign bit flipped (an
// unsigned comparison made with the signed compare of AVX2), repeated over four rows so that a
// block of whole rows is read as one run of ids, four at a time, whatever the number of trees.
struct LeafBounds {
    std::vector<std::uint64_t> size;
    std::vector<std::int64_t> flipped;
    std::vector<std::uint64_t> repeated;  // the counts over eight rows, for the check of eight ids at a time
    explicit LeafBounds(std::vector<std::uint64_t> s)
        : size(std::move(s)), flipped(4 * size.size()), repeated(8 * size.size()) {
        for (std::size_t k = 0; k < repeated.size(); ++k) repeated[k] = size[k % size.size()];
        for (std::size_t k = 0; k < flipped.size(); ++k)
            flipped[k] = static_cast<std::int64_t>(size[k % size.size()] ^ (std::uint64_t{1} << 63));
    }
};

using LeafCheck = bool (*)(const std::int64_t *, std::size_t, std::size_t, const LeafBounds &);

// Whether every id of `rows` whole rows lies within its tree.
bool leaves_fit_base(const std::int64_t *ids, std::size_t rows, std::size_t trees, const LeafBounds &b) {
    bool fits = true;
    for (std::size_t r = 0; r < rows; ++r)
        for (std::size_t t = 0; t < trees; ++t) fits &= static_cast<std::uint64_t>(ids[r * trees + t]) < b.size[t];
    return fits;
}

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define VANTOR_LEAF_CHECK_AVX2 1
__attribute__((target("avx2"))) bool leaves_fit_avx2(const std::int64_t *ids, std::size_t rows, std::size_t trees,
                                                     const LeafBounds &b) {
    const __m256i sign = _mm256_set1_epi64x(std::numeric_limits<std::int64_t>::min());
    __m256i inside = _mm256_set1_epi64x(-1);
    const std::size_t count = rows * trees, quads = count / 4 * 4, period = b.flipped.size();
    std::size_t p = 0;
    for (std::size_t j = 0; p < quads; p += 4) {  // j: position of ids[p] in the repeated bounds
        const __m256i v = _mm256_xor_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i *>(ids + p)), sign);
        const __m256i n = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(b.flipped.data() + j));
        inside = _mm256_and_si256(inside, _mm256_cmpgt_epi64(n, v));
        j += 4;
        if (j == period) j = 0;
    }
    bool fits = true;
    for (; p < count; ++p) fits &= static_cast<std::uint64_t>(ids[p]) < b.size[p % trees];
    return fits && _mm256_movemask_pd(_mm256_castsi256_pd(inside)) == 0xF;
}
#endif

#if defined(VANTOR_LEAF_CHECK_AVX2)
// The same check eight ids at a time for processors with AVX-512 (chosen at run time), whose
// unsigned comparison takes the node counts as they are.
__attribute__((target("avx512f"))) bool leaves_fit_avx512(const std::int64_t *ids, std::size_t rows,
                                                          std::size_t trees, const LeafBounds &b) {
    const std::size_t count = rows * trees, octets = count / 8 * 8, period = b.repeated.size();
    __mmask8 inside = 0xFF;
    std::size_t p = 0;
    for (std::size_t j = 0; p < octets; p += 8) {  // j: position of ids[p] in the repeated bounds
        const __m512i v = _mm512_loadu_si512(ids + p);
        inside &= _mm512_cmplt_epu64_mask(v, _mm512_loadu_si512(b.repeated.data() + j));
        j += 8;
        if (j == period) j = 0;
    }
    bool fits = inside == 0xFF;
    for (; p < count; ++p) fits &= static_cast<std::uint64_t>(ids[p]) < b.size[p % trees];
    return fits;
}
#endif

LeafCheck leaf_check() {
#if defined(VANTOR_LEAF_CHECK_AVX2)
    if (vantor::has_avx512f()) return leaves_fit_avx512;
    if (vantor::has_avx2()) return leaves_fit_avx2;
#endif
    return leaves_fit_base;
}

// Prefetches leaf ids a cache line at a time while a block is worked on: into the second-level
// cache (Locality 1 or 2), or into every level (3).
template <int Locality = 1>
struct Prefetcher {
    const char *next, *end;
    void step() {
        if (next < end) {
            __builtin_prefetch(next, 0, Locality);
            next += kLineBytes;
        }
    }
};

// Slot of leaf `v` among all trees' nodes, clearing `fits` when v lies outside its tree (then
// slot 0, which exists: a tree without nodes was refused). Fewer trees than a group take their
// rows one by one, each id checked so as it is read: no group of tables forms.
inline std::size_t node_slot(std::int64_t v, std::int64_t first, std::uint64_t size, bool &fits) {
    const bool inside = static_cast<std::uint64_t>(v) < size;
    fits &= inside;
    return inside ? static_cast<std::size_t>(first + v) : 0;
}

// Counts the leaves of rows [0, n) into `counts` (all trees' nodes); false, with the counts
// unfinished or wrong, where an id lies outside its tree.
template <class Count>
bool count_leaves(const std::int64_t *ids, std::size_t n, std::size_t trees, const std::int64_t *off,
                  const LeafBounds &bounds, Count *counts) {
    if (trees < kLeafGroup) {
        bool fits = true;
        for (std::size_t i = 0; i < n; ++i)
            for (std::size_t t = 0; t < trees; ++t) ++counts[node_slot(ids[i * trees + t], off[t], bounds.size[t], fits)];
        return fits;
    }
    const LeafCheck fit = leaf_check();
    const std::size_t block_rows = leaf_block_rows(trees), grouped = trees / kLeafGroup * kLeafGroup;
    const char *all_end = reinterpret_cast<const char *>(ids + n * trees);
    for (std::size_t i = 0; i < n; i += block_rows) {
        const std::size_t rows = std::min(block_rows, n - i);
        const std::int64_t *block = ids + i * trees;
        if (!fit(block, rows, trees, bounds)) return false;
        Prefetcher<> ahead{reinterpret_cast<const char *>(ids + std::min(i + 2 * rows, n) * trees), all_end};
        for (std::size_t g = 0; g < grouped; g += kLeafGroup) {
            Count *table[kLeafGroup];
            for (std::size_t k = 0; k < kLeafGroup; ++k) table[k] = counts + off[g + k];
            for (std::size_t r = 0; r < rows; ++r) {
                const std::int64_t *row = block + r * trees + g;
                for (std::size_t k = 0; k < kLeafGroup; ++k) ++table[k][row[k]];
                ahead.step();  // eight ids a row here, eight ids a line
            }
        }
        for (std::size_t r = 0; r < rows; ++r)
            for (std::size_t t = grouped; t < trees; ++t) ++counts[off[t] + block[r * trees + t]];
    }
    return true;
}

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define VANTOR_WIDE_TABLES_AVX512 1
// The width of the trees' tables laid a power of two apart, at or above every tree's node count,
// for the paths that read or count at a table + (id & (width - 1)): within the tables whatever
// the id, so the ids need no check before they are used and are checked as they are; 0 where the
// padded tables would take more than twice the nodes.
std::size_t wide_tables(const std::int64_t *off, std::size_t trees) {
    std::size_t most = 1;
    for (std::size_t t = 0; t < trees; ++t) most = std::max(most, static_cast<std::size_t>(off[t + 1] - off[t]));
    std::size_t width = 1;
    while (width < most) width <<= 1;
    return trees * width > 2 * static_cast<std::size_t>(off[trees]) ? 0 : width;
}

// count_leaves into tables `width` apart for processors with AVX-512 (chosen at run time), in one
// pass over each block: a row's eight ids of a group are checked against their trees' node
// counts with one comparison as they are counted, where the other paths check a block first, a
// pass of its own (on 250,000 x 100 ids, 23 ms with it and 20 ms in one pass, on one thread).
template <class Count>
__attribute__((target("avx512f"))) bool count_leaves_wide(const std::int64_t *ids, std::size_t n, std::size_t trees,
                                                          const LeafBounds &bounds, std::size_t width,
                                                          Count *counts) {
    const std::size_t block_rows = leaf_block_rows(trees), grouped = trees / kLeafGroup * kLeafGroup;
    const std::uint64_t mask = width - 1, *size = bounds.size.data();
    const char *all_end = reinterpret_cast<const char *>(ids + n * trees);
    __mmask8 inside = 0xFF;
    bool fits = true;
    for (std::size_t i = 0; i < n; i += block_rows) {
        const std::size_t rows = std::min(block_rows, n - i);
        const std::int64_t *block = ids + i * trees;
        Prefetcher<> ahead{reinterpret_cast<const char *>(ids + std::min(i + 1 * rows, n) * trees), all_end};
        for (std::size_t g = 0; g < grouped; g += kLeafGroup) {
            const __m512i sizes = _mm512_loadu_si512(size + g);
            Count *table[kLeafGroup];
            for (std::size_t k = 0; k < kLeafGroup; ++k) table[k] = counts + (g + k) * width;
            for (std::size_t r = 0; r < rows; ++r) {
                const std::int64_t *row = block + r * trees + g;
                inside &= _mm512_cmplt_epu64_mask(_mm512_loadu_si512(row), sizes);
                for (std::size_t k = 0; k < kLeafGroup; ++k) ++table[k][static_cast<std::uint64_t>(row[k]) & mask];
                ahead.step();  // eight ids a row here, eight ids a line
            }
        }
        for (std::size_t r = 0; r < rows; ++r)
            for (std::size_t t = grouped; t < trees; ++t) {
                const std::uint64_t v = static_cast<std::uint64_t>(block[r * trees + t]);
                fits &= v < size[t];
                ++counts[t * width + (v & mask)];
            }
    }
    return fits && inside == 0xFF;
}

constexpr std::size_t kRowCountBytes = 32 << 10;  // 16-bit tables of every tree, within the first-level cache
constexpr std::size_t kRowCountRows = 65535;      // rows counted before a 16-bit count could overflow
constexpr std::size_t kRowIdsAhead = 4096;        // bytes of ids prefetched ahead of the row counted

// count_leaves_wide where every tree's table, in 16-bit counts `width` apart, fits in the
// first-level cache together: the rows are read once in their own order, each id counted into
// its tree's table as it comes (two increments of one table lie a row apart), the ids
// kRowIdsAhead bytes on prefetched, and the 16-bit counts added to `counts` every kRowCountRows
// rows, before any could overflow. The blocks of count_leaves_wide, read eight trees at a time,
// keep eight trees' tables in cache where all would not; here all do, and one stream of ids,
// prefetched, keeps the memory busy while the counts are made (on 250,000 x 100 ids on one
// thread, 19.9-21.6 ms in blocks and 16.9-18.0 ms in rows, beside 14.4-16.2 ms for NumPy's max
// of the ids). Prefetched 2 KiB and 8 KiB ahead, the rows measured slower than 4 KiB ahead.
// `Width`, where not 0, is `width` known to the compiler: the eight tables of a group are then
// reached at fixed displacements from the first, two instructions fewer an id.
template <std::size_t Width, class Count>
__attribute__((target("avx512f"))) bool count_leaves_rows(const std::int64_t *ids, std::size_t n, std::size_t trees,
                                                          const LeafBounds &bounds, std::size_t any_width,
                                                          Count *counts) {
    const std::size_t width = Width != 0 ? Width : any_width;
    const std::size_t grouped = trees / kLeafGroup * kLeafGroup;
    const std::uint64_t mask = width - 1, *size = bounds.size.data();
    const char *all_end = reinterpret_cast<const char *>(ids + n * trees);
    std::vector<std::uint16_t> part(trees * width, 0);
    __mmask8 inside = 0xFF;
    bool fits = true;
    for (std::size_t i = 0; i < n; i += kRowCountRows) {
        const std::size_t end = std::min(n, i + kRowCountRows);
        for (std::size_t r = i; r < end; ++r) {
            const std::int64_t *row = ids + r * trees;
            for (std::size_t g = 0; g < grouped; g += kLeafGroup) {
                const char *ahead = reinterpret_cast<const char *>(row + g) + kRowIdsAhead;
                if (ahead < all_end) _mm_prefetch(ahead, _MM_HINT_T0);
                inside &= _mm512_cmplt_epu64_mask(_mm512_loadu_si512(row + g), _mm512_loadu_si512(size + g));
                std::uint16_t *table = part.data() + g * width;
                for (std::size_t k = 0; k < kLeafGroup; ++k)
                    ++table[k * width + (static_cast<std::uint64_t>(row[g + k]) & mask)];
            }
            for (std::size_t t = grouped; t < trees; ++t) {
                const std::uint64_t v = static_cast<std::uint64_t>(row[t]);
                fits &= v < size[t];
                ++part[t * width + (v & mask)];
            }
        }
        for (std::size_t j = 0; j < part.size(); ++j) {
            counts[j] += part[j];
            part[j] = 0;
        }
    }
    return fits && inside == 0xFF;
}
#endif

template <class Count>
bool leaf_shares_into(const std::int64_t *ids, std::size_t n, std::size_t trees, const std::int64_t *off,
                      const LeafBounds &bounds, std::vector<double> &shares) {
    const double denom = static_cast<double>(n);
#if defined(VANTOR_WIDE_TABLES_AVX512)
    const std::size_t width = trees >= kLeafGroup && vantor::has_avx512f() ? wide_tables(off, trees) : 0;
    if (width != 0) {
        std::vector<Count> counts(trees * width, 0);
        bool fits;
        if (trees * width * sizeof(std::uint16_t) > kRowCountBytes)
            fits = count_leaves_wide(ids, n, trees, bounds, width, counts.data());
        else if (width == 64)
            fits = count_leaves_rows<64>(ids, n, trees, bounds, width, counts.data());
        else if (width == 128)
            fits = count_leaves_rows<128>(ids, n, trees, bounds, width, counts.data());
        else
            fits = count_leaves_rows<0>(ids, n, trees, bounds, width, counts.data());
        if (!fits) return false;
        for (std::size_t t = 0; t < trees; ++t)
            for (std::int64_t j = 0; j < off[t + 1] - off[t]; ++j) {
                const Count c = counts[t * width + static_cast<std::size_t>(j)];
                if (c) shares[static_cast<std::size_t>(off[t] + j)] = static_cast<double>(c) / denom;
            }
        return true;
    }
#endif
    std::vector<Count> counts(shares.size(), 0);
    if (!count_leaves(ids, n, trees, off, bounds, counts.data())) return false;
    for (std::size_t j = 0; j < counts.size(); ++j)
        if (counts[j]) shares[j] = static_cast<double>(counts[j]) / denom;
    return true;
}

nb::ndarray<nb::numpy, double> leaf_shares(Array<std::int64_t> leaves, Array<std::int64_t> offsets) {
    const LeafBounds bounds(tree_sizes(leaves, offsets));
    const std::size_t n = leaves.shape(0), trees = leaves.shape(1);
    const std::int64_t *off = offsets.data(), *ids = leaves.data();
    const std::size_t total = static_cast<std::size_t>(off[trees]);
    std::vector<double> shares(total, 0.0);
    bool fits = true;
    {
        nb::gil_scoped_release release;
        // A count never exceeds the rows: 32-bit counts where they fit halve the tables.
        fits = n <= std::numeric_limits<std::uint32_t>::max()
                   ? leaf_shares_into<std::uint32_t>(ids, n, trees, off, bounds, shares)
                   : leaf_shares_into<std::uint64_t>(ids, n, trees, off, bounds, shares);
    }
    if (!fits) check_leaves(leaves, offsets, "leaves");
    return vantor::to_numpy(std::move(shares), {total});
}

constexpr std::size_t kRarityRows = 8;  // rows summed side by side: each sum waits on its own additions only

// Adds to total[0, 8) (zeros before the first trees: First) the costs of `count` trees (table[k]
// is tree k's costs, count <= 8) for eight rows `stride` ids apart, each row's in tree order;
// after the last trees (Last) stores the sums divided by `denom`.
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
// Scalar SSE2 additions, so that the eight sums stay in registers: left to itself the compiler
// packs them into vectors filled a lane at a time, which ran at a third of the speed.
template <bool First, bool Last>
inline void add_group_costs(const std::int64_t *row, std::size_t stride, const double *const *table,
                            std::size_t count, double denom, double *total) {
    __m128d sum[kRarityRows];
    for (std::size_t q = 0; q < kRarityRows; ++q) sum[q] = First ? _mm_setzero_pd() : _mm_load_sd(total + q);
    for (std::size_t k = 0; k < count; ++k)
        for (std::size_t q = 0; q < kRarityRows; ++q)
            sum[q] = _mm_add_sd(sum[q], _mm_load_sd(table[k] + row[q * stride + k]));
    const __m128d d = _mm_set_sd(denom);
    for (std::size_t q = 0; q < kRarityRows; ++q) _mm_store_sd(total + q, Last ? _mm_div_sd(sum[q], d) : sum[q]);
}
#else
template <bool First, bool Last>
inline void add_group_costs(const std::int64_t *row, std::size_t stride, const double *const *table,
                            std::size_t count, double denom, double *total) {
    double s[kRarityRows];
    for (std::size_t q = 0; q < kRarityRows; ++q) s[q] = First ? 0.0 : total[q];
    for (std::size_t k = 0; k < count; ++k)
        for (std::size_t q = 0; q < kRarityRows; ++q) s[q] += table[k][row[q * stride + k]];
    for (std::size_t q = 0; q < kRarityRows; ++q) total[q] = Last ? s[q] / denom : s[q];
}
#endif

// Fewer trees than a group: rows four at a time, each id checked as it is read.
bool rarity_rows_few(const std::int64_t *ids, std::size_t begin, std::size_t end, std::size_t trees,
                     const std::int64_t *off, const LeafBounds &bounds, const double *cost, double denom,
                     double *out) {
    constexpr std::size_t kRows = 4;
    const std::uint64_t *size = bounds.size.data();
    bool ok = true;
    std::size_t i = begin;
    for (; i + kRows <= end; i += kRows) {
        double total[kRows] = {};
        const std::int64_t *row = ids + i * trees;
        for (std::size_t t = 0; t < trees; ++t)
            for (std::size_t r = 0; r < kRows; ++r) total[r] += cost[node_slot(row[r * trees + t], off[t], size[t], ok)];
        for (std::size_t r = 0; r < kRows; ++r) out[i + r] = total[r] / denom;
    }
    for (; i < end; ++i) {
        double total = 0.0;
        for (std::size_t t = 0; t < trees; ++t) total += cost[node_slot(ids[i * trees + t], off[t], size[t], ok)];
        out[i] = total / denom;
    }
    return ok;
}

// out[i] for rows [begin, end): the row's costs added in tree order, divided by `denom`; false,
// with the rows unfinished, where an id lies outside its tree.
bool rarity_rows(const std::int64_t *ids, std::size_t begin, std::size_t end, std::size_t trees,
                 const std::int64_t *off, const LeafBounds &bounds, const double *cost, double denom,
                 double *out) {
    if (trees < kLeafGroup) return rarity_rows_few(ids, begin, end, trees, off, bounds, cost, denom, out);
    const LeafCheck fit = leaf_check();
    const std::size_t block_rows = leaf_block_rows(trees);
    const char *rows_end = reinterpret_cast<const char *>(ids + end * trees);
    for (std::size_t i = begin; i < end; i += block_rows) {
        const std::size_t rows = std::min(block_rows, end - i);
        const std::int64_t *block = ids + i * trees;
        if (!fit(block, rows, trees, bounds)) return false;
        Prefetcher<> ahead{reinterpret_cast<const char *>(ids + std::min(i + 2 * rows, end) * trees), rows_end};
        double *total = out + i;
        // The groups of eight trees, then the trees left over, each over the block's rows; the
        // last trees' sums are divided as they are stored.
        for (std::size_t g = 0; g < trees; g += kLeafGroup) {
            const std::size_t count = std::min(kLeafGroup, trees - g);
            const bool last = g + count == trees;
            const double *table[kLeafGroup];
            for (std::size_t k = 0; k < count; ++k) table[k] = cost + off[g + k];
            std::size_t r = 0;
            for (; r + kRarityRows <= rows; r += kRarityRows) {
                const std::int64_t *row = block + r * trees + g;
                if (g == 0 && last)
                    add_group_costs<true, true>(row, trees, table, count, denom, total + r);
                else if (g == 0)
                    add_group_costs<true, false>(row, trees, table, kLeafGroup, denom, total + r);
                else if (last)
                    add_group_costs<false, true>(row, trees, table, count, denom, total + r);
                else
                    add_group_costs<false, false>(row, trees, table, kLeafGroup, denom, total + r);
                if (count == kLeafGroup)
                    for (std::size_t k = 0; k < kLeafGroup; ++k) ahead.step();  // 64 ids here, eight lines
            }
            for (; r < rows; ++r) {
                const std::int64_t *row = block + r * trees + g;
                double sum = g == 0 ? 0.0 : total[r];
                for (std::size_t k = 0; k < count; ++k) sum += table[k][row[k]];
                total[r] = last ? sum / denom : sum;
            }
        }
    }
    return true;
}

#if defined(VANTOR_WIDE_TABLES_AVX512)
#define VANTOR_RARITY_AVX512 1
// The costs of the trees in tables `width` apart (wide_tables).
struct WideCosts {
    std::size_t width = 0;
    std::vector<double> cost;
};

// The padded costs where they take at most twice the nodes' (else width 0 and no costs).
WideCosts wide_costs(const std::int64_t *off, std::size_t trees, const double *shares, double eps) {
    WideCosts wide;
    const std::size_t width = wide_tables(off, trees);
    if (width == 0) return wide;
    wide.width = width;
    wide.cost.assign(trees * width, 0.0);
    for (std::size_t t = 0; t < trees; ++t)
        for (std::int64_t j = 0; j < off[t + 1] - off[t]; ++j) {
            const double share = shares[off[t] + j];
            wide.cost[t * width + static_cast<std::size_t>(j)] = -std::log(share > eps ? share : eps);
        }
    return wide;
}

// add_group_costs on the padded costs for processors with AVX-512 (chosen at run time), the ids
// of the `lanes` trees of each of the eight rows checked against their trees' node counts
// (`sizes`, 1 in the lanes past them, where the ids read as 0) with one comparison as the group
// reads them, `inside` cleared where one lies outside: the comparison is made under the mask
// `inside` itself, which keeps the check in a mask register (combined with the lanes past the
// trees set, the compiler took each row's result out to a general register, three instructions
// more a row).
template <bool First, bool Last>
__attribute__((target("avx512f"))) inline void add_group_costs_checked(
    const std::int64_t *row, std::size_t stride, const double *const *table, std::size_t count, std::uint64_t mask,
    __mmask8 lanes, __m512i sizes, double denom, double *total, __mmask8 &inside) {
    for (std::size_t q = 0; q < kRarityRows; ++q)
        inside = _mm512_mask_cmplt_epu64_mask(inside, _mm512_maskz_loadu_epi64(lanes, row + q * stride), sizes);
    __m128d sum[kRarityRows];
    for (std::size_t q = 0; q < kRarityRows; ++q) sum[q] = First ? _mm_setzero_pd() : _mm_load_sd(total + q);
    for (std::size_t k = 0; k < count; ++k)
        for (std::size_t q = 0; q < kRarityRows; ++q)
            sum[q] = _mm_add_sd(sum[q], _mm_load_sd(table[k] + (static_cast<std::uint64_t>(row[q * stride + k]) & mask)));
    const __m128d d = _mm_set_sd(denom);
    for (std::size_t q = 0; q < kRarityRows; ++q) _mm_store_sd(total + q, Last ? _mm_div_sd(sum[q], d) : sum[q]);
}

// rarity_rows on the padded costs for processors with AVX-512, in one pass over each block: no
// check before it (a pass of its own, as in count_leaves_wide), the same additions in the same
// order. The next block is prefetched into the second-level cache with the hint that names it
// (Locality 2): on 250,000 x 100 ids on one thread, in three rounds of the benchmark alternating
// the two, 19.2-19.7 ms so and 20.9-21.6 ms into every level, whose first-level copies a block
// of 96 KiB only evicts before they are read (an earlier measure, against the hint of Locality
// 1, had found every level faster).
__attribute__((target("avx512f"))) bool rarity_rows_avx512(const std::int64_t *ids, std::size_t begin,
                                                           std::size_t end, std::size_t trees,
                                                           const LeafBounds &bounds, const WideCosts &wide,
                                                           double denom, double *out) {
    const std::size_t block_rows = leaf_block_rows(trees);
    const std::uint64_t mask = wide.width - 1;
    const std::uint64_t *size = bounds.size.data();
    const char *rows_end = reinterpret_cast<const char *>(ids + end * trees);
    __mmask8 inside = 0xFF;
    bool fits = true;
    for (std::size_t i = begin; i < end; i += block_rows) {
        const std::size_t rows = std::min(block_rows, end - i);
        const std::int64_t *block = ids + i * trees;
        Prefetcher<2> ahead{reinterpret_cast<const char *>(ids + std::min(i + 1 * rows, end) * trees), rows_end};
        double *total = out + i;
        for (std::size_t g = 0; g < trees; g += kLeafGroup) {
            const std::size_t count = std::min(kLeafGroup, trees - g);
            const bool last = g + count == trees;
            const __mmask8 lanes = static_cast<__mmask8>((1u << count) - 1);
            const __m512i sizes = _mm512_mask_loadu_epi64(_mm512_set1_epi64(1), lanes, size + g);
            const double *table[kLeafGroup];
            for (std::size_t k = 0; k < count; ++k) table[k] = wide.cost.data() + (g + k) * wide.width;
            std::size_t r = 0;
            for (; r + kRarityRows <= rows; r += kRarityRows) {
                const std::int64_t *row = block + r * trees + g;
                if (g == 0 && last)
                    add_group_costs_checked<true, true>(row, trees, table, count, mask, lanes, sizes, denom, total + r, inside);
                else if (g == 0)
                    add_group_costs_checked<true, false>(row, trees, table, kLeafGroup, mask, lanes, sizes, denom, total + r, inside);
                else if (last)
                    add_group_costs_checked<false, true>(row, trees, table, count, mask, lanes, sizes, denom, total + r, inside);
                else
                    add_group_costs_checked<false, false>(row, trees, table, kLeafGroup, mask, lanes, sizes, denom, total + r, inside);
                if (count == kLeafGroup)
                    for (std::size_t k = 0; k < kLeafGroup; ++k) ahead.step();  // 64 ids here, eight lines
            }
            for (; r < rows; ++r) {
                const std::int64_t *row = block + r * trees + g;
                double sum = g == 0 ? 0.0 : total[r];
                for (std::size_t k = 0; k < count; ++k) {
                    fits &= static_cast<std::uint64_t>(row[k]) < size[g + k];
                    sum += table[k][static_cast<std::uint64_t>(row[k]) & mask];
                }
                total[r] = last ? sum / denom : sum;
            }
        }
    }
    return fits && inside == 0xFF;
}
#endif

nb::ndarray<nb::numpy, double> leaf_rarity(Array<std::int64_t> leaves, Array<std::int64_t> offsets,
                                           Array<double> shares, double eps, long n_threads) {
    const LeafBounds bounds(tree_sizes(leaves, offsets));
    const std::size_t n = leaves.shape(0), trees = leaves.shape(1);
    const std::int64_t *off = offsets.data(), *ids = leaves.data();
    require_length(shares, static_cast<std::size_t>(off[trees]), "shares");
    std::vector<double> out(n, 0.0);
    bool fits = true;
    {
        nb::gil_scoped_release release;
        const double *s = shares.data();
        const double denom = trees ? static_cast<double>(trees) : 1.0;
        const std::size_t threads = thread_count(n_threads, n);
        std::vector<char> chunk_fits(threads, 1);
        WideCosts wide;
#if defined(VANTOR_RARITY_AVX512)
        if (trees >= kLeafGroup && vantor::has_avx512f()) wide = wide_costs(off, trees, s, eps);
#endif
        std::vector<double> cost;
        if (wide.width == 0) {
            cost.resize(shares.shape(0));
            for (std::size_t j = 0; j < cost.size(); ++j) cost[j] = -std::log(s[j] > eps ? s[j] : eps);
        }
        parallel_for(n, threads, [&](std::size_t begin, std::size_t end, std::size_t chunk) {
#if defined(VANTOR_RARITY_AVX512)
            if (wide.width != 0) {
                chunk_fits[chunk] = rarity_rows_avx512(ids, begin, end, trees, bounds, wide, denom, out.data());
                return;
            }
#endif
            chunk_fits[chunk] = rarity_rows(ids, begin, end, trees, off, bounds, cost.data(), denom, out.data());
        });
        for (const char ok : chunk_fits) fits = fits && ok;
    }
    if (!fits) check_leaves(leaves, offsets, "leaves");
    return vantor::to_numpy(std::move(out), {n});
}

// ---------------------------------------------------------------------------------------------
// Out-of-bag votes.

constexpr std::size_t kVoteBlock = 1024;  // rows per block: their sums stay in cache tree after tree

// For every row, the sum of the class shares of its leaves over the trees that left it out of
// their draws (held[t, i] nonzero), added tree after tree from 0 as a loop over the trees adds
// them, and the number of those trees. Blocks of rows split among the threads, so the sums are
// the same at every count.
nb::tuple out_of_bag_votes(Array<std::int64_t> leaves, Array<std::uint8_t> held, Array<double> shares,
                           Array<std::int64_t> offsets, long n_threads) {
    const LeafBounds bounds(tree_sizes(leaves, offsets));
    const std::size_t n = leaves.shape(0), trees = leaves.shape(1);
    const std::int64_t *off = offsets.data(), *ids = leaves.data();
    if (held.ndim() != 2 || held.shape(0) != trees || held.shape(1) != n)
        throw std::invalid_argument("held must have shape (" + std::to_string(trees) + ", " + std::to_string(n) +
                                    "), got " + shape_of(held));
    require_ndim(shares, 2, "shares", "(nodes, classes)");
    if (shares.shape(0) != static_cast<std::size_t>(off[trees]))
        throw std::invalid_argument("shares must have one row per node, " + std::to_string(off[trees]) +
                                    ", got " + shape_of(shares));
    const std::size_t k = shares.shape(1);
    double *sums = nullptr;
    std::int64_t *counts = nullptr;
    auto votes = vantor::fresh_numpy<double>(n * k, {n, k}, sums);
    auto voters = vantor::fresh_numpy<std::int64_t>(n, {n}, counts);
    const std::size_t blocks = (n + kVoteBlock - 1) / kVoteBlock;
    std::vector<char> block_fits(blocks, 1);
    {
        nb::gil_scoped_release release;
        const std::uint8_t *h = held.data();
        const double *value = shares.data();
        vantor::parallel_blocks(n, kVoteBlock, thread_count(n_threads, blocks), [&](std::size_t r0, std::size_t r1) {
            std::fill(sums + r0 * k, sums + r1 * k, 0.0);
            std::fill(counts + r0, counts + r1, std::int64_t{0});
            bool fits = true;
            for (std::size_t t = 0; t < trees; ++t) {
                const std::uint8_t *out_of_bag = h + t * n;
                for (std::size_t i = r0; i < r1; ++i) {
                    if (!out_of_bag[i]) continue;
                    const std::size_t node = node_slot(ids[i * trees + t], off[t], bounds.size[t], fits);
                    const double *share = value + node * k;
                    double *sum = sums + i * k;
                    for (std::size_t c = 0; c < k; ++c) sum[c] += share[c];
                    ++counts[i];
                }
            }
            block_fits[r0 / kVoteBlock] = fits;
        });
    }
    for (const char ok : block_fits)
        if (!ok) check_leaves(leaves, offsets, "leaves");
    return nb::make_tuple(votes, voters);
}

// ---------------------------------------------------------------------------------------------
// Leaf reports turned into 64-bit leaf indexes: widened, or translated through per-tree tables.

constexpr std::size_t kWidenPerThread = std::size_t{1} << 18;  // entries a thread is worth starting for

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define VANTOR_WIDEN_AVX512 1
// count 32-bit indexes widened into dst (8-byte aligned), for processors with AVX-512 (chosen at
// run time): eight at a time, straight from a register to memory with a non-temporal store of a
// whole cache line, so the result crosses memory once and no buffer is copied through; the
// values before the first line boundary of dst and after the last whole eight go one by one.
__attribute__((target("avx512f"))) void widen_stream_avx512(const std::uint32_t *src, std::int64_t *dst,
                                                           std::size_t count) {
    std::size_t i = 0;
    for (; i < count && reinterpret_cast<std::uintptr_t>(dst + i) % 64 != 0; ++i) dst[i] = src[i];
    for (; i + 8 <= count; i += 8)
        _mm512_stream_si512(reinterpret_cast<__m512i *>(dst + i),
                            _mm512_maskz_cvtepu32_epi64(0xFF, _mm256_loadu_si256(reinterpret_cast<const __m256i *>(src + i))));
    for (; i < count; ++i) dst[i] = src[i];
    vantor::stream_fence();
}
#endif

// Writes the first columns of an (n, trees) matrix of 32-bit leaf indexes into an (n, k) int64
// matrix, k <= trees, in blocks of rows over threads. The caller allocates `out` (NumPy backs a
// large array with huge pages, which a fresh buffer here would not get), so a block is first
// touched by the thread that fills it.
void widen_leaves(Array<std::uint32_t> leaves, nb::ndarray<std::int64_t, nb::c_contig, nb::device::cpu> out,
                  long n_threads) {
    require_ndim(leaves, 2, "leaves", "(n, trees)");
    const std::size_t n = leaves.shape(0), trees = leaves.shape(1);
    if (out.ndim() != 2 || out.shape(0) != n || out.shape(1) > trees)
        throw std::invalid_argument("out must have shape (" + std::to_string(n) + ", k) with k <= " +
                                    std::to_string(trees) + ", got " + std::to_string(out.ndim()) +
                                    " dimensions");
    const std::size_t k = out.shape(1);
    nb::gil_scoped_release release;
    const std::uint32_t *ids = leaves.data();
    std::int64_t *dst = out.data();
    const std::size_t blocks = std::max<std::size_t>(1, n * k / kWidenPerThread);
    const bool stream = n * k * sizeof(std::int64_t) >= vantor::kStreamFrom;
#if defined(VANTOR_WIDEN_AVX512)
    // Every column kept: the rows are one run of values, widened and streamed from registers.
    if (stream && k == trees && reinterpret_cast<std::uintptr_t>(dst) % alignof(std::int64_t) == 0 &&
        vantor::has_avx512f()) {
        parallel_for(n, thread_count(n_threads, blocks), [&](std::size_t begin, std::size_t end, std::size_t) {
            widen_stream_avx512(ids + begin * k, dst + begin * k, (end - begin) * k);
        });
        return;
    }
#endif
    parallel_for(n, thread_count(n_threads, blocks), [&](std::size_t begin, std::size_t end, std::size_t) {
        vantor::fill_rows(begin, end, k, dst, stream, [&](std::size_t b, std::size_t e, std::int64_t *to) {
            for (std::size_t i = b; i < e; ++i, to += k) {
                const std::uint32_t *row = ids + i * trees;
                for (std::size_t t = 0; t < k; ++t) to[t] = static_cast<std::int64_t>(row[t]);
            }
        });
    });
}

// A float64 value as the float32 that an IEEE cast gives (round to nearest, ties to even),
// spelt out beyond float32's range, where a plain cast is undefined in C++.
inline float to_float(double v) {
    constexpr double kMax = static_cast<double>(std::numeric_limits<float>::max());
    constexpr double kRoundsToInfinity = 0x1.ffffffp127;  // FLT_MAX + half its ulp: the tie goes up
    if (std::fabs(v) <= kMax) return static_cast<float>(v);
    if (std::isnan(v)) return std::numeric_limits<float>::quiet_NaN();
    const float big = std::fabs(v) < kRoundsToInfinity ? std::numeric_limits<float>::max()
                                                       : std::numeric_limits<float>::infinity();
    return v < 0 ? -big : big;
}
inline float to_float(float v) { return v; }

constexpr std::size_t kObliviousBlock = 64;  // rows whose float32 features are held at a time
// Rows of a block staged at a time before they are streamed out: 16 rows of 100 trees' int64
// indexes (12.5 KB) stay in the first-level cache beside the block's features and its indexes,
// where the whole block's 51 KB did not (64 rows: 20 ms, 32: 19.5 ms, 16: 17 ms, 8: 17.8 ms on
// 250,000 rows of 100 trees, one thread).
constexpr std::size_t kStagedRows = 16;

// The split tables of oblivious trees as the routing loops read them.
struct ObliviousSplits {
    const std::int64_t *off, *feat;
    const float *cut;
};

// Leaf indexes of the block's rows [row0, row0 + rows), trees 0..k-1, from its features held
// column by column (`values`, kObliviousBlock per column): per tree one comparison over the
// block's rows per split, then each row's indexes written together.
void route_block(const float *values, const ObliviousSplits &sp, std::size_t k, std::size_t row0,
                 std::size_t rows, std::uint32_t *indexes, std::int64_t *dst) {
    for (std::size_t t = 0; t < k; ++t) {
        std::uint32_t *index = indexes + t * kObliviousBlock;
        for (std::size_t r = 0; r < kObliviousBlock; ++r) index[r] = 0;
        for (std::int64_t s = sp.off[t]; s < sp.off[t + 1]; ++s) {
            const float *column = values + static_cast<std::size_t>(sp.feat[s]) * kObliviousBlock;
            const float c = sp.cut[s];
            const unsigned shift = static_cast<unsigned>(s - sp.off[t]);
            for (std::size_t r = 0; r < kObliviousBlock; ++r)
                index[r] |= static_cast<std::uint32_t>(column[r] > c) << shift;
        }
    }
    for (std::size_t r = 0; r < rows; ++r) {
        std::int64_t *to = dst + (row0 + r) * k;
        for (std::size_t t = 0; t < k; ++t) to[t] = indexes[t * kObliviousBlock + r];
    }
}

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define VANTOR_OBLIVIOUS_AVX2 1
// route_block for processors with AVX2 (chosen at run time). A tree's indexes of the block's 64
// rows are eight registers, built from its last split down (index = 2 * index + bit), so a split
// costs a shift and a subtraction of the comparison's all-ones mask per eight rows. Eight trees'
// indexes of eight rows are then transposed in registers into each row's eight indexes, written
// straight to the row as int64.
// Each tree's indexes of the block, tree after tree into `indexes`.
__attribute__((target("avx2"))) void split_indexes_avx2(const float *values, const ObliviousSplits &sp,
                                                        std::size_t k, std::uint32_t *indexes) {
    static_assert(kObliviousBlock == 64, "a tree's indexes of a block are eight registers");
    for (std::size_t t = 0; t < k; ++t) {
        __m256i acc[8];
        for (std::size_t g = 0; g < 8; ++g) acc[g] = _mm256_setzero_si256();
        for (std::int64_t s = sp.off[t + 1] - 1; s >= sp.off[t]; --s) {
            const float *column = values + static_cast<std::size_t>(sp.feat[s]) * kObliviousBlock;
            const __m256 c = _mm256_set1_ps(sp.cut[s]);
            for (std::size_t g = 0; g < 8; ++g) {
                const __m256i above = _mm256_castps_si256(_mm256_cmp_ps(_mm256_loadu_ps(column + 8 * g), c, _CMP_GT_OQ));
                acc[g] = _mm256_sub_epi32(_mm256_slli_epi32(acc[g], 1), above);
            }
        }
        __m256i *to = reinterpret_cast<__m256i *>(indexes + t * kObliviousBlock);
        for (std::size_t g = 0; g < 8; ++g) _mm256_storeu_si256(to + g, acc[g]);
    }
}

// split_indexes_avx2 for processors with AVX-512 (chosen at run time): a tree's indexes of the
// block are four registers of sixteen rows, and a split sets its bit in the rows of the
// comparison's mask, one instruction beside the comparison (the comparisons take one port of
// the two the doubling of AVX2's index and the masked addition also needed).
__attribute__((target("avx512f"))) void split_indexes_avx512(const float *values, const ObliviousSplits &sp,
                                                             std::size_t k, std::uint32_t *indexes) {
    static_assert(kObliviousBlock == 64, "a tree's indexes of a block are four registers");
    for (std::size_t t = 0; t < k; ++t) {
        __m512i acc[4];
        for (std::size_t g = 0; g < 4; ++g) acc[g] = _mm512_setzero_si512();
        for (std::int64_t s = sp.off[t]; s < sp.off[t + 1]; ++s) {
            const float *column = values + static_cast<std::size_t>(sp.feat[s]) * kObliviousBlock;
            const __m512 c = _mm512_set1_ps(sp.cut[s]);
            const __m512i bit = _mm512_set1_epi32(static_cast<int>(1u << static_cast<unsigned>(s - sp.off[t])));
            for (std::size_t g = 0; g < 4; ++g) {
                const __mmask16 above = _mm512_cmp_ps_mask(_mm512_loadu_ps(column + 16 * g), c, _CMP_GT_OQ);
                acc[g] = _mm512_mask_or_epi32(acc[g], above, acc[g], bit);
            }
        }
        for (std::size_t g = 0; g < 4; ++g) _mm512_storeu_si512(indexes + t * kObliviousBlock + 16 * g, acc[g]);
    }
}

// The block's indexes, tree after tree in `indexes`, written row by row.
__attribute__((target("avx2"))) void store_indexes_avx2(const std::uint32_t *indexes, std::size_t k,
                                                        std::size_t row0, std::size_t rows, std::int64_t *dst) {
    for (std::size_t t0 = 0; t0 < k; t0 += 8) {
        const std::size_t trees = std::min<std::size_t>(8, k - t0);
        // The last trees of a row, fewer than eight, stored under a mask of their lanes: a copy
        // through memory compiled to a string move, whose start-up cost on every row took about
        // 7 % of the routing's samples for 100 trees (four left over).
        const __m256i lane = _mm256_set_epi64x(3, 2, 1, 0);
        const __m256i tail_low = _mm256_cmpgt_epi64(_mm256_set1_epi64x(static_cast<long long>(trees)), lane);
        const __m256i tail_high = _mm256_cmpgt_epi64(_mm256_set1_epi64x(static_cast<long long>(trees) - 4), lane);
        for (std::size_t g = 0; g * 8 < rows; ++g) {
            __m256 index[8];
            for (std::size_t j = 0; j < 8; ++j)
                index[j] = j < trees ? _mm256_loadu_ps(reinterpret_cast<const float *>(indexes + (t0 + j) * kObliviousBlock + 8 * g))
                                     : _mm256_setzero_ps();
            // Transpose: index[j] holds tree j's indexes of the group's rows; row[i] gets row i's
            // indexes of the trees.
            const __m256 a0 = _mm256_unpacklo_ps(index[0], index[1]), a1 = _mm256_unpackhi_ps(index[0], index[1]);
            const __m256 a2 = _mm256_unpacklo_ps(index[2], index[3]), a3 = _mm256_unpackhi_ps(index[2], index[3]);
            const __m256 a4 = _mm256_unpacklo_ps(index[4], index[5]), a5 = _mm256_unpackhi_ps(index[4], index[5]);
            const __m256 a6 = _mm256_unpacklo_ps(index[6], index[7]), a7 = _mm256_unpackhi_ps(index[6], index[7]);
            const __m256 b0 = _mm256_shuffle_ps(a0, a2, 0x44), b1 = _mm256_shuffle_ps(a0, a2, 0xEE);
            const __m256 b2 = _mm256_shuffle_ps(a1, a3, 0x44), b3 = _mm256_shuffle_ps(a1, a3, 0xEE);
            const __m256 b4 = _mm256_shuffle_ps(a4, a6, 0x44), b5 = _mm256_shuffle_ps(a4, a6, 0xEE);
            const __m256 b6 = _mm256_shuffle_ps(a5, a7, 0x44), b7 = _mm256_shuffle_ps(a5, a7, 0xEE);
            __m256i row[8];
            row[0] = _mm256_castps_si256(_mm256_permute2f128_ps(b0, b4, 0x20));
            row[1] = _mm256_castps_si256(_mm256_permute2f128_ps(b1, b5, 0x20));
            row[2] = _mm256_castps_si256(_mm256_permute2f128_ps(b2, b6, 0x20));
            row[3] = _mm256_castps_si256(_mm256_permute2f128_ps(b3, b7, 0x20));
            row[4] = _mm256_castps_si256(_mm256_permute2f128_ps(b0, b4, 0x31));
            row[5] = _mm256_castps_si256(_mm256_permute2f128_ps(b1, b5, 0x31));
            row[6] = _mm256_castps_si256(_mm256_permute2f128_ps(b2, b6, 0x31));
            row[7] = _mm256_castps_si256(_mm256_permute2f128_ps(b3, b7, 0x31));
            const std::size_t group_rows = std::min<std::size_t>(8, rows - g * 8);
            for (std::size_t i = 0; i < group_rows; ++i) {
                std::int64_t *to = dst + (row0 + g * 8 + i) * k + t0;
                const __m256i low = _mm256_cvtepu32_epi64(_mm256_castsi256_si128(row[i]));
                const __m256i high = _mm256_cvtepu32_epi64(_mm256_extracti128_si256(row[i], 1));
                if (trees == 8) {
                    _mm256_storeu_si256(reinterpret_cast<__m256i *>(to), low);
                    _mm256_storeu_si256(reinterpret_cast<__m256i *>(to + 4), high);
                } else if (trees > 4) {
                    _mm256_storeu_si256(reinterpret_cast<__m256i *>(to), low);
                    _mm256_maskstore_epi64(reinterpret_cast<long long *>(to + 4), tail_high, high);
                } else {
                    _mm256_maskstore_epi64(reinterpret_cast<long long *>(to), tail_low, low);
                }
            }
        }
    }
}

__attribute__((target("avx2"))) void route_block_avx2(const float *values, const ObliviousSplits &sp,
                                                      std::size_t k, std::size_t row0, std::size_t rows,
                                                      std::uint32_t *indexes, std::int64_t *dst) {
    split_indexes_avx2(values, sp, k, indexes);
    store_indexes_avx2(indexes, k, row0, rows, dst);
}

// store_indexes_avx2 for processors with AVX-512 (chosen at run time): eight trees' indexes of
// eight rows widened to int64 as they are loaded, one register a tree, and transposed as 64-bit
// values into each row's eight indexes, one store a row: a third fewer shuffles than the 32-bit
// transpose and the widening of each row's indexes after it.
__attribute__((target("avx512f"))) void store_indexes_avx512(const std::uint32_t *indexes, std::size_t k,
                                                             std::size_t row0, std::size_t rows, std::int64_t *dst) {
    // After the pairs and the lanes of four, u[q] holds, of rows 0-3 of the group (u[q + 4]: of
    // rows 4-7), the trees of row row_of[q] in its lanes 0 and 2, of row row_of[q] + 4 in 1 and 3.
    constexpr std::size_t row_of[4] = {0, 2, 1, 3};
    // Every lane kept: the unmasked forms start from an undefined register, which GCC 12 reports
    // as possibly uninitialised once inlined here.
    const __mmask8 kAll = 0xFF;
    for (std::size_t t0 = 0; t0 < k; t0 += 8) {
        const std::size_t trees = std::min<std::size_t>(8, k - t0);
        const __mmask8 lanes = static_cast<__mmask8>((1u << trees) - 1);
        for (std::size_t g = 0; g * 8 < rows; ++g) {
            __m512i z[8], t[8], u[8];
            for (std::size_t j = 0; j < 8; ++j)
                z[j] = j < trees ? _mm512_maskz_cvtepu32_epi64(kAll, _mm256_loadu_si256(reinterpret_cast<const __m256i *>(
                                       indexes + (t0 + j) * kObliviousBlock + 8 * g)))
                                 : _mm512_setzero_si512();
            for (std::size_t j = 0; j < 8; j += 2) {
                t[j] = _mm512_maskz_unpacklo_epi64(kAll, z[j], z[j + 1]);
                t[j + 1] = _mm512_maskz_unpackhi_epi64(kAll, z[j], z[j + 1]);
            }
            for (std::size_t h = 0; h < 8; h += 4)
                for (std::size_t q = 0; q < 2; ++q) {
                    u[h + 2 * q] = _mm512_maskz_shuffle_i64x2(kAll, t[h + q], t[h + q + 2], 0x88);
                    u[h + 2 * q + 1] = _mm512_maskz_shuffle_i64x2(kAll, t[h + q], t[h + q + 2], 0xDD);
                }
            const std::size_t group_rows = std::min<std::size_t>(8, rows - g * 8);
            std::int64_t *to = dst + (row0 + g * 8) * k + t0;
            for (std::size_t q = 0; q < 4; ++q) {
                const std::size_t r = row_of[q];
                if (r < group_rows)
                    _mm512_mask_storeu_epi64(to + r * k, lanes, _mm512_maskz_shuffle_i64x2(kAll, u[q], u[q + 4], 0x88));
                if (r + 4 < group_rows)
                    _mm512_mask_storeu_epi64(to + (r + 4) * k, lanes, _mm512_maskz_shuffle_i64x2(kAll, u[q], u[q + 4], 0xDD));
            }
        }
    }
}

// Whole cache lines of the result from byte indexes: line l is the eight bytes at from + 8 * l
// widened to int64, streamed to to + 8 * l (on a line boundary).
struct LineStream {
    const std::uint8_t *from;
    std::int64_t *to;
    std::size_t lines;
};

// Lines [first, last) of `out`, for processors with AVX-512 (chosen at run time).
__attribute__((target("avx512f"))) inline void stream_lines_avx512(const LineStream &out, std::size_t first,
                                                                   std::size_t last) {
    const __mmask8 kAll = 0xFF;  // every lane kept, as in store_indexes_avx512
    for (std::size_t l = first; l < last; ++l)
        _mm512_stream_si512(reinterpret_cast<__m512i *>(out.to + 8 * l),
                            _mm512_maskz_cvtepu8_epi64(kAll, _mm_loadl_epi64(reinterpret_cast<const __m128i *>(out.from + 8 * l))));
}

// Leaf indexes of trees of at most eight splits as bytes, for processors with AVX-512BW (chosen
// at run time): a tree's indexes of the block are four registers of sixteen bytes, a split
// setting its bit in the rows of the comparison's mask as split_indexes_avx512 does, written
// tree after tree into `bytes` (64 a tree). The `next_lines` cache lines from `next` (the next
// block's rows) are fetched meanwhile, a few a tree: read after the routing, the rows waited on
// memory, the stream of X starting anew at each block. The lines of `out` (the previous block's
// result) are streamed meanwhile too, a tree's share after each tree: streamed in one burst
// between two blocks' routing, they held up the stores after them, and the routing with them
// (each tree's share streamed before its comparisons, or a split's share after each split, was
// 5 % slower; a share every two to eight trees, 5 to 7 %).
__attribute__((target("avx512f,avx512bw,avx512vl"))) void split_bytes_avx512(const float *values,
                                                                           const ObliviousSplits &sp, std::size_t k,
                                                                           std::uint8_t *bytes, const char *next,
                                                                           std::size_t next_lines,
                                                                           const LineStream &out) {
    static_assert(kObliviousBlock == 64, "a tree's indexes of a block are four registers");
    for (std::size_t t = 0; t < k; ++t) {
        for (std::size_t l = t * next_lines / k; l < (t + 1) * next_lines / k; ++l)
            _mm_prefetch(next + 64 * l, _MM_HINT_T0);
        __m128i acc[4];
        for (std::size_t g = 0; g < 4; ++g) acc[g] = _mm_setzero_si128();
        for (std::int64_t s = sp.off[t]; s < sp.off[t + 1]; ++s) {
            const float *column = values + static_cast<std::size_t>(sp.feat[s]) * kObliviousBlock;
            const __m512 c = _mm512_set1_ps(sp.cut[s]);
            const __m128i bit = _mm_set1_epi8(static_cast<char>(1u << static_cast<unsigned>(s - sp.off[t])));
            for (std::size_t g = 0; g < 4; ++g) {
                const __mmask16 above = _mm512_cmp_ps_mask(_mm512_loadu_ps(column + 16 * g), c, _CMP_GT_OQ);
                acc[g] = _mm_mask_add_epi8(acc[g], above, acc[g], bit);  // the bit is not yet set: adding sets it
            }
        }
        for (std::size_t g = 0; g < 4; ++g)
            _mm_storeu_si128(reinterpret_cast<__m128i *>(bytes + t * kObliviousBlock + 16 * g), acc[g]);
        stream_lines_avx512(out, t * out.lines / k, (t + 1) * out.lines / k);
    }
}

// The block's byte indexes (tree after tree, as split_bytes_avx512 writes them) transposed
// eight trees at a time into `tiles`, 512 bytes a group of eight trees: three rounds of
// interleaving (bytes, pairs, fours) turn eight trees' registers of 64 rows into registers of
// rows, each row's eight indexes one 64-bit lane. Row r's lane sits at tile_offset(r).
__attribute__((target("avx512f,avx512bw"))) void transpose_bytes_avx512(const std::uint8_t *bytes, std::size_t k,
                                                                       std::uint8_t *tiles) {
    const __mmask16 kAll = 0xFFFF;  // every lane kept, as in store_indexes_avx512
    for (std::size_t t0 = 0; t0 < k; t0 += 8) {
        const std::size_t trees = std::min<std::size_t>(8, k - t0);
        __m512i z[8], lo[4], hi[4], a[4], b[4];
        for (std::size_t j = 0; j < 8; ++j)
            z[j] = j < trees ? _mm512_loadu_si512(bytes + (t0 + j) * kObliviousBlock) : _mm512_setzero_si512();
        // Within each 128-bit lane of sixteen rows: lo[i] and hi[i] hold trees 2i and 2i + 1 of
        // rows 0-7 and 8-15, a pair a row.
        for (std::size_t i = 0; i < 4; ++i) {
            lo[i] = _mm512_unpacklo_epi8(z[2 * i], z[2 * i + 1]);
            hi[i] = _mm512_unpackhi_epi8(z[2 * i], z[2 * i + 1]);
        }
        // a[c] (trees 0-3) and b[c] (trees 4-7) of rows 4c to 4c + 3, four bytes a row.
        a[0] = _mm512_unpacklo_epi16(lo[0], lo[1]), a[1] = _mm512_unpackhi_epi16(lo[0], lo[1]);
        a[2] = _mm512_unpacklo_epi16(hi[0], hi[1]), a[3] = _mm512_unpackhi_epi16(hi[0], hi[1]);
        b[0] = _mm512_unpacklo_epi16(lo[2], lo[3]), b[1] = _mm512_unpackhi_epi16(lo[2], lo[3]);
        b[2] = _mm512_unpacklo_epi16(hi[2], hi[3]), b[3] = _mm512_unpackhi_epi16(hi[2], hi[3]);
        // Register m: rows 2m and 2m + 1 of each lane.
        std::uint8_t *to = tiles + t0 / 8 * 512;
        for (std::size_t c = 0; c < 4; ++c) {
            _mm512_storeu_si512(to + 2 * c * 64, _mm512_maskz_unpacklo_epi32(kAll, a[c], b[c]));
            _mm512_storeu_si512(to + (2 * c + 1) * 64, _mm512_maskz_unpackhi_epi32(kAll, a[c], b[c]));
        }
    }
}

// Where row r's eight indexes of a group of trees sit in its tile of transpose_bytes_avx512.
constexpr std::size_t tile_offset(std::size_t r) { return (r % 16 / 2) * 64 + r / 16 * 16 + r % 2 * 8; }

// The block's first `rows` rows from its tiles into `flat`, row after row, k bytes a row (as the
// result's rows lie in memory, so that any eight of them in a row widen into one line of it).
// A row's last group writes up to seven bytes past it, which the next row overwrites: `flat`
// holds eight bytes past the last row.
inline void flatten_tiles(const std::uint8_t *tiles, std::size_t k, std::size_t rows, std::uint8_t *flat) {
    for (std::size_t r = 0; r < rows; ++r)
        for (std::size_t t0 = 0; t0 < k; t0 += 8)
            std::memcpy(flat + r * k + t0, tiles + tile_offset(r) + t0 / 8 * 512, 8);
}

__attribute__((target("avx512f"))) void route_block_avx512(const float *values, const ObliviousSplits &sp,
                                                           std::size_t k, std::size_t row0, std::size_t rows,
                                                           std::uint32_t *indexes, std::int64_t *dst) {
    split_indexes_avx512(values, sp, k, indexes);
    store_indexes_avx2(indexes, k, row0, rows, dst);
}
#endif

#if defined(VANTOR_OBLIVIOUS_AVX2)
// The block's features column by column from rows of contiguous float64 values (row i of the
// block at x + i * s0), for processors with AVX2 (chosen at run time): eight rows by four
// features at a time, converted four to a register (the IEEE cast to_float spells out), missing
// values replaced by their fill, and transposed in registers so that a feature's eight rows are
// one store. Rows and features past the last whole eight and four go one at a time.
__attribute__((target("avx2"))) void gather_block_avx2(const double *x, std::int64_t s0, std::size_t rows,
                                                       std::size_t d, const float *fill, float *values) {
    const std::size_t whole_rows = rows / 8 * 8, whole_cols = d / 4 * 4;
    for (std::size_t r = 0; r < whole_rows; r += 8) {
        const double *x0 = x + static_cast<std::int64_t>(r) * s0;
        for (std::size_t j = 0; j < whole_cols; j += 4) {
            const __m128 f = _mm_loadu_ps(fill + j);
            __m256 q[4];  // features j..j+3 of rows r + i (low half) and r + i + 4 (high half)
            for (std::size_t i = 0; i < 4; ++i) {
                __m128 lo = _mm256_cvtpd_ps(_mm256_loadu_pd(x0 + static_cast<std::int64_t>(i) * s0 + j));
                __m128 hi = _mm256_cvtpd_ps(_mm256_loadu_pd(x0 + static_cast<std::int64_t>(i + 4) * s0 + j));
                lo = _mm_blendv_ps(lo, f, _mm_cmpunord_ps(lo, lo));
                hi = _mm_blendv_ps(hi, f, _mm_cmpunord_ps(hi, hi));
                q[i] = _mm256_insertf128_ps(_mm256_castps128_ps256(lo), hi, 1);
            }
            const __m256 t0 = _mm256_unpacklo_ps(q[0], q[1]), t1 = _mm256_unpackhi_ps(q[0], q[1]);
            const __m256 t2 = _mm256_unpacklo_ps(q[2], q[3]), t3 = _mm256_unpackhi_ps(q[2], q[3]);
            _mm256_storeu_ps(values + j * kObliviousBlock + r, _mm256_shuffle_ps(t0, t2, 0x44));
            _mm256_storeu_ps(values + (j + 1) * kObliviousBlock + r, _mm256_shuffle_ps(t0, t2, 0xEE));
            _mm256_storeu_ps(values + (j + 2) * kObliviousBlock + r, _mm256_shuffle_ps(t1, t3, 0x44));
            _mm256_storeu_ps(values + (j + 3) * kObliviousBlock + r, _mm256_shuffle_ps(t1, t3, 0xEE));
        }
        for (std::size_t i = r; i < r + 8; ++i)
            for (std::size_t j = whole_cols; j < d; ++j) {
                const float v = to_float(x[static_cast<std::int64_t>(i) * s0 + static_cast<std::int64_t>(j)]);
                values[j * kObliviousBlock + i] = std::isnan(v) ? fill[j] : v;
            }
    }
    for (std::size_t i = whole_rows; i < rows; ++i)
        for (std::size_t j = 0; j < d; ++j) {
            const float v = to_float(x[static_cast<std::int64_t>(i) * s0 + static_cast<std::int64_t>(j)]);
            values[j * kObliviousBlock + i] = std::isnan(v) ? fill[j] : v;
        }
}
#endif

// Leaf indexes of oblivious trees: out[i, t] = sum over the splits s of tree t of
// (x[i, feature[s]] > border[s]) << (s - offsets[t]), comparing in float32 as CatBoost does, a
// missing value standing for nan_fill[feature] (-inf: no split holds, +inf: every split holds).
// X may have any strides. Rows go in blocks held column by column, so each split is one
// comparison over the block's rows.
template <class T>
void oblivious_leaves(nb::ndarray<const T, nb::ndim<2>, nb::device::cpu> X, Array<float> nan_fill,
                      Array<std::int64_t> feature, Array<float> border, Array<std::int64_t> offsets,
                      nb::ndarray<std::int64_t, nb::c_contig, nb::device::cpu> out, long n_threads) {
    const std::size_t n = X.shape(0), d = X.shape(1);
    require_length(nan_fill, d, "nan_fill");
    require_ndim(offsets, 1, "offsets", "(trees + 1,)");
    if (offsets.shape(0) < 1) throw std::invalid_argument("offsets must hold at least one entry");
    const std::size_t trees = offsets.shape(0) - 1;
    const std::int64_t *off = offsets.data(), *feat = feature.data();
    require_length(feature, static_cast<std::size_t>(off[trees] < 0 ? 0 : off[trees]), "feature");
    require_length(border, feature.shape(0), "border");
    if (off[0] != 0) throw std::invalid_argument("offsets must start at 0");
    for (std::size_t t = 0; t < trees; ++t)
        if (off[t + 1] < off[t] || off[t + 1] - off[t] > 32)
            throw std::invalid_argument("tree " + std::to_string(t) + " must have 0 to 32 splits");
    for (std::size_t s = 0; s < feature.shape(0); ++s)
        if (feat[s] < 0 || static_cast<std::size_t>(feat[s]) >= d)
            throw std::invalid_argument("split " + std::to_string(s) + " reads feature " +
                                        std::to_string(feat[s]) + " of " + std::to_string(d));
    if (out.ndim() != 2 || out.shape(0) != n || out.shape(1) > trees)
        throw std::invalid_argument("out must have shape (" + std::to_string(n) + ", k) with k <= " +
                                    std::to_string(trees));
    const std::size_t k = out.shape(1);
    nb::gil_scoped_release release;
    const T *x = X.data();
    const std::int64_t s0 = X.stride(0), s1 = X.stride(1);
    const float *fill = nan_fill.data();
    const ObliviousSplits splits{off, feat, border.data()};
    std::int64_t *dst = out.data();
    auto route = route_block;
    // With AVX2 or AVX-512, a streamed block's indexes are split first and its rows then staged
    // and streamed kStagedRows at a time.
    void (*split)(const float *, const ObliviousSplits &, std::size_t, std::uint32_t *) = nullptr;
    void (*store)(const std::uint32_t *, std::size_t, std::size_t, std::size_t, std::int64_t *) = nullptr;
    [[maybe_unused]] bool avx2 = false;
#if defined(VANTOR_OBLIVIOUS_AVX2)
    avx2 = vantor::has_avx2();
    const bool avx512 = avx2 && vantor::has_avx512f();
    if (avx2) route = avx512 ? route_block_avx512 : route_block_avx2;
    if (avx2) split = avx512 ? split_indexes_avx512 : split_indexes_avx2;
    if (avx2) store = avx512 ? store_indexes_avx512 : store_indexes_avx2;
#endif
    const std::size_t n_blocks = (n + kObliviousBlock - 1) / kObliviousBlock;
    const std::size_t work = std::max<std::size_t>(1, n * k / kWidenPerThread);
    // A large result is routed block by block into a buffer and streamed out from there (with AVX2
    // or AVX-512, kStagedRows of a block at a time).
    const bool stream = n * k * sizeof(std::int64_t) >= vantor::kStreamFrom;
    // A streamed result of trees of at most eight splits is routed in bytes with AVX-512BW: its
    // indexes are transposed into rows as bytes, eight rows of eight trees a register (about a
    // third of the shuffles of the 64-bit transposes), laid out as the result's rows, and each
    // eight of them widened to int64 into one whole line of the result, streamed from the
    // register while the next block is split.
    bool bytewise = false;
#if defined(VANTOR_OBLIVIOUS_AVX2)
    bytewise = stream && avx512 && vantor::has_avx512bw();
    for (std::size_t t = 0; t < k && bytewise; ++t) bytewise = off[t + 1] - off[t] <= 8;
#endif
    parallel_for(n_blocks, thread_count(n_threads, work), [&](std::size_t first, std::size_t last, std::size_t) {
        // The block's features column by column (rows past the end stay 0 and are never written
        // out), and its leaf indexes tree by tree.
        std::vector<float> values(d * kObliviousBlock, 0.0f);
        std::vector<std::uint32_t> indexes(k * kObliviousBlock);
        std::vector<std::int64_t> staged(stream && !bytewise ? k * kObliviousBlock : 0);
        // With AVX-512BW and trees of at most eight splits: the block's byte indexes tree by tree
        // and transposed, 64 bytes a tree each.
        std::vector<std::uint8_t> bytes(bytewise ? k * kObliviousBlock : 0), tiles(bytewise ? (k + 7) / 8 * 512 : 0);
        // Its rows as bytes, as the result's rows lie (flatten_tiles), after what is left of the
        // previous block's past its last whole line (less than eight values, ending at flat[8]):
        // flat[i] is the result's value flat_base + i (in unsigned arithmetic: flat_base wraps
        // below 0 for the first block). Values [pending, built) are not yet written; from the
        // range's first line boundary on, pending stays on one (never, for a result whose values
        // are not aligned: every value is then written one at a time).
        std::vector<std::uint8_t> flat(bytewise ? 8 + k * kObliviousBlock + 8 : 0);
        std::size_t pending = first * kObliviousBlock * k, built = pending, flat_base = pending;
        for (std::size_t b = first; b < last; ++b) {
            const std::size_t row0 = b * kObliviousBlock;
            const std::size_t rows = std::min(kObliviousBlock, n - row0);
            bool gathered = false;
#if defined(VANTOR_OBLIVIOUS_AVX2)
            if constexpr (std::is_same_v<T, double>) {
                if (avx2 && s1 == 1) {
                    gather_block_avx2(x + static_cast<std::int64_t>(row0) * s0, s0, rows, d, fill, values.data());
                    gathered = true;
                }
            }
#endif
            // Row by row, so that X is read in its own order (a stream the prefetcher follows
            // for C-ordered X).
            for (std::size_t r = 0; r < rows && !gathered; ++r) {
                const T *xr = x + static_cast<std::int64_t>(row0 + r) * s0;
                float *at = values.data() + r;
                for (std::size_t j = 0; j < d; ++j) {
                    const float v = to_float(xr[static_cast<std::int64_t>(j) * s1]);
                    at[j * kObliviousBlock] = std::isnan(v) ? fill[j] : v;
                }
            }
            if (stream && bytewise) {
#if defined(VANTOR_OBLIVIOUS_AVX2)
                // The next block's rows of C-ordered X fetched while this block's are split, and
                // the previous block's whole lines streamed out meanwhile.
                const std::size_t next_rows = b + 1 < n_blocks ? std::min(kObliviousBlock, n - row0 - rows) : 0;
                const bool ahead = s1 == 1 && s0 == static_cast<std::int64_t>(d);
                const std::size_t lines = (built - pending) / 8;
                split_bytes_avx512(values.data(), splits, k, bytes.data(),
                                   reinterpret_cast<const char *>(x + (row0 + rows) * d),
                                   ahead ? (next_rows * d * sizeof(T) + 63) / 64 : 0,
                                   LineStream{flat.data() + (pending - flat_base), dst + pending, lines});
                pending += 8 * lines;
                transpose_bytes_avx512(bytes.data(), k, tiles.data());
                // What is left of the previous block, less than a line, kept before this one's.
                const std::size_t left = built - pending;
                std::memmove(flat.data() + 8 - left, flat.data() + (pending - flat_base), left);
                flat_base = row0 * k - 8;
                flatten_tiles(tiles.data(), k, rows, flat.data() + 8);
                built = (row0 + rows) * k;
                // The values before the range's first line boundary, written one at a time.
                for (; pending < built && reinterpret_cast<std::uintptr_t>(dst + pending) % 64 != 0; ++pending)
                    dst[pending] = flat[pending - flat_base];
#endif
            } else if (stream && split != nullptr) {
                split(values.data(), splits, k, indexes.data());
                for (std::size_t q = 0; q < rows; q += kStagedRows) {
                    const std::size_t part = std::min(kStagedRows, rows - q);
                    store(indexes.data() + q, k, 0, part, staged.data());
                    vantor::stream_copy(dst + (row0 + q) * k, staged.data(), part * k);
                }
            } else if (stream) {
                route(values.data(), splits, k, 0, rows, indexes.data(), staged.data());
                vantor::stream_copy(dst + row0 * k, staged.data(), rows * k);
            } else {
                route(values.data(), splits, k, row0, rows, indexes.data(), dst);
            }
        }
#if defined(VANTOR_OBLIVIOUS_AVX2)
        if (stream && bytewise) {
            // The last block's whole lines, and the values after them one at a time.
            const std::size_t lines = (built - pending) / 8;
            stream_lines_avx512(LineStream{flat.data() + (pending - flat_base), dst + pending, lines}, 0, lines);
            for (pending += 8 * lines; pending < built; ++pending) dst[pending] = flat[pending - flat_base];
        }
#endif
        if (stream) vantor::stream_fence();
    });
}

// A reported leaf id as the int64 that NumPy's cast gives: integral values exactly, others
// truncated, and what no int64 holds (NaN, out of range) as the smallest int64.
template <class T>
std::int64_t leaf_id(T v) {
    if constexpr (std::is_floating_point_v<T>) {
        if (!(v >= static_cast<T>(-9.2e18) && v <= static_cast<T>(9.2e18)))
            return std::numeric_limits<std::int64_t>::min();
    }
    return static_cast<std::int64_t>(v);
}

// Rows [begin, end) of an (n, trees) leaf report translated value by value, written from `dst` on.
template <class T>
void translate_rows(const T *src, std::size_t trees, std::size_t k, const std::int64_t *lo, const std::int64_t *size,
                    const std::int64_t *table, std::size_t begin, std::size_t end, std::int64_t *dst) {
    for (std::size_t i = begin; i < end; ++i) {
        const T *row = src + i * trees;
        std::int64_t *to = dst + (i - begin) * k;
        for (std::size_t t = 0; t < k; ++t) {
            const std::int64_t id = leaf_id(row[t]);
            const std::int64_t slot = id < 0 ? 0 : (id >= size[t] - 1 ? size[t] - 1 : id + 1);
            to[t] = table[lo[t] + slot];
        }
    }
}

// Tables of at most this many slots let the vector path clamp in float32 and int32 exactly.
constexpr std::int64_t kVectorSlots = std::int64_t{1} << 24;

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define VANTOR_TRANSLATE_AVX2 1
// The slots of eight trees at a time for float32 and int32 ids, for processors with AVX2 (chosen
// at run time), then one table load per value. slot = min(max(id, -1), size - 2) + 1 is the
// clamp of id + 1 onto [0, size - 1] without the overflow of id + 1; a float id is truncated
// first and gives slot 0 outside [-9.2e18, 9.2e18] (NaN included), as leaf_id makes it the
// smallest int64. `last` holds size - 2 per tree, in the ids' type. Rows are written from `dst` on.
template <class T>
__attribute__((target("avx2"))) void translate_rows_avx2(const T *src, std::size_t trees, std::size_t k,
                                                         const std::int64_t *lo, const std::int64_t *size,
                                                         const std::int64_t *table, const T *last,
                                                         std::size_t begin, std::size_t end, std::int64_t *dst) {
    static_assert(std::is_same_v<T, float> || std::is_same_v<T, std::int32_t>, "float32 or int32 ids");
    const std::size_t whole = k / 8 * 8;
    alignas(32) std::int32_t slots[8];
    for (std::size_t i = begin; i < end; ++i) {
        const T *row = src + i * trees;
        std::int64_t *to = dst + (i - begin) * k;
        for (std::size_t t = 0; t < whole; t += 8) {
            __m256i slot;
            if constexpr (std::is_same_v<T, float>) {
                const __m256 v = _mm256_loadu_ps(row + t);
                const __m256 valid = _mm256_and_ps(_mm256_cmp_ps(v, _mm256_set1_ps(static_cast<float>(-9.2e18)), _CMP_GE_OQ),
                                                   _mm256_cmp_ps(v, _mm256_set1_ps(static_cast<float>(9.2e18)), _CMP_LE_OQ));
                const __m256 id = _mm256_round_ps(v, _MM_FROUND_TO_ZERO | _MM_FROUND_NO_EXC);
                const __m256 clamped = _mm256_min_ps(_mm256_max_ps(id, _mm256_set1_ps(-1.0f)), _mm256_loadu_ps(last + t));
                slot = _mm256_cvttps_epi32(_mm256_add_ps(clamped, _mm256_set1_ps(1.0f)));
                slot = _mm256_and_si256(slot, _mm256_castps_si256(valid));
            } else {
                const __m256i id = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(row + t));
                const __m256i clamped = _mm256_min_epi32(_mm256_max_epi32(id, _mm256_set1_epi32(-1)),
                                                         _mm256_loadu_si256(reinterpret_cast<const __m256i *>(last + t)));
                slot = _mm256_add_epi32(clamped, _mm256_set1_epi32(1));
            }
            _mm256_store_si256(reinterpret_cast<__m256i *>(slots), slot);
            for (std::size_t j = 0; j < 8; ++j) to[t + j] = table[lo[t + j] + slots[j]];
        }
        for (std::size_t t = whole; t < k; ++t) {
            const std::int64_t id = leaf_id(row[t]);
            const std::int64_t slot = id < 0 ? 0 : (id >= size[t] - 1 ? size[t] - 1 : id + 1);
            to[t] = table[lo[t] + slot];
        }
    }
}

#define VANTOR_TRANSLATE_AVX512 1
// Bytes of ids the loop asks for ahead of those it reads: its table loads fill the processor's
// window of instructions, which then holds too few loads of later ids for the memory to stream them.
constexpr std::size_t kTranslateAhead = 4096;
// A run of `count` values of a report whose columns are all kept, translated sixteen at a time
// for processors with AVX-512 (chosen at run time): the run starts at a row's first tree, and a
// vector of sixteen values starting at tree t reads the trees t..t+15 of the rows it spans from
// `run_low` and `run_last` (each tree's table start in `table` and size - 2, repeated past the
// last tree), so rows need no tail of their own. The slots are those of translate_rows_avx2;
// their sixteen table entries are read by scalar loads. Where `Stream`, each entry is written
// with a non-temporal store of its own (dst then crosses memory once, where an ordinary store
// first reads every line it writes; the processor combines the eight stores of a line into one
// write); otherwise the entries are gathered in a line-aligned buffer and written as two whole
// lines from registers. On an Ice Lake server whose microcode guards gathers, gathering the
// entries eight at a time took longer than these loads (2.5e5 x 100 float32 ids on one thread:
// 38 ms with gathers and ordinary stores, 32 ms with scalar loads and ordinary stores, 25 ms with
// the buffer's registers streamed, 23 ms with each entry streamed), and non-temporal stores of
// gathered registers ran eight times slower still. Streamed, `table` holds the entries in the
// narrowest of int16, int32 and int64 that holds them all (narrow_tables): 100 trees' tables of
// 122 int64 entries overflow the first-level cache, the same in int16 fit it (the same ids: 23 ms
// from int64 tables, 20 ms from int32, 18.6 ms from int16); through the buffer, int16 entries
// took longer than int64 ones (2e4 x 100 ids: 2.4 ms, 3.1 ms), so that path reads the int64
// tables. Streamed, the values before dst's first line boundary go one by one.
template <class T, bool Stream, class Entry>
__attribute__((target("avx512f"))) void translate_run_avx512(const T *src, std::size_t trees, const std::int64_t *size,
                                                             const Entry *table, const std::int32_t *run_low,
                                                             const T *run_last, std::size_t count, std::int64_t *dst) {
    static_assert(std::is_same_v<T, float> || std::is_same_v<T, std::int32_t>, "float32 or int32 ids");
    auto one = [&](std::size_t p, std::size_t t) {
        const std::int64_t id = leaf_id(src[p]);
        const std::int64_t slot = id < 0 ? 0 : (id >= size[t] - 1 ? size[t] - 1 : id + 1);
        dst[p] = table[run_low[t] + slot];
    };
    std::size_t p = 0, t = 0;
    if constexpr (Stream) {
        for (; p < count && reinterpret_cast<std::uintptr_t>(dst + p) % 64 != 0; ++p) {
            one(p, t);
            t = t + 1 == trees ? 0 : t + 1;
        }
    }
    alignas(64) std::int32_t at[16];
    alignas(64) std::int64_t entry[16];
    for (; p + 16 <= count; p += 16) {
        _mm_prefetch(reinterpret_cast<const char *>(src + p) + kTranslateAhead, _MM_HINT_T0);
        __m512i slot;
        // Masked forms over every lane: GCC 12's plain ones warn of an unset source.
        constexpr __mmask16 all = 0xFFFF;
        if constexpr (std::is_same_v<T, float>) {
            const __m512 v = _mm512_loadu_ps(src + p);
            const __mmask16 valid = _mm512_cmp_ps_mask(v, _mm512_set1_ps(static_cast<float>(-9.2e18)), _CMP_GE_OQ) &
                                    _mm512_cmp_ps_mask(v, _mm512_set1_ps(static_cast<float>(9.2e18)), _CMP_LE_OQ);
            const __m512 id = _mm512_maskz_roundscale_ps(all, v, _MM_FROUND_TO_ZERO | _MM_FROUND_NO_EXC);
            const __m512 clamped = _mm512_maskz_min_ps(all, _mm512_maskz_max_ps(all, id, _mm512_set1_ps(-1.0f)),
                                                       _mm512_loadu_ps(run_last + t));
            slot = _mm512_maskz_cvttps_epi32(valid, _mm512_maskz_add_ps(all, clamped, _mm512_set1_ps(1.0f)));
        } else {
            const __m512i id = _mm512_loadu_si512(src + p);
            const __m512i clamped = _mm512_maskz_min_epi32(all, _mm512_maskz_max_epi32(all, id, _mm512_set1_epi32(-1)),
                                                           _mm512_loadu_si512(run_last + t));
            slot = _mm512_add_epi32(clamped, _mm512_set1_epi32(1));
        }
        _mm512_store_si512(at, _mm512_add_epi32(slot, _mm512_loadu_si512(run_low + t)));
        if constexpr (Stream) {
            for (std::size_t j = 0; j < 16; ++j)
                _mm_stream_si64(reinterpret_cast<long long *>(dst + p + j), static_cast<long long>(table[at[j]]));
        } else {
            for (std::size_t j = 0; j < 16; ++j) entry[j] = table[at[j]];
            _mm512_storeu_si512(dst + p, _mm512_load_si512(entry));
            _mm512_storeu_si512(dst + p + 8, _mm512_load_si512(entry + 8));
        }
        t += 16;
        while (t >= trees) t -= trees;
    }
    for (; p < count; ++p) {
        one(p, t);
        t = t + 1 == trees ? 0 : t + 1;
    }
    if constexpr (Stream) vantor::stream_fence();
}
#endif

#if defined(VANTOR_TRANSLATE_AVX512)
// The k trees' tables of `lookup` (`entries` in all) laid end to end as Entry values, which hold
// every one of them (entry_bytes), for translate_run_avx512; `run_low` gets each tree's start in
// the copy, repeated past the last tree.
template <class Entry>
std::vector<Entry> narrow_tables(const std::int64_t *lookup, const std::int64_t *lo, const std::int64_t *size,
                                 std::size_t k, std::size_t entries, std::vector<std::int32_t> &run_low) {
    std::vector<Entry> narrow(entries);
    std::size_t at = 0;
    for (std::size_t t = 0; t < k; ++t) {
        run_low[t] = static_cast<std::int32_t>(at);
        for (std::int64_t s = 0; s < size[t]; ++s) narrow[at++] = static_cast<Entry>(lookup[lo[t] + s]);
    }
    for (std::size_t j = k; j < run_low.size(); ++j) run_low[j] = run_low[j % k];
    return narrow;
}

// The entries' range: the narrowest entry of translate_run_avx512 (2, 4 or 8 bytes) that holds them.
std::size_t entry_bytes(const std::int64_t *lookup, const std::int64_t *lo, const std::int64_t *size, std::size_t k) {
    std::int64_t least = 0, most = 0;
    for (std::size_t t = 0; t < k; ++t)
        for (std::int64_t s = 0; s < size[t]; ++s) {
            least = std::min(least, lookup[lo[t] + s]);
            most = std::max(most, lookup[lo[t] + s]);
        }
    auto fits = [&](auto type) {
        using E = decltype(type);
        return least >= std::numeric_limits<E>::min() && most <= std::numeric_limits<E>::max();
    };
    return fits(std::int16_t{}) ? 2 : fits(std::int32_t{}) ? 4 : 8;
}
#endif

// out[i, t] = lookup[low[t] + slot], slot = id + 1 clamped onto [0, sizes[t] - 1], for the id of
// row i in tree t of an (n, trees) leaf report; out is (n, k), k <= trees. Tree t's table fills
// lookup[low[t] : low[t] + sizes[t]], framed by a slot on each side that ids outside it fall on.
template <class T>
void translate_leaves(Array<T> ids, Array<std::int64_t> lookup, Array<std::int64_t> low,
                      Array<std::int64_t> sizes, nb::ndarray<std::int64_t, nb::c_contig, nb::device::cpu> out,
                      long n_threads) {
    require_ndim(ids, 2, "ids", "(n, trees)");
    const std::size_t n = ids.shape(0), trees = ids.shape(1);
    if (out.ndim() != 2 || out.shape(0) != n || out.shape(1) > trees)
        throw std::invalid_argument("out must have shape (" + std::to_string(n) + ", k) with k <= " +
                                    std::to_string(trees));
    const std::size_t k = out.shape(1);
    require_length(low, k, "low");
    require_length(sizes, k, "sizes");
    const std::int64_t *lo = low.data(), *size = sizes.data(), *table = lookup.data();
    const std::int64_t total = static_cast<std::int64_t>(lookup.shape(0));
    bool small_tables = true;
    for (std::size_t t = 0; t < k; ++t) {
        if (size[t] < 1 || lo[t] < 0 || lo[t] > total - size[t])
            throw std::invalid_argument("table " + std::to_string(t) + " lies outside lookup");
        small_tables = small_tables && size[t] <= kVectorSlots;
    }
    nb::gil_scoped_release release;
    const T *src = ids.data();
    std::int64_t *dst = out.data();
    const std::size_t blocks = std::max<std::size_t>(1, n * k / kWidenPerThread);
    // The AVX2 and portable paths write in place: a block streamed from a buffer (as the widening
    // does) measured a quarter slower there. The AVX-512 one streams a large result, each entry
    // with a store of its own (translate_run_avx512).
#if defined(VANTOR_TRANSLATE_AVX2)
    if constexpr (std::is_same_v<T, float> || std::is_same_v<T, std::int32_t>) {
        // Every column kept: the rows are one run of values, translated across row ends.
        if (small_tables && k == trees && k > 0 && total <= std::numeric_limits<std::int32_t>::max() &&
            vantor::has_avx512f()) {
            std::vector<std::int32_t> run_low(k + 16);
            std::vector<T> run_last(k + 16);
            for (std::size_t j = 0; j < k + 16; ++j) {
                run_low[j] = static_cast<std::int32_t>(lo[j % k]);
                run_last[j] = static_cast<T>(size[j % k] - 2);
            }
            // A large result is streamed past the caches (int64 values are 8-byte aligned, so
            // the stores reach a line boundary).
            const bool stream = n * k * sizeof(std::int64_t) >= vantor::kStreamFrom &&
                                reinterpret_cast<std::uintptr_t>(dst) % alignof(std::int64_t) == 0;
            // A streamed run reads the tables narrowed, where their copy is small beside the
            // values read through them.
            std::size_t entries = 0;
            for (std::size_t t = 0; t < k; ++t) entries += static_cast<std::size_t>(size[t]);
            const bool narrow = stream && 8 * entries <= n * k && entries <= std::numeric_limits<std::int32_t>::max();
            const std::size_t bytes = narrow ? entry_bytes(table, lo, size, k) : 8;
            auto translate = [&](const auto *entries_at) {
                using E = std::remove_const_t<std::remove_pointer_t<decltype(entries_at)>>;
                auto run = stream ? translate_run_avx512<T, true, E> : translate_run_avx512<T, false, E>;
                parallel_for(n, thread_count(n_threads, blocks), [&](std::size_t begin, std::size_t end, std::size_t) {
                    run(src + begin * k, k, size, entries_at, run_low.data(), run_last.data(), (end - begin) * k,
                        dst + begin * k);
                });
            };
            if (bytes == 2) {
                translate(narrow_tables<std::int16_t>(table, lo, size, k, entries, run_low).data());
            } else if (bytes == 4) {
                translate(narrow_tables<std::int32_t>(table, lo, size, k, entries, run_low).data());
            } else {
                translate(table);
            }
            return;
        }
        if (small_tables && vantor::has_avx2()) {
            std::vector<T> last(k);
            for (std::size_t t = 0; t < k; ++t) last[t] = static_cast<T>(size[t] - 2);
            parallel_for(n, thread_count(n_threads, blocks), [&](std::size_t begin, std::size_t end, std::size_t) {
                translate_rows_avx2<T>(src, trees, k, lo, size, table, last.data(), begin, end, dst + begin * k);
            });
            return;
        }
    }
#endif
    parallel_for(n, thread_count(n_threads, blocks), [&](std::size_t begin, std::size_t end, std::size_t) {
        translate_rows<T>(src, trees, k, lo, size, table, begin, end, dst + begin * k);
    });
}

template <class T>
void def_translate(nb::module_ &m) {
    m.def("translate_leaves", &translate_leaves<T>, nb::arg("ids").noconvert(), nb::arg("lookup"),
          nb::arg("low"), nb::arg("sizes"), nb::arg("out").noconvert(), nb::arg("n_threads") = 0,
          "Raw leaf ids of an (n, trees) report translated through per-tree tables into the (n, k) "
          "int64 matrix `out`: tree t reads lookup[low[t] + clamp(id + 1, 0, sizes[t] - 1)].");
}

}  // namespace

void bind_forest(nb::module_ &m) {
    m.def("leaf_hamming", &leaf_hamming, nb::arg("leaves"), nb::arg("reference_leaves"),
          nb::arg("n_threads") = 0,
          "Share of trees in which each row of `leaves` and each row of `reference_leaves` end in "
          "different leaves, an (n, m) matrix.");
    m.def("path_sums", &path_sums, nb::arg("X"), nb::arg("children_left"), nb::arg("children_right"),
          nb::arg("feature"), nb::arg("threshold"), nb::arg("missing_go_to_left"), nb::arg("value"),
          nb::arg("roots"), nb::arg("n_threads") = 0,
          "Per row of X, the node values along its path in every tree (concatenated node arrays, "
          "children as global node numbers), summed tree by tree.");
    m.def("forest_leaves", &forest_leaves, nb::arg("X"), nb::arg("children_left"), nb::arg("children_right"),
          nb::arg("feature"), nb::arg("threshold"), nb::arg("missing_go_to_left"), nb::arg("roots"),
          nb::arg("n_threads") = 0,
          "The (n, trees) int64 leaf ids of the rows of X in every tree (concatenated node arrays, "
          "children as global node numbers), each numbered from its tree's root as its tree's "
          "apply numbers it.");
    m.def("leaf_shares", &leaf_shares, nb::arg("leaves"), nb::arg("offsets"),
          "Share of the rows of `leaves` in every node of every tree (node t of tree b at "
          "offsets[b] + t).");
    m.def("leaf_rarity", &leaf_rarity, nb::arg("leaves"), nb::arg("offsets"), nb::arg("shares"),
          nb::arg("eps"), nb::arg("n_threads") = 0,
          "Mean over the trees of -ln(max(share of the row's leaf, eps)).");
    m.def("out_of_bag_votes", &out_of_bag_votes, nb::arg("leaves"), nb::arg("held"), nb::arg("shares"),
          nb::arg("offsets"), nb::arg("n_threads") = 0,
          "(votes, counts): per row, the class shares (shares[offsets[t] + leaf]) of its leaves summed "
          "in tree order over the trees t with held[t, row] nonzero, and the number of those trees.");
    m.def("widen_leaves", &widen_leaves, nb::arg("leaves"), nb::arg("out").noconvert(),
          nb::arg("n_threads") = 0,
          "Writes the first k columns of an (n, trees) uint32 matrix of leaf indexes into the "
          "(n, k) int64 matrix `out`.");
    m.def("oblivious_leaves", &oblivious_leaves<double>, nb::arg("X").noconvert(), nb::arg("nan_fill"),
          nb::arg("feature"), nb::arg("border"), nb::arg("offsets"), nb::arg("out").noconvert(),
          nb::arg("n_threads") = 0,
          "Leaf indexes of oblivious trees into the (n, k) int64 matrix `out`: bit s - offsets[t] of "
          "out[i, t] says float32(X[i, feature[s]]) > border[s], a missing value read as nan_fill.");
    m.def("oblivious_leaves", &oblivious_leaves<float>, nb::arg("X").noconvert(), nb::arg("nan_fill"),
          nb::arg("feature"), nb::arg("border"), nb::arg("offsets"), nb::arg("out").noconvert(),
          nb::arg("n_threads") = 0);
    def_translate<float>(m);
    def_translate<double>(m);
    def_translate<std::int32_t>(m);
    def_translate<std::int64_t>(m);
}
