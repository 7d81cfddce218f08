// Two sorted samples walked together: for every distinct value of their pool, in ascending
// order, how many rows of each sample lie at or below it. The rank scores of the drift test
// (PSI and Wasserstein distance of the pooled ranks) read everything they need from these two
// running counts, so neither the pool nor the ranks of the rows are ever materialised.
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
#include <vector>

namespace {

using Sample = nb::ndarray<const double, nb::ndim<1>, nb::c_contig, nb::device::cpu>;

// Throws, naming the first fault of `v` (a NaN or a value below the one before it), if it has one.
void name_fault(const double *v, std::size_t n, const char *name) {
    for (std::size_t i = 0; i < n; ++i) {
        if (std::isnan(v[i]))
            throw std::invalid_argument(std::string(name) + " must hold no NaN, found one at position " +
                                        std::to_string(i));
        if (i && v[i] < v[i - 1])
            throw std::invalid_argument(std::string(name) + " must be sorted ascending, position " +
                                        std::to_string(i) + " is below the one before it");
    }
}

// A walk over the rows x[i, i_end) and y[j, j_end), which hold every row of both samples within
// one range of values. It moves one row of either sample (or of both, on a shared value) per
// step, without a branch on the data: the samples interleave at random, and a branch per step
// would be mispredicted half the time. The counts are written at slot k on every step and k
// moves on once the value is left behind by both samples.
template <class Count>
struct Walk {
    std::size_t i, i_end, j, j_end, k;

    bool active() const { return i < i_end && j < j_end; }

    // The step of `step` for a walk inside both samples, on the current rows' values a and b and
    // the smaller of them, v, which it moves on to the next rows'. A row moves on where its value
    // is the smaller (a <= b), a chain of one load and one comparison; the slot moves on once both
    // next values lie above v, that is once the smaller of them does (neither lies below it: the
    // samples ascend). Next to `step`, which tests the bounds and finds the value taken first,
    // this is under half the instructions, and the steps of four walks overlap.
    void step_inside(double &a, double &b, double &v, const double *x, const double *y, Count *x_cum,
                     Count *y_cum) {
        i += a <= b;
        j += b <= a;
        x_cum[k] = static_cast<Count>(i);
        y_cum[k] = static_cast<Count>(j);
        a = x[i];
        b = y[j];
        const double next = a < b ? a : b;
        k += next > v;
        v = next;
    }

    void step(const double *x, const double *y, Count *x_cum, Count *y_cum) {
        const double a = x[i], b = y[j];
        const double v = a <= b ? a : b;
        i += a == v;
        j += b == v;
        x_cum[k] = static_cast<Count>(i);
        y_cum[k] = static_cast<Count>(j);
        const double next_a = i < i_end ? x[i] : v, next_b = j < j_end ? y[j] : v;
        k += (i == i_end || next_a != v) & (j == j_end || next_b != v);
    }

    // Once one sample's rows are used up, the rest of the other is a sorted run of its own.
    void finish(const double *x, const double *y, Count *x_cum, Count *y_cum) {
        while (active()) step(x, y, x_cum, y_cum);
        for (; i < i_end; ++i) {
            x_cum[k] = static_cast<Count>(i + 1);
            y_cum[k] = static_cast<Count>(j);
            k += i + 1 == i_end || x[i + 1] != x[i];
        }
        for (; j < j_end; ++j) {
            x_cum[k] = static_cast<Count>(i);
            y_cum[k] = static_cast<Count>(j + 1);
            k += j + 1 == j_end || y[j + 1] != y[j];
        }
    }
};

constexpr std::size_t kPartsPerThread = 4;            // walks a thread steps in turn
constexpr std::size_t kRowsPerThread = std::size_t{1} << 17;  // rows a thread is worth starting for

// The rows of the walks for their runs of steps: a walk's values at hand are its current rows'
// and the smaller of them.
template <class Count>
struct WalkRows {
    const double *x, *y;
    Count *x_cum, *y_cum;

    struct At {
        double a, b, v;
    };

    At at(const Walk<Count> &w) const { return {x[w.i], y[w.j], std::min(x[w.i], y[w.j])}; }
    void step(Walk<Count> &w, At &at) const { w.step_inside(at.a, at.b, at.v, x, y, x_cum, y_cum); }
};


// Four walks stepped in turn, then finished one by one. The rows are checked in order as they
// are read; false, with the walks abandoned, on a fault. Walks of 32-bit counts take wide steps
// first where the processor has them.
template <class Count>
bool walk_four(Walk<Count> *w, const double *x, const double *y, Count *x_cum, Count *y_cum) {
    static_assert(kPartsPerThread == 4, "the walks are stepped four at a time");
    const WalkRows<Count> rows{x, y, x_cum, y_cum};
    if constexpr (std::is_same_v<Count, std::int32_t>)
        if (!vantor::wide_runs_in_order<false>(w, x, y, x_cum, y_cum, nullptr, rows)) return false;
    if (!vantor::runs_in_order(w, x, y, rows)) return false;
    {
        Walk<Count> a = w[0], b = w[1], c = w[2], d = w[3];
        while (a.active() && b.active() && c.active() && d.active()) {
            a.step(x, y, x_cum, y_cum);
            b.step(x, y, x_cum, y_cum);
            c.step(x, y, x_cum, y_cum);
            d.step(x, y, x_cum, y_cum);
        }
        w[0] = a;
        w[1] = b;
        w[2] = c;
        w[3] = d;
    }
    for (std::size_t p = 0; p < kPartsPerThread; ++p) w[p].finish(x, y, x_cum, y_cum);
    return true;
}

// The walk in independent parts, split at values (so that equal values never straddle two
// parts), four to a thread. Each part writes from the slot of its first row pair on, and the
// parts are closed up at the end. Returns the number of distinct values, or nothing where a
// sample is out of order or holds NaN.
template <class Count>
std::optional<std::size_t> walk(const double *x, std::size_t n, const double *y, std::size_t m, Count *x_cum,
                                Count *y_cum, long n_threads) {
    if ((n && std::isnan(x[0])) || (m && std::isnan(y[0]))) return std::nullopt;
    const std::size_t threads = vantor::thread_count(n_threads, (n + m) / kRowsPerThread);
    const std::size_t parts = kPartsPerThread * threads;
    std::vector<Walk<Count>> w = vantor::parts_at_values<Walk<Count>>(x, n, y, m, parts);
    std::vector<char> in_order(threads, 0);
    vantor::parallel_for(threads, threads, [&](std::size_t begin, std::size_t end, std::size_t) {
        for (std::size_t t = begin; t < end; ++t)
            in_order[t] = walk_four(w.data() + t * kPartsPerThread, x, y, x_cum, y_cum);
    });
    if (std::find(in_order.begin(), in_order.end(), 0) != in_order.end()) return std::nullopt;
    return vantor::close_up_parts(w, x_cum, y_cum);
}

template <class Count>
nb::tuple counts_of(const double *x, std::size_t n, const double *y, std::size_t m, long n_threads) {
    // Uninitialised buffers of the largest possible length: the walk writes every slot it keeps,
    // and the pages past the last are never touched.
    // Each buffer has its owner before the next allocation, so a failed one leaks nothing.
    Count *x_cum = static_cast<Count *>(vantor::reusable_bytes((n + m + 1) * sizeof(Count)));
    nb::capsule x_owner(x_cum, [](void *p) noexcept { std::free(p); });
    Count *y_cum = static_cast<Count *>(vantor::reusable_bytes((n + m + 1) * sizeof(Count)));
    nb::capsule y_owner(y_cum, [](void *p) noexcept { std::free(p); });
    std::optional<std::size_t> size;
    {
        nb::gil_scoped_release release;
        size = walk(x, n, y, m, x_cum, y_cum, n_threads);
    }
    if (!size) {
        // The walk checks the samples' order as it reads them; out of order, its counts are
        // dropped (with their buffers) and the fault is named as a check before the walk named it.
        name_fault(x, n, "xs");
        name_fault(y, m, "ys");
        throw std::logic_error("pooled_counts: the walk found a fault the samples do not have");
    }
    return nb::make_tuple(nb::ndarray<nb::numpy, Count>(x_cum, {*size}, x_owner),
                          nb::ndarray<nb::numpy, Count>(y_cum, {*size}, y_owner));
}

nb::tuple pooled_counts(Sample xs, Sample ys, long n_threads) {
    const std::size_t n = xs.shape(0), m = ys.shape(0);
    const double *x = xs.data(), *y = ys.data();
    // 32-bit counts where they fit: half the memory to fill, and fresh memory is what costs here.
    if (n + m < static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max()))
        return counts_of<std::int32_t>(x, n, y, m, n_threads);
    return counts_of<std::int64_t>(x, n, y, m, n_threads);
}

using Codes = nb::ndarray<const std::int64_t, nb::ndim<1>, nb::c_contig, nb::device::cpu>;

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define VANTOR_RANGE_AVX2 1
// `range_of` of the first `count` values (a multiple of eight) for processors with AVX2, eight
// values a turn in two pairs of vectors: the compiler keeps the portable loop to one value at a
// time, as SSE2 has no 64-bit comparison.
__attribute__((target("avx2"))) void range_avx2(const std::int64_t *v, std::size_t count, std::int64_t &lo,
                                                std::int64_t &hi) {
    __m256i low[2] = {_mm256_set1_epi64x(lo), _mm256_set1_epi64x(lo)};
    __m256i high[2] = {_mm256_set1_epi64x(hi), _mm256_set1_epi64x(hi)};
    for (std::size_t i = 0; i < count; i += 8)
        for (std::size_t s = 0; s < 2; ++s) {
            const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(v + i + 4 * s));
            low[s] = _mm256_blendv_epi8(low[s], x, _mm256_cmpgt_epi64(low[s], x));
            high[s] = _mm256_blendv_epi8(high[s], x, _mm256_cmpgt_epi64(x, high[s]));
        }
    alignas(32) std::int64_t lows[8], highs[8];
    for (std::size_t s = 0; s < 2; ++s) {
        _mm256_store_si256(reinterpret_cast<__m256i *>(lows + 4 * s), low[s]);
        _mm256_store_si256(reinterpret_cast<__m256i *>(highs + 4 * s), high[s]);
    }
    for (std::size_t s = 0; s < 8; ++s) {
        lo = std::min(lo, lows[s]);
        hi = std::max(hi, highs[s]);
    }
}
#endif

// The smallest and the largest of `v` and of `lo` and `hi`, into those: four values at a time, each
// into a pair of its own, so that no comparison waits for the one before it.
void range_of(const std::int64_t *v, std::size_t n, std::int64_t &lo, std::int64_t &hi) {
    std::size_t i = 0;
#if defined(VANTOR_RANGE_AVX2)
    if (vantor::has_avx2()) {
        i = n / 8 * 8;
        range_avx2(v, i, lo, hi);
    }
#endif
    std::int64_t low[4] = {lo, lo, lo, lo}, high[4] = {hi, hi, hi, hi};
    for (; i + 4 <= n; i += 4)
        for (std::size_t s = 0; s < 4; ++s) {
            low[s] = std::min(low[s], v[i + s]);
            high[s] = std::max(high[s], v[i + s]);
        }
    for (; i < n; ++i) {
        low[0] = std::min(low[0], v[i]);
        high[0] = std::max(high[0], v[i]);
    }
    lo = std::min(std::min(low[0], low[1]), std::min(low[2], low[3]));
    hi = std::max(std::max(high[0], high[1]), std::max(high[2], high[3]));
}

// Values (each at or above `lo`, within the range of `counts`) counted into `counts`, the value
// of row i read as `at(i)`. A range of a few values puts most rows on one count, each increment
// then waiting for the one before it: four sets of counts, each row taking the next in turn, and
// their sums, give the same whole counts about four times as fast. A wide range counts into one
// set (four would take four times its memory, and its rows seldom meet on one count).
template <class At>
void count_values(At at, std::size_t n, std::int64_t lo, std::vector<std::int64_t> &counts) {
    const std::size_t size = counts.size();
    constexpr std::size_t kSets = 4, kFewValues = 1 << 12;
    if (size == 2) {
        // Two values (a 0/1 target): the rows at the upper one are the sum of the rows' offsets
        // from the lower, in four running sums without a store, so that no row's read waits on
        // the count before it; the rest are at the lower one. The same whole counts.
        std::int64_t upper[kSets] = {0, 0, 0, 0};
        std::size_t i = 0;
        for (; i + kSets <= n; i += kSets)
            for (std::size_t s = 0; s < kSets; ++s) upper[s] += at(i + s) - lo;
        for (; i < n; ++i) upper[0] += at(i) - lo;
        const std::int64_t rows = (upper[0] + upper[1]) + (upper[2] + upper[3]);
        counts[0] += static_cast<std::int64_t>(n) - rows;
        counts[1] += rows;
        return;
    }
    if (size > kFewValues || n < 4 * kSets) {
        for (std::size_t i = 0; i < n; ++i) ++counts[static_cast<std::size_t>(at(i) - lo)];
        return;
    }
    std::vector<std::int64_t> sets(kSets * size, 0);
    std::size_t i = 0;
    for (; i + kSets <= n; i += kSets)
        for (std::size_t s = 0; s < kSets; ++s) ++sets[s * size + static_cast<std::size_t>(at(i + s) - lo)];
    for (; i < n; ++i) ++sets[static_cast<std::size_t>(at(i) - lo)];
    for (std::size_t s = 0; s < kSets; ++s)
        for (std::size_t k = 0; k < size; ++k) counts[k] += sets[s * size + k];
}

constexpr std::int64_t kExact = std::int64_t{1} << 53;

// Whether whole numbers from lo to hi, over `rows` rows, are counted rather than sorted: a range
// narrower than the rows, within the whole numbers a float holds.
bool narrow_range(std::int64_t lo, std::int64_t hi, std::size_t rows) {
    return lo > -kExact && hi < kExact && static_cast<std::uint64_t>(hi - lo) < rows;
}

// The counted columns' result, (values as floats, rows of the first sample at each, rows of the
// second), of the counts of the values lo, lo + 1, ...: the values neither sample holds left out.
nb::tuple kept_counts(std::int64_t lo, const std::vector<std::int64_t> &x_counts,
                      const std::vector<std::int64_t> &y_counts) {
    std::vector<double> values;
    std::vector<std::int64_t> x_kept, y_kept;
    for (std::size_t k = 0; k < x_counts.size(); ++k) {
        if (x_counts[k] + y_counts[k] == 0) continue;
        values.push_back(static_cast<double>(lo + static_cast<std::int64_t>(k)));
        x_kept.push_back(x_counts[k]);
        y_kept.push_back(y_counts[k]);
    }
    const std::size_t kept = values.size();
    return nb::make_tuple(vantor::to_numpy(std::move(values), {kept}), vantor::to_numpy(std::move(x_kept), {kept}),
                          vantor::to_numpy(std::move(y_kept), {kept}));
}

// The rows of two samples of whole numbers at each value either holds, ascending, counted in one
// pass over each once their range is known: (values as floats, rows of xs, rows of ys), or None
// when a sample is empty or the range is as wide as their rows or reaches 2^53 (where two whole
// numbers may be one float).
nb::object counted_codes(Codes xs, Codes ys) {
    const std::size_t n = xs.shape(0), m = ys.shape(0);
    if (n == 0 || m == 0) return nb::none();
    const std::int64_t *x = xs.data(), *y = ys.data();
    std::vector<std::int64_t> x_counts, y_counts;
    std::int64_t lo = x[0], hi = x[0];
    {
        nb::gil_scoped_release release;
        range_of(x, n, lo, hi);
        range_of(y, m, lo, hi);
        if (narrow_range(lo, hi, n + m)) {
            const std::size_t size = static_cast<std::size_t>(hi - lo) + 1;
            x_counts.assign(size, 0);
            y_counts.assign(size, 0);
            count_values([x](std::size_t i) { return x[i]; }, n, lo, x_counts);
            count_values([y](std::size_t i) { return y[i]; }, m, lo, y_counts);
        }
    }
    if (x_counts.empty()) return nb::none();
    return kept_counts(lo, x_counts, y_counts);
}

// `counted_codes` of xs.take(x_rows) and ys.take(y_rows), counted from the columns themselves
// at the rows, without the samples laid out: the same values and counts, where the range of the
// columns (every row of them, not only the samples') is narrower than the samples' rows and
// within the whole numbers a float holds; None otherwise (the samples' own range may still be
// narrow) and when a sample is empty.
nb::object counted_codes_at(Codes xs, Codes x_rows, Codes ys, Codes y_rows) {
    const std::size_t n = x_rows.shape(0), m = y_rows.shape(0);
    if (n == 0 || m == 0) return nb::none();
    const std::int64_t *x = xs.data(), *y = ys.data(), *xr = x_rows.data(), *yr = y_rows.data();
    const std::size_t x_size = xs.shape(0), y_size = ys.shape(0);
    std::vector<std::int64_t> x_counts, y_counts;
    std::int64_t lo = 0, hi = 0;
    bool inside = true;
    {
        nb::gil_scoped_release release;
        for (const auto &[rows, count, size] : {std::make_tuple(xr, n, x_size), std::make_tuple(yr, m, y_size)}) {
            std::int64_t first = rows[0], last = rows[0];
            range_of(rows, count, first, last);
            inside = inside && first >= 0 && static_cast<std::uint64_t>(last) < size;
        }
        if (inside && x_size && y_size) {
            lo = hi = x[0];
            range_of(x, x_size, lo, hi);
            // Both samples of a split's frame read one column.
            if (y != x || y_size != x_size) range_of(y, y_size, lo, hi);
        }
        if (inside && narrow_range(lo, hi, n + m)) {
            const std::size_t size = static_cast<std::size_t>(hi - lo) + 1;
            x_counts.assign(size, 0);
            y_counts.assign(size, 0);
            count_values([x, xr](std::size_t i) { return x[xr[i]]; }, n, lo, x_counts);
            count_values([y, yr](std::size_t i) { return y[yr[i]]; }, m, lo, y_counts);
        }
    }
    if (!inside) throw std::invalid_argument("x_rows and y_rows must be positions of rows of xs and ys");
    if (x_counts.empty()) return nb::none();
    return kept_counts(lo, x_counts, y_counts);
}

}  // namespace

void bind_sorted_pool(nb::module_ &m) {
    m.def("pooled_counts", &pooled_counts, nb::arg("xs"), nb::arg("ys"), nb::arg("n_threads") = 0,
          "For two samples sorted ascending (no NaN), the rows of each at or below every distinct "
          "value of their pool, in ascending order: a pair of integer arrays (int32 where the counts "
          "fit, else int64), one entry per distinct value.");
    m.def("counted_codes", &counted_codes, nb::arg("xs"), nb::arg("ys"),
          "For two samples of 64-bit whole numbers: (the values either holds, ascending, as float64; the "
          "rows of xs at each; the rows of ys at each, int64), or None when a sample is empty or their "
          "range is as wide as their rows together or reaches 2**53.");
    m.def("counted_codes_at", &counted_codes_at, nb::arg("xs"), nb::arg("x_rows"), nb::arg("ys"), nb::arg("y_rows"),
          "counted_codes(xs.take(x_rows), ys.take(y_rows)), counted at the rows without taking them, where the "
          "range of xs and ys whole is narrower than the rows taken and within 2**53; None otherwise. Refuses "
          "rows outside the columns.");
}
