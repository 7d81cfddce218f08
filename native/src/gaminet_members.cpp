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
#include "parallel.hpp"
#include "worker_blocks.hpp"

#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

namespace {

using Inputs = nb::ndarray<const float, nb::ndim<3>, nb::c_contig, nb::device::cpu>;
using Targets = nb::ndarray<const float, nb::ndim<2>, nb::c_contig, nb::device::cpu>;
using Orders = nb::ndarray<const std::int64_t, nb::ndim<2>, nb::c_contig, nb::device::cpu>;
using Weights = nb::ndarray<float, nb::ndim<3>, nb::c_contig, nb::device::cpu>;
using Biases = nb::ndarray<float, nb::ndim<2>, nb::c_contig, nb::device::cpu>;

enum class Activation { relu, sigmoid, tanh };

Activation parse_activation(const std::string &name) {
    if (name == "ReLU") return Activation::relu;
    if (name == "Sigmoid") return Activation::sigmoid;
    if (name == "Tanh") return Activation::tanh;
    throw nb::value_error(("activation must be one of 'ReLU', 'Sigmoid', 'Tanh', got '" + name + "'").c_str());
}

float activate(Activation kind, float z) {
    switch (kind) {
        case Activation::relu: return z > 0.0f ? z : 0.0f;
        case Activation::sigmoid: return 1.0f / (1.0f + std::exp(-z));
        default: return std::tanh(z);
    }
}

// d activation / d z from the activation's output a.
float slope(Activation kind, float a) {
    switch (kind) {
        case Activation::relu: return a > 0.0f ? 1.0f : 0.0f;
        case Activation::sigmoid: return (1.0f - a) * a;
        default: return 1.0f - a * a;
    }
}

struct Settings {
    std::size_t n_rows, batch, epochs;
    long patience;
    float lr;
    Activation activation;
};

// One parameter tensor of one member with its gradient and Adam moments.
struct Tensor {
    float *value;
    std::size_t size;
    std::vector<float> grad, m, v;
    Tensor(float *data, std::size_t n) : value(data), size(n), grad(n), m(n, 0.0f), v(n, 0.0f) {}
};

// torch.optim.Adam's multi-tensor update (no weight decay, no amsgrad), step `step`.
void adam_step(std::vector<Tensor> &tensors, long step, float lr) {
    const double beta1 = 0.9, beta2 = 0.999;
    const double correction1 = 1.0 - std::pow(beta1, static_cast<double>(step));
    const double correction2 = 1.0 - std::pow(beta2, static_cast<double>(step));
    const float step_size = static_cast<float>(-(static_cast<double>(lr) / correction1));
    const float root2 = static_cast<float>(std::sqrt(correction2));
    const float w1 = static_cast<float>(1.0 - beta1), b2 = static_cast<float>(beta2);
    const float w2 = static_cast<float>(1.0 - beta2), eps = 1e-8f;
    for (Tensor &t : tensors) {
        for (std::size_t i = 0; i < t.size; ++i) {
            const float g = t.grad[i];
            t.m[i] = t.m[i] + w1 * (g - t.m[i]);
            t.v[i] = t.v[i] * b2;
            t.v[i] = t.v[i] + w2 * g * g;
            const float denom = std::sqrt(t.v[i]) / root2 + eps;
            t.value[i] = t.value[i] + step_size * t.m[i] / denom;
        }
    }
}

// Trains member k in place; returns the epochs it ran.
std::int64_t fit_member(std::size_t k, const float *x_all, const float *y_all, std::size_t d0,
                        const std::vector<std::size_t> &widths, std::vector<float *> &weights,
                        std::vector<float *> &biases, const std::int64_t *orders, const Settings &s) {
    const std::size_t n_layers = widths.size();  // the last width is the output's 1
    const float *x = x_all + k * s.n_rows * d0;
    const float *y = y_all + k * s.n_rows;
    std::vector<std::size_t> inputs(n_layers);
    std::vector<float *> w(n_layers), b(n_layers);
    std::vector<Tensor> tensors;
    tensors.reserve(2 * n_layers);
    for (std::size_t l = 0; l < n_layers; ++l) {
        inputs[l] = l == 0 ? d0 : widths[l - 1];
        w[l] = weights[l] + k * inputs[l] * widths[l];
        b[l] = biases[l] + k * widths[l];
    }
    // tensors[l] is layer l's bias, tensors[n_layers + l] its weight
    for (std::size_t l = 0; l < n_layers; ++l) tensors.emplace_back(b[l], widths[l]);
    for (std::size_t l = 0; l < n_layers; ++l) tensors.emplace_back(w[l], inputs[l] * widths[l]);
    // activations[l]: (batch, inputs[l]) input of layer l; activations[n_layers]: the output
    std::vector<std::vector<float>> act(n_layers + 1), delta(n_layers + 1);
    act[0].resize(s.batch * d0);
    for (std::size_t l = 0; l < n_layers; ++l) {
        act[l + 1].resize(s.batch * widths[l]);
        delta[l + 1].resize(s.batch * widths[l]);
    }
    std::vector<std::int64_t> order(s.n_rows), shuffled(s.n_rows);
    for (std::size_t r = 0; r < s.n_rows; ++r) order[r] = static_cast<std::int64_t>(r);
    double best = std::numeric_limits<double>::infinity();
    long last_improvement = 0, step = 0;
    std::int64_t epochs_run = 0;
    for (std::size_t epoch = 0; epoch < s.epochs; ++epoch) {
        const std::int64_t *perm = orders + epoch * s.n_rows;
        for (std::size_t r = 0; r < s.n_rows; ++r) shuffled[r] = order[static_cast<std::size_t>(perm[r])];
        order.swap(shuffled);
        double total = 0.0;
        for (std::size_t start = 0; start < s.n_rows; start += s.batch) {
            const std::size_t rows = std::min(s.batch, s.n_rows - start);
            for (std::size_t r = 0; r < rows; ++r) {
                const float *src = x + static_cast<std::size_t>(order[start + r]) * d0;
                for (std::size_t i = 0; i < d0; ++i) act[0][r * d0 + i] = src[i];
            }
            // forward: a_{l+1} = act(a_l W_l + b_l), the output layer without activation
            for (std::size_t l = 0; l < n_layers; ++l) {
                const std::size_t din = inputs[l], dout = widths[l];
                const bool hidden = l + 1 < n_layers;
                for (std::size_t r = 0; r < rows; ++r) {
                    float *out = act[l + 1].data() + r * dout;
                    const float *in = act[l].data() + r * din;
                    for (std::size_t j = 0; j < dout; ++j) out[j] = 0.0f;
                    for (std::size_t i = 0; i < din; ++i) {
                        const float xi = in[i];
                        const float *wi = w[l] + i * dout;
                        for (std::size_t j = 0; j < dout; ++j) out[j] += xi * wi[j];
                    }
                    for (std::size_t j = 0; j < dout; ++j) {
                        out[j] = out[j] + b[l][j];
                        if (hidden) out[j] = activate(s.activation, out[j]);
                    }
                }
            }
            // loss: the mean of the squared errors; its gradient 2 (p - y) / rows
            const float *pred = act[n_layers].data();
            float sum = 0.0f;
            const float inv = 1.0f / static_cast<float>(rows);
            float *g = delta[n_layers].data();
            for (std::size_t r = 0; r < rows; ++r) {
                const float e = pred[r] - y[order[start + r]];
                sum += e * e;
                g[r] = 2.0f * e * inv;
            }
            total += static_cast<double>(sum / static_cast<float>(rows)) * static_cast<double>(rows);
            // backward, layer by layer from the output
            for (std::size_t l = n_layers; l-- > 0;) {
                const std::size_t din = inputs[l], dout = widths[l];
                float *gw = tensors[n_layers + l].grad.data();
                float *gb = tensors[l].grad.data();
                const float *dz = delta[l + 1].data();
                for (std::size_t j = 0; j < dout; ++j) gb[j] = 0.0f;
                for (std::size_t q = 0; q < din * dout; ++q) gw[q] = 0.0f;
                for (std::size_t r = 0; r < rows; ++r) {
                    const float *in = act[l].data() + r * din;
                    const float *dzr = dz + r * dout;
                    for (std::size_t j = 0; j < dout; ++j) gb[j] += dzr[j];
                    for (std::size_t i = 0; i < din; ++i) {
                        const float xi = in[i];
                        float *gwi = gw + i * dout;
                        for (std::size_t j = 0; j < dout; ++j) gwi[j] += xi * dzr[j];
                    }
                }
                if (l == 0) break;
                float *da = delta[l].data();
                const float *a = act[l].data();
                for (std::size_t r = 0; r < rows; ++r) {
                    const float *dzr = dz + r * dout;
                    for (std::size_t i = 0; i < din; ++i) {
                        const float *wi = w[l] + i * dout;
                        float acc = 0.0f;
                        for (std::size_t j = 0; j < dout; ++j) acc += dzr[j] * wi[j];
                        da[r * din + i] = acc * slope(s.activation, a[r * din + i]);
                    }
                }
            }
            adam_step(tensors, ++step, s.lr);
        }
        ++epochs_run;
        const double epoch_loss = total / static_cast<double>(s.n_rows);
        if (epoch_loss < best) {
            best = epoch_loss;
            last_improvement = static_cast<long>(epoch);
        }
        if (static_cast<long>(epoch) - last_improvement > s.patience) break;
    }
    return epochs_run;
}

nb::ndarray<nb::numpy, std::int64_t> gaminet_fit_members(Inputs x, Targets y, std::vector<Weights> weights,
                                                         std::vector<Biases> biases, Orders orders,
                                                         const std::string &activation, long batch_size,
                                                         double lr, long patience) {
    const std::size_t n_members = x.shape(0), n_rows = x.shape(1), d0 = x.shape(2);
    const Activation kind = parse_activation(activation);
    vantor::require_size(y.shape(0), n_members, "y", "(n_members, n_rows)");
    vantor::require_size(y.shape(1), n_rows, "y", "(n_members, n_rows)");
    if (weights.empty() || weights.size() != biases.size())
        throw nb::value_error(("weights and biases must be non-empty lists of one length, got " +
                               std::to_string(weights.size()) + " and " + std::to_string(biases.size())).c_str());
    std::vector<std::size_t> widths;
    std::vector<float *> w, b;
    std::size_t previous = d0;
    for (std::size_t l = 0; l < weights.size(); ++l) {
        vantor::require_size(weights[l].shape(0), n_members, "weights", "(n_members, d_in, d_out)");
        vantor::require_size(weights[l].shape(1), previous, "weights", "(n_members, d_in, d_out)");
        vantor::require_size(biases[l].shape(0), n_members, "biases", "(n_members, d_out)");
        vantor::require_size(biases[l].shape(1), weights[l].shape(2), "biases", "(n_members, d_out)");
        previous = weights[l].shape(2);
        widths.push_back(previous);
        w.push_back(weights[l].data());
        b.push_back(biases[l].data());
    }
    vantor::require_size(previous, 1, "weights", "(n_members, d_in, 1) in the last layer");
    if (orders.shape(0) > 0) vantor::require_size(orders.shape(1), n_rows, "orders", "(n_epochs, n_rows)");
    if (batch_size < 1 || n_rows == 0)
        throw nb::value_error(("batch_size and the rows must be positive, got " + std::to_string(batch_size) +
                               " and " + std::to_string(n_rows)).c_str());
    const Settings settings{n_rows, static_cast<std::size_t>(batch_size), orders.shape(0), patience,
                            static_cast<float>(lr), kind};
    const std::int64_t *perms = orders.data();
    for (std::size_t e = 0; e < settings.epochs * n_rows; ++e)
        if (perms[e] < 0 || static_cast<std::size_t>(perms[e]) >= n_rows)
            throw nb::value_error("orders must hold row positions 0 .. n_rows - 1");
    std::int64_t *epochs = nullptr;
    auto result = vantor::new_numpy<std::int64_t>(n_members, {n_members}, epochs);
    {
        nb::gil_scoped_release release;
        vantor::parallel_blocks(n_members, 1, [&](std::size_t begin, std::size_t end) {
            for (std::size_t k = begin; k < end; ++k)
                epochs[k] = fit_member(k, x.data(), y.data(), d0, widths, w, b, perms, settings);
        });
    }
    return result;
}

}  // namespace

void bind_gaminet_members(nb::module_ &m) {
    m.def("gaminet_fit_members", &gaminet_fit_members, nb::arg("x"), nb::arg("y"), nb::arg("weights"),
          nb::arg("biases"), nb::arg("orders"), nb::arg("activation"), nb::arg("batch_size"), nb::arg("lr"),
          nb::arg("patience"),
          "Fit each member of a stacked block alone to its own targets, in place.\n\n"
          "x (S, n, d0) and y (S, n) are float32 inputs and targets of the S members; weights[l]\n"
          "(S, d_l, d_{l+1}) and biases[l] (S, d_{l+1}) float32 are the layers (the last ends in one\n"
          "unit) and are trained in place. Epoch e reorders the rows by orders[e] (on top of the\n"
          "order before it) and runs mini-batches of batch_size rows: mean squared error, Adam with\n"
          "learning rate lr. A member stops after the epoch whose loss is `patience` epochs past its\n"
          "best. Hidden layers use activation ('ReLU', 'Sigmoid' or 'Tanh'). Returns the epochs each\n"
          "member ran.");
}
