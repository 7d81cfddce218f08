// Two ascending samples checked and walked in independent parts, and the counts those parts write
// closed up.
#pragma once

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstddef>
#include <vector>

#include "parallel.hpp"

namespace vantor {

// Whether v[0, n) holds no NaN and never falls, read in one branch-free pass, in parts on up to
// `n_threads` threads (0: the default) for a long sample; each part also compares its first value
// with the one before it. A caller that gets false looks for the fault itself, to name it.
inline bool sorted_without_nan(const double *v, std::size_t n, long n_threads) {
    constexpr std::size_t kValuesPerThread = std::size_t{1} << 18;
    std::atomic<bool> bad{false};
    parallel_for(n, thread_count(n_threads, 1 + n / kValuesPerThread), [&](std::size_t lo, std::size_t hi, std::size_t) {
        // !(v[i] >= v[i - 1]) holds where v[i] falls and where either is NaN: one comparison a
        // value, which the compiler runs two values a register.
        bool fault = lo == 0 && std::isnan(v[0]);
        for (std::size_t i = std::max<std::size_t>(lo, 1); i < hi; ++i) fault |= !(v[i] >= v[i - 1]);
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
