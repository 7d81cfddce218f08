// k-medoids on a precomputed distance matrix: BUILD, then either PAM's SWAP (the best swap of
// each pass, every swap cost of a pass found in O(m^2)) or alternating assignment and medoid
// update. Entry (j, c) of the matrix is the distance of point j to candidate medoid c.
#include "bindings.hpp"
#include "cpu_features.hpp"
#include "parallel.hpp"

#include <nanobind/stl/string.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using vantor::run_parallel;
using vantor::thread_count;
using Matrix = nb::ndarray<const double, nb::c_contig, nb::device::cpu>;

constexpr double kInf = std::numeric_limits<double>::infinity();
// Widest block of SWAP candidates on one thread: its running sums stay in the first-level cache.
constexpr std::size_t kSwapBlock = 256;
// On several threads, about two blocks a thread, so that a thread that starts late or runs slow
// holds up no more than a block, each at most kThreadBlock wide: a narrower strip of each row
// is read from memory at a lower rate, which bounds a pass on four threads.
constexpr std::size_t kThreadBlock = 512, kBlocksPerThread = 2;

// Every pass below walks the matrix row by row (point j outer, candidate c inner), so that
// the reads are contiguous; per candidate, the points still add up in ascending order. The
// candidates are cut into blocks that the threads take in turn, each block's running sums in
// scratch of its own: sums of neighbouring blocks written side by side in one array shared a
// cache line at every block's edge, which the threads passed back and forth once a row.

// Sums in a cache line.
constexpr std::size_t kLine = 64 / sizeof(double);

// Scratch of `blocks` blocks of `per_block` sums each, every block starting on a cache line.
class BlockScratch {
public:
    BlockScratch(std::size_t blocks, std::size_t per_block)
        : stride_((per_block + kLine - 1) / kLine * kLine), data_(blocks * stride_ + kLine) {}
    double *block(std::size_t b) {
        const auto at = reinterpret_cast<std::uintptr_t>(data_.data());
        const std::size_t skip = (kLine - at / sizeof(double) % kLine) % kLine;
        return data_.data() + skip + b * stride_;
    }

private:
    std::size_t stride_;
    std::vector<double> data_;
};

// Candidates [b * width, (b + 1) * width) of block b: `width` a whole number of cache lines, or
// all m candidates where a block as wide as m is asked for (BUILD on one thread).
struct Blocks {
    std::size_t width, count;
    Blocks(std::size_t m, std::size_t most, std::size_t per_thread, std::size_t n_threads) {
        const std::size_t parts = per_thread * n_threads, want = (m + parts - 1) / parts;
        width = std::min(most, std::max<std::size_t>(4 * kLine, (want + kLine - 1) / kLine * kLine));
        count = (m + width - 1) / width;
    }
    std::size_t begin(std::size_t b) const { return b * width; }
    std::size_t end(std::size_t b, std::size_t m) const { return std::min(m, b * width + width); }
};

// A block reads a strip of every row, a few cache lines wide, where the hardware's prefetch
// does not run ahead from one row to the next: the strip of the row `kAhead` on is asked for
// while this one is summed.
constexpr std::size_t kAhead = 4;

inline void prefetch_strip(const double *row, std::size_t m, std::size_t j, std::size_t n) {
    if (j + kAhead >= m) return;
    const double *ahead = row + kAhead * m;
    for (std::size_t c = 0; c < n; c += kLine) __builtin_prefetch(ahead + c);
}

// Inner loops over `n` candidates of one row from the block's first on; the pointers never
// alias and the loops hold no branches, which lets the compiler vectorise them.
void add_row(const double *__restrict row, double *__restrict value, std::size_t n) {
    for (std::size_t c = 0; c < n; ++c) value[c] += row[c];
}

void add_gain(const double *__restrict row, double *__restrict value, double near, std::size_t n) {
    for (std::size_t c = 0; c < n; ++c) {
        // A select of two computed values, not a branch: it vectorises.
        value[c] += std::max(near - row[c], 0.0);
    }
}

[[gnu::always_inline]] inline void swap_costs(const double *__restrict row, double *__restrict shared,
                                              double *__restrict lost, double near, double next, std::size_t n) {
    for (std::size_t h = 0; h < n; ++h) {
        const double v = row[h];
        const double kept = v < near ? v : near;
        shared[h] += kept - near;
        lost[h] += (v < next ? v : next) - kept;
    }
}

using SwapCosts = void (*)(const double *, double *, double *, double, double, std::size_t);

void add_swap_costs(const double *__restrict row, double *__restrict shared, double *__restrict lost,
                    double near, double next, std::size_t n) {
    swap_costs(row, shared, lost, near, next, n);
}

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
// The same loop in four-double registers, for processors with AVX2: each candidate's sums take
// the same operations in the same order (a select is the register's min, v < near ? v : near),
// four candidates at a time where the portable loop takes two. A SWAP pass was bound by these
// operations, not by reading the matrix.
__attribute__((target("avx2"))) void add_swap_costs_avx2(const double *__restrict row, double *__restrict shared,
                                                         double *__restrict lost, double near, double next,
                                                         std::size_t n) {
    swap_costs(row, shared, lost, near, next, n);
}
#endif

SwapCosts swap_costs_kernel() {
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
    if (vantor::has_avx2()) return add_swap_costs_avx2;
#endif
    return add_swap_costs;
}

// Greedy BUILD: the point of least total distance, then each time the point whose addition
// lowers the total most; ties go to the lowest index.
std::vector<std::int64_t> build(const double *d, std::size_t m, std::size_t k, std::size_t n_threads) {
    std::vector<std::int64_t> medoids;
    std::vector<char> is_medoid(m, 0);
    std::vector<double> nearest(m, kInf), value(m);
    // On one thread whole rows.
    const Blocks blocks = n_threads > 1 ? Blocks(m, kThreadBlock, kBlocksPerThread, n_threads) : Blocks(m, m, 1, 1);
    BlockScratch scratch(blocks.count, blocks.width);
    for (std::size_t step = 0; step < k; ++step) {
        run_parallel(blocks.count, n_threads, [&](std::size_t b) {
            const std::size_t begin = blocks.begin(b), n = blocks.end(b, m) - begin;
            double *sum = scratch.block(b);
            std::fill(sum, sum + n, 0.0);
            for (std::size_t j = 0; j < m; ++j) {
                const double *row = d + j * m + begin;
                if (blocks.count > 1) prefetch_strip(row, m, j, n);
                if (step == 0)
                    add_row(row, sum, n);
                else
                    add_gain(row, sum, nearest[j], n);
            }
            // The largest negated total is the least total.
            for (std::size_t c = 0; c < n; ++c) value[begin + c] = step == 0 ? -sum[c] : sum[c];
        });
        std::size_t best = m;
        for (std::size_t c = 0; c < m; ++c)
            if (!is_medoid[c] && (best == m || value[c] > value[best])) best = c;
        medoids.push_back(static_cast<std::int64_t>(best));
        is_medoid[best] = 1;
        for (std::size_t j = 0; j < m; ++j) nearest[j] = std::min(nearest[j], d[j * m + best]);
    }
    return medoids;
}

// Nearest medoid of every point by position in `medoids`, the first on ties.
std::vector<std::int64_t> assign(const double *d, std::size_t m, const std::vector<std::int64_t> &medoids) {
    std::vector<std::int64_t> labels(m, 0);
    for (std::size_t j = 0; j < m; ++j) {
        const double *row = d + j * m;
        double nearest = kInf;
        for (std::size_t i = 0; i < medoids.size(); ++i) {
            const double v = row[static_cast<std::size_t>(medoids[i])];
            if (v < nearest) {
                nearest = v;
                labels[j] = static_cast<std::int64_t>(i);
            }
        }
    }
    return labels;
}

struct Swap {
    double delta = kInf;
    std::size_t candidate = 0;
    std::size_t position = 0;
};

// The SWAP passes of one fit: the candidate blocks and their scratch, kept from pass to pass.
class SwapPasses {
public:
    SwapPasses(std::size_t m, std::size_t k, std::size_t n_threads)
        : m_(m), k_(k), threads_(n_threads),
          blocks_(n_threads > 1 ? Blocks(m, kThreadBlock, kBlocksPerThread, n_threads) : Blocks(m, kSwapBlock, 1, 1)),
          scratch_(blocks_.count, (k + 1) * blocks_.width),
          first_(m), second_(m), owner_(m), is_medoid_(m), found_(blocks_.count), add_costs_(swap_costs_kernel()) {}

    // One pass: the change of total distance of replacing the medoid at every position by
    // every non-medoid, from each point's nearest and second-nearest medoid distance.
    Swap best(const double *d, const std::vector<std::int64_t> &medoids) {
        std::fill(is_medoid_.begin(), is_medoid_.end(), 0);
        for (auto c : medoids) is_medoid_[static_cast<std::size_t>(c)] = 1;
        for (std::size_t j = 0; j < m_; ++j) {
            const double *row = d + j * m_;
            double first = kInf, second = kInf;
            std::size_t owner = 0;
            for (std::size_t i = 0; i < k_; ++i) {
                const double v = row[static_cast<std::size_t>(medoids[i])];
                if (v < first) {
                    second = first;
                    first = v;
                    owner = i;
                } else if (v < second) {
                    second = v;
                }
            }
            first_[j] = first;
            second_[j] = second;
            owner_[j] = owner;
        }
        run_parallel(blocks_.count, threads_, [&](std::size_t b) { found_[b] = best_in_block(d, b); });
        // The first of the least changes in candidate order, as one scan of every candidate finds.
        Swap best;
        for (const auto &s : found_)
            if (s.delta < best.delta) best = s;
        return best;
    }

private:
    // shared[h]: the change when h joins and no medoid leaves; removal[i * width + h]: what the
    // points of medoid i lose on top when medoid i leaves.
    Swap best_in_block(const double *d, std::size_t b) {
        const std::size_t begin = blocks_.begin(b), n = blocks_.end(b, m_) - begin, width = blocks_.width;
        double *shared = scratch_.block(b), *removal = shared + width;
        std::fill(shared, shared + (k_ + 1) * width, 0.0);
        for (std::size_t j = 0; j < m_; ++j) {
            const double *row = d + j * m_ + begin;
            prefetch_strip(row, m_, j, n);
            add_costs_(row, shared, removal + owner_[j] * width, first_[j], second_[j], n);
        }
        Swap best;
        for (std::size_t h = 0; h < n; ++h) {
            if (is_medoid_[begin + h]) continue;
            for (std::size_t i = 0; i < k_; ++i) {
                const double delta = shared[h] + removal[i * width + h];
                if (delta < best.delta) best = Swap{delta, begin + h, i};
            }
        }
        return best;
    }

    std::size_t m_, k_, threads_;
    Blocks blocks_;
    BlockScratch scratch_;
    std::vector<double> first_, second_;
    std::vector<std::size_t> owner_;
    std::vector<char> is_medoid_;
    std::vector<Swap> found_;
    SwapCosts add_costs_;
};

std::vector<std::int64_t> alternate(const double *d, std::size_t m,
                                    std::vector<std::int64_t> medoids, long max_iter) {
    const std::size_t k = medoids.size();
    for (long it = 0; it < max_iter; ++it) {
        const auto labels = assign(d, m, medoids);
        std::vector<std::vector<std::size_t>> members(k);
        for (std::size_t j = 0; j < m; ++j) members[static_cast<std::size_t>(labels[j])].push_back(j);
        bool changed = false;
        for (std::size_t i = 0; i < k; ++i) {
            if (members[i].empty()) continue;  // a duplicate took all its points: keep it
            std::size_t best = members[i][0];
            double best_total = kInf;
            for (std::size_t x : members[i]) {
                double total = 0.0;
                for (std::size_t y : members[i]) total += d[y * m + x];
                if (total < best_total) {
                    best_total = total;
                    best = x;
                }
            }
            if (static_cast<std::int64_t>(best) != medoids[i]) {
                medoids[i] = static_cast<std::int64_t>(best);
                changed = true;
            }
        }
        if (!changed) break;
    }
    return medoids;
}

nb::tuple kmedoids_fit(Matrix dist, long n_clusters, const std::string &method, long max_iter,
                       long n_threads) {
    if (dist.ndim() != 2 || dist.shape(0) != dist.shape(1))
        throw std::invalid_argument("distances must have shape (m, m), a square matrix");
    const std::size_t m = dist.shape(0);
    if (n_clusters < 1 || static_cast<std::size_t>(n_clusters) > m)
        throw std::invalid_argument("n_clusters must be between 1 and the number of rows " +
                                    std::to_string(m) + ", got " + std::to_string(n_clusters));
    if (method != "pam" && method != "alternate")
        throw std::invalid_argument("method must be 'pam' or 'alternate', got '" + method + "'");
    const std::size_t k = static_cast<std::size_t>(n_clusters);
    std::vector<std::int64_t> medoids, labels;
    long passes = 0;
    {
        nb::gil_scoped_release release;
        const double *d = dist.data();
        // A thread for every 2^18 distances of a pass at most: a pass over fewer takes less time
        // than waking the threads.
        const std::size_t threads = thread_count(n_threads, 1 + m * m / (std::size_t{1} << 18));
        medoids = build(d, m, k, threads);
        if (method == "pam") {
            SwapPasses swaps(m, k, threads);
            while (passes < max_iter) {
                const Swap s = swaps.best(d, medoids);
                if (!(s.delta < 0.0)) break;
                medoids[s.position] = static_cast<std::int64_t>(s.candidate);
                ++passes;
            }
        } else {
            medoids = alternate(d, m, medoids, max_iter);
        }
        labels = assign(d, m, medoids);
    }
    return nb::make_tuple(vantor::to_numpy(std::move(medoids), {k}),
                          vantor::to_numpy(std::move(labels), {m}), passes);
}

}  // namespace

void bind_kmedoids(nb::module_ &m) {
    m.def("kmedoids_fit", &kmedoids_fit, nb::arg("dist"), nb::arg("n_clusters"), nb::arg("method"),
          nb::arg("max_iter"), nb::arg("n_threads") = 0,
          "Medoid positions, labels and swap passes of k-medoids on an (m, m) distance matrix.");
}
