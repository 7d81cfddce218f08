// Kernels of the constant-leaf unwrapping: looking rows up in an effect's bin grid, and the
// weighted slice means that purify an effect table axis by axis.
#include "bindings.hpp"
#include "cpu_features.hpp"
#include "parallel.hpp"
#include "slice_sums.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#define VANTOR_LOOKUP_AVX2 1
#endif

namespace {

using vantor::new_numpy;
using vantor::parallel_for;
using vantor::thread_count;
#if defined(VANTOR_SLICE_AVX2)
namespace slice_avx2 = vantor::slice_avx2;
#endif

constexpr std::size_t kMaxAxes = 5;
constexpr std::size_t kRowsPerThread = 1 << 14;
constexpr std::size_t kCellsPerThread = 1 << 16;

using Table = nb::ndarray<const double, nb::c_contig, nb::device::cpu>;

// The bin of x among n ascending inner boundaries: the count below it (or at or below it when
// bins hold their lower boundary); a missing value takes the last bin. The search has no
// data-dependent branch, so rows in random order do not stall on mispredictions.
template <bool RightInclusive>
inline std::size_t bin_of(double x, const double *b, std::size_t n) {
    if (std::isnan(x) || n == 0) return std::isnan(x) ? n : 0;
    const double *base = b;
    std::size_t len = n;
    while (len > 1) {
        const std::size_t half = len / 2;
        const bool below = RightInclusive ? base[half] < x : base[half] <= x;
        base += below ? half : 0;
        len -= half;
    }
    const bool last = RightInclusive ? *base < x : *base <= x;
    return static_cast<std::size_t>(base - b) + (last ? 1 : 0);
}

// Axes of at most this many inner boundaries are read by counting, four boundaries at a time;
// axes of at most kOctetBoundaries in two steps of eight comparisons (lookup_rows_avx2).
constexpr std::size_t kCountedBoundaries = 32, kOctetBoundaries = 64;
// An axis counted in two steps holds kOctetDoubles values in `octets`: b[7], b[15], ..., b[55]
// and a NaN, then its 64 boundaries b[0..63], NaN past the last.
constexpr std::size_t kOctetDoubles = 72;

#if defined(VANTOR_LOOKUP_AVX2)
// The count of the eight values from b on that compare below `value` (NaN never does).
template <int Below>
__attribute__((target("avx2,popcnt"))) inline std::size_t below8(const double *b, __m256d value) {
    const unsigned low = static_cast<unsigned>(_mm256_movemask_pd(_mm256_cmp_pd(_mm256_loadu_pd(b), value, Below)));
    const unsigned high = static_cast<unsigned>(_mm256_movemask_pd(_mm256_cmp_pd(_mm256_loadu_pd(b + 4), value, Below)));
    return static_cast<std::size_t>(__builtin_popcount(low | high << 4));
}

// The rows' cells for processors with AVX2 (chosen at run time), on axes whose ascending inner
// boundaries are counted rather than searched: the bin of x is the count of boundaries below it
// (at or below it), which for ascending boundaries is the search's answer. `padded` holds each
// axis's boundaries from padded_at[a] on, filled up to a multiple of four with NaN, which no
// comparison counts. An axis of more than kCountedBoundaries boundaries is counted in two steps
// from its values in `octets` (from octet_at[a] on): the group of eight boundaries a value falls
// in is the count g of the group ends b[7], b[15], ..., b[55] below it, so every boundary before
// b[8g] is below it and, where b[8g + 7] exists, none after it (the boundaries ascend); its
// count is 8g and those of b[8g .. 8g + 7] below it.
template <bool RightInclusive>
__attribute__((target("avx2,popcnt"))) void lookup_rows_avx2(
    const double *x, std::size_t cols, std::size_t axes, const std::size_t *column, const std::size_t *stride,
    const std::size_t *count, const double *padded, const std::size_t *padded_at, const double *octets,
    const std::size_t *octet_at, bool float32_shift, const double *table, std::size_t begin, std::size_t end,
    double *out) {
    constexpr int kBelow = RightInclusive ? _CMP_LT_OQ : _CMP_LE_OQ;
    for (std::size_t r = begin; r < end; ++r) {
        std::size_t cell = 0;
        for (std::size_t a = 0; a < axes; ++a) {
            double v = x[r * cols + column[a]];
            if (float32_shift) v = static_cast<double>(static_cast<float>(v));
            std::size_t bin = count[a];
            if (!std::isnan(v)) {
                const __m256d value = _mm256_set1_pd(v);
                if (count[a] > kCountedBoundaries) {
                    const double *o = octets + octet_at[a];
                    const std::size_t group = below8<kBelow>(o, value);
                    bin = 8 * group + below8<kBelow>(o + 8 + 8 * group, value);
                } else {
                    const double *b = padded + padded_at[a];
                    unsigned below = 0;
                    for (std::size_t j = 0; j < count[a]; j += 4)
                        below += static_cast<unsigned>(__builtin_popcount(
                            _mm256_movemask_pd(_mm256_cmp_pd(_mm256_loadu_pd(b + j), value, kBelow))));
                    bin = below;
                }
            }
            cell += stride[a] * bin;
        }
        out[r] = table[cell];
    }
}

// An axis of the eight-row AVX-512 lookup holds kLaneDoubles values in `lanes`: the group ends
// b[7], b[15], ..., b[55] and a NaN, then for j < 8 the register {b[j], b[8 + j], ..., b[56 + j]}
// of the j-th boundary of every group of eight, NaN past the last boundary.
constexpr std::size_t kLaneDoubles = 72;

// Rows [begin, end) as lookup_rows_avx2 gives them, eight rows at a time, for processors with
// AVX-512 and axes of at most kOctetBoundaries ascending boundaries: the eight rows' values of an
// axis are compared with each group end at once, their counts g giving each row's group, and
// with the j-th boundary of each row's own group, which one permutation of the j-th register by
// g picks for all eight; a row's bin is 8g and the count of its group's boundaries below it, as
// in two steps one row at a time. A missing value takes the last bin; the rows past the last
// multiple of eight are looked up one at a time.
template <bool RightInclusive>
__attribute__((target("avx512f,avx2,popcnt"))) void lookup_rows8_avx512(
    const double *x, std::size_t cols, std::size_t axes, const std::size_t *column, const std::size_t *stride,
    const std::size_t *count, const double *padded, const std::size_t *padded_at, const double *octets,
    const std::size_t *octet_at, const double *lanes, bool float32_shift, const double *table,
    std::size_t begin, std::size_t end, double *out) {
    constexpr int kBelow = RightInclusive ? _CMP_LT_OQ : _CMP_LE_OQ;
    // Every lane is written: the masked forms with all lanes set, whose unmasked ones start from
    // registers the compiler takes for uninitialised.
    constexpr __mmask8 kAll = 0xFF;
    const __m512d nothing = _mm512_setzero_pd();
    const __m512i none = _mm512_setzero_si512();
    const std::size_t whole = begin + (end - begin) / 8 * 8;
    const __m512i one = _mm512_set1_epi64(1);
    const std::int64_t c = static_cast<std::int64_t>(cols);
    const __m512i lane_rows = _mm512_set_epi64(7 * c, 6 * c, 5 * c, 4 * c, 3 * c, 2 * c, c, 0);
    for (std::size_t r = begin; r < whole; r += 8) {
        __m512i cell = _mm512_setzero_si512();
        for (std::size_t a = 0; a < axes; ++a) {
            const __m512i at = _mm512_add_epi64(_mm512_set1_epi64(static_cast<std::int64_t>(r * cols + column[a])),
                                                lane_rows);
            __m512d v = _mm512_mask_i64gather_pd(nothing, kAll, at, x, 8);
            if (float32_shift) v = _mm512_mask_cvtps_pd(nothing, kAll, _mm512_mask_cvtpd_ps(_mm256_setzero_ps(), kAll, v));
            const double *l = lanes + kLaneDoubles * a;
            __m512i group = _mm512_setzero_si512();
            for (std::size_t k = 0; k < 7; ++k) {
                const __mmask8 below = _mm512_cmp_pd_mask(_mm512_set1_pd(l[k]), v, kBelow);
                group = _mm512_mask_add_epi64(group, below, group, one);
            }
            __m512i bin = _mm512_mask_slli_epi64(none, kAll, group, 3);
            for (std::size_t j = 0; j < 8; ++j) {
                const __m512d bound = _mm512_mask_permutexvar_pd(nothing, kAll, group, _mm512_loadu_pd(l + 8 + 8 * j));
                bin = _mm512_mask_add_epi64(bin, _mm512_cmp_pd_mask(bound, v, kBelow), bin, one);
            }
            bin = _mm512_mask_mov_epi64(bin, _mm512_cmp_pd_mask(v, v, _CMP_UNORD_Q),
                                        _mm512_set1_epi64(static_cast<std::int64_t>(count[a])));
            // Bins and strides of a counted grid lie far below 2^32: a 32-bit product is exact.
            const __m512i step = _mm512_set1_epi64(static_cast<std::int64_t>(stride[a]));
            cell = _mm512_add_epi64(cell, _mm512_mask_mul_epu32(none, kAll, bin, step));
        }
        _mm512_storeu_pd(out + r, _mm512_mask_i64gather_pd(nothing, kAll, cell, table, 8));
    }
    lookup_rows_avx2<RightInclusive>(x, cols, axes, column, stride, count, padded, padded_at, octets, octet_at,
                                     float32_shift, table, whole, end, out);
}

// Bytes of X that the eight-row lookup asks for ahead of the rows it reads, where X's rows hold
// at most kLookupPrefetchCols values (eight rows then span at most as many cache lines, all of
// them read): its loads of the rows' values, eight at a time from as many rows, leave too few
// loads of later rows in flight for the memory to stream them. On this Ice Lake server, on one
// thread, 5e5 rows of six features on two axes of 15 boundaries: 3.7-4.0 ms without, 2.6-2.9 ms
// with; of 16 features on two axes of 7: 7.8 -> 6.2 ms. Wider rows, read at a few columns,
// are left to the processor's own prefetching.
constexpr std::size_t kLookupAhead = 4096, kLookupPrefetchCols = 16;

// Axes of this many inner boundaries are counted in two steps by lookup_rows8_avx2 (fewer are
// cheaper counted one by one); `grid` holds per axis kGridDoubles values: b[3], b[7], b[11]
// four times over each, then the registers {b[j], b[4 + j], b[8 + j], b[12 + j]} for j < 3.
constexpr std::size_t kGroupedFrom = 10, kGroupedTo = 15, kGridDoubles = 24;

// Rows [begin, end) as lookup_rows_avx2 gives them, eight rows at a time: each boundary is
// compared with four rows' values at once and the comparisons' all-ones masks subtracted from
// the counts, so a row costs a quarter of a comparison a boundary. `broadcast` holds every
// boundary of `padded` four times over (boundary j of axis a at 4 * (padded_at[a] + j)). A
// missing value takes the last bin, as one row at a time; the rows past the last multiple of
// eight are looked up one at a time.
template <bool RightInclusive>
__attribute__((target("avx2,popcnt"))) void lookup_rows8_avx2(
    const double *x, std::size_t cols, std::size_t axes, const std::size_t *column, const std::size_t *stride,
    const std::size_t *count, const double *padded, const std::size_t *padded_at, const double *broadcast,
    const double *grid, bool float32_shift, const double *table, std::size_t begin, std::size_t end, double *out) {
    constexpr int kBelow = RightInclusive ? _CMP_LT_OQ : _CMP_LE_OQ;
    const std::size_t whole = begin + (end - begin) / 8 * 8;
    const __m256i one = _mm256_set1_epi64x(1);
    for (std::size_t r = begin; r < whole; r += 8) {
        if (cols <= kLookupPrefetchCols) {  // a prefetch past the end of X is harmless: it never faults
            const char *ahead = reinterpret_cast<const char *>(x + r * cols) + kLookupAhead;
            for (std::size_t q = 0; q < cols; ++q) _mm_prefetch(ahead + 64 * q, _MM_HINT_T0);
        }
        __m256i cell_a = _mm256_setzero_si256(), cell_b = _mm256_setzero_si256();
        for (std::size_t a = 0; a < axes; ++a) {
            const double *v0 = x + r * cols + column[a];
            // The values of rows r..r+3 and r+4..r+7 on the axis's column.
            __m256d va = _mm256_set_pd(v0[3 * cols], v0[2 * cols], v0[cols], v0[0]);
            __m256d vb = _mm256_set_pd(v0[7 * cols], v0[6 * cols], v0[5 * cols], v0[4 * cols]);
            if (float32_shift) {
                va = _mm256_cvtps_pd(_mm256_cvtpd_ps(va));
                vb = _mm256_cvtps_pd(_mm256_cvtpd_ps(vb));
            }
            __m256i below_a = _mm256_setzero_si256(), below_b = _mm256_setzero_si256();
            if (count[a] >= kGroupedFrom && count[a] <= kGroupedTo) {
                // In two steps over the boundaries b[0..15] (NaN past the last), in groups of
                // four: the group g of a value is the count of b[3], b[7], b[11] below it, so
                // every boundary of the groups before it is below it and b[4g + 3] is not (the
                // boundaries ascend); its count is 4g and those of b[4g], b[4g + 1], b[4g + 2]
                // below it, each lane's taken from a register of one per group.
                const double *g = grid + kGridDoubles * a;
                __m256i group_a = _mm256_setzero_si256(), group_b = _mm256_setzero_si256();
                for (std::size_t k = 0; k < 3; ++k) {
                    const __m256d bound = _mm256_loadu_pd(g + 4 * k);
                    group_a = _mm256_sub_epi64(group_a, _mm256_castpd_si256(_mm256_cmp_pd(bound, va, kBelow)));
                    group_b = _mm256_sub_epi64(group_b, _mm256_castpd_si256(_mm256_cmp_pd(bound, vb, kBelow)));
                }
                // Lane by lane the 32-bit halves 2g and 2g + 1: double g of a register.
                const __m256i twice_a = _mm256_slli_epi64(group_a, 1), twice_b = _mm256_slli_epi64(group_b, 1);
                const __m256i pick_a = _mm256_or_si256(twice_a, _mm256_slli_epi64(_mm256_add_epi64(twice_a, one), 32));
                const __m256i pick_b = _mm256_or_si256(twice_b, _mm256_slli_epi64(_mm256_add_epi64(twice_b, one), 32));
                below_a = _mm256_slli_epi64(group_a, 2);
                below_b = _mm256_slli_epi64(group_b, 2);
                for (std::size_t j = 0; j < 3; ++j) {
                    const __m256i bounds = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(g + 12 + 4 * j));
                    const __m256d bound_a = _mm256_castsi256_pd(_mm256_permutevar8x32_epi32(bounds, pick_a));
                    const __m256d bound_b = _mm256_castsi256_pd(_mm256_permutevar8x32_epi32(bounds, pick_b));
                    below_a = _mm256_sub_epi64(below_a, _mm256_castpd_si256(_mm256_cmp_pd(bound_a, va, kBelow)));
                    below_b = _mm256_sub_epi64(below_b, _mm256_castpd_si256(_mm256_cmp_pd(bound_b, vb, kBelow)));
                }
            } else {
                const double *b = broadcast + 4 * padded_at[a];
                for (std::size_t j = 0; j < count[a]; ++j) {
                    const __m256d bound = _mm256_loadu_pd(b + 4 * j);
                    below_a = _mm256_sub_epi64(below_a, _mm256_castpd_si256(_mm256_cmp_pd(bound, va, kBelow)));
                    below_b = _mm256_sub_epi64(below_b, _mm256_castpd_si256(_mm256_cmp_pd(bound, vb, kBelow)));
                }
            }
            const __m256i last = _mm256_set1_epi64x(static_cast<std::int64_t>(count[a]));
            below_a = _mm256_blendv_epi8(below_a, last, _mm256_castpd_si256(_mm256_cmp_pd(va, va, _CMP_UNORD_Q)));
            below_b = _mm256_blendv_epi8(below_b, last, _mm256_castpd_si256(_mm256_cmp_pd(vb, vb, _CMP_UNORD_Q)));
            // Bins and strides of a counted grid lie far below 2^32: a 32-bit product is exact.
            const __m256i step = _mm256_set1_epi64x(static_cast<std::int64_t>(stride[a]));
            cell_a = _mm256_add_epi64(cell_a, _mm256_mul_epu32(below_a, step));
            cell_b = _mm256_add_epi64(cell_b, _mm256_mul_epu32(below_b, step));
        }
        const __m128i c0 = _mm256_castsi256_si128(cell_a), c1 = _mm256_extracti128_si256(cell_a, 1);
        const __m128i c2 = _mm256_castsi256_si128(cell_b), c3 = _mm256_extracti128_si256(cell_b, 1);
        out[r] = table[_mm_cvtsi128_si64(c0)];
        out[r + 1] = table[_mm_extract_epi64(c0, 1)];
        out[r + 2] = table[_mm_cvtsi128_si64(c1)];
        out[r + 3] = table[_mm_extract_epi64(c1, 1)];
        out[r + 4] = table[_mm_cvtsi128_si64(c2)];
        out[r + 5] = table[_mm_extract_epi64(c2, 1)];
        out[r + 6] = table[_mm_cvtsi128_si64(c3)];
        out[r + 7] = table[_mm_extract_epi64(c3, 1)];
    }
    lookup_rows_avx2<RightInclusive>(x, cols, axes, column, stride, count, padded, padded_at, nullptr, nullptr,
                                     float32_shift, table, whole, end, out);
}
#endif

nb::ndarray<nb::numpy, double> effect_lookup(
    nb::ndarray<const double, nb::ndim<2>, nb::c_contig, nb::device::cpu> X,
    nb::ndarray<const std::int64_t, nb::ndim<1>, nb::c_contig, nb::device::cpu> fidx,
    nb::ndarray<const double, nb::ndim<1>, nb::c_contig, nb::device::cpu> boundaries,
    nb::ndarray<const std::int64_t, nb::ndim<1>, nb::c_contig, nb::device::cpu> offsets, Table values,
    bool right_inclusive, bool float32_shift, long n_threads) {
    const std::size_t axes = fidx.shape(0), rows = X.shape(0), cols = X.shape(1);
    if (axes < 1 || axes > kMaxAxes) throw std::invalid_argument("fidx must have shape (d,) with 1 <= d <= 5");
    if (values.ndim() != axes)
        throw std::invalid_argument("values must have " + std::to_string(axes) + " axes, one per entry of fidx");
    if (offsets.shape(0) != axes + 1)
        throw std::invalid_argument("offsets must have shape (" + std::to_string(axes + 1) + ",)");
    const std::int64_t *off = offsets.data();
    std::size_t column[kMaxAxes] = {}, stride[kMaxAxes] = {};
    for (std::size_t a = 0; a < axes; ++a) {
        const std::int64_t f = fidx.data()[a];
        if (f < 0 || static_cast<std::size_t>(f) >= cols)
            throw std::invalid_argument("fidx entry " + std::to_string(f) + " outside the " + std::to_string(cols) +
                                        " columns of X");
        const std::int64_t inner = off[a + 1] - off[a];
        if (off[a] < 0 || inner < 0 || static_cast<std::size_t>(off[a + 1]) > boundaries.shape(0) ||
            values.shape(a) != static_cast<std::size_t>(inner) + 1)
            throw std::invalid_argument("axis " + std::to_string(a) + " of values must have one cell more than its " +
                                        std::to_string(inner) + " inner boundaries");
        column[a] = static_cast<std::size_t>(f);
    }
    stride[axes - 1] = 1;
    for (std::size_t a = axes - 1; a > 0; --a) stride[a - 1] = stride[a] * values.shape(a);
    // XGBoost compares a float32 input with its float32 split; the boundaries sit 1e-07 below
    // the split, so both sides are rounded to float32 after the offset is undone.
    std::vector<double> bounds(boundaries.data(), boundaries.data() + boundaries.shape(0));
    if (float32_shift)
        for (double &b : bounds) b = static_cast<double>(static_cast<float>(b + 1e-07));
    double *out = nullptr;
    auto result = new_numpy<double>(rows, {rows}, out);
    nb::gil_scoped_release release;
    const double *x = X.data(), *table = values.data(), *bd = bounds.data();
    const std::size_t threads = thread_count(n_threads, 1 + rows / kRowsPerThread);
#if defined(VANTOR_LOOKUP_AVX2)
    // Few ascending boundaries on every axis: counted four at a time, or in two steps of eight,
    // instead of searched.
    bool counted = vantor::has_avx2() && vantor::has_popcnt(), octet_axes = false;
    std::size_t count[kMaxAxes] = {}, padded_at[kMaxAxes] = {}, octet_at[kMaxAxes] = {};
    std::vector<double> padded, octets;
    for (std::size_t a = 0; counted && a < axes; ++a) {
        const double *b = bd + off[a];
        count[a] = static_cast<std::size_t>(off[a + 1] - off[a]);
        counted = count[a] <= kOctetBoundaries;
        for (std::size_t j = 1; counted && j < count[a]; ++j) counted = b[j - 1] <= b[j];
        if (count[a] > kCountedBoundaries) {
            octet_axes = true;
            octet_at[a] = octets.size();
            octets.resize(octet_at[a] + kOctetDoubles, std::nan(""));
            double *o = octets.data() + octet_at[a];
            for (std::size_t k = 0; k < 7; ++k)
                if (8 * k + 7 < count[a]) o[k] = b[8 * k + 7];
            std::copy(b, b + std::min(count[a], kOctetBoundaries), o + 8);
        }
        padded_at[a] = padded.size();
        padded.insert(padded.end(), b, b + count[a]);
        padded.resize(padded_at[a] + (count[a] + 3) / 4 * 4, std::nan(""));
    }
    if (counted && octet_axes && vantor::has_avx512f()) {
        std::vector<double> lanes(kLaneDoubles * axes, std::nan(""));
        for (std::size_t a = 0; a < axes; ++a) {
            const double *b = bd + off[a];
            double *l = lanes.data() + kLaneDoubles * a;
            for (std::size_t k = 0; k < 7; ++k)
                if (8 * k + 7 < count[a]) l[k] = b[8 * k + 7];
            for (std::size_t j = 0; j < 8; ++j)
                for (std::size_t g = 0; g < 8; ++g)
                    if (8 * g + j < count[a]) l[8 + 8 * j + g] = b[8 * g + j];
        }
        parallel_for(rows, threads, [&](std::size_t begin, std::size_t end, std::size_t) {
            if (right_inclusive)
                lookup_rows8_avx512<true>(x, cols, axes, column, stride, count, padded.data(), padded_at,
                                          octets.data(), octet_at, lanes.data(), float32_shift, table, begin, end,
                                          out);
            else
                lookup_rows8_avx512<false>(x, cols, axes, column, stride, count, padded.data(), padded_at,
                                           octets.data(), octet_at, lanes.data(), float32_shift, table, begin, end,
                                           out);
        });
        return result;
    }
    if (counted && octet_axes) {
        parallel_for(rows, threads, [&](std::size_t begin, std::size_t end, std::size_t) {
            if (right_inclusive)
                lookup_rows_avx2<true>(x, cols, axes, column, stride, count, padded.data(), padded_at, octets.data(),
                                       octet_at, float32_shift, table, begin, end, out);
            else
                lookup_rows_avx2<false>(x, cols, axes, column, stride, count, padded.data(), padded_at, octets.data(),
                                        octet_at, float32_shift, table, begin, end, out);
        });
        return result;
    }
    if (counted) {
        std::vector<double> broadcast(4 * padded.size());
        for (std::size_t j = 0; j < broadcast.size(); ++j) broadcast[j] = padded[j / 4];
        std::vector<double> grid(kGridDoubles * axes);
        for (std::size_t a = 0; a < axes; ++a) {
            double b[16];
            for (std::size_t j = 0; j < 16; ++j) b[j] = j < count[a] ? bd[off[a] + static_cast<std::int64_t>(j)] : std::nan("");
            double *g = grid.data() + kGridDoubles * a;
            for (std::size_t k = 0; k < 3; ++k)
                for (std::size_t l = 0; l < 4; ++l) g[4 * k + l] = b[4 * k + 3];
            for (std::size_t j = 0; j < 3; ++j)
                for (std::size_t l = 0; l < 4; ++l) g[12 + 4 * j + l] = b[4 * l + j];
        }
        parallel_for(rows, threads, [&](std::size_t begin, std::size_t end, std::size_t) {
            if (right_inclusive)
                lookup_rows8_avx2<true>(x, cols, axes, column, stride, count, padded.data(), padded_at,
                                        broadcast.data(), grid.data(), float32_shift, table, begin, end, out);
            else
                lookup_rows8_avx2<false>(x, cols, axes, column, stride, count, padded.data(), padded_at,
                                         broadcast.data(), grid.data(), float32_shift, table, begin, end, out);
        });
        return result;
    }
#endif
    parallel_for(rows, threads, [&](std::size_t begin, std::size_t end, std::size_t) {
        for (std::size_t r = begin; r < end; ++r) {
            std::size_t cell = 0;
            for (std::size_t a = 0; a < axes; ++a) {
                double v = x[r * cols + column[a]];
                if (float32_shift) v = static_cast<double>(static_cast<float>(v));
                const std::size_t n = static_cast<std::size_t>(off[a + 1] - off[a]);
                cell += stride[a] * (right_inclusive ? bin_of<true>(v, bd + off[a], n)
                                                     : bin_of<false>(v, bd + off[a], n));
            }
            out[r] = table[cell];
        }
    });
    return result;
}

struct SliceLayout {
    std::size_t outer = 1, length = 1, inner = 1;
};

SliceLayout layout_of(const std::size_t *shape, std::size_t ndim, long axis) {
    if (axis < 0 || static_cast<std::size_t>(axis) >= ndim)
        throw std::invalid_argument("axis must lie in 0.." + std::to_string(ndim - 1));
    SliceLayout s;
    const std::size_t k = static_cast<std::size_t>(axis);
    for (std::size_t a = 0; a < k; ++a) s.outer *= shape[a];
    s.length = shape[k];
    for (std::size_t a = k + 1; a < ndim; ++a) s.inner *= shape[a];
    return s;
}

// Checks that the densities match a table of 1 to 5 axes and gives the slices along axis.
template <class T>
SliceLayout checked_layout(const T &table, const Table &densities, long axis, std::size_t *tshape) {
    const std::size_t ndim = table.ndim();
    if (ndim < 1 || ndim > kMaxAxes) throw std::invalid_argument("table must have 1 to 5 axes");
    bool same = densities.ndim() == ndim;
    for (std::size_t a = 0; a < ndim; ++a) {
        tshape[a] = table.shape(a);
        same = same && densities.shape(a) == tshape[a];
    }
    if (!same) throw std::invalid_argument("densities must have the shape of the table");
    return layout_of(tshape, ndim, axis);
}

// Slices side by side: the slices (o, i) for i in [i0, i1) of one outer index, at most kBlock of
// them. Walking their positions j in order reads whole rows of `inner` contiguous cells, where
// one slice at a time strides by `inner` cells and reads a cache line per cell. Each slice still
// adds its cells in the order of j, so its sums are those of the slice taken alone.
constexpr std::size_t kBlock = 512;

struct SliceBlock {
    std::size_t o, i0, i1;
};

inline std::size_t blocks_of(const SliceLayout &s) { return s.outer * ((s.inner + kBlock - 1) / kBlock); }

inline SliceBlock block_at(const SliceLayout &s, std::size_t b) {
    const std::size_t per = (s.inner + kBlock - 1) / kBlock;
    const std::size_t i0 = (b % per) * kBlock;
    return {b / per, i0, std::min(s.inner, i0 + kBlock)};
}

// The weighted means of a block's slices, into m[0 .. i1 - i0); a slice whose weights add up to
// 0 or less takes its plain mean.
inline void block_means(const double *t, const double *w, const SliceLayout &s, const SliceBlock &b, double *m) {
    const std::size_t width = b.i1 - b.i0;
    double sw[kBlock], swx[kBlock], sx[kBlock];
    std::fill(sw, sw + width, 0.0);
    std::fill(swx, swx + width, 0.0);
    std::fill(sx, sx + width, 0.0);
    const std::size_t base = b.o * s.length * s.inner + b.i0;
    for (std::size_t j = 0; j < s.length; ++j) {
        const double *tj = t + base + j * s.inner, *wj = w + base + j * s.inner;
        for (std::size_t i = 0; i < width; ++i) {
            sw[i] += wj[i];
            swx[i] += wj[i] * tj[i];
            sx[i] += tj[i];
        }
    }
    for (std::size_t i = 0; i < width; ++i)
        m[i] = sw[i] > 0.0 ? swx[i] / sw[i] : sx[i] / static_cast<double>(s.length);
}

#if defined(VANTOR_SLICE_AVX2)
// The slices in units of work for the AVX2 sums: runs of whole outer indexes where slices are
// few side by side (an inner size under kNarrow; one slice an outer index: kWide of them a
// unit), else blocks of at most `width` adjacent slices of one outer index. A unit's slices
// are consecutive in the order of the marginal (outer index, then inner index).
struct SliceUnits {
    SliceLayout s;
    std::size_t width = 0, per = 1, group = 1, count = 0;
    bool narrow = false;

    explicit SliceUnits(const SliceLayout &layout) : s(layout) {
        narrow = s.inner < slice_avx2::kNarrow;
        if (s.outer == 0 || s.inner == 0) return;
        if (narrow) {
            group = std::max<std::size_t>(1, slice_avx2::kWide / s.inner);
            count = (s.outer + group - 1) / group;
        } else {
            width = slice_avx2::kWide;
            per = (s.inner + width - 1) / width;
            count = s.outer * per;
        }
    }

    // The unit's first slice (in the marginal's order) and its count; its means go to m. A wide
    // unit takes the means of a pending unit out of its rows meanwhile.
    std::pair<std::size_t, std::size_t> means(std::size_t k, const double *t, const double *w, double *m,
                                              slice_avx2::Pending pending = {}) const {
        const std::size_t cells = s.length * s.inner;
        if (narrow) {
            const std::size_t o0 = k * group, n = std::min(group, s.outer - o0);
            if (s.inner == 1) {
                slice_avx2::contiguous_means(t + o0 * cells, w + o0 * cells, s.length, n, m);
            } else {
                for (std::size_t o = o0; o < o0 + n; ++o)
                    slice_avx2::narrow_means(t + o * cells, w + o * cells, s.inner, s.length, m + (o - o0) * s.inner);
            }
            return {o0 * s.inner, n * s.inner};
        }
        const std::size_t o = k / per, i0 = (k % per) * width, i1 = std::min(s.inner, i0 + width);
        slice_avx2::wide_means(t + o * cells + i0, w + o * cells + i0, s.inner, s.length, i0, i1, m, pending);
        return {o * s.inner + i0, i1 - i0};
    }

    // A wide unit's cells, pending the subtraction of its means m.
    slice_avx2::Pending pending(std::size_t k, double *t, const double *m) const {
        const std::size_t o = k / per, i0 = (k % per) * width, i1 = std::min(s.inner, i0 + width);
        return {t + o * s.length * s.inner + i0, i1 - i0, m};
    }

    // The unit's means taken out of its cells.
    void subtract(std::size_t k, double *t, const double *m) const {
        const std::size_t cells = s.length * s.inner;
        if (narrow) {
            const std::size_t o0 = k * group, n = std::min(group, s.outer - o0);
            if (s.inner == 1) {
                slice_avx2::subtract_contiguous(t + o0 * cells, s.length, n, m);
            } else {
                for (std::size_t o = o0; o < o0 + n; ++o)
                    slice_avx2::subtract_narrow(t + o * cells, cells, s.inner, m + (o - o0) * s.inner);
            }
            return;
        }
        const std::size_t o = k / per, i0 = (k % per) * width, i1 = std::min(s.inner, i0 + width);
        slice_avx2::subtract_means(t + o * cells + i0, s.inner, s.length, i1 - i0, m);
    }
};

#endif

double slice_mean_max(Table table, Table densities, long axis, long n_threads) {
    std::size_t tshape[kMaxAxes] = {};
    const SliceLayout s = checked_layout(table, densities, axis, tshape);
    nb::gil_scoped_release release;
    const std::size_t threads = thread_count(n_threads, 1 + s.outer * s.inner * s.length / kCellsPerThread);
    std::vector<double> best(threads, -INFINITY);
#if defined(VANTOR_SLICE_AVX2)
    if (vantor::has_avx2()) {
        const SliceUnits units(s);
        parallel_for(units.count, threads, [&](std::size_t begin, std::size_t end, std::size_t chunk) {
            double m = -INFINITY, means[slice_avx2::kWide];
            for (std::size_t k = begin; k < end; ++k) {
                const std::size_t n = units.means(k, table.data(), densities.data(), means).second;
                for (std::size_t i = 0; i < n; ++i) m = std::max(m, std::fabs(means[i]));
            }
            best[chunk] = m;
        });
        return *std::max_element(best.begin(), best.end());
    }
#endif
    const std::size_t blocks = blocks_of(s);
    parallel_for(blocks, threads, [&](std::size_t begin, std::size_t end, std::size_t chunk) {
        double m = -INFINITY, means[kBlock];
        for (std::size_t k = begin; k < end; ++k) {
            const SliceBlock b = block_at(s, k);
            block_means(table.data(), densities.data(), s, b, means);
            for (std::size_t i = 0; i < b.i1 - b.i0; ++i) m = std::max(m, std::fabs(means[i]));
        }
        best[chunk] = m;
    });
    return *std::max_element(best.begin(), best.end());
}

void purify_axis(nb::ndarray<double, nb::c_contig, nb::device::cpu> table, Table densities,
                 nb::ndarray<double, nb::c_contig, nb::device::cpu> marginal, long axis, long n_threads) {
    std::size_t tshape[kMaxAxes] = {};
    const SliceLayout s = checked_layout(table, densities, axis, tshape);
    const std::size_t ndim = table.ndim();
    bool fits = marginal.ndim() + 1 == ndim;
    for (std::size_t a = 0, m = 0; fits && a < ndim; ++a)
        if (a != static_cast<std::size_t>(axis)) fits = marginal.shape(m++) == tshape[a];
    if (!fits) throw std::invalid_argument("marginal must have the shape of the table without axis " + std::to_string(axis));
    nb::gil_scoped_release release;
    double *t = table.data(), *marg = marginal.data();
    const std::size_t threads = thread_count(n_threads, 1 + s.outer * s.inner * s.length / kCellsPerThread);
#if defined(VANTOR_SLICE_AVX2)
    if (vantor::has_avx2()) {
        const SliceUnits units(s);
        parallel_for(units.count, threads, [&](std::size_t begin, std::size_t end, std::size_t) {
            if (units.narrow) {
                double means[slice_avx2::kWide];
                for (std::size_t k = begin; k < end; ++k) {
                    const auto [first, n] = units.means(k, t, densities.data(), means);
                    slice_avx2::add_to_marginal(marg + first, means, n);
                    units.subtract(k, t, means);
                }
                return;
            }
            // Wide units: each one's means come out of its rows as the next one's are summed.
            double means[2][slice_avx2::kWide];
            slice_avx2::Pending pending;
            for (std::size_t k = begin; k < end; ++k) {
                double *m = means[(k - begin) % 2];
                const auto [first, n] = units.means(k, t, densities.data(), m, pending);
                slice_avx2::add_to_marginal(marg + first, m, n);
                pending = units.pending(k, t, m);
            }
            if (pending.t != nullptr) units.subtract(end - 1, t, pending.m);
        });
        return;
    }
#endif
    const std::size_t blocks = blocks_of(s);
    parallel_for(blocks, threads, [&](std::size_t begin, std::size_t end, std::size_t) {
        double means[kBlock];
        for (std::size_t k = begin; k < end; ++k) {
            const SliceBlock b = block_at(s, k);
            const std::size_t width = b.i1 - b.i0;
            block_means(t, densities.data(), s, b, means);
            double *mo = marg + b.o * s.inner + b.i0;
            for (std::size_t i = 0; i < width; ++i) mo[i] += means[i];
            const std::size_t base = b.o * s.length * s.inner + b.i0;
            for (std::size_t j = 0; j < s.length; ++j) {
                double *tj = t + base + j * s.inner;
                for (std::size_t i = 0; i < width; ++i) tj[i] -= means[i];
            }
        }
    });
}

}  // namespace

void bind_tree_constant(nb::module_ &m) {
    m.def("effect_lookup", &effect_lookup, nb::arg("X"), nb::arg("fidx"), nb::arg("boundaries"), nb::arg("offsets"),
          nb::arg("values"), nb::arg("right_inclusive"), nb::arg("float32_shift") = false, nb::arg("n_threads") = 0,
          "Per row of X, the cell of values at its bins; axis a reads column fidx[a] against the inner "
          "boundaries boundaries[offsets[a]:offsets[a + 1]].");
    m.def("slice_mean_max", &slice_mean_max, nb::arg("table"), nb::arg("densities"), nb::arg("axis"),
          nb::arg("n_threads") = 0, "Largest absolute weighted slice mean of table along axis.");
    // No conversion of the arrays changed in place: a converted copy would take the changes.
    m.def("purify_axis", &purify_axis, nb::arg("table").noconvert(), nb::arg("densities"),
          nb::arg("marginal").noconvert(), nb::arg("axis"), nb::arg("n_threads") = 0,
          "Moves the weighted slice means of table along axis into marginal, in place.");
}
