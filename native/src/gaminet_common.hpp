// Arithmetic shared by the GAMI-Net kernels: the hidden layers' activations, torch's Adam update
// and a block of stacked subnetworks with its forward and backward pass, in float32.
#pragma once

#include <cmath>
#include <cstddef>
#include <algorithm>
#include <string>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "array_checks.hpp"

#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>

namespace vantor::gaminet {

enum class Activation { relu, sigmoid, tanh };

inline Activation parse_activation(const std::string &name) {
    if (name == "ReLU") return Activation::relu;
    if (name == "Sigmoid") return Activation::sigmoid;
    if (name == "Tanh") return Activation::tanh;
    throw nanobind::value_error(("activation must be one of 'ReLU', 'Sigmoid', 'Tanh', got '" + name + "'").c_str());
}

inline float activate(Activation kind, float z) {
    switch (kind) {
        case Activation::relu: return z > 0.0f ? z : 0.0f;
        case Activation::sigmoid: return 1.0f / (1.0f + std::exp(-z));
        default: return std::tanh(z);
    }
}

// d activation / d z from the activation's output a.
inline float slope(Activation kind, float a) {
    switch (kind) {
        case Activation::relu: return a > 0.0f ? 1.0f : 0.0f;
        case Activation::sigmoid: return (1.0f - a) * a;
        default: return 1.0f - a * a;
    }
}

// The constants of step `step` of torch.optim.Adam (no weight decay, no amsgrad, defaults
// beta1 0.9, beta2 0.999, eps 1e-8), its bias corrections taken in double as torch does.
struct AdamStep {
    float step_size, root2, w1, b2, w2, eps;
    AdamStep(long step, float lr) {
        const double beta1 = 0.9, beta2 = 0.999;
        const double correction1 = 1.0 - std::pow(beta1, static_cast<double>(step));
        const double correction2 = 1.0 - std::pow(beta2, static_cast<double>(step));
        step_size = static_cast<float>(-(static_cast<double>(lr) / correction1));
        root2 = static_cast<float>(std::sqrt(correction2));
        w1 = static_cast<float>(1.0 - beta1);
        b2 = static_cast<float>(beta2);
        w2 = static_cast<float>(1.0 - beta2);
        eps = 1e-8f;
    }
};

// Adam's multi-tensor update of n values in place (torch's foreach arithmetic per element).
inline void adam_update(float *value, const float *grad, float *m, float *v, std::size_t n, const AdamStep &a) {
    for (std::size_t i = 0; i < n; ++i) {
        const float g = grad[i];
        m[i] = m[i] + a.w1 * (g - m[i]);
        v[i] = v[i] * a.b2;
        v[i] = v[i] + a.w2 * g * g;
        const float denom = std::sqrt(v[i]) / a.root2 + a.eps;
        value[i] = value[i] + a.step_size * m[i] / denom;
    }
}

// A tensor trained in place: the memory of the caller's (torch or NumPy) array itself.
using Tensor = nanobind::ndarray<float, nanobind::c_contig, nanobind::device::cpu>;

// The structs below hold nanobind handles, which the extension keeps hidden.
#if defined(__GNUC__)
#define VANTOR_HIDDEN __attribute__((visibility("hidden")))
#else
#define VANTOR_HIDDEN
#endif

// A tensor of the network, trained in place: the caller's memory (kept alive by the handle),
// the gradient of the current step and Adam's moments.
struct VANTOR_HIDDEN Param {
    Tensor handle;
    float *value;
    std::size_t size;
    std::vector<float> grad, m, v;
    explicit Param(Tensor tensor)
        : handle(tensor), value(tensor.data()), size(tensor.size()), grad(size, 0.0f), m(size, 0.0f), v(size, 0.0f) {}
    void update(std::size_t begin, std::size_t n, const AdamStep &a) {
        adam_update(value + begin, grad.data() + begin, m.data() + begin, v.data() + begin, n, a);
    }
};

// Sums of products over a batch's rows, in eight running partial sums (combined in a fixed
// order), so that the long sums of the weight gradients vectorise.
inline float dot(const float *a, const float *b, std::size_t n) {
    float acc[8] = {0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f};
    std::size_t r = 0;
    for (; r + 8 <= n; r += 8)
        for (std::size_t q = 0; q < 8; ++q) acc[q] += a[r + q] * b[r + q];
    for (std::size_t q = 0; r < n; ++r, ++q) acc[q] += a[r] * b[r];
    return ((acc[0] + acc[4]) + (acc[1] + acc[5])) + ((acc[2] + acc[6]) + (acc[3] + acc[7]));
}

inline float sum(const float *a, std::size_t n) {
    float acc[8] = {0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f};
    std::size_t r = 0;
    for (; r + 8 <= n; r += 8)
        for (std::size_t q = 0; q < 8; ++q) acc[q] += a[r + q];
    for (std::size_t q = 0; r < n; ++r, ++q) acc[q] += a[r];
    return ((acc[0] + acc[4]) + (acc[1] + acc[5])) + ((acc[2] + acc[6]) + (acc[3] + acc[7]));
}

// g[i * n_b + j] = dot(a + i * rows, b + j * rows, rows) for i < n_a and j < n_b: with SSE2, four
// of b's vectors at a time share each load of a's, the same eight partial sums in each.
inline void dots(std::size_t n_a, std::size_t n_b, std::size_t rows, const float *a, const float *b, float *g) {
    for (std::size_t i = 0; i < n_a; ++i) {
        const float *ai = a + i * rows;
        std::size_t j = 0;
#if defined(__SSE2__)
        for (; j + 4 <= n_b && rows >= 8; j += 4) {
            __m128 lo[4], hi[4];
            for (int v = 0; v < 4; ++v) lo[v] = hi[v] = _mm_setzero_ps();
            const float *bj = b + j * rows;
            std::size_t r = 0;
            for (; r + 8 <= rows; r += 8) {
                const __m128 x0 = _mm_loadu_ps(ai + r), x1 = _mm_loadu_ps(ai + r + 4);
                for (int v = 0; v < 4; ++v) {
                    const float *bv = bj + static_cast<std::size_t>(v) * rows + r;
                    lo[v] = _mm_add_ps(lo[v], _mm_mul_ps(x0, _mm_loadu_ps(bv)));
                    hi[v] = _mm_add_ps(hi[v], _mm_mul_ps(x1, _mm_loadu_ps(bv + 4)));
                }
            }
            for (int v = 0; v < 4; ++v) {
                float acc[8];
                _mm_storeu_ps(acc, lo[v]);
                _mm_storeu_ps(acc + 4, hi[v]);
                const float *bv = bj + static_cast<std::size_t>(v) * rows;
                for (std::size_t q = 0, s = r; s < rows; ++s, ++q) acc[q] += ai[s] * bv[s];
                g[i * n_b + j + static_cast<std::size_t>(v)] =
                    ((acc[0] + acc[4]) + (acc[1] + acc[5])) + ((acc[2] + acc[6]) + (acc[3] + acc[7]));
            }
        }
#endif
        for (; j < n_b; ++j) g[i * n_b + j] = dot(ai, b + j * rows, rows);
    }
}

// out[o][r] = sum over t of in[t][r] * m[o * so + t * st] for o < n_out and r < rows (in and out
// held as (width, rows)), each sum taken in the order of t from 0, so that the result does not
// depend on the blocking: four outputs by eight rows stay in registers across the sum.
inline void combine(std::size_t n_out, std::size_t n_in, std::size_t rows, const float *in, const float *m,
                    std::size_t so, std::size_t st, float *out) {
    std::size_t o = 0;
    for (; o + 4 <= n_out; o += 4) {
        std::size_t r = 0;
        for (; r + 8 <= rows; r += 8) {
            float acc[4][8] = {};
            for (std::size_t t = 0; t < n_in; ++t) {
                const float *x = in + t * rows + r;
                for (std::size_t u = 0; u < 4; ++u) {
                    const float c = m[(o + u) * so + t * st];
                    for (std::size_t q = 0; q < 8; ++q) acc[u][q] += x[q] * c;
                }
            }
            for (std::size_t u = 0; u < 4; ++u)
                for (std::size_t q = 0; q < 8; ++q) out[(o + u) * rows + r + q] = acc[u][q];
        }
        for (; r < rows; ++r)
            for (std::size_t u = 0; u < 4; ++u) {
                float acc = 0.0f;
                for (std::size_t t = 0; t < n_in; ++t) acc += in[t * rows + r] * m[(o + u) * so + t * st];
                out[(o + u) * rows + r] = acc;
            }
    }
    for (; o < n_out; ++o) {
        float *y = out + o * rows;
        std::fill(y, y + rows, 0.0f);
        for (std::size_t t = 0; t < n_in; ++t) {
            const float c = m[o * so + t * st];
            const float *x = in + t * rows;
            for (std::size_t r = 0; r < rows; ++r) y[r] += x[r] * c;
        }
    }
}

// S stacked members d0 -> widths... -> 1: layer l of member k is weight[l] (k, in[l], out[l])
// and bias[l] (k, out[l]), the layout of the torch block. A batch runs feature by feature:
// inputs and hidden outputs are held as (width, rows), so every inner loop runs over the rows.
struct VANTOR_HIDDEN Block {
    std::size_t members = 0, d0 = 0, hidden = 0, widest = 0;
    std::vector<std::size_t> in, out, offset;  // offset[l]: first row of hidden layer l in the activations
    std::vector<Param> weight, bias;

    Block(const std::vector<Tensor> &weights, const std::vector<Tensor> &biases, const char *name) {
        if (weights.size() != biases.size())
            throw nanobind::value_error((std::string(name) + ": weights and biases must be lists of one length, got " +
                                   std::to_string(weights.size()) + " and " + std::to_string(biases.size())).c_str());
        if (weights.empty()) return;
        for (std::size_t l = 0; l < weights.size(); ++l) {
            require_ndim(weights[l], 3, name, "(members, d_in, d_out)");
            require_ndim(biases[l], 2, name, "(members, d_out) for the biases");
        }
        members = weights[0].shape(0);
        d0 = weights[0].shape(1);
        std::size_t previous = d0;
        for (std::size_t l = 0; l < weights.size(); ++l) {
            require_size(weights[l].shape(0), members, name, "(members, d_in, d_out)");
            require_size(weights[l].shape(1), previous, name, "(members, d_in, d_out)");
            require_size(biases[l].shape(0), members, name, "(members, d_out) for the biases");
            require_size(biases[l].shape(1), weights[l].shape(2), name, "(members, d_out) for the biases");
            in.push_back(previous);
            out.push_back(weights[l].shape(2));
            previous = out.back();
            weight.emplace_back(weights[l]);
            bias.emplace_back(biases[l]);
        }
        require_size(previous, 1, name, "(members, d_in, 1) in the last layer");
        widest = d0;
        for (std::size_t l = 0; l + 1 < in.size(); ++l) {
            offset.push_back(hidden);
            hidden += out[l];
            widest = std::max(widest, out[l]);
        }
    }

    std::size_t layers() const { return in.size(); }

    // Member k's outputs `y` on `rows` rows with inputs x (d0, rows); the hidden layers' outputs
    // go to acts (hidden, rows). Each value sums its products in the order of the inputs.
    template <Activation A>
    void forward(std::size_t k, std::size_t rows, const float *x, float *acts, float *y) const {
        const float *a = x;
        const std::size_t last = layers() - 1;
        for (std::size_t l = 0; l < last; ++l) {
            const std::size_t din = in[l], dout = out[l];
            const float *w = weight[l].value + k * din * dout;
            const float *b = bias[l].value + k * dout;
            float *z = acts + offset[l] * rows;
            combine(dout, din, rows, a, w, 1, dout, z);
            for (std::size_t j = 0; j < dout; ++j) {
                float *zj = z + j * rows;
                const float bj = b[j];
                for (std::size_t r = 0; r < rows; ++r) zj[r] = activate(A, zj[r] + bj);
            }
            a = z;
        }
        const float *w = weight[last].value + k * in[last];
        std::fill(y, y + rows, 0.0f);
        for (std::size_t i = 0; i < in[last]; ++i) {
            const float wi = w[i];
            const float *ai = a + i * rows;
            for (std::size_t r = 0; r < rows; ++r) y[r] += ai[r] * wi;
        }
        const float b = bias[last].value[k];
        for (std::size_t r = 0; r < rows; ++r) y[r] = y[r] + b;
    }

    // Values of the working memory `backward` takes for `rows` rows.
    std::size_t work_size(std::size_t rows) const {
        std::size_t largest = 0;
        for (std::size_t l = 0; l < layers(); ++l) largest = std::max(largest, in[l] * out[l]);
        return 2 * widest * rows + largest;
    }

    // Member k's gradients from the gradients `dy` of its outputs on the rows of its last
    // forward pass (inputs x, hidden outputs acts); `work` holds work_size(rows) values.
    template <Activation A>
    void backward(std::size_t k, std::size_t rows, const float *x, const float *acts, const float *dy,
                  float *work) {
        const std::size_t last = layers() - 1;
        float *da = work, *dz = work + widest * rows, *wt = work + 2 * widest * rows;
        {
            const std::size_t din = in[last];
            const float *input = last == 0 ? x : acts + offset[last - 1] * rows;
            float *gw = weight[last].grad.data() + k * din;
            for (std::size_t i = 0; i < din; ++i) gw[i] = dot(input + i * rows, dy, rows);
            bias[last].grad[k] = sum(dy, rows);
            if (last == 0) return;
            const float *w = weight[last].value + k * din;
            for (std::size_t i = 0; i < din; ++i) {
                const float wi = w[i];
                float *dai = da + i * rows;
                for (std::size_t r = 0; r < rows; ++r) dai[r] = dy[r] * wi;
            }
        }
        for (std::size_t l = last; l-- > 0;) {
            const std::size_t din = in[l], dout = out[l];
            const float *output = acts + offset[l] * rows;
            for (std::size_t q = 0; q < dout * rows; ++q) dz[q] = da[q] * slope(A, output[q]);
            const float *input = l == 0 ? x : acts + offset[l - 1] * rows;
            float *gw = weight[l].grad.data() + k * din * dout;
            float *gb = bias[l].grad.data() + k * dout;
            for (std::size_t j = 0; j < dout; ++j) gb[j] = sum(dz + j * rows, rows);
            dots(din, dout, rows, input, dz, gw);
            if (l == 0) break;
            // da[i] = sum over j of dz[j] w[i][j], from the weights laid out (j, i)
            const float *w = weight[l].value + k * din * dout;
            for (std::size_t i = 0; i < din; ++i)
                for (std::size_t j = 0; j < dout; ++j) wt[j * din + i] = w[i * dout + j];
            combine(din, dout, rows, dz, wt, 1, din, da);
        }
    }

    // Adam on member k's slices of every layer.
    void update(std::size_t k, const AdamStep &a) {
        for (std::size_t l = 0; l < layers(); ++l) {
            weight[l].update(k * in[l] * out[l], in[l] * out[l], a);
            bias[l].update(k * out[l], out[l], a);
        }
    }
};

}  // namespace vantor::gaminet
