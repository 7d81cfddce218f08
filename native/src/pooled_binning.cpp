// The two passes over a column of two samples that the drift test's score and its density
// chart share, once the samples are sorted:
// - merged_counts: the pool of both samples in ascending order (the stable merge of the two
//   sorted runs, as a stable sort of the two laid end to end gives it), with the rows of each
//   sample at or below every distinct value of the pool;
// - linear_binning: the weights a sorted sample leaves on the fine grid of its binned kernel
//   density, each value shared between the two grid points around it;
// - grid_density: that density at the points of its curve, from the grid's weights.
// The first two add up what NumPy adds up, in the order it adds it, so the scores and curves drawn from
// them are those of the plain NumPy code to the last bit.
#include "bindings.hpp"
#include "cpu_features.hpp"
#include "fresh_arrays.hpp"
#include "parallel.hpp"
#include "value_parts.hpp"

#include <nanobind/ndarray.h>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

namespace {

using Sample = nb::ndarray<const double, nb::ndim<1>, nb::c_contig, nb::device::cpu>;

// Throws, naming the fault of `v` (a NaN anywhere first, then a value below the one before it),
// if it has one.
void name_fault(const double *v, std::size_t n, const char *name) {
    const double *nan = std::find_if(v, v + n, [](double a) { return std::isnan(a); });
    if (nan != v + n)
        throw std::invalid_argument(std::string(name) + " must hold no NaN, found one at position " +
                                    std::to_string(nan - v) + ": drop the missing values first");
    const double *drop = std::is_sorted_until(v, v + n);
    if (drop != v + n)
        throw std::invalid_argument(std::string(name) + " must be sorted ascending, position " +
                                    std::to_string(drop - v) + " is below the one before it: sort it first");
}

void require_ascending(const double *v, std::size_t n, const char *name, long n_threads) {
    if (!vantor::sorted_without_nan(v, n, n_threads)) name_fault(v, n, name);
}

// The merge of x[i, i_end) and y[j, j_end), which hold every row of both samples within one
// range of values, into pool[i + j, i_end + j_end), and the counts from slot k on.
template <class Count>
struct Merge {
    std::size_t i, i_end, j, j_end, k;

    bool both_left() const { return i < i_end && j < j_end; }

    // One row, without a branch on the data (the samples interleave at random, and a branch per
    // row would be mispredicted half the time): a row of y goes first only when it lies strictly
    // below the row of x, so equal values keep the order of a stable sort. The counts are
    // written at slot k every time, and k moves on once both samples have left the value behind.
    void row(const double *x, const double *y, double *pool, Count *x_cum, Count *y_cum) {
        const double v = take(x[i], y[j], pool, x_cum, y_cum);
        k += (i == i_end || x[i] != v) & (j == j_end || y[j] != v);
    }

    // The current rows' values a and b: the one taken into the pool (and returned), the rows
    // moved on past it and the counts written at slot k.
    double take(double a, double b, double *pool, Count *x_cum, Count *y_cum) {
        const bool from_y = b < a;
        const double v = from_y ? b : a;
        pool[i + j] = v;
        i += !from_y;
        j += from_y;
        x_cum[k] = static_cast<Count>(i);
        y_cum[k] = static_cast<Count>(j);
        return v;
    }

    // The row of `row` for a merge inside both samples, on the current rows' values a and b,
    // which it moves on to the next rows': no bound to test, and each value loaded once.
    void row_inside(double &a, double &b, const double *x, const double *y, double *pool, Count *x_cum,
                    Count *y_cum) {
        const double v = take(a, b, pool, x_cum, y_cum);
        a = x[i];
        b = y[j];
        // Neither next value lies below v (the samples ascend): both differ from it once the
        // smaller does.
        k += (a < b ? a : b) > v;
    }

    // Once one sample's rows are used up, the rest of the other is a sorted run of its own.
    void finish(const double *x, const double *y, double *pool, Count *x_cum, Count *y_cum) {
        while (both_left()) row(x, y, pool, x_cum, y_cum);
        for (; i < i_end; ++i) {
            pool[i + j] = x[i];
            x_cum[k] = static_cast<Count>(i + 1);
            y_cum[k] = static_cast<Count>(j);
            k += i + 1 == i_end || x[i + 1] != x[i];
        }
        for (; j < j_end; ++j) {
            pool[i + j] = y[j];
            x_cum[k] = static_cast<Count>(i);
            y_cum[k] = static_cast<Count>(j + 1);
            k += j + 1 == j_end || y[j + 1] != y[j];
        }
    }
};

constexpr std::size_t kMergesPerThread = 4;
constexpr std::size_t kRowsPerThread = std::size_t{1} << 17;  // rows a thread is worth starting for

// The rows of the merges for their runs of steps: a merge's values at hand are its current rows'.
template <class Count>
struct MergeRows {
    const double *x, *y;
    double *pool;
    Count *x_cum, *y_cum;

    struct At {
        double a, b;
    };

    At at(const Merge<Count> &m) const { return {x[m.i], y[m.j]}; }
    void step(Merge<Count> &m, At &at) const { m.row_inside(at.a, at.b, x, y, pool, x_cum, y_cum); }
};

// A thread's four merges, in runs of rows of each in turn, then finished one by one. The rows are
// checked in order as they are read; false, with the merges abandoned, on a fault. Merges of
// 32-bit counts take wide steps first where the processor has them.
template <class Count>
bool merge_four(Merge<Count> *w, const double *x, const double *y, double *pool, Count *x_cum, Count *y_cum) {
    static_assert(kMergesPerThread == 4, "the merges take their rows four at a time");
    const MergeRows<Count> rows{x, y, pool, x_cum, y_cum};
    if constexpr (std::is_same_v<Count, std::int32_t>)
        if (!vantor::wide_runs_in_order<true>(w, x, y, x_cum, y_cum, pool, rows)) return false;
    if (!vantor::runs_in_order(w, x, y, rows)) return false;
    Merge<Count> m0 = w[0], m1 = w[1], m2 = w[2], m3 = w[3];
    while (m0.both_left() && m1.both_left() && m2.both_left() && m3.both_left()) {
        m0.row(x, y, pool, x_cum, y_cum);
        m1.row(x, y, pool, x_cum, y_cum);
        m2.row(x, y, pool, x_cum, y_cum);
        m3.row(x, y, pool, x_cum, y_cum);
    }
    m0.finish(x, y, pool, x_cum, y_cum);
    m1.finish(x, y, pool, x_cum, y_cum);
    m2.finish(x, y, pool, x_cum, y_cum);
    m3.finish(x, y, pool, x_cum, y_cum);
    w[0] = m0;
    w[1] = m1;
    w[2] = m2;
    w[3] = m3;
    return true;
}

// The merge in independent parts split at values (equal values never straddle two parts), four
// to a thread. Each part writes its pool rows where they belong and its counts from the slot of
// its first row pair on; the counts are closed up at the end. Returns the number of distinct
// values, or nothing where a sample is out of order or holds NaN.
template <class Count>
std::optional<std::size_t> merge(const double *x, std::size_t n, const double *y, std::size_t m, double *pool,
                                 Count *x_cum, Count *y_cum, long n_threads) {
    if ((n && std::isnan(x[0])) || (m && std::isnan(y[0]))) return std::nullopt;
    const std::size_t threads = vantor::thread_count(n_threads, (n + m) / kRowsPerThread);
    const std::size_t parts = kMergesPerThread * threads;
    std::vector<Merge<Count>> w = vantor::parts_at_values<Merge<Count>>(x, n, y, m, parts);
    std::vector<char> in_order(threads, 0);
    vantor::parallel_for(threads, threads, [&](std::size_t begin, std::size_t end, std::size_t) {
        for (std::size_t t = begin; t < end; ++t)
            in_order[t] = merge_four(w.data() + t * kMergesPerThread, x, y, pool, x_cum, y_cum);
    });
    if (std::find(in_order.begin(), in_order.end(), 0) != in_order.end()) return std::nullopt;
    return vantor::close_up_parts(w, x_cum, y_cum);
}

template <class Count>
nb::tuple merged_counts_of(const double *x, std::size_t n, const double *y, std::size_t m, long n_threads) {
    // Uninitialised buffers: the merge writes every pool row and every count slot it keeps, and
    // the pages past the last kept slot are never touched. Each buffer has its owner before the
    // next allocation, so a failed one leaks nothing.
    double *pool = static_cast<double *>(vantor::reusable_bytes((n + m) * sizeof(double)));
    nb::capsule pool_owner(pool, [](void *p) noexcept { std::free(p); });
    Count *x_cum = static_cast<Count *>(vantor::reusable_bytes((n + m + 1) * sizeof(Count)));
    nb::capsule x_owner(x_cum, [](void *p) noexcept { std::free(p); });
    Count *y_cum = static_cast<Count *>(vantor::reusable_bytes((n + m + 1) * sizeof(Count)));
    nb::capsule y_owner(y_cum, [](void *p) noexcept { std::free(p); });
    std::optional<std::size_t> size;
    {
        nb::gil_scoped_release release;
        size = merge(x, n, y, m, pool, x_cum, y_cum, n_threads);
    }
    if (!size) {
        // The merge checks the samples' order as it reads them; out of order, its pool and counts
        // are dropped (with their buffers) and the fault is named as a check before the merge named it.
        name_fault(x, n, "xs");
        name_fault(y, m, "ys");
        throw std::logic_error("merged_counts: the merge found a fault the samples do not have");
    }
    return nb::make_tuple(nb::ndarray<nb::numpy, Count>(x_cum, {*size}, x_owner),
                          nb::ndarray<nb::numpy, Count>(y_cum, {*size}, y_owner),
                          nb::ndarray<nb::numpy, double>(pool, {n + m}, pool_owner));
}

nb::tuple merged_counts(Sample xs, Sample ys, long n_threads) {
    const std::size_t n = xs.shape(0), m = ys.shape(0);
    const double *x = xs.data(), *y = ys.data();
    // 32-bit counts where they fit: half the memory to fill, and fresh memory is what costs here.
    if (n + m < static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max()))
        return merged_counts_of<std::int32_t>(x, n, y, m, n_threads);
    return merged_counts_of<std::int64_t>(x, n, y, m, n_threads);
}

// The sums of the grid point at hand, carried while sorted values stay on it and put back
// when they move to another point.
struct GridSums {
    double *lower, *upper;
    std::size_t at = 0;
    double lower_sum = 0.0, upper_sum = 0.0;

    // One value's shares: `rest` to point `below`, `share` to the point above it.
    void add(std::size_t below, double rest, double share) {
        if (below != at) {
            lower[at] = lower_sum;
            upper[at] = upper_sum;
            at = below;
            lower_sum = lower[at];
            upper_sum = upper[at];
        }
        lower_sum += rest;
        upper_sum += share;
    }
};

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define VANTOR_BINNING_AVX2 1
// The sums of the wider-register paths below: a point's two sums side by side, as are a value's
// two shares, so that one addition of a pair of lanes adds both shares (each lane the scalar
// pass's addition, in its order): unsorted values, which move from point to point, then load,
// add and store one pair a value where they took two of each.
constexpr std::size_t kBinAhead = 16;  // values whose positions are worked out ahead of the sums

struct PairSums {
    std::vector<double> pairs;  // (lower, upper) of each point
    std::size_t at = 0;
    __m128d carried = _mm_setzero_pd();  // the sums of point `at`, while sorted values stay on it
    // The points and (rest, share) pairs of two blocks: the one worked out and the one added.
    alignas(64) std::int32_t below[2][kBinAhead];
    alignas(64) double shares[2][2 * kBinAhead];

    explicit PairSums(std::size_t size) : pairs(2 * size, 0.0) {}

    // The `count` values of a block at their 32-bit points, with their (rest, share) pairs.
    __attribute__((target("avx2"))) inline void add(const std::int32_t *points, const double *rs, std::size_t count) {
        double *sums = pairs.data();
        std::size_t moves = 0;
        if (count == kBinAhead) {
            // points[t] against points[t - 1] for t = 1 .. 15, eight at a time: t = 1 .. 8, then
            // t = 8 .. 15, of which t = 8 is counted already.
            unsigned same[2];
            for (std::size_t h = 0; h < 2; ++h) {
                const std::int32_t *now = points + (h == 0 ? 1 : 8);
                same[h] = static_cast<unsigned>(_mm256_movemask_ps(_mm256_castsi256_ps(_mm256_cmpeq_epi32(
                    _mm256_loadu_si256(reinterpret_cast<const __m256i *>(now)),
                    _mm256_loadu_si256(reinterpret_cast<const __m256i *>(now - 1))))));
            }
            moves = static_cast<std::size_t>(__builtin_popcount(~same[0] & 0xffu) +
                                             __builtin_popcount(~same[1] & 0xfeu));
        } else {
            for (std::size_t t = 1; t < count; ++t) moves += points[t] != points[t - 1];
        }
        if (moves < 4) {
            for (std::size_t t = 0; t < count; ++t) {
                const std::size_t point = static_cast<std::size_t>(points[t]);
                if (point != at) {
                    _mm_storeu_pd(sums + 2 * at, carried);
                    at = point;
                    carried = _mm_loadu_pd(sums + 2 * at);
                }
                carried = _mm_add_pd(carried, _mm_load_pd(rs + 2 * t));
            }
            return;
        }
        // Values that move from point to point (unsorted ones): added where they fall, without
        // a branch that would be mispredicted at every move; the same additions in the same
        // order, the carried sums put back first and taken up again after.
        _mm_storeu_pd(sums + 2 * at, carried);
        for (std::size_t t = 0; t < count; ++t) {
            const std::size_t point = static_cast<std::size_t>(points[t]);
            _mm_storeu_pd(sums + 2 * point, _mm_add_pd(_mm_loadu_pd(sums + 2 * point), _mm_load_pd(rs + 2 * t)));
            at = point;
        }
        carried = _mm_loadu_pd(sums + 2 * at);
    }

    // After the positions of the block of values from i on (of `count`), the block before it added.
    __attribute__((target("avx2"))) inline void add_before(std::size_t i, std::size_t count) {
        if (i == 0) return;
        const std::size_t before = ((i / kBinAhead) & 1) ^ 1;
        add(below[before], shares[before], std::min(kBinAhead, count - (i - kBinAhead)));
    }

    // The sums handed to `held`, as the scalar pass would hold them after the same values.
    __attribute__((target("avx2"))) inline void hand_to(GridSums &held) {
        _mm_storeu_pd(pairs.data() + 2 * at, carried);
        for (std::size_t b = 0; b < pairs.size() / 2; ++b) {
            held.lower[b] = pairs[2 * b];
            held.upper[b] = pairs[2 * b + 1];
        }
        held.at = at;
        held.lower_sum = held.lower[at];
        held.upper_sum = held.upper[at];
    }
};

// The first `count` values (a multiple of four) added to `held`'s sums (zeros on entry), for
// processors with AVX2 (chosen at run time): the positions four at a time by the same
// subtraction, division, truncation (exact below 2^53 points) and differences as the scalar
// pass, each block of kBinAhead worked out while the block before is added (the sums go value by
// value, each a chain of additions the divisions would otherwise wait behind), into PairSums.
// The points are kept as 32-bit whole numbers (the grid has fewer than 2^31 points here), so
// the sums take them without a conversion each and compare eight at a time. False where a value
// falls off the grid.
__attribute__((target("avx2"))) bool add_values_avx2(const double *v, std::size_t count, double low, double step,
                                                     double last, std::size_t size, GridSums &held) {
    PairSums sums(size);
    const __m256d lows = _mm256_set1_pd(low), steps = _mm256_set1_pd(step), lasts = _mm256_set1_pd(last);
    const __m256d zero = _mm256_setzero_pd(), top = _mm256_set1_pd(9.0e18), one = _mm256_set1_pd(1.0);
    for (std::size_t i = 0; i < count + kBinAhead; i += kBinAhead) {
        std::int32_t *below = sums.below[(i / kBinAhead) & 1];
        double *shares = sums.shares[(i / kBinAhead) & 1];
        for (std::size_t k = 0; k < kBinAhead && i + k < count; k += 4) {
            const __m256d position = _mm256_div_pd(_mm256_sub_pd(_mm256_loadu_pd(v + i + k), lows), steps);
            const __m256d inside =
                _mm256_and_pd(_mm256_cmp_pd(position, zero, _CMP_GE_OQ), _mm256_cmp_pd(position, top, _CMP_LT_OQ));
            if (_mm256_movemask_pd(inside) != 0xF) return false;
            // min(trunc(p), last) as the scalar pass's std::min takes it: last where it is lower
            const __m256d whole = _mm256_round_pd(position, _MM_FROUND_TO_ZERO | _MM_FROUND_NO_EXC);
            const __m256d point = _mm256_blendv_pd(whole, lasts, _mm256_cmp_pd(lasts, whole, _CMP_LT_OQ));
            const __m256d f = _mm256_sub_pd(position, point), rest = _mm256_sub_pd(one, f);
            _mm_store_si128(reinterpret_cast<__m128i *>(below + k), _mm256_cvttpd_epi32(point));
            const __m256d even = _mm256_unpacklo_pd(rest, f), odd = _mm256_unpackhi_pd(rest, f);
            _mm256_store_pd(shares + 2 * k, _mm256_permute2f128_pd(even, odd, 0x20));
            _mm256_store_pd(shares + 2 * k + 4, _mm256_permute2f128_pd(even, odd, 0x31));
        }
        sums.add_before(i, count);
    }
    sums.hand_to(held);
    return true;
}

// add_values_avx2 for processors with AVX-512 (chosen at run time), the first `count` values (a
// multiple of eight) eight at a time: the same subtraction, division, truncation and differences
// a lane, the shares paired by two permutations where four vectors took six instructions, the
// checks in mask registers. The four-lane path spent its time in those instructions around the
// divisions more than in the divisions (on the benchmark's 5e6 values on 4,096 points, on one
// thread: 8.0-8.9 ms four at a time, 6.5-6.6 ms eight at a time).
__attribute__((target("avx512f,avx2"))) bool add_values_avx512(const double *v, std::size_t count, double low,
                                                               double step, double last, std::size_t size,
                                                               GridSums &held) {
    PairSums sums(size);
    const __m512d lows = _mm512_set1_pd(low), steps = _mm512_set1_pd(step), lasts = _mm512_set1_pd(last);
    const __m512d zero = _mm512_setzero_pd(), top = _mm512_set1_pd(9.0e18), one = _mm512_set1_pd(1.0);
    // Lanes of (rest, f) that pair a value's two shares: values 0 .. 3, then 4 .. 7.
    const __m512i first = _mm512_set_epi64(11, 3, 10, 2, 9, 1, 8, 0);
    const __m512i second = _mm512_set_epi64(15, 7, 14, 6, 13, 5, 12, 4);
    for (std::size_t i = 0; i < count + kBinAhead; i += kBinAhead) {
        std::int32_t *below = sums.below[(i / kBinAhead) & 1];
        double *shares = sums.shares[(i / kBinAhead) & 1];
        for (std::size_t k = 0; k < kBinAhead && i + k < count; k += 8) {
            const __m512d position = _mm512_div_pd(_mm512_sub_pd(_mm512_loadu_pd(v + i + k), lows), steps);
            const __mmask8 inside = _mm512_mask_cmp_pd_mask(_mm512_cmp_pd_mask(position, zero, _CMP_GE_OQ), position,
                                                            top, _CMP_LT_OQ);
            if (inside != 0xFF) return false;
            // Masked forms over every lane: GCC 12's plain ones warn of an unset source.
            const __m512d whole = _mm512_maskz_roundscale_pd(0xFF, position, _MM_FROUND_TO_ZERO | _MM_FROUND_NO_EXC);
            const __m512d point = _mm512_mask_blend_pd(_mm512_cmp_pd_mask(lasts, whole, _CMP_LT_OQ), whole, lasts);
            const __m512d f = _mm512_sub_pd(position, point), rest = _mm512_sub_pd(one, f);
            _mm256_store_si256(reinterpret_cast<__m256i *>(below + k), _mm512_maskz_cvttpd_epi32(0xFF, point));
            _mm512_store_pd(shares + 2 * k, _mm512_permutex2var_pd(rest, first, f));
            _mm512_store_pd(shares + 2 * k + 8, _mm512_permutex2var_pd(rest, second, f));
        }
        sums.add_before(i, count);
    }
    sums.hand_to(held);
    return true;
}
#endif

// Each value at position p = (v - low) / step on the grid 0 ... bins gives 1 - (p - b) to grid
// point b = min(floor(p), bins - 1) and p - b to point b + 1. The two shares are summed apart,
// each in the order of the values (as a weighted count adds them), and the upper ones then added
// to the point above. The sums of the point at hand are carried in registers and put back when
// the values move to another point: sorted values visit each point once, in one run.
// The weights of the n sorted values at v on the grid low + step * (0 ... bins), into `lower`
// (bins + 1 zeros on entry; `upper` as many, a buffer of the upper shares). False where a value
// falls off the grid. Called without the interpreter's lock.
bool bin_values(const double *v, std::size_t n, double low, double step, long bins, double *lower, double *upper) {
    const std::size_t size = static_cast<std::size_t>(bins) + 1;
    const std::int64_t last = bins - 1;
    GridSums sums{lower, upper};
    std::size_t i = 0;
    bool outside = false;
#if defined(VANTOR_BINNING_AVX2)
    if (last < (std::int64_t{1} << 31) && vantor::has_avx512f() && vantor::has_avx2()) {
        i = n / 8 * 8;
        outside = !add_values_avx512(v, i, low, step, static_cast<double>(last), size, sums);
    } else if (last < (std::int64_t{1} << 31) && vantor::has_avx2()) {
        i = n / 4 * 4;
        outside = !add_values_avx2(v, i, low, step, static_cast<double>(last), size, sums);
    }
#endif
    for (; i < n && !outside; ++i) {
        const double position = (v[i] - low) / step;
        // A value below `low`, NaN or past the range of a whole count would leave the grid.
        if (!(position >= 0) || !(position < 9.0e18)) {
            outside = true;
            break;
        }
        const std::int64_t below = std::min(static_cast<std::int64_t>(position), last);
        const double share = position - static_cast<double>(below);
        sums.add(static_cast<std::size_t>(below), 1.0 - share, share);
    }
    lower[sums.at] = sums.lower_sum;
    upper[sums.at] = sums.upper_sum;
    for (std::size_t b = size - 1; b > 0; --b) lower[b] += upper[b - 1];
    return !outside;
}

void check_grid(double low, double step, long bins) {
    if (bins < 1) throw std::invalid_argument("bins must be a positive whole number, got " + std::to_string(bins));
    if (!(step > 0) || !std::isfinite(step) || !std::isfinite(low))
        throw std::invalid_argument("low must be finite and step a finite positive number");
}

constexpr const char *kOffTheGrid = "values must be finite and at or above low: give the grid's lowest value as low";

// Each value at position p = (v - low) / step on the grid 0 ... bins gives 1 - (p - b) to grid
// point b = min(floor(p), bins - 1) and p - b to point b + 1. The two shares are summed apart,
// each in the order of the values (as a weighted count adds them), and the upper ones then added
// to the point above. The sums of the point at hand are carried in registers and put back when
// the values move to another point: sorted values visit each point once, in one run.
nb::ndarray<nb::numpy, double> linear_binning(Sample values, double low, double step, long bins) {
    check_grid(low, step, bins);
    const std::size_t n = values.shape(0), size = static_cast<std::size_t>(bins) + 1;
    const double *v = values.data();
    std::vector<double> lower(size, 0.0), upper(size, 0.0);
    bool inside;
    {
        nb::gil_scoped_release release;
        inside = bin_values(v, n, low, step, bins, lower.data(), upper.data());
    }
    if (!inside) throw std::invalid_argument(kOffTheGrid);
    return vantor::to_numpy(std::move(lower), {size});
}

#if defined(VANTOR_BINNING_AVX2)
// The sums of `grid_density` for the first points, sixteen at a time (a multiple of sixteen,
// returned), for processors with AVX2: each point's terms added and its kernel carried from grid
// point to grid point by the same products in the same order as the portable loop (no fused
// multiply-add), so the densities are the same to the bit; the sixteen points' sums and kernels
// stay in registers over the whole window.
__attribute__((target("avx2"))) std::size_t kernel_sums_avx2(const double *padded, const std::int64_t *start,
                                                             double *kernel, const double *base, double *sum,
                                                             std::size_t count, const double *factors,
                                                             std::size_t width) {
    constexpr std::size_t kLanes = 4, kVectors = 4, kPoints = kLanes * kVectors;
    const std::size_t points = count / kPoints * kPoints;
    for (std::size_t i = 0; i < points; i += kPoints) {
        const double *row[kPoints];
        __m256d s[kVectors], k[kVectors], b[kVectors];
        for (std::size_t p = 0; p < kPoints; ++p) row[p] = padded + start[i + p];
        for (std::size_t v = 0; v < kVectors; ++v) {
            s[v] = _mm256_loadu_pd(sum + i + kLanes * v);
            k[v] = _mm256_loadu_pd(kernel + i + kLanes * v);
            b[v] = _mm256_loadu_pd(base + i + kLanes * v);
        }
        for (std::size_t j = 0; j < width; ++j) {
            const __m256d f = _mm256_set1_pd(factors[j]);
            for (std::size_t v = 0; v < kVectors; ++v) {
                // Four loads rather than a gather instruction, which microcode slows on many processors.
                const double *const *r = row + kLanes * v;
                const __m256d w = _mm256_set_pd(r[3][j], r[2][j], r[1][j], r[0][j]);
                s[v] = _mm256_add_pd(s[v], _mm256_mul_pd(w, k[v]));
                k[v] = _mm256_mul_pd(k[v], _mm256_mul_pd(b[v], f));
            }
        }
        for (std::size_t v = 0; v < kVectors; ++v) {
            _mm256_storeu_pd(sum + i + kLanes * v, s[v]);
            _mm256_storeu_pd(kernel + i + kLanes * v, k[v]);
        }
    }
    return points;
}

// `kernel_sums_avx2` for processors with AVX-512, sixteen points at a time as two vectors of
// eight: each point's window is read four grid points at a time (one load of four weights per
// point) and the loads turned into four vectors of one grid point's weight for every point, where
// the AVX2 loop loads each point's weight at each grid point on its own (sixteen scalar loads a
// grid point, through sixteen row pointers that do not fit the registers). The lanes hold the
// points in order; each point's terms are added and its kernel carried by the same products in
// the same order as the portable loop (no fused multiply-add), so the densities are the same to
// the bit.
__attribute__((target("avx512f,avx2"))) std::size_t kernel_sums_avx512(const double *padded,
                                                                       const std::int64_t *start, double *kernel,
                                                                       const double *base, double *sum,
                                                                       std::size_t count, const double *factors,
                                                                       std::size_t width) {
    constexpr std::size_t kLanes = 8, kVectors = 2, kPoints = kLanes * kVectors, kSteps = 4;
    // Masked forms over every lane: GCC 12's plain ones warn of an unset source.
    constexpr __mmask8 all = 0xFF;
    const std::size_t points = count / kPoints * kPoints;
    for (std::size_t i = 0; i < points; i += kPoints) {
        // The sums, kernels and kernel factors of the block's points, eight to a vector.
        __m512d s[kVectors], k[kVectors], b[kVectors];
        for (std::size_t v = 0, lane = i; v < kVectors; ++v, lane += kLanes)
            s[v] = _mm512_loadu_pd(sum + lane), k[v] = _mm512_loadu_pd(kernel + lane), b[v] = _mm512_loadu_pd(base + lane);
        for (std::size_t j = 0; j < width; j += kSteps) {
            __m512d w[kVectors][kSteps];
            for (std::size_t v = 0; v < kVectors; ++v) {
                const std::int64_t *r = start + i + kLanes * v;
                // Each half of z[q] holds four grid points of one point's window: points 0 and 2
                // in z[0], 1 and 3 in z[1], 4 and 6 in z[2], 5 and 7 in z[3], so that the two
                // interleavings below leave every grid point's weights in point order.
                __m512d z[4];
                for (std::size_t q = 0; q < 4; ++q) {
                    const std::size_t first = (q & 1) + 4 * (q >> 1);
                    z[q] = _mm512_mask_broadcast_f64x4(_mm512_maskz_loadu_pd(0x0F, padded + r[first] + j), 0xF0,
                                                       _mm256_loadu_pd(padded + r[first + 2] + j));
                }
                const __m512d even01 = _mm512_maskz_unpacklo_pd(all, z[0], z[1]);
                const __m512d odd01 = _mm512_maskz_unpackhi_pd(all, z[0], z[1]);
                const __m512d even23 = _mm512_maskz_unpacklo_pd(all, z[2], z[3]);
                const __m512d odd23 = _mm512_maskz_unpackhi_pd(all, z[2], z[3]);
                w[v][0] = _mm512_maskz_shuffle_f64x2(all, even01, even23, 0x88);
                w[v][1] = _mm512_maskz_shuffle_f64x2(all, odd01, odd23, 0x88);
                w[v][2] = _mm512_maskz_shuffle_f64x2(all, even01, even23, 0xDD);
                w[v][3] = _mm512_maskz_shuffle_f64x2(all, odd01, odd23, 0xDD);
            }
            // The last four may reach past the window (into the zeros `density_at` pads it with):
            // only the window's own are added.
            const std::size_t steps = std::min(kSteps, width - j);
            for (std::size_t step = 0; step < kSteps; ++step) {
                if (step == steps) break;
                const __m512d f = _mm512_set1_pd(factors[j + step]);
                for (std::size_t v = 0; v < kVectors; ++v) {
                    s[v] = _mm512_add_pd(s[v], _mm512_mul_pd(w[v][step], k[v]));
                    k[v] = _mm512_mul_pd(k[v], _mm512_mul_pd(b[v], f));
                }
            }
        }
        for (std::size_t v = 0; v < kVectors; ++v) {
            _mm512_storeu_pd(sum + i + kLanes * v, s[v]);
            _mm512_storeu_pd(kernel + i + kLanes * v, k[v]);
        }
    }
    return points;
}
#endif

// Grid points past a window's end that the AVX-512 sums read (and leave out of the sums).
constexpr std::size_t kWindowOverread = 3;

// The kernel density at `points` from the weights on the even grid low + step * (0 ... n - 1),
// each point summing the `span` grid points from the first within `reach` of it on (the
// kernel beyond weighs nothing a float can hold beside its peak). A point at distance a
// kernel widths past its first grid point takes the kernels exp(-(a - j c)^2 / 2), c the grid
// step in kernel widths, as a running product: exp(-a^2 / 2), then a factor exp(a c) and
// exp(-(2 j + 1) c^2 / 2) per step, one table of the second shared by all points. So a point
// costs two exponentials and a product per grid point, and the points go side by side.
// `grid_density` of the n weights at w for the `count` points at p, into out. Called without
// the interpreter's lock.
void density_at(const double *w, std::size_t n, double low, double step, double bandwidth, double reach,
                std::size_t width, const double *p, std::size_t count, double *out) {
    const double c = step / bandwidth;
    // Zeros on both sides: every point's window of the grid lies in the array, and so do the
    // three grid points past it that the AVX-512 loop reads with a window's last ones.
    std::vector<double> padded(n + 2 * width + kWindowOverread, 0.0);
    std::copy(w, w + n, padded.begin() + static_cast<std::ptrdiff_t>(width));
    std::vector<double> factors(width);
    for (std::size_t j = 0; j < width; ++j) factors[j] = std::exp(-0.5 * c * c * static_cast<double>(2 * j + 1));
    std::vector<std::int64_t> start(count);
    std::vector<double> kernel(count), base(count), sum(count, 0.0);
    const std::int64_t last = static_cast<std::int64_t>(n), before = -static_cast<std::int64_t>(width);
    for (std::size_t i = 0; i < count; ++i) {
        const double first = std::ceil((p[i] - reach - low) / step);
        const bool inside = first > static_cast<double>(before) && first < static_cast<double>(last);
        const std::int64_t at = inside ? static_cast<std::int64_t>(first) : 0;
        const double a = inside ? (p[i] - low - static_cast<double>(at) * step) / bandwidth : 0.0;
        // A point with no weight within reach reads only the zeros of the padding.
        start[i] = inside ? at + static_cast<std::int64_t>(width) : 0;
        kernel[i] = inside ? std::exp(-0.5 * a * a) : 0.0;
        base[i] = std::exp(a * c);
    }
    std::size_t from = 0;
#if defined(VANTOR_BINNING_AVX2)
    if (vantor::has_avx2() && vantor::has_avx512f())
        from = kernel_sums_avx512(padded.data(), start.data(), kernel.data(), base.data(), sum.data(), count,
                                  factors.data(), width);
    else if (vantor::has_avx2())
        from = kernel_sums_avx2(padded.data(), start.data(), kernel.data(), base.data(), sum.data(), count,
                                factors.data(), width);
#endif
    for (std::size_t j = 0; j < width; ++j) {
        const double f = factors[j];
        for (std::size_t i = from; i < count; ++i) {
            sum[i] += padded[static_cast<std::size_t>(start[i]) + j] * kernel[i];
            kernel[i] *= base[i] * f;
        }
    }
    const double scale = 1.0 / (bandwidth * std::sqrt(2.0 * 3.14159265358979323846));
    for (std::size_t i = 0; i < count; ++i) out[i] = sum[i] * scale;
}

void check_density(double low, double step, double bandwidth, double reach, long span) {
    if (span < 1) throw std::invalid_argument("span must be a positive whole number, got " + std::to_string(span));
    if (!(step > 0) || !(bandwidth > 0) || !std::isfinite(low) || !std::isfinite(step) || !std::isfinite(bandwidth) ||
        !std::isfinite(reach))
        throw std::invalid_argument("low and reach must be finite, step and bandwidth finite positive numbers");
}

// The kernel density at `points` from the weights on the even grid low + step * (0 ... n - 1),
// each point summing the `span` grid points from the first within `reach` of it on (the
// kernel beyond weighs nothing a float can hold beside its peak). A point at distance a
// kernel widths past its first grid point takes the kernels exp(-(a - j c)^2 / 2), c the grid
// step in kernel widths, as a running product: exp(-a^2 / 2), then a factor exp(a c) and
// exp(-(2 j + 1) c^2 / 2) per step, one table of the second shared by all points. So a point
// costs two exponentials and a product per grid point, and the points go side by side.
nb::ndarray<nb::numpy, double> grid_density(Sample weights, double low, double step, double bandwidth, double reach,
                                            long span, Sample points) {
    check_density(low, step, bandwidth, reach, span);
    const std::size_t n = weights.shape(0), count = points.shape(0), width = static_cast<std::size_t>(span);
    const double *w = weights.data(), *p = points.data();
    double *out = nullptr;
    auto result = vantor::fresh_numpy<double>(count, {count}, out);
    {
        nb::gil_scoped_release release;
        density_at(w, n, low, step, bandwidth, reach, width, p, count, out);
    }
    return result;
}

using Rows = nb::ndarray<const double, nb::ndim<2>, nb::c_contig, nb::device::cpu>;
using Whole = nb::ndarray<const std::int64_t, nb::ndim<1>, nb::c_contig, nb::device::cpu>;
using Reals = nb::ndarray<const double, nb::ndim<1>, nb::c_contig, nb::device::cpu>;

// The density curves of rows of sorted samples side by side: for row at[r] of `values`, its
// `linear_binning` on the grid lows[r] + steps[r] * (0 ... bins[r]) divided by the row's count of
// values, then its `grid_density` at the points of row at[r] of `points` (kernel widths[r],
// reaches[r], spans[r]). The rows go on up to n_threads threads, each row the same sums as
// alone, so the curves do not depend on the count.
nb::ndarray<nb::numpy, double> block_densities(Rows values, Whole at, Reals lows, Reals steps, Whole bins,
                                               Reals widths, Reals reaches, Whole spans, Rows points,
                                               long n_threads) {
    const std::size_t rows = at.shape(0), n = values.shape(1), count = points.shape(1);
    if (lows.shape(0) != rows || steps.shape(0) != rows || bins.shape(0) != rows || widths.shape(0) != rows ||
        reaches.shape(0) != rows || spans.shape(0) != rows)
        throw std::invalid_argument("every setting must hold one entry for each row taken");
    if (points.shape(0) != values.shape(0)) throw std::invalid_argument("values and points must hold as many rows");
    const std::int64_t *row = at.data(), *bin = bins.data(), *span = spans.data();
    const double *low = lows.data(), *step = steps.data(), *width = widths.data(), *reach = reaches.data();
    for (std::size_t r = 0; r < rows; ++r) {
        if (row[r] < 0 || static_cast<std::size_t>(row[r]) >= values.shape(0))
            throw std::invalid_argument("row " + std::to_string(row[r]) + " is not a row of values");
        check_grid(low[r], step[r], static_cast<long>(bin[r]));
        check_density(low[r], step[r], width[r], reach[r], static_cast<long>(span[r]));
    }
    double *out = nullptr;
    auto result = vantor::fresh_numpy<double>(rows * count, {rows, count}, out);
    const double *v = values.data(), *p = points.data();
    std::vector<char> off(rows, 0);
    {
        nb::gil_scoped_release release;
        const std::size_t threads = vantor::thread_count(n_threads, rows);
        // A row a task: a thread late to start leaves its rows to the others.
        vantor::run_parallel(rows, threads, [&](std::size_t r) {
            const std::size_t size = static_cast<std::size_t>(bin[r]) + 1;
            std::vector<double> lower(size, 0.0), upper(size, 0.0);
            const std::size_t at_row = static_cast<std::size_t>(row[r]);
            if (!bin_values(v + at_row * n, n, low[r], step[r], static_cast<long>(bin[r]), lower.data(), upper.data())) {
                off[r] = 1;
                return;
            }
            // As NumPy divides the weights by the count.
            const double total = static_cast<double>(n);
            for (double &weight : lower) weight /= total;
            density_at(lower.data(), size, low[r], step[r], width[r], reach[r], static_cast<std::size_t>(span[r]),
                       p + at_row * count, count, out + r * count);
        });
    }
    if (std::find(off.begin(), off.end(), 1) != off.end()) throw std::invalid_argument(kOffTheGrid);
    return result;
}

// The sum of term(i) over [begin, end), pairwise: blocks of 128 terms summed over eight lanes,
// their sums added in halves, so the rounding grows with the log of the count, not the count.
template <class Term>
double pairwise_sum(std::size_t begin, std::size_t end, const Term &term) {
    const std::size_t n = end - begin;
    if (n <= 128) {
        double lanes[8] = {0, 0, 0, 0, 0, 0, 0, 0};
        std::size_t i = begin;
        for (; i + 8 <= end; i += 8)
            for (std::size_t l = 0; l < 8; ++l) lanes[l] += term(i + l);
        double sum = ((lanes[0] + lanes[1]) + (lanes[2] + lanes[3])) + ((lanes[4] + lanes[5]) + (lanes[6] + lanes[7]));
        for (; i < end; ++i) sum += term(i);
        return sum;
    }
    const std::size_t half = n / 2 / 8 * 8;
    return pairwise_sum(begin, begin + half, term) + pairwise_sum(begin + half, end, term);
}

// (mean, sum of squared deviations from it) of the n > 0 finite values at v, in two passes
// without a temporary.
std::pair<double, double> moments_of(const double *v, std::size_t n) {
    const double mean = pairwise_sum(0, n, [v](std::size_t i) { return v[i]; }) / static_cast<double>(n);
    const double squares = pairwise_sum(0, n, [v, mean](std::size_t i) {
        const double d = v[i] - mean;
        return d * d;
    });
    return {mean, squares};
}

nb::tuple sample_moments(Sample values) {
    const std::size_t n = values.shape(0);
    if (n == 0) throw std::invalid_argument("values must hold at least one value");
    const double *v = values.data();
    std::pair<double, double> moments;
    {
        nb::gil_scoped_release release;
        moments = moments_of(v, n);
    }
    return nb::make_tuple(moments.first, moments.second);
}

// `sample_moments` of every row of a block of finite values (shape (r, n), n > 0), as an array of
// shape (r, 2): the rows on up to n_threads threads, each the same sums as alone.
nb::ndarray<nb::numpy, double> block_moments(Rows values, long n_threads) {
    const std::size_t rows = values.shape(0), n = values.shape(1);
    if (n == 0) throw std::invalid_argument("values must hold at least one value in every row");
    const double *v = values.data();
    double *out = nullptr;
    auto result = vantor::fresh_numpy<double>(2 * rows, {rows, 2}, out);
    {
        nb::gil_scoped_release release;
        // A row a task: a thread late to start leaves its rows to the others.
        vantor::run_parallel(rows, vantor::thread_count(n_threads, rows),
                             [&](std::size_t r) { std::tie(out[2 * r], out[2 * r + 1]) = moments_of(v + r * n, n); });
    }
    return result;
}

// `merged_counts` of every row pair of two blocks of sorted samples (x of shape (r, n), y of
// (r, m)), its pool summed into the `sample_moments` squares at once rather than handed out:
// the rows go on up to n_threads threads, each merged alone (the same counts and squares at any
// count).
template <class Count>
nb::tuple block_merged_squares_of(const double *x, std::size_t n, const double *y, std::size_t m, std::size_t rows,
                                  long n_threads) {
    std::vector<Count *> x_cums(rows, nullptr), y_cums(rows, nullptr);
    std::vector<std::size_t> sizes(rows, 0);
    std::vector<double> squares(rows, 0.0);
    // Each buffer has its owner before the next allocation, so a failed one leaks nothing.
    std::vector<nb::capsule> owners;
    owners.reserve(2 * rows);
    for (std::size_t r = 0; r < rows; ++r) {
        x_cums[r] = static_cast<Count *>(vantor::fresh_bytes((n + m + 1) * sizeof(Count)));
        owners.emplace_back(x_cums[r], [](void *p) noexcept { std::free(p); });
        y_cums[r] = static_cast<Count *>(vantor::fresh_bytes((n + m + 1) * sizeof(Count)));
        owners.emplace_back(y_cums[r], [](void *p) noexcept { std::free(p); });
    }
    {
        nb::gil_scoped_release release;
        const std::size_t threads = vantor::thread_count(n_threads, rows);
        // A row a task: a thread late to start leaves its rows to the others.
        vantor::run_parallel(rows, threads, [&](std::size_t r) {
            std::vector<double> pool(n + m);
            // The rows were checked before the merges (a fault is named before any is made).
            sizes[r] = *merge(x + r * n, n, y + r * m, m, pool.data(), x_cums[r], y_cums[r], 1);
            squares[r] = moments_of(pool.data(), n + m).second;
        });
    }
    nb::list x_out, y_out;
    for (std::size_t r = 0; r < rows; ++r) {
        x_out.append(nb::ndarray<nb::numpy, Count>(x_cums[r], {sizes[r]}, owners[2 * r]));
        y_out.append(nb::ndarray<nb::numpy, Count>(y_cums[r], {sizes[r]}, owners[2 * r + 1]));
    }
    return nb::make_tuple(x_out, y_out, vantor::to_numpy(std::move(squares), {rows}));
}

nb::tuple block_merged_squares(Rows xs, Rows ys, long n_threads) {
    const std::size_t rows = xs.shape(0), n = xs.shape(1), m = ys.shape(1);
    if (ys.shape(0) != rows) throw std::invalid_argument("xs and ys must hold as many rows");
    if (n == 0 || m == 0) throw std::invalid_argument("xs and ys must hold values in every row");
    const double *x = xs.data(), *y = ys.data();
    for (std::size_t r = 0; r < rows; ++r) {
        require_ascending(x + r * n, n, "xs", n_threads);
        require_ascending(y + r * m, m, "ys", n_threads);
    }
    if (n + m < static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max()))
        return block_merged_squares_of<std::int32_t>(x, n, y, m, rows, n_threads);
    return block_merged_squares_of<std::int64_t>(x, n, y, m, rows, n_threads);
}

}  // namespace

void bind_pooled_binning(nb::module_ &m) {
    m.def("merged_counts", &merged_counts, nb::arg("xs"), nb::arg("ys"), nb::arg("n_threads") = 0,
          "For two samples sorted ascending (no NaN): the rows of each at or below every distinct value "
          "of their pool, in ascending order (a pair of integer arrays, int32 where the counts fit, else "
          "int64, one entry per distinct value), and the pool itself in ascending order (float64), equal "
          "values of xs before those of ys.");
    m.def("linear_binning", &linear_binning, nb::arg("values"), nb::arg("low"), nb::arg("step"), nb::arg("bins"),
          "The linear-binning weights of finite values at or above `low` on the grid low + step * "
          "(0 ... bins): each value gives 1 - f to the grid point at or below it and f to the next, f its "
          "fractional distance, the last interval closed at both ends. A float64 array of bins + 1 sums.");
    m.def("sample_moments", &sample_moments, nb::arg("values"),
          "(mean, sum of squared deviations from the mean) of finite float64 values, each a pairwise sum.");
    m.def("grid_density", &grid_density, nb::arg("weights"), nb::arg("low"), nb::arg("step"), nb::arg("bandwidth"),
          nb::arg("reach"), nb::arg("span"), nb::arg("points"),
          "The Gaussian kernel density (width `bandwidth`) at `points` of the weights on the grid low + step * "
          "(0 ... n - 1), each point summing the `span` grid points from the first within `reach` of it on; "
          "a point without weight within reach gets 0. A float64 array, one value per point.");
    m.def("block_merged_squares", &block_merged_squares, nb::arg("xs"), nb::arg("ys"), nb::arg("n_threads") = 0,
          "For two blocks of samples sorted ascending row by row (no NaN; xs of shape (r, n), ys of (r, m)): "
          "the lists of each row pair's merged_counts counts of xs and of ys, and a float64 array of each "
          "pair's pool's sample_moments squares (the sum of squared deviations from its mean).");
    m.def("block_moments", &block_moments, nb::arg("values"), nb::arg("n_threads") = 0,
          "The sample_moments (mean, sum of squared deviations from it) of every row of finite float64 "
          "values, as a float64 array of shape (rows, 2).");
    m.def("block_densities", &block_densities, nb::arg("values"), nb::arg("at"), nb::arg("lows"), nb::arg("steps"),
          nb::arg("bins"), nb::arg("widths"), nb::arg("reaches"), nb::arg("spans"), nb::arg("points"),
          nb::arg("n_threads") = 0,
          "For each row at[r] of `values` (rows of sorted finite float64 values): its linear_binning on the "
          "grid lows[r] + steps[r] * (0 ... bins[r]), divided by the row's count of values, and the "
          "grid_density of those weights (bandwidth widths[r], reach reaches[r], span spans[r]) at row at[r] of "
          "`points`. A float64 array of shape (len(at), points' columns), each row that of the two calls "
          "alone, at any thread count.");
}
