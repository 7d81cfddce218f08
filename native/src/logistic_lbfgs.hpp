// Unpenalised binary logistic regression fitted the way scikit-learn's LogisticRegression does
// with its default solver: the weighted mean half-binomial loss minimised from zero by L-BFGS-B
// without bounds (memory 10, Moré-Thuente line search with sufficient-decrease 1e-3, curvature
// 0.9, interval 0.1), stopping on the sup-norm of the gradient, on a relative decrease of the
// loss below 64 machine epsilons, after `max_iter` iterations, or when the line search fails
// twice. The quasi-Newton step is the two-loop recursion over the stored pairs, which equals
// L-BFGS-B's compact form when no bound is active; the step length rules, the update skip and
// the restarts follow L-BFGS-B, so the iterates agree with SciPy's to rounding.
#pragma once

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstddef>
#include <memory>
#include <utility>
#include <vector>

namespace vantor {

struct LogisticFitOptions {
    long max_iter = 100;
    double pgtol = 1e-4;
    long max_ls = 50;
    std::size_t memory = 10;
    double factr = 64.0;
};

// The kernel of the objective below, built for AVX2 as well where the processor has it
// (logistic_objective.cpp).
namespace logistic_kernels {

// For the rows i of the column-major table `columns` (n x p), raw_i = sum_j columns[j n + i]
// coef[j] (in the order of the columns) + coef[p]: returns sum_i w[i] loss_i of the
// half-binomial loss log(1 + exp(raw)) - y raw (four interleaved partial sums) and writes the
// gradient of the mean loss, grad[j] = sum_i columns[j n + i] s_i (four interleaved partial sums
// each) and grad[p] = sum_i s_i (in row order), s_i = w[i] (expit(raw_i) - y[i]) / weight_sum.
// `sums` is room for 4 p doubles. Given `rows`, the row-major n x p table that `columns` copies,
// each block of rows is copied into `columns` (see column_major) just before it is evaluated, so
// that the copy and this evaluation read the rows once.
double objective(double *columns, const double *y, const double *w, std::size_t n, std::size_t p,
                 const double *coef, double weight_sum, double *grad, double *sums, const double *rows = nullptr);

// columns[j n + i] = x[i p + j] for the rows [begin, end): the column-major copy of the
// row-major n x p table x.
void column_major(const double *x, std::size_t n, std::size_t p, double *columns, std::size_t begin,
                  std::size_t end);

}  // namespace logistic_kernels

// The weighted mean half-binomial loss of the rows [0, n) of x (row-major, n x p, targets 0/1)
// and its gradient in (coef[0..p), intercept = coef[p]), plus l2 / 2 times the squared norm of
// coef[0..p) when an L2 strength is given (scikit-learn's 1 / (C sum w)).
class LogisticObjective {
  public:
    LogisticObjective(const double *x, const double *y, const double *w, std::size_t n, std::size_t p,
                      double l2 = 0.0)
        : y_(y), w_(w), n_(n), p_(p), l2_(l2), columns_(new double[n * p > 0 ? n * p : 1]), sums_(4 * p),
          zero_grad_(p + 1) {
        for (std::size_t i = 0; i < n; ++i) weight_sum_ += w[i];
        // A column-major copy lets the rows' linear parts accumulate side by side, each in the
        // order of the columns. It is made as the loss is evaluated at zero, where every fit
        // starts, and that evaluation is kept for the calls there.
        const std::vector<double> zero(p + 1, 0.0);
        zero_loss_ = logistic_kernels::objective(columns_.get(), y, w, n, p, zero.data(), weight_sum_,
                                                 zero_grad_.data(), sums_.data(), x);
    }

    std::size_t size() const { return p_ + 1; }
    double weight_sum() const { return weight_sum_; }

    double operator()(const double *coef, double *grad) {
        // At zero (either sign) every row's linear part is +0 or NaN whatever the sign, so the
        // kept evaluation is this one.
        double loss;
        if (std::all_of(coef, coef + p_ + 1, [](double c) { return c == 0.0; })) {
            loss = zero_loss_;
            std::copy(zero_grad_.begin(), zero_grad_.end(), grad);
        } else {
            loss = logistic_kernels::objective(columns_.get(), y_, w_, n_, p_, coef, weight_sum_, grad, sums_.data());
        }
        double mean = loss / weight_sum_;
        if (l2_ > 0.0) {
            double norm = 0.0;
            for (std::size_t j = 0; j < p_; ++j) norm += coef[j] * coef[j];
            mean += 0.5 * l2_ * norm;
            for (std::size_t j = 0; j < p_; ++j) grad[j] += l2_ * coef[j];
        }
        return mean;
    }

  private:
    const double *y_, *w_;
    std::size_t n_, p_;
    double l2_;
    std::unique_ptr<double[]> columns_;  // every entry written by the copy: not set to zero first
    std::vector<double> sums_;
    double weight_sum_ = 0.0;
    std::vector<double> zero_grad_;  // the loss's value and gradient at zero
    double zero_loss_ = 0.0;
};

namespace detail {

inline double dot(const std::vector<double> &a, const std::vector<double> &b) {
    double s = 0.0;
    for (std::size_t i = 0; i < a.size(); ++i) s += a[i] * b[i];
    return s;
}

inline double sup_norm(const std::vector<double> &a) {
    double s = 0.0;
    for (const double v : a) s = std::max(s, std::abs(v));
    return s;
}

// The safeguarded cubic/quadratic step of the Moré-Thuente line search (MINPACK-2's dcstep).
inline void line_step(double &stx, double &fx, double &dx, double &sty, double &fy, double &dy, double &stp,
                      double fp, double dp, bool &brackt, double stpmin, double stpmax) {
    const double sgnd = dp * (dx / std::abs(dx));
    double stpf;
    if (fp > fx) {
        const double theta = 3.0 * (fx - fp) / (stp - stx) + dx + dp;
        const double s = std::max({std::abs(theta), std::abs(dx), std::abs(dp)});
        double gamma = s * std::sqrt((theta / s) * (theta / s) - (dx / s) * (dp / s));
        if (stp < stx) gamma = -gamma;
        const double p = (gamma - dx) + theta;
        const double q = ((gamma - dx) + gamma) + dp;
        const double r = p / q;
        const double stpc = stx + r * (stp - stx);
        const double stpq = stx + ((dx / ((fx - fp) / (stp - stx) + dx)) / 2.0) * (stp - stx);
        stpf = std::abs(stpc - stx) < std::abs(stpq - stx) ? stpc : stpc + (stpq - stpc) / 2.0;
        brackt = true;
    } else if (sgnd < 0.0) {
        const double theta = 3.0 * (fx - fp) / (stp - stx) + dx + dp;
        const double s = std::max({std::abs(theta), std::abs(dx), std::abs(dp)});
        double gamma = s * std::sqrt((theta / s) * (theta / s) - (dx / s) * (dp / s));
        if (stp > stx) gamma = -gamma;
        const double p = (gamma - dp) + theta;
        const double q = ((gamma - dp) + gamma) + dx;
        const double r = p / q;
        const double stpc = stp + r * (stx - stp);
        const double stpq = stp + (dp / (dp - dx)) * (stx - stp);
        stpf = std::abs(stpc - stp) > std::abs(stpq - stp) ? stpc : stpq;
        brackt = true;
    } else if (std::abs(dp) < std::abs(dx)) {
        const double theta = 3.0 * (fx - fp) / (stp - stx) + dx + dp;
        const double s = std::max({std::abs(theta), std::abs(dx), std::abs(dp)});
        double gamma = s * std::sqrt(std::max(0.0, (theta / s) * (theta / s) - (dx / s) * (dp / s)));
        if (stp > stx) gamma = -gamma;
        const double p = (gamma - dp) + theta;
        const double q = (gamma + (dx - dp)) + gamma;
        const double r = p / q;
        double stpc;
        if (r < 0.0 && gamma != 0.0) {
            stpc = stp + r * (stx - stp);
        } else if (stp > stx) {
            stpc = stpmax;
        } else {
            stpc = stpmin;
        }
        const double stpq = stp + (dp / (dp - dx)) * (stx - stp);
        if (brackt) {
            stpf = std::abs(stpc - stp) < std::abs(stpq - stp) ? stpc : stpq;
            if (stp > stx) {
                stpf = std::min(stp + 0.66 * (sty - stp), stpf);
            } else {
                stpf = std::max(stp + 0.66 * (sty - stp), stpf);
            }
        } else {
            stpf = std::abs(stpc - stp) > std::abs(stpq - stp) ? stpc : stpq;
            stpf = std::min(stpmax, stpf);
            stpf = std::max(stpmin, stpf);
        }
    } else {
        if (brackt) {
            const double theta = 3.0 * (fp - fy) / (sty - stp) + dy + dp;
            const double s = std::max({std::abs(theta), std::abs(dy), std::abs(dp)});
            double gamma = s * std::sqrt((theta / s) * (theta / s) - (dy / s) * (dp / s));
            if (stp > sty) gamma = -gamma;
            const double p = (gamma - dp) + theta;
            const double q = ((gamma - dp) + gamma) + dy;
            const double r = p / q;
            stpf = stp + r * (sty - stp);
        } else if (stp > stx) {
            stpf = stpmax;
        } else {
            stpf = stpmin;
        }
    }
    if (fp > fx) {
        sty = stp;
        fy = fp;
        dy = dp;
    } else {
        if (sgnd < 0.0) {
            sty = stx;
            fy = fx;
            dy = dx;
        }
        stx = stp;
        fx = fp;
        dx = dp;
    }
    stp = stpf;
}

// Moré-Thuente search for a step meeting the strong Wolfe conditions (MINPACK-2's dcsrch).
class LineSearch {
  public:
    enum class Task { Evaluate, Done };

    LineSearch(double f, double g, double stp, double stpmax)
        : stpmax_(stpmax), finit_(f), ginit_(g), gtest_(kFtol * g), width_(stpmax - kStpmin),
          width1_(width_ / 0.5), fx_(f), gx_(g), fy_(f), gy_(g), stmax_(stp + kXtrapu * stp) {}

    // f and g at the step `stp` last asked for; sets the next step to evaluate, if any.
    Task step(double f, double g, double &stp) {
        const double ftest = finit_ + stp * gtest_;
        if (stage_ == 1 && f <= ftest && g >= 0.0) stage_ = 2;
        if (brackt_ && (stp <= stmin_ || stp >= stmax_)) return Task::Done;
        if (brackt_ && stmax_ - stmin_ <= kXtol * stmax_) return Task::Done;
        if (stp == stpmax_ && f <= ftest && g <= gtest_) return Task::Done;
        if (stp == kStpmin && (f > ftest || g >= gtest_)) return Task::Done;
        if (f <= ftest && std::abs(g) <= kGtol * (-ginit_)) return Task::Done;
        if (stage_ == 1 && f <= fx_ && f > ftest) {
            double fm = f - stp * gtest_, fxm = fx_ - stx_ * gtest_, fym = fy_ - sty_ * gtest_;
            double gm = g - gtest_, gxm = gx_ - gtest_, gym = gy_ - gtest_;
            line_step(stx_, fxm, gxm, sty_, fym, gym, stp, fm, gm, brackt_, stmin_, stmax_);
            fx_ = fxm + stx_ * gtest_;
            fy_ = fym + sty_ * gtest_;
            gx_ = gxm + gtest_;
            gy_ = gym + gtest_;
        } else {
            line_step(stx_, fx_, gx_, sty_, fy_, gy_, stp, f, g, brackt_, stmin_, stmax_);
        }
        if (brackt_) {
            if (std::abs(sty_ - stx_) >= 0.66 * width1_) stp = stx_ + 0.5 * (sty_ - stx_);
            width1_ = width_;
            width_ = std::abs(sty_ - stx_);
            stmin_ = std::min(stx_, sty_);
            stmax_ = std::max(stx_, sty_);
        } else {
            stmin_ = stp + kXtrapl * (stp - stx_);
            stmax_ = stp + kXtrapu * (stp - stx_);
        }
        stp = std::max(stp, kStpmin);
        stp = std::min(stp, stpmax_);
        if ((brackt_ && (stp <= stmin_ || stp >= stmax_)) || (brackt_ && stmax_ - stmin_ <= kXtol * stmax_))
            stp = stx_;
        return Task::Evaluate;
    }

  private:
    static constexpr double kFtol = 1e-3, kGtol = 0.9, kXtol = 0.1, kStpmin = 0.0;
    static constexpr double kXtrapl = 1.1, kXtrapu = 4.0;
    double stpmax_, finit_, ginit_, gtest_, width_, width1_;
    double stx_ = 0.0, fx_, gx_, sty_ = 0.0, fy_, gy_, stmin_ = 0.0, stmax_;
    bool brackt_ = false;
    int stage_ = 1;
};

}  // namespace detail

namespace detail {

// Two dot products side by side, each summed in the order of its elements: two independent
// chains of additions, where one product alone waits on every addition in turn.
inline void dot_pair(const std::vector<double> &a1, const std::vector<double> &b1, const std::vector<double> &a2,
                     const std::vector<double> &b2, double &s1, double &s2) {
    double u = 0.0, v = 0.0;
    for (std::size_t i = 0; i < a1.size(); ++i) {
        u += a1[i] * b1[i];
        v += a2[i] * b2[i];
    }
    s1 = u;
    s2 = v;
}

// L-BFGS from coef = 0, one iteration at a time: `direction()` then `advance()` until `done`.
// The search direction of two fits can be computed together (`directions`), which changes no
// operation of either.
template <class Objective>
class Lbfgs {
    Objective &objective_;
    const LogisticFitOptions &options_;
    std::size_t d_, m_;

  public:
    std::vector<double> x;  // the iterate
    long iter = 0;          // iterations completed
    bool done = false;

  private:
    std::vector<double> g_, t_, r_, dir_, z_, q_;
    std::vector<std::vector<double>> S_, Y_;
    std::vector<double> rho_, alpha_;
    std::size_t col_ = 0, head_ = 0;  // stored pairs; slot of the oldest
    double theta_ = 1.0, f_ = 0.0;

  public:
    Lbfgs(Objective &objective, const LogisticFitOptions &options)
        : objective_(objective), options_(options), d_(objective.size()), m_(options.memory), x(d_, 0.0),
          g_(d_), t_(d_), r_(d_), dir_(d_), z_(d_), q_(d_), S_(m_, std::vector<double>(d_)),
          Y_(m_, std::vector<double>(d_)), rho_(m_), alpha_(m_) {
        f_ = objective_(x.data(), g_.data());
        done = sup_norm(g_) <= options_.pgtol;
    }

    // The search direction: from the Cauchy point without memory, the quasi-Newton step (the
    // two-loop recursion over the stored pairs) with it.
    void direction() {
        if (col_ == 0) {
            cauchy();
            return;
        }
        start_recursion();
        for (std::size_t k = col_; k-- > 0;) first_step(k, dot(S_[slot(k)], q_));
        scale();
        for (std::size_t k = 0; k < col_; ++k) second_step(k, dot(Y_[slot(k)], q_));
        finish();
    }

    // The directions of two fits; each fit's operations are those of `direction()`.
    static void directions(Lbfgs &a, Lbfgs &b) {
        if (a.col_ == 0 || b.col_ == 0) {
            a.direction();
            b.direction();
            return;
        }
        a.start_recursion();
        b.start_recursion();
        for (std::size_t i = 0; i < std::max(a.col_, b.col_); ++i) {
            if (i < a.col_ && i < b.col_) {
                const std::size_t ka = a.col_ - 1 - i, kb = b.col_ - 1 - i;
                double sa, sb;
                dot_pair(a.S_[a.slot(ka)], a.q_, b.S_[b.slot(kb)], b.q_, sa, sb);
                a.first_step(ka, sa);
                b.first_step(kb, sb);
            } else if (i < a.col_) {
                const std::size_t k = a.col_ - 1 - i;
                a.first_step(k, dot(a.S_[a.slot(k)], a.q_));
            } else {
                const std::size_t k = b.col_ - 1 - i;
                b.first_step(k, dot(b.S_[b.slot(k)], b.q_));
            }
        }
        a.scale();
        b.scale();
        for (std::size_t k = 0; k < std::max(a.col_, b.col_); ++k) {
            if (k < a.col_ && k < b.col_) {
                double sa, sb;
                dot_pair(a.Y_[a.slot(k)], a.q_, b.Y_[b.slot(k)], b.q_, sa, sb);
                a.second_step(k, sa);
                b.second_step(k, sb);
            } else if (k < a.col_) {
                a.second_step(k, dot(a.Y_[a.slot(k)], a.q_));
            } else {
                b.second_step(k, dot(b.Y_[b.slot(k)], b.q_));
            }
        }
        a.finish();
        b.finish();
    }

    // The line search along the direction, then the stopping tests and the memory's update.
    void advance() {
        const double big = 1e10;
        double stp = 1.0;
        if (iter == 0) stp = std::min(1.0 / std::sqrt(dot(dir_, dir_)), big);
        t_ = x;
        r_ = g_;
        const double fold = f_;
        const double gdold = dot(g_, dir_);
        double gd = gdold;
        bool failed = gdold >= 0.0;
        if (!failed) {
            LineSearch search(fold, gdold, stp, big);
            for (long evaluations = 0;; ++evaluations) {
                if (evaluations >= options_.max_ls) {
                    failed = true;
                    break;
                }
                if (stp == 1.0) {
                    x = z_;
                } else {
                    for (std::size_t i = 0; i < d_; ++i) x[i] = stp * dir_[i] + t_[i];
                }
                f_ = objective_(x.data(), g_.data());
                gd = dot(g_, dir_);
                if (search.step(f_, gd, stp) == LineSearch::Task::Done) break;
            }
        }
        if (failed) {
            // Back to the last iterate; a second failure in a row (no memory left) ends the fit.
            x = t_;
            g_ = r_;
            f_ = fold;
            if (col_ == 0) {
                done = true;
                return;
            }
            col_ = 0;
            head_ = 0;
            theta_ = 1.0;
            return;
        }

        const double eps = DBL_EPSILON;
        ++iter;
        if (iter >= options_.max_iter || sup_norm(g_) <= options_.pgtol ||
            fold - f_ <= eps * options_.factr * std::max({std::abs(fold), std::abs(f_), 1.0})) {
            done = true;
            return;
        }
        for (std::size_t i = 0; i < d_; ++i) r_[i] = g_[i] - r_[i];
        const double rr = dot(r_, r_);
        double dr, ddum;
        if (stp == 1.0) {
            dr = gd - gdold;
            ddum = -gdold;
        } else {
            dr = (gd - gdold) * stp;
            for (std::size_t i = 0; i < d_; ++i) dir_[i] *= stp;
            ddum = -gdold * stp;
        }
        if (dr <= eps * ddum) return;  // too little curvature: keep the memory as it is
        std::size_t s;
        if (col_ < m_) {
            s = (head_ + col_) % m_;
            ++col_;
        } else {
            s = head_;
            head_ = (head_ + 1) % m_;
        }
        S_[s] = dir_;
        Y_[s] = r_;
        rho_[s] = 1.0 / dr;
        theta_ = rr / dr;
    }

  private:
    std::size_t slot(std::size_t k) const { return (head_ + k) % m_; }

    void cauchy() {
        double f1 = 0.0;
        for (std::size_t i = 0; i < d_; ++i) f1 -= g_[i] * g_[i];
        const double f2 = -theta_ * f1;
        const double tsum = std::max(0.0, -f1 / f2);
        for (std::size_t i = 0; i < d_; ++i) z_[i] = x[i] + tsum * (-g_[i]);
        for (std::size_t i = 0; i < d_; ++i) dir_[i] = z_[i] - x[i];
    }

    void start_recursion() {
        for (std::size_t i = 0; i < d_; ++i) q_[i] = -g_[i];
    }

    void first_step(std::size_t k, double product) {
        const std::size_t s = slot(k);
        const double a = alpha_[s] = rho_[s] * product;
        const double *y = Y_[s].data();
        double *q = q_.data();
        for (std::size_t i = 0; i < d_; ++i) q[i] -= a * y[i];
    }

    void scale() {
        for (std::size_t i = 0; i < d_; ++i) q_[i] /= theta_;
    }

    void second_step(std::size_t k, double product) {
        const std::size_t s = slot(k);
        const double step = alpha_[s] - rho_[s] * product;
        const double *sv = S_[s].data();
        double *q = q_.data();
        for (std::size_t i = 0; i < d_; ++i) q[i] += sv[i] * step;
    }

    void finish() {
        for (std::size_t i = 0; i < d_; ++i) z_[i] = x[i] + q_[i];
        for (std::size_t i = 0; i < d_; ++i) dir_[i] = z_[i] - x[i];
    }

};

}  // namespace detail

// Minimises `objective` from coef = 0; returns the final iterate (size p + 1, intercept last)
// and, through `iterations` when given, the iterations completed.
template <class Objective>
std::vector<double> fit_lbfgs(Objective &objective, const LogisticFitOptions &options, long *iterations = nullptr) {
    detail::Lbfgs<Objective> fit(objective, options);
    while (!fit.done) {
        fit.direction();
        fit.advance();
    }
    if (iterations != nullptr) *iterations = fit.iter;
    return fit.x;
}

// Two fits of `fit_lbfgs` at once on one thread, their search directions computed side by side
// (the quasi-Newton recursion is a chain of dot products, each waiting on the last); each result
// is the one `fit_lbfgs` gives.
template <class Objective>
std::pair<std::vector<double>, std::vector<double>> fit_lbfgs_pair(Objective &first, Objective &second,
                                                                   const LogisticFitOptions &options) {
    detail::Lbfgs<Objective> a(first, options), b(second, options);
    while (!a.done || !b.done) {
        if (!a.done && !b.done) {
            detail::Lbfgs<Objective>::directions(a, b);
        } else {
            (a.done ? b : a).direction();
        }
        if (!a.done) a.advance();
        if (!b.done) b.advance();
    }
    return {std::move(a.x), std::move(b.x)};
}

}  // namespace vantor
