// Kernel sums over a grid of embedding distances, for partial-dependence grids of the fused
// kernel's spectral and RBF channels.
//
// For grid cell g, reference row r and support row s the squared distance of bank h is
// P[h, r, s] + ru[h, g, r] - su[h, g, s], already divided by the bank's scale; the kernel is
// w[h] exp(-sqrt(d2)) (exp(-d2) in the squared form), summed over banks, and the result is
// sum_s k(g, r, s) coef[s, :]. Everything is float64. With AVX2 the support rows are taken four
// at a time: the square root is the instruction's (correctly rounded, as std::sqrt) and the
// exponential a Cody-Waite reduction with a degree-13 Taylor polynomial, within about one unit in
// the last place of std::exp. With AVX-512 they are taken eight at a time by the same operations,
// lane for lane, so both paths give the same kernel values to the bit.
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
// Support rows [s0, s1) of one bank's terms added to k: P and su the bank's runs, ru and w its
// cell's offset and weight.
void terms_scalar(const double *P, const double *su, double ru, double w, bool squared, int64_t s0, int64_t s1,
                  double *k) {
    for (int64_t s = s0; s < s1; ++s) {
        double d2 = std::max(P[s] + ru - su[s], 0.0);
        const double x = std::max(-(squared ? d2 : std::sqrt(d2)), kExpFloor);
        k[s] += w * std::exp(x);
    }
}

// The runs of bank h that one cell's kernel row reads.
struct BankRuns {
    const double *P, *su;
    double ru, w;
    BankRuns(const Problem &p, int64_t h, int64_t g, int64_t r)
        : P(p.P + (h * p.R + r) * p.m), su(p.su + (h * p.G + g) * p.m), ru(p.ru[(h * p.G + g) * p.R + r]),
          w(p.w[h]) {}
};

void kernel_row_scalar(const Problem &p, int64_t g, int64_t r, double *k) {
    std::fill(k, k + p.m, 0.0);
    for (int64_t h = 0; h < p.H; ++h) {
        const BankRuns b(p, h, g, r);
        terms_scalar(b.P, b.su, b.ru, b.w, p.squared, 0, p.m, k);
    }
}

#if defined(VANTOR_FK_AVX2)
// Vectors of four support rows each, kVec of them interleaved: the exponential is one long
// chain of dependent steps, and independent chains side by side keep the units busy. Every
// value gets the same operations as one vector at a time would give it.
constexpr int kVec = 4;

// 1/k! for k = 13 down to 1, the exponential's polynomial by Horner.
constexpr double kInvFact[13] = {1.0 / 6227020800.0, 1.0 / 479001600.0, 1.0 / 39916800.0, 1.0 / 3628800.0,
                                 1.0 / 362880.0,     1.0 / 40320.0,     1.0 / 5040.0,     1.0 / 720.0,
                                 1.0 / 120.0,        1.0 / 24.0,        1.0 / 6.0,        0.5,
                                 1.0};

__attribute__((target("avx2,fma"))) inline void exp_avx2_n(__m256d (&x)[kVec]) {
    const __m256d log2e = _mm256_set1_pd(1.4426950408889634074);
    const __m256d ln2_hi = _mm256_set1_pd(6.93147180369123816490e-01);
    const __m256d ln2_lo = _mm256_set1_pd(1.90821492927058770002e-10);
    __m256d n[kVec], r[kVec], q[kVec];
    for (int j = 0; j < kVec; ++j) {
        x[j] = _mm256_max_pd(x[j], _mm256_set1_pd(kExpFloor));
        n[j] = _mm256_round_pd(_mm256_mul_pd(x[j], log2e), _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
    }
    for (int j = 0; j < kVec; ++j) r[j] = _mm256_fnmadd_pd(n[j], ln2_hi, x[j]);
    for (int j = 0; j < kVec; ++j) r[j] = _mm256_fnmadd_pd(n[j], ln2_lo, r[j]);
    for (int j = 0; j < kVec; ++j) q[j] = _mm256_set1_pd(kInvFact[0]);
    for (int i = 1; i < 13; ++i) {
        const __m256d c = _mm256_set1_pd(kInvFact[i]);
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

// Support rows [s0, s1) of one bank, s1 - s0 a multiple of four, four at a time.
__attribute__((target("avx2,fma"))) inline void terms_avx2(const BankRuns &b, bool squared, int64_t s0, int64_t s1,
                                                           double *k) {
    const int64_t mv = s1 - (s1 - s0) % (4 * kVec);
    const __m256d zero = _mm256_setzero_pd(), vru = _mm256_set1_pd(b.ru), vw = _mm256_set1_pd(b.w);
    // kVec vectors per step while they fill, then one at a time (the lanes beyond are idle).
    for (int64_t s = s0; s < s1;) {
        const int lanes = s < mv ? kVec : 1;
        __m256d x[kVec];
        for (int j = 0; j < kVec; ++j) {
            const int64_t at = s + 4 * (j < lanes ? j : 0);
            __m256d d2 = _mm256_sub_pd(_mm256_add_pd(_mm256_loadu_pd(b.P + at), vru), _mm256_loadu_pd(b.su + at));
            d2 = _mm256_max_pd(d2, zero);
            const __m256d d = squared ? d2 : _mm256_sqrt_pd(d2);
            x[j] = _mm256_sub_pd(zero, d);
        }
        exp_avx2_n(x);
        for (int j = 0; j < lanes; ++j)
            _mm256_storeu_pd(k + s + 4 * j, _mm256_add_pd(_mm256_loadu_pd(k + s + 4 * j), _mm256_mul_pd(vw, x[j])));
        s += 4 * lanes;
    }
}

__attribute__((target("avx2,fma"))) void kernel_row_avx2(const Problem &p, int64_t g, int64_t r, double *k) {
    std::fill(k, k + p.m, 0.0);
    const int64_t m4 = p.m - p.m % 4;
    for (int64_t h = 0; h < p.H; ++h) {
        const BankRuns b(p, h, g, r);
        terms_avx2(b, p.squared, 0, m4, k);
        terms_scalar(b.P, b.su, b.ru, b.w, p.squared, m4, p.m, k);
    }
}

// Every lane of a vector: the masked forms of the operations below, whose plain forms GCC 12
// builds from an undefined source it then warns of.
constexpr __mmask8 kAll = 0xff;

// Vectors of eight support rows interleaved on the AVX-512 path: the 512-bit square root is slow
// to issue, and more independent chains hide it behind the exponentials' polynomials.
constexpr int kVec512 = 8;

// exp_avx2_n on eight lanes a vector.
__attribute__((target("avx512f,avx2,fma"))) inline void exp_avx512_n(__m512d (&x)[kVec512]) {
    const __m512d log2e = _mm512_set1_pd(1.4426950408889634074);
    const __m512d ln2_hi = _mm512_set1_pd(6.93147180369123816490e-01);
    const __m512d ln2_lo = _mm512_set1_pd(1.90821492927058770002e-10);
    __m512d n[kVec512], r[kVec512], q[kVec512];
    for (int j = 0; j < kVec512; ++j) {
        x[j] = _mm512_maskz_max_pd(kAll, x[j], _mm512_set1_pd(kExpFloor));
        n[j] = _mm512_maskz_roundscale_pd(kAll, _mm512_mul_pd(x[j], log2e), _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
    }
    for (int j = 0; j < kVec512; ++j) r[j] = _mm512_fnmadd_pd(n[j], ln2_hi, x[j]);
    for (int j = 0; j < kVec512; ++j) r[j] = _mm512_fnmadd_pd(n[j], ln2_lo, r[j]);
    for (int j = 0; j < kVec512; ++j) q[j] = _mm512_set1_pd(kInvFact[0]);
    for (int i = 1; i < 13; ++i) {
        const __m512d c = _mm512_set1_pd(kInvFact[i]);
        for (int j = 0; j < kVec512; ++j) q[j] = _mm512_fmadd_pd(q[j], r[j], c);
    }
    for (int j = 0; j < kVec512; ++j) {
        q[j] = _mm512_fmadd_pd(q[j], r[j], _mm512_set1_pd(1.0));
        __m512i e = _mm512_maskz_cvtepi32_epi64(kAll, _mm512_maskz_cvtpd_epi32(kAll, n[j]));
        e = _mm512_maskz_slli_epi64(kAll, _mm512_add_epi64(e, _mm512_set1_epi64(1023)), 52);
        x[j] = _mm512_mul_pd(q[j], _mm512_castsi512_pd(e));
    }
}

// kernel_row_avx2 eight support rows a vector: the rows of whole vectors of eight, kVec512 at a
// time and the last few in one step, then a last four and the tail as there.
__attribute__((target("avx512f,avx2,fma"))) void kernel_row_avx512(const Problem &p, int64_t g, int64_t r,
                                                                   double *k) {
    std::fill(k, k + p.m, 0.0);
    const int64_t m4 = p.m - p.m % 4, m8 = p.m - p.m % 8;
    const __m512d zero = _mm512_setzero_pd();
    for (int64_t h = 0; h < p.H; ++h) {
        const BankRuns b(p, h, g, r);
        const __m512d vru = _mm512_set1_pd(b.ru), vw = _mm512_set1_pd(b.w);
        for (int64_t s = 0; s < m8;) {
            const int lanes = static_cast<int>(std::min<int64_t>(kVec512, (m8 - s) / 8));
            __m512d x[kVec512];
            for (int j = 0; j < kVec512; ++j) {
                const int64_t at = s + 8 * (j < lanes ? j : 0);
                __m512d d2 = _mm512_sub_pd(_mm512_add_pd(_mm512_loadu_pd(b.P + at), vru), _mm512_loadu_pd(b.su + at));
                d2 = _mm512_maskz_max_pd(kAll, d2, zero);
                const __m512d d = p.squared ? d2 : _mm512_maskz_sqrt_pd(kAll, d2);
                x[j] = _mm512_sub_pd(zero, d);
            }
            exp_avx512_n(x);
            for (int j = 0; j < lanes; ++j)
                _mm512_storeu_pd(k + s + 8 * j, _mm512_add_pd(_mm512_loadu_pd(k + s + 8 * j), _mm512_mul_pd(vw, x[j])));
            s += 8 * lanes;
        }
        terms_avx2(b, p.squared, m8, m4, k);
        terms_scalar(b.P, b.su, b.ru, b.w, p.squared, m4, p.m, k);
    }
}
#endif

// The scores of `cells` grid cells at one reference row (kernel rows k, one after another; the
// outputs o, p.R * p.C apart): each a sum over the support rows in their order, the cells'
// sums side by side so that each add waits on its own sum only.
constexpr int64_t kCells = 8;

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

// The scores of fewer than kCells cells.
void some_cell_scores(const Problem &p, const double *k, double *o, int64_t cells) {
    using Scores = void (*)(const Problem &, const double *, double *);
    static constexpr Scores by_count[kCells] = {nullptr,        cell_scores<1>, cell_scores<2>, cell_scores<3>,
                                                cell_scores<4>, cell_scores<5>, cell_scores<6>, cell_scores<7>};
    by_count[cells](p, k, o);
}

#if defined(VANTOR_FK_AVX2)
// cell_scores<kCells> with AVX2: the sums of four cells in the lanes of a vector, two vectors
// for the cells and two classes at once, so that four chains of adds run side by side where the
// plain loop has one class's eight at a time; each lane adds the same products in the same order.
// Four support rows of four cells' kernel rows come in as one 4 x 4 block, turned in registers.
// The products of one support row's kernel values of the cells (kt) with both classes'
// coefficients b0 and b1, added to the sums.
__attribute__((target("avx2"), always_inline)) inline void add_row(__m256d (&acc)[2][2], const __m256d (&kt)[2],
                                                                    double b0, double b1) {
    const __m256d v0 = _mm256_set1_pd(b0), v1 = _mm256_set1_pd(b1);
    for (int q = 0; q < 2; ++q) {
        acc[0][q] = _mm256_add_pd(acc[0][q], _mm256_mul_pd(kt[q], v0));
        acc[1][q] = _mm256_add_pd(acc[1][q], _mm256_mul_pd(kt[q], v1));
    }
}

__attribute__((target("avx2"))) void cell_scores_avx2(const Problem &p, const double *k, double *o) {
    static_assert(kCells == 8, "two vectors of four cells");
    const int64_t m = p.m, m4 = m - m % 4;
    for (int64_t c0 = 0; c0 < p.C; c0 += 2) {
        const int64_t classes = std::min<int64_t>(2, p.C - c0);
        const double *a0 = p.coef_t + c0 * m, *a1 = p.coef_t + (c0 + classes - 1) * m;
        __m256d acc[2][2] = {{_mm256_setzero_pd(), _mm256_setzero_pd()}, {_mm256_setzero_pd(), _mm256_setzero_pd()}};
        for (int64_t s = 0; s < m4; s += 4) {
            __m256d kt[4][2];
            for (int q = 0; q < 2; ++q) {
                const double *row = k + 4 * q * m + s;
                const __m256d r0 = _mm256_loadu_pd(row), r1 = _mm256_loadu_pd(row + m),
                              r2 = _mm256_loadu_pd(row + 2 * m), r3 = _mm256_loadu_pd(row + 3 * m);
                const __m256d t0 = _mm256_unpacklo_pd(r0, r1), t1 = _mm256_unpackhi_pd(r0, r1),
                              t2 = _mm256_unpacklo_pd(r2, r3), t3 = _mm256_unpackhi_pd(r2, r3);
                kt[0][q] = _mm256_permute2f128_pd(t0, t2, 0x20);
                kt[1][q] = _mm256_permute2f128_pd(t1, t3, 0x20);
                kt[2][q] = _mm256_permute2f128_pd(t0, t2, 0x31);
                kt[3][q] = _mm256_permute2f128_pd(t1, t3, 0x31);
            }
            for (int u = 0; u < 4; ++u) add_row(acc, kt[u], a0[s + u], a1[s + u]);
        }
        for (int64_t s = m4; s < m; ++s) {
            const __m256d kt[2] = {_mm256_setr_pd(k[s], k[m + s], k[2 * m + s], k[3 * m + s]),
                                   _mm256_setr_pd(k[4 * m + s], k[5 * m + s], k[6 * m + s], k[7 * m + s])};
            add_row(acc, kt, a0[s], a1[s]);
        }
        double sums[2][kCells];
        for (int64_t c = 0; c < classes; ++c)
            for (int q = 0; q < 2; ++q) _mm256_storeu_pd(sums[c] + 4 * q, acc[c][q]);
        for (int64_t c = 0; c < classes; ++c)
            for (int64_t j = 0; j < kCells; ++j) o[j * p.R * p.C + c0 + c] = sums[c][j];
    }
}
#endif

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
    const bool avx512 = avx2 && vantor::has_avx512f();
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
                        if (avx512)
                            kernel_row_avx512(p, g0 + j, static_cast<int64_t>(r), k.data() + j * p.m);
                        else if (avx2)
                            kernel_row_avx2(p, g0 + j, static_cast<int64_t>(r), k.data() + j * p.m);
                        else
#endif
                            kernel_row_scalar(p, g0 + j, static_cast<int64_t>(r), k.data() + j * p.m);
                    }
                    double *o = out + (g0 * p.R + static_cast<int64_t>(r)) * p.C;
                    if (cells < kCells)
                        some_cell_scores(p, k.data(), o, cells);
#if defined(VANTOR_FK_AVX2)
                    else if (avx2)
                        cell_scores_avx2(p, k.data(), o);
#endif
                    else
                        cell_scores<kCells>(p, k.data(), o);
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
