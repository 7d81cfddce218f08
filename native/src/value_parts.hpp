// Two ascending samples checked and walked in independent parts, and the counts those parts write
// closed up.
#pragma once

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstddef>
#include <vector>

#include "cpu_features.hpp"
#include "parallel.hpp"

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#define VANTOR_SORTED_AVX2 1
#endif

namespace vantor {

// Whether any of v[i], i in [lo, hi) and i >= 1, falls below v[i - 1] or either is NaN: the
// comparison !(v[i] >= v[i - 1]) of every value, one value after another. `kStrict` also counts
// a value equal to the one before it, !(v[i] > v[i - 1]).
template <bool kStrict = false>
inline bool falls_or_nan(const double *v, std::size_t lo, std::size_t hi) {
    bool fault = false;
    for (std::size_t i = std::max<std::size_t>(lo, 1); i < hi; ++i)
        fault |= kStrict ? !(v[i] > v[i - 1]) : !(v[i] >= v[i - 1]);
    return fault;
}

#if defined(VANTOR_SORTED_AVX2)
// falls_or_nan for processors with AVX2 (chosen at run time), four values a comparison: the
// compiler keeps the loop above to one value at a time, and the check took a sixth of the
// pooled counts' time. "Not greater or equal, unordered" is the scalar !(a >= b), NaN included
// ("not greater, unordered" the strict !(a > b)).
template <bool kStrict = false>
__attribute__((target("avx2"))) inline bool falls_or_nan_avx2(const double *v, std::size_t lo, std::size_t hi) {
    std::size_t i = std::max<std::size_t>(lo, 1);
    __m256d fault = _mm256_setzero_pd();
    for (; i + 4 <= hi; i += 4)
        fault = _mm256_or_pd(fault, _mm256_cmp_pd(_mm256_loadu_pd(v + i), _mm256_loadu_pd(v + i - 1),
                                                  kStrict ? _CMP_NGT_UQ : _CMP_NGE_UQ));
    return _mm256_movemask_pd(fault) != 0 || falls_or_nan<kStrict>(v, i, hi);
}
#endif

// falls_or_nan on the widest path the processor has (`avx2`: has_avx2(), read once by the caller).
template <bool kStrict = false>
inline bool falls_or_nan_on(const double *v, std::size_t lo, std::size_t hi, bool avx2) {
#if defined(VANTOR_SORTED_AVX2)
    if (avx2) return falls_or_nan_avx2<kStrict>(v, lo, hi);
#else
    (void)avx2;
#endif
    return falls_or_nan<kStrict>(v, lo, hi);
}

// Whether v[0, n) holds no NaN and never falls, read in one branch-free pass, in parts on up to
// `n_threads` threads (0: the default) for a long sample; each part also compares its first value
// with the one before it. A caller that gets false looks for the fault itself, to name it.
inline bool sorted_without_nan(const double *v, std::size_t n, long n_threads) {
    constexpr std::size_t kValuesPerThread = std::size_t{1} << 18;
    std::atomic<bool> bad{false};
    const bool avx2 = has_avx2();
    parallel_for(n, thread_count(n_threads, 1 + n / kValuesPerThread), [&](std::size_t lo, std::size_t hi, std::size_t) {
        // !(v[i] >= v[i - 1]) holds where v[i] falls and where either is NaN.
        if ((lo == 0 && std::isnan(v[0])) || falls_or_nan_on(v, lo, hi, avx2)) bad.store(true);
    });
    return !bad.load();
}

// `parts` parts of the rows of x (n) and y (m), cut at values so that equal values never straddle
// two parts. Part p covers x[i, i_end) and y[j, j_end), and k = i + j is the slot of its first
// row pair, from which it writes. `Part` is an aggregate starting {i, i_end, j, j_end, k}.
// Each cut is the value at the pool's rank (n + m)(p + 1) / parts, found by a binary search of
// how many rows of x lie among the pool's first rows, so that the parts hold as many rows of
// both samples together (cut at ranks of x alone, the part of a sample lying above the other
// held more rows, and its walk went on alone once the others had ended). On samples out of
// order the searches still stay within them, and the parts still cover both in order.
template <class Part>
std::vector<Part> parts_at_values(const double *x, std::size_t n, const double *y, std::size_t m,
                                  std::size_t parts) {
    std::vector<Part> w(parts);
    std::size_t i = 0, j = 0;
    for (std::size_t p = 0; p < parts; ++p) {
        std::size_t i_end = n, j_end = m;
        if (p + 1 < parts) {
            const std::size_t rank = (n + m) * (p + 1) / parts;  // below n + m
            // The first count of x's rows whose next row does not lie below the row of y that
            // completes the rank: rows of x counted up to there, and of y the rest.
            std::size_t lo = rank > m ? rank - m : 0, hi = std::min(rank, n);
            while (lo < hi) {
                const std::size_t mid = lo + (hi - lo) / 2;
                if (x[mid] < y[rank - mid - 1])
                    lo = mid + 1;
                else
                    hi = mid;
            }
            const std::size_t from_y = rank - lo;
            const double cut = lo == n ? y[from_y] : from_y == m ? x[lo] : std::min(x[lo], y[from_y]);
            i_end = static_cast<std::size_t>(std::lower_bound(x + i, x + n, cut) - x);
            j_end = static_cast<std::size_t>(std::lower_bound(y + j, y + m, cut) - y);
        }
        w[p] = Part{i, i_end, j, j_end, i + j};
        i = i_end;
        j = j_end;
    }
    return w;
}

// The order of the rows four parts (a, b, c, d, as parts_at_values makes them) have read, checked
// as they go: each row from a part's first on is compared with the one before it,
// !(v[i] >= v[i - 1]) as falls_or_nan compares them, a stretch of rows at a time just after the
// walk has read them, while they are still in the first-level cache. A pass of its own before the
// walks read both samples from memory once more. The first row of a sample is not compared with
// any: the caller tests it for NaN.
template <class Part>
class ReadOrder {
  public:
    ReadOrder(const double *x, const double *y, const Part &a, const Part &b, const Part &c, const Part &d)
        : x_(x), y_(y), avx2_(has_avx2()), x_from_{a.i, b.i, c.i, d.i}, y_from_{a.j, b.j, c.j, d.j} {}

    // Whether the rows up to the parts' current ones (those read so far) are in order.
    bool read_in_order(const Part &a, const Part &b, const Part &c, const Part &d) {
        const std::size_t x_to[4] = {a.i + 1, b.i + 1, c.i + 1, d.i + 1};
        const std::size_t y_to[4] = {a.j + 1, b.j + 1, c.j + 1, d.j + 1};
        return in_order(x_to, y_to);
    }

    // Whether every row left to the parts is in order: checked before the steps that test the
    // bounds take them, which would not end on NaN.
    bool rest_in_order(const Part &a, const Part &b, const Part &c, const Part &d) {
        const std::size_t x_to[4] = {a.i_end, b.i_end, c.i_end, d.i_end};
        const std::size_t y_to[4] = {a.j_end, b.j_end, c.j_end, d.j_end};
        return in_order(x_to, y_to);
    }

    // Whether the rows up to the parts' current ones each lie strictly above the one before them,
    // NaN counting as out of order; only then are they taken as checked (otherwise read_in_order
    // checks them again once other steps have read them).
    bool read_strictly(const Part &a, const Part &b, const Part &c, const Part &d) {
        const std::size_t x_to[4] = {a.i + 1, b.i + 1, c.i + 1, d.i + 1};
        const std::size_t y_to[4] = {a.j + 1, b.j + 1, c.j + 1, d.j + 1};
        bool tie_or_fault = false;
        for (std::size_t p = 0; p < 4; ++p)
            tie_or_fault |= falls_or_nan_on<true>(x_, x_from_[p], x_to[p], avx2_) |
                            falls_or_nan_on<true>(y_, y_from_[p], y_to[p], avx2_);
        if (tie_or_fault) return false;
        for (std::size_t p = 0; p < 4; ++p) {
            x_from_[p] = std::max(x_from_[p], x_to[p]);
            y_from_[p] = std::max(y_from_[p], y_to[p]);
        }
        return true;
    }

  private:
    bool in_order(const std::size_t *x_to, const std::size_t *y_to) {
        bool fault = false;
        for (std::size_t p = 0; p < 4; ++p) {
            fault |= falls_or_nan_on(x_, x_from_[p], x_to[p], avx2_) | falls_or_nan_on(y_, y_from_[p], y_to[p], avx2_);
            x_from_[p] = std::max(x_from_[p], x_to[p]);
            y_from_[p] = std::max(y_from_[p], y_to[p]);
        }
        return !fault;
    }

    const double *x_, *y_;
    bool avx2_;
    std::size_t x_from_[4], y_from_[4];
};

// Steps of the parts before a check of the rows they have read: each of four reads some 512 rows
// of each sample, 4 KiB, the eight stretches 32 KiB, within the first-level cache (256 and 8,192
// steps measured slower, 2,048 alike).
constexpr std::size_t kStepsPerCheck = 1024;

// `run` steps of each of the four parts w[0, 4), inside both samples for all of them, in turn:
// each step waits on the loads of its own part only, so the processor overlaps the four. `rows`
// gives a part's values at hand, `rows.at(part)`, and makes a step inside the samples,
// `rows.step(part, values)`. The parts' local copies, which no store through the result buffers
// can reach, stay in registers.
template <class Part, class Rows>
__attribute__((noinline)) void step_four_runs(Part *w, std::size_t run, Rows rows) {
    Part a = w[0], b = w[1], c = w[2], d = w[3];
    auto at_a = rows.at(a), at_b = rows.at(b), at_c = rows.at(c), at_d = rows.at(d);
    for (std::size_t s = 0; s < run; ++s) {
        rows.step(a, at_a);
        rows.step(b, at_b);
        rows.step(c, at_c);
        rows.step(d, at_d);
    }
    w[0] = a;
    w[1] = b;
    w[2] = c;
    w[3] = d;
}

// Runs of steps of the four parts w[0, 4) (step_four_runs of `rows`), while all four lie inside
// both samples, for as long as no part can reach the last row of either sample: every step moves
// each sample on by at most one row, so within a run no bound needs testing (and the parts'
// bounds need no registers). A run is at most kStepsPerCheck steps, after which the rows read are
// checked; once the runs end (one part has a single row left of a sample), so are the rows left
// to every part, before the steps that test the bounds take them (a step on NaN may move neither
// sample, so neither would end). False, at once, on a fault. The steps are a function of their
// own: values live across the checks' calls would be kept in memory in the steps too.
template <class Part, class Rows>
inline bool runs_in_order(Part *w, const double *x, const double *y, const Rows &rows) {
    ReadOrder<Part> order(x, y, w[0], w[1], w[2], w[3]);
    auto left = [](const Part &p) { return std::min(p.i_end - 1 - p.i, p.j_end - 1 - p.j); };
    auto inside = [](const Part &p) { return p.i + 1 < p.i_end && p.j + 1 < p.j_end; };
    if (inside(w[0]) && inside(w[1]) && inside(w[2]) && inside(w[3])) {
        for (;;) {
            const std::size_t run = std::min(
                std::min(std::min(left(w[0]), left(w[1])), std::min(left(w[2]), left(w[3]))), kStepsPerCheck);
            if (run == 0) break;
            step_four_runs(w, run, rows);
            if (!order.read_in_order(w[0], w[1], w[2], w[3])) return false;
        }
    }
    return order.rest_in_order(w[0], w[1], w[2], w[3]);
}

// Each part wrote its counts from the slot of its first row pair up to its final k: move them
// together, in order. Returns the number of slots kept.
template <class Part, class Count>
std::size_t close_up_parts(const std::vector<Part> &w, Count *x_cum, Count *y_cum) {
    std::size_t size = 0;
    for (std::size_t p = 0; p < w.size(); ++p) {
        const std::size_t start = p == 0 ? 0 : w[p - 1].i_end + w[p - 1].j_end, count = w[p].k - start;
        if (start != size) {
            std::copy(x_cum + start, x_cum + start + count, x_cum + size);
            std::copy(y_cum + start, y_cum + start + count, y_cum + size);
        }
        size += count;
    }
    return size;
}

}  // namespace vantor
