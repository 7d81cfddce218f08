// Blade energies of grades 1 to 3 of each row's neighbourhood: lengths, parallelogram areas and
// parallelepiped volumes of the neighbours' position vectors, all read off one small Gram matrix
// per row instead of per-pair and per-triple copies of the vectors.
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "array_checks.hpp"
#include "bindings.hpp"
#include "worker_blocks.hpp"

namespace {

using Matrix64In = nb::ndarray<const double, nb::c_contig, nb::device::cpu>;
using Index = nb::ndarray<const std::int64_t, nb::c_contig, nb::device::cpu>;
using Matrix64 = nb::ndarray<nb::numpy, double, nb::ndim<2>>;

// Throws at the first index outside [0, limit). The energy loops use these indices for pointer
// arithmetic with no test of their own, so this must run before them. A count of zero passes, even
// with a limit of zero.
void check_indices(const std::int64_t *data, std::size_t count, std::size_t limit, const char *name) {
    for (std::size_t c = 0; c < count; ++c) {
        if (data[c] < 0 || static_cast<std::size_t>(data[c]) >= limit)
            throw nb::value_error((std::string(name) + " holds " + std::to_string(data[c]) + ", outside 0 .. " +
                                   std::to_string(limit) + " - 1").c_str());
    }
}

Matrix64 blade_energies(Matrix64In points, Index neighbours, Index triples, double scale, long n_threads) {
    vantor::require_ndim(points, 2, "points", "(training rows, coordinates)");
    vantor::require_ndim(neighbours, 2, "neighbours", "(rows, k)");
    vantor::require_ndim(triples, 2, "triples", "(samples, 3)");
    vantor::require_size(triples.shape(1), 3, "triples", "(samples, 3)");
    const std::size_t n = points.shape(0), p = points.shape(1);
    const std::size_t m = neighbours.shape(0), k = neighbours.shape(1), s = triples.shape(0);
    // The two limits differ: neighbours index the n rows of points, while triples index the k
    // slots of a neighbour row. With k = 4, a triple may hold only 0 to 3, however many points
    // there are.
    check_indices(neighbours.data(), m * k, n, "neighbours");
    check_indices(triples.data(), s * 3, k, "triples");

    double *out = new double[m > 0 ? m * 3 : 1];
    // The capsule takes the buffer at once, so an exception further down still frees it.
    nb::capsule owner(out, [](void *ptr) noexcept { delete[] static_cast<double *>(ptr); });
    {
        // Only raw pointers are used until this scope closes; the GIL is held again before the
        // result array is made.
        nb::gil_scoped_release release;
        const double *x = points.data();
        const std::int64_t *idx = neighbours.data();
        const std::int64_t *tri = triples.data();
        vantor::parallel_blocks(m, 256, n_threads, [&](std::size_t begin, std::size_t end) {
            // One matrix per block, reused without clearing because every row overwrites all k * k
            // entries. Blocks share no scratch space and write only their own rows of out.
            std::vector<double> gram(k * k);
            for (std::size_t i = begin; i < end; ++i) {
                const std::int64_t *row = idx + i * k;
                for (std::size_t a = 0; a < k; ++a) {
                    const double *va = x + static_cast<std::size_t>(row[a]) * p;
                    // Dot products are symmetric, so only b >= a is computed and then mirrored: 10
                    // products instead of 16 for k = 4. The mirror lets a triple name its slots in
                    // any order.
                    for (std::size_t b = a; b < k; ++b) {
                        const double *vb = x + static_cast<std::size_t>(row[b]) * p;
                        double dot = 0.0;
                        for (std::size_t c = 0; c < p; ++c) dot += va[c] * vb[c];
                        gram[a * k + b] = dot;
                        gram[b * k + a] = dot;
                    }
                }
                double e1 = 0.0, e2 = 0.0, e3 = 0.0;
                for (std::size_t a = 0; a < k; ++a) {
                    e1 += std::sqrt(gram[a * k + a]);
                    for (std::size_t b = a + 1; b < k; ++b) {
                        // Squared parallelogram area by Lagrange's identity. Vectors (3, 0) and
                        // (1, 2) give 9 * 5 - 3 * 3 = 36, so the area is 6.
                        const double q = gram[a * k + a] * gram[b * k + b] - gram[a * k + b] * gram[a * k + b];
                        // Rounding can leave q slightly negative for nearly parallel vectors, and
                        // its square root would be NaN.
                        e2 += std::sqrt(q > 0.0 ? q : 0.0);
                    }
                }
                for (std::size_t t = 0; t < s; ++t) {
                    const std::size_t a = static_cast<std::size_t>(tri[t * 3]);
                    const std::size_t b = static_cast<std::size_t>(tri[t * 3 + 1]);
                    const std::size_t c = static_cast<std::size_t>(tri[t * 3 + 2]);
                    const double gaa = gram[a * k + a], gbb = gram[b * k + b], gcc = gram[c * k + c];
                    const double gab = gram[a * k + b], gac = gram[a * k + c], gbc = gram[b * k + c];
                    // The determinant of the triple's 3 x 3 Gram matrix is the squared volume:
                    // perpendicular vectors of lengths 1, 2 and 3 give 1 * 4 * 9 = 36, volume 6.
                    // It is clamped below for the same rounding reason as q.
                    const double det = gaa * (gbb * gcc - gbc * gbc) - gab * (gab * gcc - gbc * gac) +
                                       gac * (gab * gbc - gbb * gac);
                    e3 += std::sqrt(det > 0.0 ? det : 0.0);
                }
                out[i * 3] = e1;
                out[i * 3 + 1] = e2;
                // Without triples the result is a plain zero whatever scale holds, since zero
                // times an infinite scale would be NaN.
                out[i * 3 + 2] = s > 0 ? e3 * scale : 0.0;
            }
        });
    }
    return Matrix64(out, {m, 3}, owner);
}

}  // namespace

void bind_blade_energy(nb::module_ &m) {
    // Names pair with the C++ parameters by position, so both lists must keep the same order.
    m.def("blade_energies", &blade_energies, nb::arg("points"), nb::arg("neighbours"), nb::arg("triples"),
          nb::arg("scale"), nb::arg("n_threads") = 0,
          "Blade energies E1, E2, E3 of each row's neighbours, as a float64 (rows, 3) matrix.\n\n"
          "points: C-contiguous float64 (training rows, coordinates) position vectors;\n"
          "neighbours: int64 (rows, k) indices into points; triples: int64 (samples, 3) neighbour\n"
          "slots whose parallelepiped volumes make E3, multiplied by scale.");
}
