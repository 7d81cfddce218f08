// The weighted slice means of an effect table for processors with AVX2 (chosen at run time by
// the caller), and the purification step that moves them out of the table.
//
// A table of `outer x length x inner` cells has a slice (o, i) per outer and inner index; its
// cells sit `inner` apart. Its mean needs three sums over j in order: of the weights w, of w * t
// and of t. Each sum here takes its cells in that order and each addition its operands in the
// order of the portable loop in tree_constant.cpp, as that loop is built: which of two NaNs a
// sum keeps (the first operand's) is the only thing the operand order can change. That loop
// takes rows in pairs (j, j + 1) for j below 2 * ((length - 1) / 2) (no pairs for two rows or
// fewer), then the rows left one by one; the last column of an odd `inner` goes on its own.
// The three kinds of row and the two kinds of column give the operand orders of `step` below.
#pragma once

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define VANTOR_SLICE_AVX2 1

#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <cstddef>

namespace vantor::slice_avx2 {

#define VANTOR_SLICE_TARGET __attribute__((target("avx2"), always_inline)) inline

// a op b, a the first operand: additions and products are written out so that the compiler
// keeps their operand order (it would swap the operands of a commutative one).
#define VANTOR_SLICE_OP(name, instruction)                                 \
    VANTOR_SLICE_TARGET static V name(V a, V b) {                          \
        V r;                                                               \
        asm(instruction " %2, %1, %0" : "=x"(r) : "x"(a), "x"(b));         \
        return r;                                                          \
    }

// Four slices a register, and one.
struct Quad {
    using V = __m256d;
    static constexpr std::size_t lanes = 4;
    VANTOR_SLICE_TARGET static V zero() { return _mm256_setzero_pd(); }
    VANTOR_SLICE_TARGET static V fill(double x) { return _mm256_set1_pd(x); }
    VANTOR_SLICE_TARGET static V load(const double *p) { return _mm256_loadu_pd(p); }
    VANTOR_SLICE_TARGET static void store(double *p, V v) { _mm256_storeu_pd(p, v); }
    VANTOR_SLICE_OP(add, "vaddpd")
    VANTOR_SLICE_OP(mul, "vmulpd")
    VANTOR_SLICE_TARGET static V sub(V a, V b) { return _mm256_sub_pd(a, b); }
    // sw > 0 ? swx / sw : sx / count, lane by lane
    VANTOR_SLICE_TARGET static V mean(V sw, V swx, V sx, V count) {
        const V weighted = _mm256_cmp_pd(sw, _mm256_setzero_pd(), _CMP_GT_OQ);
        return _mm256_blendv_pd(_mm256_div_pd(sx, count), _mm256_div_pd(swx, sw), weighted);
    }
};

struct One {
    using V = double;
    static constexpr std::size_t lanes = 1;
    VANTOR_SLICE_TARGET static V zero() { return 0.0; }
    VANTOR_SLICE_TARGET static V fill(double x) { return x; }
    VANTOR_SLICE_TARGET static V load(const double *p) { return *p; }
    VANTOR_SLICE_TARGET static void store(double *p, V v) { *p = v; }
    VANTOR_SLICE_OP(add, "vaddsd")
    VANTOR_SLICE_OP(mul, "vmulsd")
    VANTOR_SLICE_TARGET static V sub(V a, V b) { return a - b; }
    VANTOR_SLICE_TARGET static V mean(V sw, V swx, V sx, V count) { return sw > 0.0 ? swx / sw : sx / count; }
};

// The first and second row of a pair, and a row taken alone.
enum Row { kFirst, kSecond, kAlone };

inline std::size_t pairs_of(std::size_t length) { return length >= 3 ? (length - 1) / 2 : 0; }

inline Row row_kind(std::size_t j, std::size_t pairs) {
    return j >= 2 * pairs ? kAlone : (j % 2 == 0 ? kFirst : kSecond);
}

// One row's cells added to the sums of their slices. `Last` marks the last column of an odd
// inner size: its additions of a first row take the weight first, and of a row alone the
// value first.
template <class O, bool Last, Row K>
VANTOR_SLICE_TARGET void step(typename O::V &sw, typename O::V &swx, typename O::V &sx, typename O::V w,
                              typename O::V t) {
    sw = (Last && K == kFirst) ? O::add(w, sw) : O::add(sw, w);
    swx = O::add(O::mul(w, t), swx);
    sx = (K == kFirst || (Last && K == kAlone)) ? O::add(t, sx) : O::add(sx, t);
}

template <class O, bool Last>
VANTOR_SLICE_TARGET void step_of(Row kind, typename O::V &sw, typename O::V &swx, typename O::V &sx,
                                 typename O::V w, typename O::V t) {
    if (kind == kFirst)
        step<O, Last, kFirst>(sw, swx, sx, w, t);
    else if (kind == kSecond)
        step<O, Last, kSecond>(sw, swx, sx, w, t);
    else
        step<O, Last, kAlone>(sw, swx, sx, w, t);
}

// The means of U * lanes adjacent slices, their rows `stride` apart, sums kept in registers
// over every row: for tables with few slices side by side, whose rows are short. U independent
// sums hide the latency of each addition.
template <class O, std::size_t U, bool Last>
VANTOR_SLICE_TARGET void column_means(const double *t, const double *w, std::size_t stride, std::size_t length,
                                      double *m) {
    using V = typename O::V;
    V sw[U], swx[U], sx[U];
    for (std::size_t u = 0; u < U; ++u) sw[u] = swx[u] = sx[u] = O::zero();
    const std::size_t paired = 2 * pairs_of(length);
    std::size_t j = 0;
    for (; j < paired; j += 2) {
        const double *t0 = t + j * stride, *w0 = w + j * stride;
        for (std::size_t u = 0; u < U; ++u)
            step<O, Last, kFirst>(sw[u], swx[u], sx[u], O::load(w0 + u * O::lanes), O::load(t0 + u * O::lanes));
        for (std::size_t u = 0; u < U; ++u)
            step<O, Last, kSecond>(sw[u], swx[u], sx[u], O::load(w0 + stride + u * O::lanes),
                                   O::load(t0 + stride + u * O::lanes));
    }
    for (; j < length; ++j)
        for (std::size_t u = 0; u < U; ++u)
            step<O, Last, kAlone>(sw[u], swx[u], sx[u], O::load(w + j * stride + u * O::lanes),
                                  O::load(t + j * stride + u * O::lanes));
    const V count = O::fill(static_cast<double>(length));
    for (std::size_t u = 0; u < U; ++u) O::store(m + u * O::lanes, O::mean(sw[u], swx[u], sx[u], count));
}

// Rows [j, j + sizeof...(K)) of one register of slices added to its sums in memory.
template <class O, Row... K>
VANTOR_SLICE_TARGET void rows_into(const double *t, const double *w, std::size_t stride, double *sw, double *swx,
                                   double *sx) {
    typename O::V a = O::load(sw), b = O::load(swx), c = O::load(sx);
    std::size_t r = 0;
    ((step<O, false, K>(a, b, c, O::load(w + r * stride), O::load(t + r * stride)), ++r), ...);
    O::store(sw, a);
    O::store(swx, b);
    O::store(sx, c);
}

// Those rows for `width` adjacent slices, none of them the last column of an odd inner size:
// each row is read along its cells, the sums kept in the first-level cache between rows.
// The cells two rows on are asked for meanwhile, a cache line of each array per two registers
// (0.79-0.86 against 0.82-1.02 ms for the means of a 64 x 64 x 64 x 8 table).
constexpr std::size_t kRowsAhead = 2;

template <Row... K>
__attribute__((target("avx2"))) void rows_pass(const double *t, const double *w, std::size_t stride,
                                               std::size_t width, double *sw, double *swx, double *sx) {
    const double *t_ahead = t + kRowsAhead * stride, *w_ahead = w + kRowsAhead * stride;
    std::size_t i = 0;
    for (; i + 4 <= width; i += 4) {
        if (i % 8 == 0) {
            __builtin_prefetch(t_ahead + i);
            __builtin_prefetch(w_ahead + i);
        }
        rows_into<Quad, K...>(t + i, w + i, stride, sw + i, swx + i, sx + i);
    }
    for (; i < width; ++i) rows_into<One, K...>(t + i, w + i, stride, sw + i, swx + i, sx + i);
}

// Slices at most this many side by side have their sums in memory (three rows of them in the
// first-level cache).
constexpr std::size_t kWide = 512;
// Slices fewer than this side by side are summed in registers over all their rows.
constexpr std::size_t kNarrow = 16;

// Row j of a block of `width` adjacent slices with their means taken out, t[i] -= m[i].
__attribute__((target("avx2"))) inline void subtract_row(double *t, std::size_t width, const double *m) {
    const std::size_t quads = width / 4 * 4;
    std::size_t i = 0;
    for (; i < quads; i += 4) Quad::store(t + i, Quad::sub(Quad::load(t + i), Quad::load(m + i)));
    for (; i < width; ++i) t[i] = t[i] - m[i];
}

// A block whose means are known but not yet taken out of its rows: `width` adjacent slices of
// `length` rows, `inner` apart from t.
struct Pending {
    double *t = nullptr;
    std::size_t width = 0;
    const double *m = nullptr;
};

// The means of slices (o, i) for i in [i0, i1), i1 - i0 <= kWide, of rows `inner` apart from
// t, w (the block's first cell), into m. With a pending block of as many rows, row j of it has
// its means taken out after row j here is summed: the block was read just before and is still
// in the second-level cache, and its subtractions fill the time this block's rows take to come
// in from memory (2.3-2.5 against 2.6-2.8 ms to purify a 64 x 64 x 64 x 8 table along axis 1).
__attribute__((target("avx2"))) inline void wide_means(const double *t, const double *w, std::size_t inner,
                                                       std::size_t length, std::size_t i0, std::size_t i1,
                                                       double *m, Pending pending = {}) {
    alignas(32) double sw[kWide], swx[kWide], sx[kWide];
    auto take_out = [&](std::size_t j) {
        if (pending.t != nullptr) subtract_row(pending.t + j * inner, pending.width, pending.m);
    };
    const bool last = i1 == inner && inner % 2 == 1;
    const std::size_t width = i1 - i0 - (last ? 1 : 0);
    std::fill(sw, sw + width, 0.0);
    std::fill(swx, swx + width, 0.0);
    std::fill(sx, sx + width, 0.0);
    const std::size_t paired = 2 * pairs_of(length);
    std::size_t j = 0;
    // One row at a time: a block's rows lie end to end, so the table and the densities are each
    // read in one run, where rows taken four at a time made eight runs a page long at once and
    // read them at half the rate (1.4-1.6 against 1.0 ms for a 64 x 64 x 64 x 8 table).
    for (; j < paired; j += 2) {
        rows_pass<kFirst>(t + j * inner, w + j * inner, inner, width, sw, swx, sx);
        take_out(j);
        rows_pass<kSecond>(t + (j + 1) * inner, w + (j + 1) * inner, inner, width, sw, swx, sx);
        take_out(j + 1);
    }
    for (; j < length; ++j) {
        rows_pass<kAlone>(t + j * inner, w + j * inner, inner, width, sw, swx, sx);
        take_out(j);
    }
    std::size_t i = 0;
    const Quad::V count4 = Quad::fill(static_cast<double>(length));
    for (; i + 4 <= width; i += 4)
        Quad::store(m + i, Quad::mean(Quad::load(sw + i), Quad::load(swx + i), Quad::load(sx + i), count4));
    for (; i < width; ++i) m[i] = One::mean(sw[i], swx[i], sx[i], static_cast<double>(length));
    if (last) column_means<One, 1, true>(t + width, w + width, inner, length, m + width);
}

// The means of slices (o, i) for every i of one outer index, inner < kNarrow, into m.
__attribute__((target("avx2"))) inline void narrow_means(const double *t, const double *w, std::size_t inner,
                                                         std::size_t length, double *m) {
    const bool last = inner % 2 == 1;
    const std::size_t width = inner - (last ? 1 : 0);
    std::size_t i = 0;
    switch (width / 4) {
        case 3: column_means<Quad, 3, false>(t, w, inner, length, m); i = 12; break;
        case 2: column_means<Quad, 2, false>(t, w, inner, length, m); i = 8; break;
        case 1: column_means<Quad, 1, false>(t, w, inner, length, m); i = 4; break;
        default: break;
    }
    if (i + 2 <= width) {
        column_means<One, 2, false>(t + i, w + i, inner, length, m + i);
        i += 2;
    }
    if (last) column_means<One, 1, true>(t + i, w + i, inner, length, m + i);
}

// Four cells of four slices a row each, [row j of slice 0, ..., row j of slice 3] for
// j = 0..3, from four slices of contiguous rows.
__attribute__((target("avx2"))) inline void transposed(const double *a, const double *b, const double *c,
                                                       const double *d, __m256d (&rows)[4]) {
    const __m256d ac0 = _mm256_insertf128_pd(_mm256_castpd128_pd256(_mm_loadu_pd(a)), _mm_loadu_pd(c), 1);
    const __m256d bd0 = _mm256_insertf128_pd(_mm256_castpd128_pd256(_mm_loadu_pd(b)), _mm_loadu_pd(d), 1);
    const __m256d ac2 = _mm256_insertf128_pd(_mm256_castpd128_pd256(_mm_loadu_pd(a + 2)), _mm_loadu_pd(c + 2), 1);
    const __m256d bd2 = _mm256_insertf128_pd(_mm256_castpd128_pd256(_mm_loadu_pd(b + 2)), _mm_loadu_pd(d + 2), 1);
    rows[0] = _mm256_unpacklo_pd(ac0, bd0);
    rows[1] = _mm256_unpackhi_pd(ac0, bd0);
    rows[2] = _mm256_unpacklo_pd(ac2, bd2);
    rows[3] = _mm256_unpackhi_pd(ac2, bd2);
}

// The means of `count` slices of `length` contiguous cells each (an inner size of 1: every
// slice is the last column of an odd inner size), four slices a register, into m.
__attribute__((target("avx2"))) inline void contiguous_means(const double *t, const double *w, std::size_t length,
                                                             std::size_t count, double *m) {
    const std::size_t paired = 2 * pairs_of(length);
    std::size_t s = 0;
    for (; s + 4 <= count; s += 4) {
        const double *ts = t + s * length, *ws = w + s * length;
        __m256d sw = Quad::zero(), swx = Quad::zero(), sx = Quad::zero();
        std::size_t j = 0;
        for (; j + 4 <= length; j += 4) {
            __m256d tr[4], wr[4];
            transposed(ts + j, ts + length + j, ts + 2 * length + j, ts + 3 * length + j, tr);
            transposed(ws + j, ws + length + j, ws + 2 * length + j, ws + 3 * length + j, wr);
            if (j + 4 <= paired) {
                step<Quad, true, kFirst>(sw, swx, sx, wr[0], tr[0]);
                step<Quad, true, kSecond>(sw, swx, sx, wr[1], tr[1]);
                step<Quad, true, kFirst>(sw, swx, sx, wr[2], tr[2]);
                step<Quad, true, kSecond>(sw, swx, sx, wr[3], tr[3]);
            } else {
                for (std::size_t r = 0; r < 4; ++r)
                    step_of<Quad, true>(row_kind(j + r, paired / 2), sw, swx, sx, wr[r], tr[r]);
            }
        }
        for (; j < length; ++j) {
            const __m256d tj = _mm256_set_pd(ts[3 * length + j], ts[2 * length + j], ts[length + j], ts[j]);
            const __m256d wj = _mm256_set_pd(ws[3 * length + j], ws[2 * length + j], ws[length + j], ws[j]);
            step_of<Quad, true>(row_kind(j, paired / 2), sw, swx, sx, wj, tj);
        }
        Quad::store(m + s, Quad::mean(sw, swx, sx, Quad::fill(static_cast<double>(length))));
    }
    for (; s < count; ++s) column_means<One, 1, true>(t + s * length, w + s * length, 1, length, m + s);
}

// marginal[i] += m[i] (the marginal first) for i < width.
__attribute__((target("avx2"))) inline void add_to_marginal(double *marginal, const double *m, std::size_t width) {
    std::size_t i = 0;
    for (; i + 4 <= width; i += 4) Quad::store(marginal + i, Quad::add(Quad::load(marginal + i), Quad::load(m + i)));
    for (; i < width; ++i) marginal[i] = One::add(marginal[i], m[i]);
}

// The means of `width` adjacent slices taken out of their rows, t[j * stride + i] -= m[i], the
// last row first: the rows a block read last are the ones still in the second-level cache.
__attribute__((target("avx2"))) inline void subtract_means(double *t, std::size_t stride, std::size_t length,
                                                           std::size_t width, const double *m) {
    for (std::size_t j = length; j-- > 0;) subtract_row(t + j * stride, width, m);
}

// The means of the `inner` slices of one outer index, inner < kNarrow, taken out of its
// `cells` contiguous cells (cell c of slice c % inner), four cells a register: the means
// repeated over four rows make a register's worth of means for any four cells in turn.
__attribute__((target("avx2"))) inline void subtract_narrow(double *t, std::size_t cells, std::size_t inner,
                                                            const double *m) {
    double tiled[4 * kNarrow];
    const std::size_t period = 4 * inner;
    for (std::size_t q = 0; q < period; ++q) tiled[q] = m[q % inner];
    std::size_t c = 0;
    for (; c + period <= cells; c += period)
        for (std::size_t q = 0; q < period; q += 4)
            Quad::store(t + c + q, Quad::sub(Quad::load(t + c + q), Quad::load(tiled + q)));
    for (; c < cells; ++c) t[c] = t[c] - tiled[c % period];
}

// The means of `count` slices of `length` contiguous cells taken out of them.
__attribute__((target("avx2"))) inline void subtract_contiguous(double *t, std::size_t length, std::size_t count,
                                                                const double *m) {
    for (std::size_t s = 0; s < count; ++s) {
        double *ts = t + s * length;
        const __m256d mean = Quad::fill(m[s]);
        std::size_t j = 0;
        for (; j + 4 <= length; j += 4) Quad::store(ts + j, Quad::sub(Quad::load(ts + j), mean));
        for (; j < length; ++j) ts[j] = ts[j] - m[s];
    }
}

#undef VANTOR_SLICE_OP
#undef VANTOR_SLICE_TARGET

}  // namespace vantor::slice_avx2

#endif
