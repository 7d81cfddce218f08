// Population variances of k-way column products (k = 2, 3 or 4), never materialising a product
// column: each product is formed in float32, as the columns themselves would be multiplied, and
// accumulated in double precision.
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "array_checks.hpp"
#include "bindings.hpp"
#include "parallel.hpp"

namespace {

using Matrix32In = nb::ndarray<const float, nb::c_contig, nb::device::cpu>;
using Combos = nb::ndarray<const std::int64_t, nb::c_contig, nb::device::cpu>;
using Vector32 = nb::ndarray<nb::numpy, float, nb::ndim<1>>;

template <int K>
float variance_of_product(const float *const *cols, std::size_t n) {
    if (n == 0) return std::nanf("");
    auto product = [&](std::size_t r) {
        float p = cols[0][r] * cols[1][r];
        if constexpr (K >= 3) p = p * cols[2][r];
        if constexpr (K >= 4) p = p * cols[3][r];
        return static_cast<double>(p);
    };
    // Sums about the first product keep the one-pass form free of cancellation when the
    // products sit far from zero.
    const double shift = product(0);
    double s1[4] = {0, 0, 0, 0}, s2[4] = {0, 0, 0, 0};
    std::size_t r = 0;
    for (; r + 4 <= n; r += 4) {
        for (int lane = 0; lane < 4; ++lane) {
            const double dev = product(r + static_cast<std::size_t>(lane)) - shift;
            s1[lane] += dev;
            s2[lane] += dev * dev;
        }
    }
    for (; r < n; ++r) {
        const double dev = product(r) - shift;
        s1[0] += dev;
        s2[0] += dev * dev;
    }
    const double sum = (s1[0] + s1[1]) + (s1[2] + s1[3]);
    const double sum_sq = (s2[0] + s2[1]) + (s2[2] + s2[3]);
    const double count = static_cast<double>(n);
    const double variance = (sum_sq - sum * sum / count) / count;
    return static_cast<float>(variance < 0.0 ? 0.0 : variance);
}

Vector32 product_variances(Matrix32In x, Combos combos) {
    vantor::require_ndim(x, 2, "X", "(rows, columns)");
    vantor::require_ndim(combos, 2, "combos", "(combinations, k) with k in 2, 3, 4");
    const std::size_t n = x.shape(0), d = x.shape(1), m = combos.shape(0), k = combos.shape(1);
    if (k < 2 || k > 4)
        throw nb::value_error(("combos must have shape (combinations, k) with k in 2, 3, 4, got k = " +
                               std::to_string(k)).c_str());
    const std::int64_t *idx = combos.data();
    for (std::size_t c = 0; c < m * k; ++c) {
        if (idx[c] < 0 || static_cast<std::size_t>(idx[c]) >= d)
            throw nb::value_error(("combos holds column " + std::to_string(idx[c]) + ", outside 0 .. " +
                                   std::to_string(d) + " - 1").c_str());
    }
    float *out = new float[m > 0 ? m : 1];
    nb::capsule owner(out, [](void *p) noexcept { delete[] static_cast<float *>(p); });
    {
        nb::gil_scoped_release release;
        // Column-major copy, so that every product reads contiguous columns.
        std::vector<float> columns(n * d);
        const float *rows = x.data();
        for (std::size_t r = 0; r < n; ++r)
            for (std::size_t j = 0; j < d; ++j) columns[j * n + r] = rows[r * d + j];
        vantor::parallel_blocks(m, 16, [&](std::size_t begin, std::size_t end) {
            const float *cols[4];
            for (std::size_t c = begin; c < end; ++c) {
                for (std::size_t a = 0; a < k; ++a)
                    cols[a] = columns.data() + static_cast<std::size_t>(idx[c * k + a]) * n;
                if (k == 2) out[c] = variance_of_product<2>(cols, n);
                else if (k == 3) out[c] = variance_of_product<3>(cols, n);
                else out[c] = variance_of_product<4>(cols, n);
            }
        });
    }
    return Vector32(out, {m}, owner);
}

}  // namespace

void bind_product_variance(nb::module_ &m) {
    m.def("product_variances", &product_variances, nb::arg("X"), nb::arg("combos"),
          "Population variance of every product column X[:, c0] * X[:, c1] (* X[:, c2] ...).\n\n"
          "X is a C-contiguous float32 (rows, columns) matrix and combos a C-contiguous int64\n"
          "(combinations, k) matrix of column positions, k in 2, 3, 4. Products are formed in\n"
          "float32 from left to right and accumulated in double; the result is float32.");
}
