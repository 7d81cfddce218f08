// One gradient stage of a GAMI-Net fit in the compiled core: the network's forward pass over a
// mini-batch (weighted, switched main effects and interactions plus the output bias), the
// sample-weighted data loss (squared error or logistic on the logit), the clarity penalty that
// moves only the interactions, the backward pass into the parameters the stage trains, and
// torch's Adam on them. The per-step arithmetic is that of the autograd loop in float32 (the
// same products and update, summed in another order), so a stage agrees with it to float32
// rounding. The caller keeps the epoch loop: it draws each epoch's row order from torch's
// generator, records the losses and decides when to stop.
//
// Every member (one subnetwork of a main effect or of a pair) runs its forward and backward
// pass as a task of its own; the members meet only in the sums of the output, which run on the
// calling thread in a fixed order, so the result does not depend on the thread count.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "array_checks.hpp"
#include "bindings.hpp"
#include "gaminet_common.hpp"
#include "parallel.hpp"

#include <nanobind/stl/pair.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

namespace {

namespace gn = vantor::gaminet;
using gn::Activation;

using Floats1 = nb::ndarray<const float, nb::ndim<1>, nb::c_contig, nb::device::cpu>;
using Floats2 = nb::ndarray<const float, nb::ndim<2>, nb::c_contig, nb::device::cpu>;
using Floats3 = nb::ndarray<const float, nb::ndim<3>, nb::c_contig, nb::device::cpu>;
using Longs1 = nb::ndarray<const std::int64_t, nb::ndim<1>, nb::c_contig, nb::device::cpu>;
using Longs2 = nb::ndarray<const std::int64_t, nb::ndim<2>, nb::c_contig, nb::device::cpu>;
using gn::Block;
using gn::Param;
using gn::Tensor;
using gn::dot;
using gn::sum;

enum class Loss { squared_error, logistic };

Loss parse_loss(const std::string &name) {
    if (name == "squared_error") return Loss::squared_error;
    if (name == "logistic") return Loss::logistic;
    throw nb::value_error(("loss must be 'squared_error' or 'logistic', got '" + name + "'").c_str());
}

template <class Array>
std::vector<float> values_of(const Array &array) {
    return std::vector<float>(array.data(), array.data() + array.size());
}

// One set of rows (training or validation) in the members' own inputs, feature by feature: the
// standardised, clipped values of the numerical members (S, n), every pair's encoded row
// (K, d0, n), the category codes (m, n).
struct Rows {
    std::size_t n = 0;
    std::vector<float> main_x, pair_x, y, w;
    std::vector<std::int64_t> codes;
    std::vector<float> main_out;  // (S, n) member outputs, while the main effects are held
};

// Calls fn(task) for every task in [0, n) on `threads` threads, each taking the next task in turn.
template <class Fn>
void run_tasks(std::size_t n, std::size_t threads, Fn fn) {
    vantor::run_parallel(n, threads, fn);
}

class Stage {
public:
    Stage(std::vector<Tensor> main_weights, std::vector<Tensor> main_biases, Longs1 main_columns,
          std::vector<Tensor> class_biases, Floats1 global_biases, Longs1 category_columns, Tensor main_weight,
          Floats1 main_switch, std::vector<Tensor> pair_weights, std::vector<Tensor> pair_biases,
          Longs2 pair_columns, Tensor pair_weight, Floats1 pair_switch, Tensor output_bias,
          const std::string &activation, const std::string &loss, bool train_main, bool train_pairs,
          bool train_bias, bool use_pairs, bool clarity, double reg_clarity, double lr, long threads)
        : main_(main_weights, main_biases, "main_weights"), pairs_(pair_weights, pair_biases, "pair_weights"),
          main_weight_(main_weight), pair_weight_(pair_weight), output_bias_(output_bias),
          main_switch_(values_of(main_switch)), pair_switch_(values_of(pair_switch)),
          global_bias_(values_of(global_biases)), activation_(gn::parse_activation(activation)),
          loss_(parse_loss(loss)), train_main_(train_main), train_pairs_(train_pairs), train_bias_(train_bias),
          use_pairs_(use_pairs), clarity_(clarity), reg_clarity_(static_cast<float>(reg_clarity)),
          lr_(static_cast<float>(lr)), threads_(vantor::thread_count(threads, 1 << 20)) {
        p_ = main_weight_.size;
        vantor::require_size(main_switch.shape(0), p_, "main_switch", "(p,)");
        vantor::require_size(main_columns.shape(0), main_.members, "main_columns", "(numerical members,)");
        vantor::require_size(category_columns.shape(0), class_biases.size(), "category_columns",
                             "(categorical features,)");
        vantor::require_size(global_biases.shape(0), class_biases.size(), "global_biases", "(categorical features,)");
        vantor::require_size(output_bias_.size, 1, "output_bias", "(1,)");
        for (std::size_t k = 0; k < main_.members; ++k) main_columns_.push_back(column(main_columns.data()[k]));
        for (std::size_t k = 0; k < class_biases.size(); ++k) {
            category_columns_.push_back(column(category_columns.data()[k]));
            class_bias_.emplace_back(class_biases[k]);
        }
        K_ = pairs_.members;
        vantor::require_size(pair_weight_.size, K_, "pair_weight", "(pairs,)");
        vantor::require_size(pair_switch.shape(0), K_, "pair_switch", "(pairs,)");
        vantor::require_size(pair_columns.shape(0), K_, "pair_columns", "(pairs, 2)");
        vantor::require_size(pair_columns.shape(1), 2, "pair_columns", "(pairs, 2)");
        for (std::size_t i = 0; i < 2 * K_; ++i) pair_columns_.push_back(column(pair_columns.data()[i]));
        // every feature is a numerical or a categorical member, once
        std::vector<int> seen(p_, 0);
        for (std::size_t j : main_columns_) ++seen[j];
        for (std::size_t j : category_columns_) ++seen[j];
        for (std::size_t j = 0; j < p_; ++j)
            if (seen[j] != 1)
                throw nb::value_error(("feature " + std::to_string(j) + " must belong to exactly one member, it has " +
                                       std::to_string(seen[j])).c_str());
        if (K_ == 0) use_pairs_ = false;
        if (!use_pairs_) train_pairs_ = clarity_ = false;
        // An effect switched off (switch 0) adds exactly zero to the output and takes exactly zero
        // gradients, so Adam leaves its fresh moments and its values as they are: it is skipped.
        for (std::size_t k = 0; k < main_.members; ++k)
            if (main_switch_[main_columns_[k]] != 0.0f) mains_on_.push_back(k);
        for (std::size_t c = 0; c < class_bias_.size(); ++c)
            if (main_switch_[category_columns_[c]] != 0.0f) categories_on_.push_back(c);
        for (std::size_t i = 0; use_pairs_ && i < K_; ++i)
            if (pair_switch_[i] != 0.0f) pairs_on_.push_back(i);
    }

    void set_rows(int which, Floats2 main_x, Longs2 codes, Floats3 pair_x, Floats1 y, Floats1 w) {
        Rows &rows = which == 0 ? train_ : validation_;
        const std::size_t n = y.shape(0);
        vantor::require_size(w.shape(0), n, "w", "(n,)");
        vantor::require_size(main_x.shape(0), main_.members, "main_x", "(numerical members, n)");
        vantor::require_size(main_x.shape(1), n, "main_x", "(numerical members, n)");
        vantor::require_size(codes.shape(0), class_bias_.size(), "codes", "(categorical features, n)");
        vantor::require_size(codes.shape(1), n, "codes", "(categorical features, n)");
        vantor::require_size(pair_x.shape(0), K_, "pair_x", "(pairs, n, d0)");
        vantor::require_size(pair_x.shape(1), n, "pair_x", "(pairs, n, d0)");
        const std::size_t d0 = pair_x.shape(2);
        if (K_ > 0) vantor::require_size(d0, pairs_.d0, "pair_x", "(pairs, n, d0)");
        for (std::size_t c = 0; c < class_bias_.size(); ++c) {
            const std::int64_t n_classes = static_cast<std::int64_t>(class_bias_[c].size);
            for (std::size_t r = 0; r < n; ++r) {
                const std::int64_t code = codes.data()[c * n + r];
                if (code < 0 || code >= n_classes)
                    throw nb::value_error(("codes of categorical feature " + std::to_string(c) + " must lie in [0, " +
                                           std::to_string(n_classes) + "), got " + std::to_string(code)).c_str());
            }
        }
        rows.n = n;
        rows.main_x = values_of(main_x);
        rows.pair_x.resize(K_ * d0 * n);
        for (std::size_t k = 0; k < K_; ++k)
            for (std::size_t r = 0; r < n; ++r)
                for (std::size_t i = 0; i < d0; ++i)
                    rows.pair_x[(k * d0 + i) * n + r] = pair_x.data()[(k * n + r) * d0 + i];
        rows.y = values_of(y);
        rows.w = values_of(w);
        rows.codes.assign(codes.data(), codes.data() + codes.size());
        rows.main_out.clear();
        if (!train_main_) {  // the main effects stay as they are: their outputs are computed once
            nb::gil_scoped_release release;
            std::vector<float> none;
            member_outputs(rows, true, false, rows.main_out, none);
        }
    }

    // Trains on the first n_batches batches of `batch` rows in `order`; returns the sum over the
    // batches of their data loss times their rows, and the rows seen.
    std::pair<double, std::size_t> epoch(Longs1 order, long batch, long n_batches) {
        const std::size_t n = train_.n;
        if (n == 0) throw nb::value_error("set the training rows first");
        vantor::require_size(order.shape(0), n, "order", "(training rows,)");
        if (batch < 1) throw nb::value_error(("batch must be positive, got " + std::to_string(batch)).c_str());
        for (std::size_t r = 0; r < n; ++r)
            if (order.data()[r] < 0 || static_cast<std::size_t>(order.data()[r]) >= n)
                throw nb::value_error("order must hold row positions 0 .. n - 1");
        const std::size_t size = static_cast<std::size_t>(batch);
        double total = 0.0;
        std::size_t seen = 0;
        nb::gil_scoped_release release;
        for (long b = 0; b < n_batches; ++b) {
            const std::size_t start = static_cast<std::size_t>(b) * size;
            if (start >= n) break;
            const std::size_t rows = std::min(size, n - start);
            total += static_cast<double>(step(order.data() + start, rows)) * static_cast<double>(rows);
            seen += rows;
        }
        return {total, seen};
    }

    // The data loss of the current network on a set of rows (0 training, 1 validation): the
    // mean over the rows of the per-row loss times the row's weight.
    float loss(int which) {
        const Rows &rows = which == 0 ? train_ : validation_;
        const std::size_t n = rows.n;
        if (n == 0) throw nb::value_error("set these rows first");
        nb::gil_scoped_release release;
        refresh_coefficients();
        std::vector<float> main_out, pair_out;
        member_outputs(rows, rows.main_out.empty(), use_pairs_, main_out, pair_out);
        const float *mains = rows.main_out.empty() ? main_out.data() : rows.main_out.data();
        double total = 0.0;
        std::vector<float> effects(p_);
        for (std::size_t r = 0; r < n; ++r) {
            const float pred = output(rows, r, mains, pair_out.data(), n, effects.data(), nullptr);
            total += static_cast<double>(row_loss(pred, rows.y[r]) * rows.w[r]);
        }
        return static_cast<float>(total / static_cast<double>(n));
    }

private:
    static constexpr std::size_t chunk_ = 1024;  // rows per pass outside training steps

    std::size_t column(std::int64_t c) const {
        if (c < 0 || static_cast<std::size_t>(c) >= p_)
            throw nb::value_error(("feature columns must lie in [0, " + std::to_string(p_) + "), got " +
                                   std::to_string(c)).c_str());
        return static_cast<std::size_t>(c);
    }

    void forward_member(const Block &block, std::size_t k, std::size_t rows, const float *x, float *acts,
                        float *y) const {
        switch (activation_) {
            case Activation::relu: block.forward<Activation::relu>(k, rows, x, acts, y); break;
            case Activation::sigmoid: block.forward<Activation::sigmoid>(k, rows, x, acts, y); break;
            default: block.forward<Activation::tanh>(k, rows, x, acts, y);
        }
    }

    void backward_member(Block &block, std::size_t k, std::size_t rows, const float *x, const float *acts,
                         const float *dy, float *work) {
        switch (activation_) {
            case Activation::relu: block.backward<Activation::relu>(k, rows, x, acts, dy, work); break;
            case Activation::sigmoid: block.backward<Activation::sigmoid>(k, rows, x, acts, dy, work); break;
            default: block.backward<Activation::tanh>(k, rows, x, acts, dy, work);
        }
    }

    float row_loss(float pred, float y) const {
        if (loss_ == Loss::squared_error) {
            const float e = pred - y;
            return e * e;
        }
        // torch's stable form of the logistic loss on the logit
        const float max_val = std::max(-pred, 0.0f);
        return (1.0f - y) * pred + max_val + std::log(std::exp(-max_val) + std::exp(-pred - max_val));
    }

    float row_slope(float pred, float y) const {
        if (loss_ == Loss::squared_error) return 2.0f * (pred - y);
        return 1.0f / (1.0f + std::exp(-pred)) - y;
    }

    // Member k's inputs on the rows at `index`, feature by feature, into x (d0, rows).
    static void gather(const Rows &data, const Block &block, bool pair, std::size_t k, const std::int64_t *index,
                       std::size_t rows, float *x) {
        const std::size_t n = data.n, d0 = block.d0;
        const float *source = pair ? data.pair_x.data() + k * d0 * n : data.main_x.data() + k * n;
        for (std::size_t i = 0; i < d0; ++i)
            for (std::size_t r = 0; r < rows; ++r) x[i * rows + r] = source[i * n + static_cast<std::size_t>(index[r])];
    }

    // The outputs on all rows of `data` of every main member (with `mains`) into main_out (S, n)
    // and of every pair (with `pairs`) into pair_out (K, n), in passes of chunk_ rows.
    void member_outputs(const Rows &data, bool mains, bool pairs, std::vector<float> &main_out,
                        std::vector<float> &pair_out) const {
        const std::size_t n = data.n, K = pairs ? pairs_on_.size() : 0, S = mains ? mains_on_.size() : 0;
        main_out.resize(mains ? main_.members * n : 0);
        pair_out.resize(pairs ? K_ * n : 0);
        run_tasks(K + S, threads_for(n, K, S), [&](std::size_t task) {
            const bool pair = task < K;
            const std::size_t k = pair ? pairs_on_[task] : mains_on_[task - K];
            const Block &block = pair ? pairs_ : main_;
            float *result = (pair ? pair_out.data() : main_out.data()) + k * n;
            const std::size_t size = std::min(chunk_, n);
            std::vector<float> x(block.d0 * size), acts(block.hidden * size);
            std::vector<std::int64_t> index(size);
            for (std::size_t start = 0; start < n; start += size) {
                const std::size_t rows = std::min(size, n - start);
                for (std::size_t r = 0; r < rows; ++r) index[r] = static_cast<std::int64_t>(start + r);
                gather(data, block, pair, k, index.data(), rows, x.data());
                forward_member(block, k, rows, x.data(), acts.data(), result + start);
            }
        });
    }

    // The raw output of row r (position `row` of `data`) from its members' outputs (member k's
    // at k * stride + r): bias + the sum of the main effects + the sum of the pairs, the
    // network's order. The main effects go to `effects` (p), the pairs' to `pair_effects` (K).
    float output(const Rows &data, std::size_t r, const float *main_out, const float *pair_out, std::size_t stride,
                 float *effects, float *pair_effects, std::size_t row = SIZE_MAX) const {
        if (row == SIZE_MAX) row = r;
        const std::size_t n = data.n;
        for (std::size_t j = 0; j < p_; ++j) effects[j] = 0.0f;
        for (std::size_t k : mains_on_) {
            const std::size_t j = main_columns_[k];
            effects[j] = main_out[k * stride + r] * coef_[j];
        }
        for (std::size_t c : categories_on_) {
            const std::size_t code = static_cast<std::size_t>(data.codes[c * n + row]);
            const std::size_t j = category_columns_[c];
            effects[j] = (class_bias_[c].value[code] + global_bias_[c]) * coef_[j];
        }
        float main_sum = 0.0f;
        for (std::size_t j = 0; j < p_; ++j) main_sum += effects[j];
        float value = output_bias_.value[0] + main_sum;
        if (use_pairs_) {
            float pair_sum = 0.0f;
            for (std::size_t i : pairs_on_) {
                const float q = pair_out[i * stride + r] * pair_coef_[i];
                if (pair_effects != nullptr) pair_effects[i] = q;
                pair_sum += q;
            }
            value = value + pair_sum;
        }
        return value;
    }

    // Threads for a pass of `rows` rows through the pairs and main members given: a pass too
    // small to repay starting a thread runs on the calling one (the result is the same).
    std::size_t threads_for(std::size_t rows, std::size_t pairs, std::size_t mains) const {
        std::size_t size = 0;
        for (std::size_t l = 0; l < pairs_.layers(); ++l) size += pairs * pairs_.in[l] * pairs_.out[l];
        for (std::size_t l = 0; l < main_.layers(); ++l) size += mains * main_.in[l] * main_.out[l];
        return rows * size < (1u << 17) ? 1 : threads_;
    }

    void refresh_coefficients() {
        coef_.resize(p_);
        pair_coef_.resize(K_);
        for (std::size_t j = 0; j < p_; ++j) coef_[j] = main_switch_[j] * main_weight_.value[j];
        for (std::size_t i = 0; i < K_; ++i) pair_coef_[i] = pair_switch_[i] * pair_weight_.value[i];
    }

    void reserve(std::size_t rows) {
        const std::size_t S = main_.members, K = use_pairs_ ? K_ : 0;
        main_in_.resize(S * main_.d0 * rows);
        main_acts_.resize(S * main_.hidden * rows);
        pair_in_.resize(K * pairs_.d0 * rows);
        pair_acts_.resize(K * pairs_.hidden * rows);
        main_out_.resize(S * rows);
        pair_out_.resize(K * rows);
        effects_.resize(rows * p_);
        pair_effects_.resize(rows * K_);
        dpred_.resize(rows);
        dpair_.resize(K * rows);
        dy_.resize((S + K) * rows);
        work_.resize(S + K);
        for (std::size_t t = 0; t < S + K; ++t) work_[t].resize((t < K ? pairs_ : main_).work_size(rows));
    }

    // One optimiser step on the training rows at `index`; returns the batch's data loss.
    float step(const std::int64_t *index, std::size_t rows) {
        const std::size_t K = use_pairs_ ? K_ : 0, n = train_.n;
        const bool held = !train_.main_out.empty();
        reserve(rows);
        refresh_coefficients();
        // forward, pairs first: they cost the most, so the cheap main members fill in behind them
        const std::size_t pairs_on = pairs_on_.size(), mains_on = held ? 0 : mains_on_.size();
        const std::size_t threads = threads_for(rows, pairs_on_.size(), train_main_ || !held ? mains_on_.size() : 0);
        run_tasks(pairs_on + mains_on, threads, [&](std::size_t task) {
            const bool pair = task < pairs_on;
            const std::size_t k = pair ? pairs_on_[task] : mains_on_[task - pairs_on];
            const Block &block = pair ? pairs_ : main_;
            float *x = (pair ? pair_in_.data() : main_in_.data()) + k * block.d0 * rows;
            float *acts = (pair ? pair_acts_.data() : main_acts_.data()) + k * block.hidden * rows;
            gather(train_, block, pair, k, index, rows, x);
            forward_member(block, k, rows, x, acts, (pair ? pair_out_.data() : main_out_.data()) + k * rows);
        });
        if (held)
            for (std::size_t k : mains_on_)
                for (std::size_t r = 0; r < rows; ++r)
                    main_out_[k * rows + r] = train_.main_out[k * n + static_cast<std::size_t>(index[r])];
        const float inv = 1.0f / static_cast<float>(rows);
        double loss_sum = 0.0;
        for (std::size_t r = 0; r < rows; ++r) {
            const std::size_t row = static_cast<std::size_t>(index[r]);
            const float pred = output(train_, r, main_out_.data(), pair_out_.data(), rows, effects_.data() + r * p_,
                                      pair_effects_.data() + r * K_, row);
            const float y = train_.y[row], w = train_.w[row];
            loss_sum += static_cast<double>(row_loss(pred, y) * w);
            dpred_[r] = row_slope(pred, y) * (inv * w);
        }
        const float loss = static_cast<float>(loss_sum / static_cast<double>(rows));
        // the output of pair i moves by the data loss and, with clarity, by the penalty
        // sum over its two features k of |mean(m_k q_i w)|, whose main effects m_k are constants
        for (std::size_t i : pairs_on_) {
            float *d = dpair_.data() + i * rows;
            std::copy(dpred_.begin(), dpred_.begin() + static_cast<std::ptrdiff_t>(rows), d);
            if (!clarity_) continue;
            for (std::size_t side = 0; side < 2; ++side) {
                const std::size_t j = pair_columns_[2 * i + side];
                double mean = 0.0;
                for (std::size_t r = 0; r < rows; ++r) {
                    const float w = train_.w[static_cast<std::size_t>(index[r])];
                    mean += static_cast<double>(effects_[r * p_ + j] * pair_effects_[r * K_ + i] * w);
                }
                const float sign = mean > 0.0 ? 1.0f : (mean < 0.0 ? -1.0f : 0.0f);
                const float scale = reg_clarity_ * sign * inv;
                for (std::size_t r = 0; r < rows; ++r) {
                    const float w = train_.w[static_cast<std::size_t>(index[r])];
                    d[r] += scale * (effects_[r * p_ + j] * w);
                }
            }
        }
        ++step_;
        const gn::AdamStep adam(step_, lr_);
        const std::size_t pair_tasks = train_pairs_ ? pairs_on_.size() : 0;
        const std::size_t main_tasks = train_main_ ? mains_on_.size() : 0;
        run_tasks(pair_tasks + main_tasks, threads, [&](std::size_t task) {
            const bool pair = task < pair_tasks;
            const std::size_t k = pair ? pairs_on_[task] : mains_on_[task - pair_tasks];
            Block &block = pair ? pairs_ : main_;
            const float *upstream = pair ? dpair_.data() + k * rows : dpred_.data();
            const float *h = (pair ? pair_out_.data() : main_out_.data()) + k * rows;
            const std::size_t j = pair ? k : main_columns_[k];
            const float c = pair ? pair_coef_[k] : coef_[j];
            float *dy = dy_.data() + (pair ? k : K + k) * rows;
            for (std::size_t r = 0; r < rows; ++r) dy[r] = upstream[r] * c;
            const float coef_grad = dot(upstream, h, rows);
            float *work = work_[pair ? k : K + k].data();
            const float *x = (pair ? pair_in_.data() : main_in_.data()) + k * block.d0 * rows;
            const float *acts = (pair ? pair_acts_.data() : main_acts_.data()) + k * block.hidden * rows;
            backward_member(block, k, rows, x, acts, dy, work);
            block.update(k, adam);
            Param &scale = pair ? pair_weight_ : main_weight_;
            scale.grad[j] = coef_grad * (pair ? pair_switch_[k] : main_switch_[j]);
            scale.update(j, 1, adam);
        });
        if (train_main_) {
            for (std::size_t c : categories_on_) {
                Param &table = class_bias_[c];
                const std::size_t j = category_columns_[c];
                std::fill(table.grad.begin(), table.grad.end(), 0.0f);
                double coef_grad = 0.0;
                for (std::size_t r = 0; r < rows; ++r) {
                    const std::size_t row = static_cast<std::size_t>(index[r]);
                    const std::size_t code = static_cast<std::size_t>(train_.codes[c * n + row]);
                    table.grad[code] += dpred_[r] * coef_[j];
                    coef_grad += static_cast<double>(dpred_[r] * (table.value[code] + global_bias_[c]));
                }
                table.update(0, table.size, adam);
                main_weight_.grad[j] = static_cast<float>(coef_grad) * main_switch_[j];
                main_weight_.update(j, 1, adam);
            }
        }
        if (train_bias_) {
            output_bias_.grad[0] = sum(dpred_.data(), rows);
            output_bias_.update(0, 1, adam);
        }
        return loss;
    }

    Block main_, pairs_;
    Param main_weight_, pair_weight_, output_bias_;
    std::vector<Param> class_bias_;
    std::vector<float> main_switch_, pair_switch_, global_bias_, coef_, pair_coef_;
    std::vector<std::size_t> main_columns_, category_columns_, pair_columns_;
    std::vector<std::size_t> mains_on_, categories_on_, pairs_on_;  // the effects switched on
    std::size_t p_ = 0, K_ = 0;
    Activation activation_;
    Loss loss_;
    bool train_main_, train_pairs_, train_bias_, use_pairs_, clarity_;
    float reg_clarity_, lr_;
    std::size_t threads_;
    long step_ = 0;
    Rows train_, validation_;
    std::vector<float> main_in_, main_acts_, pair_in_, pair_acts_, main_out_, pair_out_, effects_, pair_effects_;
    std::vector<float> dpred_, dpair_, dy_;
    std::vector<std::vector<float>> work_;  // each member's working memory of the backward pass
};

}  // namespace

void bind_gaminet_stage(nb::module_ &m) {
    nb::class_<Stage>(m, "GaminetStage",
                      "One gradient stage of a GAMI-Net: forward, loss, clarity penalty, backward and Adam.\n\n"
                      "Trains the network's own float32 tensors in place (C-contiguous, never copied): the\n"
                      "numerical main-effect block's layers (members, d_in, d_out) and biases (members, d_out),\n"
                      "the categorical features' class biases (classes of each), the main-effect weights (p\n"
                      "values), the pair block's layers and biases, the pair weights (one per pair) and the\n"
                      "output bias (one value). Held as given: each numerical member's feature column, the\n"
                      "categorical features' global biases and columns, the switches, each pair's two columns\n"
                      "(pairs, 2). The flags say which tensors Adam trains (learning rate lr), whether the pairs\n"
                      "enter the output and whether the clarity penalty (weight reg_clarity) moves them; loss is\n"
                      "'squared_error' or 'logistic' (on the logit). threads <= 0 takes the package's setting.")
        .def(nb::init<std::vector<Tensor>, std::vector<Tensor>, Longs1, std::vector<Tensor>, Floats1, Longs1, Tensor,
                      Floats1, std::vector<Tensor>, std::vector<Tensor>, Longs2, Tensor, Floats1, Tensor,
                      const std::string &, const std::string &, bool, bool, bool, bool, bool, double, double, long>(),
             nb::arg("main_weights").noconvert(), nb::arg("main_biases").noconvert(), nb::arg("main_columns"),
             nb::arg("class_biases").noconvert(), nb::arg("global_biases"), nb::arg("category_columns"),
             nb::arg("main_weight").noconvert(), nb::arg("main_switch"), nb::arg("pair_weights").noconvert(),
             nb::arg("pair_biases").noconvert(), nb::arg("pair_columns"), nb::arg("pair_weight").noconvert(),
             nb::arg("pair_switch"), nb::arg("output_bias").noconvert(), nb::arg("activation"), nb::arg("loss"),
             nb::arg("train_main"), nb::arg("train_pairs"), nb::arg("train_bias"), nb::arg("use_pairs"),
             nb::arg("clarity"), nb::arg("reg_clarity"), nb::arg("lr"), nb::arg("threads"))
        .def("set_rows", &Stage::set_rows, nb::arg("which"), nb::arg("main_x"), nb::arg("codes"), nb::arg("pair_x"),
             nb::arg("y"), nb::arg("w"),
             "Rows 0 (training) or 1 (validation): main_x (numerical members, n) standardised values,\n"
             "codes (categorical features, n), pair_x (pairs, n, d0) encoded pair rows, y and w (n,).")
        .def("epoch", &Stage::epoch, nb::arg("order"), nb::arg("batch"), nb::arg("n_batches"),
             "Steps on the first n_batches batches of `batch` training rows taken in `order`; returns\n"
             "(sum of batch loss times batch rows, rows seen).")
        .def("loss", &Stage::loss, nb::arg("which"), "Mean weighted data loss of rows 0 or 1.");
}
