// k-medoids on a precomputed distance matrix: BUILD, then either PAM's SWAP (the best swap of
// each pass, every swap cost of a pass found in O(m^2)) or alternating assignment and medoid
// update. Entry (j, c) of the matrix is the distance of point j to candidate medoid c.
#include "bindings.hpp"
#include "parallel.hpp"

#include <nanobind/stl/string.h>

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

// Column-major copy, so that the distances of every point to one candidate are contiguous.
std::vector<double> transposed(const double *d, std::size_t m) {
    std::vector<double> t(m * m);
    for (std::size_t j = 0; j < m; ++j)
        for (std::size_t c = 0; c < m; ++c) t[c * m + j] = d[j * m + c];
    return t;
}

// Greedy BUILD: the point of least total distance, then each time the point whose addition
// lowers the total most; ties go to the lowest index.
std::vector<std::int64_t> build(const std::vector<double> &dt, std::size_t m, std::size_t k) {
    std::vector<std::int64_t> medoids;
    std::vector<char> is_medoid(m, 0);
    std::vector<double> nearest(m, kInf);
    for (std::size_t step = 0; step < k; ++step) {
        std::size_t best = m;
        double best_value = 0.0;
        for (std::size_t c = 0; c < m; ++c) {
            if (is_medoid[c]) continue;
            const double *col = dt.data() + c * m;
            double value = 0.0;
            if (step == 0) {
                for (std::size_t j = 0; j < m; ++j) value += col[j];
                value = -value;  // largest negative total is the least total
            } else {
                for (std::size_t j = 0; j < m; ++j)
                    if (col[j] < nearest[j]) value += nearest[j] - col[j];
            }
            if (best == m || value > best_value) {
                best = c;
                best_value = value;
            }
        }
        medoids.push_back(static_cast<std::int64_t>(best));
        is_medoid[best] = 1;
        const double *col = dt.data() + best * m;
        for (std::size_t j = 0; j < m; ++j)
            if (col[j] < nearest[j]) nearest[j] = col[j];
    }
    return medoids;
}

// Nearest medoid of every point by position in `medoids`, the first on ties.
std::vector<std::int64_t> assign(const std::vector<double> &dt, std::size_t m,
                                 const std::vector<std::int64_t> &medoids) {
    std::vector<std::int64_t> labels(m, 0);
    std::vector<double> nearest(m, kInf);
    for (std::size_t i = 0; i < medoids.size(); ++i) {
        const double *col = dt.data() + static_cast<std::size_t>(medoids[i]) * m;
        for (std::size_t j = 0; j < m; ++j)
            if (col[j] < nearest[j]) {
                nearest[j] = col[j];
                labels[j] = static_cast<std::int64_t>(i);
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
Swap best_swap(const std::vector<double> &dt, std::size_t m, const std::vector<std::int64_t> &medoids,
               std::size_t n_threads) {
    const std::size_t k = medoids.size();
    std::vector<char> is_medoid(m, 0);
    for (auto c : medoids) is_medoid[static_cast<std::size_t>(c)] = 1;
    std::vector<double> first(m, kInf), second(m, kInf);
    std::vector<std::size_t> owner(m, 0);
    for (std::size_t i = 0; i < k; ++i) {
        const double *col = dt.data() + static_cast<std::size_t>(medoids[i]) * m;
        for (std::size_t j = 0; j < m; ++j) {
            if (col[j] < first[j]) {
                second[j] = first[j];
                first[j] = col[j];
                owner[j] = i;
            } else if (col[j] < second[j]) {
                second[j] = col[j];
            }
        }
    }
    std::vector<Swap> found(n_threads);
    parallel_for(m, n_threads, [&](std::size_t begin, std::size_t end, std::size_t chunk) {
        std::vector<double> removal(k);
        Swap best;
        for (std::size_t h = begin; h < end; ++h) {
            if (is_medoid[h]) continue;
            const double *col = dt.data() + h * m;
            double shared = 0.0;
            std::fill(removal.begin(), removal.end(), 0.0);
            for (std::size_t j = 0; j < m; ++j) {
                const double d = col[j];
                const double kept = d < first[j] ? d : first[j];
                shared += kept - first[j];
                removal[owner[j]] += (d < second[j] ? d : second[j]) - kept;
            }
            for (std::size_t i = 0; i < k; ++i) {
                const double delta = shared + removal[i];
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

std::vector<std::int64_t> alternate(const std::vector<double> &dt, std::size_t m,
                                    std::vector<std::int64_t> medoids, long max_iter) {
    const std::size_t k = medoids.size();
    for (long it = 0; it < max_iter; ++it) {
        const auto labels = assign(dt, m, medoids);
        std::vector<std::vector<std::size_t>> members(k);
        for (std::size_t j = 0; j < m; ++j) members[static_cast<std::size_t>(labels[j])].push_back(j);
        bool changed = false;
        for (std::size_t i = 0; i < k; ++i) {
            if (members[i].empty()) continue;  // a duplicate took all its points: keep it
            std::size_t best = members[i][0];
            double best_total = kInf;
            for (std::size_t x : members[i]) {
                const double *col = dt.data() + x * m;
                double total = 0.0;
                for (std::size_t y : members[i]) total += col[y];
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
        const auto dt = transposed(dist.data(), m);
        medoids = build(dt, m, k);
        if (method == "pam") {
            const std::size_t threads = thread_count(n_threads, m);
            while (passes < max_iter) {
                const Swap s = best_swap(dt, m, medoids, threads);
                if (!(s.delta < 0.0)) break;
                medoids[s.position] = static_cast<std::int64_t>(s.candidate);
                ++passes;
            }
        } else {
            medoids = alternate(dt, m, medoids, max_iter);
        }
        labels = assign(dt, m, medoids);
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
