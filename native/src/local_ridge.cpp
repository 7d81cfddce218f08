// Per-query weighted ridge on [1, z] over each query's neighbours: the neighbour rows are read
// in place (no query x neighbour x coefficient temporary), the (d+1) x (d+1) normal equations are
// formed and solved by Cholesky, and a system that is not positive definite gets the
// minimum-norm least-squares solution through a symmetric eigen-decomposition.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "array_checks.hpp"
#include "bindings.hpp"
#include "cpu_features.hpp"
#include "worker_blocks.hpp"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace {

using MatrixIn = nb::ndarray<const double, nb::c_contig, nb::device::cpu>;
using IndexIn = nb::ndarray<const std::int64_t, nb::c_contig, nb::device::cpu>;
using Matrix = nb::ndarray<nb::numpy, double, nb::ndim<2>>;

// In-place Cholesky A = L L^T of the lower triangle; false when A is not positive definite.
bool cholesky(std::vector<double> &a, std::size_t p) {
    for (std::size_t j = 0; j < p; ++j) {
        double diag = a[j * p + j];
        for (std::size_t m = 0; m < j; ++m) diag -= a[j * p + m] * a[j * p + m];
        if (!(diag > 0.0)) return false;
        const double root = std::sqrt(diag);
        a[j * p + j] = root;
        for (std::size_t i = j + 1; i < p; ++i) {
            double s = a[i * p + j];
            for (std::size_t m = 0; m < j; ++m) s -= a[i * p + m] * a[j * p + m];
            a[i * p + j] = s / root;
        }
    }
    return true;
}

void cholesky_solve(const std::vector<double> &l, std::size_t p, const double *b, double *x) {
    for (std::size_t i = 0; i < p; ++i) {
        double s = b[i];
        for (std::size_t m = 0; m < i; ++m) s -= l[i * p + m] * x[m];
        x[i] = s / l[i * p + i];
    }
    for (std::size_t ii = p; ii-- > 0;) {
        double s = x[ii];
        for (std::size_t m = ii + 1; m < p; ++m) s -= l[m * p + ii] * x[m];
        x[ii] = s / l[ii * p + ii];
    }
}

// Cyclic Jacobi eigen-decomposition of the symmetric p x p matrix a (destroyed): eigenvalues on
// its diagonal, eigenvectors in the columns of v.
void jacobi_eigen(std::vector<double> &a, std::vector<double> &v, std::size_t p) {
    std::fill(v.begin(), v.end(), 0.0);
    for (std::size_t i = 0; i < p; ++i) v[i * p + i] = 1.0;
    for (int sweep = 0; sweep < 100; ++sweep) {
        double off = 0.0, total = 0.0;
        for (std::size_t i = 0; i < p; ++i)
            for (std::size_t j = 0; j < p; ++j) {
                total += a[i * p + j] * a[i * p + j];
                if (i != j) off += a[i * p + j] * a[i * p + j];
            }
        if (off <= 1e-30 * total || off == 0.0) return;
        for (std::size_t r = 0; r < p; ++r)
            for (std::size_t c = r + 1; c < p; ++c) {
                const double arc = a[r * p + c];
                if (arc == 0.0) continue;
                const double theta = (a[c * p + c] - a[r * p + r]) / (2.0 * arc);
                const double t = (theta >= 0 ? 1.0 : -1.0) / (std::fabs(theta) + std::sqrt(theta * theta + 1.0));
                const double cs = 1.0 / std::sqrt(t * t + 1.0), sn = t * cs;
                for (std::size_t m = 0; m < p; ++m) {
                    const double amr = a[m * p + r], amc = a[m * p + c];
                    a[m * p + r] = cs * amr - sn * amc;
                    a[m * p + c] = sn * amr + cs * amc;
                }
                for (std::size_t m = 0; m < p; ++m) {
                    const double arm = a[r * p + m], acm = a[c * p + m];
                    a[r * p + m] = cs * arm - sn * acm;
                    a[c * p + m] = sn * arm + cs * acm;
                }
                for (std::size_t m = 0; m < p; ++m) {
                    const double vmr = v[m * p + r], vmc = v[m * p + c];
                    v[m * p + r] = cs * vmr - sn * vmc;
                    v[m * p + c] = sn * vmr + cs * vmc;
                }
            }
    }
}

// Minimum-norm least-squares solution of the symmetric system: singular values are the
// eigenvalues' magnitudes, cut at eps * p * the largest, as lstsq(rcond=None) cuts them.
void pseudo_solve(std::vector<double> a, std::size_t p, const double *b, double *x) {
    std::vector<double> v(p * p);
    jacobi_eigen(a, v, p);
    double top = 0.0;
    for (std::size_t i = 0; i < p; ++i) top = std::max(top, std::fabs(a[i * p + i]));
    const double cut = std::numeric_limits<double>::epsilon() * static_cast<double>(p) * top;
    std::fill(x, x + p, 0.0);
    for (std::size_t e = 0; e < p; ++e) {
        const double lambda = a[e * p + e];
        if (!(std::fabs(lambda) > cut)) continue;
        double proj = 0.0;
        for (std::size_t m = 0; m < p; ++m) proj += v[m * p + e] * b[m];
        proj /= lambda;
        for (std::size_t m = 0; m < p; ++m) x[m] += proj * v[m * p + e];
    }
}

// The lower triangle of sum_m w_m [1, z_m] [1, z_m]^T into a (p x p, row-major) and
// sum_m w_m [1, z_m] y_m into b, over one query's k neighbours in order, with every entry's
// products and sums as the row-by-row update takes them: a[i][j] += (w_m x_i) x_j and
// b[i] += (w_m x_i) y_m.
void normal_equations(const double *z, std::size_t d, const double *y, const std::int64_t *idx, const double *w,
                      std::size_t k, double *a, double *b, double *row) {
    const std::size_t p = d + 1;
    std::fill(a, a + p * p, 0.0);
    std::fill(b, b + p, 0.0);
    for (std::size_t m = 0; m < k; ++m) {
        const std::size_t r = static_cast<std::size_t>(idx[m]);
        const double wm = w[m];
        row[0] = 1.0;
        for (std::size_t t = 0; t < d; ++t) row[t + 1] = z[r * d + t];
        for (std::size_t i = 0; i < p; ++i) {
            const double wi = wm * row[i];
            for (std::size_t j = 0; j <= i; ++j) a[i * p + j] += wi * row[j];
            b[i] += wi * y[r];
        }
    }
}

#if defined(__x86_64__)
// `normal_equations` for p <= 8 on processors with AVX2 (chosen at run time), its sums held in
// registers over the neighbours: row i of the triangle as the lanes of one or two vectors of
// four, each lane j taking (w_m x_i) x_j as the scalar update does (lanes past the diagonal are
// computed and left out), and b as two vectors of w_m x_i y_m.
template <std::size_t P>
__attribute__((target("avx2"))) void normal_equations_avx2(const double *z, const double *y, const std::int64_t *idx,
                                                           const double *w, std::size_t k, double *a, double *b) {
    constexpr std::size_t d = P - 1, halves = P > 4 ? 2 : 1;
    __m256d acc[P][halves], bs[halves];
    for (std::size_t i = 0; i < P; ++i)
        for (std::size_t h = 0; h < halves; ++h) acc[i][h] = _mm256_setzero_pd();
    for (std::size_t h = 0; h < halves; ++h) bs[h] = _mm256_setzero_pd();
    for (std::size_t m = 0; m < k; ++m) {
        const std::size_t r = static_cast<std::size_t>(idx[m]);
        const double *zr = z + r * d;
        // [1, z, 0 ...], lane by lane in registers.
        auto lane = [zr](std::size_t t) { return t == 0 ? 1.0 : (t <= d ? zr[t - 1] : 0.0); };
        __m256d x[halves];
        for (std::size_t h = 0; h < halves; ++h)
            x[h] = _mm256_set_pd(lane(4 * h + 3), lane(4 * h + 2), lane(4 * h + 1), lane(4 * h));
        const __m256d wm = _mm256_broadcast_sd(w + m), ym = _mm256_broadcast_sd(y + r);
        __m256d wx[halves];
        for (std::size_t h = 0; h < halves; ++h) {
            wx[h] = _mm256_mul_pd(wm, x[h]);
            bs[h] = _mm256_add_pd(bs[h], _mm256_mul_pd(wx[h], ym));
        }
        double wxs[4 * halves];
        for (std::size_t h = 0; h < halves; ++h) _mm256_storeu_pd(wxs + 4 * h, wx[h]);
        for (std::size_t i = 0; i < P; ++i) {
            const __m256d wi = _mm256_broadcast_sd(wxs + i);
            for (std::size_t h = 0; h <= i / 4; ++h) acc[i][h] = _mm256_add_pd(acc[i][h], _mm256_mul_pd(wi, x[h]));
        }
    }
    for (std::size_t i = 0; i < P; ++i) {
        double lanes[4 * halves];
        for (std::size_t h = 0; h < halves; ++h) _mm256_storeu_pd(lanes + 4 * h, acc[i][h]);
        for (std::size_t j = 0; j <= i; ++j) a[i * P + j] = lanes[j];
        for (std::size_t j = i + 1; j < P; ++j) a[i * P + j] = 0.0;
    }
    double lanes[4 * halves];
    for (std::size_t h = 0; h < halves; ++h) _mm256_storeu_pd(lanes + 4 * h, bs[h]);
    for (std::size_t i = 0; i < P; ++i) b[i] = lanes[i];
}
#endif

// One query's normal equations: in registers for p <= 8 where the processor has AVX2, else
// through memory.
void query_equations(const double *z, std::size_t d, const double *y, const std::int64_t *idx, const double *w,
                     std::size_t k, double *a, double *b, double *row) {
#if defined(__x86_64__)
    if (d + 1 <= 8 && vantor::has_avx2()) {
        switch (d + 1) {
            case 1: return normal_equations_avx2<1>(z, y, idx, w, k, a, b);
            case 2: return normal_equations_avx2<2>(z, y, idx, w, k, a, b);
            case 3: return normal_equations_avx2<3>(z, y, idx, w, k, a, b);
            case 4: return normal_equations_avx2<4>(z, y, idx, w, k, a, b);
            case 5: return normal_equations_avx2<5>(z, y, idx, w, k, a, b);
            case 6: return normal_equations_avx2<6>(z, y, idx, w, k, a, b);
            case 7: return normal_equations_avx2<7>(z, y, idx, w, k, a, b);
            default: return normal_equations_avx2<8>(z, y, idx, w, k, a, b);
        }
    }
#endif
    normal_equations(z, d, y, idx, w, k, a, b, row);
}

Matrix local_ridge(MatrixIn z_train, MatrixIn targets, IndexIn indices, MatrixIn weights, MatrixIn penalty,
                   long n_threads) {
    vantor::require_ndim(z_train, 2, "Z_train", "(n_train, d)");
    vantor::require_ndim(targets, 1, "targets", "(n_train,)");
    vantor::require_ndim(indices, 2, "indices", "(n_queries, k)");
    vantor::require_ndim(weights, 2, "weights", "(n_queries, k)");
    vantor::require_ndim(penalty, 1, "penalty", "(d + 1,)");
    const std::size_t n_train = z_train.shape(0), d = z_train.shape(1), p = d + 1;
    const std::size_t n = indices.shape(0), k = indices.shape(1);
    vantor::require_size(targets.shape(0), n_train, "targets", "(n_train,)");
    vantor::require_size(weights.shape(0), n, "weights", "(n_queries, k)");
    vantor::require_size(weights.shape(1), k, "weights", "(n_queries, k)");
    vantor::require_size(penalty.shape(0), p, "penalty", "(d + 1,)");
    const double *z = z_train.data(), *y = targets.data(), *w = weights.data(), *pen = penalty.data();
    const std::int64_t *idx = indices.data();
    for (std::size_t c = 0; c < n * k; ++c)
        if (idx[c] < 0 || static_cast<std::size_t>(idx[c]) >= n_train)
            throw nb::value_error(("indices holds row " + std::to_string(idx[c]) + ", outside 0 .. " +
                                   std::to_string(n_train) + " - 1").c_str());
    double *out = new double[n * p > 0 ? n * p : 1];
    nb::capsule owner(out, [](void *q) noexcept { delete[] static_cast<double *>(q); });
    bool finite = true;
    {
        nb::gil_scoped_release release;
        std::vector<char> bad(n, 0);
        vantor::parallel_blocks(n, 64, n_threads, [&](std::size_t begin, std::size_t end) {
            std::vector<double> a(p * p), l(p * p), b(p), row(p);
            for (std::size_t q = begin; q < end; ++q) {
                query_equations(z, d, y, idx + q * k, w + q * k, k, a.data(), b.data(), row.data());
                for (std::size_t i = 0; i < p; ++i) {
                    a[i * p + i] += pen[i];
                    for (std::size_t j = 0; j < i; ++j) a[j * p + i] = a[i * p + j];
                }
                bool ok = true;
                for (std::size_t i = 0; i < p * p; ++i) ok = ok && std::isfinite(a[i]);
                for (std::size_t i = 0; i < p; ++i) ok = ok && std::isfinite(b[i]);
                if (!ok) {
                    bad[q] = 1;
                    continue;
                }
                l = a;
                if (cholesky(l, p)) cholesky_solve(l, p, b.data(), out + q * p);
                else pseudo_solve(a, p, b.data(), out + q * p);
            }
        });
        finite = std::find(bad.begin(), bad.end(), 1) == bad.end();
    }
    if (!finite) throw nb::value_error("array must not contain infs or NaNs");
    return Matrix(out, {n, p}, owner);
}

}  // namespace

void bind_local_ridge(nb::module_ &m) {
    m.def("local_ridge", &local_ridge, nb::arg("Z_train"), nb::arg("targets"), nb::arg("indices"),
          nb::arg("weights"), nb::arg("penalty"), nb::arg("n_threads") = 0,
          "Per-query weighted ridge on [1, z] over each query's neighbours.\n\n"
          "Z_train (n_train, d) and targets (n_train,) are float64; indices (n_queries, k) int64 rows\n"
          "of Z_train with weights (n_queries, k); penalty (d + 1,) is added to the diagonal of the\n"
          "weighted Gram matrix. Returns the (n_queries, d + 1) coefficients, intercept first: the\n"
          "Cholesky solution, or the minimum-norm least-squares one where the system is not\n"
          "positive definite. Non-finite systems raise ValueError.");
}
