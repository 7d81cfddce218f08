// Two ascending samples checked and walked in independent parts, and the counts those parts write
// closed up.
#pragma once

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstddef>
#include <cstdint>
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

#if defined(VANTOR_SORTED_AVX2)
#define VANTOR_WIDE_WALKS 1
// For the eight pooled rows a wide step takes, as the bits of a byte (bit p set where the p-th row
// taken is one of x): the rows of x among the first p + 1 of them (lane p), and among all eight
// (every lane).
struct TakenRows {
    alignas(32) std::int32_t prefix[256][8];
    alignas(32) std::int32_t all[256][8];
};

constexpr TakenRows taken_rows() {
    TakenRows t{};
    for (int m = 0; m < 256; ++m) {
        int taken = 0;
        for (int p = 0; p < 8; ++p) {
            taken += (m >> p) & 1;
            t.prefix[m][p] = taken;
        }
        for (int p = 0; p < 8; ++p) t.all[m][p] = taken;
    }
    return t;
}

inline constexpr TakenRows kTakenRows = taken_rows();

// A part of 32-bit counts taken eight pooled rows a step, for processors with AVX-512F: its rows
// and slot, its counts of x before the step's rows (every lane) and of both samples before each
// of them, plus one (lane p: p + 1), and the lanes that met an equal value of y.
struct WidePart {
    std::size_t i, j, k;
    __m256i x_before, both_before;
    __m512i equal;
};

// One step of eight pooled rows of a part that has at least eight rows of each sample left, on
// samples in order and without a value held by two rows (whether they are is checked after).
// x's rows among the eight are those x_t lying at or below y_{7 - t}, the lanes of x[i, i + 8)
// compared with y[j, j + 8) reversed (ties to x first, as a stable merge takes them); each x_t's
// place among the pooled rows is t plus the rows of y below it, counted by a binary search of
// y[j, j + 7) in three comparisons of all eight lanes (a blend of broadcast rows, then the rows
// at the lanes' counts so far), and the places taken give the bits of x among the eight. The
// counts are the table's prefix counts of those bits added to the counts before the step; with
// `kPool`, the eight rows are expanded from both samples' lanes into pool[i + j, i + j + 8).
// Without a branch on the data, about half the instructions of eight scalar steps. A lane whose x
// equals the first y not below it marks a tie, which the scalar steps must take.
template <bool kPool>
__attribute__((target("avx512f,avx2,popcnt,prfchw"))) inline void wide_step(WidePart &w, const double *x, const double *y,
                                                                      std::int32_t *x_cum, std::int32_t *y_cum,
                                                                      double *pool) {
    const __m512i lanes = _mm512_set_epi64(7, 6, 5, 4, 3, 2, 1, 0);
    const __m512d a = _mm512_loadu_pd(x + w.i);
    const double *yb = y + w.j;
    const __m512d b = _mm512_loadu_pd(yb);
    // (The zero-masked forms of the permutes and the narrowing leave no lane undefined.)
    const __m512d reversed = _mm512_maskz_permutexvar_pd(0xFF, _mm512_set_epi64(0, 1, 2, 3, 4, 5, 6, 7), b);
    const __mmask8 from_x = _mm512_cmp_pd_mask(a, reversed, _CMP_LE_OQ);
    const std::size_t taken_x = static_cast<std::size_t>(__builtin_popcount(static_cast<unsigned>(from_x)));
    const __mmask8 above4 = _mm512_cmp_pd_mask(a, _mm512_set1_pd(yb[3]), _CMP_GT_OQ);
    const __m512d probe2 = _mm512_mask_blend_pd(above4, _mm512_set1_pd(yb[1]), _mm512_set1_pd(yb[5]));
    const __mmask8 above2 = _mm512_cmp_pd_mask(a, probe2, _CMP_GT_OQ);
    __m512i below = _mm512_maskz_mov_epi64(above4, _mm512_set1_epi64(4));
    below = _mm512_mask_add_epi64(below, above2, below, _mm512_set1_epi64(2));
    const __mmask8 above1 = _mm512_cmp_pd_mask(a, _mm512_maskz_permutexvar_pd(0xFF, below, b), _CMP_GT_OQ);
    below = _mm512_mask_add_epi64(below, above1, below, _mm512_set1_epi64(1));
    const __mmask8 tied = _mm512_cmp_pd_mask(a, _mm512_maskz_permutexvar_pd(0xFF, below, b), _CMP_EQ_OQ);
    w.equal = _mm512_mask_mov_epi64(w.equal, tied, _mm512_set1_epi64(-1));
    // One bit a row of x taken, at its place among the eight, a byte a lane; the places of
    // ordered rows differ, so the sum of the bytes (by a multiplication, in the top byte) is their
    // union (held to a byte for rows out of order).
    const __m512i place = _mm512_maskz_sllv_epi64(from_x, _mm512_set1_epi64(1), _mm512_add_epi64(below, lanes));
    const std::uint64_t bytes =
        static_cast<std::uint64_t>(_mm_cvtsi128_si64(_mm512_maskz_cvtepi64_epi8(0xFF, place)));
    const std::size_t bits = static_cast<std::size_t>((bytes * 0x0101010101010101u) >> 56);
    if constexpr (kPool) {
        const __mmask8 of_x = static_cast<__mmask8>(bits);
        const __m512d rows = _mm512_mask_expand_pd(_mm512_maskz_expand_pd(of_x, a), static_cast<__mmask8>(~of_x), b);
        _mm512_storeu_pd(pool + w.i + w.j, rows);
    }
    const __m256i prefix = _mm256_load_si256(reinterpret_cast<const __m256i *>(kTakenRows.prefix[bits]));
    const __m256i counts_x = _mm256_add_epi32(w.x_before, prefix);
    // The lines of both counts 2 KiB on are asked for to be written (prefetchw), so that their
    // reads for ownership are under way well before the stores reach them.
    __builtin_prefetch(x_cum + w.k + 512, 1, 3);
    __builtin_prefetch(y_cum + w.k + 512, 1, 3);
    _mm256_storeu_si256(reinterpret_cast<__m256i *>(x_cum + w.k), counts_x);
    _mm256_storeu_si256(reinterpret_cast<__m256i *>(y_cum + w.k), _mm256_sub_epi32(w.both_before, counts_x));
    const __m256i all = _mm256_load_si256(reinterpret_cast<const __m256i *>(kTakenRows.all[bits]));
    w.x_before = _mm256_add_epi32(w.x_before, all);
    w.both_before = _mm256_add_epi32(w.both_before, _mm256_set1_epi32(8));
    w.i += taken_x;
    w.j += 8 - taken_x;
    w.k += 8;
}

// `steps` wide steps of each of the four parts w[0, 4), in turn; false where a lane met a tie
// across the samples.
template <bool kPool, class Part>
__attribute__((target("avx512f,avx2,popcnt,prfchw"), noinline)) bool wide_steps(Part *w, std::size_t steps,
                                                                         const double *x, const double *y,
                                                                         std::int32_t *x_cum, std::int32_t *y_cum,
                                                                         double *pool) {
    WidePart v[4];
    for (std::size_t p = 0; p < 4; ++p) {
        v[p] = WidePart{w[p].i, w[p].j, w[p].k, _mm256_set1_epi32(static_cast<std::int32_t>(w[p].i)),
                        _mm256_add_epi32(_mm256_set1_epi32(static_cast<std::int32_t>(w[p].i + w[p].j)),
                                         _mm256_set_epi32(8, 7, 6, 5, 4, 3, 2, 1)),
                        _mm512_setzero_si512()};
    }
    WidePart a = v[0], b = v[1], c = v[2], d = v[3];
    for (std::size_t s = 0; s < steps; ++s) {
        wide_step<kPool>(a, x, y, x_cum, y_cum, pool);
        wide_step<kPool>(b, x, y, x_cum, y_cum, pool);
        wide_step<kPool>(c, x, y, x_cum, y_cum, pool);
        wide_step<kPool>(d, x, y, x_cum, y_cum, pool);
    }
    v[0] = a;
    v[1] = b;
    v[2] = c;
    v[3] = d;
    bool distinct = true;
    for (std::size_t p = 0; p < 4; ++p) {
        w[p].i = v[p].i;
        w[p].j = v[p].j;
        w[p].k = v[p].k;
        distinct &= _mm512_test_epi64_mask(v[p].equal, v[p].equal) == 0;
    }
    return distinct;
}
#endif

constexpr std::size_t kWideStepsPerCheck = 128;  // as many pooled rows as kStepsPerCheck scalar steps

// Wide steps of the four parts w[0, 4) of 32-bit counts (and with `kPool`, their pooled rows),
// where the processor has AVX-512F, AVX2 and POPCNT, while each part has eight rows of both
// samples left; after each run the rows read are checked as the scalar steps' are, made strict:
// a run whose rows hold a value twice (in one sample or across both), are out of order or hold
// NaN is taken again by the scalar steps of `rows` (checked as runs_in_order checks them), whose
// counts of tied values then close up. Data full of ties tries the wide steps again only after
// runs of scalar steps that double each time, up to 256. False on a fault; true at once on other
// processors. The caller's runs_in_order takes the rest.
template <bool kPool, class Part, class Rows>
inline bool wide_runs_in_order(Part *w, const double *x, const double *y, std::int32_t *x_cum, std::int32_t *y_cum,
                               double *pool, const Rows &rows) {
#if defined(VANTOR_WIDE_WALKS)
    if (!(has_avx512f() && has_avx2() && has_popcnt())) return true;
    ReadOrder<Part> order(x, y, w[0], w[1], w[2], w[3]);
    std::size_t wait = 0, backoff = 1;
    for (;;) {
        std::size_t steps = kWideStepsPerCheck;
        for (std::size_t p = 0; p < 4; ++p)
            steps = std::min(steps, std::min(w[p].i_end - w[p].i, w[p].j_end - w[p].j) / 8);
        if (steps == 0) return true;
        if (wait == 0) {
            const Part before[4] = {w[0], w[1], w[2], w[3]};
            if (wide_steps<kPool>(w, steps, x, y, x_cum, y_cum, pool) && order.read_strictly(w[0], w[1], w[2], w[3])) {
                backoff = 1;
                continue;
            }
            std::copy(before, before + 4, w);
            wait = backoff;
            backoff = std::min<std::size_t>(2 * backoff, 256);
        } else {
            --wait;
        }
        // Eight rows of both samples are left, so kStepsPerCheck steps or fewer stay inside them.
        std::size_t run = kStepsPerCheck;
        for (std::size_t p = 0; p < 4; ++p)
            run = std::min(run, std::min(w[p].i_end - 1 - w[p].i, w[p].j_end - 1 - w[p].j));
        step_four_runs(w, run, rows);
        if (!order.read_in_order(w[0], w[1], w[2], w[3])) return false;
    }
#else
    (void)w, (void)x, (void)y, (void)x_cum, (void)y_cum, (void)pool, (void)rows;
    return true;
#endif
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
