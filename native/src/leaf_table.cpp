// Leaf-table accumulation: every leaf adds its value vector to each cell of its box of a
// table of 1 to 5 bin axes with C value channels, leaves in order. And the degree-1 B-spline
// basis that the linear-leaf purification fits its marginals on.
#include "bindings.hpp"
#include "parallel.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using vantor::thread_count;

constexpr std::size_t kMaxAxes = 5;
// Below this many additions the work is not worth a thread.
constexpr std::size_t kWorkPerThread = 1 << 18;

struct Box {
    std::int64_t start[kMaxAxes];
    std::int64_t stop[kMaxAxes];
};

// Adds a leaf's C values to each of the run / C cells from `cell` on. With C known to the
// compiler the channel loop unrolls and the run vectorises; each cell still adds its value once.
template <std::size_t C>
inline void add_run(double *cell, const double *v, std::size_t run) {
    double w[C];
    for (std::size_t c = 0; c < C; ++c) w[c] = v[c];
    for (std::size_t i = 0; i < run; i += C)
        for (std::size_t c = 0; c < C; ++c) cell[i + c] += w[c];
}

// Adds leaf values to the cells of rows [row0, row1) of axis 0, visiting the box cells in
// row-major order with the last axis and the channels innermost.
void add_boxes(double *table, const std::size_t *shape, std::size_t axes, std::size_t channels,
               const std::vector<Box> &boxes, const double *values, std::size_t row0, std::size_t row1) {
    std::size_t stride[kMaxAxes] = {};
    stride[axes - 1] = channels;
    for (std::size_t a = axes - 1; a > 0; --a) stride[a - 1] = stride[a] * shape[a];
    for (std::size_t l = 0; l < boxes.size(); ++l) {
        const Box &box = boxes[l];
        std::size_t lo[kMaxAxes] = {}, hi[kMaxAxes] = {};
        bool empty = false;
        for (std::size_t a = 0; a < axes; ++a) {
            lo[a] = static_cast<std::size_t>(box.start[a]);
            hi[a] = static_cast<std::size_t>(box.stop[a]);
        }
        lo[0] = std::max(lo[0], row0);
        hi[0] = std::min(hi[0], row1);
        for (std::size_t a = 0; a < axes; ++a) empty = empty || lo[a] >= hi[a];
        if (empty) continue;
        const double *v = values + l * channels;
        const std::size_t run = (hi[axes - 1] - lo[axes - 1]) * channels;
        std::size_t at[kMaxAxes] = {};
        for (std::size_t a = 0; a < axes; ++a) at[a] = lo[a];
        while (true) {
            std::size_t offset = lo[axes - 1] * channels;
            for (std::size_t a = 0; a + 1 < axes; ++a) offset += at[a] * stride[a];
            double *cell = table + offset;
            switch (channels) {
                case 1: add_run<1>(cell, v, run); break;
                case 2: add_run<2>(cell, v, run); break;
                case 3: add_run<3>(cell, v, run); break;
                case 4: add_run<4>(cell, v, run); break;
                default:
                    for (std::size_t i = 0; i < run; i += channels)
                        for (std::size_t c = 0; c < channels; ++c) cell[i + c] += v[c];
            }
            // Next combination of the outer axes (all but the last); done when all wrap.
            bool carry = true;
            for (std::size_t a = axes - 1; a > 0 && carry;) {
                --a;
                if (++at[a] < hi[a])
                    carry = false;
                else
                    at[a] = lo[a];
            }
            if (carry) break;
        }
    }
}

void leaf_table_add(nb::ndarray<double, nb::c_contig, nb::device::cpu> table,
                    nb::ndarray<const std::int64_t, nb::c_contig, nb::device::cpu> starts,
                    nb::ndarray<const std::int64_t, nb::c_contig, nb::device::cpu> stops,
                    nb::ndarray<const double, nb::c_contig, nb::device::cpu> values, long n_threads) {
    if (table.ndim() < 2 || table.ndim() > kMaxAxes + 1)
        throw std::invalid_argument("table must have shape (bins_1, ..., bins_d, channels) with 1 to 5 bin axes");
    const std::size_t axes = table.ndim() - 1, channels = table.shape(axes);
    if (starts.ndim() != 2 || starts.shape(1) != axes)
        throw std::invalid_argument("starts must have shape (leaves, " + std::to_string(axes) + ")");
    const std::size_t leaves = starts.shape(0);
    if (stops.ndim() != 2 || stops.shape(0) != leaves || stops.shape(1) != axes)
        throw std::invalid_argument("stops must have shape (" + std::to_string(leaves) + ", " +
                                    std::to_string(axes) + ")");
    if (values.ndim() != 2 || values.shape(0) != leaves || values.shape(1) != channels)
        throw std::invalid_argument("values must have shape (" + std::to_string(leaves) + ", " +
                                    std::to_string(channels) + ")");
    std::size_t shape[kMaxAxes] = {};
    for (std::size_t a = 0; a < axes; ++a) shape[a] = table.shape(a);
    std::vector<Box> boxes(leaves);
    std::size_t work = 0;
    // Additions per row of axis 0, as differences from the row before: leaves overlap unevenly,
    // so the rows are split between the threads by their additions, not by their number.
    std::vector<std::int64_t> row_change(shape[0] + 1, 0);
    for (std::size_t l = 0; l < leaves; ++l) {
        std::size_t volume = channels;
        for (std::size_t a = 0; a < axes; ++a) {
            const std::int64_t s = starts.data()[l * axes + a], e = stops.data()[l * axes + a];
            if (s < 0 || e < s || static_cast<std::size_t>(e) > shape[a])
                throw std::invalid_argument("leaf " + std::to_string(l) + " has bins " + std::to_string(s) + ".." +
                                            std::to_string(e) + " on axis " + std::to_string(a) +
                                            ", outside 0.." + std::to_string(shape[a]));
            boxes[l].start[a] = s;
            boxes[l].stop[a] = e;
            volume *= static_cast<std::size_t>(e - s);
        }
        work += volume;
        if (volume > 0) {
            const auto per_row = static_cast<std::int64_t>(volume / static_cast<std::size_t>(boxes[l].stop[0] - boxes[l].start[0]));
            row_change[static_cast<std::size_t>(boxes[l].start[0])] += per_row;
            row_change[static_cast<std::size_t>(boxes[l].stop[0])] -= per_row;
        }
    }
    nb::gil_scoped_release release;
    double *t = table.data();
    const std::size_t threads = thread_count(n_threads, std::min(shape[0], 1 + work / kWorkPerThread));
    // Rows of axis 0 split between threads, each range holding about an equal share of the
    // additions: every cell still meets its leaves in order, whichever thread holds its row.
    std::vector<std::size_t> first(threads + 1, shape[0]);
    first[0] = 0;
    std::int64_t in_row = 0;
    std::size_t done = 0, part = 1;
    for (std::size_t r = 0; r < shape[0] && part < threads; ++r) {
        in_row += row_change[r];
        done += static_cast<std::size_t>(in_row);
        while (part < threads && done * threads >= work * part) first[part++] = r + 1;
    }
    vantor::run_parallel(threads, threads, [&](std::size_t k) {
        add_boxes(t, shape, axes, channels, boxes, values.data(), first[k], first[k + 1]);
    });
}

// The degree-1 B-spline basis on finite ascending knots t[0..K) at values x without NaN, one
// row of K - 2 columns a value: the value, clipped to [t[1], t[K - 2]], that lies in [t[s],
// t[s + 1]) rises in column s and falls in column s - 1, and a value at t[K - 1] takes 1 in the
// last column. Each side is the quotient the Cox-de Boor recursion forms, (x - t[s]) / (t[s + 1] -
// t[s]) and (t[s + 1] - x) / (t[s + 1] - t[s]), or 0 on an interval of no width; the other cells
// are 0. The rising side gets the recursion's addition of +0.0, which turns a -0.0 (x = -0.0 on a
// knot at 0) into +0.0; so the sign of a zero x, which clipping may keep or not, changes no cell.
// None for fewer than 4 knots, knots not finite and ascending, or a NaN in x: the recursion
// serves those.
nb::object linear_spline_basis(nb::ndarray<const double, nb::ndim<1>, nb::c_contig, nb::device::cpu> x,
                               nb::ndarray<const double, nb::ndim<1>, nb::c_contig, nb::device::cpu> knots) {
    const std::size_t n = x.shape(0), K = knots.shape(0);
    const double *t = knots.data(), *v = x.data();
    if (K < 4) return nb::none();
    for (std::size_t k = 0; k < K; ++k)
        if (!std::isfinite(t[k]) || (k > 0 && t[k] < t[k - 1])) return nb::none();
    for (std::size_t i = 0; i < n; ++i)
        if (std::isnan(v[i])) return nb::none();
    const std::size_t cols = K - 2;
    double *out = nullptr;
    auto result = vantor::new_numpy<double>(n * cols, {n, cols}, out);
    std::fill(out, out + n * cols, 0.0);
    for (std::size_t i = 0; i < n; ++i) {
        const double value = std::min(std::max(v[i], t[1]), t[K - 2]);
        const bool at_end = value == t[K - 1];
        const std::size_t s = at_end ? K - 2 : static_cast<std::size_t>(std::upper_bound(t, t + K, value) - t) - 1;
        const double low = t[s], high = t[s + 1], width = high - low;
        double *row = out + i * cols;
        if (s + 2 < K) row[s] = (width != 0.0 ? (value - low) / width : 0.0) + 0.0;
        if (s >= 1) row[s - 1] = width != 0.0 ? (high - value) / width : 0.0;
        if (at_end) row[cols - 1] = 1.0;
    }
    return nb::cast(result);
}

// Below this many cells the column extremes are not worth a thread.
constexpr std::size_t kCellsPerRangeThread = 1 << 18;

// The least and greatest value of each column of X in one pass, each as NumPy's minimum and
// maximum along axis 0 give it, or None where NumPy's answer hangs on the order it meets the
// values: a column holding NaN, or a zero as a least or greatest value (-0.0 and 0.0 compare
// equal, and which of them a reduction keeps depends on its order). Other values are unique
// extremes, found alike in any order.
nb::object column_range(nb::ndarray<const double, nb::ndim<2>, nb::c_contig, nb::device::cpu> X, long n_threads) {
    const std::size_t rows = X.shape(0), cols = X.shape(1);
    if (rows == 0) return nb::none();
    const double *x = X.data();
    const std::size_t threads = thread_count(n_threads, 1 + rows * cols / kCellsPerRangeThread);
    // Per chunk of rows: its least values, its greatest values, and whether it met a NaN (a chunk
    // the split leaves empty keeps infinities, which change no extreme).
    std::vector<double> low(threads * cols, INFINITY), high(threads * cols, -INFINITY);
    std::vector<char> nan(threads, 0);
    {
        nb::gil_scoped_release release;
        vantor::parallel_for(rows, threads, [&](std::size_t begin, std::size_t end, std::size_t chunk) {
            // Worked on in the thread's own memory: chunks side by side in `low` share cache lines.
            std::vector<double> lo(cols, INFINITY), hi(cols, -INFINITY);
            bool seen = false;
            for (std::size_t r = begin; r < end; ++r) {
                const double *row = x + r * cols;
                for (std::size_t j = 0; j < cols; ++j) {
                    const double v = row[j];
                    lo[j] = v < lo[j] ? v : lo[j];
                    hi[j] = v > hi[j] ? v : hi[j];
                    seen |= v != v;
                }
            }
            std::copy(lo.begin(), lo.end(), low.begin() + static_cast<std::ptrdiff_t>(chunk * cols));
            std::copy(hi.begin(), hi.end(), high.begin() + static_cast<std::ptrdiff_t>(chunk * cols));
            nan[chunk] = seen;
        });
    }
    for (std::size_t c = 0; c < threads; ++c)
        if (nan[c]) return nb::none();
    double *out_low = nullptr, *out_high = nullptr;
    auto least = vantor::new_numpy<double>(cols, {cols}, out_low);
    auto greatest = vantor::new_numpy<double>(cols, {cols}, out_high);
    for (std::size_t j = 0; j < cols; ++j) {
        double lo = low[j], hi = high[j];
        for (std::size_t c = 1; c < threads; ++c) {
            lo = std::min(lo, low[c * cols + j]);
            hi = std::max(hi, high[c * cols + j]);
        }
        if (lo == 0.0 || hi == 0.0) return nb::none();
        out_low[j] = lo;
        out_high[j] = hi;
    }
    return nb::make_tuple(least, greatest);
}

using Column = nb::ndarray<const double, nb::ndim<1>, nb::device::cpu>;
using Grid = nb::ndarray<const double, nb::ndim<1>, nb::c_contig, nb::device::cpu>;

// Below this many rows an effect is not worth a thread.
constexpr std::size_t kRowsPerEffectThread = 1 << 15;

// Whether the inner split points ascend with no NaN among them.
bool ascending(const Grid &inner) {
    const double *b = inner.data();
    for (std::size_t k = 0; k < inner.shape(0); ++k)
        if (std::isnan(b[k]) || (k > 0 && b[k] < b[k - 1])) return false;
    return true;
}

// The segment of x among ascending inner split points: the count below it, as NumPy's
// searchsorted(side="left") gives it; a NaN, which NumPy sorts last, takes the last segment.
inline std::size_t segment_of(double x, const double *b, std::size_t n) {
    return std::isnan(x) ? n : static_cast<std::size_t>(std::lower_bound(b, b + n, x) - b);
}

// x * coef[s] + intercept[s] per value x of its segment s: a main effect with linear segments,
// each product and sum as NumPy forms them. None where the split points do not ascend or the
// tables do not hold one value a segment: NumPy's indexing serves those.
nb::object linear_main_effect(Column x, Grid inner, Grid coef, Grid intercept, long n_threads) {
    const std::size_t n = x.shape(0), m = inner.shape(0);
    if (!ascending(inner) || coef.shape(0) != m + 1 || intercept.shape(0) != m + 1) return nb::none();
    double *out = nullptr;
    auto result = vantor::new_numpy<double>(n, {n}, out);
    {
        nb::gil_scoped_release release;
        const double *v = x.data(), *b = inner.data(), *c = coef.data(), *a = intercept.data();
        const std::int64_t step = x.stride(0);
        vantor::parallel_for(n, thread_count(n_threads, 1 + n / kRowsPerEffectThread),
                             [&](std::size_t begin, std::size_t end, std::size_t) {
                                 for (std::size_t r = begin; r < end; ++r) {
                                     const double value = v[static_cast<std::int64_t>(r) * step];
                                     const std::size_t s = segment_of(value, b, m);
                                     out[r] = value * c[s] + a[s];
                                 }
                             });
    }
    return nb::cast(result);
}

// (x1 * coef1[s1, s2] + x2 * coef2[s1, s2]) + intercept[s1, s2] per row of its segments s1, s2:
// a pair effect with linear cells, as NumPy forms it. None as for linear_main_effect.
nb::object linear_pair_effect(Column x1, Column x2, Grid inner1, Grid inner2,
                              nb::ndarray<const double, nb::ndim<2>, nb::c_contig, nb::device::cpu> coef1,
                              nb::ndarray<const double, nb::ndim<2>, nb::c_contig, nb::device::cpu> coef2,
                              nb::ndarray<const double, nb::ndim<2>, nb::c_contig, nb::device::cpu> intercept,
                              long n_threads) {
    const std::size_t n = x1.shape(0), m1 = inner1.shape(0), m2 = inner2.shape(0);
    bool fits = x2.shape(0) == n && ascending(inner1) && ascending(inner2);
    for (const auto *table : {&coef1, &coef2, &intercept})
        fits = fits && table->shape(0) == m1 + 1 && table->shape(1) == m2 + 1;
    if (!fits) return nb::none();
    double *out = nullptr;
    auto result = vantor::new_numpy<double>(n, {n}, out);
    {
        nb::gil_scoped_release release;
        const double *v1 = x1.data(), *v2 = x2.data(), *b1 = inner1.data(), *b2 = inner2.data();
        const double *c1 = coef1.data(), *c2 = coef2.data(), *a = intercept.data();
        const std::int64_t step1 = x1.stride(0), step2 = x2.stride(0);
        vantor::parallel_for(n, thread_count(n_threads, 1 + n / kRowsPerEffectThread),
                             [&](std::size_t begin, std::size_t end, std::size_t) {
                                 for (std::size_t r = begin; r < end; ++r) {
                                     const double u = v1[static_cast<std::int64_t>(r) * step1];
                                     const double w = v2[static_cast<std::int64_t>(r) * step2];
                                     const std::size_t cell = segment_of(u, b1, m1) * (m2 + 1) + segment_of(w, b2, m2);
                                     out[r] = (u * c1[cell] + w * c2[cell]) + a[cell];
                                 }
                             });
    }
    return nb::cast(result);
}

}  // namespace

void bind_leaf_table(nb::module_ &m) {
    m.def("linear_main_effect", &linear_main_effect, nb::arg("x"), nb::arg("inner"), nb::arg("coef"),
          nb::arg("intercept"), nb::arg("n_threads") = 0,
          "x * coef[s] + intercept[s] at the segment s of each x among the ascending inner split points; "
          "None for other split points or tables of another length.");
    m.def("linear_pair_effect", &linear_pair_effect, nb::arg("x1"), nb::arg("x2"), nb::arg("inner1"),
          nb::arg("inner2"), nb::arg("coef1"), nb::arg("coef2"), nb::arg("intercept"), nb::arg("n_threads") = 0,
          "(x1 * coef1[c] + x2 * coef2[c]) + intercept[c] at the cell c of each row's segments; None for "
          "split points that do not ascend or tables of another shape.");
    m.def("column_range", &column_range, nb::arg("X").noconvert(), nb::arg("n_threads") = 0,
          "(least, greatest) value of each column of X, as NumPy's min and max along axis 0; None where a "
          "column holds NaN or has a zero as an extreme.");
    m.def("linear_spline_basis", &linear_spline_basis, nb::arg("x"), nb::arg("knots"),
          "The degree-1 B-spline basis on finite ascending knots at each value of x, shape (n, K - 2); "
          "None for other knots or a NaN in x.");
    // No conversion of the table: a converted copy would take the additions and be dropped.
    m.def("leaf_table_add", &leaf_table_add, nb::arg("table").noconvert(), nb::arg("starts"), nb::arg("stops"),
          nb::arg("values"), nb::arg("n_threads") = 0,
          "Adds values[l] to every cell of table[starts[l, 0]:stops[l, 0], ..., :] in place, "
          "leaves in order.");
}
