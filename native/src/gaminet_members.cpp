// Fitting the members of a stacked GAMI-Net block alone, each to its own targets: S small fully
// connected networks (d0 -> widths... -> 1, one activation) trained by mean squared error and
// Adam on shuffled mini-batches, each member stopping when its epoch loss has not improved for
// `patience` epochs. The members are independent, so each one is a task of its own; per step
// the arithmetic is torch's (float32 forward and backward of the same products, the same Adam
// update), so a fit agrees with the autograd loop to float32 rounding.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "array_checks.hpp"
#include "bindings.hpp"
#include "cpu_features.hpp"
#include "gaminet_common.hpp"
#include "parallel.hpp"
#include "worker_blocks.hpp"

#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

namespace {

namespace gn = vantor::gaminet;
using gn::Activation;
using gn::Block;
using gn::Tensor;

using Inputs = nb::ndarray<const float, nb::ndim<3>, nb::c_contig, nb::device::cpu>;
using Targets = nb::ndarray<const float, nb::ndim<2>, nb::c_contig, nb::device::cpu>;
using Orders = nb::ndarray<const std::int64_t, nb::ndim<2>, nb::c_contig, nb::device::cpu>;

// Built once after the arguments are checked, then read by every member's fit. batch may exceed
// n_rows, since fit_member clamps it; epochs is the number of rows in orders, so zero of them
// trains nothing and reports 0 for each member.
struct Settings {
    std::size_t n_rows, batch, epochs;
    long patience;
    float lr;
    Activation activation;
};

// Turns the activation known at run time into a template argument, once per batch, so the choice
// stays out of the block's row loops. Any value but relu and sigmoid runs as tanh, and backward
// must pick by the same rule.
void forward(const Block &block, std::size_t k, std::size_t rows, const float *x, float *acts, float *y,
             Activation kind) {
    switch (kind) {
        case Activation::relu: block.forward<Activation::relu>(k, rows, x, acts, y); break;
        case Activation::sigmoid: block.forward<Activation::sigmoid>(k, rows, x, acts, y); break;
        default: block.forward<Activation::tanh>(k, rows, x, acts, y);
    }
}

void backward(Block &block, std::size_t k, std::size_t rows, const float *x, const float *acts, const float *dy,
              float *work, Activation kind) {
    switch (kind) {
        case Activation::relu: block.backward<Activation::relu>(k, rows, x, acts, dy, work); break;
        case Activation::sigmoid: block.backward<Activation::sigmoid>(k, rows, x, acts, dy, work); break;
        default: block.backward<Activation::tanh>(k, rows, x, acts, dy, work);
    }
}

// Trains member k in place; returns the epochs it ran.
__attribute__((always_inline)) inline std::int64_t fit_member(Block &block, std::size_t k, const float *x_all, const float *y_all,
                        const std::int64_t *orders, const Settings &s) {
    // Clamping to n keeps the buffers no larger than the data. The caller has refused n of 0 and
    // batch sizes below 1, so batch is at least 1 and the batch loop advances.
    const std::size_t n = s.n_rows, d0 = block.d0, batch = std::min(s.batch, n);
    const float *x = x_all + k * n * d0;
    const float *y = y_all + k * n;
    // Sized for a full batch and reused by each one; a shorter last batch fills just the front.
    // They belong to this call, so members fitted at the same time share no scratch memory.
    std::vector<float> xb(d0 * batch), acts(block.hidden * batch), pred(batch), dy(batch);
    std::vector<float> work(block.work_size(batch));
    std::vector<std::int64_t> order(n), shuffled(n);
    // Starts from the rows as given; the first epoch's permutation is applied to this identity.
    for (std::size_t r = 0; r < n; ++r) order[r] = static_cast<std::int64_t>(r);
    double best = std::numeric_limits<double>::infinity();
    long last_improvement = 0, step = 0;
    std::int64_t epochs_run = 0;
    for (std::size_t epoch = 0; epoch < s.epochs; ++epoch) {
        const std::int64_t *perm = orders + epoch * n;
        // Permutes the previous epoch's order, not the original rows: order [2, 0, 1] with perm
        // [1, 2, 0] gives [0, 1, 2]. The second buffer is needed because writing in place would
        // overwrite entries still to be read.
        for (std::size_t r = 0; r < n; ++r) shuffled[r] = order[static_cast<std::size_t>(perm[r])];
        order.swap(shuffled);
        double total = 0.0;
        // With n = 10 and batch = 4 the batches start at 0, 4 and 8 and hold 4, 4 and 2 rows.
        for (std::size_t start = 0; start < n; start += batch) {
            const std::size_t rows = std::min(batch, n - start);
            const std::int64_t *index = order.data() + start;
            // Transposes the batch from row by row to feature by feature. The stride is rows, not
            // batch, so a short batch stays packed: with rows = 2, feature 1 of row 0 lands at
            // xb[2].
            for (std::size_t i = 0; i < d0; ++i)
                for (std::size_t r = 0; r < rows; ++r)
                    xb[i * rows + r] = x[static_cast<std::size_t>(index[r]) * d0 + i];
            forward(block, k, rows, xb.data(), acts.data(), pred.data(), s.activation);
            // loss: the mean of the squared errors; its gradient 2 (p - y) / rows
            float sum = 0.0f;
            const float inv = 1.0f / static_cast<float>(rows);
            for (std::size_t r = 0; r < rows; ++r) {
                const float e = pred[r] - y[static_cast<std::size_t>(index[r])];
                sum += e * e;
                // For a prediction of 1.5, a target of 1 and 4 rows, e is 0.5 and the slope 2 *
                // 0.5 * 0.25 = 0.25.
                dy[r] = 2.0f * e * inv;
            }
            // Weighting by rows makes the epoch loss a mean over rows: batch losses 1 on 4 rows
            // and 4 on 2 rows give 12 / 6 = 2, not 2.5. Each batch's loss is taken before its own
            // update.
            total += static_cast<double>(sum / static_cast<float>(rows)) * static_cast<double>(rows);
            backward(block, k, rows, xb.data(), acts.data(), dy.data(), work.data(), s.activation);
            // The count is raised first because Adam's bias correction would divide by zero at
            // step 0. It runs on across epochs and is separate for each member.
            block.update(k, gn::AdamStep(++step, s.lr));
        }
        ++epochs_run;
        const double epoch_loss = total / static_cast<double>(n);
        // An equal loss is no improvement, and neither is NaN, which compares false; both let the
        // patience run out.
        if (epoch_loss < best) {
            best = epoch_loss;
            last_improvement = static_cast<long>(epoch);
        }
        // With patience 2 and the best loss at epoch 3, epochs 4 and 5 pass and epoch 6 stops the
        // fit, which returns 7. The parameters stay as the last epoch left them; those of the best
        // epoch are not restored.
        if (static_cast<long>(epoch) - last_improvement > s.patience) break;
    }
    return epochs_run;
}

// fit_member built for the processor's widest vectors (chosen at run time): the block's loops
// over a batch's rows then run eight or sixteen floats a vector, each lane doing what the
// baseline build does (no contraction into fused multiply-adds), so every build trains the
// members to the same bits.
using FitMember = std::int64_t (*)(Block &, std::size_t, const float *, const float *, const std::int64_t *,
                                   const Settings &);

// The three wrappers share one body. Because fit_member is forced inline, it is compiled under
// each wrapper's own target; an ordinary call would run code built for the baseline.
std::int64_t fit_member_baseline(Block &block, std::size_t k, const float *x, const float *y,
                                 const std::int64_t *orders, const Settings &s) {
    return fit_member(block, k, x, y, orders, s);
}

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
// Must be called only on a processor with AVX2, which pick_fit_member checks.
__attribute__((target("avx2"))) std::int64_t fit_member_avx2(Block &block, std::size_t k, const float *x,
                                                             const float *y, const std::int64_t *orders,
                                                             const Settings &s) {
    return fit_member(block, k, x, y, orders, s);
}

__attribute__((target("avx512f,avx2"))) std::int64_t fit_member_avx512(Block &block, std::size_t k, const float *x,
                                                                       const float *y, const std::int64_t *orders,
                                                                       const Settings &s) {
    return fit_member(block, k, x, y, orders, s);
}
#endif

// Tests the widest build first, since a processor with AVX-512 also passes the AVX2 test and would
// otherwise stop there. On other platforms or compilers only the baseline remains.
FitMember pick_fit_member() {
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
    if (vantor::has_avx512f() && vantor::has_avx2()) return fit_member_avx512;
    if (vantor::has_avx2()) return fit_member_avx2;
#endif
    return fit_member_baseline;
}

nb::ndarray<nb::numpy, std::int64_t> gaminet_fit_members(Inputs x, Targets y, std::vector<Tensor> weights,
                                                         std::vector<Tensor> biases, Orders orders,
                                                         const std::string &activation, long batch_size,
                                                         double lr, long patience, long n_threads) {
    const std::size_t n_members = x.shape(0), n_rows = x.shape(1), d0 = x.shape(2);
    const Activation kind = gn::parse_activation(activation);
    vantor::require_size(y.shape(0), n_members, "y", "(n_members, n_rows)");
    vantor::require_size(y.shape(1), n_rows, "y", "(n_members, n_rows)");
    if (weights.empty() || weights.size() != biases.size())
        throw nb::value_error(("weights and biases must be non-empty lists of one length, got " +
                               std::to_string(weights.size()) + " and " + std::to_string(biases.size())).c_str());
    // The checks below compare the block's own sizes with x, because fit_member steps through x
    // and y by n_rows and d0 without checking bounds.
    Block block(weights, biases, "weights");
    vantor::require_size(block.members, n_members, "weights", "(n_members, d_in, d_out)");
    vantor::require_size(block.d0, d0, "weights", "(n_members, d0, d_out) in the first layer");
    // With no epochs there is no permutation to read, so the row length is left unchecked.
    if (orders.shape(0) > 0) vantor::require_size(orders.shape(1), n_rows, "orders", "(n_epochs, n_rows)");
    if (batch_size < 1 || n_rows == 0)
        throw nb::value_error(("batch_size and the rows must be positive, got " + std::to_string(batch_size) +
                               " and " + std::to_string(n_rows)).c_str());
    const Settings settings{n_rows, static_cast<std::size_t>(batch_size), orders.shape(0), patience,
                            static_cast<float>(lr), kind};
    const std::int64_t *perms = orders.data();
    // Checked before training starts, as fit_member indexes with these values directly. Only the
    // range is tested: each row should also be a permutation, since a position repeated in one
    // epoch drops another row from all later ones.
    for (std::size_t e = 0; e < settings.epochs * n_rows; ++e)
        if (perms[e] < 0 || static_cast<std::size_t>(perms[e]) >= n_rows)
            throw nb::value_error("orders must hold row positions 0 .. n_rows - 1");
    // new_numpy points this at the result's data. The array is made while the GIL is still held;
    // the workers then write plain integers, each member to its own slot.
    std::int64_t *epochs = nullptr;
    auto result = vantor::new_numpy<std::int64_t>(n_members, {n_members}, epochs);
    const FitMember fit = pick_fit_member();
    {
        // The inner scope ends before the return, so the GIL is held again when the result goes
        // back to Python.
        nb::gil_scoped_release release;
        vantor::parallel_blocks(n_members, 1, n_threads, [&](std::size_t begin, std::size_t end) {
            for (std::size_t k = begin; k < end; ++k)
                epochs[k] = fit(block, k, x.data(), y.data(), perms, settings);
        });
    }
    return result;
}

}  // namespace

void bind_gaminet_members(nb::module_ &m) {
    // noconvert matters for weights and biases: a converted copy would be trained in place of the
    // caller's arrays, and the result lost. The other arrays are only read, so converting them
    // does no harm.
    m.def("gaminet_fit_members", &gaminet_fit_members, nb::arg("x"), nb::arg("y"), nb::arg("weights").noconvert(),
          nb::arg("biases").noconvert(), nb::arg("orders"), nb::arg("activation"), nb::arg("batch_size"), nb::arg("lr"),
          nb::arg("patience"), nb::arg("n_threads") = 0,
          "Fit each member of a stacked block alone to its own targets, in place.\n\n"
          "x (S, n, d0) and y (S, n) are float32 inputs and targets of the S members; weights[l]\n"
          "(S, d_l, d_{l+1}) and biases[l] (S, d_{l+1}) float32 are the layers (the last ends in one\n"
          "unit) and are trained in place. Epoch e reorders the rows by orders[e] (on top of the\n"
          "order before it) and runs mini-batches of batch_size rows: mean squared error, Adam with\n"
          "learning rate lr. A member stops after the epoch whose loss is `patience` epochs past its\n"
          "best. Hidden layers use activation ('ReLU', 'Sigmoid' or 'Tanh'). Returns the epochs each\n"
          "member ran.");
}
