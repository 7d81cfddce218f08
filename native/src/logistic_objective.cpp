// The loops of the logistic objective: the rows' linear parts, the pointwise half-binomial
// losses and slopes, and the gradient's column sums. They are most of an L-BFGS fit's work, so
// they are built for AVX2 as well where the processor has it; exp and log1p come from
// vector_math.hpp, whose branch-free forms vectorise where the C library's calls do not.
#include <algorithm>
#include <cstddef>
#include <cstring>

#include "logistic_lbfgs.hpp"
#include "vector_math.hpp"

// Four-double vectors pass by value between the inline helpers of this unit only.
#pragma GCC diagnostic ignored "-Wpsabi"

#define VANTOR_WIDE_VECTORS __attribute__((target_clones("avx2", "default")))

namespace vantor::logistic_kernels {

VANTOR_WIDE_VECTORS void linear_parts(const double *columns, std::size_t n, std::size_t p, const double *coef,
                                      double *raw) {
    for (std::size_t i = 0; i < n; ++i) raw[i] = 0.0;
    // Eight, then four columns a pass, each row's sum still in the order of the columns.
    std::size_t j = 0;
    for (; j + 8 <= p; j += 8) {
        const double *__restrict c0 = columns + j * n, *__restrict c1 = c0 + n, *__restrict c2 = c1 + n,
                                 *__restrict c3 = c2 + n, *__restrict c4 = c3 + n, *__restrict c5 = c4 + n,
                                 *__restrict c6 = c5 + n, *__restrict c7 = c6 + n;
        const double b0 = coef[j], b1 = coef[j + 1], b2 = coef[j + 2], b3 = coef[j + 3], b4 = coef[j + 4],
                     b5 = coef[j + 5], b6 = coef[j + 6], b7 = coef[j + 7];
        for (std::size_t i = 0; i < n; ++i)
            raw[i] = (((((((raw[i] + c0[i] * b0) + c1[i] * b1) + c2[i] * b2) + c3[i] * b3) + c4[i] * b4) +
                       c5[i] * b5) + c6[i] * b6) + c7[i] * b7;
    }
    for (; j + 4 <= p; j += 4) {
        const double *__restrict c0 = columns + j * n, *__restrict c1 = c0 + n, *__restrict c2 = c1 + n,
                                 *__restrict c3 = c2 + n;
        const double b0 = coef[j], b1 = coef[j + 1], b2 = coef[j + 2], b3 = coef[j + 3];
        for (std::size_t i = 0; i < n; ++i) raw[i] = (((raw[i] + c0[i] * b0) + c1[i] * b1) + c2[i] * b2) + c3[i] * b3;
    }
    for (; j < p; ++j) {
        const double *__restrict c0 = columns + j * n;
        const double b0 = coef[j];
        for (std::size_t i = 0; i < n; ++i) raw[i] += c0[i] * b0;
    }
}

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

VANTOR_WIDE_VECTORS double losses_and_slopes(const double *__restrict raw, const double *__restrict y,
                                             const double *__restrict w, std::size_t n, double intercept,
                                             double weight_sum, double *__restrict pointwise) {
    Double4 partial = {0.0, 0.0, 0.0, 0.0};
    const Double4 b = vector_math::splat<Double4>(intercept), total = vector_math::splat<Double4>(weight_sum);
    // A block's exponentials first, then its logarithms and slopes: two short chains of
    // dependent operations per row instead of one long one, so that the processor keeps more
    // rows in flight. Every row's operations are the same as in one pass.
    constexpr std::size_t kBlock = 256;
    alignas(32) double exps[kBlock], logs[kBlock];
    const std::size_t whole = n - n % 4;
    for (std::size_t start = 0; start < whole; start += kBlock) {
        const std::size_t stop = std::min(whole, start + kBlock);
        for (std::size_t i = start; i < stop; i += 4) {
            Double4 r;
            std::memcpy(&r, raw + i, sizeof r);
            const Double4 e = exp_lanes(exp_argument(r + b));
            std::memcpy(exps + (i - start), &e, sizeof e);
        }
        for (std::size_t i = start; i < stop; i += 4) {
            Double4 e;
            std::memcpy(&e, exps + (i - start), sizeof e);
            const Double4 l = log1p_lanes(e);
            std::memcpy(logs + (i - start), &l, sizeof l);
        }
        for (std::size_t i = start; i < stop; i += 4) {
            Double4 r, e, l, label, weight, value, slope;
            std::memcpy(&r, raw + i, sizeof r);
            std::memcpy(&e, exps + (i - start), sizeof e);
            std::memcpy(&l, logs + (i - start), sizeof l);
            std::memcpy(&label, y + i, sizeof label);
            std::memcpy(&weight, w + i, sizeof weight);
            loss_and_slope(r + b, e, l, label, value, slope);
            partial += weight * value;
            const Double4 out = weight * slope / total;
            std::memcpy(pointwise + i, &out, sizeof out);
        }
    }
    double rest = 0.0;
    for (std::size_t i = whole; i < n; ++i) {
        double value, slope;
        const double r = raw[i] + intercept;
        const double e = exp_lanes(exp_argument(r));
        loss_and_slope(r, e, log1p_lanes(e), y[i], value, slope);
        rest += w[i] * value;
        pointwise[i] = w[i] * slope / weight_sum;
    }
    return ((partial[0] + partial[1]) + (partial[2] + partial[3])) + rest;
}

// Each column's sum runs over four interleaved partial sums (lane k of its vector takes the rows
// i = k mod 4); four columns go side by side, which keeps four independent chains of additions
// in flight and reads each block of pointwise values once for them.
VANTOR_WIDE_VECTORS void column_products(const double *columns, std::size_t n, std::size_t p,
                                         const double *__restrict pointwise, double *grad) {
    const std::size_t whole = n - n % 4;
    auto finish = [&](Double4 acc, const double *a) {
        for (std::size_t i = whole; i < n; ++i) acc[0] += a[i] * pointwise[i];
        return (acc[0] + acc[1]) + (acc[2] + acc[3]);
    };
    std::size_t j = 0;
    for (; j + 4 <= p; j += 4) {
        const double *a0 = columns + j * n, *a1 = a0 + n, *a2 = a1 + n, *a3 = a2 + n;
        Double4 s0 = {0.0, 0.0, 0.0, 0.0}, s1 = s0, s2 = s0, s3 = s0;
        for (std::size_t i = 0; i < whole; i += 4) {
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
        grad[j] = finish(s0, a0);
        grad[j + 1] = finish(s1, a1);
        grad[j + 2] = finish(s2, a2);
        grad[j + 3] = finish(s3, a3);
    }
    for (; j < p; ++j) {
        const double *a = columns + j * n;
        Double4 s = {0.0, 0.0, 0.0, 0.0};
        for (std::size_t i = 0; i < whole; i += 4) {
            Double4 pw, v;
            std::memcpy(&pw, pointwise + i, sizeof pw);
            std::memcpy(&v, a + i, sizeof v);
            s += v * pw;
        }
        grad[j] = finish(s, a);
    }
}

}  // namespace vantor::logistic_kernels
