// Population variances of k-way column products (k = 2, 3 or 4), never materialising a product
// column: each product is formed in float32, as the columns themselves would be multiplied, and
// accumulated in double precision.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "array_checks.hpp"
#include "bindings.hpp"
#include "worker_blocks.hpp"

namespace {

using Matrix32In = nb::ndarray<const float, nb::c_contig, nb::device::cpu>;
using Combos = nb::ndarray<const std::int64_t, nb::c_contig, nb::device::cpu>;
using Vector32 = nb::ndarray<nb::numpy, float, nb::ndim<1>>;

constexpr std::size_t kTileRows = 256;          // rows of a tile of the column-major copy
constexpr std::size_t kTilesPerTask = 16;       // tiles a thread copies at a time
constexpr std::size_t kSerialCells = 1 << 18;   // fewer cells are copied on one thread

#if defined(__GNUC__) && defined(__x86_64__) && !defined(__clang__)
// Wider vectors where the processor has them; the arithmetic (and so the result) is the same.
#define VANTOR_WIDE_VECTORS __attribute__((target_clones("avx2", "default")))
#else
#define VANTOR_WIDE_VECTORS
#endif

// Population variance of the products prefix[r] * last[r]. Sums run about the first product
// (so the one-pass form does not cancel when the products sit far from zero) in eight
// independent lanes, written out so that the compiler keeps them in vector registers.
VANTOR_WIDE_VECTORS
float variance_of_product(const float *__restrict prefix, const float *__restrict last, std::size_t n) {
    if (n == 0) return std::nanf("");
    const double shift = static_cast<double>(prefix[0] * last[0]);
    double s1[8] = {}, s2[8] = {};
    std::size_t r = 0;
    for (; r + 8 <= n; r += 8) {
        const double d0 = static_cast<double>(prefix[r] * last[r]) - shift;
        const double d1 = static_cast<double>(prefix[r + 1] * last[r + 1]) - shift;
        const double d2 = static_cast<double>(prefix[r + 2] * last[r + 2]) - shift;
        const double d3 = static_cast<double>(prefix[r + 3] * last[r + 3]) - shift;
        const double d4 = static_cast<double>(prefix[r + 4] * last[r + 4]) - shift;
        const double d5 = static_cast<double>(prefix[r + 5] * last[r + 5]) - shift;
        const double d6 = static_cast<double>(prefix[r + 6] * last[r + 6]) - shift;
        const double d7 = static_cast<double>(prefix[r + 7] * last[r + 7]) - shift;
        s1[0] += d0; s1[1] += d1; s1[2] += d2; s1[3] += d3;
        s1[4] += d4; s1[5] += d5; s1[6] += d6; s1[7] += d7;
        s2[0] += d0 * d0; s2[1] += d1 * d1; s2[2] += d2 * d2; s2[3] += d3 * d3;
        s2[4] += d4 * d4; s2[5] += d5 * d5; s2[6] += d6 * d6; s2[7] += d7 * d7;
    }
    double sum = 0.0, sum_sq = 0.0;
    for (int lane = 0; lane < 8; ++lane) {
        sum += s1[lane];
        sum_sq += s2[lane];
    }
    for (; r < n; ++r) {
        const double dev = static_cast<double>(prefix[r] * last[r]) - shift;
        sum += dev;
        sum_sq += dev * dev;
    }
    const double count = static_cast<double>(n);
    const double variance = (sum_sq - sum * sum / count) / count;
    return static_cast<float>(variance < 0.0 ? 0.0 : variance);
}

Vector32 product_variances(Matrix32In x, Combos combos, long n_threads) {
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
        // Column-major copy, in tiles so that both sides stay in cache, so that every product
        // reads contiguous columns; the tiles are copied on the threads, into memory not cleared
        // first.
        const std::unique_ptr<float[]> columns(new float[n * d > 0 ? n * d : 1]);
        const float *rows = x.data();
        const std::size_t tiles = (n + kTileRows - 1) / kTileRows;
        vantor::parallel_blocks(tiles, kTilesPerTask, tiles * d * kTileRows < kSerialCells ? 1 : n_threads,
                                [&](std::size_t t0, std::size_t t1) {
            for (std::size_t r0 = t0 * kTileRows; r0 < std::min(n, t1 * kTileRows); r0 += kTileRows)
                for (std::size_t j = 0; j < d; ++j)
                    for (std::size_t r = r0; r < std::min(n, r0 + kTileRows); ++r) columns[j * n + r] = rows[r * d + j];
        });
        // Combinations come in lexicographic runs that share all but their last column, so the
        // product of the leading columns is formed once per run (in float32, left to right, as
        // multiplying the columns in turn rounds it). A block of at most 64 of them a task, and
        // about four tasks a thread, so that the threads end together.
        const std::size_t threads = vantor::thread_count(n_threads, m);
        const std::size_t grain = std::clamp<std::size_t>(m / (4 * threads), 8, 64);
        vantor::parallel_blocks(m, grain, static_cast<long>(threads), [&](std::size_t begin, std::size_t end) {
            std::vector<float> prefix(n);
            std::vector<std::int64_t> cached;
            for (std::size_t c = begin; c < end; ++c) {
                const std::int64_t *combo = idx + c * k;
                if (cached.size() != k - 1 || !std::equal(cached.begin(), cached.end(), combo)) {
                    cached.assign(combo, combo + k - 1);
                    const float *first = columns.get() + static_cast<std::size_t>(combo[0]) * n;
                    std::copy(first, first + n, prefix.begin());
                    for (std::size_t a = 1; a + 1 < k; ++a) {
                        const float *col = columns.get() + static_cast<std::size_t>(combo[a]) * n;
                        for (std::size_t r = 0; r < n; ++r) prefix[r] = prefix[r] * col[r];
                    }
                }
                const float *last = columns.get() + static_cast<std::size_t>(combo[k - 1]) * n;
                out[c] = variance_of_product(prefix.data(), last, n);
            }
        });
    }
    return Vector32(out, {m}, owner);
}

}  // namespace

void bind_product_variance(nb::module_ &m) {
    m.def("product_variances", &product_variances, nb::arg("X"), nb::arg("combos"), nb::arg("n_threads") = 0,
          "Population variance of every product column X[:, c0] * X[:, c1] (* X[:, c2] ...).\n\n"
          "X is a C-contiguous float32 (rows, columns) matrix and combos a C-contiguous int64\n"
          "(combinations, k) matrix of column positions, k in 2, 3, 4. Products are formed in\n"
          "float32 from left to right and accumulated in double; the result is float32.");
}
