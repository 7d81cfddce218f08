// Split search of the GLM tree's regressor: for every candidate feature of one node, the rows
// are ordered by the feature, the candidate positions are taken from a percentile grid (or from
// custom split values), and each position is scored by the weighted squared error of a
// closed-form linear model on each side. The side models come from running weighted sums, so
// the rows join the left side once over all positions; each side's loss is one pass over its
// rows. One worker handles one feature at a time.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numeric>
#include <optional>
#include <string>
#include <vector>

#include <nanobind/stl/optional.h>

#include "array_checks.hpp"
#include "bindings.hpp"
#include "parallel.hpp"
#include "worker_blocks.hpp"

namespace {

using VectorIn = nb::ndarray<const double, nb::ndim<1>, nb::c_contig, nb::device::cpu>;
using MatrixIn = nb::ndarray<const double, nb::ndim<2>, nb::c_contig, nb::device::cpu>;
using IndexIn = nb::ndarray<const std::int64_t, nb::ndim<1>, nb::c_contig, nb::device::cpu>;

constexpr double kEpsilon = 1e-7;
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Ascending order with NaN after every number, as NumPy sorts.
std::vector<std::int64_t> sort_order(const double *values, std::size_t n) {
    std::vector<std::int64_t> order(n);
    std::iota(order.begin(), order.end(), std::int64_t{0});
    std::sort(order.begin(), order.end(), [values](std::int64_t a, std::int64_t b) {
        const double va = values[a], vb = values[b];
        if (std::isnan(va)) return false;
        if (std::isnan(vb)) return true;
        return va < vb;
    });
    return order;
}

// Percentile-grid positions over ascending values: at least `msl` rows per side, no cut between
// values within kEpsilon, and the k-th accepted position at the k-th grid fraction or beyond.
std::vector<std::int64_t> grid_positions(const double *sorted, std::size_t n, long grid, long msl) {
    std::vector<std::int64_t> positions;
    if (n == 0) return positions;
    const double range = sorted[n - 1] - sorted[0];
    if (!(range >= kEpsilon)) return positions;
    const double dn = static_cast<double>(n), dmsl = static_cast<double>(msl);
    long idx = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const std::size_t p = i + 1;
        if (i == n - 1) continue;
        const double dp = static_cast<double>(p);
        if (dp < dmsl || dn - dp < dmsl) continue;
        if (sorted[i + 1] - sorted[i] <= kEpsilon) continue;
        const double percentage = static_cast<double>(idx + 1) / static_cast<double>(grid + 1);
        if (dn > static_cast<double>(grid + 1) * dmsl) {
            if (dp / dn < percentage) continue;
        } else if (dn > 2.0 * dmsl) {
            if ((dp - dmsl) / (dn - 2.0 * dmsl) < percentage) continue;
        } else if (dp != dmsl) {
            continue;
        }
        ++idx;
        positions.push_back(static_cast<std::int64_t>(p));
    }
    return positions;
}

// Custom split values as positions: the number of values at most each point, sorted, without
// repeats, and only where both sides keep at least one row.
std::vector<std::int64_t> custom_positions(const double *sorted, std::size_t n, const double *points,
                                           std::size_t n_points) {
    // NaN sorts last and is never at most a point.
    std::size_t finite = n;
    while (finite > 0 && std::isnan(sorted[finite - 1])) --finite;
    std::vector<std::int64_t> positions;
    positions.reserve(n_points);
    for (std::size_t k = 0; k < n_points; ++k) {
        const double v = points[k];
        const std::size_t count =
            std::isnan(v) ? 0 : static_cast<std::size_t>(std::upper_bound(sorted, sorted + finite, v) - sorted);
        if (count >= 1 && count + 1 <= n) positions.push_back(static_cast<std::int64_t>(count));
    }
    std::sort(positions.begin(), positions.end());
    positions.erase(std::unique(positions.begin(), positions.end()), positions.end());
    return positions;
}

// Weighted sums of one side: weight, weight squared, weight x target, and per column weight x
// value, weight x value squared, weight x value x target.
struct SideSums {
    double n = 0.0, sq_sw = 0.0, y = 0.0;
    std::vector<double> x, xx, xy;
    explicit SideSums(std::size_t p) : x(p, 0.0), xx(p, 0.0), xy(p, 0.0) {}
};

// The side model: one weighted one-variable slope per column, the variance corrected by
// N^2 / (N^2 - sum w^2); a column whose variance is exactly 0 gets slope 0.
double side_model(const SideSums &s, std::vector<double> &slope) {
    const std::size_t p = slope.size();
    const double t = s.y / s.n;
    const double correction = (s.n * s.n) / (s.n * s.n - s.sq_sw);
    double intercept = t;
    for (std::size_t j = 0; j < p; ++j) {
        const double m = s.x[j] / s.n;
        const double v = (s.xx[j] / s.n - m * m) * correction;
        slope[j] = v != 0.0 ? (s.xy[j] / s.n - m * t) / v : 0.0;
        intercept -= m * slope[j];
    }
    return intercept;
}

// Weighted mean squared error of the model over the sorted rows [begin, end).
void side_loss(const double *xs, const double *ys, const double *ws, std::size_t p, std::size_t begin,
               std::size_t end, const std::vector<double> &slope, double intercept, double &loss,
               double &weight) {
    double acc = 0.0, total = 0.0;
    for (std::size_t i = begin; i < end; ++i) {
        const double *row = xs + i * p;
        double pred = 0.0;
        for (std::size_t j = 0; j < p; ++j) pred += row[j] * slope[j];
        const double r = ys[i] - (pred + intercept);
        acc += ws[i] * r * r;
        total += ws[i];
    }
    loss = acc / total;
    weight = total;
}

struct Node {
    const double *x, *y, *w;
    std::size_t n, p;
};

// The candidate row of one feature: position, feature, split impurity, left and right
// impurity, threshold; NaN position, feature and threshold with infinite impurities when no
// position is accepted.
void scan_feature(const Node &node, std::int64_t feature, bool custom, const double *points,
                  std::size_t n_points, long grid, long msl, double *out) {
    const std::size_t n = node.n, p = node.p;
    out[0] = kNaN, out[1] = kNaN, out[2] = kInf, out[3] = kInf, out[4] = kInf, out[5] = kNaN;
    std::vector<double> values(n), sorted(n);
    for (std::size_t i = 0; i < n; ++i) values[i] = node.x[i * p + static_cast<std::size_t>(feature)];
    const std::vector<std::int64_t> order = sort_order(values.data(), n);
    for (std::size_t i = 0; i < n; ++i) sorted[i] = values[static_cast<std::size_t>(order[i])];
    const std::vector<std::int64_t> positions =
        custom ? custom_positions(sorted.data(), n, points, n_points)
                              : grid_positions(sorted.data(), n, grid, msl);
    if (positions.empty()) return;

    // The node's rows in the feature's order, gathered once.
    std::vector<double> xs(n * p), ys(n), ws(n);
    for (std::size_t i = 0; i < n; ++i) {
        const std::size_t r = static_cast<std::size_t>(order[i]);
        std::copy(node.x + r * p, node.x + r * p + p, xs.begin() + static_cast<std::ptrdiff_t>(i * p));
        ys[i] = node.y[r];
        ws[i] = node.w[r];
    }
    SideSums total(p), left(p), right(p);
    auto add_rows = [&](SideSums &s, std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i < end; ++i) {
            const double w = ws[i], wy = w * ys[i];
            s.n += w;
            s.sq_sw += w * w;
            s.y += wy;
            const double *row = xs.data() + i * p;
            for (std::size_t j = 0; j < p; ++j) {
                s.x[j] += w * row[j];
                s.xx[j] += w * row[j] * row[j];
                s.xy[j] += row[j] * wy;
            }
        }
    };
    add_rows(total, 0, n);
    double node_weight = 0.0;
    for (std::size_t i = 0; i < n; ++i) node_weight += ws[i];

    std::vector<double> slope(p);
    double best = kInf;
    std::size_t start = 0;
    for (const std::int64_t pos : positions) {
        const std::size_t split = static_cast<std::size_t>(pos);
        add_rows(left, start, split);
        start = split;
        right.n = total.n - left.n;
        right.sq_sw = total.sq_sw - left.sq_sw;
        right.y = total.y - left.y;
        for (std::size_t j = 0; j < p; ++j) {
            right.x[j] = total.x[j] - left.x[j];
            right.xx[j] = total.xx[j] - left.xx[j];
            right.xy[j] = total.xy[j] - left.xy[j];
        }
        double left_loss, left_weight, right_loss, right_weight;
        double intercept = side_model(left, slope);
        side_loss(xs.data(), ys.data(), ws.data(), p, 0, split, slope, intercept, left_loss, left_weight);
        intercept = side_model(right, slope);
        side_loss(xs.data(), ys.data(), ws.data(), p, split, n, slope, intercept, right_loss, right_weight);
        const double current = (left_weight * left_loss + right_weight * right_loss) / node_weight;
        if (current < best - kEpsilon) {
            best = current;
            out[0] = static_cast<double>(split);
            out[1] = static_cast<double>(feature);
            out[2] = current;
            out[3] = left_loss;
            out[4] = right_loss;
            out[5] = (sorted[split - 1] + sorted[split]) / 2.0;
        }
    }
}

void check_custom(const std::optional<VectorIn> &points, const std::optional<IndexIn> &offsets,
                  std::size_t n_features) {
    if (points.has_value() != offsets.has_value())
        throw nb::value_error("custom_points and custom_offsets must be given together");
    if (!offsets) return;
    vantor::require_size(offsets->shape(0), n_features + 1, "custom_offsets", "(n_features + 1,)");
    const std::int64_t *off = offsets->data();
    const std::int64_t size = static_cast<std::int64_t>(points->shape(0));
    for (std::size_t k = 0; k < n_features; ++k)
        if (off[k] < 0 || off[k] > off[k + 1] || off[k + 1] > size)
            throw nb::value_error("custom_offsets must be non-decreasing offsets into custom_points");
}

nb::ndarray<nb::numpy, double> glm_split_scan(MatrixIn node_x, VectorIn node_y, VectorIn node_sw, IndexIn features,
                                              long n_split_grid, long min_samples_leaf,
                                              std::optional<VectorIn> custom_points,
                                              std::optional<IndexIn> custom_offsets) {
    const std::size_t n = node_x.shape(0), p = node_x.shape(1), k = features.shape(0);
    vantor::require_size(node_y.shape(0), n, "node_y", "(n_rows,)");
    vantor::require_size(node_sw.shape(0), n, "node_sw", "(n_rows,)");
    const std::int64_t *feat = features.data();
    for (std::size_t c = 0; c < k; ++c)
        if (feat[c] < 0 || static_cast<std::size_t>(feat[c]) >= p)
            throw nb::value_error(("features holds column " + std::to_string(feat[c]) + ", outside 0 .. " +
                                   std::to_string(p) + " - 1").c_str());
    check_custom(custom_points, custom_offsets, k);
    double *out = nullptr;
    auto result = vantor::new_numpy<double>(k * 6, {k, 6}, out);
    const Node node{node_x.data(), node_y.data(), node_sw.data(), n, p};
    const double *points = custom_points ? custom_points->data() : nullptr;
    const std::int64_t *offsets = custom_offsets ? custom_offsets->data() : nullptr;
    {
        nb::gil_scoped_release release;
        vantor::parallel_blocks(k, 1, [&](std::size_t begin, std::size_t end) {
            for (std::size_t c = begin; c < end; ++c) {
                const double *own = points != nullptr ? points + offsets[c] : nullptr;
                const std::size_t count = points != nullptr ? static_cast<std::size_t>(offsets[c + 1] - offsets[c]) : 0;
                scan_feature(node, feat[c], points != nullptr, own, count, n_split_grid,
                             min_samples_leaf, out + c * 6);
            }
        });
    }
    return result;
}

nb::ndarray<nb::numpy, std::int64_t> glm_split_positions(VectorIn sorted_feature, long n_split_grid,
                                                         long min_samples_leaf,
                                                         std::optional<VectorIn> custom_points) {
    const std::size_t n = sorted_feature.shape(0);
    std::vector<std::int64_t> positions;
    {
        nb::gil_scoped_release release;
        positions = custom_points ? custom_positions(sorted_feature.data(), n, custom_points->data(),
                                                     custom_points->shape(0))
                                  : grid_positions(sorted_feature.data(), n, n_split_grid, min_samples_leaf);
    }
    const std::size_t size = positions.size();
    return vantor::to_numpy(std::move(positions), {size});
}

}  // namespace

void bind_glm_split(nb::module_ &m) {
    m.def("glm_split_scan", &glm_split_scan, nb::arg("node_x"), nb::arg("node_y"), nb::arg("node_sw"),
          nb::arg("features"), nb::arg("n_split_grid"), nb::arg("min_samples_leaf"),
          nb::arg("custom_points").none() = nb::none(), nb::arg("custom_offsets").none() = nb::none(),
          "Best split of a GLM-tree regressor node for each candidate feature.\n\n"
          "node_x (n, p), node_y (n,) and node_sw (n,) are float64; features (k,) int64 columns.\n"
          "Positions come from the percentile grid (n_split_grid points, min_samples_leaf rows per\n"
          "side) or, when custom_points is given, from the values custom_points[offsets[c]:offsets[c+1]]\n"
          "of feature c. Returns (k, 6): position, feature, split impurity, left impurity, right\n"
          "impurity, threshold; NaN, NaN, inf, inf, inf, NaN where no position is accepted.");
    m.def("glm_split_positions", &glm_split_positions, nb::arg("sorted_feature"), nb::arg("n_split_grid"),
          nb::arg("min_samples_leaf"), nb::arg("custom_points").none() = nb::none(),
          "Candidate split positions over ascending feature values: the percentile grid, or the\n"
          "custom values' positions (sorted, without repeats, within 1 .. n - 1).");
}
