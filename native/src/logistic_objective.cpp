// The logistic objective's loop: the rows' linear parts, the pointwise half-binomial losses and
// slopes, and the gradient's column sums. It is most of an L-BFGS fit's work, so it is built for
// AVX2 as well where the processor has it; exp and log1p come from vector_math.hpp, whose
// branch-free forms vectorise where the C library's calls do not.
#include <algorithm>
#include <cstddef>
#include <cstring>

#include "cpu_features.hpp"
#include "logistic_lbfgs.hpp"
#include "transpose.hpp"
#include "vector_math.hpp"

// Four-double vectors pass by value between the inline helpers of this unit only.
#pragma GCC diagnostic ignored "-Wpsabi"

#define VANTOR_WIDE_VECTORS __attribute__((target_clones("avx2", "default")))

namespace vantor::logistic_kernels {

namespace {

// Rows a pass, a multiple of four: a block of 30 columns stays in the first-level cache
// between the linear parts and the column sums.
constexpr std::size_t kBlock = 64;

// log(1 + exp(r)) - y r and expit(r) - y in the four ranges of scikit-learn's half-binomial
// loss, which keep both accurate without overflow: below -37 exp(r) stands for log1p(exp(r)),
// above 18 exp(-r) for log1p(exp(-r)). Every range is computed and each row's one selected, so
// that four rows go through at once. T is double or Double4. `e` is exp(r) for r <= -2 and
// exp(-r) above (`exp_argument`).
template <class T>
inline T exp_argument(T r) {
    return r <= vector_math::splat<T>(-2.0) ? r : -r;
}

template <class T>
inline void loss_and_slope(T r, T e, T log1p_e, T label, T &value, T &slope) {
    using vector_math::splat;
    const auto low = r <= splat<T>(-2.0);
    const T log_term = r <= splat<T>(-37.0) ? e : (r > splat<T>(18.0) ? e : log1p_e);
    const T one_minus = splat<T>(1.0) - label;
    value = low ? log_term - label * r : log_term + one_minus * r;
    // One division for both ranges: each lane divides the numerator of its own range.
    const T ratio = (low ? one_minus * e - label : one_minus - label * e) / (splat<T>(1.0) + e);
    slope = r <= splat<T>(-37.0) ? e - label : ratio;
}

// raw[i - begin] = sum_j columns[j n + i] coef[j] for the rows [begin, end), each row's sum
// taken in the order of the columns from 0. Sixteen rows go together through all columns (four
// vectors of four, four independent chains of additions), then the last rows one by one.
inline void linear_parts(const double *columns, std::size_t n, std::size_t p, const double *coef,
                         std::size_t begin, std::size_t end, double *__restrict raw) {
    const std::size_t m = end - begin;
    std::size_t i = 0;
    for (; i + 16 <= m; i += 16) {
        Double4 r0 = {0.0, 0.0, 0.0, 0.0}, r1 = r0, r2 = r0, r3 = r0;
        const double *c = columns + begin + i;
        for (std::size_t j = 0; j < p; ++j, c += n) {
            const Double4 b = vector_math::splat<Double4>(coef[j]);
            Double4 v0, v1, v2, v3;
            std::memcpy(&v0, c, sizeof v0);
            std::memcpy(&v1, c + 4, sizeof v1);
            std::memcpy(&v2, c + 8, sizeof v2);
            std::memcpy(&v3, c + 12, sizeof v3);
            r0 = r0 + v0 * b;
            r1 = r1 + v1 * b;
            r2 = r2 + v2 * b;
            r3 = r3 + v3 * b;
        }
        std::memcpy(raw + i, &r0, sizeof r0);
        std::memcpy(raw + i + 4, &r1, sizeof r1);
        std::memcpy(raw + i + 8, &r2, sizeof r2);
        std::memcpy(raw + i + 12, &r3, sizeof r3);
    }
    for (; i + 4 <= m; i += 4) {
        Double4 r = {0.0, 0.0, 0.0, 0.0};
        const double *c = columns + begin + i;
        for (std::size_t j = 0; j < p; ++j, c += n) {
            Double4 v;
            std::memcpy(&v, c, sizeof v);
            r = r + v * vector_math::splat<Double4>(coef[j]);
        }
        std::memcpy(raw + i, &r, sizeof r);
    }
    for (; i < m; ++i) {
        double r = 0.0;
        const double *c = columns + begin + i;
        for (std::size_t j = 0; j < p; ++j, c += n) r = r + *c * coef[j];
        raw[i] = r;
    }
}

// Adds column j's products with the slopes of the rows [begin, begin + m) (m a multiple of
// four) to its four interleaved partial sums sums[4 j .. 4 j + 4) (lane k takes the rows
// i = k mod 4), four columns side by side.
inline void column_products(const double *columns, std::size_t n, std::size_t p, std::size_t begin, std::size_t m,
                            const double *__restrict pointwise, double *__restrict sums) {
    auto load = [&](std::size_t j) {
        Double4 v;
        std::memcpy(&v, sums + 4 * j, sizeof v);
        return v;
    };
    auto store = [&](std::size_t j, Double4 v) { std::memcpy(sums + 4 * j, &v, sizeof v); };
    std::size_t j = 0;
    for (; j + 4 <= p; j += 4) {
        const double *a0 = columns + j * n + begin, *a1 = a0 + n, *a2 = a1 + n, *a3 = a2 + n;
        Double4 s0 = load(j), s1 = load(j + 1), s2 = load(j + 2), s3 = load(j + 3);
        for (std::size_t i = 0; i < m; i += 4) {
            Double4 pw, v0, v1, v2, v3;
            std::memcpy(&pw, pointwise + i, sizeof pw);
            std::memcpy(&v0, a0 + i, sizeof v0);
            std::memcpy(&v1, a1 + i, sizeof v1);
            std::memcpy(&v2, a2 + i, sizeof v2);
            std::memcpy(&v3, a3 + i, sizeof v3);
            s0 += v0 * pw;
            s1 += v1 * pw;
            s2 += v2 * pw;
            s3 += v3 * pw;
        }
        store(j, s0);
        store(j + 1, s1);
        store(j + 2, s2);
        store(j + 3, s3);
    }
    for (; j < p; ++j) {
        const double *a = columns + j * n + begin;
        Double4 s = load(j);
        for (std::size_t i = 0; i < m; i += 4) {
            Double4 pw, v;
            std::memcpy(&pw, pointwise + i, sizeof pw);
            std::memcpy(&v, a + i, sizeof v);
            s += v * pw;
        }
        store(j, s);
    }
}

}  // namespace

VANTOR_WIDE_VECTORS double objective(double *columns, const double *__restrict y, const double *__restrict w,
                                     std::size_t n, std::size_t p, const double *coef, double weight_sum,
                                     double *grad, double *sums, const double *rows) {
    const double intercept = coef[p];
    Double4 partial = {0.0, 0.0, 0.0, 0.0};
    const Double4 b = vector_math::splat<Double4>(intercept), total = vector_math::splat<Double4>(weight_sum);
    std::fill(sums, sums + 4 * p, 0.0);
    double intercept_slope = 0.0;
    // A block of rows at a time, each pass over it kept short: the linear parts, then the
    // exponentials, then the logarithms, then the losses and slopes (short chains of dependent
    // operations, so that the processor keeps many rows in flight), then the column sums, while
    // the block is still in the first-level cache. Every row's operations and every sum's order
    // are those of one pass over all rows.
    alignas(32) double raw[kBlock], exps[kBlock], logs[kBlock], pointwise[kBlock];
    const std::size_t whole = n - n % 4;
    for (std::size_t start = 0; start < whole; start += kBlock) {
        const std::size_t stop = std::min(whole, start + kBlock), m = stop - start;
        if (rows != nullptr) column_major(rows, n, p, columns, start, stop);
        linear_parts(columns, n, p, coef, start, stop, raw);
        for (std::size_t i = 0; i < m; i += 4) {
            Double4 r;
            std::memcpy(&r, raw + i, sizeof r);
            const Double4 e = exp_lanes(exp_argument(r + b));
            std::memcpy(exps + i, &e, sizeof e);
        }
        for (std::size_t i = 0; i < m; i += 4) {
            Double4 e;
            std::memcpy(&e, exps + i, sizeof e);
            const Double4 l = log1p_lanes(e);
            std::memcpy(logs + i, &l, sizeof l);
        }
        for (std::size_t i = 0; i < m; i += 4) {
            Double4 r, e, l, label, weight, value, slope;
            std::memcpy(&r, raw + i, sizeof r);
            std::memcpy(&e, exps + i, sizeof e);
            std::memcpy(&l, logs + i, sizeof l);
            std::memcpy(&label, y + start + i, sizeof label);
            std::memcpy(&weight, w + start + i, sizeof weight);
            loss_and_slope(r + b, e, l, label, value, slope);
            partial += weight * value;
            const Double4 out = weight * slope / total;
            std::memcpy(pointwise + i, &out, sizeof out);
            // The intercept's slope in row order, its chain of additions beside the divisions.
            intercept_slope += out[0];
            intercept_slope += out[1];
            intercept_slope += out[2];
            intercept_slope += out[3];
        }
        column_products(columns, n, p, start, m, pointwise, sums);
    }
    // The last n mod 4 rows one by one; their products join lane 0 of each column's sums.
    double rest = 0.0;
    if (whole < n) {
        const std::size_t m = n - whole;
        if (rows != nullptr) column_major(rows, n, p, columns, whole, n);
        linear_parts(columns, n, p, coef, whole, n, raw);
        for (std::size_t i = 0; i < m; ++i) {
            double value, slope;
            const double r = raw[i] + intercept;
            const double e = exp_lanes(exp_argument(r));
            loss_and_slope(r, e, log1p_lanes(e), y[whole + i], value, slope);
            rest += w[whole + i] * value;
            pointwise[i] = w[whole + i] * slope / weight_sum;
            intercept_slope += pointwise[i];
        }
        for (std::size_t j = 0; j < p; ++j) {
            const double *a = columns + j * n + whole;
            for (std::size_t i = 0; i < m; ++i) sums[4 * j] += a[i] * pointwise[i];
        }
    }
    for (std::size_t j = 0; j < p; ++j) {
        const double *lanes = sums + 4 * j;
        grad[j] = (lanes[0] + lanes[1]) + (lanes[2] + lanes[3]);
    }
    grad[p] = intercept_slope;
    return ((partial[0] + partial[1]) + (partial[2] + partial[3])) + rest;
}

void column_major(const double *x, std::size_t n, std::size_t p, double *columns, std::size_t begin,
                  std::size_t end) {
    const auto ld = static_cast<std::int64_t>(n), cols = static_cast<std::int64_t>(p),
               rows = static_cast<std::int64_t>(end - begin);
    double *to = columns + begin;
    const double *from = x + begin * p;
#if defined(VANTOR_TRANSPOSE_AVX2)
    if (vantor::has_avx2()) return transpose_avx2(to, ld, from, cols, rows, cols);
#endif
    transpose_scalar(to, ld, from, cols, rows, cols);
}

}  // namespace vantor::logistic_kernels
