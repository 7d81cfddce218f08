// Forest kernels: Hamming distances between leaf-id vectors, gain sums along the paths of
// held-out rows, and per-tree leaf shares with the rarity scores they give.
#include "bindings.hpp"
#include "parallel.hpp"

#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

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

// Columns of the reference block per pass: its leaf ids (trees x block) stay in cache while
// every row of the thread's range is compared with them.
constexpr std::size_t kRefBlock = 1024;

template <class Id>
void hamming_rows(const std::int64_t *rows, const std::vector<Id> &ref_t, std::size_t begin,
                  std::size_t end, std::size_t m, std::size_t trees, double *out) {
    std::vector<std::uint32_t> diff(kRefBlock);
    for (std::size_t jb = 0; jb < m; jb += kRefBlock) {
        const std::size_t width = std::min(kRefBlock, m - jb);
        for (std::size_t i = begin; i < end; ++i) {
            std::fill(diff.begin(), diff.begin() + width, 0u);
            const std::int64_t *row = rows + i * trees;
            for (std::size_t t = 0; t < trees; ++t) {
                const Id v = static_cast<Id>(row[t]);
                const Id *ref = ref_t.data() + t * m + jb;
                for (std::size_t j = 0; j < width; ++j) diff[j] += ref[j] != v;
            }
            double *o = out + i * m + jb;
            const double denom = static_cast<double>(trees);
            for (std::size_t j = 0; j < width; ++j) o[j] = static_cast<double>(diff[j]) / denom;
        }
    }
}

template <class Id>
void hamming(const std::int64_t *rows, const std::int64_t *ref, std::size_t n, std::size_t m,
             std::size_t trees, std::size_t threads, double *out) {
    std::vector<Id> ref_t(trees * m);
    for (std::size_t j = 0; j < m; ++j)
        for (std::size_t t = 0; t < trees; ++t) ref_t[t * m + j] = static_cast<Id>(ref[j * trees + t]);
    parallel_for(n, threads, [&](std::size_t begin, std::size_t end, std::size_t) {
        hamming_rows<Id>(rows, ref_t, begin, end, m, trees, out);
    });
}

bool fits_int32(const std::int64_t *v, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i)
        if (v[i] < std::numeric_limits<std::int32_t>::min() || v[i] > std::numeric_limits<std::int32_t>::max())
            return false;
    return true;
}

nb::ndarray<nb::numpy, double> leaf_hamming(Array<std::int64_t> leaves, Array<std::int64_t> reference,
                                            long n_threads) {
    require_ndim(leaves, 2, "leaves", "(n, trees)");
    const std::size_t n = leaves.shape(0), trees = leaves.shape(1);
    if (reference.ndim() != 2 || reference.shape(1) != trees)
        throw std::invalid_argument("reference_leaves must have shape (m, " + std::to_string(trees) +
                                    "), got " + shape_of(reference));
    const std::size_t m = reference.shape(0);
    std::vector<double> out(n * m, 0.0);
    {
        nb::gil_scoped_release release;
        if (trees > 0) {
            const std::size_t threads = thread_count(n_threads, n);
            // 32-bit ids compare twice as many lanes at once; leaf ids of real trees fit.
            if (fits_int32(leaves.data(), n * trees) && fits_int32(reference.data(), m * trees))
                hamming<std::int32_t>(leaves.data(), reference.data(), n, m, trees, threads, out.data());
            else
                hamming<std::int64_t>(leaves.data(), reference.data(), n, m, trees, threads, out.data());
        } else {
            // No trees: scikit-learn's Hamming metric divides 0 by 0.
            std::fill(out.begin(), out.end(), std::numeric_limits<double>::quiet_NaN());
        }
    }
    return vantor::to_numpy(std::move(out), {n, m});
}

// ---------------------------------------------------------------------------------------------
// Gain sums along tree paths.

nb::ndarray<nb::numpy, double> path_sums(Array<float> X, Array<std::int64_t> left,
                                         Array<std::int64_t> right, Array<std::int64_t> feature,
                                         Array<double> threshold, Array<std::uint8_t> missing_left,
                                         Array<double> value, Array<std::int64_t> roots, long n_threads) {
    require_ndim(X, 2, "X", "(n, features)");
    require_ndim(left, 1, "children_left", "(nodes,)");
    const std::size_t n = X.shape(0), p = X.shape(1), nodes = left.shape(0);
    require_length(right, nodes, "children_right");
    require_length(feature, nodes, "feature");
    require_length(threshold, nodes, "threshold");
    require_length(missing_left, nodes, "missing_go_to_left");
    require_length(value, nodes, "value");
    require_ndim(roots, 1, "roots", "(trees,)");
    const std::size_t trees = roots.shape(0);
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
    for (std::size_t b = 0; b < trees; ++b)
        if (!in_range(root[b]))
            throw std::invalid_argument("root of tree " + std::to_string(b) + " is outside the nodes");

    std::vector<double> out(n, 0.0);
    {
        nb::gil_scoped_release release;
        const float *x = X.data();
        const double *thr = threshold.data(), *gain = value.data();
        const std::uint8_t *miss = missing_left.data();
        parallel_for(n, thread_count(n_threads, n), [&](std::size_t begin, std::size_t end, std::size_t) {
            for (std::size_t r = begin; r < end; ++r) {
                const float *row = x + r * p;
                double total = 0.0;
                for (std::size_t b = 0; b < trees; ++b) {
                    // Summed root to leaf, as the sparse path matrix times the gains adds them.
                    double s = 0.0;
                    std::int64_t node = root[b];
                    for (std::size_t steps = 0; steps <= nodes; ++steps) {
                        s += gain[node];
                        if (L[node] == -1) break;
                        const float v = row[F[node]];
                        const bool go_left = std::isnan(v) ? miss[node] != 0
                                                           : static_cast<double>(v) <= thr[node];
                        node = go_left ? L[node] : R[node];
                    }
                    total += s;
                }
                out[r] = total;
            }
        });
    }
    return vantor::to_numpy(std::move(out), {n});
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

nb::ndarray<nb::numpy, double> leaf_shares(Array<std::int64_t> leaves, Array<std::int64_t> offsets) {
    check_leaves(leaves, offsets, "leaves");
    const std::size_t n = leaves.shape(0), trees = leaves.shape(1);
    const std::int64_t *off = offsets.data(), *ids = leaves.data();
    const std::size_t total = static_cast<std::size_t>(off[trees]);
    std::vector<double> shares(total, 0.0);
    {
        nb::gil_scoped_release release;
        std::vector<std::int64_t> counts(total, 0);
        for (std::size_t i = 0; i < n; ++i)
            for (std::size_t t = 0; t < trees; ++t) ++counts[static_cast<std::size_t>(off[t] + ids[i * trees + t])];
        const double denom = static_cast<double>(n);
        for (std::size_t j = 0; j < total; ++j)
            if (counts[j]) shares[j] = static_cast<double>(counts[j]) / denom;
    }
    return vantor::to_numpy(std::move(shares), {total});
}

nb::ndarray<nb::numpy, double> leaf_rarity(Array<std::int64_t> leaves, Array<std::int64_t> offsets,
                                           Array<double> shares, double eps, long n_threads) {
    check_leaves(leaves, offsets, "leaves");
    const std::size_t n = leaves.shape(0), trees = leaves.shape(1);
    const std::int64_t *off = offsets.data(), *ids = leaves.data();
    require_length(shares, static_cast<std::size_t>(off[trees]), "shares");
    std::vector<double> out(n, 0.0);
    {
        nb::gil_scoped_release release;
        const double *s = shares.data();
        std::vector<double> cost(shares.shape(0));
        for (std::size_t j = 0; j < cost.size(); ++j) cost[j] = -std::log(s[j] > eps ? s[j] : eps);
        const double denom = trees ? static_cast<double>(trees) : 1.0;
        parallel_for(n, thread_count(n_threads, n), [&](std::size_t begin, std::size_t end, std::size_t) {
            for (std::size_t i = begin; i < end; ++i) {
                double total = 0.0;
                for (std::size_t t = 0; t < trees; ++t)
                    total += cost[static_cast<std::size_t>(off[t] + ids[i * trees + t])];
                out[i] = total / denom;
            }
        });
    }
    return vantor::to_numpy(std::move(out), {n});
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
    m.def("leaf_shares", &leaf_shares, nb::arg("leaves"), nb::arg("offsets"),
          "Share of the rows of `leaves` in every node of every tree (node t of tree b at "
          "offsets[b] + t).");
    m.def("leaf_rarity", &leaf_rarity, nb::arg("leaves"), nb::arg("offsets"), nb::arg("shares"),
          nb::arg("eps"), nb::arg("n_threads") = 0,
          "Mean over the trees of -ln(max(share of the row's leaf, eps)).");
}
