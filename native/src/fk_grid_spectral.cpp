// Kernel sums over a grid of embedding distances, for partial-dependence grids of the fused
// kernel's spectral and RBF channels.
//
// For grid cell g, reference row r and support row s the squared distance of bank h is
// P[h, r, s] + ru[h, g, r] - su[h, g, s], already divided by the bank's scale; the kernel is
// w[h] exp(-sqrt(d2)) (exp(-d2) in the squared form), summed over banks, and the result is
// sum_s k(g, r, s) coef[s, :]. Everything is float64. With AVX2 the support rows are taken four
// at a time: the square root is the instruction's (correctly rounded, as std::sqrt) and the
// exponential a Cody-Waite reduction with a degree-13 Taylor polynomial, within about one unit in
// the last place of std::exp.
#include "bindings.hpp"
#include "cpu_features.hpp"
#include "parallel.hpp"

#include <nanobind/ndarray.h>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define VANTOR_FK_AVX2 1
#include <immintrin.h>
#endif

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using F64Array = nb::ndarray<const double, nb::c_contig, nb::device::cpu>;

// exp(x) beneath this is below the smallest normal double; it is taken as exp of the bound,
// some 1e-308, a difference no sum of kernel values can show.
constexpr double kExpFloor = -708.0;

struct Problem {
    const double *P, *ru, *su, *w, *coef_t;  // coef_t: (C, m), one support column per class
    int64_t H, G, R, m, C;
    bool squared;
};

// One cell's kernel row over the support rows, written to k (length m); the scalar form.
void kernel_row_scalar(const Problem &p, int64_t g, int64_t r, double *k) {
    std::fill(k, k + p.m, 0.0);
    for (int64_t h = 0; h < p.H; ++h) {
        const double *P = p.P + (h * p.R + r) * p.m;
        const double *su = p.su + (h * p.G + g) * p.m;
        const double ru = p.ru[(h * p.G + g) * p.R + r], w = p.w[h];
        for (int64_t s = 0; s < p.m; ++s) {
            double d2 = std::max(P[s] + ru - su[s], 0.0);
            const double x = std::max(-(p.squared ? d2 : std::sqrt(d2)), kExpFloor);
            k[s] += w * std::exp(x);
        }
    }
}

#if defined(VANTOR_FK_AVX2)
// Vectors of four support rows each, kVec of them interleaved: the exponential is one long
// chain of dependent steps, and independent chains side by side keep the units busy. Every
// value gets the same operations as one vector at a time would give it.
constexpr int kVec = 4;

__attribute__((target("avx2,fma"))) inline void exp_avx2_n(__m256d (&x)[kVec]) {
    const __m256d log2e = _mm256_set1_pd(1.4426950408889634074);
    const __m256d ln2_hi = _mm256_set1_pd(6.93147180369123816490e-01);
    const __m256d ln2_lo = _mm256_set1_pd(1.90821492927058770002e-10);
    // 1/k! for k = 13 down to 1, by Horner.
    static const double inv_fact[13] = {1.0 / 6227020800.0, 1.0 / 479001600.0, 1.0 / 39916800.0,
                                        1.0 / 3628800.0,    1.0 / 362880.0,    1.0 / 40320.0,
                                        1.0 / 5040.0,       1.0 / 720.0,       1.0 / 120.0,
                                        1.0 / 24.0,         1.0 / 6.0,         0.5,
                                        1.0};
    __m256d n[kVec], r[kVec], q[kVec];
    for (int j = 0; j < kVec; ++j) {
        x[j] = _mm256_max_pd(x[j], _mm256_set1_pd(kExpFloor));
        n[j] = _mm256_round_pd(_mm256_mul_pd(x[j], log2e), _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
    }
    for (int j = 0; j < kVec; ++j) r[j] = _mm256_fnmadd_pd(n[j], ln2_hi, x[j]);
    for (int j = 0; j < kVec; ++j) r[j] = _mm256_fnmadd_pd(n[j], ln2_lo, r[j]);
    for (int j = 0; j < kVec; ++j) q[j] = _mm256_set1_pd(inv_fact[0]);
    for (int i = 1; i < 13; ++i) {
        const __m256d c = _mm256_set1_pd(inv_fact[i]);
        for (int j = 0; j < kVec; ++j) q[j] = _mm256_fmadd_pd(q[j], r[j], c);
    }
    for (int j = 0; j < kVec; ++j) {
        q[j] = _mm256_fmadd_pd(q[j], r[j], _mm256_set1_pd(1.0));
        // 2^n through the exponent field; n is in [-1022, 0] here, so 2^n is a normal double.
        const __m128i n32 = _mm256_cvtpd_epi32(n[j]);
        __m256i e = _mm256_cvtepi32_epi64(n32);
        e = _mm256_slli_epi64(_mm256_add_epi64(e, _mm256_set1_epi64x(1023)), 52);
        x[j] = _mm256_mul_pd(q[j], _mm256_castsi256_pd(e));
    }
}

__attribute__((target("avx2,fma"))) void kernel_row_avx2(const Problem &p, int64_t g, int64_t r, double *k) {
    std::fill(k, k + p.m, 0.0);
    const int64_t m4 = p.m - p.m % 4, mv = p.m - p.m % (4 * kVec);
    const __m256d zero = _mm256_setzero_pd();
    for (int64_t h = 0; h < p.H; ++h) {
        const double *P = p.P + (h * p.R + r) * p.m;
        const double *su = p.su + (h * p.G + g) * p.m;
        const double ru = p.ru[(h * p.G + g) * p.R + r], w = p.w[h];
        const __m256d vru = _mm256_set1_pd(ru), vw = _mm256_set1_pd(w);
        // kVec vectors per step while they fill, then one at a time (the lanes beyond are idle).
        for (int64_t s = 0; s < m4;) {
            const int lanes = s < mv ? kVec : 1;
            __m256d x[kVec];
            for (int j = 0; j < kVec; ++j) {
                const int64_t at = s + 4 * (j < lanes ? j : 0);
                __m256d d2 = _mm256_sub_pd(_mm256_add_pd(_mm256_loadu_pd(P + at), vru), _mm256_loadu_pd(su + at));
                d2 = _mm256_max_pd(d2, zero);
                const __m256d d = p.squared ? d2 : _mm256_sqrt_pd(d2);
                x[j] = _mm256_sub_pd(zero, d);
            }
            exp_avx2_n(x);
            for (int j = 0; j < lanes; ++j)
                _mm256_storeu_pd(k + s + 4 * j, _mm256_add_pd(_mm256_loadu_pd(k + s + 4 * j), _mm256_mul_pd(vw, x[j])));
            s += 4 * lanes;
        }
        for (int64_t s = m4; s < p.m; ++s) {
            double d2 = std::max(P[s] + ru - su[s], 0.0);
            const double x = std::max(-(p.squared ? d2 : std::sqrt(d2)), kExpFloor);
            k[s] += w * std::exp(x);
        }
    }
}
#endif

// The scores of `cells` grid cells at one reference row (kernel rows k, one after another; the
// outputs o, p.R * p.C apart): each a sum over the support rows in their order, the cells'
// sums side by side so that each add waits on its own sum only.
constexpr int64_t kCells = 4;

template <int64_t cells>
void cell_scores(const Problem &p, const double *k, double *o) {
    for (int64_t c = 0; c < p.C; ++c) {
        const double *a = p.coef_t + c * p.m;
        double acc[cells] = {};
        for (int64_t s = 0; s < p.m; ++s)
            for (int64_t j = 0; j < cells; ++j) acc[j] += k[j * p.m + s] * a[s];
        for (int64_t j = 0; j < cells; ++j) o[j * p.R * p.C + c] = acc[j];
    }
}

void check(const F64Array &a, std::size_t ndim, const char *name) {
    if (a.ndim() != ndim)
        throw std::invalid_argument(std::string(name) + " has " + std::to_string(a.ndim()) +
                                    " dimensions, expected " + std::to_string(ndim));
}

// (G, R, C) float64 sums over support rows of the banked kernel times the coefficients.
nb::ndarray<nb::numpy, double> grid_kernel_scores(F64Array P, F64Array ru, F64Array su, F64Array w,
                                                  F64Array coef, bool squared, bool vector,
                                                  int n_threads) {
    check(P, 3, "P");
    check(ru, 3, "ru");
    check(su, 3, "su");
    check(w, 1, "w");
    check(coef, 2, "coef");
    Problem p{P.data(), ru.data(), su.data(), w.data(), nullptr,
              static_cast<int64_t>(P.shape(0)), static_cast<int64_t>(ru.shape(1)),
              static_cast<int64_t>(P.shape(1)), static_cast<int64_t>(P.shape(2)),
              static_cast<int64_t>(coef.shape(1)), squared};
    if (static_cast<int64_t>(ru.shape(0)) != p.H || static_cast<int64_t>(ru.shape(2)) != p.R ||
        static_cast<int64_t>(su.shape(0)) != p.H || static_cast<int64_t>(su.shape(1)) != p.G ||
        static_cast<int64_t>(su.shape(2)) != p.m || static_cast<int64_t>(w.shape(0)) != p.H ||
        static_cast<int64_t>(coef.shape(0)) != p.m)
        throw std::invalid_argument("P (H, R, m), ru (H, G, R), su (H, G, m), w (H,) and coef (m, C) disagree");
    std::vector<double> coef_t(static_cast<std::size_t>(p.m * p.C));
    for (int64_t s = 0; s < p.m; ++s)
        for (int64_t c = 0; c < p.C; ++c) coef_t[c * p.m + s] = coef.data()[s * p.C + c];
    p.coef_t = coef_t.data();
#if defined(VANTOR_FK_AVX2)
    const bool avx2 = vector && vantor::has_avx2() && vantor::has_fma();
#else
    const bool avx2 = false;
    (void)vector;
#endif
    double *out = nullptr;
    auto result = vantor::new_numpy<double>(static_cast<std::size_t>(p.G * p.R * p.C),
                                            {static_cast<std::size_t>(p.G), static_cast<std::size_t>(p.R),
                                             static_cast<std::size_t>(p.C)},
                                            out);
    {
        nb::gil_scoped_release release;
        const auto rows = static_cast<std::size_t>(p.R);
        // Threads take reference rows: a row's distances P[:, r] stay in cache over all cells.
        vantor::parallel_for(rows, vantor::thread_count(n_threads, rows),
                             [&](std::size_t lo, std::size_t hi, std::size_t) {
            std::vector<double> k(static_cast<std::size_t>(kCells * p.m));
            for (std::size_t r = lo; r < hi; ++r)
                for (int64_t g0 = 0; g0 < p.G; g0 += kCells) {
                    const int64_t cells = std::min<int64_t>(kCells, p.G - g0);
                    for (int64_t j = 0; j < cells; ++j) {
#if defined(VANTOR_FK_AVX2)
                        if (avx2)
                            kernel_row_avx2(p, g0 + j, static_cast<int64_t>(r), k.data() + j * p.m);
                        else
#endif
                            kernel_row_scalar(p, g0 + j, static_cast<int64_t>(r), k.data() + j * p.m);
                    }
                    double *o = out + (g0 * p.R + static_cast<int64_t>(r)) * p.C;
                    if (cells == kCells)
                        cell_scores<kCells>(p, k.data(), o);
                    else
                        for (int64_t j = 0; j < cells; ++j) cell_scores<1>(p, k.data() + j * p.m, o + j * p.R * p.C);
                }
        });
    }
    return result;
}

}  // namespace

void bind_fk_grid_spectral(nb::module_ &m) {
    m.def("fk_grid_kernel_scores", &grid_kernel_scores, nb::arg("P"), nb::arg("ru"), nb::arg("su"),
          nb::arg("w"), nb::arg("coef"), nb::arg("squared"), nb::arg("vector") = true,
          nb::arg("n_threads") = 0,
          "(G, R, C) sums over support rows of sum_h w_h exp(-sqrt(P + ru - su)) times coef.");
}
