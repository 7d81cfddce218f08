// Split search of the GLM tree: for every candidate feature of one node, the rows are ordered
// by the feature, the candidate positions are taken from a percentile grid (or from custom split
// values), and each position is scored by the loss of a linear model on each side. The
// regressor's side models are closed-form and come from running weighted sums, so the rows join
// the left side once over all positions; each side's loss follows in closed form from the same
// running sums (with the weighted Gram matrix of the rows about the node's means). The
// classifier's sides are logistic regressions refitted on their rows. The regressor's workers
// take one feature at a time, the classifier's one side of one position.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <numeric>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <nanobind/stl/optional.h>
#include <nanobind/stl/tuple.h>

#include "array_checks.hpp"
#include "bindings.hpp"
#include "cpu_features.hpp"
#include "fresh_arrays.hpp"
#include "parallel.hpp"
#include "logistic_lbfgs.hpp"
#include "vector_math.hpp"
#include "worker_blocks.hpp"

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#define VANTOR_ORDERS_AVX2 1
#endif

// Four-double vectors pass by value between the inline helpers of this unit only.
#pragma GCC diagnostic ignored "-Wpsabi"

namespace {

using vantor::Double4;

using VectorIn = nb::ndarray<const double, nb::ndim<1>, nb::c_contig, nb::device::cpu>;
using MatrixIn = nb::ndarray<const double, nb::ndim<2>, nb::c_contig, nb::device::cpu>;
using IndexIn = nb::ndarray<const std::int64_t, nb::ndim<1>, nb::c_contig, nb::device::cpu>;
using OrderIn = nb::ndarray<const std::int64_t, nb::ndim<2>, nb::c_contig, nb::device::cpu>;

constexpr double kEpsilon = 1e-7;
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// An integer whose unsigned order is the order of the numbers: both zeros alike, and 0 (the
// image of no number) for NaN.
inline std::uint64_t order_key(double v) {
    std::uint64_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    bits &= ~static_cast<std::uint64_t>(0) * static_cast<std::uint64_t>(v != 0.0);
    const std::uint64_t flip = static_cast<std::uint64_t>(static_cast<std::int64_t>(bits) >> 63) | (1ULL << 63);
    return std::isnan(v) ? 0 : bits ^ flip;
}

// The comparison sort of the numbers of a column: std::sort as GCC's library makes it (the
// introsort whose order among equal values the orders keep), rebuilt move for move, with one
// change that leaves every move as it was. Its partition scans from both ends, stopping on the
// left at a row not below the pivot and on the right at one not above it, and swaps each such
// pair in turn until the scans cross: the pairs are the k-th stop from the left with the k-th
// from the right, so stops found a block at a time without a branch (where each comparison
// mispredicts half the time), then swapped in pairs, make the same swaps; near the crossing,
// and where most rows stop (rows equal to the pivot, swapped as fast by the plain scans), the
// scans go on from where the pairs left them.
using KeyedRow = std::pair<std::uint64_t, std::int64_t>;

inline bool key_below(const KeyedRow &a, const KeyedRow &b) { return a.first < b.first; }

constexpr std::ptrdiff_t kSortThreshold = 16;  // the library's: shorter runs wait for the insertion sort
constexpr std::ptrdiff_t kStopBlock = 128;     // rows whose stops are found at once (offsets fit a byte)
constexpr std::ptrdiff_t kBlockedFrom = 1024;  // shorter ranges take the plain scans (quicker below)
// Stops in a range's first two blocks past which the plain scans take the range: a quarter of
// the rows equal to the pivot.
constexpr std::ptrdiff_t kManyStops = kStopBlock * 5 / 4;

inline void median_to_first(KeyedRow *result, KeyedRow *a, KeyedRow *b, KeyedRow *c) {
    if (key_below(*a, *b)) {
        if (key_below(*b, *c))
            std::iter_swap(result, b);
        else if (key_below(*a, *c))
            std::iter_swap(result, c);
        else
            std::iter_swap(result, a);
    } else if (key_below(*a, *c)) {
        std::iter_swap(result, a);
    } else if (key_below(*b, *c)) {
        std::iter_swap(result, c);
    } else {
        std::iter_swap(result, b);
    }
}

// The library's partition of [first, last) about *pivot, which lies before first.
inline KeyedRow *scan_partition(KeyedRow *first, KeyedRow *last, const KeyedRow *pivot) {
    while (true) {
        while (key_below(*first, *pivot)) ++first;
        --last;
        while (key_below(*pivot, *last)) --last;
        if (!(first < last)) return first;
        std::iter_swap(first, last);
        ++first;
    }
}

// The stops among the kStopBlock rows after `edge` (from the left: rows not below the pivot key
// p) or before it (from the right, nearest first: rows not above p), as offsets from the edge.
template <bool FromRight>
std::ptrdiff_t block_stops(const KeyedRow *edge, std::uint64_t p, std::uint8_t *at) {
    std::ptrdiff_t count = 0;
    for (std::ptrdiff_t i = 0; i < kStopBlock; ++i) {
        at[count] = static_cast<std::uint8_t>(i);
        count += FromRight ? !(p < edge[-1 - i].first) : !(edge[i].first < p);
    }
    return count;
}

#if defined(VANTOR_ORDERS_AVX2)
// block_stops for processors with AVX-512 (chosen at run time): the keys of eight rows taken out
// of their pairs by one permutation (nearest the edge first), compared with the pivot key into a
// mask, and the offsets of sixteen rows' stops moved to the front of a register by a compress
// within it and written as bytes, where the portable loop takes a row at a time.
template <bool FromRight>
__attribute__((target("avx512f,popcnt"))) std::ptrdiff_t block_stops_avx512(const KeyedRow *edge, std::uint64_t p,
                                                                     std::uint8_t *at) {
    static_assert(kStopBlock % 16 == 0, "stops are found sixteen rows at a time");
    static_assert(sizeof(KeyedRow) == 16, "a row is its key and its position");
    const __m512i pivot = _mm512_set1_epi64(static_cast<long long>(p));
    const __m512i keys_of = FromRight ? _mm512_set_epi64(0, 2, 4, 6, 8, 10, 12, 14)
                                      : _mm512_set_epi64(14, 12, 10, 8, 6, 4, 2, 0);
    const __m512i step = _mm512_set1_epi32(16);
    __m512i offsets = _mm512_set_epi32(15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0);
    const long long *rows = reinterpret_cast<const long long *>(edge);
    std::ptrdiff_t count = 0;
    for (std::ptrdiff_t i = 0; i < kStopBlock; i += 16) {
        __mmask8 half[2];
        for (std::ptrdiff_t h = 0; h < 2; ++h) {
            // Rows i + 8h + l (l = 0 .. 7) from the edge: edge[i + 8h + l] to its right,
            // edge[-1 - i - 8h - l] to its left.
            const long long *first = FromRight ? rows - 2 * (i + 8 * h + 8) : rows + 2 * (i + 8 * h);
            const __m512i keys = _mm512_permutex2var_epi64(_mm512_loadu_si512(first), keys_of,
                                                           _mm512_loadu_si512(first + 8));
            half[h] = FromRight ? _mm512_cmp_epu64_mask(keys, pivot, _MM_CMPINT_LE)
                                : _mm512_cmp_epu64_mask(keys, pivot, _MM_CMPINT_NLT);
        }
        const __mmask16 stops = _mm512_kunpackb(half[1], half[0]);
        _mm_storeu_si128(reinterpret_cast<__m128i *>(at + count),
                         _mm512_maskz_cvtepi32_epi8(0xFFFF, _mm512_maskz_compress_epi32(stops, offsets)));
        count += __builtin_popcount(static_cast<unsigned>(stops));
        offsets = _mm512_add_epi32(offsets, step);
    }
    return count;
}
#endif

// scan_partition's swaps, the stops of the rows not yet swapped found a block at a time.
inline KeyedRow *block_partition(KeyedRow *first, KeyedRow *last, const KeyedRow *pivot) {
    const std::uint64_t p = pivot->first;
#if defined(VANTOR_ORDERS_AVX2)
    const bool wide = vantor::has_avx512f() && vantor::has_popcnt();
#endif
    auto stops = [&](auto from_right, const KeyedRow *edge, std::uint8_t *at) {
#if defined(VANTOR_ORDERS_AVX2)
        if (wide) return block_stops_avx512<decltype(from_right)::value>(edge, p, at);
#endif
        return block_stops<decltype(from_right)::value>(edge, p, at);
    };
    std::uint8_t left_at[kStopBlock], right_at[kStopBlock];
    std::ptrdiff_t n_left = 0, n_right = 0, from_left = 0, from_right = 0;
    KeyedRow *unseen_first = first, *unseen_last = last;  // rows no block has looked at
    KeyedRow *left_block = first, *right_block = last;
    KeyedRow *resume_first = first, *resume_last = last;  // the scans' places after the swaps so far
    while (true) {
        if (n_left == 0) {
            if (unseen_last - unseen_first < kStopBlock) break;
            left_block = unseen_first;
            from_left = 0;
            n_left = stops(std::false_type{}, left_block, left_at);
            unseen_first += kStopBlock;
        }
        if (n_right == 0) {
            if (unseen_last - unseen_first < kStopBlock) break;
            right_block = unseen_last;
            from_right = 0;
            n_right = stops(std::true_type{}, right_block, right_at);
            unseen_last -= kStopBlock;
        }
        if (left_block == first && right_block == last && n_left + n_right > kManyStops) break;
        const std::ptrdiff_t pairs = std::min(n_left, n_right);
        for (std::ptrdiff_t t = 0; t < pairs; ++t)
            std::iter_swap(left_block + left_at[from_left + t], right_block - 1 - right_at[from_right + t]);
        if (pairs > 0) {
            resume_first = left_block + left_at[from_left + pairs - 1] + 1;
            resume_last = right_block - 1 - right_at[from_right + pairs - 1];
        }
        n_left -= pairs;
        n_right -= pairs;
        from_left += pairs;
        from_right += pairs;
    }
    return scan_partition(resume_first, resume_last, pivot);
}

void introsort_loop(KeyedRow *first, KeyedRow *last, std::ptrdiff_t depth) {
    while (last - first > kSortThreshold) {
        if (depth == 0) {
            std::partial_sort(first, last, last, key_below);  // the library's heap sort, as its own fallback
            return;
        }
        --depth;
        median_to_first(first, first + 1, first + (last - first) / 2, last - 1);
        KeyedRow *cut = last - first >= kBlockedFrom ? block_partition(first + 1, last, first)
                                                     : scan_partition(first + 1, last, first);
        introsort_loop(cut, last, depth);
        last = cut;
    }
}

inline void insert_unguarded(KeyedRow *last) {
    KeyedRow value = *last;
    KeyedRow *next = last - 1;
    while (key_below(value, *next)) {
        *last = *next;
        last = next;
        --next;
    }
    *last = value;
}

inline void insertion_sort(KeyedRow *first, KeyedRow *last) {
    if (first == last) return;
    for (KeyedRow *i = first + 1; i != last; ++i) {
        if (key_below(*i, *first)) {
            const KeyedRow value = *i;
            std::move_backward(first, i, i + 1);
            *first = value;
        } else {
            insert_unguarded(i);
        }
    }
}

void sort_keyed(KeyedRow *first, KeyedRow *last) {
    const std::ptrdiff_t n = last - first;
    if (n == 0) return;
    std::ptrdiff_t lg = 0;
    while ((n >> (lg + 1)) != 0) ++lg;
    introsort_loop(first, last, 2 * lg);
    if (n > kSortThreshold) {
        insertion_sort(first, first + kSortThreshold);
        for (KeyedRow *i = first + kSortThreshold; i != last; ++i) insert_unguarded(i);
    } else {
        insertion_sort(first, last);
    }
}

// The order comparison_order gives, of the n rows whose order keys key_of(i) gives (0 for NaN).
// The keys may be read from `order` itself: each is read before the first row is written.
template <class KeyOf>
void keyed_order(std::size_t n, KeyOf key_of, std::int64_t *order) {
    std::vector<KeyedRow> keyed;
    keyed.reserve(n);
    std::vector<std::int64_t> missing;
    for (std::size_t i = 0; i < n; ++i) {
        const std::uint64_t key = key_of(i);
        if (key == 0)
            missing.push_back(static_cast<std::int64_t>(i));
        else
            keyed.emplace_back(key, static_cast<std::int64_t>(i));
    }
    sort_keyed(keyed.data(), keyed.data() + keyed.size());
    for (std::size_t i = 0; i < keyed.size(); ++i) order[i] = keyed[i].second;
    std::copy(missing.begin(), missing.end(), order + keyed.size());
}

// Ascending order of `values` (read with the given stride) with NaN after every number, as
// NumPy sorts, written to `order`. The values travel with their row numbers, which keeps the
// comparisons in cache. Among equal values the order is std::sort's: the radix path below
// gives the same orders where no two values are equal; this sort stays for ties and short columns.
// The numbers are compared by their order keys, each comparison answering as the numbers' own
// (equal keys for equal numbers, -0 and 0 among them), so the sort makes the same moves on them
// as on the numbers; integers compare faster.
void comparison_order(const double *values, std::size_t n, std::size_t stride, std::int64_t *order) {
    keyed_order(n, [&](std::size_t i) { return order_key(values[i * stride]); }, order);
}

// Below this many rows the comparison sort is the quicker; at 2^32 rows a position no longer
// fits the half word the radix path packs it in.
constexpr std::size_t kRadixRows = 1024;
constexpr std::uint64_t kHalf = 0xffffffffULL;

struct OrderScratch {
    std::vector<std::uint64_t> keys, a, b;
    std::vector<std::uint32_t> missing, counts;
};

// Whether values evenly spaced over the column repeat one another: a column of few distinct
// values shows it in a sample, and goes straight to the comparison sort.
bool sample_repeats(const double *values, std::size_t n, std::size_t stride) {
    constexpr std::size_t kSample = 1024;
    std::uint64_t sample[kSample];
    std::size_t size = 0;
    for (std::size_t t = 0; t < kSample; ++t) {
        const std::uint64_t k = order_key(values[t * n / kSample * stride]);
        sample[size] = k;
        size += k != 0;
    }
    std::sort(sample, sample + size);
    return std::adjacent_find(sample, sample + size) != sample + size;
}

// The order of the `n` order keys `keys` (0 for NaN) as comparison_order gives it for their
// values, into `order`, or false where two numbers are equal: std::sort's order among equal
// values is its own, so the caller then runs it. `keys` may be `order` itself: every key is read
// before the first position is written, and on false none is. The numbers' (high key half,
// position) words are sorted by a stable radix sort on the high halves in three passes of 9, 9
// and 14 bits, whose counts are taken as the words are made: a pass over the 512 places of a
// low digit writes within the first-level cache, where 2,048 places did not, and the top digit
// (sign, exponent and two bits) takes few of its places on data of a few hundred binades or
// less. Most words are then alone in their high half, and runs sharing one are sorted by (low
// half, position). Distinct numbers have one order, which is std::sort's too.
bool radix_order(std::size_t n, const std::uint64_t *keys, std::int64_t *order, OrderScratch &s) {
    s.a.resize(n);
    s.b.resize(n);
    s.missing.resize(n + 1);
    std::uint64_t *a = s.a.data(), *b = s.b.data();
    std::uint32_t *missing = s.missing.data();
    constexpr int kPasses = 3, kShift[kPasses] = {32, 41, 50};
    constexpr std::size_t kPlaces[kPasses] = {512, 512, 16384};
    // The top digit is shared by runs of neighbouring rows, and an increment of the count a row
    // before made waits on its store: that digit is counted in two sets, rows taking them in
    // turn, added up before the passes.
    s.counts.assign(kPlaces[0] + kPlaces[1] + 3 * kPlaces[2], 0);
    std::uint32_t *counts[kPasses] = {s.counts.data(), s.counts.data() + kPlaces[0],
                                      s.counts.data() + kPlaces[0] + kPlaces[1]};
    std::uint32_t *top[2] = {counts[2] + kPlaces[2], counts[2] + 2 * kPlaces[2]};
    std::size_t m = 0, z = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const std::uint64_t key = keys[i];
        const std::uint64_t x = (key & ~kHalf) | i;
        const std::uint32_t number = key != 0;
        a[m] = x;
        missing[z] = static_cast<std::uint32_t>(i);
        m += number;
        z += 1 - number;
        counts[0][(x >> kShift[0]) & (kPlaces[0] - 1)] += number;
        counts[1][(x >> kShift[1]) & (kPlaces[1] - 1)] += number;
        top[i & 1][x >> kShift[2]] += number;
    }
    for (std::size_t d = 0; d < kPlaces[2]; ++d) counts[2][d] = top[0][d] + top[1][d];
    for (int pass = 0; pass < kPasses; ++pass) {
        const int shift = kShift[pass];
        const std::uint64_t mask = kPlaces[pass] - 1;
        std::uint32_t *c = counts[pass];
        // A pass whose digit every word shares leaves them in place.
        if (m == 0 || c[(a[0] >> shift) & mask] == m) continue;
        std::uint32_t sum = 0;
        for (std::size_t d = 0; d <= mask; ++d) {
            const std::uint32_t count = c[d];
            c[d] = sum;
            sum += count;
        }
        for (std::size_t i = 0; i < m; ++i) {
            const std::uint64_t x = a[i];
            b[c[(x >> shift) & mask]++] = x;
        }
        std::swap(a, b);
    }
    // Runs sharing a high half, put in order in place, before any position is written.
    for (std::size_t i = 0; i + 1 < m;) {
        const std::uint64_t high = a[i] >> 32;
        if ((a[i + 1] >> 32) != high) {
            ++i;
            continue;
        }
        std::size_t j = i + 2;
        while (j < m && (a[j] >> 32) == high) ++j;
        std::uint64_t *run = b;
        const std::size_t length = j - i;
        for (std::size_t t = 0; t < length; ++t) {
            const std::uint64_t at = a[i + t] & kHalf;
            run[t] = (keys[at] << 32) | at;
        }
        if (length <= 16) {
            for (std::size_t t = 1; t < length; ++t) {
                const std::uint64_t e = run[t];
                std::size_t u = t;
                for (; u > 0 && run[u - 1] > e; --u) run[u] = run[u - 1];
                run[u] = e;
            }
        } else {
            std::sort(run, run + length);
        }
        for (std::size_t t = 0; t < length; ++t) {
            if (t > 0 && (run[t] >> 32) == (run[t - 1] >> 32)) return false;
            a[i + t] = (high << 32) | (run[t] & kHalf);
        }
        i = j;
    }
    for (std::size_t i = 0; i < m; ++i) order[i] = static_cast<std::int64_t>(a[i] & kHalf);
    for (std::size_t t = 0; t < z; ++t) order[m + t] = missing[t];
    return true;
}

// Whether a column of `n` values goes by radix_order (the comparison sort otherwise).
bool radix_column(const double *values, std::size_t n, std::size_t stride) {
    return n >= kRadixRows && n <= kHalf && !sample_repeats(values, n, stride);
}

void sort_order(const double *values, std::size_t n, std::size_t stride, std::int64_t *order, OrderScratch &s) {
    if (radix_column(values, n, stride)) {
        s.keys.resize(n);
        for (std::size_t i = 0; i < n; ++i) s.keys[i] = order_key(values[i * stride]);
        if (radix_order(n, s.keys.data(), order, s)) return;
    }
    comparison_order(values, n, stride, order);
}

std::vector<std::int64_t> sort_order(const double *values, std::size_t n) {
    std::vector<std::int64_t> order(n);
    OrderScratch scratch;
    sort_order(values, n, 1, order.data(), scratch);
    return order;
}

// Percentile-grid positions over ascending values: at least `msl` rows per side, no cut between
// values within kEpsilon, and the k-th accepted position at the k-th grid fraction or beyond.
// The grid test only tightens as the positions grow, so the first position that passes it for
// the next fraction is found by bisection, and only the cheap tests are run row by row.
std::vector<std::int64_t> grid_positions(const double *sorted, std::size_t n, long grid, long msl) {
    std::vector<std::int64_t> positions;
    if (n == 0) return positions;
    const double range = sorted[n - 1] - sorted[0];
    if (!(range >= kEpsilon)) return positions;
    const double dn = static_cast<double>(n), dmsl = static_cast<double>(msl);
    const bool by_rows = dn > static_cast<double>(grid + 1) * dmsl, by_range = !by_rows && dn > 2.0 * dmsl;
    // Whether position p reaches the grid fraction `percentage`.
    auto reaches = [&](std::size_t p, double percentage) {
        const double dp = static_cast<double>(p);
        if (by_rows) return !(dp / dn < percentage);
        if (by_range) return !((dp - dmsl) / (dn - 2.0 * dmsl) < percentage);
        return dp == dmsl;
    };
    // Position p = i + 1 passes the tests that do not depend on the grid.
    auto admissible = [&](std::size_t i) {
        const double dp = static_cast<double>(i + 1);
        return i != n - 1 && !(dp < dmsl || dn - dp < dmsl) && !(sorted[i + 1] - sorted[i] <= kEpsilon);
    };
    long idx = 0;
    std::size_t i = 0;
    while (i < n) {
        const double percentage = static_cast<double>(idx + 1) / static_cast<double>(grid + 1);
        if (by_rows || by_range) {
            // The least p in [i + 1, n] that reaches the fraction (n when none below it does).
            std::size_t low = i + 1, high = n;
            if (!reaches(n, percentage)) break;
            while (low < high) {
                const std::size_t mid = low + (high - low) / 2;
                if (reaches(mid, percentage))
                    high = mid;
                else
                    low = mid + 1;
            }
            i = low - 1;
            while (i < n && !admissible(i)) ++i;
            if (i >= n) break;
        } else {
            while (i < n && !(admissible(i) && reaches(i + 1, percentage))) ++i;
            if (i >= n) break;
        }
        ++idx;
        positions.push_back(static_cast<std::int64_t>(i + 1));
        ++i;
    }
    return positions;
}

// Custom split values as positions: the number of values at most each point, sorted, without
// repeats, and only where both sides keep at least one row.
std::vector<std::int64_t> custom_positions(const double *sorted, std::size_t n, const double *points,
                                           std::size_t n_points) {
    // NaN sorts last and is never at most a point.
    std::size_t finite = n;
    while (finite > 0 && std::isnan(sorted[finite - 1])) --finite;
    std::vector<std::int64_t> positions;
    positions.reserve(n_points);
    for (std::size_t k = 0; k < n_points; ++k) {
        const double v = points[k];
        const std::size_t count =
            std::isnan(v) ? 0 : static_cast<std::size_t>(std::upper_bound(sorted, sorted + finite, v) - sorted);
        if (count >= 1 && count + 1 <= n) positions.push_back(static_cast<std::int64_t>(count));
    }
    std::sort(positions.begin(), positions.end());
    positions.erase(std::unique(positions.begin(), positions.end()), positions.end());
    return positions;
}

// Weighted sums of one side: weight, weight squared, weight x target, and per column weight x
// value, weight x value squared, weight x value x target.
struct SideSums {
    double n = 0.0, sq_sw = 0.0, y = 0.0;
    std::vector<double> x, xx, xy;
    explicit SideSums(std::size_t p) : x(p, 0.0), xx(p, 0.0), xy(p, 0.0) {}
};

// The side model: one weighted one-variable slope per column, the variance corrected by
// N^2 / (N^2 - sum w^2); a column whose variance is exactly 0 gets slope 0.
double side_model(const SideSums &s, std::vector<double> &slope) {
    const std::size_t p = slope.size();
    const double t = s.y / s.n;
    const double correction = (s.n * s.n) / (s.n * s.n - s.sq_sw);
    double intercept = t;
    for (std::size_t j = 0; j < p; ++j) {
        const double m = s.x[j] / s.n;
        const double v = (s.xx[j] / s.n - m * m) * correction;
        slope[j] = v != 0.0 ? (s.xy[j] / s.n - m * t) / v : 0.0;
        intercept -= m * slope[j];
    }
    return intercept;
}

// Weighted sums of one side about a fixed origin (u = x - origin, v = y - target origin): weight
// x u, weight x v, weight x v^2, weight x u v and the weighted Gram matrix of u. A linear model's
// weighted squared error over the side follows from them in closed form, without a pass over
// its rows; taking the origin at the node's means keeps the closed form's cancellation small.
// The Gram matrix is kept as its upper triangle in whole 4 x 4 tiles of a `stride` x `stride`
// table (the columns padded with zeros to a multiple of 4), the form its tiled update fills.
constexpr std::size_t kTile = 4;

inline std::size_t tiled(std::size_t p) { return (p + kTile - 1) / kTile * kTile; }

struct CentredSums {
    double v = 0.0, vv = 0.0;
    std::size_t stride;
    std::vector<double> u, uv, uu;
    explicit CentredSums(std::size_t p) : stride(tiled(p)), u(p, 0.0), uv(p, 0.0), uu(stride * stride, 0.0) {}
    double gram(std::size_t j, std::size_t k) const { return j <= k ? uu[j * stride + k] : uu[k * stride + j]; }
};

// Weighted mean squared error of y - intercept - x . slope over a side with weight sum `weight`:
// sum w (v - u . b - d)^2 / weight, d = intercept + origin . b - target origin. Never below 0.
double side_loss(const CentredSums &c, double weight, const std::vector<double> &origin, double target_origin,
                 const std::vector<double> &slope, double intercept) {
    const std::size_t p = slope.size();
    double d = intercept - target_origin, ub = 0.0, uvb = 0.0, quadratic = 0.0;
    for (std::size_t j = 0; j < p; ++j) {
        d += origin[j] * slope[j];
        ub += c.u[j] * slope[j];
        uvb += c.uv[j] * slope[j];
        double row = 0.0;
        for (std::size_t k = 0; k < p; ++k) row += c.gram(j, k) * slope[k];
        quadratic += slope[j] * row;
    }
    const double sum = c.vv - 2.0 * uvb + quadratic - 2.0 * d * (c.v - ub) + d * d * weight;
    const double loss = sum / weight;
    return loss < 0.0 ? 0.0 : loss;
}

struct Node {
    const double *x, *y, *w;
    std::size_t n, p;
};

// The node's rows ordered by one feature, with the feature's candidate positions. The rows
// themselves are gathered in that order once (`xs`, `ys`, `ws`) where `gather` asks for it;
// otherwise they are read through `order`.
struct SortedFeature {
    std::vector<double> sorted, xs, ys, ws;
    std::vector<std::int64_t> order, positions;
    double node_weight = 0.0;
};

// Refuses a given order under which the gathered values of `column` do not ascend (NaN last).
void check_ascending(const std::vector<double> &sorted, std::size_t column) {
    for (std::size_t i = 1; i < sorted.size(); ++i) {
        const double before = sorted[i - 1], value = sorted[i];
        if (std::isnan(before) ? !std::isnan(value) : value < before)
            throw nb::value_error(
                ("orders row " + std::to_string(column) + " must take its column in ascending order, NaN last")
                    .c_str());
    }
}

SortedFeature sort_feature(const Node &node, std::int64_t feature, bool custom, const double *points,
                           std::size_t n_points, long grid, long msl, const std::int64_t *given_order = nullptr,
                           bool gather = true) {
    const std::size_t n = node.n, p = node.p;
    const std::size_t column = static_cast<std::size_t>(feature);
    SortedFeature out;
    out.sorted.resize(n);
    if (given_order != nullptr) {
        out.order.assign(given_order, given_order + n);
        for (std::size_t i = 0; i < n; ++i) out.sorted[i] = node.x[static_cast<std::size_t>(out.order[i]) * p + column];
        check_ascending(out.sorted, column);
    } else {
        std::vector<double> values(n);
        for (std::size_t i = 0; i < n; ++i) values[i] = node.x[i * p + column];
        out.order = sort_order(values.data(), n);
        for (std::size_t i = 0; i < n; ++i) out.sorted[i] = values[static_cast<std::size_t>(out.order[i])];
    }
    out.positions = custom ? custom_positions(out.sorted.data(), n, points, n_points)
                           : grid_positions(out.sorted.data(), n, grid, msl);
    if (out.positions.empty()) return out;
    if (!gather) {
        for (std::size_t i = 0; i < n; ++i) out.node_weight += node.w[static_cast<std::size_t>(out.order[i])];
        return out;
    }
    out.xs.resize(n * p);
    out.ys.resize(n);
    out.ws.resize(n);
    for (std::size_t i = 0; i < n; ++i) {
        const std::size_t r = static_cast<std::size_t>(out.order[i]);
        std::copy(node.x + r * p, node.x + r * p + p, out.xs.begin() + static_cast<std::ptrdiff_t>(i * p));
        out.ys[i] = node.y[r];
        out.ws[i] = node.w[r];
    }
    for (std::size_t i = 0; i < n; ++i) out.node_weight += out.ws[i];
    return out;
}

void no_candidate(double *out) {
    out[0] = kNaN, out[1] = kNaN, out[2] = kInf, out[3] = kInf, out[4] = kInf, out[5] = kNaN;
}

// Keeps the position when it beats the best so far by more than kEpsilon.
void offer(double *out, double &best, double current, std::size_t split, std::int64_t feature, double left_loss,
           double right_loss, const std::vector<double> &sorted) {
    if (current < best - kEpsilon) {
        best = current;
        out[0] = static_cast<double>(split);
        out[1] = static_cast<double>(feature);
        out[2] = current;
        out[3] = left_loss;
        out[4] = right_loss;
        out[5] = (sorted[split - 1] + sorted[split]) / 2.0;
    }
}

// Adds sum w u u^T over `rows` rows of u and w u (row-major, `stride` columns, zero-padded) to
// the upper tiles of `gram`. Each tile stays in registers over the rows, and every entry takes
// its rows' products in row order, as a row-by-row update would.
__attribute__((target_clones("avx2", "default"))) void add_gram(const double *__restrict us,
                                                                 const double *__restrict wus, std::size_t stride,
                                                                 std::size_t rows, double *__restrict gram) {
    for (std::size_t jb = 0; jb < stride; jb += kTile)
        for (std::size_t kb = jb; kb < stride; kb += kTile) {
            double acc[kTile][kTile];
            for (std::size_t a = 0; a < kTile; ++a)
                for (std::size_t b = 0; b < kTile; ++b) acc[a][b] = gram[(jb + a) * stride + kb + b];
            for (std::size_t i = 0; i < rows; ++i) {
                const double *__restrict wu = wus + i * stride + jb;
                const double *__restrict u = us + i * stride + kb;
                for (std::size_t a = 0; a < kTile; ++a)
                    for (std::size_t b = 0; b < kTile; ++b) acc[a][b] += wu[a] * u[b];
            }
            for (std::size_t a = 0; a < kTile; ++a)
                for (std::size_t b = 0; b < kTile; ++b) gram[(jb + a) * stride + kb + b] = acc[a][b];
        }
}

// Rows taken into the Gram update at a time: their u and w u stay in cache between the two.
constexpr std::size_t kGramRows = 128;

// Scratch of `add_rows` for one block of rows: the rows themselves, u and w u (row-major,
// `tiled(p)` columns, zero in the padding columns), and each row's weight, weight x target and
// centred target.
struct GramScratch {
    std::vector<double> xs, us, wus, w, wy, v;
    explicit GramScratch(std::size_t p)
        : xs(kGramRows * tiled(p), 0.0), us(kGramRows * tiled(p), 0.0), wus(kGramRows * tiled(p), 0.0),
          w(kGramRows), wy(kGramRows), v(kGramRows) {}
};

// How many rows ahead `add_rows` asks for the rows it reads through an order.
constexpr std::size_t kAhead = 12;

// Rows read in a feature's order are scattered over the table: the row kAhead places after
// place i is asked for, so that its loads overlap the work on the rows before it.
inline void ask_ahead(const double *xs, const double *ys, const double *ws, const std::int64_t *order, std::size_t p,
                      std::size_t i) {
    const std::size_t ahead = static_cast<std::size_t>(order[i + kAhead]);
    const double *row = xs + ahead * p;
    for (std::size_t j = 0; j < p; j += 8) __builtin_prefetch(row + j);
    __builtin_prefetch(row + p - 1);
    __builtin_prefetch(ys + ahead);
    __builtin_prefetch(ws + ahead);
}

// Four entries of `a` from column `j` (as many as lie below `p`, the rest 0), and back.
inline Double4 load_columns(const double *a, std::size_t j, std::size_t p) {
    Double4 v = {0.0, 0.0, 0.0, 0.0};
    std::memcpy(&v, a + j, sizeof(double) * std::min<std::size_t>(kTile, p - j));
    return v;
}

inline void store_columns(double *a, std::size_t j, std::size_t p, Double4 v) {
    std::memcpy(a + j, &v, sizeof(double) * std::min<std::size_t>(kTile, p - j));
}

// Adds the rows order[begin] .. order[end - 1] of the node (rows begin .. end - 1 without an
// order) to the side's plain sums and to its sums about `origin`. A block of rows is gathered
// first; then each group of four columns takes the block's rows in turn with its sums held in
// registers (sums kept in memory would wait on their own last store from row to row), and every
// sum still adds its rows in row order, by the same operations. Built for AVX2 as well where the
// processor has it: the Gram update is most of a scan's work.
__attribute__((target_clones("avx2", "default"))) void add_rows(
    const double *__restrict xs, const double *__restrict ys, const double *__restrict ws,
    const std::int64_t *__restrict order, std::size_t p, std::size_t begin, std::size_t end,
    const double *__restrict origin, double target_origin, GramScratch &scratch, SideSums &s, CentredSums &c) {
    const std::size_t stride = c.stride;
    double *__restrict bx = scratch.xs.data(), *__restrict bu = scratch.us.data(), *__restrict bwu = scratch.wus.data();
    double *__restrict bw = scratch.w.data(), *__restrict bwy = scratch.wy.data(), *__restrict bv = scratch.v.data();
    for (std::size_t first = begin; first < end; first += kGramRows) {
        const std::size_t last = std::min(end, first + kGramRows), rows = last - first;
        double n = s.n, sq_sw = s.sq_sw, sy = s.y, cv = c.v, cvv = c.vv;
        for (std::size_t i = first; i < last; ++i) {
            if (order != nullptr && i + kAhead < end) ask_ahead(xs, ys, ws, order, p, i);
            const std::size_t r = order != nullptr ? static_cast<std::size_t>(order[i]) : i;
            const double w = ws[r], wy = w * ys[r];
            n += w;
            sq_sw += w * w;
            sy += wy;
            const double v = ys[r] - target_origin, wv = w * v;
            cv += wv;
            cvv += wv * v;
            // Copied four at a time where a row has four more values (a call of memmove per row
            // would cost more than the copy), the rest one by one.
            const double *__restrict row = xs + r * p;
            double *__restrict to = bx + (i - first) * stride;
            std::size_t j = 0;
            for (; j + kTile <= p; j += kTile) std::memcpy(to + j, row + j, sizeof(double) * kTile);
            for (; j < p; ++j) to[j] = row[j];
            bw[i - first] = w;
            bwy[i - first] = wy;
            bv[i - first] = v;
        }
        s.n = n;
        s.sq_sw = sq_sw;
        s.y = sy;
        c.v = cv;
        c.vv = cvv;
        for (std::size_t j = 0; j < stride; j += kTile) {
            Double4 sx = load_columns(s.x.data(), j, p), sxx = load_columns(s.xx.data(), j, p),
                    sxy = load_columns(s.xy.data(), j, p), cu = load_columns(c.u.data(), j, p),
                    cuv = load_columns(c.uv.data(), j, p);
            const Double4 o = load_columns(origin, j, p);
            for (std::size_t i = 0; i < rows; ++i) {
                Double4 x;
                std::memcpy(&x, bx + i * stride + j, sizeof x);
                const double w = bw[i], wy = bwy[i], v = bv[i];
                const Double4 w4 = {w, w, w, w}, wy4 = {wy, wy, wy, wy}, v4 = {v, v, v, v};
                const Double4 wx = w4 * x;
                sx = sx + wx;
                sxx = sxx + wx * x;
                sxy = sxy + x * wy4;
                const Double4 u = x - o, wu = w4 * u;
                std::memcpy(bu + i * stride + j, &u, sizeof u);
                std::memcpy(bwu + i * stride + j, &wu, sizeof wu);
                cu = cu + wu;
                cuv = cuv + wu * v4;
            }
            store_columns(s.x.data(), j, p, sx);
            store_columns(s.xx.data(), j, p, sxx);
            store_columns(s.xy.data(), j, p, sxy);
            store_columns(c.u.data(), j, p, cu);
            store_columns(c.uv.data(), j, p, cuv);
        }
        add_gram(bu, bwu, stride, rows, c.uu.data());
    }
}

// add_target_rows (below) for rows of P columns: each sum held in a register over the rows,
// where sums kept in memory would wait on their own last store from row to row. Inlined into
// each build of its caller.
template <std::size_t P>
__attribute__((always_inline)) inline void target_rows_of(const double *__restrict xs, const double *__restrict ys,
                                                          const double *__restrict ws,
                                                          const std::int64_t *__restrict order, std::size_t begin,
                                                          std::size_t end,
                                                          const double *__restrict origin, double target_origin,
                                                          SideSums &s, CentredSums &c) {
    double axy[P], auv[P], o[P];
    for (std::size_t j = 0; j < P; ++j) {
        axy[j] = s.xy[j];
        auv[j] = c.uv[j];
        o[j] = origin[j];
    }
    double sy = s.y, cv = c.v, cvv = c.vv;
    for (std::size_t i = begin; i < end; ++i) {
        if (order != nullptr && i + kAhead < end) ask_ahead(xs, ys, ws, order, P, i);
        const std::size_t r = order != nullptr ? static_cast<std::size_t>(order[i]) : i;
        const double w = ws[r], wy = w * ys[r];
        sy += wy;
        const double *__restrict row = xs + r * P;
        for (std::size_t j = 0; j < P; ++j) axy[j] += row[j] * wy;
        const double v = ys[r] - target_origin, wv = w * v;
        cv += wv;
        cvv += wv * v;
        for (std::size_t j = 0; j < P; ++j) {
            const double wu = w * (row[j] - o[j]);
            auv[j] += wu * v;
        }
    }
    for (std::size_t j = 0; j < P; ++j) {
        s.xy[j] = axy[j];
        c.uv[j] = auv[j];
    }
    s.y = sy;
    c.v = cv;
    c.vv = cvv;
}

// The sums of `add_rows` that read the target (weight x target and its products with each
// column, and the centred target's sums), each taken by the same operations in the same order:
// the other sums depend on the rows and weights alone, which a scan of the same rows with another
// target (a booster's next round) takes from its memo.
__attribute__((target_clones("avx2", "default"))) void add_target_rows(
    const double *__restrict xs, const double *__restrict ys, const double *__restrict ws,
    const std::int64_t *__restrict order, std::size_t p, std::size_t begin, std::size_t end,
    const double *__restrict origin, double target_origin, SideSums &s, CentredSums &c) {
#define VANTOR_TARGET_ROWS(P) \
    case P: return target_rows_of<P>(xs, ys, ws, order, begin, end, origin, target_origin, s, c);
    switch (p) {
        VANTOR_TARGET_ROWS(1) VANTOR_TARGET_ROWS(2) VANTOR_TARGET_ROWS(3) VANTOR_TARGET_ROWS(4)
        VANTOR_TARGET_ROWS(5) VANTOR_TARGET_ROWS(6) VANTOR_TARGET_ROWS(7) VANTOR_TARGET_ROWS(8)
        VANTOR_TARGET_ROWS(9) VANTOR_TARGET_ROWS(10) VANTOR_TARGET_ROWS(11) VANTOR_TARGET_ROWS(12)
        VANTOR_TARGET_ROWS(13) VANTOR_TARGET_ROWS(14) VANTOR_TARGET_ROWS(15) VANTOR_TARGET_ROWS(16)
        VANTOR_TARGET_ROWS(20) VANTOR_TARGET_ROWS(24) VANTOR_TARGET_ROWS(32)
        default: break;
    }
#undef VANTOR_TARGET_ROWS
    double *__restrict sxy = s.xy.data(), *__restrict cuv = c.uv.data();
    for (std::size_t i = begin; i < end; ++i) {
        if (order != nullptr && i + kAhead < end) ask_ahead(xs, ys, ws, order, p, i);
        const std::size_t r = order != nullptr ? static_cast<std::size_t>(order[i]) : i;
        const double w = ws[r], wy = w * ys[r];
        s.y += wy;
        const double *__restrict row = xs + r * p;
        for (std::size_t j = 0; j < p; ++j) sxy[j] += row[j] * wy;
        const double v = ys[r] - target_origin, wv = w * v;
        c.v += wv;
        c.vv += wv * v;
        for (std::size_t j = 0; j < p; ++j) {
            const double wu = w * (row[j] - origin[j]);
            cuv[j] += wu * v;
        }
    }
}

// A side's sums at one candidate position, as far as they do not read the target.
struct FixedSums {
    SideSums plain;
    CentredSums centred;
    explicit FixedSums(std::size_t p) : plain(p), centred(p) {}
    std::size_t bytes() const {
        return sizeof(double) * (plain.x.size() * 5 + centred.uu.size()) + sizeof *this;
    }
};

// Copies the sums that do not read the target from `fixed` into `s` and `c`.
void take_fixed(const FixedSums &fixed, SideSums &s, CentredSums &c) {
    s.n = fixed.plain.n;
    s.sq_sw = fixed.plain.sq_sw;
    s.x = fixed.plain.x;
    s.xx = fixed.plain.xx;
    c.u = fixed.centred.u;
    c.uu = fixed.centred.uu;
}

// What scans of one node's rows with other targets share: the node's rows and weights (kept to
// recognise them), the origin and the node's totals that do not read the target, and for each
// feature and set of candidate positions the left side's such sums at every position. A scan
// whose rows, weights or orders differ from the memo's starts it afresh.
struct ScanMemo {
    std::vector<double> x, w;
    std::vector<std::int64_t> orders;
    const double *x_at = nullptr;  // where the memo took the rows and orders from
    const std::int64_t *orders_at = nullptr;
    std::size_t n = 0, p = 0;
    bool ready = false;
    std::vector<double> origin;
    std::optional<FixedSums> totals;
    // The node's totals with the target too, and the target they were taken with: a booster's
    // round scans its rows twice with one target (its screening, then its split search).
    std::vector<double> target;
    double target_origin = 0.0;
    std::optional<FixedSums> target_totals;
    // One feature's scan under one grid (or one set of custom points): its sorted values,
    // positions and node weight, and the left side's sums at every position. (The rows are read
    // through the feature's order from the node's table: copies of them in every feature's order
    // would cost more to write, and to read from memory beyond the caches, than they spare.)
    struct Entry {
        long grid = 0, msl = 0;
        bool custom = false;
        std::vector<double> points;
        SortedFeature f;
        std::vector<FixedSums> left;
    };
    std::vector<std::vector<Entry>> entries;  // per column

    // Whether the memo holds the node `x` (n, p), `w` and `orders` (p, n, or null). With
    // `by_buffer` (the caller holds the arrays the memo took, unchanged), rows and orders at the
    // buffers the memo took them from are known without comparing their values.
    bool holds(const double *x_in, const double *w_in, const std::int64_t *orders_in, std::size_t n_in,
               std::size_t p_in, bool by_buffer = false) const {
        if (!(ready && n == n_in && p == p_in && orders.empty() == (orders_in == nullptr) &&
              std::memcmp(w.data(), w_in, n * sizeof(double)) == 0))
            return false;
        if (by_buffer && x_in == x_at && orders_in == orders_at) return true;
        return std::memcmp(x.data(), x_in, n * p * sizeof(double)) == 0 &&
               (orders_in == nullptr || std::memcmp(orders.data(), orders_in, n * p * sizeof(std::int64_t)) == 0);
    }

    // Empties the memo for the node `x`, `w` and `orders`, once the scan's checks have passed
    // them: a memo that holds orders holds orders that were checked.
    void take(const double *x_in, const double *w_in, const std::int64_t *orders_in, std::size_t n_in,
              std::size_t p_in) {
        n = n_in;
        p = p_in;
        x_at = x_in;
        orders_at = orders_in;
        x.assign(x_in, x_in + n * p);
        w.assign(w_in, w_in + n);
        if (orders_in != nullptr)
            orders.assign(orders_in, orders_in + n * p);
        else
            orders.clear();
        origin.clear();
        totals.reset();
        target.clear();
        target_totals.reset();
        entries.assign(p, {});
        kept = 0;
        ready = true;
    }

    // The entry of `feature` for the grid `grid` with `msl` rows a side (or the custom points),
    // or null where the memo holds none.
    Entry *find(std::int64_t feature, long grid, long msl, bool custom, const double *points, std::size_t n_points) {
        for (Entry &e : entries[static_cast<std::size_t>(feature)])
            if (e.custom == custom && (custom ? e.points.size() == n_points &&
                                                    std::memcmp(e.points.data(), points, n_points * sizeof(double)) == 0
                                              : e.grid == grid && e.msl == msl))
                return &e;
        return nullptr;
    }

    // Takes `bytes` more from the memo's room: false where that would pass its size.
    bool room_for(std::size_t bytes) {
        std::size_t before = kept.load();
        do {
            if (before + bytes > kMaxBytes) return false;
        } while (!kept.compare_exchange_weak(before, before + bytes));
        return true;
    }

    // The most the memo's positions keep: beyond it, new features and grids are scanned in full.
    static constexpr std::size_t kMaxBytes = std::size_t{64} << 20;
    std::atomic<std::size_t> kept{0};
};

// What every feature's scan of one node shares: the origin of the centred sums (the node's
// unweighted means) and the node's totals, plain and centred.
struct NodeTotals {
    std::vector<double> origin;
    double target_origin = 0.0;
    SideSums plain;
    CentredSums centred;
    explicit NodeTotals(const Node &node) : origin(node.p, 0.0), plain(node.p), centred(node.p) {
        const std::size_t n = node.n, p = node.p;
        for (std::size_t i = 0; i < n; ++i) {
            for (std::size_t j = 0; j < p; ++j) origin[j] += node.x[i * p + j];
            target_origin += node.y[i];
        }
        for (std::size_t j = 0; j < p; ++j) origin[j] /= static_cast<double>(n);
        target_origin /= static_cast<double>(n);
        GramScratch scratch(p);
        add_rows(node.x, node.y, node.w, nullptr, p, 0, n, origin.data(), target_origin, scratch, plain, centred);
    }

    // The same totals, with the sums that do not read the target kept in the memo, or taken from
    // it where it holds them. The totals of the memo's last target are kept whole: a scan with the
    // same target values (bit for bit) takes them as they are, the sums those very operations gave.
    NodeTotals(const Node &node, ScanMemo &memo) : origin(node.p, 0.0), plain(node.p), centred(node.p) {
        const std::size_t n = node.n;
        if (memo.target_totals && memo.target.size() == n &&
            std::memcmp(memo.target.data(), node.y, n * sizeof(double)) == 0) {
            origin = memo.origin;
            target_origin = memo.target_origin;
            plain = memo.target_totals->plain;
            centred = memo.target_totals->centred;
            return;
        }
        if (!memo.totals) {
            *this = NodeTotals(node);
            memo.origin = origin;
            memo.totals.emplace(node.p);
            memo.totals->plain = plain;
            memo.totals->centred = centred;
        } else {
            for (std::size_t i = 0; i < n; ++i) target_origin += node.y[i];
            target_origin /= static_cast<double>(n);
            origin = memo.origin;
            take_fixed(*memo.totals, plain, centred);
            add_target_rows(node.x, node.y, node.w, nullptr, node.p, 0, n, origin.data(), target_origin, plain,
                            centred);
        }
        memo.target.assign(node.y, node.y + n);
        memo.target_origin = target_origin;
        memo.target_totals.emplace(node.p);
        memo.target_totals->plain = plain;
        memo.target_totals->centred = centred;
    }
};

// The candidate row of one feature: position, feature, split impurity, left and right
// impurity, threshold; NaN position, feature and threshold with infinite impurities when no
// position is accepted. The left sums take the rows as they join; the right ones are the node's
// totals minus the left.
//
// With a memo (the node's rows, weights and orders as it holds them; one worker per feature),
// the feature's sorted values and positions, its rows in its order and the left side's sums that
// do not read the target are taken from it where it has them, and kept in it where it has not.
void scan_feature(const Node &node, const NodeTotals &totals, std::int64_t feature, bool custom,
                  const double *points, std::size_t n_points, long grid, long msl, const std::int64_t *order,
                  double *out, ScanMemo *memo = nullptr) {
    const std::size_t p = node.p, n = node.n;
    no_candidate(out);
    ScanMemo::Entry *known = memo != nullptr ? memo->find(feature, grid, msl, custom, points, n_points) : nullptr;
    ScanMemo::Entry *keep = nullptr;
    SortedFeature own;
    if (known == nullptr) {
        own = sort_feature(node, feature, custom, points, n_points, grid, msl, order, false);
        if (memo != nullptr && !own.positions.empty() &&
            memo->room_for(own.positions.size() * FixedSums(p).bytes() + n * sizeof(double) * 2 + n * 8)) {
            std::vector<ScanMemo::Entry> &list = memo->entries[static_cast<std::size_t>(feature)];
            list.emplace_back();
            keep = &list.back();
            keep->grid = grid;
            keep->msl = msl;
            keep->custom = custom;
            if (custom) keep->points.assign(points, points + n_points);
            keep->left.reserve(own.positions.size());
        }
    }
    const SortedFeature &f = known != nullptr ? known->f : own;
    if (f.positions.empty()) return;
    std::size_t q = 0;
    const SideSums &total = totals.plain;
    const CentredSums &centred_total = totals.centred;
    SideSums left(p), right(p);
    CentredSums centred_left(p), centred_right(p);
    std::vector<double> slope(p);
    GramScratch scratch(p);
    double best = kInf;
    std::size_t start = 0;
    for (const std::int64_t pos : f.positions) {
        const std::size_t split = static_cast<std::size_t>(pos);
        if (known != nullptr) {
            add_target_rows(node.x, node.y, node.w, f.order.data(), p, start, split, totals.origin.data(),
                            totals.target_origin, left, centred_left);
            take_fixed(known->left[q], left, centred_left);
        } else {
            add_rows(node.x, node.y, node.w, f.order.data(), p, start, split, totals.origin.data(),
                     totals.target_origin, scratch, left, centred_left);
            if (keep != nullptr) {
                keep->left.emplace_back(p);
                keep->left.back().plain = left;
                keep->left.back().centred = centred_left;
            }
        }
        ++q;
        start = split;
        right.n = total.n - left.n;
        right.sq_sw = total.sq_sw - left.sq_sw;
        right.y = total.y - left.y;
        for (std::size_t j = 0; j < p; ++j) {
            right.x[j] = total.x[j] - left.x[j];
            right.xx[j] = total.xx[j] - left.xx[j];
            right.xy[j] = total.xy[j] - left.xy[j];
        }
        centred_right.v = centred_total.v - centred_left.v;
        centred_right.vv = centred_total.vv - centred_left.vv;
        for (std::size_t j = 0; j < p; ++j) {
            centred_right.u[j] = centred_total.u[j] - centred_left.u[j];
            centred_right.uv[j] = centred_total.uv[j] - centred_left.uv[j];
        }
        for (std::size_t k = 0; k < centred_right.uu.size(); ++k)
            centred_right.uu[k] = centred_total.uu[k] - centred_left.uu[k];
        double intercept = side_model(left, slope);
        const double left_loss = side_loss(centred_left, left.n, totals.origin, totals.target_origin, slope, intercept);
        intercept = side_model(right, slope);
        const double right_loss =
            side_loss(centred_right, right.n, totals.origin, totals.target_origin, slope, intercept);
        const double current = (left.n * left_loss + right.n * right_loss) / f.node_weight;
        offer(out, best, current, split, feature, left_loss, right_loss, f.sorted);
    }
    if (keep != nullptr) keep->f = std::move(own);
}

// One side of a logistic scan: the rows [begin, end) of a sorted feature's table.
struct LogisticSide {
    const double *xs, *ys, *ws;
    std::size_t rows;

    LogisticSide(const SortedFeature &f, std::size_t p, std::size_t begin, std::size_t end)
        : xs(f.xs.data() + begin * p), ys(f.ys.data() + begin), ws(f.ws.data() + begin), rows(end - begin) {}

    bool one_class() const {
        for (std::size_t i = 1; i < rows; ++i)
            if (ys[i] != ys[0]) return false;
        return true;
    }

    // The constant model of a one-class side: the log-odds of its clipped class share.
    std::vector<double> constant(std::size_t p) const {
        std::vector<double> coef(p + 1, 0.0);
        const double share = std::clamp(ys[0], kEpsilon, 1.0 - kEpsilon);
        coef[p] = std::log(share / (1.0 - share));
        return coef;
    }

    // Weighted cross-entropy of the model `coef` on the side's rows, its class-1 probabilities
    // clipped to [kEpsilon, 1 - kEpsilon]; `weight` gets the side's weight.
    double loss(const std::vector<double> &coef, std::size_t p, double &weight) const {
        double acc = 0.0, total = 0.0;
        for (std::size_t i = 0; i < rows; ++i) {
            const double *row = xs + i * p;
            double decision = 0.0;
            for (std::size_t j = 0; j < p; ++j) decision += row[j] * coef[j];
            decision += coef[p];
            const double proba = std::clamp(1.0 / (1.0 + std::exp(-decision)), kEpsilon, 1.0 - kEpsilon);
            acc += ws[i] * (ys[i] * std::log(proba) + (1.0 - ys[i]) * std::log(1.0 - proba));
            total += ws[i];
        }
        weight = total;
        return -(acc / total);
    }
};

// The model of one side: a logistic regression fitted on its rows, or the constant model of a
// side holding one class.
std::vector<double> logistic_side_model(const LogisticSide &side, std::size_t p,
                                        const vantor::LogisticFitOptions &options) {
    if (side.one_class()) return side.constant(p);
    vantor::LogisticObjective objective(side.xs, side.ys, side.ws, side.rows, p);
    return vantor::fit_lbfgs(objective, options);
}

// The losses and weights of two sides, each as `logistic_side_model` fits it. Two fits run
// together on one thread, which changes neither.
void logistic_side_losses(const LogisticSide &first, const LogisticSide &second, std::size_t p,
                          const vantor::LogisticFitOptions &options, double *losses, double *weights) {
    const bool fit_first = !first.one_class(), fit_second = !second.one_class();
    std::vector<double> a, b;
    if (fit_first && fit_second) {
        vantor::LogisticObjective oa(first.xs, first.ys, first.ws, first.rows, p),
            ob(second.xs, second.ys, second.ws, second.rows, p);
        std::tie(a, b) = vantor::fit_lbfgs_pair(oa, ob, options);
    } else {
        a = logistic_side_model(first, p, options);
        b = logistic_side_model(second, p, options);
    }
    losses[0] = first.loss(a, p, weights[0]);
    losses[1] = second.loss(b, p, weights[1]);
}

void check_custom(const std::optional<VectorIn> &points, const std::optional<IndexIn> &offsets,
                  std::size_t n_features) {
    if (points.has_value() != offsets.has_value())
        throw nb::value_error("custom_points and custom_offsets must be given together");
    if (!offsets) return;
    vantor::require_size(offsets->shape(0), n_features + 1, "custom_offsets", "(n_features + 1,)");
    const std::int64_t *off = offsets->data();
    const std::int64_t size = static_cast<std::int64_t>(points->shape(0));
    for (std::size_t k = 0; k < n_features; ++k)
        if (off[k] < 0 || off[k] > off[k + 1] || off[k + 1] > size)
            throw nb::value_error("custom_offsets must be non-decreasing offsets into custom_points");
}

// The ascending order of every column of the node's rows (a p x n table, NaN last), when given:
// each row must be a permutation of 0 .. n - 1, and each row a scan reads must take its column in
// ascending order.
void check_orders(const std::optional<OrderIn> &orders, std::size_t n, std::size_t p) {
    if (!orders) return;
    vantor::require_size(orders->shape(0), p, "orders", "(n_columns, n_rows)");
    vantor::require_size(orders->shape(1), n, "orders", "(n_columns, n_rows)");
    const std::int64_t *all = orders->data();
    std::vector<char> seen(n);
    for (std::size_t j = 0; j < p; ++j) {
        std::fill(seen.begin(), seen.end(), 0);
        for (std::size_t i = 0; i < n; ++i) {
            const std::int64_t r = all[j * n + i];
            if (r < 0 || static_cast<std::size_t>(r) >= n || seen[static_cast<std::size_t>(r)])
                throw nb::value_error(("orders row " + std::to_string(j) +
                                       " must be a permutation of the row positions 0 .. n_rows - 1")
                                          .c_str());
            seen[static_cast<std::size_t>(r)] = 1;
        }
    }
    // Whether a row takes its column in ascending order is checked where a scan reads the column
    // through it (`sort_feature`), on the values it gathers in that order anyway; the other rows
    // are not read.
}

// Checks the node, runs `prepare(node)` once and then `scan(node, c, feature, custom?, points,
// n_points, the feature's order or null, out_row)` for every candidate feature c, one feature
// per worker at a time.
template <class Prepare, class Scan>
nb::ndarray<nb::numpy, double> scan_features(MatrixIn node_x, VectorIn node_y, VectorIn node_sw, IndexIn features,
                                             const std::optional<VectorIn> &custom_points,
                                             const std::optional<IndexIn> &custom_offsets,
                                             const std::optional<OrderIn> &orders, long n_threads, Prepare prepare,
                                             Scan scan, bool orders_checked = false) {
    const std::size_t n = node_x.shape(0), p = node_x.shape(1), k = features.shape(0);
    vantor::require_size(node_y.shape(0), n, "node_y", "(n_rows,)");
    vantor::require_size(node_sw.shape(0), n, "node_sw", "(n_rows,)");
    const std::int64_t *feat = features.data();
    for (std::size_t c = 0; c < k; ++c)
        if (feat[c] < 0 || static_cast<std::size_t>(feat[c]) >= p)
            throw nb::value_error(("features holds column " + std::to_string(feat[c]) + ", outside 0 .. " +
                                   std::to_string(p) + " - 1").c_str());
    check_custom(custom_points, custom_offsets, k);
    if (!orders_checked) check_orders(orders, n, p);
    double *out = nullptr;
    auto result = vantor::new_numpy<double>(k * 6, {k, 6}, out);
    const Node node{node_x.data(), node_y.data(), node_sw.data(), n, p};
    const double *points = custom_points ? custom_points->data() : nullptr;
    const std::int64_t *offsets = custom_offsets ? custom_offsets->data() : nullptr;
    const std::int64_t *order_rows = orders ? orders->data() : nullptr;
    {
        nb::gil_scoped_release release;
        prepare(node);
        vantor::parallel_blocks(k, 1, n_threads, [&](std::size_t begin, std::size_t end) {
            for (std::size_t c = begin; c < end; ++c) {
                const double *own = points != nullptr ? points + offsets[c] : nullptr;
                const std::size_t count = points != nullptr ? static_cast<std::size_t>(offsets[c + 1] - offsets[c]) : 0;
                scan(node, c, feat[c], points != nullptr, own, count,
                     order_rows ? order_rows + static_cast<std::size_t>(feat[c]) * n : nullptr, out + c * 6);
            }
        });
    }
    return result;
}

nb::ndarray<nb::numpy, double> glm_split_scan(MatrixIn node_x, VectorIn node_y, VectorIn node_sw, IndexIn features,
                                              long n_split_grid, long min_samples_leaf,
                                              std::optional<VectorIn> custom_points,
                                              std::optional<IndexIn> custom_offsets, std::optional<OrderIn> orders,
                                              long n_threads, ScanMemo *memo, bool rows_held) {
    std::optional<NodeTotals> totals;
    // A feature listed twice is scanned in full the second time: each feature's memo entries
    // have one worker.
    std::vector<char> memo_of(features.shape(0), 0);
    const std::int64_t *order_rows = orders ? orders->data() : nullptr;
    // Orders the memo holds were checked when it took them.
    const std::size_t n = node_x.shape(0), p = node_x.shape(1);
    const bool held = memo != nullptr && node_sw.shape(0) == n &&
                      (!orders || (orders->shape(0) == p && orders->shape(1) == n)) &&
                      memo->holds(node_x.data(), node_sw.data(), order_rows, n, p, rows_held);
    return scan_features(
        node_x, node_y, node_sw, features, custom_points, custom_offsets, orders, n_threads,
        [&](const Node &node) {
            if (node.n == 0) return;
            if (memo == nullptr) return void(totals.emplace(node));
            if (!held) memo->take(node.x, node.w, order_rows, node.n, node.p);
            totals.emplace(node, *memo);
            std::vector<char> seen(node.p, 0);
            const std::int64_t *feat = features.data();
            for (std::size_t c = 0; c < memo_of.size(); ++c) {
                memo_of[c] = !seen[static_cast<std::size_t>(feat[c])];
                seen[static_cast<std::size_t>(feat[c])] = 1;
            }
        },
        [&](const Node &node, std::size_t c, std::int64_t feature, bool custom, const double *points,
            std::size_t n_points, const std::int64_t *order, double *row) {
            if (node.n == 0) return no_candidate(row);
            scan_feature(node, *totals, feature, custom, points, n_points, n_split_grid, min_samples_leaf, order,
                         row, memo_of[c] ? memo : nullptr);
        },
        held);
}

nb::ndarray<nb::numpy, double> glm_logistic_split_scan(MatrixIn node_x, VectorIn node_y, VectorIn node_sw,
                                                       IndexIn features, long n_split_grid, long min_samples_leaf,
                                                       std::optional<VectorIn> custom_points,
                                                       std::optional<IndexIn> custom_offsets, long max_iter,
                                                       double tol, long n_threads) {
    if (max_iter < 1) throw nb::value_error(("max_iter must be at least 1, got " + std::to_string(max_iter)).c_str());
    if (!(tol >= 0.0)) throw nb::value_error("tol must be a number at least 0");
    vantor::LogisticFitOptions options;
    options.max_iter = max_iter;
    options.pgtol = tol;
    // Sort every feature first; then every side of every position is one task, so the workers
    // stay busy however unevenly the positions and the fits' lengths are spread over features.
    const std::size_t k = features.shape(0), p = node_x.shape(1);
    std::vector<SortedFeature> sorted(k);
    auto result = scan_features(node_x, node_y, node_sw, features, custom_points, custom_offsets, std::nullopt, n_threads,
                                [](const Node &) {},
                                [&](const Node &node, std::size_t c, std::int64_t feature, bool custom,
                                    const double *points, std::size_t n_points, const std::int64_t *, double *row) {
                                    no_candidate(row);
                                    sorted[c] = sort_feature(node, feature, custom, points, n_points, n_split_grid,
                                                             min_samples_leaf);
                                });
    struct Side {
        std::size_t feature, position;
        bool right;
    };
    std::vector<Side> sides;
    std::vector<std::size_t> first(k + 1, 0);
    for (std::size_t c = 0; c < k; ++c) {
        first[c + 1] = first[c] + 2 * sorted[c].positions.size();
        for (std::size_t q = 0; q < sorted[c].positions.size(); ++q) {
            sides.push_back({c, q, false});
            sides.push_back({c, q, true});
        }
    }
    std::vector<double> losses(sides.size()), weights(sides.size());
    auto side_rows = [&](std::size_t t) {
        const SortedFeature &f = sorted[sides[t].feature];
        const std::size_t split = static_cast<std::size_t>(f.positions[sides[t].position]);
        return sides[t].right ? LogisticSide(f, p, split, f.sorted.size()) : LogisticSide(f, p, 0, split);
    };
    // The sides with the most rows go first, so that the workers finish on short fits; each
    // side's result has its own slot, so the order changes nothing else.
    std::vector<std::size_t> queue(sides.size());
    for (std::size_t t = 0; t < queue.size(); ++t) queue[t] = t;
    std::stable_sort(queue.begin(), queue.end(),
                     [&](std::size_t a, std::size_t b) { return side_rows(a).rows > side_rows(b).rows; });
    double *out = result.data();
    const std::int64_t *feat = features.data();
    {
        nb::gil_scoped_release release;
        // Two sides of about the same size a task (neighbours in the queue; every position has
        // two sides, so there is an even number of them).
        vantor::parallel_blocks(queue.size() / 2, 1, n_threads, [&](std::size_t begin, std::size_t end) {
            for (std::size_t pair = begin; pair < end; ++pair) {
                const std::size_t t = queue[2 * pair], u = queue[2 * pair + 1];
                double pair_losses[2], pair_weights[2];
                logistic_side_losses(side_rows(t), side_rows(u), p, options, pair_losses, pair_weights);
                losses[t] = pair_losses[0];
                weights[t] = pair_weights[0];
                losses[u] = pair_losses[1];
                weights[u] = pair_weights[1];
            }
        });
        for (std::size_t c = 0; c < k; ++c) {
            const SortedFeature &f = sorted[c];
            double best = kInf;
            for (std::size_t q = 0; q < f.positions.size(); ++q) {
                const std::size_t left = first[c] + 2 * q, right = left + 1;
                const double current = (weights[left] * losses[left] + weights[right] * losses[right]) / f.node_weight;
                offer(out + c * 6, best, current, static_cast<std::size_t>(f.positions[q]), feat[c], losses[left],
                      losses[right], f.sorted);
            }
        }
    }
    return result;
}

// A binary logistic regression fitted as scikit-learn's LogisticRegression fits it with its lbfgs
// solver: weighted mean loss plus l2 / 2 times the squared coefficients (not the intercept),
// minimised from zero. Returns (coefficients then intercept, iterations).
std::tuple<nb::ndarray<nb::numpy, double>, long> logistic_fit(MatrixIn x, VectorIn y, VectorIn w, double l2,
                                                               long max_iter, double tol) {
    const std::size_t n = x.shape(0), p = x.shape(1);
    vantor::require_size(y.shape(0), n, "y", "(n_rows,)");
    vantor::require_size(w.shape(0), n, "w", "(n_rows,)");
    if (max_iter < 1) throw nb::value_error(("max_iter must be at least 1, got " + std::to_string(max_iter)).c_str());
    if (!(tol >= 0.0)) throw nb::value_error("tol must be a number at least 0");
    if (!(l2 >= 0.0) || std::isinf(l2)) throw nb::value_error("l2 must be a finite number at least 0");
    vantor::LogisticFitOptions options;
    options.max_iter = max_iter;
    options.pgtol = tol;
    std::vector<double> coef;
    long iterations = 0;
    {
        nb::gil_scoped_release release;
        vantor::LogisticObjective objective(x.data(), y.data(), w.data(), n, p, l2);
        coef = vantor::fit_lbfgs(objective, options, &iterations);
    }
    return {vantor::to_numpy(std::move(coef), {p + 1}), iterations};
}

// For every column of x, the ascending order of its values (NaN last): a (p, n) table.
nb::ndarray<nb::numpy, std::int64_t> glm_sort_orders(MatrixIn x, long n_threads) {
    const std::size_t n = x.shape(0), p = x.shape(1);
    std::int64_t *out = nullptr;
    auto result = vantor::new_numpy<std::int64_t>(n * p, {p, n}, out);
    const double *data = x.data();
    {
        nb::gil_scoped_release release;
        vantor::parallel_blocks(p, 1, n_threads, [&](std::size_t begin, std::size_t end) {
            // The order keys of up to eight columns at a time, read row by row (one or two cache
            // lines of a row) into the columns' rows of the result, which each column's sort then
            // reads: a column read on its own reads every cache line of x.
            OrderScratch scratch;
            for (std::size_t group = begin; group < end; group += 8) {
                const std::size_t count = std::min(end, group + 8) - group;
                bool radix[8];
                for (std::size_t c = 0; c < count; ++c) radix[c] = radix_column(data + group + c, n, p);
                // Local copies, which no store to the result can reach, stay in registers.
                const double *from = data + group;
                std::int64_t *to = out + group * n;
                const std::size_t rows = n, width = p;
                // Each row is prefetched 32 rows ahead: the processor's own prefetch, following
                // the one read beside the eight streams of writes, left the loads waiting.
                for (std::size_t i = 0; i < rows; ++i) {
                    __builtin_prefetch(from + std::min(i + 32, rows - 1) * width);
                    for (std::size_t c = 0; c < count; ++c)
                        to[c * rows + i] = static_cast<std::int64_t>(order_key(from[i * width + c]));
                }
                for (std::size_t c = 0; c < count; ++c) {
                    // The column's keys, read where they lie, are overwritten by its order.
                    std::int64_t *column = out + (group + c) * n;
                    const std::uint64_t *keys = reinterpret_cast<const std::uint64_t *>(column);
                    if (!radix[c] || !radix_order(n, keys, column, scratch))
                        keyed_order(n, [&](std::size_t i) { return keys[i]; }, column);
                }
            }
        });
    }
    return result;
}

// Rows of an order table taken a block at a time: a block's lookups go first, each into the
// block's scratch, and its results are then kept or routed on: a loop in which a store's slot
// waits on a lookup that misses the cache runs at that lookup's latency, one row at a time.
constexpr std::size_t kOrderBlock = 1024;
// How many entries ahead a lookup is prefetched: a prefetch leaves the core's window at once, so
// more misses are under way than the loads the window holds.
constexpr std::size_t kLookAhead = 16;

// Positions fit 32 bits below 2^31 rows: half the table, so more of it stays in cache.
inline bool narrow_rows(std::size_t n) { return n < (std::size_t{1} << 31); }

// node_orders (below) for a node of few of the table's rows (`position` holds each row's place in
// `rows`, checked, and -1 for the others). A row's membership is a bit (the set stays in cache, 1/32 of the position table),
// so only the m rows of the node look their position up, and those lookups have nothing waiting
// on them.
template <class T>
void few_node_orders(const std::int64_t *all, std::size_t p, std::size_t n, const std::int64_t *r, std::size_t m,
                     const std::vector<T> &position, std::int64_t *out) {
    std::vector<std::uint64_t> member((n + 63) / 64, 0);
    for (std::size_t i = 0; i < m; ++i) {
        const std::size_t row = static_cast<std::size_t>(r[i]);
        member[row >> 6] |= std::uint64_t{1} << (row & 63);
    }
    const std::uint64_t *bits = member.data();
    T found[kOrderBlock];
    for (std::size_t j = 0; j < p; ++j) {
        const std::int64_t *column = all + j * n;
        std::int64_t *own = out + j * m;
        std::size_t k = 0;
        bool inside = true;
        for (std::size_t start = 0; start < n; start += kOrderBlock) {
            const std::size_t stop = std::min(n, start + kOrderBlock);
            std::size_t count = 0;
            for (std::size_t i = start; i < stop; ++i) {
                const std::int64_t o = column[i];
                inside &= static_cast<std::uint64_t>(o) < n;
                const std::size_t row = inside ? static_cast<std::size_t>(o) : 0;
                found[count] = static_cast<T>(row);
                count += bits[row >> 6] >> (row & 63) & 1;
            }
            // A column listing a row of the node more than once keeps its first m.
            count = std::min(count, m - k);
            const std::size_t ahead = count > kLookAhead ? count - kLookAhead : 0;
            std::size_t t = 0;
            for (; t < ahead; ++t) {
                __builtin_prefetch(position.data() + static_cast<std::size_t>(found[t + kLookAhead]));
                own[k + t] = position[static_cast<std::size_t>(found[t])];
            }
            for (; t < count; ++t) own[k + t] = position[static_cast<std::size_t>(found[t])];
            k += count;
        }
        if (!inside) throw nb::value_error("orders must hold row positions 0 .. n_rows - 1");
        if (k != m) throw nb::value_error("each row of orders must be a permutation of the row positions");
    }
}

#if defined(VANTOR_ORDERS_AVX2)
// The dense loop of node_orders (below) on 32-bit positions, eight entries at a time while eight
// slots of the row are left: the eight entries checked within 0 .. n - 1 at once, their positions
// loaded one by one, the node's moved to the front of a register (a compress within the register:
// to memory it is microcoded on some processors) and written as eight 64-bit slots, of which the
// row keeps as many as are its own. The positions are plain loads, not a gather instruction: on a
// processor whose microcode guards its gathers (an Ice Lake server) the gathers took half as long
// again as the loads. A block holding an entry outside 0 .. n - 1 clears `inside` and is left,
// with the rest of the row, to the scalar loop. Leaves `i` and `k` where the scalar loop goes on.
__attribute__((target("avx512f"))) void dense_node_column_avx512(const std::int64_t *column, std::size_t n,
                                                                 const std::int32_t *at, std::int64_t *own,
                                                                 std::size_t m, std::size_t &i_out,
                                                                 std::size_t &k_out, bool &inside) {
    const __m512i rows = _mm512_set1_epi64(static_cast<long long>(n)), zero = _mm512_setzero_si512();
    alignas(64) std::int64_t found[8];
    std::size_t i = i_out, k = k_out;
    for (; i + 8 <= n && k + 8 <= m; i += 8) {
        if (_mm512_cmplt_epu64_mask(_mm512_loadu_si512(column + i), rows) != 0xff) {
            inside = false;
            break;
        }
        for (std::size_t s = 0; s < 8; ++s) found[s] = at[static_cast<std::size_t>(column[i + s])];
        const __m512i places = _mm512_load_si512(found);
        const __mmask8 own_rows = _mm512_cmpge_epi64_mask(places, zero);
        _mm512_storeu_si512(own + k, _mm512_maskz_compress_epi64(own_rows, places));
        k += static_cast<std::size_t>(__builtin_popcount(own_rows));
    }
    i_out = i;
    k_out = k;
}
#endif

// Row c of `out` (p, m): the positions in `rows` of the rows that column c of `all` (p, n) lists,
// in its order. Where the node holds a sixteenth of the rows or more, every entry looks its
// position up (-1 for a row outside the node) and is written to the next slot, which moves on
// only for a row of the node: no branch waits on a lookup, and the lookups of a column,
// independent of one another, overlap (at 100,000 of 200,000 rows, 4.1 ms against 5.6 ms for
// few_node_orders; at 1,000, 3.7 against 2.9).
template <class T>
void node_orders(const std::int64_t *all, std::size_t p, std::size_t n, const std::int64_t *r, std::size_t m,
                 std::int64_t *out) {
    std::vector<T> position(n, T{-1});
    for (std::size_t i = 0; i < m; ++i) {
        const std::size_t row = static_cast<std::size_t>(r[i]);
        if (r[i] < 0 || row >= n)
            throw nb::value_error(("rows holds " + std::to_string(r[i]) + ", outside 0 .. " + std::to_string(n) +
                                   " - 1")
                                      .c_str());
        if (position[row] >= 0) throw nb::value_error(("rows holds " + std::to_string(r[i]) + " twice").c_str());
        position[row] = static_cast<T>(i);
    }
    if (m * 16 < n) {
        few_node_orders(all, p, n, r, m, position, out);
        return;
    }
    const T *at = position.data();
#if defined(VANTOR_ORDERS_AVX2)
    const bool wide = vantor::has_avx512f();
#endif
    for (std::size_t j = 0; j < p; ++j) {
        const std::int64_t *column = all + j * n;
        std::int64_t *own = out + j * m;
        std::size_t k = 0, i = 0;
        bool inside = true;
#if defined(VANTOR_ORDERS_AVX2)
        if constexpr (std::is_same_v<T, std::int32_t>)
            if (wide) dense_node_column_avx512(column, n, at, own, m, i, k, inside);
#endif
        // A column listing a row of the node more than once keeps its first m.
        for (; i < n && k < m; ++i) {
            const std::int64_t o = column[i];
            inside &= static_cast<std::uint64_t>(o) < n;
            const T place = at[inside ? static_cast<std::size_t>(o) : 0];
            own[k] = place;
            k += place >= 0;
        }
        for (; i < n; ++i) inside &= static_cast<std::uint64_t>(column[i]) < n;
        if (!inside) throw nb::value_error("orders must hold row positions 0 .. n_rows - 1");
        if (k != m) throw nb::value_error("each row of orders must be a permutation of the row positions");
    }
}

// The rows `rows` of a larger table in the order of each column of `orders` (p, n): row c of the
// result lists the positions 0 .. m - 1 in `rows` in the order the rows take in column c.
nb::ndarray<nb::numpy, std::int64_t> glm_node_orders(OrderIn orders, IndexIn rows) {
    const std::size_t p = orders.shape(0), n = orders.shape(1), m = rows.shape(0);
    const std::int64_t *r = rows.data();
    std::int64_t *out = nullptr;
    auto result = vantor::new_numpy<std::int64_t>(p * m, {p, m}, out);
    if (narrow_rows(n))
        node_orders<std::int32_t>(orders.data(), p, n, r, m, out);
    else
        node_orders<std::int64_t>(orders.data(), p, n, r, m, out);
    return result;
}

// One row of the children's tables from `column`, a row of the parent's, as each entry is read
// in turn: the first fault met throws.
template <class T>
void route_checked(const std::int64_t *column, std::size_t begin, std::size_t end, std::size_t n, const T *rank,
                   std::int64_t *l, std::int64_t *r, std::size_t left, std::size_t right, std::size_t &a,
                   std::size_t &b) {
    for (std::size_t i = begin; i < end; ++i) {
        const std::int64_t q = column[i];
        if (q < 0 || static_cast<std::size_t>(q) >= n)
            throw nb::value_error("orders must hold row positions 0 .. n_rows - 1");
        const std::int64_t k = rank[static_cast<std::size_t>(q)];
        if (k >= 0) {
            if (a == left) throw nb::value_error("each row of orders must be a permutation of the row positions");
            l[a++] = k;
        } else {
            if (b == right) throw nb::value_error("each row of orders must be a permutation of the row positions");
            r[b++] = -1 - k;
        }
    }
}

// A block of ranks (see child_orders) written to the children: each rank goes to both at their
// next slots, and the child it belongs to moves on (the other's slot is written again next).
// The children's rows are written up to `kRouteSpill` slots past their last entry.
constexpr std::size_t kRouteSpill = 8;

template <class T>
void route_block(const T *found, std::size_t size, std::int64_t *l, std::int64_t *r, std::size_t &a_out,
                 std::size_t &b_out) {
    std::size_t a = a_out, b = b_out;  // in registers: the slots' writes may not move them
    for (std::size_t i = 0; i < size; ++i) {
        const std::int64_t k = found[i];
        l[a] = k;
        r[b] = -1 - k;
        a += k >= 0;
        b += k < 0;
    }
    a_out = a;
    b_out = b;
}

#if defined(VANTOR_ORDERS_AVX2)
// For each set of lanes of eight, their indexes in order (the rest 0): the lanes a child keeps.
struct KeptLanes {
    alignas(32) std::int32_t at[256][8];
};

constexpr KeptLanes kept_lanes() {
    KeptLanes lanes{};
    for (int mask = 0; mask < 256; ++mask) {
        int count = 0;
        for (int lane = 0; lane < 8; ++lane)
            if (mask >> lane & 1) lanes.at[mask][count++] = lane;
    }
    return lanes;
}

constexpr KeptLanes kKeptLanes = kept_lanes();

// route_block on 32-bit ranks, eight at a time: each child's ranks moved to the front of a vector
// and written as eight 64-bit slots, of which the child keeps as many as are its own.
__attribute__((target("avx2,popcnt"))) void route_block_avx2(const std::int32_t *found, std::size_t size,
                                                             std::int64_t *l, std::int64_t *r, std::size_t &a_out,
                                                             std::size_t &b_out) {
    const __m256i all_ones = _mm256_set1_epi32(-1);
    std::size_t a = a_out, b = b_out;
    std::size_t i = 0;
    for (; i + 8 <= size; i += 8) {
        const __m256i k = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(found + i));
        const unsigned to_right = static_cast<unsigned>(_mm256_movemask_ps(_mm256_castsi256_ps(k)));
        const unsigned to_left = ~to_right & 0xffu;
        const __m256i lv = _mm256_permutevar8x32_epi32(
            k, _mm256_load_si256(reinterpret_cast<const __m256i *>(kKeptLanes.at[to_left])));
        const __m256i rv =
            _mm256_permutevar8x32_epi32(_mm256_xor_si256(k, all_ones),
                                        _mm256_load_si256(reinterpret_cast<const __m256i *>(kKeptLanes.at[to_right])));
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(l + a), _mm256_cvtepi32_epi64(_mm256_castsi256_si128(lv)));
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(l + a + 4),
                            _mm256_cvtepi32_epi64(_mm256_extracti128_si256(lv, 1)));
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(r + b), _mm256_cvtepi32_epi64(_mm256_castsi256_si128(rv)));
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(r + b + 4),
                            _mm256_cvtepi32_epi64(_mm256_extracti128_si256(rv, 1)));
        const std::size_t kept = static_cast<std::size_t>(__builtin_popcount(to_left));
        a += kept;
        b += 8 - kept;
    }
    route_block(found + i, size - i, l, r, a, b);
    a_out = a;
    b_out = b;
}
#endif

#if defined(VANTOR_ORDERS_AVX2)
// The lookups of a block of child_orders (below) on 32-bit ranks, eight entries at a time: the
// eight rows checked within the table, their ranks gathered and written to `found`, those of
// the left child counted. An entry outside 0 .. n - 1 is looked up nowhere and clears `inside`
// (the block is then routed again from the column, entry by entry). Returns the entries done.
__attribute__((target("avx512f,avx2,popcnt"))) std::size_t look_up_ranks_avx512(const std::int64_t *column,
                                                                          std::size_t size, std::size_t n,
                                                                          const std::int32_t *rank,
                                                                          std::int32_t *found, bool &inside,
                                                                          std::size_t &to_left) {
    const __m512i rows = _mm512_set1_epi64(static_cast<long long>(n));
    const __m256i outside = _mm256_set1_epi32(-1);
    __mmask8 within = 0xff;
    std::size_t left = 0, i = 0;
    for (; i + 8 <= size; i += 8) {
        const __m512i q = _mm512_loadu_si512(column + i);
        const __mmask8 ok = _mm512_cmplt_epu64_mask(q, rows);
        within &= ok;
        const __m256i k = _mm512_mask_i64gather_epi32(outside, ok, q, rank, 4);
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(found + i), k);
        // A rank's sign bit marks the right child.
        left += 8 - static_cast<std::size_t>(__builtin_popcount(
                        static_cast<unsigned>(_mm256_movemask_ps(_mm256_castsi256_ps(k)))));
    }
    inside = inside && within == 0xff;
    to_left += left;
    return i;
}
#endif

#if defined(VANTOR_ORDERS_AVX2)
// The lookups and the routing of child_orders (below) in one pass over a row of the parent's, on
// 32-bit ranks, eight entries at a time from the row's start: the eight rows checked within the
// table at once, their ranks loaded one by one (not gathered: see dense_node_column_avx512), and
// each child's moved to the front of a register and written as eight 64-bit slots, of which the
// child keeps as many as are its own (the slots past a child's row are the next row's first, or
// spare slots after the table). It stops at the first eight that hold an entry outside 0 .. n - 1
// or that would take a child past its rows, and returns the entries done, `a` and `b` the
// children's slots after them, for the block loop to go on from.
__attribute__((target("avx512f,popcnt"))) std::size_t route_column_avx512(const std::int64_t *column, std::size_t n,
                                                                           const std::int32_t *rank, std::int64_t *l,
                                                                           std::int64_t *r, std::size_t left,
                                                                           std::size_t right, std::size_t &a_out,
                                                                           std::size_t &b_out) {
    const __m512i rows = _mm512_set1_epi64(static_cast<long long>(n)), zero = _mm512_setzero_si512();
    const __m512i all_ones = _mm512_set1_epi64(-1);
    alignas(64) std::int64_t found[8];
    std::size_t a = a_out, b = b_out, i = 0;
    for (; i + 8 <= n; i += 8) {
        if (_mm512_cmplt_epu64_mask(_mm512_loadu_si512(column + i), rows) != 0xff) break;
        for (std::size_t s = 0; s < 8; ++s) found[s] = rank[static_cast<std::size_t>(column[i + s])];
        const __m512i k = _mm512_load_si512(found);
        const __mmask8 to_right = _mm512_cmplt_epi64_mask(k, zero);
        const std::size_t kept = 8 - static_cast<std::size_t>(__builtin_popcount(to_right));
        if (a + kept > left || b + (8 - kept) > right) break;
        _mm512_storeu_si512(l + a, _mm512_maskz_compress_epi64(static_cast<__mmask8>(~to_right), k));
        _mm512_storeu_si512(r + b, _mm512_maskz_compress_epi64(to_right, _mm512_xor_si512(k, all_ones)));
        a += kept;
        b += 8 - kept;
    }
    a_out = a;
    b_out = b;
    return i;
}
#endif

// rank[q] >= 0: place of row q among the left rows; rank[q] < 0: -1 - its place among the right.
// A block's ranks are looked up first, then routed.
template <class T>
void child_orders(const std::int64_t *all, std::size_t p, std::size_t n, const std::int64_t *o, std::size_t left,
                  std::int64_t *out_left, std::int64_t *out_right) {
    const std::size_t right = n - left;
    // The smallest T, which no rank takes (they lie in -right .. left - 1), marks a row not yet
    // placed: a row placed twice is found by the load of its own rank's line, which its store
    // then writes, where a set of bits beside the ranks took a load and a store of its own.
    constexpr T kUnplaced = std::numeric_limits<T>::min();
    std::vector<T> rank(n, kUnplaced);
    for (std::size_t i = 0; i < n; ++i) {
        const std::size_t q = static_cast<std::size_t>(o[i]);
        if (o[i] < 0 || q >= n || rank[q] != kUnplaced)
            throw nb::value_error("order must be a permutation of the row positions 0 .. n_rows - 1");
        rank[q] = static_cast<T>(i < left ? static_cast<std::int64_t>(i) : -1 - static_cast<std::int64_t>(i - left));
    }
    void (*route)(const T *, std::size_t, std::int64_t *, std::int64_t *, std::size_t &, std::size_t &) =
        route_block<T>;
    [[maybe_unused]] bool gather = false, fused = false;
#if defined(VANTOR_ORDERS_AVX2)
    if constexpr (std::is_same_v<T, std::int32_t>) {
        if (vantor::has_avx2() && vantor::has_popcnt()) route = route_block_avx2;
        gather = fused = vantor::has_avx512f() && vantor::has_popcnt();
    }
#endif
    alignas(32) T found[kOrderBlock];
    for (std::size_t j = 0; j < p; ++j) {
        const std::int64_t *column = all + j * n;
        // Slots written past a child's row are the next row's first, or spare slots after the table.
        std::int64_t *l = out_left + j * left, *r = out_right + j * right;
        std::size_t a = 0, b = 0, done = 0;
#if defined(VANTOR_ORDERS_AVX2)
        if constexpr (std::is_same_v<T, std::int32_t>)
            if (fused) done = route_column_avx512(column, n, rank.data(), l, r, left, right, a, b);
#endif
        for (std::size_t start = done; start < n; start += kOrderBlock) {
            const std::size_t stop = std::min(n, start + kOrderBlock), size = stop - start;
            bool inside = true;
            std::size_t to_left = 0;
            const std::size_t ahead = std::min(size, n - start > kLookAhead ? n - start - kLookAhead : 0);
            const auto look_up = [&](std::size_t i) {
                const std::int64_t q = column[start + i];
                inside &= static_cast<std::uint64_t>(q) < n;
                const T k = rank[inside ? static_cast<std::size_t>(q) : 0];
                found[i] = k;
                to_left += k >= 0;
            };
            std::size_t i = 0;
#if defined(VANTOR_ORDERS_AVX2)
            if constexpr (std::is_same_v<T, std::int32_t>)
                if (gather) i = look_up_ranks_avx512(column + start, size, n, rank.data(), found, inside, to_left);
#endif
            for (; i < ahead; ++i) {
                const std::uint64_t next = static_cast<std::uint64_t>(column[start + i + kLookAhead]);
                __builtin_prefetch(rank.data() + (next < n ? next : 0));
                look_up(i);
            }
            for (; i < size; ++i) look_up(i);
            if (!inside || a + to_left > left || b + (size - to_left) > right)
                route_checked(column, start, stop, n, rank.data(), l, r, left, right, a, b);
            else
                route(found, size, l, r, a, b);
        }
    }
}

// The two children's tables of a split node: every row of the node's `orders` (p, n) filtered
// to the rows `order[:position]` (left) and `order[position:]` (right), each row of a child
// numbered by its place in that slice.
std::tuple<nb::ndarray<nb::numpy, std::int64_t>, nb::ndarray<nb::numpy, std::int64_t>> glm_child_orders(
    OrderIn orders, IndexIn order, long position) {
    const std::size_t p = orders.shape(0), n = orders.shape(1);
    vantor::require_size(order.shape(0), n, "order", "(n_rows,)");
    if (position < 0 || static_cast<std::size_t>(position) > n)
        throw nb::value_error(("position must lie in 0 .. " + std::to_string(n) + ", got " + std::to_string(position))
                                  .c_str());
    const std::size_t left = static_cast<std::size_t>(position), right = n - left;
    std::int64_t *out_left = nullptr, *out_right = nullptr;
    // The children's tables are as large as the parent's: fresh pages of their own, huge where the
    // system offers them, fault far fewer times than the heap's as the routing first writes them.
    auto result_left = vantor::fresh_numpy<std::int64_t>(p * left + kRouteSpill, {p, left}, out_left);
    auto result_right = vantor::fresh_numpy<std::int64_t>(p * right + kRouteSpill, {p, right}, out_right);
    if (narrow_rows(n))
        child_orders<std::int32_t>(orders.data(), p, n, order.data(), left, out_left, out_right);
    else
        child_orders<std::int64_t>(orders.data(), p, n, order.data(), left, out_left, out_right);
    return {result_left, result_right};
}

nb::ndarray<nb::numpy, std::int64_t> glm_split_positions(VectorIn sorted_feature, long n_split_grid,
                                                         long min_samples_leaf,
                                                         std::optional<VectorIn> custom_points) {
    const std::size_t n = sorted_feature.shape(0);
    std::vector<std::int64_t> positions;
    {
        nb::gil_scoped_release release;
        positions = custom_points ? custom_positions(sorted_feature.data(), n, custom_points->data(),
                                                     custom_points->shape(0))
                                  : grid_positions(sorted_feature.data(), n, n_split_grid, min_samples_leaf);
    }
    const std::size_t size = positions.size();
    return vantor::to_numpy(std::move(positions), {size});
}

}  // namespace

void bind_glm_split(nb::module_ &m) {
    m.def("glm_split_scan", &glm_split_scan, nb::arg("node_x"), nb::arg("node_y"), nb::arg("node_sw"),
          nb::arg("features"), nb::arg("n_split_grid"), nb::arg("min_samples_leaf"),
          nb::arg("custom_points").none() = nb::none(), nb::arg("custom_offsets").none() = nb::none(),
          nb::arg("orders").none() = nb::none(), nb::arg("n_threads") = 0, nb::arg("memo").none() = nb::none(),
          nb::arg("rows_held") = false,
          "Best split of a GLM-tree regressor node for each candidate feature.\n\n"
          "node_x (n, p), node_y (n,) and node_sw (n,) are float64; features (k,) int64 columns.\n"
          "Positions come from the percentile grid (n_split_grid points, min_samples_leaf rows per\n"
          "side) or, when custom_points is given, from the values custom_points[offsets[c]:offsets[c+1]]\n"
          "of feature c. Returns (k, 6): position, feature, split impurity, left impurity, right\n"
          "impurity, threshold; NaN, NaN, inf, inf, inf, NaN where no position is accepted.\n"
          "orders (p, n) int64, when given, holds the ascending order of every column of node_x\n"
          "(as glm_sort_orders gives it), so that no feature is sorted again. memo, a GlmScanMemo,\n"
          "keeps what scans of the same node_x, node_sw and orders with other targets share (a\n"
          "booster's rounds): the rows are recognised by their values, and the results are those of\n"
          "a scan without it. One scan at a time may use a memo. rows_held says that node_x and orders\n"
          "are the very arrays the memo took its rows from, unchanged since (the caller holds them\n"
          "read-only): the memo then knows them by their buffers without comparing their values.");
    nb::class_<ScanMemo>(m, "GlmScanMemo",
                         "What glm_split_scan's scans of one node with other targets share; empty at first.")
        .def(nb::init<>());
    m.def("glm_logistic_split_scan", &glm_logistic_split_scan, nb::arg("node_x"), nb::arg("node_y"),
          nb::arg("node_sw"), nb::arg("features"), nb::arg("n_split_grid"), nb::arg("min_samples_leaf"),
          nb::arg("custom_points").none() = nb::none(), nb::arg("custom_offsets").none() = nb::none(),
          nb::arg("max_iter") = 100, nb::arg("tol") = 1e-4, nb::arg("n_threads") = 0,
          "Best split of a GLM-tree classifier node for each candidate feature.\n\n"
          "As glm_split_scan, with node_y holding 0/1 labels and every side scored by the weighted\n"
          "cross-entropy of an unpenalised logistic regression fitted on its rows (L-BFGS from zero,\n"
          "at most max_iter iterations, gradient tolerance tol); a side of one class gets the\n"
          "constant log-odds of its class share clipped to [1e-7, 1 - 1e-7].");
    m.def("logistic_fit", &logistic_fit, nb::arg("x"), nb::arg("y"), nb::arg("w"), nb::arg("l2") = 0.0,
          nb::arg("max_iter") = 100, nb::arg("tol") = 1e-4,
          "Binary logistic regression as scikit-learn's lbfgs LogisticRegression fits it.\n\n"
          "x (n, p), y (n,) 0/1 labels and w (n,) weights, float64. Minimises the weighted mean\n"
          "half-binomial loss plus l2 / 2 ||coef||^2 (scikit-learn's 1 / (C sum w); 0 unpenalised)\n"
          "by L-BFGS from zero, at most max_iter iterations, gradient tolerance tol. Returns\n"
          "(coefficients followed by the intercept, (p + 1,), iterations completed).");
    m.def("glm_sort_orders", &glm_sort_orders, nb::arg("x"), nb::arg("n_threads") = 0,
          "For every column of x (n, p) float64, the ascending order of its values, NaN last, as\n"
          "the split scans sort them: an (p, n) int64 table.");
    m.def("glm_node_orders", &glm_node_orders, nb::arg("orders"), nb::arg("rows"),
          "The rows `rows` (m,) int64 of a table in the order of each column of its `orders` (p, n),\n"
          "as glm_sort_orders gives them: (p, m) int64 of positions 0 .. m - 1 in `rows`.");
    m.def("glm_child_orders", &glm_child_orders, nb::arg("orders"), nb::arg("order"), nb::arg("position"),
          "The children's tables of a split node: each row of orders (p, n) int64, filtered to the\n"
          "rows order[:position] (left) and order[position:] (right) and numbered by their places\n"
          "there: ((p, position), (p, n - position)) int64.");
    m.def("glm_split_positions", &glm_split_positions, nb::arg("sorted_feature"), nb::arg("n_split_grid"),
          nb::arg("min_samples_leaf"), nb::arg("custom_points").none() = nb::none(),
          "Candidate split positions over ascending feature values: the percentile grid, or the\n"
          "custom values' positions (sorted, without repeats, within 1 .. n - 1).");
}
