// Lasso fitted the way scikit-learn's Lasso fits a dense matrix with sample weights (intercept
// fitted, cyclic selection, no Gram matrix): the weights are rescaled to sum to the row count,
// features and target are centred on their weighted means and scaled row-wise by the square
// roots of the weights, and coordinate descent minimises
//     1/2 ||y - X w||^2 + alpha n ||w||_1
// from zero. A sweep whose largest coefficient change is at most tol times the largest
// coefficient (or whose coefficients are all zero, or the last one) is followed by the duality
// gap; the fit stops once the gap is at most tol ||y||^2. Gap-safe screening drops features
// after every gap check, as scikit-learn does. The intercept is the weighted target mean minus
// the weighted feature means times the coefficients.
#include <cmath>
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include <nanobind/stl/tuple.h>
#include <nanobind/stl/vector.h>

#include "array_checks.hpp"
#include "bindings.hpp"
#include "cpu_features.hpp"
#include "parallel.hpp"
#include "transpose.hpp"
#include "vector_math.hpp"
#include "worker_blocks.hpp"

namespace {

using VectorIn = nb::ndarray<const double, nb::ndim<1>, nb::c_contig, nb::device::cpu>;
using MatrixIn = nb::ndarray<const double, nb::ndim<2>, nb::c_contig, nb::device::cpu>;
using IndexIn = nb::ndarray<const std::int64_t, nb::ndim<1>, nb::c_contig, nb::device::cpu>;

// sum a[i] b[i] over eight interleaved partial sums, as a vectorised BLAS dot product adds them.
// Built for AVX2 as well where the processor has it: the sweeps are dot products and updates.
__attribute__((target_clones("avx2", "default"))) double dot(const double *__restrict a, const double *__restrict b,
                                                             std::size_t n) {
    double s[8] = {0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0};
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8)
        for (std::size_t k = 0; k < 8; ++k) s[k] += a[i + k] * b[i + k];
    for (; i < n; ++i) s[0] += a[i] * b[i];
    return ((s[0] + s[1]) + (s[2] + s[3])) + ((s[4] + s[5]) + (s[6] + s[7]));
}

// r += step c over n entries.
__attribute__((target_clones("avx2", "default"))) void add_scaled(double *__restrict r, double step,
                                                                  const double *__restrict c, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) r[i] += step * c[i];
}

// dot(c, r) taken right after add_scaled(r, step, u): each r[i] is updated and goes into its
// product in the same pass, so r is read once. The products and sums are dot's.
__attribute__((target_clones("avx2", "default"))) double dot_after_step(const double *__restrict c,
                                                                        double *__restrict r, double step,
                                                                        const double *__restrict u, std::size_t n) {
    double s[8] = {0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0};
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8)
        for (std::size_t k = 0; k < 8; ++k) {
            r[i + k] += step * u[i + k];
            s[k] += c[i + k] * r[i + k];
        }
    for (; i < n; ++i) {
        r[i] += step * u[i];
        s[0] += c[i] * r[i];
    }
    return ((s[0] + s[1]) + (s[2] + s[3])) + ((s[4] + s[5]) + (s[6] + s[7]));
}

// out[j] = dot(columns + j stride, b, n) for j < count: four columns to one pass over b, each
// with dot's own partial sums, so the four chains of additions run side by side.
__attribute__((target_clones("avx2", "default"))) void column_dots(const double *__restrict columns,
                                                                   std::size_t stride, const double *__restrict b,
                                                                   std::size_t n, std::size_t count,
                                                                   double *__restrict out) {
    std::size_t j = 0;
    for (; j + 4 <= count; j += 4) {
        const double *__restrict a = columns + j * stride;
        double s[4][8] = {};
        std::size_t i = 0;
        for (; i + 8 <= n; i += 8)
            for (std::size_t c = 0; c < 4; ++c)
                for (std::size_t k = 0; k < 8; ++k) s[c][k] += a[c * stride + i + k] * b[i + k];
        for (; i < n; ++i)
            for (std::size_t c = 0; c < 4; ++c) s[c][0] += a[c * stride + i] * b[i];
        for (std::size_t c = 0; c < 4; ++c)
            out[j + c] = ((s[c][0] + s[c][1]) + (s[c][2] + s[c][3])) + ((s[c][4] + s[c][5]) + (s[c][6] + s[c][7]));
    }
    for (; j < count; ++j) out[j] = dot(columns + j * stride, b, n);
}

// c[i] = (c[i] - offset) * root[i] in place; returns dot(c, c) of the result and sets
// cy = dot(c, y) and cr = dot(c, r), all in the same pass, r first moved by add_scaled(r, step,
// u) where u is given (the residuals' pending step, see dot_after_step). Written in vectors of
// four (dot's partial sums k and k + 4 are lane k of two of them): left to itself the compiler
// interleaves the sums badly.
__attribute__((target_clones("avx2", "default"))) double centre_column(double *__restrict c, double offset,
                                                                       const double *__restrict root,
                                                                       const double *__restrict y,
                                                                       double *__restrict r, double step,
                                                                       const double *__restrict u, std::size_t n,
                                                                       double &cy, double &cr) {
    using vantor::Double4;
    const Double4 off = {offset, offset, offset, offset}, by = {step, step, step, step};
    Double4 s0 = {0.0, 0.0, 0.0, 0.0}, s1 = s0, t0 = s0, t1 = s0, q0 = s0, q1 = s0;
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        Double4 c0, c1, r0, r1, y0, y1, e0, e1;
        std::memcpy(&c0, c + i, sizeof c0);
        std::memcpy(&c1, c + i + 4, sizeof c1);
        std::memcpy(&r0, root + i, sizeof r0);
        std::memcpy(&r1, root + i + 4, sizeof r1);
        std::memcpy(&y0, y + i, sizeof y0);
        std::memcpy(&y1, y + i + 4, sizeof y1);
        std::memcpy(&e0, r + i, sizeof e0);
        std::memcpy(&e1, r + i + 4, sizeof e1);
        c0 = (c0 - off) * r0;
        c1 = (c1 - off) * r1;
        std::memcpy(c + i, &c0, sizeof c0);
        std::memcpy(c + i + 4, &c1, sizeof c1);
        if (u != nullptr) {
            Double4 u0, u1;
            std::memcpy(&u0, u + i, sizeof u0);
            std::memcpy(&u1, u + i + 4, sizeof u1);
            e0 += by * u0;
            e1 += by * u1;
            std::memcpy(r + i, &e0, sizeof e0);
            std::memcpy(r + i + 4, &e1, sizeof e1);
        }
        s0 += c0 * c0;
        s1 += c1 * c1;
        t0 += c0 * y0;
        t1 += c1 * y1;
        q0 += c0 * e0;
        q1 += c1 * e1;
    }
    double s[8] = {s0[0], s0[1], s0[2], s0[3], s1[0], s1[1], s1[2], s1[3]};
    double t[8] = {t0[0], t0[1], t0[2], t0[3], t1[0], t1[1], t1[2], t1[3]};
    double q[8] = {q0[0], q0[1], q0[2], q0[3], q1[0], q1[1], q1[2], q1[3]};
    for (; i < n; ++i) {
        c[i] = (c[i] - offset) * root[i];
        if (u != nullptr) r[i] += step * u[i];
        s[0] += c[i] * c[i];
        t[0] += c[i] * y[i];
        q[0] += c[i] * r[i];
    }
    cy = ((t[0] + t[1]) + (t[2] + t[3])) + ((t[4] + t[5]) + (t[6] + t[7]));
    cr = ((q[0] + q[1]) + (q[2] + q[3])) + ((q[4] + q[5]) + (q[6] + q[7]));
    return ((s[0] + s[1]) + (s[2] + s[3])) + ((s[4] + s[5]) + (s[6] + s[7]));
}

// Rows a pass over indexed rows asks for ahead of the one it reads.
constexpr std::size_t kAhead = 16;

// Asks for the cache line at `address`. An instruction of its own: the compiler takes a loop of
// nothing but __builtin_prefetch for one without effects and removes it.
inline void prefetch_line(const void *address) {
#if defined(__x86_64__)
    asm volatile("prefetcht0 (%0)" : : "r"(address));
#else
    __builtin_prefetch(address);
#endif
}

// The rows of a fit: row i is xs + index[i] p (xs + i p without an index).
struct Rows {
    const double *xs;
    const std::int64_t *index;
    std::size_t p;
    const double *operator[](std::size_t i) const {
        return xs + (index != nullptr ? static_cast<std::size_t>(index[i]) : i) * p;
    }
    // Asks for the lines of rows i .. i + count - 1 that an index scatters over the table, so
    // that their loads overlap the work on the rows before them (rows in order need no asking).
    void prefetch(std::size_t i, std::size_t count, std::size_t n) const {
        if (index == nullptr) return;
        for (std::size_t k = i; k < i + count && k < n; ++k) {
            const double *row = xs + static_cast<std::size_t>(index[k]) * p;
            prefetch_line(row);
            for (std::size_t j = 8; j + 1 < p; j += 8) prefetch_line(row + j);
            prefetch_line(row + p - 1);
        }
    }
};

// The running sums over the rows in order that the fit's set-up takes beside its columns: of the
// rescaled weights and of the target times them. Each is a chain of dependent additions, which
// the pass over the rows hides.
struct WeightedSums {
    double weight = 0.0, target = 0.0;
    void add(double sw, double y) {
        weight += sw;
        target += y * sw;
    }
};

// Row i's values as the fit takes them ((x - mean) / scale where a mean is given, else x as it
// is) written to column-major `columns` (value j at j stride + i), offset[j] += value sw[i] and
// sums.add(sw[i], y[i]), for the rows first .. n - 1 in order. Not Weighted (sw not read),
// offset[j] += value and the sums are left as they are: a leaf's raw rows, laid out before its
// scales are known.
template <bool Weighted>
void fit_columns_from(Rows rows, std::size_t first, std::size_t n, const double *mean, const double *scale,
                      const double *sw, const double *y, double *columns, std::size_t stride, double *offset,
                      WeightedSums &sums) {
    const std::size_t p = rows.p;
    WeightedSums running = sums;  // in registers: the reference could alias the columns
    for (std::size_t i = first; i < n; ++i) {
        rows.prefetch(i + kAhead, 1, n);
        const double *x = rows[i];
        for (std::size_t j = 0; j < p; ++j) {
            const double value = mean != nullptr ? (x[j] - mean[j]) / scale[j] : x[j];
            offset[j] += Weighted ? value * sw[i] : value;
            columns[j * stride + i] = value;
        }
        if (Weighted) running.add(sw[i], y[i]);
    }
    sums = running;
}

#if defined(__x86_64__)
// Four rows' values j .. j + 3 transposed: lane k of out[c] is row k's value j + c.
__attribute__((target("avx2"))) inline void transpose4(const double *const x[4], std::size_t j, __m256d out[4]) {
    const __m256d a[4] = {_mm256_loadu_pd(x[0] + j), _mm256_loadu_pd(x[1] + j), _mm256_loadu_pd(x[2] + j),
                          _mm256_loadu_pd(x[3] + j)};
    vantor::transpose4(a, out);
}

// `fit_columns_from` for processors with AVX2 (chosen at run time): four values of a row a
// register, each with the same operations, and four rows' values transposed into each column at
// once.
template <bool Weighted>
__attribute__((target("avx2"))) void fit_columns_avx2(Rows rows, std::size_t n, const double *mean,
                                                      const double *scale, const double *sw, const double *y,
                                                      double *columns, std::size_t stride, double *offset,
                                                      WeightedSums &sums) {
    const std::size_t p = rows.p;
    WeightedSums running;
    std::size_t i = 0;
    for (; i + 4 <= n; i += 4) {
        if (Weighted)
            for (std::size_t k = 0; k < 4; ++k) running.add(sw[i + k], y[i + k]);
        rows.prefetch(i + kAhead, 4, n);
        const double *const x[4] = {rows[i], rows[i + 1], rows[i + 2], rows[i + 3]};
        std::size_t j = 0;
        for (; j + 4 <= p; j += 4) {
            __m256d v[4], t[4];
            for (std::size_t k = 0; k < 4; ++k) v[k] = _mm256_loadu_pd(x[k] + j);
            if (mean != nullptr) {
                const __m256d m = _mm256_loadu_pd(mean + j), d = _mm256_loadu_pd(scale + j);
                for (std::size_t k = 0; k < 4; ++k) v[k] = _mm256_div_pd(_mm256_sub_pd(v[k], m), d);
            }
            __m256d o = _mm256_loadu_pd(offset + j);
            if (Weighted)
                for (std::size_t k = 0; k < 4; ++k)
                    o = _mm256_add_pd(o, _mm256_mul_pd(v[k], _mm256_broadcast_sd(sw + i + k)));
            else
                for (std::size_t k = 0; k < 4; ++k) o = _mm256_add_pd(o, v[k]);
            _mm256_storeu_pd(offset + j, o);
            vantor::transpose4(v, t);
            for (std::size_t c = 0; c < 4; ++c) _mm256_storeu_pd(columns + (j + c) * stride + i, t[c]);
        }
        for (; j < p; ++j)
            for (std::size_t k = 0; k < 4; ++k) {
                const double value = mean != nullptr ? (x[k][j] - mean[j]) / scale[j] : x[k][j];
                offset[j] += Weighted ? value * sw[i + k] : value;
                columns[j * stride + i + k] = value;
            }
    }
    if (Weighted) sums = running;
    fit_columns_from<Weighted>(rows, i, n, mean, scale, sw, y, columns, stride, offset, sums);
}
#endif

// The fit's columns and their weighted sums (see `fit_columns_from`), or without weights sw
// (null) the plain sums of the values.
void fit_columns(Rows rows, std::size_t n, const double *mean, const double *scale, const double *sw,
                 const double *y, double *columns, std::size_t stride, double *offset, WeightedSums &sums) {
#if defined(__x86_64__)
    if (vantor::has_avx2()) {
        if (sw != nullptr)
            fit_columns_avx2<true>(rows, n, mean, scale, sw, y, columns, stride, offset, sums);
        else
            fit_columns_avx2<false>(rows, n, mean, scale, sw, y, columns, stride, offset, sums);
        return;
    }
#endif
    if (sw != nullptr)
        fit_columns_from<true>(rows, 0, n, mean, scale, sw, y, columns, stride, offset, sums);
    else
        fit_columns_from<false>(rows, 0, n, mean, scale, sw, y, columns, stride, offset, sums);
}

// The prediction of row x: 0 + x[0] raw[0] + x[1] raw[1] + ..., in that order.
inline double predicted(const double *x, const double *raw, std::size_t p) {
    double pred = 0.0;
    for (std::size_t j = 0; j < p; ++j) pred += x[j] * raw[j];
    return pred;
}

// loss += w e^2 and weight += w over the rows in order, e = y - (prediction + intercept).
void squared_errors_from(Rows rows, std::size_t first, std::size_t n, const double *raw, double intercept,
                         const double *y, const double *w, double &loss, double &weight) {
    double l = loss, v = weight;  // in registers: the references could alias the rows
    for (std::size_t i = first; i < n; ++i) {
        const double residual = y[i] - (predicted(rows[i], raw, rows.p) + intercept);
        l += w[i] * residual * residual;
        v += w[i];
    }
    loss = l;
    weight = v;
}

#if defined(__x86_64__)
// `squared_errors_from` for processors with AVX2 (chosen at run time): the predictions of 16
// rows side by side, one a lane of four registers (so that four chains of additions overlap),
// each with the scalar pass's products and sums in its order; the rows' values come in four at
// a time and are transposed into the lanes.
__attribute__((target("avx2"))) void squared_errors_avx2(Rows rows, std::size_t n, const double *raw,
                                                         double intercept, const double *y, const double *w,
                                                         double &loss, double &weight) {
    constexpr std::size_t kRows = 16, kGroups = kRows / 4;
    const std::size_t p = rows.p;
    const __m256d b = _mm256_set1_pd(intercept);
    double l = loss, v = weight;
    std::size_t i = 0;
    for (; i + kRows <= n; i += kRows) {
        rows.prefetch(i + kAhead, kRows, n);
        const double *x[kRows];
        for (std::size_t k = 0; k < kRows; ++k) x[k] = rows[i + k];
        __m256d pred[kGroups];
        for (std::size_t g = 0; g < kGroups; ++g) pred[g] = _mm256_setzero_pd();
        std::size_t j = 0;
        for (; j + 4 <= p; j += 4)
            for (std::size_t g = 0; g < kGroups; ++g) {
                __m256d c[4];
                transpose4(x + 4 * g, j, c);
                for (std::size_t t = 0; t < 4; ++t)
                    pred[g] = _mm256_add_pd(pred[g], _mm256_mul_pd(c[t], _mm256_broadcast_sd(raw + j + t)));
            }
        for (; j < p; ++j) {
            const __m256d f = _mm256_broadcast_sd(raw + j);
            for (std::size_t g = 0; g < kGroups; ++g) {
                const double *const *q = x + 4 * g;
                pred[g] = _mm256_add_pd(pred[g], _mm256_mul_pd(_mm256_set_pd(q[3][j], q[2][j], q[1][j], q[0][j]), f));
            }
        }
        double terms[kRows];
        for (std::size_t g = 0; g < kGroups; ++g) {
            const __m256d wg = _mm256_loadu_pd(w + i + 4 * g);
            const __m256d e = _mm256_sub_pd(_mm256_loadu_pd(y + i + 4 * g), _mm256_add_pd(pred[g], b));
            _mm256_storeu_pd(terms + 4 * g, _mm256_mul_pd(_mm256_mul_pd(wg, e), e));
        }
        for (std::size_t k = 0; k < kRows; ++k) {
            l += terms[k];
            v += w[i + k];
        }
    }
    loss = l;
    weight = v;
    squared_errors_from(rows, i, n, raw, intercept, y, w, loss, weight);
}
#endif

// The leaf's weighted squared errors and weights, each summed over the rows in order.
void squared_errors(Rows rows, std::size_t n, const double *raw, double intercept, const double *y,
                    const double *w, double &loss, double &weight) {
#if defined(__x86_64__)
    if (vantor::has_avx2()) {
        squared_errors_avx2(rows, n, raw, intercept, y, w, loss, weight);
        return;
    }
#endif
    squared_errors_from(rows, 0, n, raw, intercept, y, w, loss, weight);
}

struct Gap {
    double gap, dual_norm;
};

// Doubles on 64-byte boundaries, a cache line's.
constexpr std::size_t kLine = 64;

struct AlignedFree {
    void operator()(double *p) const { ::operator delete[](p, std::align_val_t{kLine}); }
};
using AlignedDoubles = std::unique_ptr<double[], AlignedFree>;

inline AlignedDoubles aligned_doubles(std::size_t count) {
    return AlignedDoubles(new (std::align_val_t{kLine}) double[count]);
}

// n rounded up to whole cache lines of doubles.
inline std::size_t padded(std::size_t n) {
    constexpr std::size_t per_line = kLine / sizeof(double);
    return (n + per_line - 1) / per_line * per_line;
}

// sw[i] = w[i] rescale and root[i] = sqrt(sw[i]) for i = first .. n - 1.
void scaled_roots_from(const double *w, double rescale, std::size_t first, std::size_t n, double *sw, double *root) {
    for (std::size_t i = first; i < n; ++i) {
        sw[i] = w[i] * rescale;
        root[i] = std::sqrt(sw[i]);
    }
}

#if defined(__x86_64__)
// `scaled_roots_from` four at a time for processors with AVX2 (chosen at run time): the square
// root is correctly rounded either way.
__attribute__((target("avx2"))) void scaled_roots_avx2(const double *w, double rescale, std::size_t n, double *sw,
                                                       double *root) {
    const __m256d f = _mm256_set1_pd(rescale);
    std::size_t i = 0;
    for (; i + 4 <= n; i += 4) {
        const __m256d v = _mm256_mul_pd(_mm256_loadu_pd(w + i), f);
        _mm256_storeu_pd(sw + i, v);
        _mm256_storeu_pd(root + i, _mm256_sqrt_pd(v));
    }
    scaled_roots_from(w, rescale, i, n, sw, root);
}
#endif

void scaled_roots(const double *w, double rescale, std::size_t n, double *sw, double *root) {
#if defined(__x86_64__)
    if (vantor::has_avx2()) {
        scaled_roots_avx2(w, rescale, n, sw, root);
        return;
    }
#endif
    scaled_roots_from(w, rescale, 0, n, sw, root);
}

// The duality gap of formulation A (L1 penalty only) at w, from xta = X' r, r'r and r'y.
Gap gap_of(const std::vector<double> &w, const std::vector<double> &xta, double r_norm2, double ry, double alpha) {
    double dual_norm = 0.0, l1 = 0.0;
    for (std::size_t j = 0; j < w.size(); ++j) {
        dual_norm = j == 0 ? std::abs(xta[j]) : (std::abs(xta[j]) > dual_norm ? std::abs(xta[j]) : dual_norm);
        l1 += std::abs(w[j]);
    }
    const double primal = 0.5 * r_norm2 + alpha * l1;
    const double scale = dual_norm > alpha ? alpha / dual_norm : 1.0;
    const double dual = -0.5 * (scale * scale) * r_norm2 + scale * ry;
    return {primal - dual, dual_norm};
}

// The duality gap at w with the n residuals r of the target y; fills xta = X' r.
Gap duality_gap(const double *columns, std::size_t stride, const double *y, const double *r, std::size_t n,
                const std::vector<double> &w, std::vector<double> &xta, double alpha) {
    const std::size_t p = w.size();
    const double r_norm2 = dot(r, r, n);
    const double ry = dot(r, y, n);
    column_dots(columns, stride, r, n, p, xta.data());
    return gap_of(w, xta, r_norm2, ry, alpha);
}

struct LassoFit {
    std::vector<double> coef;
    double intercept = 0.0, gap = 0.0;
    long n_iter = 0;
};

void check_settings(std::size_t n, std::size_t p, double alpha, long max_iter, double tol) {
    if (n == 0 || p == 0) throw nb::value_error("x must have at least one row and one column");
    if (!(alpha > 0.0) || !std::isfinite(alpha))
        throw nb::value_error(("alpha must be a positive finite number, got " + std::to_string(alpha)).c_str());
    if (max_iter < 1) throw nb::value_error(("max_iter must be at least 1, got " + std::to_string(max_iter)).c_str());
    if (!(tol >= 0.0)) throw nb::value_error("tol must be a number at least 0");
}

// sum[j] += (value - mean[j])^2 over the n values of the raw columns first .. p - 1 in order.
void column_squares_from(const double *columns, std::size_t stride, std::size_t n, std::size_t first,
                         std::size_t p, const double *mean, double *sum) {
    for (std::size_t j = first; j < p; ++j)
        for (std::size_t i = 0; i < n; ++i) {
            const double d = columns[j * stride + i] - mean[j];
            sum[j] += d * d;
        }
}

// fit_columns on the raw columns first .. p - 1 in place, for the rows from row `from` on: each
// value becomes (value - mean) / scale and offset[j] += value sw[i] over the rows in order.
void standardise_columns_from(double *columns, std::size_t stride, std::size_t from, std::size_t n,
                              std::size_t first, std::size_t p, const double *mean, const double *scale,
                              const double *sw, double *offset) {
    for (std::size_t j = first; j < p; ++j)
        for (std::size_t i = from; i < n; ++i) {
            const double value = (columns[j * stride + i] - mean[j]) / scale[j];
            offset[j] += value * sw[i];
            columns[j * stride + i] = value;
        }
}

#if defined(__x86_64__)
// Columns of at most this many registers of four are taken side by side by the passes over the
// raw columns, so that the chains of additions of the registers overlap.
constexpr std::size_t kColumnQuads = 8;

// `column_squares_from` for processors with AVX2: four values of four columns transposed into a
// register of each row, lane k of it column k's, so that each column's sum still adds its rows
// in order.
__attribute__((target("avx2"))) void column_squares_avx2(const double *columns, std::size_t stride, std::size_t n,
                                                         std::size_t p, const double *mean, double *sum) {
    const std::size_t rows4 = n / 4 * 4;
    std::size_t j = 0;
    while (j + 4 <= p) {
        const std::size_t quads = std::min(kColumnQuads, (p - j) / 4);
        __m256d m[kColumnQuads], s[kColumnQuads];
        for (std::size_t q = 0; q < quads; ++q) {
            m[q] = _mm256_loadu_pd(mean + j + 4 * q);
            s[q] = _mm256_loadu_pd(sum + j + 4 * q);
        }
        for (std::size_t i = 0; i < rows4; i += 4)
            for (std::size_t q = 0; q < quads; ++q) {
                const double *c = columns + (j + 4 * q) * stride + i;
                const __m256d a[4] = {_mm256_loadu_pd(c), _mm256_loadu_pd(c + stride), _mm256_loadu_pd(c + 2 * stride),
                                      _mm256_loadu_pd(c + 3 * stride)};
                __m256d t[4];
                vantor::transpose4(a, t);
                for (std::size_t k = 0; k < 4; ++k) {
                    const __m256d d = _mm256_sub_pd(t[k], m[q]);
                    s[q] = _mm256_add_pd(s[q], _mm256_mul_pd(d, d));
                }
            }
        for (std::size_t q = 0; q < quads; ++q) _mm256_storeu_pd(sum + j + 4 * q, s[q]);
        for (std::size_t c = j; c < j + 4 * quads; ++c)
            for (std::size_t i = rows4; i < n; ++i) {
                const double d = columns[c * stride + i] - mean[c];
                sum[c] += d * d;
            }
        j += 4 * quads;
    }
    column_squares_from(columns, stride, n, j, p, mean, sum);
}

// `standardise_columns_from` over every row for processors with AVX2: the values of four rows of
// a column a register, then transposed into a register of each row for the weighted sums, as
// fit_columns_avx2 takes them.
__attribute__((target("avx2"))) void standardise_columns_avx2(double *columns, std::size_t stride, std::size_t n,
                                                              std::size_t p, const double *mean, const double *scale,
                                                              const double *sw, double *offset) {
    const std::size_t rows4 = n / 4 * 4;
    std::size_t j = 0;
    while (j + 4 <= p) {
        const std::size_t quads = std::min(kColumnQuads, (p - j) / 4);
        __m256d o[kColumnQuads];
        for (std::size_t q = 0; q < quads; ++q) o[q] = _mm256_loadu_pd(offset + j + 4 * q);
        for (std::size_t i = 0; i < rows4; i += 4)
            for (std::size_t q = 0; q < quads; ++q) {
                double *c = columns + (j + 4 * q) * stride + i;
                __m256d a[4], t[4];
                for (std::size_t k = 0; k < 4; ++k) {
                    const std::size_t col = j + 4 * q + k;
                    a[k] = _mm256_div_pd(_mm256_sub_pd(_mm256_loadu_pd(c + k * stride), _mm256_set1_pd(mean[col])),
                                         _mm256_set1_pd(scale[col]));
                    _mm256_storeu_pd(c + k * stride, a[k]);
                }
                vantor::transpose4(a, t);
                for (std::size_t k = 0; k < 4; ++k)
                    o[q] = _mm256_add_pd(o[q], _mm256_mul_pd(t[k], _mm256_broadcast_sd(sw + i + k)));
            }
        for (std::size_t q = 0; q < quads; ++q) _mm256_storeu_pd(offset + j + 4 * q, o[q]);
        standardise_columns_from(columns, stride, rows4, n, j, j + 4 * quads, mean, scale, sw, offset);
        j += 4 * quads;
    }
    standardise_columns_from(columns, stride, 0, n, j, p, mean, scale, sw, offset);
}
#endif

void column_squares(const double *columns, std::size_t stride, std::size_t n, std::size_t p, const double *mean,
                    double *sum) {
#if defined(__x86_64__)
    if (vantor::has_avx2()) {
        column_squares_avx2(columns, stride, n, p, mean, sum);
        return;
    }
#endif
    column_squares_from(columns, stride, n, 0, p, mean, sum);
}

// fit_columns' values and weighted sums from the raw columns, in place.
void standardise_columns(double *columns, std::size_t stride, std::size_t n, std::size_t p, const double *mean,
                         const double *scale, const double *sw, const double *y, double *offset,
                         WeightedSums &sums) {
    WeightedSums running;
    for (std::size_t i = 0; i < n; ++i) running.add(sw[i], y[i]);
    sums = running;
#if defined(__x86_64__)
    if (vantor::has_avx2()) {
        standardise_columns_avx2(columns, stride, n, p, mean, scale, sw, offset);
        return;
    }
#endif
    standardise_columns_from(columns, stride, 0, n, 0, p, mean, scale, sw, offset);
}

// The fit itself, on the n rows `rows` of p columns, without the interpreter lock; with `mean`
// and `scale` (p values each) it fits the rows standardised as (x - mean) / scale. weight_sum is
// the sum of ws in order, which the caller takes (a leaf as it gathers its rows' weights).
LassoFit lasso_core(Rows rows, const double *mean, const double *scale, const double *ys, const double *ws,
                    double weight_sum, std::size_t n, double alpha, long max_iter, double tol,
                    AlignedDoubles raw = nullptr) {
    const std::size_t p = rows.p;
    LassoFit fit;
    fit.coef.assign(p, 0.0);
    std::vector<double> &coef = fit.coef;
    double &intercept = fit.intercept, &gap = fit.gap;
    long &n_iter = fit.n_iter;
    {
        // Weights rescaled to sum to n; weighted means; centred, weight-scaled columns.
        std::vector<double> sw(n), root(n);
        const double rescale = static_cast<double>(n) / weight_sum;
        scaled_roots(ws, rescale, n, sw.data(), root.data());
        // The columns are written as the fit takes them (with their weighted sums) and then
        // centred in place: one pass over the rows, and the table is never set to zero first.
        // Every column, the target and the residuals start on a cache line (the columns padded
        // to whole lines, the padding never read): the sweeps' vector loads then never straddle
        // two lines, which made each pass over a column about a third slower.
        // Given the rows already laid out raw in its columns (`raw`, a leaf's), the fit takes
        // them from there.
        const std::size_t stride = padded(n);
        const bool laid_out = raw != nullptr;
        const AlignedDoubles columns = laid_out ? std::move(raw) : aligned_doubles(stride * p);
        std::vector<double> x_offset(p, 0.0);
        WeightedSums sums;
        if (laid_out)
            standardise_columns(columns.get(), stride, n, p, mean, scale, sw.data(), ys, x_offset.data(), sums);
        else
            fit_columns(rows, n, mean, scale, sw.data(), ys, columns.get(), stride, x_offset.data(), sums);
        const double scaled_sum = sums.weight;
        double y_offset = sums.target;
        for (std::size_t j = 0; j < p; ++j) x_offset[j] /= scaled_sum;
        y_offset /= scaled_sum;
        const AlignedDoubles yc = aligned_doubles(n), r = aligned_doubles(n);
        std::vector<double> norm2(p), xta(p);
        for (std::size_t i = 0; i < n; ++i) yc[i] = (ys[i] - y_offset) * root[i];
        const double l1 = alpha * static_cast<double>(n);
        const double yy = dot(yc.get(), yc.get(), n);
        const double gap_tol = tol * yy;
        std::copy(yc.get(), yc.get() + n, r.get());

        // A sweep's state: a coefficient's change reaches the residuals in the pass that takes
        // the next coefficient's dot product (or after the sweep's last one).
        struct Sweep {
            const double *moved = nullptr;
            double step = 0.0, w_max = 0.0, d_w_max = 0.0;
        };
        // Coordinate j's update from cr = X_j' r, r as the sweep has moved it so far.
        auto update = [&](Sweep &state, std::size_t j, double cr) {
            const double w_j = coef[j];
            const double tmp = cr + w_j * norm2[j];
            const double sign = tmp == 0.0 ? 0.0 : (tmp > 0.0 ? 1.0 : -1.0);
            const double shrunk = std::abs(tmp) - l1;
            coef[j] = sign * (shrunk > 0.0 ? shrunk : 0.0) / norm2[j];
            if (coef[j] != w_j) {
                state.moved = columns.get() + j * stride;
                state.step = w_j - coef[j];
            }
            const double change = std::abs(coef[j] - w_j);
            state.d_w_max = state.d_w_max > change ? state.d_w_max : change;
            state.w_max = state.w_max > std::abs(coef[j]) ? state.w_max : std::abs(coef[j]);
        };

        // The first gap's X' r (r = yc) is taken as each column is centred, and with it the
        // first sweep over every column, while the column is still in the caches: that sweep is
        // the fit's own unless the first gap ends the fit or its screening drops a column, and
        // is then undone.
        Sweep first;
        for (std::size_t j = 0; j < p; ++j) {
            double cr;
            norm2[j] = centre_column(columns.get() + j * stride, x_offset[j], root.data(), yc.get(), r.get(),
                                     first.step, first.moved, n, xta[j], cr);
            first.moved = nullptr;
            if (norm2[j] != 0.0) update(first, j, cr);
        }
        std::vector<std::size_t> active;
        active.reserve(p);
        std::vector<char> excluded(p, 0);
        // Gap-safe screening: a feature whose bound shows its coefficient is zero at the optimum
        // leaves the active set for good.
        auto kept = [&](const Gap &g, std::size_t j) {
            const double theta = xta[j] / (l1 > g.dual_norm ? l1 : g.dual_norm);
            const double d = (1.0 - std::abs(theta)) / std::sqrt(norm2[j]);
            return d <= std::sqrt(2.0 * g.gap) / l1;
        };
        auto screen = [&](const Gap &g, bool first_screen) {
            active.clear();
            for (std::size_t j = 0; j < p; ++j) {
                if (first_screen && norm2[j] == 0.0) {
                    coef[j] = 0.0;
                    excluded[j] = 1;
                    continue;
                }
                if (!first_screen && excluded[j]) continue;
                if (kept(g, j)) {
                    active.push_back(j);
                    excluded[j] = 0;
                } else {
                    if (coef[j] != 0.0) {
                        const double *c = columns.get() + j * stride;
                        for (std::size_t i = 0; i < n; ++i) r[i] += coef[j] * c[i];
                        coef[j] = 0.0;
                    }
                    excluded[j] = 1;
                }
            }
        };

        Gap g = gap_of(std::vector<double>(p, 0.0), xta, yy, yy, l1);
        gap = g.gap;
        bool swept = !(gap <= gap_tol);
        for (std::size_t j = 0; j < p && swept; ++j) swept = norm2[j] == 0.0 || kept(g, j);
        if (!swept) {  // the fit from zero, as the first sweep found it
            std::fill(coef.begin(), coef.end(), 0.0);
            std::copy(yc.get(), yc.get() + n, r.get());
        }
        if (!(gap <= gap_tol)) {
            screen(g, true);
            for (long it = 0; it < max_iter; ++it) {
                n_iter = it + 1;
                Sweep sweep;
                if (it == 0 && swept) {
                    sweep = first;
                } else {
                    for (const std::size_t j : active) {
                        if (norm2[j] == 0.0) continue;
                        const double *c = columns.get() + j * stride;
                        const double cr = sweep.moved != nullptr ? dot_after_step(c, r.get(), sweep.step, sweep.moved, n)
                                                                 : dot(c, r.get(), n);
                        sweep.moved = nullptr;
                        update(sweep, j, cr);
                    }
                }
                if (sweep.moved != nullptr) add_scaled(r.get(), sweep.step, sweep.moved, n);
                if (sweep.w_max == 0.0 || sweep.d_w_max / sweep.w_max <= tol || it == max_iter - 1) {
                    g = duality_gap(columns.get(), stride, yc.get(), r.get(), n, coef, xta, l1);
                    gap = g.gap;
                    if (gap <= gap_tol) break;
                    screen(g, false);
                }
            }
        }
        intercept = y_offset;
        for (std::size_t j = 0; j < p; ++j) intercept -= x_offset[j] * coef[j];
    }
    return fit;
}

void require_finite(const LassoFit &fit) {
    bool finite = std::isfinite(fit.intercept);
    for (const double c : fit.coef) finite = finite && std::isfinite(c);
    if (!finite)
        throw nb::value_error("Coordinate descent iterations resulted in non-finite parameter values. The input "
                              "data may contain large values and need to be preprocessed.");
}

nb::tuple lasso_fit(MatrixIn x, VectorIn y, VectorIn sample_weight, double alpha, long max_iter, double tol) {
    const std::size_t n = x.shape(0), p = x.shape(1);
    vantor::require_size(y.shape(0), n, "y", "(n_rows,)");
    vantor::require_size(sample_weight.shape(0), n, "sample_weight", "(n_rows,)");
    check_settings(n, p, alpha, max_iter, tol);
    LassoFit fit;
    {
        nb::gil_scoped_release release;
        double weight_sum = 0.0;
        for (std::size_t i = 0; i < n; ++i) weight_sum += sample_weight.data()[i];
        fit = lasso_core(Rows{x.data(), nullptr, p}, nullptr, nullptr, y.data(), sample_weight.data(), weight_sum, n,
                         alpha, max_iter, tol);
    }
    require_finite(fit);
    return nb::make_tuple(vantor::to_numpy(std::move(fit.coef), {p}), fit.intercept, fit.gap, fit.n_iter);
}

// The GLM-tree regressor's lasso leaf on the rows `rows` of (x, y, w): the columns standardised
// by their plain means and population standard deviations plus `epsilon` (each a running sum
// over the rows in order, as NumPy reduces down a table's columns), the lasso fitted on them,
// its slopes taken back to the raw scale, and the leaf's weighted mean squared error there.
struct LeafFit {
    LassoFit fit;
    std::vector<double> mean, scale;
    double loss = 0.0;
};

// Refuses a leaf whose rows are not rows of a table of `total`.
void check_leaf_rows(const std::int64_t *r, std::size_t n, std::size_t total) {
    for (std::size_t i = 0; i < n; ++i)
        if (r[i] < 0 || static_cast<std::size_t>(r[i]) >= total)
            throw nb::value_error(("rows holds " + std::to_string(r[i]) + ", outside 0 .. " + std::to_string(total) +
                                   " - 1").c_str());
}

// The leaf's fit, without the interpreter lock; its rows are checked.
LeafFit fit_leaf(const double *xs, const double *ys, const double *ws, std::size_t p, const std::int64_t *r,
                 std::size_t n, double alpha, long max_iter, double tol, double epsilon) {
    LeafFit out;
    out.mean.assign(p, 0.0);
    out.scale.assign(p, 0.0);
    std::vector<double> &mean = out.mean, &scale = out.scale;
    // The leaf's rows are read in place (row i of the leaf is x[rows[i]]) into the fit's own
    // columns. A gathered copy and a standardised table beside the fit's own columns were more
    // memory than the allocator keeps once it is freed, so every leaf faulted all its pages in
    // anew: more time than the fit itself took.
    const Rows leaf{xs, r, p};
    std::vector<double> yl(n), wl(n);
    double weight_sum = 0.0;  // its chain of additions beside the gathering
    for (std::size_t i = 0; i < n; ++i) {
        const std::size_t row = static_cast<std::size_t>(r[i]);
        yl[i] = ys[row];
        wl[i] = ws[row];
        weight_sum += wl[i];
    }
    // The rows are read from the table once for the means and the scales, copied into the
    // columns as they are with their sums; the squared deviations and then the standardised
    // values are taken down the columns, each sum over the rows in the same order, where both
    // were passes of their own over the rows scattered over the table.
    const double dn = static_cast<double>(n);
    const std::size_t stride = padded(n);
    AlignedDoubles columns = aligned_doubles(stride * p);
    WeightedSums unweighted;
    fit_columns(leaf, n, nullptr, nullptr, nullptr, nullptr, columns.get(), stride, mean.data(), unweighted);
    for (std::size_t j = 0; j < p; ++j) mean[j] /= dn;
    column_squares(columns.get(), stride, n, p, mean.data(), scale.data());
    for (std::size_t j = 0; j < p; ++j) scale[j] = std::sqrt(scale[j] / dn) + epsilon;
    out.fit = lasso_core(leaf, mean.data(), scale.data(), yl.data(), wl.data(), weight_sum, n, alpha, max_iter, tol,
                         std::move(columns));
    std::vector<double> raw(p);
    double intercept = out.fit.intercept;
    for (std::size_t j = 0; j < p; ++j) {
        raw[j] = out.fit.coef[j] / scale[j];
        intercept -= mean[j] * raw[j];
    }
    double weight = 0.0;
    squared_errors(leaf, n, raw.data(), intercept, yl.data(), wl.data(), out.loss, weight);
    out.loss /= weight;
    return out;
}

nb::tuple leaf_tuple(LeafFit &&leaf) {
    require_finite(leaf.fit);
    const std::size_t p = leaf.mean.size();
    return nb::make_tuple(vantor::to_numpy(std::move(leaf.fit.coef), {p}), leaf.fit.intercept, leaf.fit.gap,
                          leaf.fit.n_iter, vantor::to_numpy(std::move(leaf.mean), {p}),
                          vantor::to_numpy(std::move(leaf.scale), {p}), leaf.loss);
}

nb::tuple glm_lasso_leaf(MatrixIn x, VectorIn y, VectorIn w, IndexIn rows, double alpha, long max_iter, double tol,
                         double epsilon) {
    const std::size_t total = x.shape(0), p = x.shape(1), n = rows.shape(0);
    vantor::require_size(y.shape(0), total, "y", "(n_rows,)");
    vantor::require_size(w.shape(0), total, "w", "(n_rows,)");
    check_settings(n, p, alpha, max_iter, tol);
    check_leaf_rows(rows.data(), n, total);
    LeafFit leaf;
    {
        nb::gil_scoped_release release;
        leaf = fit_leaf(x.data(), y.data(), w.data(), p, rows.data(), n, alpha, max_iter, tol, epsilon);
    }
    return leaf_tuple(std::move(leaf));
}

// glm_lasso_leaf of every leaf of `leaves` (the rows of each), the leaves fitted side by side on
// up to n_threads threads, the largest first; each leaf's fit is its own, so the results are
// those of one call per leaf, in the order of `leaves`.
nb::list glm_lasso_leaves(MatrixIn x, VectorIn y, VectorIn w, std::vector<IndexIn> leaves, double alpha,
                          long max_iter, double tol, double epsilon, long n_threads) {
    const std::size_t total = x.shape(0), p = x.shape(1), count = leaves.size();
    vantor::require_size(y.shape(0), total, "y", "(n_rows,)");
    vantor::require_size(w.shape(0), total, "w", "(n_rows,)");
    for (const IndexIn &rows : leaves) {
        check_settings(rows.shape(0), p, alpha, max_iter, tol);
        check_leaf_rows(rows.data(), rows.shape(0), total);
    }
    std::vector<std::size_t> order(count);
    for (std::size_t k = 0; k < count; ++k) order[k] = k;
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return leaves[a].shape(0) > leaves[b].shape(0); });
    std::vector<LeafFit> fitted(count);
    {
        nb::gil_scoped_release release;
        vantor::parallel_blocks(count, 1, n_threads, [&](std::size_t begin, std::size_t end) {
            for (std::size_t t = begin; t < end; ++t) {
                const IndexIn &rows = leaves[order[t]];
                fitted[order[t]] = fit_leaf(x.data(), y.data(), w.data(), p, rows.data(), rows.shape(0), alpha,
                                            max_iter, tol, epsilon);
            }
        });
    }
    nb::list out;
    for (LeafFit &leaf : fitted) out.append(leaf_tuple(std::move(leaf)));
    return out;
}

}  // namespace

void bind_lasso(nb::module_ &m) {
    m.def("lasso_fit", &lasso_fit, nb::arg("x"), nb::arg("y"), nb::arg("sample_weight"), nb::arg("alpha"),
          nb::arg("max_iter") = 1000, nb::arg("tol") = 1e-4,
          "Lasso with an intercept on dense rows with sample weights, by cyclic coordinate descent.\n\n"
          "x (n, p), y (n,) and sample_weight (n,) are float64. Minimises the weighted mean squared\n"
          "error over 2 plus alpha times the L1 norm, as scikit-learn's Lasso does with the same\n"
          "settings (selection 'cyclic', no precomputed Gram matrix), and stops on the same duality-gap\n"
          "test. Returns (coef (p,), intercept, duality gap of the sum above, iterations).");
    m.def("glm_lasso_leaf", &glm_lasso_leaf, nb::arg("x"), nb::arg("y"), nb::arg("w"), nb::arg("rows"),
          nb::arg("alpha"), nb::arg("max_iter") = 1000, nb::arg("tol") = 1e-4, nb::arg("epsilon") = 1e-7,
          "A GLM-tree regressor's lasso leaf on the rows `rows` (m,) int64 of x (n, p), y (n,), w (n,).\n\n"
          "The leaf's columns are standardised by their means and population standard deviations\n"
          "plus epsilon, and lasso_fit runs on them. Returns (coef (p,), intercept, gap, iterations)\n"
          "of that fit on the standardised columns, the means (p,), the scales (p,), and the leaf's\n"
          "weighted mean squared error with the slopes taken back to the raw scale.");
    m.def("glm_lasso_leaves", &glm_lasso_leaves, nb::arg("x"), nb::arg("y"), nb::arg("w"), nb::arg("leaves"),
          nb::arg("alpha"), nb::arg("max_iter") = 1000, nb::arg("tol") = 1e-4, nb::arg("epsilon") = 1e-7,
          nb::arg("n_threads") = 0,
          "glm_lasso_leaf of every leaf of `leaves`, a list of (m_k,) int64 row arrays of x, fitted side\n"
          "by side on up to n_threads threads (0: the default). Returns the list of their results, in\n"
          "the order of `leaves`.");
}
