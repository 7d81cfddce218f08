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
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <nanobind/stl/tuple.h>

#include "array_checks.hpp"
#include "bindings.hpp"
#include "parallel.hpp"

namespace {

using VectorIn = nb::ndarray<const double, nb::ndim<1>, nb::c_contig, nb::device::cpu>;
using MatrixIn = nb::ndarray<const double, nb::ndim<2>, nb::c_contig, nb::device::cpu>;
using IndexIn = nb::ndarray<const std::int64_t, nb::ndim<1>, nb::c_contig, nb::device::cpu>;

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

struct LassoFit {
    std::vector<double> coef;
    double intercept = 0.0, gap = 0.0;
    long n_iter = 0;
};

void check_settings(std::size_t n, std::size_t p, double alpha, long max_iter, double tol) {
    if (n == 0 || p == 0) throw nb::value_error("x must have at least one row and one column");
    if (!(alpha > 0.0) || !std::isfinite(alpha))
        throw nb::value_error(("alpha must be a positive finite number, got " + std::to_string(alpha)).c_str());
    if (max_iter < 1) throw nb::value_error(("max_iter must be at least 1, got " + std::to_string(max_iter)).c_str());
    if (!(tol >= 0.0)) throw nb::value_error("tol must be a number at least 0");
}

// The fit itself, on n rows of p columns, without the interpreter lock. row_of(i, scratch) gives
// row i's p values: a row of a table, or one computed into scratch (p values), the same every
// time it is asked for.
template <class RowOf>
LassoFit lasso_core(RowOf row_of, const double *ys, const double *ws, std::size_t n, std::size_t p, double alpha,
                    long max_iter, double tol) {
    LassoFit fit;
    fit.coef.assign(p, 0.0);
    std::vector<double> &coef = fit.coef;
    double &intercept = fit.intercept, &gap = fit.gap;
    long &n_iter = fit.n_iter;
    {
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
        std::vector<double> x_offset(p, 0.0), scratch(p);
        double y_offset = 0.0;
        for (std::size_t i = 0; i < n; ++i) {
            const double *row = row_of(i, scratch.data());
            for (std::size_t j = 0; j < p; ++j) x_offset[j] += row[j] * sw[i];
            y_offset += ys[i] * sw[i];
        }
        for (std::size_t j = 0; j < p; ++j) x_offset[j] /= scaled_sum;
        y_offset /= scaled_sum;
        std::vector<double> columns(n * p), yc(n), norm2(p, 0.0);
        for (std::size_t i = 0; i < n; ++i) {
            const double *row = row_of(i, scratch.data());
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
    return fit;
}

void require_finite(const LassoFit &fit) {
    bool finite = std::isfinite(fit.intercept);
    for (const double c : fit.coef) finite = finite && std::isfinite(c);
    if (!finite)
        throw nb::value_error("Coordinate descent iterations resulted in non-finite parameter values. The input "
                              "data may contain large values and need to be preprocessed.");
}

nb::tuple lasso_fit(MatrixIn x, VectorIn y, VectorIn sample_weight, double alpha, long max_iter, double tol) {
    const std::size_t n = x.shape(0), p = x.shape(1);
    vantor::require_size(y.shape(0), n, "y", "(n_rows,)");
    vantor::require_size(sample_weight.shape(0), n, "sample_weight", "(n_rows,)");
    check_settings(n, p, alpha, max_iter, tol);
    LassoFit fit;
    {
        nb::gil_scoped_release release;
        const double *xs = x.data();
        fit = lasso_core([xs, p](std::size_t i, double *) { return xs + i * p; }, y.data(), sample_weight.data(), n,
                         p, alpha, max_iter, tol);
    }
    require_finite(fit);
    return nb::make_tuple(vantor::to_numpy(std::move(fit.coef), {p}), fit.intercept, fit.gap, fit.n_iter);
}

// The GLM-tree regressor's lasso leaf on the rows `rows` of (x, y, w): the columns standardised
// by their plain means and population standard deviations plus `epsilon` (each a running sum
// over the rows in order, as NumPy reduces down a table's columns), the lasso fitted on them,
// its slopes taken back to the raw scale, and the leaf's weighted mean squared error there.
nb::tuple glm_lasso_leaf(MatrixIn x, VectorIn y, VectorIn w, IndexIn rows, double alpha, long max_iter, double tol,
                         double epsilon) {
    const std::size_t total = x.shape(0), p = x.shape(1), n = rows.shape(0);
    vantor::require_size(y.shape(0), total, "y", "(n_rows,)");
    vantor::require_size(w.shape(0), total, "w", "(n_rows,)");
    check_settings(n, p, alpha, max_iter, tol);
    const std::int64_t *r = rows.data();
    for (std::size_t i = 0; i < n; ++i)
        if (r[i] < 0 || static_cast<std::size_t>(r[i]) >= total)
            throw nb::value_error(("rows holds " + std::to_string(r[i]) + ", outside 0 .. " + std::to_string(total) +
                                   " - 1").c_str());
    std::vector<double> mean(p, 0.0), scale(p, 0.0), raw;
    LassoFit fit;
    double loss = 0.0;
    {
        nb::gil_scoped_release release;
        const double *xs = x.data(), *ys = y.data(), *ws = w.data();
        // The leaf's rows are read in place (row i of the leaf is x[rows[i]]) and standardised
        // where the fit asks for them. A gathered copy and a standardised table beside the fit's
        // own columns were more memory than the allocator keeps once it is freed, so every leaf
        // faulted all its pages in anew: more time than the fit itself took.
        auto leaf = [xs, r, p](std::size_t i) { return xs + static_cast<std::size_t>(r[i]) * p; };
        std::vector<double> yl(n), wl(n);
        for (std::size_t i = 0; i < n; ++i) {
            const std::size_t row = static_cast<std::size_t>(r[i]);
            yl[i] = ys[row];
            wl[i] = ws[row];
        }
        const double dn = static_cast<double>(n);
        for (std::size_t i = 0; i < n; ++i) {
            const double *row = leaf(i);
            for (std::size_t j = 0; j < p; ++j) mean[j] += row[j];
        }
        for (std::size_t j = 0; j < p; ++j) mean[j] /= dn;
        for (std::size_t i = 0; i < n; ++i) {
            const double *row = leaf(i);
            for (std::size_t j = 0; j < p; ++j) {
                const double d = row[j] - mean[j];
                scale[j] += d * d;
            }
        }
        for (std::size_t j = 0; j < p; ++j) scale[j] = std::sqrt(scale[j] / dn) + epsilon;
        const double *mu = mean.data(), *sd = scale.data();
        auto standard = [&leaf, mu, sd, p](std::size_t i, double *out) {
            const double *row = leaf(i);
            for (std::size_t j = 0; j < p; ++j) out[j] = (row[j] - mu[j]) / sd[j];
            return static_cast<const double *>(out);
        };
        fit = lasso_core(standard, yl.data(), wl.data(), n, p, alpha, max_iter, tol);
        raw.resize(p);
        double intercept = fit.intercept;
        for (std::size_t j = 0; j < p; ++j) {
            raw[j] = fit.coef[j] / scale[j];
            intercept -= mean[j] * raw[j];
        }
        double weight = 0.0;
        for (std::size_t i = 0; i < n; ++i) {
            const double *row = leaf(i);
            double pred = 0.0;
            for (std::size_t j = 0; j < p; ++j) pred += row[j] * raw[j];
            const double residual = yl[i] - (pred + intercept);
            loss += wl[i] * residual * residual;
            weight += wl[i];
        }
        loss /= weight;
    }
    require_finite(fit);
    return nb::make_tuple(vantor::to_numpy(std::move(fit.coef), {p}), fit.intercept, fit.gap, fit.n_iter,
                          vantor::to_numpy(std::move(mean), {p}), vantor::to_numpy(std::move(scale), {p}), loss);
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
    m.def("glm_lasso_leaf", &glm_lasso_leaf, nb::arg("x"), nb::arg("y"), nb::arg("w"), nb::arg("rows"),
          nb::arg("alpha"), nb::arg("max_iter") = 1000, nb::arg("tol") = 1e-4, nb::arg("epsilon") = 1e-7,
          "A GLM-tree regressor's lasso leaf on the rows `rows` (m,) int64 of x (n, p), y (n,), w (n,).\n\n"
          "The leaf's columns are standardised by their means and population standard deviations\n"
          "plus epsilon, and lasso_fit runs on them. Returns (coef (p,), intercept, gap, iterations)\n"
          "of that fit on the standardised columns, the means (p,), the scales (p,), and the leaf's\n"
          "weighted mean squared error with the slopes taken back to the raw scale.");
}
