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
// comparison !(v[i] >= v[i - 1]) of every value, one value after another.
inline bool falls_or_nan(const double *v, std::size_t lo, std::size_t hi) {
    bool fault = false;
    for (std::size_t i = std::max<std::size_t>(lo, 1); i < hi; ++i) fault |= !(v[i] >= v[i - 1]);
    return fault;
}

#if defined(VANTOR_SORTED_AVX2)
// falls_or_nan for processors with AVX2 (chosen at run time), four values a comparison: the
// compiler keeps the loop above to one value at a time, and the check took a sixth of the
// pooled counts' time. "Not greater or equal, unordered" is the scalar !(a >= b), NaN included.
__attribute__((target("avx2"))) inline bool falls_or_nan_avx2(const double *v, std::size_t lo, std::size_t hi) {
    std::size_t i = std::max<std::size_t>(lo, 1);
    __m256d fault = _mm256_setzero_pd();
    for (; i + 4 <= hi; i += 4)
        fault = _mm256_or_pd(fault, _mm256_cmp_pd(_mm256_loadu_pd(v + i), _mm256_loadu_pd(v + i - 1), _CMP_NGE_UQ));
    return _mm256_movemask_pd(fault) != 0 || falls_or_nan(v, i, hi);
}
#endif

// Whether v[0, n) holds no NaN and never falls, read in one branch-free pass, in parts on up to
// `n_threads` threads (0: the default) for a long sample; each part also compares its first value
// with the one before it. A caller that gets false looks for the fault itself, to name it.
inline bool sorted_without_nan(const double *v, std::size_t n, long n_threads) {
    constexpr std::size_t kValuesPerThread = std::size_t{1} << 18;
    std::atomic<bool> bad{false};
#if defined(VANTOR_SORTED_AVX2)
    const bool avx2 = has_avx2();
#endif
    parallel_for(n, thread_count(n_threads, 1 + n / kValuesPerThread), [&](std::size_t lo, std::size_t hi, std::size_t) {
        // !(v[i] >= v[i - 1]) holds where v[i] falls and where either is NaN.
        bool fault = lo == 0 && std::isnan(v[0]);
#if defined(VANTOR_SORTED_AVX2)
        fault = fault || (avx2 ? falls_or_nan_avx2(v, lo, hi) : falls_or_nan(v, lo, hi));
#else
        fault = fault || falls_or_nan(v, lo, hi);
#endif
        if (fault) bad.store(true);
    });
    return !bad.load();
}

// `parts` parts of the rows of x (n) and y (m), cut at values of x so that equal values never
// straddle two parts. Part p covers x[i, i_end) and y[j, j_end), and k = i + j is the slot of its
// first row pair, from which it writes. `Part` is an aggregate starting {i, i_end, j, j_end, k}.
template <class Part>
std::vector<Part> parts_at_values(const double *x, std::size_t n, const double *y, std::size_t m,
                                  std::size_t parts) {
    std::vector<Part> w(parts);
    std::size_t i = 0, j = 0;
    for (std::size_t p = 0; p < parts; ++p) {
        std::size_t i_end = n, j_end = m;
        if (p + 1 < parts && n > 0) {
            const double cut = x[n * (p + 1) / parts];
            i_end = static_cast<std::size_t>(std::lower_bound(x + i, x + n, cut) - x);
            j_end = static_cast<std::size_t>(std::lower_bound(y + j, y + m, cut) - y);
        }
        w[p] = Part{i, i_end, j, j_end, i + j};
        i = i_end;
        j = j_end;
    }
    return w;
}

// Runs of `step`, which moves the four parts a, b, c, d on by one step each, for as long as no
// part can reach the last row of either sample: every step moves each sample on by at most one
// row, so within a run no bound needs testing (and the parts' bounds need no registers). Each
// part starts with two rows left of both samples; stops with one that has a single row left.
template <class Part, class Step>
inline void step_four_inside(const Part &a, const Part &b, const Part &c, const Part &d, Step step) {
    auto left = [](const Part &p) { return std::min(p.i_end - 1 - p.i, p.j_end - 1 - p.j); };
    for (;;) {
        const std::size_t run = std::min(std::min(left(a), left(b)), std::min(left(c), left(d)));
        if (run == 0) return;
        for (std::size_t s = 0; s < run; ++s) step();
    }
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
