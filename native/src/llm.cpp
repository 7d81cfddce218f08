// Scores of the local linear models of a ReLU network: each model's formula is evaluated on
// every row (through the logistic function for a classifier) and scored on the model's own rows
// and on all rows, by weighted mean squared error or weighted ROC AUC. One thread works one
// model at a time in a buffer of one value per row, so no rows-by-models matrix is formed.
#include "bindings.hpp"
#include "parallel.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numeric>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using vantor::parallel_for;
using vantor::thread_count;
using Matrix = nb::ndarray<const double, nb::ndim<2>, nb::c_contig, nb::device::cpu>;
using Vector = nb::ndarray<const double, nb::ndim<1>, nb::c_contig, nb::device::cpu>;
using Index = nb::ndarray<const std::int64_t, nb::ndim<1>, nb::c_contig, nb::device::cpu>;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Rows are given as positions into the full arrays; `rows == nullptr` means every row.
struct Rows {
    const std::int64_t *rows;
    std::size_t n;
    std::size_t at(std::size_t i) const { return rows ? static_cast<std::size_t>(rows[i]) : i; }
};

double weighted_mse(const Rows &r, const double *y, const double *w, const double *pred) {
    double num = 0.0, den = 0.0;
    for (std::size_t i = 0; i < r.n; ++i) {
        const std::size_t t = r.at(i);
        const double e = y[t] - pred[t];
        num += w[t] * e * e;
        den += w[t];
    }
    return num / den;
}

// Area under the ROC curve with tied scores counted half, as the trapezoid over the distinct
// thresholds gives it; NaN when the labels of the rows are all equal or a class has no weight.
double weighted_auc(const Rows &r, const double *y, const double *w, const double *pred,
                    std::vector<std::size_t> &order) {
    if (r.n == 0) return kNaN;
    double low = y[r.at(0)], high = low;
    for (std::size_t i = 1; i < r.n; ++i) {
        low = std::min(low, y[r.at(i)]);
        high = std::max(high, y[r.at(i)]);
    }
    if (!(low < high)) return kNaN;
    order.resize(r.n);
    for (std::size_t i = 0; i < r.n; ++i) order[i] = r.at(i);
    std::sort(order.begin(), order.end(), [pred](std::size_t a, std::size_t b) { return pred[a] < pred[b]; });
    double area = 0.0, neg_below = 0.0, pos_total = 0.0;
    std::size_t i = 0;
    while (i < r.n) {
        const double s = pred[order[i]];
        double pos = 0.0, neg = 0.0;
        for (; i < r.n && pred[order[i]] == s; ++i) {
            const std::size_t t = order[i];
            (y[t] == high ? pos : neg) += w[t];
        }
        area += pos * (neg_below + 0.5 * neg);
        neg_below += neg;
        pos_total += pos;
    }
    const double pairs = pos_total * neg_below;
    return pairs > 0.0 ? area / pairs : kNaN;
}

nb::tuple llm_scores(Matrix X, Vector y, Vector w, Matrix bias_weight, Index order, Index starts,
                     bool classification, long n_threads) {
    const std::size_t n = X.shape(0), p = X.shape(1), m = bias_weight.shape(0);
    if (y.shape(0) != n || w.shape(0) != n)
        throw std::invalid_argument("y and sample_weight must have shape (" + std::to_string(n) + ",)");
    if (bias_weight.shape(1) != p + 1)
        throw std::invalid_argument("bias_weight must have shape (n_llms, " + std::to_string(p + 1) + ")");
    if (order.shape(0) != n)
        throw std::invalid_argument("order must have shape (" + std::to_string(n) + ",)");
    if (starts.shape(0) != m + 1)
        throw std::invalid_argument("starts must have shape (" + std::to_string(m + 1) + ",)");
    const std::int64_t *st = starts.data();
    for (std::size_t k = 0; k < m; ++k)
        if (st[k] < 0 || st[k] > st[k + 1] || static_cast<std::size_t>(st[k + 1]) > n)
            throw std::invalid_argument("starts must rise from 0 to at most the number of rows");
    const std::int64_t *ord = order.data();
    for (std::size_t i = 0; i < n; ++i)
        if (ord[i] < 0 || static_cast<std::size_t>(ord[i]) >= n)
            throw std::invalid_argument("order must hold row positions below " + std::to_string(n));

    double *local = nullptr, *global = nullptr;
    auto local_out = vantor::new_numpy<double>(m, {m}, local);
    auto global_out = vantor::new_numpy<double>(m, {m}, global);
    {
        nb::gil_scoped_release release;
        const double *x = X.data(), *yy = y.data(), *ww = w.data(), *bw = bias_weight.data();
        const std::size_t threads = thread_count(n_threads, m);
        parallel_for(m, threads, [&](std::size_t begin, std::size_t end, std::size_t) {
            std::vector<double> pred(n);
            std::vector<std::size_t> scratch;
            for (std::size_t k = begin; k < end; ++k) {
                const double *row = bw + k * (p + 1);
                for (std::size_t i = 0; i < n; ++i) {
                    const double *xi = x + i * p;
                    double v = row[0];
                    for (std::size_t j = 0; j < p; ++j) v += row[j + 1] * xi[j];
                    pred[i] = classification ? 1.0 / (1.0 + std::exp(-v)) : v;
                }
                const Rows all{nullptr, n};
                const std::size_t size = static_cast<std::size_t>(st[k + 1] - st[k]);
                const Rows own{ord + st[k], size};
                if (classification) {
                    global[k] = weighted_auc(all, yy, ww, pred.data(), scratch);
                    local[k] = weighted_auc(own, yy, ww, pred.data(), scratch);
                } else {
                    global[k] = n > 0 ? weighted_mse(all, yy, ww, pred.data()) : kNaN;
                    local[k] = size > 0 ? weighted_mse(own, yy, ww, pred.data()) : kNaN;
                }
            }
        });
    }
    return nb::make_tuple(local_out, global_out);
}

}  // namespace

void bind_llm(nb::module_ &m) {
    m.def("llm_scores", &llm_scores, nb::arg("X"), nb::arg("y"), nb::arg("sample_weight"),
          nb::arg("bias_weight"), nb::arg("order"), nb::arg("starts"), nb::arg("classification"),
          nb::arg("n_threads") = 0,
          "Local and global scores of every local linear model: weighted MSE, or weighted ROC AUC "
          "of the logistic outputs; the rows of model k are order[starts[k]:starts[k + 1]].");
}
