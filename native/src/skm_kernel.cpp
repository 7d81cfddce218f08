// Gradient passes of the spectral kernel machine's marginal likelihood over its n x n kernel.
//
// The training step differentiates the likelihood through an n x n kernel per bank; done as
// tensor expressions, each of the dozen elementwise steps reads and writes a whole n x n
// matrix. These kernels do each pass in one sweep: the symmetric likelihood gradient from the
// factor's inverse, and per bank the matrix that turns that gradient into embedding
// gradients, with its row sums and the sums behind the bank's weight and bandwidth gradients.
// Each element is computed by the same expression, in the same order, as the tensor code it
// replaces; only the order of the sums differs.
#include "bindings.hpp"
#include "cpu_features.hpp"
#include "fresh_arrays.hpp"
#include "parallel.hpp"
#include "transpose.hpp"

#include <nanobind/ndarray.h>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include <algorithm>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace {

using Matrix = nb::ndarray<const double, nb::ndim<2>, nb::c_contig, nb::device::cpu>;
using WMatrix = nb::ndarray<double, nb::ndim<2>, nb::c_contig, nb::device::cpu>;
using Out = nb::ndarray<nb::numpy, double>;

constexpr int64_t kTile = 64;

void check_square(const Matrix &a, int64_t n, const char *name) {
    if (static_cast<int64_t>(a.shape(0)) != n || static_cast<int64_t>(a.shape(1)) != n)
        throw std::invalid_argument(std::string(name) + " must be an (n, n) matrix like G");
}

// Upper-triangle tile pairs (I, J), J >= I, of an n x n matrix in kTile x kTile tiles, in
// row-major order of I then J: the work items of the symmetric sweeps below.
struct TilePairs {
    int64_t n, tiles;
    std::vector<std::pair<int64_t, int64_t>> pairs;
    explicit TilePairs(int64_t n_) : n(n_), tiles((n_ + kTile - 1) / kTile) {
        for (int64_t I = 0; I < tiles; ++I)
            for (int64_t J = I; J < tiles; ++J) pairs.emplace_back(I, J);
    }
    int64_t lo(int64_t t) const { return t * kTile; }
    int64_t hi(int64_t t) const { return std::min(n, (t + 1) * kTile); }
};

// The passes of the bank sweep over a tile pair (I, J): the mirrored tile (rows of J, columns
// of I; for I == J the tile itself, read transposed) and then the tile's own rows.
enum Pass { kMirror, kMirrorDiagonal, kRow, kRowDiagonal };

// Where both operands of a product or a sum are NaN, x86 returns the first one's, so which of
// two NaNs of opposite sign comes out depends on the operand order. The sweep has always taken
// them in these orders, pass by pass, and the operations below are pinned to them:
//   G k is k G on the diagonal tiles; G k D is D G k on a diagonal tile's rows (Laplace form)
//   and D^2 G k everywhere (Gaussian); the Gaussian pair term is c G k on a mirrored tile and
//   G k c elsewhere, the Laplace one (G k / D) c; S = (the row's term) + (the mirror's); every
//   running sum adds its next value to the total (total + value), but a column's running sum
//   of S adds the total to the value (value + total).
constexpr bool diagonal(int pass) { return pass == kMirrorDiagonal || pass == kRowDiagonal; }

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define VANTOR_SKM_X86 1
// a + b and a * b with a as the first operand (baseline SSE2 encoding).
inline double add_first(double a, double b) {
    asm("addsd %1, %0" : "+x"(a) : "x"(b));
    return a;
}
inline double mul_first(double a, double b) {
    asm("mulsd %1, %0" : "+x"(a) : "x"(b));
    return a;
}
#else
inline double add_first(double a, double b) { return a + b; }
inline double mul_first(double a, double b) { return a * b; }
#endif

// Scalar operations in the order above, for the baseline path and the AVX2 path's tails
// (`Vex`: the three-operand encoding, so that AVX2 code does not mix in legacy SSE).
template <bool Vex>
struct Scalar {
    static double add(double a, double b) { return add_first(a, b); }
    static double mul(double a, double b) { return mul_first(a, b); }
};
#ifdef VANTOR_SKM_X86
// r = a (op) b in the three-operand encoding, a the first source operand.
#define VANTOR_VEX_FIRST(insn, r, a, b) asm(insn " %2, %1, %0" : "=x"(r) : "x"(a), "x"(b))
template <>
struct Scalar<true> {
    static double add(double a, double b) { double r; VANTOR_VEX_FIRST("vaddsd", r, a, b); return r; }
    static double mul(double a, double b) { double r; VANTOR_VEX_FIRST("vmulsd", r, a, b); return r; }
};
#endif

// One element of a pass: G k, its distance product (to `gkd`, not on a mirrored diagonal
// tile), and the pair term, plus the mirror's term `m` on the rows.
template <bool Squared, int P, class Op>
inline double term(double g, double k, double d, double m, double c, double thr, double &gk_out,
                   double &gkd_out) {
    const double gk = diagonal(P) ? Op::mul(k, g) : Op::mul(g, k);
    gk_out = gk;
    if (P != kMirrorDiagonal) {
        if (Squared)
            gkd_out = Op::mul(d * d, gk);
        else
            gkd_out = P == kRowDiagonal ? Op::mul(d, gk) : Op::mul(gk, d);
    }
    const bool near = d <= thr;
    double t;
    if (Squared)
        t = near ? 0.0 : (P == kMirror ? Op::mul(c, gk) : Op::mul(gk, c));
    else
        t = near ? 0.0 : Op::mul(gk / d, c);
    return (P == kRow || P == kRowDiagonal) ? Op::add(t, m) : t;
}

// A run of w elements of one pass, from rows' runs g, k, d (and m on the rows) to out, gkb and
// gkdb; out may be m itself.
template <bool Squared, int P>
void terms_scalar(const double *g, const double *k, const double *d, const double *m, int64_t w, double c,
                  double thr, double *out, double *gkb, double *gkdb) {
    double unused;
    for (int64_t t = 0; t < w; ++t)
        out[t] = term<Squared, P, Scalar<false>>(g[t], k[t], d[t], m ? m[t] : 0.0, c, thr, gkb[t],
                                                 P == kMirrorDiagonal ? unused : gkdb[t]);
}

#ifdef VANTOR_SKM_X86
#define VANTOR_AVX2 __attribute__((target("avx2")))
#define VANTOR_AVX2_INLINE __attribute__((target("avx2"), always_inline)) inline
VANTOR_AVX2_INLINE __m256d vmul(__m256d a, __m256d b) { __m256d r; VANTOR_VEX_FIRST("vmulpd", r, a, b); return r; }
VANTOR_AVX2_INLINE __m256d vadd(__m256d a, __m256d b) { __m256d r; VANTOR_VEX_FIRST("vaddpd", r, a, b); return r; }

// The same, four elements at a time: each lane computes what `term` computes for its element
// (the comparison is false for a NaN distance in both).
template <bool Squared, int P>
VANTOR_AVX2 void terms_avx2(const double *g, const double *k, const double *d, const double *m, int64_t w,
                            double c, double thr, double *out, double *gkb, double *gkdb) {
    const __m256d vc = _mm256_set1_pd(c), vthr = _mm256_set1_pd(thr), one = _mm256_set1_pd(1.0),
                  zero = _mm256_setzero_pd();
    int64_t t = 0;
    for (; t + 4 <= w; t += 4) {
        const __m256d vg = _mm256_loadu_pd(g + t), vk = _mm256_loadu_pd(k + t), vd = _mm256_loadu_pd(d + t);
        const __m256d gk = diagonal(P) ? vmul(vk, vg) : vmul(vg, vk);
        _mm256_storeu_pd(gkb + t, gk);
        if (P != kMirrorDiagonal) {
            __m256d gkd;
            if (Squared)
                gkd = vmul(_mm256_mul_pd(vd, vd), gk);
            else
                gkd = P == kRowDiagonal ? vmul(vd, gk) : vmul(gk, vd);
            _mm256_storeu_pd(gkdb + t, gkd);
        }
        const __m256d near = _mm256_cmp_pd(vd, vthr, _CMP_LE_OQ);
        __m256d v;
        if (Squared)
            v = P == kMirror ? vmul(vc, gk) : vmul(gk, vc);
        else
            v = vmul(_mm256_div_pd(gk, _mm256_blendv_pd(vd, one, near)), vc);
        v = _mm256_blendv_pd(v, zero, near);
        if (P == kRow || P == kRowDiagonal) v = vadd(v, _mm256_loadu_pd(m + t));
        _mm256_storeu_pd(out + t, v);
    }
    double unused;
    // Fewer than four are left; bounding the loop says so to the compiler, which otherwise warns
    // of an overflowing index it cannot rule out.
    const int64_t tail = std::min<int64_t>(w - t, 3);
    for (int64_t e = t; e < t + tail; ++e)
        out[e] = term<Squared, P, Scalar<true>>(g[e], k[e], d[e], m ? m[e] : 0.0, c, thr, gkb[e],
                                                P == kMirrorDiagonal ? unused : gkdb[e]);
}
#endif

// Off-diagonal tile pairs of one tile row swept together: two, where four measured slower
// (one thread on an Ice Lake server, the old and new sweeps in turn: the bank sweep of
// 1500 x 1500 in 7.3-8.1 rather than 8.0-8.9 ms, the likelihood gradient of 2000 x 2000 in
// 4.5-5.0 rather than 4.7-5.1), and one pair at a time, its rows' runs half as long, slower still.
constexpr int64_t kGroup = 2;

// A group of tile pairs (I, J), J = J0 .. J0 + count - 1, swept together: pair indexes
// first .. first + count - 1. Every tile of a group of more than one is full.
struct Group {
    int64_t I, J0, count;
    std::size_t first;
};

std::vector<Group> pair_groups(const TilePairs &tp) {
    std::vector<Group> groups;
    std::size_t p = 0;
    for (int64_t I = 0; I < tp.tiles; ++I) {
        groups.push_back({I, I, 1, p++});
        for (int64_t J = I + 1; J < tp.tiles;) {
            int64_t count = 1;
            if (tp.hi(J) - tp.lo(J) == kTile)
                while (count < kGroup && J + count < tp.tiles && tp.hi(J + count) - tp.lo(J + count) == kTile)
                    ++count;
            groups.push_back({I, J, count, p});
            p += static_cast<std::size_t>(count);
            J += count;
        }
    }
    return groups;
}

// The elementwise passes, the stores of S and the tile transposes, with or without AVX2.
template <bool Squared, bool Avx>
struct Kernels;

// S's mirrored tile written row by row from the transpose of the group's rows in `tile`, whose
// columns are also the tile's rows to sum.
template <class Kn>
inline void mirror_through(double *dst, int64_t n, const double *src, int64_t ld_src, int64_t wi, int64_t wj,
                           double *tile, double *rs) {
    Kn::transpose(tile, kTile, src, ld_src, wi, wj);
    for (int64_t r = 0; r < wj; ++r) Kn::store(dst + r * n, tile + r * kTile, wi);
    Kn::row_sums(rs, tile, wj, wi);
}

template <bool Squared>
struct Kernels<Squared, false> {
    using Op = Scalar<false>;
    template <int P>
    static void terms(const double *g, const double *k, const double *d, const double *m, int64_t w, double c,
                      double thr, double *out, double *gkb, double *gkdb) {
        terms_scalar<Squared, P>(g, k, d, m, w, c, thr, out, gkb, gkdb);
    }
    static void store(double *dst, const double *src, int64_t w) { std::copy(src, src + w, dst); }
    static void fence() {}
    // S's mirrored tile from the group's rows (`src`, its rows wi runs of wj), and its row sums
    // to rs: through the tile of scratch `tile`.
    static void mirror(double *dst, int64_t n, const double *src, int64_t ld_src, int64_t wi, int64_t wj, double *tile,
                       double *rs) {
        mirror_through<Kernels>(dst, n, src, ld_src, wi, wj, tile, rs);
    }
    static void transpose(double *dst, int64_t ld_dst, const double *src, int64_t ld_src, int64_t rows, int64_t cols) {
        vantor::transpose_scalar(dst, ld_dst, src, ld_src, rows, cols);
    }
    // cp[t] = s[t] + cp[t]
    static void column_sums(double *cp, const double *s, int64_t w) {
        for (int64_t t = 0; t < w; ++t) cp[t] = Op::add(s[t], cp[t]);
    }
    // rs[r] = sum over rows t of tile[t][r], t in order, for r < w.
    static void row_sums(double *rs, const double *tile, int64_t rows, int64_t w) {
        for (int64_t r = 0; r < w; ++r) {
            double a = 0.0;
            for (int64_t t = 0; t < rows; ++t) a = Op::add(a, tile[t * kTile + r]);
            rs[r] = a;
        }
    }
};

#ifdef VANTOR_SKM_X86
template <bool Squared>
struct Kernels<Squared, true> {
    using Op = Scalar<true>;
    template <int P>
    VANTOR_AVX2 static void terms(const double *g, const double *k, const double *d, const double *m, int64_t w,
                                  double c, double thr, double *out, double *gkb, double *gkdb) {
        terms_avx2<Squared, P>(g, k, d, m, w, c, thr, out, gkb, gkdb);
    }
    // Writes w values of S past the caches (S is larger than they are), aligned runs of four
    // at a time; `fence` orders them before the result is read.
    VANTOR_AVX2 static void store(double *dst, const double *src, int64_t w) {
        int64_t t = 0;
        for (; t < w && (reinterpret_cast<std::uintptr_t>(dst + t) & 31) != 0; ++t) dst[t] = src[t];
        for (; t + 4 <= w; t += 4) _mm256_stream_pd(dst + t, _mm256_loadu_pd(src + t));
        for (; t < w; ++t) dst[t] = src[t];
    }
    static void fence() { _mm_sfence(); }
    // As the portable one, but straight from the group's rows, four of S's rows at a time:
    // transposed four by four into a buffer of four rows, each run also added to its columns'
    // running sums (the same sums, value by value, as the tile's row sums), and the four rows
    // then written past the caches in one run each. Through the whole tile, the row sums read
    // every mirrored value once more (one thread at 1500 x 1500: 8.8 rather than 8.6 ms);
    // writing the transposed runs straight into S, four of its rows in flight at a time,
    // measured slower (9.7 ms through the caches, 10.7 past them).
    VANTOR_AVX2 static void mirror(double *dst, int64_t n, const double *src, int64_t ld_src, int64_t wi, int64_t wj,
                                   double *tile, double *rs) {
        if (wi % 4 != 0 || wi > kTile) {
            mirror_through<Kernels>(dst, n, src, ld_src, wi, wj, tile, rs);
            return;
        }
        for (int64_t r = 0; r < wi; r += 4) _mm256_storeu_pd(rs + r, _mm256_setzero_pd());
        double *buf = tile;  // four of S's rows, each then written in one run
        int64_t t = 0;
        for (; t + 4 <= wj; t += 4) {
            for (int64_t r = 0; r < wi; r += 4) {
                const double *x = src + r * ld_src + t;
                const __m256d a[4] = {_mm256_loadu_pd(x), _mm256_loadu_pd(x + ld_src), _mm256_loadu_pd(x + 2 * ld_src),
                                      _mm256_loadu_pd(x + 3 * ld_src)};
                __m256d v[4];
                vantor::transpose4(a, v);
                __m256d acc = _mm256_loadu_pd(rs + r);
                for (int64_t k = 0; k < 4; ++k) {
                    _mm256_storeu_pd(buf + k * kTile + r, v[k]);
                    acc = vadd(acc, v[k]);
                }
                _mm256_storeu_pd(rs + r, acc);
            }
            for (int64_t k = 0; k < 4; ++k) store(dst + (t + k) * n, buf + k * kTile, wi);
        }
        for (; t < wj; ++t)
            for (int64_t r = 0; r < wi; ++r) {
                const double x = src[r * ld_src + t];
                dst[t * n + r] = x;
                rs[r] = Op::add(rs[r], x);
            }
    }
    VANTOR_AVX2 static void transpose(double *dst, int64_t ld_dst, const double *src, int64_t ld_src, int64_t rows,
                                      int64_t cols) {
        vantor::transpose_avx2(dst, ld_dst, src, ld_src, rows, cols);
    }
    VANTOR_AVX2 static void column_sums(double *cp, const double *s, int64_t w) {
        int64_t t = 0;
        for (; t + 4 <= w; t += 4) _mm256_storeu_pd(cp + t, vadd(_mm256_loadu_pd(s + t), _mm256_loadu_pd(cp + t)));
        for (; t < w; ++t) cp[t] = Op::add(s[t], cp[t]);
    }
    VANTOR_AVX2 static void row_sums(double *rs, const double *tile, int64_t rows, int64_t w) {
        int64_t r = 0;
        for (; r + 16 <= w; r += 16) {
            __m256d a0 = _mm256_setzero_pd(), a1 = a0, a2 = a0, a3 = a0;
            for (int64_t t = 0; t < rows; ++t) {
                const double *x = tile + t * kTile + r;
                a0 = vadd(a0, _mm256_loadu_pd(x));
                a1 = vadd(a1, _mm256_loadu_pd(x + 4));
                a2 = vadd(a2, _mm256_loadu_pd(x + 8));
                a3 = vadd(a3, _mm256_loadu_pd(x + 12));
            }
            _mm256_storeu_pd(rs + r, a0);
            _mm256_storeu_pd(rs + r + 4, a1);
            _mm256_storeu_pd(rs + r + 8, a2);
            _mm256_storeu_pd(rs + r + 12, a3);
        }
        for (; r < w; ++r) {
            double a = 0.0;
            for (int64_t t = 0; t < rows; ++t) a = Op::add(a, tile[t * kTile + r]);
            rs[r] = a;
        }
    }
};
#endif

// Scratch of one thread: the mirrored tiles (laid out as the rows of J they are read from, and
// later the transposes of S's tiles) and the group's rows.
struct Scratch {
    std::unique_ptr<double[]> buffer;
    double *st, *rows, *gkb, *gkdb;
    Scratch()
        : buffer(new double[kGroup * kTile * kTile * 2 + 2 * kGroup * kTile + 8]) {
        double *base = buffer.get();
        base += (8 - (reinterpret_cast<std::uintptr_t>(base) / 8) % 8) % 8;  // 64-byte aligned
        st = base;
        rows = st + kGroup * kTile * kTile;
        gkb = rows + kGroup * kTile * kTile;
        gkdb = gkb + kGroup * kTile;
    }
};

struct SweepArgs {
    const double *G, *K, *D;
    double c, thr;
    int64_t n;
    double *S, *row_part, *col_part, *part_gk, *part_gkd;
};

// The diagonal pair (I, I): S's tile from its terms and their mirror, the tile's row sums, and
// its sums of G k and G k D over its rows.
template <bool Squared, bool Avx>
__attribute__((always_inline)) inline void diagonal_pair(const SweepArgs &a, const TilePairs &tp, const Group &g,
                                                         Scratch &s) {
    using Kn = Kernels<Squared, Avx>;
    using Op = typename Kn::Op;
    const int64_t i0 = tp.lo(g.I), w = tp.hi(g.I) - i0, n = a.n;
    for (int64_t r = 0; r < w; ++r) {
        const int64_t o = (i0 + r) * n + i0;
        Kn::template terms<kMirrorDiagonal>(a.G + o, a.K + o, a.D + o, nullptr, w, a.c, a.thr, s.st + r * kTile,
                                            s.gkb, s.gkdb);
    }
    Kn::transpose(s.rows, kTile, s.st, kTile, w, w);
    double sgk = 0.0, sgkd = 0.0;
    for (int64_t r = 0; r < w; ++r) {
        const int64_t o = (i0 + r) * n + i0;
        double *row = s.rows + r * kTile;
        Kn::template terms<kRowDiagonal>(a.G + o, a.K + o, a.D + o, row, w, a.c, a.thr, row, s.gkb, s.gkdb);
        Kn::store(a.S + o, row, w);
        for (int64_t t = 0; t < w; ++t) {
            sgk = Op::add(sgk, s.gkb[t]);
            sgkd = Op::add(sgkd, s.gkdb[t]);
        }
    }
    Kn::transpose(s.st, kTile, s.rows, kTile, w, w);
    Kn::row_sums(a.row_part + g.first * kTile, s.st, w, w);
    a.part_gk[g.first] = sgk;
    a.part_gkd[g.first] = sgkd;
}

// `C` off-diagonal pairs (I, J0 + q) swept together: each pair's running sums stay in its own
// order (its mirrored tile row by row, then its own rows), the pairs' sums side by side.
template <bool Squared, bool Avx, int C>
__attribute__((always_inline)) inline void pair_group(const SweepArgs &a, const TilePairs &tp, const Group &g,
                                                      Scratch &s) {
    using Kn = Kernels<Squared, Avx>;
    using Op = typename Kn::Op;
    const int64_t n = a.n, i0 = tp.lo(g.I), wi = tp.hi(g.I) - i0, j0 = tp.lo(g.J0);
    // Full tiles in a group of more than one, so only a lone pair's mirror may be narrower.
    const int64_t wj = tp.hi(g.J0) - j0, width = C * kTile;
    double sgk[C], sgkd[C];
    for (int q = 0; q < C; ++q) sgk[q] = sgkd[q] = 0.0;
    // The mirrored tiles, their rows side by side: terms to st[q], row r at r * kTile.
    for (int64_t r = 0; r < wj; ++r) {
        for (int q = 0; q < C; ++q) {
            const int64_t o = (j0 + q * kTile + r) * n + i0;
            if (r + 2 < wj) {
                const int64_t p = o + 2 * n;
                for (int64_t t = 0; t < wi; t += 8) {
                    __builtin_prefetch(a.G + p + t);
                    __builtin_prefetch(a.K + p + t);
                    __builtin_prefetch(a.D + p + t);
                }
            }
            Kn::template terms<kMirror>(a.G + o, a.K + o, a.D + o, nullptr, wi, a.c, a.thr,
                                        s.st + q * kTile * kTile + r * kTile, s.gkb + q * kTile,
                                        s.gkdb + q * kTile);
        }
        for (int64_t t = 0; t < wi; ++t)
            for (int q = 0; q < C; ++q) {
                sgk[q] = Op::add(sgk[q], s.gkb[q * kTile + t]);
                sgkd[q] = Op::add(sgkd[q], s.gkdb[q * kTile + t]);
            }
    }
    // rows[r][q * kTile + t]: the mirror's term for the group's row r and column t of tile q.
    for (int q = 0; q < C; ++q) Kn::transpose(s.rows + q * kTile, width, s.st + q * kTile * kTile, kTile, wj, wi);
    double *cp[C];
    for (int q = 0; q < C; ++q) {
        cp[q] = a.col_part + (g.first + q) * kTile;
        std::fill(cp[q], cp[q] + wj, 0.0);
    }
    const int64_t run = C == 1 ? wj : width;  // the group's columns in a row of the matrix
    for (int64_t r = 0; r < wi; ++r) {
        const int64_t o = (i0 + r) * n + j0;
        if (r + 2 < wi)
            for (int64_t t = 0; t < run; t += 8) {
                __builtin_prefetch(a.G + o + 2 * n + t);
                __builtin_prefetch(a.K + o + 2 * n + t);
                __builtin_prefetch(a.D + o + 2 * n + t);
            }
        double *row = s.rows + r * width;
        Kn::template terms<kRow>(a.G + o, a.K + o, a.D + o, row, run, a.c, a.thr, row, s.gkb, s.gkdb);
        Kn::store(a.S + o, row, run);
        for (int64_t t = 0; t < wj; ++t)
            for (int q = 0; q < C; ++q) {
                sgk[q] = Op::add(sgk[q], s.gkb[q * kTile + t]);
                sgkd[q] = Op::add(sgkd[q], s.gkdb[q * kTile + t]);
            }
        for (int q = 0; q < C; ++q) Kn::column_sums(cp[q], row + q * kTile, wj);
    }
    // S's mirrored tiles and their row sums.
    for (int q = 0; q < C; ++q) {
        Kn::mirror(a.S + (j0 + q * kTile) * n + i0, n, s.rows + q * kTile, width, wi, wj, s.st + q * kTile * kTile,
                   a.row_part + (g.first + q) * kTile);
        a.part_gk[g.first + q] = sgk[q];
        a.part_gkd[g.first + q] = sgkd[q];
    }
}

template <bool Squared, bool Avx>
__attribute__((always_inline)) inline void sweep_groups(const SweepArgs &a, const TilePairs &tp,
                                                        const Group *groups, std::size_t lo, std::size_t hi) {
    Scratch s;
    for (std::size_t i = lo; i < hi; ++i) {
        const Group &g = groups[i];
        static_assert(kGroup == 2, "a group of pairs is one or two pairs");
        if (g.J0 == g.I)
            diagonal_pair<Squared, Avx>(a, tp, g, s);
        else if (g.count == 2)
            pair_group<Squared, Avx, 2>(a, tp, g, s);
        else
            pair_group<Squared, Avx, 1>(a, tp, g, s);
    }
    Kernels<Squared, Avx>::fence();
}

template <bool Squared>
struct Sweep {
    using Fn = void (*)(const SweepArgs &, const TilePairs &, const Group *, std::size_t, std::size_t);
    static void generic(const SweepArgs &a, const TilePairs &tp, const Group *groups, std::size_t lo,
                        std::size_t hi) {
        sweep_groups<Squared, false>(a, tp, groups, lo, hi);
    }
#ifdef VANTOR_SKM_X86
    // For processors with AVX2 (chosen at run time).
    __attribute__((target("avx2"))) static void avx2(const SweepArgs &a, const TilePairs &tp, const Group *groups,
                                                     std::size_t lo, std::size_t hi) {
        sweep_groups<Squared, true>(a, tp, groups, lo, hi);
    }
    static Fn pick() { return vantor::has_avx2() ? avx2 : generic; }
#else
    static Fn pick() { return generic; }
#endif
};

// The sweep of `bank_grad` for one form of the kernel.
template <bool Squared>
void bank_sweep(const double *G, const double *K, const double *Dm, double c, double thr,
                int64_t n, double *S, double *R, double &total_gk, double &total_gkd,
                int n_threads) {
    const TilePairs tp(n);
    const std::size_t np = tp.pairs.size();
    // Per pair: the row sums of S over the pair's tile and, for I < J, of its mirror; and
    // the pair's share of sum(G k) and sum(G k D).
    std::vector<double> row_part(np * kTile), col_part(np * kTile), part_gk(np), part_gkd(np);
    const SweepArgs args{G, K, Dm, c, thr, n, S, row_part.data(), col_part.data(), part_gk.data(), part_gkd.data()};
    const std::vector<Group> groups = pair_groups(tp);
    const typename Sweep<Squared>::Fn sweep = Sweep<Squared>::pick();
    vantor::parallel_for(groups.size(), vantor::thread_count(n_threads, groups.size()),
                         [&](std::size_t lo, std::size_t hi, std::size_t) { sweep(args, tp, groups.data(), lo, hi); });
    // Row i of tile T sums its tiles left to right: the mirrors of pairs (J, T), J < T,
    // then the pairs (T, J), J >= T.
    for (int64_t T = 0; T < tp.tiles; ++T)
        for (int64_t i = tp.lo(T); i < tp.hi(T); ++i) R[i] = 0.0;
    for (std::size_t p = 0; p < np; ++p) {
        const auto [I, J] = tp.pairs[p];
        if (I != J)
            for (int64_t j = tp.lo(J); j < tp.hi(J); ++j)
                R[j] = add_first(R[j], col_part[p * kTile + (j - tp.lo(J))]);
    }
    for (std::size_t p = 0; p < np; ++p) {
        const auto [I, J] = tp.pairs[p];
        (void)J;
        for (int64_t i = tp.lo(I); i < tp.hi(I); ++i) R[i] = add_first(R[i], row_part[p * kTile + (i - tp.lo(I))]);
    }
    total_gk = total_gkd = 0.0;
    for (std::size_t p = 0; p < np; ++p) {
        total_gk = add_first(total_gk, part_gk[p]);
        total_gkd = add_first(total_gkd, part_gkd[p]);
    }
}

// One element of the likelihood's gradient, (C * U - ai . aj) * scale: the dot product's
// first product is ai[0] aj[0] and the others aj[c] ai[c], each added to the total so far,
// the operand orders (see the bank sweep's) the scalar loop has always used.
template <class Op>
inline double nlml_term(const double *ai, const double *aj, int64_t nc, double C, double u, double scale) {
    double outer = nc > 0 ? Op::mul(ai[0], aj[0]) : 0.0;  // the empty sum where al has no columns
    for (int64_t c = 1; c < nc; ++c) outer = Op::add(outer, Op::mul(aj[c], ai[c]));
    return Op::mul(Op::mul(C, u) - outer, scale);
}

struct NlmlArgs {
    double *U;
    const double *A, *AT;  // al and its transpose, (nc, n)
    int64_t n, nc;
    double C, scale;
};

// Rows [i0, i1) of tile pair (I, J) against its columns [j0, j1), element by element; a
// diagonal tile is read in its upper half only, its lower half written after the row that
// reads it.
template <class Op>
void nlml_pair_scalar(const NlmlArgs &a, int64_t i0, int64_t i1, int64_t j0, int64_t j1, bool diagonal_tile) {
    for (int64_t i = i0; i < i1; ++i)
        for (int64_t j = diagonal_tile ? i : j0; j < j1; ++j) {
            const double g = nlml_term<Op>(a.A + i * a.nc, a.A + j * a.nc, a.nc, a.C, a.U[i * a.n + j], a.scale);
            a.U[i * a.n + j] = g;
            a.U[j * a.n + i] = g;
        }
}

template <bool Avx>
void nlml_pairs(const NlmlArgs &a, const TilePairs &tp, std::size_t lo, std::size_t hi) {
    for (std::size_t p = lo; p < hi; ++p) {
        const auto [I, J] = tp.pairs[p];
        nlml_pair_scalar<Scalar<Avx>>(a, tp.lo(I), tp.hi(I), tp.lo(J), tp.hi(J), I == J);
    }
}

#ifdef VANTOR_SKM_X86
// With AVX2 (chosen at run time): off-diagonal pairs of a tile row up to kGroup at a time,
// four columns at a time from al's transpose (the row two ahead requested meanwhile), their
// rows kept in `mt` and transposed from there into the mirrored tiles (through the caches:
// streaming stores measured slower here, 4.2 against 3.7-3.9 ms at 2000 x 2000); a diagonal
// pair as above.
template <>
VANTOR_AVX2 void nlml_pairs<true>(const NlmlArgs &a, const TilePairs &tp, std::size_t lo, std::size_t hi) {
    using Kn = Kernels<false, true>;
    constexpr int64_t ld = kGroup * kTile;
    std::unique_ptr<double[]> scratch(new double[kTile * ld]);
    double *mt = scratch.get();
    const int64_t n = a.n, nc = a.nc;
    const __m256d vC = _mm256_set1_pd(a.C), vscale = _mm256_set1_pd(a.scale);
    for (std::size_t p = lo; p < hi;) {
        const auto [I, J] = tp.pairs[p];
        const int64_t i0 = tp.lo(I), i1 = tp.hi(I), j0 = tp.lo(J);
        if (I == J) {
            nlml_pair_scalar<Scalar<true>>(a, i0, i1, j0, tp.hi(J), true);
            ++p;
            continue;
        }
        // Up to kGroup pairs of this tile row at once, their rows read in one longer run.
        std::size_t count = 1;
        while (count < static_cast<std::size_t>(kGroup) && p + count < hi && tp.pairs[p + count].first == I) ++count;
        const int64_t j1 = tp.hi(tp.pairs[p + count - 1].second);
        for (int64_t i = i0; i < i1; ++i) {
            const double *ai = a.A + i * nc;
            double *u = a.U + i * n, *row = mt + (i - i0) * ld;
            if (i + 2 < i1)
                for (int64_t t = j0; t < j1; t += 8) __builtin_prefetch(u + 2 * n + t);
            // The rows of the mirrored tiles, written once the tile rows are done, asked for to
            // be written meanwhile, a few rows of them for each of these rows.
            const int64_t per = (j1 - j0 + (i1 - i0) - 1) / (i1 - i0);
            for (int64_t q = (i - i0) * per; q < std::min((i - i0 + 1) * per, j1 - j0); ++q)
                for (int64_t t = i0; t < i1; t += 8) __builtin_prefetch(a.U + (j0 + q) * n + t, 1);
            const __m256d a0 = _mm256_set1_pd(ai[0]);
            int64_t j = j0;
            for (; j + 4 <= j1; j += 4) {
                __m256d outer = vmul(a0, _mm256_loadu_pd(a.AT + j));
                for (int64_t c = 1; c < nc; ++c)
                    outer = vadd(outer, vmul(_mm256_loadu_pd(a.AT + c * n + j), _mm256_set1_pd(ai[c])));
                const __m256d g = vmul(_mm256_sub_pd(vmul(vC, _mm256_loadu_pd(u + j)), outer), vscale);
                _mm256_storeu_pd(u + j, g);
                _mm256_storeu_pd(row + (j - j0), g);
            }
            for (; j < j1; ++j) {
                const double g = nlml_term<Scalar<true>>(ai, a.A + j * nc, nc, a.C, u[j], a.scale);
                u[j] = g;
                row[j - j0] = g;
            }
        }
        // Straight into the mirrored rows: a tile of scratch between, its rows copied on, cost a
        // load and a store more a value (at 2000 x 2000 on one thread, 3.7-4.4 rather than
        // 3.2-3.2 ms).
        Kn::transpose(a.U + j0 * n + i0, n, mt, ld, i1 - i0, j1 - j0);
        p += count;
    }
}
#endif

// The likelihood's gradient with respect to the kernel, (C * Kr^-1 - al al^T) * scale, as a
// full symmetric matrix written over `inv`, which holds Kr^-1 in its upper triangle on entry
// (the lower-triangle result of LAPACK's potri, seen transposed); al is (n, C).
void nlml_grad(WMatrix inv, Matrix al, double C, double scale, int n_threads) {
    const int64_t n = static_cast<int64_t>(inv.shape(0));
    if (static_cast<int64_t>(inv.shape(1)) != n)
        throw std::invalid_argument("inv must be a square matrix");
    if (static_cast<int64_t>(al.shape(0)) != n)
        throw std::invalid_argument("al must have one row per kernel row");
    const int64_t nc = static_cast<int64_t>(al.shape(1));
    nb::gil_scoped_release release;
    const TilePairs tp(n);
    std::vector<double> AT(static_cast<std::size_t>(n * nc));
    for (int64_t j = 0; j < n; ++j)
        for (int64_t c = 0; c < nc; ++c) AT[c * n + j] = al.data()[j * nc + c];
    const NlmlArgs args{inv.data(), al.data(), AT.data(), n, nc, C, scale};
    auto pairs = nlml_pairs<false>;
#ifdef VANTOR_SKM_X86
    // The vector path starts every sum from al's first column: al without one takes the element loop.
    if (nc > 0 && vantor::has_avx2()) pairs = nlml_pairs<true>;
#endif
    const auto count = tp.pairs.size();
    vantor::parallel_for(count, vantor::thread_count(n_threads, count),
                         [&](std::size_t lo, std::size_t hi, std::size_t) { pairs(args, tp, lo, hi); });
}

// For the kernel of a set with itself: S = M + M^T, the row sums of S, sum(G k) and
// sum(G k D) with D the bank's distance (squared for the Gaussian form). c is the constant
// factor of M, thr the distance at or below which a pair coincides.
nb::tuple bank_grad(Matrix G_, Matrix k_, Matrix dist_, double c, bool squared, double thr,
                    int n_threads) {
    const int64_t n = static_cast<int64_t>(G_.shape(0));
    check_square(G_, n, "G");
    check_square(k_, n, "k");
    check_square(dist_, n, "dist");
    double *S = nullptr, *R = nullptr;
    // S on huge pages where the system offers them: its first writes fault its pages in.
    Out s_out = vantor::fresh_numpy<double>(static_cast<std::size_t>(n * n),
                                            {static_cast<std::size_t>(n), static_cast<std::size_t>(n)}, S);
    Out r_out = vantor::new_numpy<double>(static_cast<std::size_t>(n), {static_cast<std::size_t>(n)}, R);
    double total_gk = 0.0, total_gkd = 0.0;
    {
        nb::gil_scoped_release release;
        if (squared)
            bank_sweep<true>(G_.data(), k_.data(), dist_.data(), c, thr, n, S, R, total_gk,
                             total_gkd, n_threads);
        else
            bank_sweep<false>(G_.data(), k_.data(), dist_.data(), c, thr, n, S, R, total_gk,
                              total_gkd, n_threads);
    }
    return nb::make_tuple(s_out, r_out, total_gk, total_gkd);
}

}  // namespace

void bind_skm_kernel(nb::module_ &m) {
    m.def("skm_nlml_grad", &nlml_grad, nb::arg("inv"), nb::arg("al"), nb::arg("C"),
          nb::arg("scale"), nb::arg("n_threads") = 0,
          "Writes (C * inv - al al^T) * scale over the (n, n) inv, read from its upper triangle.");
    m.def("skm_bank_grad", &bank_grad, nb::arg("G"), nb::arg("k"), nb::arg("dist"), nb::arg("c"),
          nb::arg("squared"), nb::arg("thr"), nb::arg("n_threads") = 0,
          "(M + M^T, its row sums, sum(G k), sum(G k D)) of one bank's kernel of a set with itself.");
}
