// k-medoids on a precomputed distance matrix: BUILD, then either PAM's SWAP (the best swap of
// each pass, every swap cost of a pass found in O(m^2)) or alternating assignment and medoid
// update. Entry (j, c) of the matrix is the distance of point j to candidate medoid c.
#include "bindings.hpp"
#include "parallel.hpp"

#include <nanobind/stl/string.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using vantor::parallel_for;
using vantor::thread_count;
using Matrix = nb::ndarray<const double, nb::c_contig, nb::device::cpu>;

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr std::size_t kSwapBlock = 256;

// Every pass below walks the matrix row by row (point j outer, candidate c inner), so that
// the reads are contiguous; per candidate, the points still add up in ascending order.

// Inner loops over a range of candidates of one row; the pointers never alias and the loops
// hold no branches, which lets the compiler vectorise them.
void add_row(const double *__restrict row, double *__restrict value, std::size_t begin, std::size_t end) {
    for (std::size_t c = begin; c < end; ++c) value[c] += row[c];
}

void add_gain(const double *__restrict row, double *__restrict value, double near, std::size_t begin,
              std::size_t end) {
    for (std::size_t c = begin; c < end; ++c) {
        // A select of two computed values, not a branch: it vectorises.
        value[c] += std::max(near - row[c], 0.0);
    }
}

void add_swap_costs(const double *__restrict row, double *__restrict shared, double *__restrict lost,
                    double near, double next, std::size_t begin, std::size_t end) {
    for (std::size_t h = begin; h < end; ++h) {
        const double v = row[h];
        const double kept = v < near ? v : near;
        shared[h] += kept - near;
        lost[h] += (v < next ? v : next) - kept;
    }
}

// Greedy BUILD: the point of least total distance, then each time the point whose addition
// lowers the total most; ties go to the lowest index.
std::vector<std::int64_t> build(const double *d, std::size_t m, std::size_t k, std::size_t n_threads) {
    std::vector<std::int64_t> medoids;
    std::vector<char> is_medoid(m, 0);
    std::vector<double> nearest(m, kInf), value(m);
    for (std::size_t step = 0; step < k; ++step) {
        parallel_for(m, n_threads, [&](std::size_t begin, std::size_t end, std::size_t) {
            std::fill(value.begin() + begin, value.begin() + end, 0.0);
            for (std::size_t j = 0; j < m; ++j) {
                const double *row = d + j * m;
                if (step == 0)
                    add_row(row, value.data(), begin, end);
                else
                    add_gain(row, value.data(), nearest[j], begin, end);
            }
            if (step == 0)  // the largest negated total is the least total
                for (std::size_t c = begin; c < end; ++c) value[c] = -value[c];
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

// One pass of SWAP: the change of total distance of replacing the medoid at every position by
// every non-medoid, from each point's nearest and second-nearest medoid distance.
Swap best_swap(const double *d, std::size_t m, const std::vector<std::int64_t> &medoids, std::size_t n_threads) {
    const std::size_t k = medoids.size();
    std::vector<char> is_medoid(m, 0);
    for (auto c : medoids) is_medoid[static_cast<std::size_t>(c)] = 1;
    std::vector<double> first(m, kInf), second(m, kInf);
    std::vector<std::size_t> owner(m, 0);
    for (std::size_t j = 0; j < m; ++j) {
        const double *row = d + j * m;
        for (std::size_t i = 0; i < k; ++i) {
            const double v = row[static_cast<std::size_t>(medoids[i])];
            if (v < first[j]) {
                second[j] = first[j];
                first[j] = v;
                owner[j] = i;
            } else if (v < second[j]) {
                second[j] = v;
            }
        }
    }
    // shared[h]: the change when h joins and no medoid leaves; removal[i * m + h]: what the
    // points of medoid i lose on top when medoid i leaves.
    std::vector<double> shared(m, 0.0), removal(k * m, 0.0);
    std::vector<Swap> found(n_threads);
    parallel_for(m, n_threads, [&](std::size_t begin, std::size_t end, std::size_t chunk) {
        // Candidates in blocks, so that their running sums stay in the first-level cache.
        for (std::size_t hb = begin; hb < end; hb += kSwapBlock) {
            const std::size_t he = std::min(end, hb + kSwapBlock);
            for (std::size_t j = 0; j < m; ++j)
                add_swap_costs(d + j * m, shared.data(), removal.data() + owner[j] * m, first[j], second[j], hb, he);
        }
        Swap best;
        for (std::size_t h = begin; h < end; ++h) {
            if (is_medoid[h]) continue;
            for (std::size_t i = 0; i < k; ++i) {
                const double delta = shared[h] + removal[i * m + h];
                if (delta < best.delta) best = Swap{delta, h, i};
            }
        }
        found[chunk] = best;
    });
    Swap best;
    for (const auto &s : found)
        if (s.delta < best.delta) best = s;
    return best;
}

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
        const std::size_t threads = thread_count(n_threads, m);
        medoids = build(d, m, k, threads);
        if (method == "pam") {
            while (passes < max_iter) {
                const Swap s = best_swap(d, m, medoids, threads);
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
