// Lasso fitted the way scikit-learn's Lasso fits a dense matrix with sample weights (intercept
// fitted, cyclic selection, no Gram matrix): the weights are rescaled to sum to the row count,
// features and target are centred on their weighted means and scaled row-wise by the square
// roots of the weights, and coordinate descent minimises
//     1/2 ||y - X w||^2 + alpha n ||w||_1
// from zero. A sweep whose largest coefficient change is at most tol times the largest
// coefficient (or whose coefficients are all zero, or the last one) is followed by the duality
// gap; the fit stops once the gap is at most tol ||y||^2. Gap-safe screening drops features
// after every gap check, as scikit-learn does. The intercept is the weighted target mean minus
// the weighted feature means times the coefficients.
#include <cmath>
#include <cstddef>
#include <string>
#include <vector>

#include <nanobind/stl/tuple.h>

#include "array_checks.hpp"
#include "bindings.hpp"
#include "parallel.hpp"

namespace {

using VectorIn = nb::ndarray<const double, nb::ndim<1>, nb::c_contig, nb::device::cpu>;
using MatrixIn = nb::ndarray<const double, nb::ndim<2>, nb::c_contig, nb::device::cpu>;

// sum a[i] b[i] over eight interleaved partial sums, as a vectorised BLAS dot product adds them.
// Built for AVX2 as well where the processor has it: the sweeps are dot products and updates.
__attribute__((target_clones("avx2", "default"))) double dot(const double *__restrict a, const double *__restrict b,
                                                             std::size_t n) {
    double s[8] = {0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0};
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8)
        for (std::size_t k = 0; k < 8; ++k) s[k] += a[i + k] * b[i + k];
    for (; i < n; ++i) s[0] += a[i] * b[i];
    return ((s[0] + s[1]) + (s[2] + s[3])) + ((s[4] + s[5]) + (s[6] + s[7]));
}

// r += step c over n entries.
__attribute__((target_clones("avx2", "default"))) void add_scaled(double *__restrict r, double step,
                                                                  const double *__restrict c, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) r[i] += step * c[i];
}

struct Gap {
    double gap, dual_norm;
};

// The duality gap of formulation A (L1 penalty only) at w with residuals r; fills xta = X' r.
Gap duality_gap(const std::vector<double> &columns, const std::vector<double> &y, const std::vector<double> &r,
                const std::vector<double> &w, std::vector<double> &xta, double alpha) {
    const std::size_t n = y.size(), p = w.size();
    const double r_norm2 = dot(r.data(), r.data(), n);
    const double ry = dot(r.data(), y.data(), n);
    double dual_norm = 0.0, l1 = 0.0;
    for (std::size_t j = 0; j < p; ++j) {
        xta[j] = dot(columns.data() + j * n, r.data(), n);
        dual_norm = j == 0 ? std::abs(xta[j]) : (std::abs(xta[j]) > dual_norm ? std::abs(xta[j]) : dual_norm);
        l1 += std::abs(w[j]);
    }
    const double primal = 0.5 * r_norm2 + alpha * l1;
    const double scale = dual_norm > alpha ? alpha / dual_norm : 1.0;
    const double dual = -0.5 * (scale * scale) * r_norm2 + scale * ry;
    return {primal - dual, dual_norm};
}

nb::tuple lasso_fit(MatrixIn x, VectorIn y, VectorIn sample_weight, double alpha, long max_iter, double tol) {
    const std::size_t n = x.shape(0), p = x.shape(1);
    vantor::require_size(y.shape(0), n, "y", "(n_rows,)");
    vantor::require_size(sample_weight.shape(0), n, "sample_weight", "(n_rows,)");
    if (n == 0 || p == 0) throw nb::value_error("x must have at least one row and one column");
    if (!(alpha > 0.0) || !std::isfinite(alpha))
        throw nb::value_error(("alpha must be a positive finite number, got " + std::to_string(alpha)).c_str());
    if (max_iter < 1) throw nb::value_error(("max_iter must be at least 1, got " + std::to_string(max_iter)).c_str());
    if (!(tol >= 0.0)) throw nb::value_error("tol must be a number at least 0");

    const double *xs = x.data(), *ys = y.data(), *ws = sample_weight.data();
    std::vector<double> coef(p, 0.0);
    double intercept = 0.0, gap = 0.0;
    long n_iter = 0;
    {
        nb::gil_scoped_release release;
        // Weights rescaled to sum to n; weighted means; centred, weight-scaled columns.
        double weight_sum = 0.0;
        for (std::size_t i = 0; i < n; ++i) weight_sum += ws[i];
        std::vector<double> sw(n), root(n);
        const double rescale = static_cast<double>(n) / weight_sum;
        double scaled_sum = 0.0;
        for (std::size_t i = 0; i < n; ++i) {
            sw[i] = ws[i] * rescale;
            root[i] = std::sqrt(sw[i]);
            scaled_sum += sw[i];
        }
        std::vector<double> x_offset(p, 0.0);
        double y_offset = 0.0;
        for (std::size_t i = 0; i < n; ++i) {
            const double *row = xs + i * p;
            for (std::size_t j = 0; j < p; ++j) x_offset[j] += row[j] * sw[i];
            y_offset += ys[i] * sw[i];
        }
        for (std::size_t j = 0; j < p; ++j) x_offset[j] /= scaled_sum;
        y_offset /= scaled_sum;
        std::vector<double> columns(n * p), yc(n), norm2(p, 0.0);
        for (std::size_t i = 0; i < n; ++i) {
            const double *row = xs + i * p;
            for (std::size_t j = 0; j < p; ++j) columns[j * n + i] = (row[j] - x_offset[j]) * root[i];
            yc[i] = (ys[i] - y_offset) * root[i];
        }
        for (std::size_t j = 0; j < p; ++j) norm2[j] = dot(columns.data() + j * n, columns.data() + j * n, n);

        const double l1 = alpha * static_cast<double>(n);
        const double gap_tol = tol * dot(yc.data(), yc.data(), n);
        std::vector<double> r(yc), xta(p);
        std::vector<std::size_t> active;
        active.reserve(p);
        std::vector<char> excluded(p, 0);
        // Gap-safe screening: a feature whose bound shows its coefficient is zero at the optimum
        // leaves the active set for good.
        auto screen = [&](const Gap &g, bool first) {
            active.clear();
            for (std::size_t j = 0; j < p; ++j) {
                if (first && norm2[j] == 0.0) {
                    coef[j] = 0.0;
                    excluded[j] = 1;
                    continue;
                }
                if (!first && excluded[j]) continue;
                const double theta = xta[j] / (l1 > g.dual_norm ? l1 : g.dual_norm);
                const double d = (1.0 - std::abs(theta)) / std::sqrt(norm2[j]);
                if (d <= std::sqrt(2.0 * g.gap) / l1) {
                    active.push_back(j);
                    excluded[j] = 0;
                } else {
                    if (coef[j] != 0.0) {
                        const double *c = columns.data() + j * n;
                        for (std::size_t i = 0; i < n; ++i) r[i] += coef[j] * c[i];
                        coef[j] = 0.0;
                    }
                    excluded[j] = 1;
                }
            }
        };

        Gap g = duality_gap(columns, yc, r, coef, xta, l1);
        gap = g.gap;
        if (!(gap <= gap_tol)) {
            screen(g, true);
            for (long it = 0; it < max_iter; ++it) {
                n_iter = it + 1;
                double w_max = 0.0, d_w_max = 0.0;
                for (const std::size_t j : active) {
                    if (norm2[j] == 0.0) continue;
                    const double *c = columns.data() + j * n;
                    const double w_j = coef[j];
                    const double tmp = dot(c, r.data(), n) + w_j * norm2[j];
                    const double sign = tmp == 0.0 ? 0.0 : (tmp > 0.0 ? 1.0 : -1.0);
                    const double shrunk = std::abs(tmp) - l1;
                    coef[j] = sign * (shrunk > 0.0 ? shrunk : 0.0) / norm2[j];
                    if (coef[j] != w_j) add_scaled(r.data(), w_j - coef[j], c, n);
                    const double change = std::abs(coef[j] - w_j);
                    d_w_max = d_w_max > change ? d_w_max : change;
                    w_max = w_max > std::abs(coef[j]) ? w_max : std::abs(coef[j]);
                }
                if (w_max == 0.0 || d_w_max / w_max <= tol || it == max_iter - 1) {
                    g = duality_gap(columns, yc, r, coef, xta, l1);
                    gap = g.gap;
                    if (gap <= gap_tol) break;
                    screen(g, false);
                }
            }
        }
        intercept = y_offset;
        for (std::size_t j = 0; j < p; ++j) intercept -= x_offset[j] * coef[j];
    }
    bool finite = std::isfinite(intercept);
    for (const double c : coef) finite = finite && std::isfinite(c);
    if (!finite)
        throw nb::value_error("Coordinate descent iterations resulted in non-finite parameter values. The input "
                              "data may contain large values and need to be preprocessed.");
    return nb::make_tuple(vantor::to_numpy(std::move(coef), {p}), intercept, gap, n_iter);
}

}  // namespace

void bind_lasso(nb::module_ &m) {
    m.def("lasso_fit", &lasso_fit, nb::arg("x"), nb::arg("y"), nb::arg("sample_weight"), nb::arg("alpha"),
          nb::arg("max_iter") = 1000, nb::arg("tol") = 1e-4,
          "Lasso with an intercept on dense rows with sample weights, by cyclic coordinate descent.\n\n"
          "x (n, p), y (n,) and sample_weight (n,) are float64. Minimises the weighted mean squared\n"
          "error over 2 plus alpha times the L1 norm, as scikit-learn's Lasso does with the same\n"
          "settings (selection 'cyclic', no precomputed Gram matrix), and stops on the same duality-gap\n"
          "test. Returns (coef (p,), intercept, duality gap of the sum above, iterations).");
}
