// The local linear models of a ReLU network. `llm_relu_bits` finishes a hidden layer of the
// network's pass over the rows (bias, on/off bits, rectifier) and `llm_group_patterns` groups
// the rows by their on/off pattern, in one pass over a hash table; `llm_unit_masks` reads one
// layer's bits of the distinct patterns as the float32 masks of their models. `llm_scores` evaluates each
// model's formula on every row (through the logistic function for a classifier) and scores it
// on the model's own rows and on all rows, by weighted mean squared error or weighted ROC AUC.
// No rows-by-models matrix is formed: the squared errors are summed for several models at a
// time in registers, and a classifier's thread works one model at a time in a buffer of one
// value per row.
#include "bindings.hpp"
#include "cpu_features.hpp"
#include "parallel.hpp"

#include <nanobind/stl/optional.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__)
#include <immintrin.h>
#endif
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
// Wider-register paths chosen at run time where the processor has AVX2.
#define VANTOR_LLM_AVX2 1
#endif

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <numeric>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using vantor::parallel_for;
using vantor::thread_count;
using Matrix = nb::ndarray<const double, nb::ndim<2>, nb::c_contig, nb::device::cpu>;
using Vector = nb::ndarray<const double, nb::ndim<1>, nb::c_contig, nb::device::cpu>;
using Index = nb::ndarray<const std::int64_t, nb::ndim<1>, nb::c_contig, nb::device::cpu>;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Rows are given as positions into the full arrays; `rows == nullptr` means every row.
struct Rows {
    const std::int64_t *rows;
    std::size_t n;
    std::size_t at(std::size_t i) const { return rows ? static_cast<std::size_t>(rows[i]) : i; }
};

// Area under the ROC curve with tied scores counted half, as the trapezoid over the distinct
// thresholds gives it; NaN when the labels of the rows are all equal or a class has no weight.
double weighted_auc(const Rows &r, const double *y, const double *w, const double *pred,
                    std::vector<std::size_t> &order) {
    if (r.n == 0) return kNaN;
    double low = y[r.at(0)], high = low;
    for (std::size_t i = 1; i < r.n; ++i) {
        low = std::min(low, y[r.at(i)]);
        high = std::max(high, y[r.at(i)]);
    }
    if (!(low < high)) return kNaN;
    order.resize(r.n);
    for (std::size_t i = 0; i < r.n; ++i) order[i] = r.at(i);
    std::sort(order.begin(), order.end(), [pred](std::size_t a, std::size_t b) { return pred[a] < pred[b]; });
    double area = 0.0, neg_below = 0.0, pos_total = 0.0;
    std::size_t i = 0;
    while (i < r.n) {
        const double s = pred[order[i]];
        double pos = 0.0, neg = 0.0;
        for (; i < r.n && pred[order[i]] == s; ++i) {
            const std::size_t t = order[i];
            (y[t] == high ? pos : neg) += w[t];
        }
        area += pos * (neg_below + 0.5 * neg);
        neg_below += neg;
        pos_total += pos;
    }
    const double pairs = pos_total * neg_below;
    return pairs > 0.0 ? area / pairs : kNaN;
}

// The models [begin, end) of bias_weight four at a time in each of `kGroup` vectors: the terms
// of model begin + g * kModels + u * lanes + lane in coef[(g * (p + 1) + j) * kModels + ...];
// models past `end` get zeros, and their sums are dropped.
std::vector<double> model_lanes(const double *bw, std::size_t p, std::size_t begin, std::size_t end,
                                std::size_t models) {
    const std::size_t groups = (end - begin + models - 1) / models;
    std::vector<double> coef(groups * (p + 1) * models, 0.0);
    for (std::size_t k = begin; k < end; ++k) {
        const std::size_t g = (k - begin) / models, lane = (k - begin) % models;
        for (std::size_t j = 0; j <= p; ++j) coef[(g * (p + 1) + j) * models + lane] = bw[k * (p + 1) + j];
    }
    return coef;
}

constexpr std::size_t kErrorBlock = 256;  // rows that stay in cache while every group passes

#if defined(__SSE2__) && (defined(__GNUC__) || defined(__clang__))
#define VANTOR_LLM_LANES 1
// The weighted squared errors of one group of models over the rows [start, stop), added in
// row order to the group's sums `s`: `kVectors` registers of two models (SSE2, which every
// x86-64 has), two rows at a time. Each model's formula and error go as the scalar pass takes
// them (bias, then each weight times its feature added in turn; w * e * e added to the sum),
// and the operations are written out so that each takes its operands in the scalar pass's
// order: which of two NaNs an operation keeps follows that order.
template <std::size_t kVectors>
void errors_block(const double *x, const double *y, const double *w, std::size_t p, std::size_t start,
                  std::size_t stop, const double *c, std::size_t stride, double *s) {
    __m128d acc[kVectors];
    for (std::size_t u = 0; u < kVectors; ++u) acc[u] = _mm_loadu_pd(s + 2 * u);
    for (std::size_t i = start; i < stop; i += 2) {
        const bool pair = i + 1 < stop;
        const double *x0 = x + i * p, *x1 = pair ? x0 + p : x0;
        __m128d v0[kVectors], v1[kVectors];
        for (std::size_t u = 0; u < kVectors; ++u) v0[u] = v1[u] = _mm_loadu_pd(c + 2 * u);
        for (std::size_t j = 0; j < p; ++j) {
            const __m128d f0 = _mm_set1_pd(x0[j]), f1 = _mm_set1_pd(x1[j]);
            for (std::size_t u = 0; u < kVectors; ++u) {
                const __m128d term = _mm_loadu_pd(c + (j + 1) * stride + 2 * u);
                __m128d p0 = term, p1 = term;
                asm("mulpd %1, %0" : "+x"(p0) : "x"(f0));
                asm("mulpd %1, %0" : "+x"(p1) : "x"(f1));
                asm("addpd %1, %0" : "+x"(v0[u]) : "x"(p0));
                asm("addpd %1, %0" : "+x"(v1[u]) : "x"(p1));
            }
        }
        for (std::size_t r = 0; r < (pair ? 2u : 1u); ++r) {
            const __m128d yi = _mm_set1_pd(y[i + r]), wi = _mm_set1_pd(w[i + r]);
            for (std::size_t u = 0; u < kVectors; ++u) {
                __m128d e = _mm_sub_pd(yi, r ? v1[u] : v0[u]), term = wi;
                asm("mulpd %1, %0" : "+x"(term) : "x"(e));
                if (pair) {
                    asm("mulpd %1, %0" : "+x"(term) : "x"(e));
                } else {  // the odd last row: e * (w * e)
                    asm("mulpd %1, %0" : "+x"(e) : "x"(term));
                    term = e;
                }
                asm("addpd %1, %0" : "+x"(acc[u]) : "x"(term));
            }
        }
    }
    for (std::size_t u = 0; u < kVectors; ++u) _mm_storeu_pd(s + 2 * u, acc[u]);
}
#endif

#if defined(VANTOR_LLM_AVX2)
// `errors_block` four models a register, for processors with AVX2 (chosen at run time): the
// same operations in the same operand order.
template <std::size_t kVectors>
__attribute__((target("avx2"))) void errors_block_avx2(const double *x, const double *y, const double *w,
                                                       std::size_t p, std::size_t start, std::size_t stop,
                                                       const double *c, std::size_t stride, double *s) {
    __m256d acc[kVectors];
    for (std::size_t u = 0; u < kVectors; ++u) acc[u] = _mm256_loadu_pd(s + 4 * u);
    for (std::size_t i = start; i < stop; i += 2) {
        const bool pair = i + 1 < stop;
        const double *x0 = x + i * p, *x1 = pair ? x0 + p : x0;
        __m256d v0[kVectors], v1[kVectors];
        for (std::size_t u = 0; u < kVectors; ++u) v0[u] = v1[u] = _mm256_loadu_pd(c + 4 * u);
        for (std::size_t j = 0; j < p; ++j) {
            const __m256d f0 = _mm256_broadcast_sd(x0 + j), f1 = _mm256_broadcast_sd(x1 + j);
            for (std::size_t u = 0; u < kVectors; ++u) {
                const __m256d term = _mm256_loadu_pd(c + (j + 1) * stride + 4 * u);
                __m256d p0, p1;
                asm("vmulpd %2, %1, %0" : "=x"(p0) : "x"(term), "x"(f0));
                asm("vmulpd %2, %1, %0" : "=x"(p1) : "x"(term), "x"(f1));
                asm("vaddpd %2, %1, %0" : "=x"(v0[u]) : "x"(v0[u]), "x"(p0));
                asm("vaddpd %2, %1, %0" : "=x"(v1[u]) : "x"(v1[u]), "x"(p1));
            }
        }
        for (std::size_t r = 0; r < (pair ? 2u : 1u); ++r) {
            const __m256d yi = _mm256_broadcast_sd(y + i + r), wi = _mm256_broadcast_sd(w + i + r);
            for (std::size_t u = 0; u < kVectors; ++u) {
                const __m256d e = _mm256_sub_pd(yi, r ? v1[u] : v0[u]);
                __m256d product, term;
                asm("vmulpd %2, %1, %0" : "=x"(product) : "x"(wi), "x"(e));
                if (pair)
                    asm("vmulpd %2, %1, %0" : "=x"(term) : "x"(product), "x"(e));
                else  // the odd last row: e * (w * e)
                    asm("vmulpd %2, %1, %0" : "=x"(term) : "x"(e), "x"(product));
                asm("vaddpd %2, %1, %0" : "=x"(acc[u]) : "x"(acc[u]), "x"(term));
            }
        }
    }
    for (std::size_t u = 0; u < kVectors; ++u) _mm256_storeu_pd(s + 4 * u, acc[u]);
}
#endif

// sum += value with the sum as the first operand (which of two NaNs the sum keeps).
inline void add_to(double &sum, double value) {
#if defined(VANTOR_LLM_LANES)
    asm("addsd %1, %0" : "+x"(sum) : "x"(value));
#else
    sum += value;
#endif
}

// w * e * e of one model on one row, e = y - (bias + each weight times its feature in turn),
// each operation taking its operands in the order the vector passes take them: (w * e) * e
// for rows that go in pairs, e * (w * e) for the odd last row of a sum.
inline double weighted_error(const double *row, const double *xi, std::size_t p, double y, double w, bool pair) {
    double v = row[0];
    for (std::size_t j = 0; j < p; ++j) {
        double term = row[j + 1];
#if defined(VANTOR_LLM_LANES)
        asm("mulsd %1, %0" : "+x"(term) : "x"(xi[j]));
        asm("addsd %1, %0" : "+x"(v) : "x"(term));
#else
        term *= xi[j];
        v += term;
#endif
    }
    const double e = y - v;
    double error = w, last = e;
#if defined(VANTOR_LLM_LANES)
    asm("mulsd %1, %0" : "+x"(error) : "x"(e));
    if (!pair) {
        asm("mulsd %1, %0" : "+x"(last) : "x"(error));
        return last;
    }
    asm("mulsd %1, %0" : "+x"(error) : "x"(e));
#else
    error = error * e * e;
    static_cast<void>(pair);
    static_cast<void>(last);
#endif
    return error;
}

using ErrorsBlock = void (*)(const double *, const double *, const double *, std::size_t, std::size_t,
                             std::size_t, const double *, std::size_t, double *);

// The weighted squared errors of the models [begin, end) summed over all rows in row order into
// num[k - begin]; NaN-free or not, every sum is the scalar pass's. The models go in groups of
// four registers (the last group as few as it needs), and each block of rows, while in cache,
// passes through every group.
void squared_errors(const double *x, const double *y, const double *w, std::size_t n, std::size_t p,
                    const double *bw, std::size_t begin, std::size_t end, double *num) {
#if defined(VANTOR_LLM_LANES)
    std::size_t lanes = 2;
    ErrorsBlock blocks[4] = {errors_block<1>, errors_block<2>, errors_block<3>, errors_block<4>};
#if defined(VANTOR_LLM_AVX2)
    if (vantor::has_avx2()) {
        lanes = 4;
        blocks[0] = errors_block_avx2<1>;
        blocks[1] = errors_block_avx2<2>;
        blocks[2] = errors_block_avx2<3>;
        blocks[3] = errors_block_avx2<4>;
    }
#endif
    const std::size_t models = 4 * lanes;
    const std::vector<double> coef = model_lanes(bw, p, begin, end, models);
    const std::size_t groups = coef.size() / ((p + 1) * models);
    std::vector<double> sums(groups * models, 0.0);
    for (std::size_t start = 0; start < n; start += kErrorBlock) {
        const std::size_t stop = std::min(n, start + kErrorBlock);
        for (std::size_t g = 0; g < groups; ++g) {
            const std::size_t held = std::min(models, end - begin - g * models);
            blocks[(held + lanes - 1) / lanes - 1](x, y, w, p, start, stop, coef.data() + g * (p + 1) * models, models,
                                                   sums.data() + g * models);
        }
    }
    std::copy(sums.begin(), sums.begin() + static_cast<std::ptrdiff_t>(end - begin), num);
#else
    for (std::size_t k = begin; k < end; ++k) {
        const double *row = bw + k * (p + 1);
        double total = 0.0;
        for (std::size_t i = 0; i < n; ++i) total += weighted_error(row, x + i * p, p, y[i], w[i], true);
        num[k - begin] = total;
    }
#endif
}

// How many of a model's own rows ahead their loads are asked for (at 2e5 rows of ten features
// on 50 models, 8 rows ahead and only a row's first line took 11.0-15.1 ms, 32 ahead 8.2-10.6).
constexpr std::int64_t kOwnAhead = 32;

// Asks for the loads of row t: every line of its p features (a row of ten spans two), its target
// and its weight.
inline void ask_row(const double *x, const double *y, const double *w, std::size_t p, std::size_t t) {
    const double *row = x + t * p;
    for (std::size_t j = 0; j < p; j += 8) __builtin_prefetch(row + j);
    __builtin_prefetch(row + p - 1);
    __builtin_prefetch(y + t);
    __builtin_prefetch(w + t);
}

nb::tuple llm_scores(Matrix X, Vector y, Vector w, Matrix bias_weight, Index order, Index starts,
                     bool classification, long n_threads) {
    const std::size_t n = X.shape(0), p = X.shape(1), m = bias_weight.shape(0);
    if (y.shape(0) != n || w.shape(0) != n)
        throw std::invalid_argument("y and sample_weight must have shape (" + std::to_string(n) + ",)");
    if (bias_weight.shape(1) != p + 1)
        throw std::invalid_argument("bias_weight must have shape (n_llms, " + std::to_string(p + 1) + ")");
    if (order.shape(0) != n)
        throw std::invalid_argument("order must have shape (" + std::to_string(n) + ",)");
    if (starts.shape(0) != m + 1)
        throw std::invalid_argument("starts must have shape (" + std::to_string(m + 1) + ",)");
    const std::int64_t *st = starts.data();
    for (std::size_t k = 0; k < m; ++k)
        if (st[k] < 0 || st[k] > st[k + 1] || static_cast<std::size_t>(st[k + 1]) > n)
            throw std::invalid_argument("starts must rise from 0 to at most the number of rows");
    const std::int64_t *ord = order.data();
    for (std::size_t i = 0; i < n; ++i)
        if (ord[i] < 0 || static_cast<std::size_t>(ord[i]) >= n)
            throw std::invalid_argument("order must hold row positions below " + std::to_string(n));

    double *local = nullptr, *global = nullptr;
    auto local_out = vantor::new_numpy<double>(m, {m}, local);
    auto global_out = vantor::new_numpy<double>(m, {m}, global);
    {
        nb::gil_scoped_release release;
        const double *x = X.data(), *yy = y.data(), *ww = w.data(), *bw = bias_weight.data();
        const std::size_t threads = thread_count(n_threads, m);
        if (!classification) {
            // The squared errors need no buffer of predictions: the models' sums over all rows
            // come several models at a time, and the own rows' sums from the formula again.
            double weight = 0.0;
            for (std::size_t i = 0; i < n; ++i) add_to(weight, ww[i]);
            parallel_for(m, threads, [&](std::size_t begin, std::size_t end, std::size_t) {
                std::vector<double> num(end - begin);
                squared_errors(x, yy, ww, n, p, bw, begin, end, num.data());
                for (std::size_t k = begin; k < end; ++k) {
                    global[k] = n > 0 ? num[k - begin] / weight : kNaN;
                    const double *row = bw + k * (p + 1);
                    double own = 0.0, own_weight = 0.0;
                    // The rows of a model lie anywhere in X: the loads of later ones go ahead.
                    for (std::int64_t s = st[k]; s < std::min(st[k + 1], st[k] + kOwnAhead); ++s)
                        ask_row(x, yy, ww, p, static_cast<std::size_t>(ord[s]));
                    for (std::int64_t s = st[k]; s < st[k + 1]; ++s) {
                        if (s + kOwnAhead < st[k + 1]) ask_row(x, yy, ww, p, static_cast<std::size_t>(ord[s + kOwnAhead]));
                        const std::size_t t = static_cast<std::size_t>(ord[s]);
                        const bool pair = (s - st[k]) % 2 == 1 || s + 1 < st[k + 1];
                        add_to(own, weighted_error(row, x + t * p, p, yy[t], ww[t], pair));
                        add_to(own_weight, ww[t]);
                    }
                    local[k] = st[k + 1] > st[k] ? own / own_weight : kNaN;
                }
            });
        } else {
            parallel_for(m, threads, [&](std::size_t begin, std::size_t end, std::size_t) {
                std::vector<double> pred(n);
                std::vector<std::size_t> scratch;
                for (std::size_t k = begin; k < end; ++k) {
                    const double *row = bw + k * (p + 1);
                    for (std::size_t i = 0; i < n; ++i) {
                        const double *xi = x + i * p;
                        double v = row[0];
                        for (std::size_t j = 0; j < p; ++j) v += row[j + 1] * xi[j];
                        pred[i] = 1.0 / (1.0 + std::exp(-v));
                    }
                    const Rows all{nullptr, n};
                    const Rows own{ord + st[k], static_cast<std::size_t>(st[k + 1] - st[k])};
                    global[k] = weighted_auc(all, yy, ww, pred.data(), scratch);
                    local[k] = weighted_auc(own, yy, ww, pred.data(), scratch);
                }
            });
        }
    }
    return nb::make_tuple(local_out, global_out);
}

using Layer = nb::ndarray<const double, nb::ndim<2>, nb::c_contig, nb::device::cpu>;

// A pattern's bits live in 64-bit words, the first unit in the top bit of the first word, so
// that comparing words compares the packed bytes.
using Words = nb::ndarray<std::uint64_t, nb::ndim<2>, nb::c_contig, nb::device::cpu>;
using WordsIn = nb::ndarray<const std::uint64_t, nb::ndim<2>, nb::c_contig, nb::device::cpu>;
using Values = nb::ndarray<double, nb::ndim<2>, nb::c_contig, nb::device::cpu>;
using Packed = nb::ndarray<const std::uint8_t, nb::ndim<2>, nb::c_contig, nb::device::cpu>;
using Floats = nb::ndarray<const float, nb::ndim<1>, nb::c_contig, nb::device::cpu>;

// The bits of units [j, stop) of one row (the first unit in the highest of the stop - j bits):
// v = z + bias, bit set where v >= 0, and with `rectify` z overwritten with max(v, 0) as
// std::max(v, 0.0) gives it (NaN and -0.0 come back as they are). Two units at a time where
// SSE2 is there: the same sums, comparisons and maxima, lane by lane.
template <bool rectify>
inline std::uint64_t unit_bits(double *v, const double *b, std::size_t j, std::size_t stop) {
    std::uint64_t bits = 0;
#if defined(__SSE2__)
    // movemask puts unit j in bit 0 and unit j + 1 in bit 1; the pattern wants j first
    static constexpr std::uint64_t kFirstHigh[4] = {0, 2, 1, 3};
    const __m128d zero = _mm_setzero_pd();
    for (; j + 2 <= stop; j += 2) {
        const __m128d value = _mm_add_pd(_mm_loadu_pd(v + j), _mm_loadu_pd(b + j));
        bits = (bits << 2) | kFirstHigh[_mm_movemask_pd(_mm_cmpge_pd(value, zero))];
        if (rectify) _mm_storeu_pd(v + j, _mm_max_pd(zero, value));
    }
#endif
    for (; j < stop; ++j) {
        const double value = v[j] + b[j];
        bits = (bits << 1) | static_cast<std::uint64_t>(value >= 0.0);
        if (rectify) v[j] = std::max(value, 0.0);
    }
    return bits;
}

template <bool rectify>
void relu_bits_rows(double *v, const double *b, std::uint64_t *w, std::size_t units, std::size_t n_words,
                    std::size_t offset, std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) {
        double *vi = v + i * units;
        std::uint64_t *row = w + i * n_words;
        // one store per word the layer's bits touch
        for (std::size_t j = 0; j < units;) {
            const std::size_t pos = offset + j, used = pos & 63;
            const std::size_t stop = std::min(units, j + (64 - used));
            row[pos >> 6] |= unit_bits<rectify>(vi, b, j, stop) << (64 - used - (stop - j));
            j = stop;
        }
    }
}

#if defined(VANTOR_LLM_AVX2)
// `relu_bits_rows` four units at a time, for processors with AVX2 (chosen at run time): the
// same sums, comparisons and maxima in wider registers.
template <bool rectify>
__attribute__((target("avx2"))) void relu_bits_rows_avx2(double *v, const double *b, std::uint64_t *w,
                                                         std::size_t units, std::size_t n_words,
                                                         std::size_t offset, std::size_t begin, std::size_t end) {
    // movemask puts unit j in bit 0; the pattern wants j first
    static constexpr std::uint64_t kFirstHigh[16] = {0, 8, 4, 12, 2, 10, 6, 14, 1, 9, 5, 13, 3, 11, 7, 15};
    const __m256d zero = _mm256_setzero_pd();
    for (std::size_t i = begin; i < end; ++i) {
        double *vi = v + i * units;
        std::uint64_t *row = w + i * n_words;
        for (std::size_t j = 0; j < units;) {
            const std::size_t pos = offset + j, used = pos & 63, start = j;
            const std::size_t stop = std::min(units, j + (64 - used));
            std::uint64_t bits = 0;
            for (; j + 4 <= stop; j += 4) {
                const __m256d value = _mm256_add_pd(_mm256_loadu_pd(vi + j), _mm256_loadu_pd(b + j));
                bits = (bits << 4) | kFirstHigh[_mm256_movemask_pd(_mm256_cmp_pd(value, zero, _CMP_GE_OQ))];
                if (rectify) _mm256_storeu_pd(vi + j, _mm256_max_pd(zero, value));
            }
            bits = (bits << (stop - j)) | unit_bits<rectify>(vi, b, j, stop);
            row[pos >> 6] |= bits << (64 - used - (stop - start));
            j = stop;
        }
    }
}
#endif

// One hidden layer: v = z + bias (the sum NumPy's z + bias gives), the unit's bit set in the
// row's words where v >= 0 (at position offset + unit), and, with `rectify`, z overwritten with
// max(v, 0), the next layer's input (the last hidden layer's is not needed).
void llm_relu_bits(Values z, Vector bias, Words words, std::size_t offset, bool rectify, long n_threads) {
    const std::size_t n = z.shape(0), units = z.shape(1), n_words = words.shape(1);
    if (bias.shape(0) != units) throw std::invalid_argument("bias must have one entry per unit");
    if (words.shape(0) != n || (offset + units + 63) / 64 > n_words)
        throw std::invalid_argument("words must have one row per row of z and room for bit " +
                                    std::to_string(offset + units - 1));
    nb::gil_scoped_release release;
    double *v = z.data();
    const double *b = bias.data();
    std::uint64_t *w = words.data();
    // the pass runs between two BLAS products, whose worker threads still hold the other cores
    // for a while: below 16 MiB of values a second thread of ours costs more than it saves
    const std::size_t threads = n * units >= (1u << 21) ? thread_count(n_threads, n / 4096) : 1;
    auto rows = rectify ? relu_bits_rows<true> : relu_bits_rows<false>;
#if defined(VANTOR_LLM_AVX2)
    if (vantor::has_avx2()) rows = rectify ? relu_bits_rows_avx2<true> : relu_bits_rows_avx2<false>;
#endif
    parallel_for(n, threads, [&](std::size_t begin, std::size_t end, std::size_t) {
        rows(v, b, w, units, n_words, offset, begin, end);
    });
}

// Equal rows of `data` (n_rows rows of n_words words) grouped in one pass over a hash table:
// each row's group in `group_of`, each group's first row, row count and words in the order the
// groups were first met.
void group_rows_by_hash(const std::uint64_t *data, std::size_t n_rows, std::size_t n_words,
                        std::vector<std::int64_t> &group_of, std::vector<std::int64_t> &first,
                        std::vector<std::int64_t> &count, std::vector<std::uint64_t> &keys) {
    std::size_t slots = 16;
    int shift = 60;
    while (slots < 2 * n_rows) {
        slots <<= 1;
        --shift;
    }
    std::vector<std::uint64_t> slot_key(slots);
    std::vector<std::int32_t> slot_group(slots, -1);
    for (std::size_t i = 0; i < n_rows; ++i) {
        const std::uint64_t *row = data + i * n_words;
        std::uint64_t h = 0x9E3779B97F4A7C15ull;
        for (std::size_t w = 0; w < n_words; ++w) h = (h ^ row[w]) * 0xD6E8FEB86659FD93ull;
        std::size_t slot = static_cast<std::size_t>(h >> shift);
        while (true) {
            const std::int64_t g = slot_group[slot];
            if (g < 0) {
                const auto id = static_cast<std::int32_t>(first.size());
                slot_group[slot] = id;
                slot_key[slot] = row[0];
                group_of[i] = id;
                first.push_back(static_cast<std::int64_t>(i));
                count.push_back(1);
                keys.insert(keys.end(), row, row + n_words);
                break;
            }
            if (slot_key[slot] == row[0] &&
                (n_words == 1 || std::equal(row + 1, row + n_words, keys.data() + g * n_words + 1))) {
                group_of[i] = g;
                ++count[g];
                break;
            }
            slot = (slot + 1) & (slots - 1);
        }
    }
}

// Patterns of at most this many bits are grouped by a radix sort: the pattern above the row
// number (31 bits) in one 64-bit value.
constexpr std::size_t kRadixBits = 33;
constexpr int kRowBits = 31, kDigitBits = 11;

// Rows of one word whose pattern (its top `bits` bits, the rest zero) has at most kRadixBits
// bits, grouped as `group_rows_by_hash` groups them, the groups in ascending order of their
// words: a stable least-significant-digit radix sort of (pattern, row) values, 11 bits a pass,
// puts each group's rows together in row order, the first of them its first row.
void group_rows_by_radix(const std::uint64_t *data, std::size_t n_rows, std::size_t bits,
                         std::vector<std::int64_t> &group_of, std::vector<std::int64_t> &first,
                         std::vector<std::int64_t> &count, std::vector<std::uint64_t> &keys) {
    std::vector<std::uint64_t> values(n_rows), spare(n_rows);
    const int drop = bits ? 64 - static_cast<int>(bits) : 0;
    for (std::size_t i = 0; i < n_rows; ++i)
        values[i] = (bits ? (data[i] >> drop) << kRowBits : 0) | static_cast<std::uint64_t>(i);
    const std::size_t passes = (bits + kDigitBits - 1) / kDigitBits;
    std::vector<std::size_t> starts(std::size_t(1) << kDigitBits);
    for (std::size_t pass = 0; pass < passes; ++pass) {
        const int shift = kRowBits + kDigitBits * static_cast<int>(pass);
        const std::uint64_t mask = (std::uint64_t(1) << kDigitBits) - 1;
        std::fill(starts.begin(), starts.end(), 0);
        for (std::size_t i = 0; i < n_rows; ++i) ++starts[(values[i] >> shift) & mask];
        std::size_t at = 0;
        for (auto &start : starts) {
            const std::size_t size = start;
            start = at;
            at += size;
        }
        for (std::size_t i = 0; i < n_rows; ++i) spare[starts[(values[i] >> shift) & mask]++] = values[i];
        values.swap(spare);
    }
    const std::uint64_t row_mask = (std::uint64_t(1) << kRowBits) - 1;
    for (std::size_t i = 0; i < n_rows; ++i) {
        const std::uint64_t pattern = values[i] >> kRowBits;
        const auto row = static_cast<std::int64_t>(values[i] & row_mask);
        if (i == 0 || pattern != (values[i - 1] >> kRowBits)) {
            first.push_back(row);
            count.push_back(0);
            keys.push_back(bits ? pattern << drop : 0);
        }
        ++count.back();
        group_of[static_cast<std::size_t>(row)] = static_cast<std::int64_t>(first.size()) - 1;
    }
}

// Groups equal rows of `words` (patterns of `bits` bits), by a radix sort of the rows or in one
// pass over a hash table. The groups come ordered by falling row count, equal counts by their packed bytes read as
// unsigned numbers. Returns (packed patterns of the groups: at least one byte each, the first
// unit in the most significant bit, the last byte completed with zeros; first row of each
// group; row count of each group; group of each row).
nb::tuple llm_group_patterns(WordsIn words, std::size_t bits) {
    const std::size_t n_rows = words.shape(0), n_words = words.shape(1);
    const std::size_t width = std::max<std::size_t>(1, (bits + 7) / 8);
    if (n_words == 0 || (bits + 63) / 64 > n_words)
        throw std::invalid_argument("words must hold at least one word and " + std::to_string(bits) + " bits per row");
    if (n_rows > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max()))
        throw std::invalid_argument("at most 2**31 - 1 rows can be grouped at once");
    const std::uint64_t *data = words.data();
    std::vector<std::int64_t> group_of(n_rows), first, count;
    std::vector<std::uint64_t> keys;  // the words of each group
    first.reserve(n_rows);
    count.reserve(n_rows);
    // Patterns of one word and at most 33 bits (the pattern beside a 31-bit row number in one
    // value) come in order of their words from a stable radix sort of the rows, which is then
    // the order of equal counts below; others go through a hash table.
    bool by_radix = n_words == 1 && bits <= kRadixBits;
    if (by_radix && bits > 0) {  // words with bits below the pattern set are grouped whole
        std::uint64_t below = 0;
        for (std::size_t i = 0; i < n_rows; ++i) below |= data[i];
        by_radix = (below & ((std::uint64_t(1) << (64 - bits)) - 1)) == 0;
    } else if (by_radix) {
        by_radix = std::all_of(data, data + n_rows, [](std::uint64_t word) { return word == 0; });
    }
    if (by_radix) {
        nb::gil_scoped_release release;
        group_rows_by_radix(data, n_rows, bits, group_of, first, count, keys);
    } else {
        keys.reserve(n_rows * n_words);
        nb::gil_scoped_release release;
        group_rows_by_hash(data, n_rows, n_words, group_of, first, count, keys);
    }
    const std::size_t m = first.size();
    // (first word, group), the rest of the words consulted on a tie
    struct Item {
        std::uint64_t word;
        std::int64_t g;
    };
    // the groups bucketed by count (largest first), each bucket then sorted by its words
    std::int64_t most = 0;
    for (std::size_t g = 0; g < m; ++g) most = std::max(most, count[g]);
    std::vector<std::size_t> bucket_start(static_cast<std::size_t>(most) + 2, 0);
    for (std::size_t g = 0; g < m; ++g) ++bucket_start[static_cast<std::size_t>(most - count[g]) + 1];
    for (std::size_t c = 1; c < bucket_start.size(); ++c) bucket_start[c] += bucket_start[c - 1];
    std::vector<Item> items(m);
    {
        std::vector<std::size_t> fill(bucket_start.begin(), bucket_start.end() - 1);
        for (std::size_t g = 0; g < m; ++g)
            items[fill[static_cast<std::size_t>(most - count[g])]++] = {keys[g * n_words], static_cast<std::int64_t>(g)};
    }
    const auto by_words = [&](const Item &a, const Item &b) {
        if (a.word != b.word) return a.word < b.word;
        const std::uint64_t *ka = keys.data() + a.g * n_words, *kb = keys.data() + b.g * n_words;
        return std::lexicographical_compare(ka + 1, ka + n_words, kb + 1, kb + n_words);
    };
    // the radix sort's groups come by their words, which the stable fill above kept in each bucket
    for (std::size_t c = 0; !by_radix && c + 1 < bucket_start.size(); ++c)
        if (bucket_start[c + 1] - bucket_start[c] > 1)
            std::sort(items.begin() + bucket_start[c], items.begin() + bucket_start[c + 1], by_words);
    std::vector<std::int64_t> rank(m);
    std::uint8_t *patterns = nullptr;
    std::int64_t *firsts = nullptr, *counts = nullptr, *groups = nullptr;
    auto patterns_out = vantor::new_numpy<std::uint8_t>(m * width, {m, width}, patterns);
    auto firsts_out = vantor::new_numpy<std::int64_t>(m, {m}, firsts);
    auto counts_out = vantor::new_numpy<std::int64_t>(m, {m}, counts);
    auto groups_out = vantor::new_numpy<std::int64_t>(n_rows, {n_rows}, groups);
    for (std::size_t r = 0; r < m; ++r) {
        const std::int64_t g = items[r].g;
        rank[g] = static_cast<std::int64_t>(r);
        const std::uint64_t *key = keys.data() + g * n_words;
        for (std::size_t b = 0; b < width; ++b)
            patterns[r * width + b] = static_cast<std::uint8_t>(key[b >> 3] >> (56 - 8 * (b & 7)));
        firsts[r] = first[g];
        counts[r] = count[g];
    }
    for (std::size_t i = 0; i < n_rows; ++i) groups[i] = rank[group_of[i]];
    return nb::make_tuple(patterns_out, firsts_out, counts_out, groups_out);
}

// Each byte's eight bits as floats, the most significant first.
const std::array<std::array<float, 8>, 256> &byte_bits() {
    static const auto table = [] {
        std::array<std::array<float, 8>, 256> bits{};
        for (std::size_t v = 0; v < 256; ++v)
            for (std::size_t k = 0; k < 8; ++k) bits[v][k] = static_cast<float>((v >> (7 - k)) & 1u);
        return bits;
    }();
    return table;
}

// Eight bits' floats written to dst, or with `scaled` each times its factor.
template <bool scaled>
inline void write_bits(const float *bits, const float *factor, float *dst, std::size_t count) {
    if (count == 8) {  // a fixed count: whole-register copies and products
        if (scaled)
            for (std::size_t k = 0; k < 8; ++k) dst[k] = bits[k] * factor[k];
        else
            std::memcpy(dst, bits, 8 * sizeof(float));
        return;
    }
    for (std::size_t k = 0; k < count; ++k) dst[k] = scaled ? bits[k] * factor[k] : bits[k];
}

// The 64 bits of a row from byte `at` on, the first in the top bit.
inline std::uint64_t big_endian_word(const std::uint8_t *bytes) {
    std::uint64_t word;
    std::memcpy(&word, bytes, sizeof(word));
#if defined(__GNUC__) || defined(__clang__)
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    word = __builtin_bswap64(word);
#endif
#else
    word = 0;
    for (std::size_t k = 0; k < 8; ++k) word = (word << 8) | bytes[k];
#endif
    return word;
}

template <bool scaled>
void unit_masks_rows(const std::uint8_t *bytes, std::size_t n, std::size_t width, std::size_t start,
                     std::size_t units, const float *factor, float *out) {
    const auto &table = byte_bits();
    const float *end = out + n * units;
    const std::size_t at = start >> 3, shift = start & 7, total = n * width;
    for (std::size_t i = 0; i < n; ++i) {
        const std::uint8_t *row = bytes + i * width;
        float *dst = out + i * units;
        if (units + shift <= 64 && i * width + at + 8 <= total) {
            // the row's units in the top bits of one word, read whole (past the row's end, bytes
            // of the next rows that are never used); a byte's eight values past the row's end
            // fall on the next rows, each written over when its own turn comes
            const std::uint64_t word = big_endian_word(row + at) << shift;
            for (std::size_t j = 0; j < units; j += 8)
                write_bits<scaled>(table[(word >> (56 - j)) & 0xFFu].data(), factor + j, dst + j,
                                   dst + j + 8 <= end ? 8 : units - j);
            continue;
        }
        // eight units at a time: the byte that starts at the unit's bit, its bits looked up
        for (std::size_t j = 0, byte_at = at; j < units; j += 8, ++byte_at) {
            unsigned byte = static_cast<unsigned>(row[byte_at]) << shift;
            if (shift && byte_at + 1 < width) byte |= static_cast<unsigned>(row[byte_at + 1]) >> (8 - shift);
            write_bits<scaled>(table[byte & 0xFFu].data(), factor + j, dst + j, std::min<std::size_t>(8, units - j));
        }
    }
}

// The on/off bits of units [start, start + units) of packed patterns (rows of `width` bytes, the
// first unit in the most significant bit) as a float32 matrix of one row per pattern: 0 or 1, or,
// with `scale`, that value times the unit's scale, the product NumPy's bits * scale gives (a 0
// times a negative scale is -0, times NaN is NaN).
nb::ndarray<nb::numpy, float> llm_unit_masks(Packed patterns, std::size_t start, std::size_t units,
                                             std::optional<Floats> scale) {
    const std::size_t n = patterns.shape(0), width = patterns.shape(1);
    if (start + units > 8 * width)
        throw std::invalid_argument("patterns of " + std::to_string(width) + " bytes hold no unit " +
                                    std::to_string(start + units - 1));
    if (scale && scale->shape(0) != units) throw std::invalid_argument("scale must have one entry per unit");
    // the scale padded with zeros to whole bytes of units: a byte's eight products are made at once
    std::vector<float> factor((units + 7) / 8 * 8, 0.0f);
    if (scale) std::copy(scale->data(), scale->data() + units, factor.begin());
    float *out = nullptr;
    auto result = vantor::new_numpy<float>(n * units, {n, units}, out);
    nb::gil_scoped_release release;
    (scale ? unit_masks_rows<true> : unit_masks_rows<false>)(patterns.data(), n, patterns.shape(1), start, units,
                                                             factor.data(), out);
    return result;
}

}  // namespace

void bind_llm(nb::module_ &m) {
    m.def("llm_relu_bits", &llm_relu_bits, nb::arg("z").noconvert(), nb::arg("bias"), nb::arg("words").noconvert(),
          nb::arg("offset"), nb::arg("rectify") = true, nb::arg("n_threads") = 0,
          "One hidden layer of the patterns, in place: v = z + bias, bit offset + unit of each row's "
          "words set where v >= 0, and with `rectify` z replaced by max(v, 0).");
    m.def("llm_group_patterns", &llm_group_patterns, nb::arg("words"), nb::arg("bits"),
          "The rows' patterns grouped: (packed patterns, first rows, counts, group of each row), the "
          "groups by falling count and equal counts by their packed bytes.");
    m.def("llm_unit_masks", &llm_unit_masks, nb::arg("patterns"), nb::arg("start"), nb::arg("units"),
          nb::arg("scale") = nb::none(),
          "The bits of units [start, start + units) of packed patterns as float32 0s and 1s, one row per "
          "pattern, each times the unit's `scale` where it is given.");
    m.def("llm_scores", &llm_scores, nb::arg("X"), nb::arg("y"), nb::arg("sample_weight"),
          nb::arg("bias_weight"), nb::arg("order"), nb::arg("starts"), nb::arg("classification"),
          nb::arg("n_threads") = 0,
          "Local and global scores of every local linear model: weighted MSE, or weighted ROC AUC "
          "of the logistic outputs; the rows of model k are order[starts[k]:starts[k + 1]].");
}
