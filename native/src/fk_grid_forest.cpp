// Forest sums over a grid of one or two free columns, for partial-dependence grids.
//
// A reference row with one column (or two) set in turn to every value of an ascending grid
// reaches, in each tree, a leaf that changes only where the tree splits on a free column. The
// tree is walked once per reference row with the free columns left open: a split on a free
// column divides the grid's index range at the first grid value not below the threshold, a
// split on another column follows the row's own value, and every leaf reached adds its value
// to the block of grid cells it covers. The comparisons are the library's own (float32 value
// strictly below the float32 threshold), so each grid cell gets the leaf the full row reaches.
#include "bindings.hpp"
#include "parallel.hpp"

#include <nanobind/ndarray.h>

#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using I64Vector = nb::ndarray<const int64_t, nb::ndim<1>, nb::c_contig, nb::device::cpu>;
using F32Vector = nb::ndarray<const float, nb::ndim<1>, nb::c_contig, nb::device::cpu>;
using F32Matrix = nb::ndarray<const float, nb::ndim<2>, nb::c_contig, nb::device::cpu>;
using F64Matrix = nb::ndarray<const double, nb::ndim<2>, nb::c_contig, nb::device::cpu>;

struct Range {
    int64_t node, a0, a1, b0, b1;
};

// First index in [lo, hi) of the ascending grid whose value is not below thr.
int64_t split_at(const float *grid, int64_t lo, int64_t hi, float thr) {
    return std::partition_point(grid + lo, grid + hi, [thr](float g) { return g < thr; }) - grid;
}

// (R, Ga, Gb, C) float64: for every reference row and grid cell, the sum over trees of the
// value of the leaf reached with column col_a set to grid_a's value and col_b (when >= 0) to
// grid_b's. Trees are given by node arrays in one block per tree (node ids local to the tree,
// left == -1 at a leaf); `values` holds one row of C numbers per node.
nb::ndarray<nb::numpy, double> grid_forest_sums(I64Vector left, I64Vector right, I64Vector feature,
                                                F32Vector threshold, I64Vector tree_offsets,
                                                F64Matrix values, F32Matrix rows, int64_t col_a,
                                                F32Vector grid_a, int64_t col_b, F32Vector grid_b,
                                                int n_threads) {
    const int64_t n_nodes = static_cast<int64_t>(left.shape(0));
    if (static_cast<int64_t>(right.shape(0)) != n_nodes ||
        static_cast<int64_t>(feature.shape(0)) != n_nodes ||
        static_cast<int64_t>(threshold.shape(0)) != n_nodes ||
        static_cast<int64_t>(values.shape(0)) != n_nodes)
        throw std::invalid_argument("left, right, feature, threshold and values must have one entry per node");
    const int64_t T = static_cast<int64_t>(tree_offsets.shape(0)) - 1;
    const int64_t *off = tree_offsets.data();
    if (T < 0 || off[0] != 0 || off[T] != n_nodes)
        throw std::invalid_argument("tree_offsets must run from 0 to the node count");
    const int64_t R = static_cast<int64_t>(rows.shape(0));
    const int64_t d = static_cast<int64_t>(rows.shape(1));
    const int64_t C = static_cast<int64_t>(values.shape(1));
    if (col_a < 0 || col_a >= d || col_b >= d || col_b == col_a)
        throw std::invalid_argument("free columns must be distinct columns of the rows");
    const int64_t Ga = static_cast<int64_t>(grid_a.shape(0));
    const int64_t Gb = col_b >= 0 ? static_cast<int64_t>(grid_b.shape(0)) : 1;
    const int64_t *L = left.data(), *Rt = right.data(), *F = feature.data();
    const float *thr = threshold.data(), *X = rows.data(), *ga = grid_a.data(), *gb = grid_b.data();
    const double *V = values.data();
    for (int64_t i = 1; i < Ga; ++i)
        if (!(ga[i - 1] <= ga[i])) throw std::invalid_argument("grid_a must be ascending");
    for (int64_t i = 1; col_b >= 0 && i < Gb; ++i)
        if (!(gb[i - 1] <= gb[i])) throw std::invalid_argument("grid_b must be ascending");
    for (int64_t t = 0; t < T; ++t) {
        const int64_t size = off[t + 1] - off[t];
        if (size <= 0) throw std::invalid_argument("every tree needs a node");
        for (int64_t k = off[t]; k < off[t + 1]; ++k) {
            if (L[k] < 0) continue;
            if (L[k] >= size || Rt[k] < 0 || Rt[k] >= size || F[k] < 0 || F[k] >= d)
                throw std::invalid_argument("tree " + std::to_string(t) + " has a child or feature out of range");
        }
    }
    const std::size_t cell = static_cast<std::size_t>(Ga * Gb * C);
    double *out = nullptr;
    auto result = vantor::new_numpy<double>(static_cast<std::size_t>(R) * cell,
                                            {static_cast<std::size_t>(R), static_cast<std::size_t>(Ga),
                                             static_cast<std::size_t>(Gb), static_cast<std::size_t>(C)},
                                            out);
    {
        nb::gil_scoped_release release;
        const auto n_rows = static_cast<std::size_t>(R);
        vantor::parallel_for(n_rows, vantor::thread_count(n_threads, n_rows),
                             [&](std::size_t lo, std::size_t hi, std::size_t) {
            std::vector<Range> stack;
            std::vector<double> whole(static_cast<std::size_t>(C));
            for (std::size_t r = lo; r < hi; ++r) {
                const float *x = X + r * d;
                double *o = out + r * cell;
                std::fill(o, o + cell, 0.0);
                // Leaves that cover every grid cell (trees that do not split on a free column
                // on the row's path) are summed once and added to all cells at the end.
                std::fill(whole.begin(), whole.end(), 0.0);
                for (int64_t t = 0; t < T; ++t) {
                    const int64_t base = off[t];
                    stack.push_back({0, 0, Ga, 0, Gb});
                    while (!stack.empty()) {
                        const Range s = stack.back();
                        stack.pop_back();
                        const int64_t k = base + s.node;
                        if (L[k] < 0) {
                            const double *v = V + k * C;
                            if (s.a0 == 0 && s.a1 == Ga && s.b0 == 0 && s.b1 == Gb) {
                                for (int64_t q = 0; q < C; ++q) whole[q] += v[q];
                                continue;
                            }
                            for (int64_t i = s.a0; i < s.a1; ++i)
                                for (int64_t j = s.b0; j < s.b1; ++j) {
                                    double *c = o + (i * Gb + j) * C;
                                    for (int64_t q = 0; q < C; ++q) c[q] += v[q];
                                }
                            continue;
                        }
                        const int64_t f = F[k];
                        if (f == col_a) {
                            const int64_t m = split_at(ga, s.a0, s.a1, thr[k]);
                            if (m < s.a1) stack.push_back({Rt[k], m, s.a1, s.b0, s.b1});
                            if (m > s.a0) stack.push_back({L[k], s.a0, m, s.b0, s.b1});
                        } else if (f == col_b) {
                            const int64_t m = split_at(gb, s.b0, s.b1, thr[k]);
                            if (m < s.b1) stack.push_back({Rt[k], s.a0, s.a1, m, s.b1});
                            if (m > s.b0) stack.push_back({L[k], s.a0, s.a1, s.b0, m});
                        } else {
                            stack.push_back({x[f] < thr[k] ? L[k] : Rt[k], s.a0, s.a1, s.b0, s.b1});
                        }
                    }
                }
                for (std::size_t i = 0; i < cell; i += static_cast<std::size_t>(C))
                    for (int64_t q = 0; q < C; ++q) o[i + q] += whole[q];
            }
        });
    }
    return result;
}

}  // namespace

void bind_fk_grid_forest(nb::module_ &m) {
    m.def("fk_grid_forest_sums", &grid_forest_sums, nb::arg("left"), nb::arg("right"),
          nb::arg("feature"), nb::arg("threshold"), nb::arg("tree_offsets"), nb::arg("values"),
          nb::arg("rows"), nb::arg("col_a"), nb::arg("grid_a"), nb::arg("col_b"), nb::arg("grid_b"),
          nb::arg("n_threads") = 0,
          "(R, Ga, Gb, C) sums over trees of leaf values with one or two columns on ascending grids.");
}
