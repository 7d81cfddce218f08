// Gradient passes of the spectral kernel machine's marginal likelihood over its n x n kernel.
//
// The training step differentiates the likelihood through an n x n kernel per bank; done as
// tensor expressions, each of the dozen elementwise steps reads and writes a whole n x n
// matrix. These kernels do each pass in one sweep: the symmetric likelihood gradient from the
// factor's inverse, and per bank the matrix that turns that gradient into embedding
// gradients, with its row sums and the sums behind the bank's weight and bandwidth gradients.
// Each element is computed by the same expression, in the same order, as the tensor code it
// replaces; only the order of the sums differs.
#include "bindings.hpp"
#include "parallel.hpp"

#include <nanobind/ndarray.h>

#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace {

using Matrix = nb::ndarray<const double, nb::ndim<2>, nb::c_contig, nb::device::cpu>;
using WMatrix = nb::ndarray<double, nb::ndim<2>, nb::c_contig, nb::device::cpu>;
using Out = nb::ndarray<nb::numpy, double>;

constexpr int64_t kTile = 64;

void check_square(const Matrix &a, int64_t n, const char *name) {
    if (static_cast<int64_t>(a.shape(0)) != n || static_cast<int64_t>(a.shape(1)) != n)
        throw std::invalid_argument(std::string(name) + " must be an (n, n) matrix like G");
}

// Upper-triangle tile pairs (I, J), J >= I, of an n x n matrix in kTile x kTile tiles, in
// row-major order of I then J: the work items of the symmetric sweeps below.
struct TilePairs {
    int64_t n, tiles;
    std::vector<std::pair<int64_t, int64_t>> pairs;
    explicit TilePairs(int64_t n_) : n(n_), tiles((n_ + kTile - 1) / kTile) {
        for (int64_t I = 0; I < tiles; ++I)
            for (int64_t J = I; J < tiles; ++J) pairs.emplace_back(I, J);
    }
    int64_t lo(int64_t t) const { return t * kTile; }
    int64_t hi(int64_t t) const { return std::min(n, (t + 1) * kTile); }
};

// Runs body(p) for every tile pair p over the shared static thread split. Every pair writes
// its own outputs, so results do not depend on the thread count.
template <typename F>
void run_pairs(const TilePairs &tp, int n_threads, F body) {
    const auto count = tp.pairs.size();
    vantor::parallel_for(count, vantor::thread_count(n_threads, count),
                         [&](std::size_t lo, std::size_t hi, std::size_t) {
                             for (std::size_t p = lo; p < hi; ++p) body(p);
                         });
}

// The likelihood's gradient with respect to the kernel, (C * Kr^-1 - al al^T) * scale, as a
// full symmetric matrix written over `inv`, which holds Kr^-1 in its upper triangle on entry
// (the lower-triangle result of LAPACK's potri, seen transposed); al is (n, C).
void nlml_grad(WMatrix inv, Matrix al, double C, double scale, int n_threads) {
    const int64_t n = static_cast<int64_t>(inv.shape(0));
    if (static_cast<int64_t>(inv.shape(1)) != n)
        throw std::invalid_argument("inv must be a square matrix");
    if (static_cast<int64_t>(al.shape(0)) != n)
        throw std::invalid_argument("al must have one row per kernel row");
    const int64_t nc = static_cast<int64_t>(al.shape(1));
    double *U = inv.data();
    const double *A = al.data();
    nb::gil_scoped_release release;
    const TilePairs tp(n);
    run_pairs(tp, n_threads, [&](std::size_t p) {
        const auto [I, J] = tp.pairs[p];
        const int64_t i0 = tp.lo(I), i1 = tp.hi(I), j0 = tp.lo(J), j1 = tp.hi(J);
        for (int64_t i = i0; i < i1; ++i) {
            const double *ai = A + i * nc;
            // The diagonal tile is read in its upper half only; its lower half is written
            // below, after the row that reads it.
            for (int64_t j = (I == J ? i : j0); j < j1; ++j) {
                const double *aj = A + j * nc;
                double outer = ai[0] * aj[0];
                for (int64_t c = 1; c < nc; ++c) outer += ai[c] * aj[c];
                const double g = (C * U[i * n + j] - outer) * scale;
                U[i * n + j] = g;
                U[j * n + i] = g;
            }
        }
    });
}

// dL/d(dist) / dist of one pair: G k / dist * c for the Laplace form and G k * c for the
// Gaussian one, zero for pairs that coincide within rounding.
template <bool Squared>
inline double pair_term(double gk, double d, double c, double thr) {
    if (Squared) return d <= thr ? 0.0 : gk * c;
    const double m = gk / (d <= thr ? 1.0 : d) * c;
    return d <= thr ? 0.0 : m;
}

// The sweep of `bank_grad` for one form of the kernel.
template <bool Squared>
void bank_sweep(const double *G, const double *K, const double *Dm, double c, double thr,
                int64_t n, double *S, double *R, double &total_gk, double &total_gkd,
                int n_threads) {
    const TilePairs tp(n);
    const std::size_t np = tp.pairs.size();
    // Per pair: the row sums of S over the pair's tile and, for I < J, of its mirror; and
    // the pair's share of sum(G k) and sum(G k D).
    std::vector<double> row_part(np * kTile), col_part(np * kTile), part_gk(np), part_gkd(np);
    run_pairs(tp, n_threads, [&](std::size_t p) {
        const auto [I, J] = tp.pairs[p];
        const int64_t i0 = tp.lo(I), i1 = tp.hi(I), j0 = tp.lo(J), j1 = tp.hi(J);
        // mt[(i - i0) * kTile + (j - j0)] = M[j][i], the mirrored tile in this tile's layout.
        std::vector<double> mt(static_cast<std::size_t>(kTile * kTile));
        double sgk = 0.0, sgkd = 0.0;
        for (int64_t j = j0; j < j1; ++j) {
            const int64_t o = j * n;
            for (int64_t i = i0; i < i1; ++i) {
                const double gk = G[o + i] * K[o + i], d = Dm[o + i];
                mt[(i - i0) * kTile + (j - j0)] = pair_term<Squared>(gk, d, c, thr);
                if (I != J) {
                    sgk += gk;
                    sgkd += gk * (Squared ? d * d : d);
                }
            }
        }
        double *rp = row_part.data() + p * kTile, *cp = col_part.data() + p * kTile;
        for (int64_t j = j0; j < j1; ++j) cp[j - j0] = 0.0;
        for (int64_t i = i0; i < i1; ++i) {
            const int64_t o = i * n;
            const double *m = mt.data() + (i - i0) * kTile - j0;
            double rs = 0.0;
            for (int64_t j = j0; j < j1; ++j) {
                const double gk = G[o + j] * K[o + j], d = Dm[o + j];
                sgk += gk;
                sgkd += gk * (Squared ? d * d : d);
                const double s = pair_term<Squared>(gk, d, c, thr) + m[j];
                S[o + j] = s;
                rs += s;
                if (I != J) {
                    S[j * n + i] = s;
                    cp[j - j0] += s;
                }
            }
            rp[i - i0] = rs;
        }
        part_gk[p] = sgk;
        part_gkd[p] = sgkd;
    });
    // Row i of tile T sums its tiles left to right: the mirrors of pairs (J, T), J < T,
    // then the pairs (T, J), J >= T.
    for (int64_t T = 0; T < tp.tiles; ++T)
        for (int64_t i = tp.lo(T); i < tp.hi(T); ++i) R[i] = 0.0;
    for (std::size_t p = 0; p < np; ++p) {
        const auto [I, J] = tp.pairs[p];
        if (I != J)
            for (int64_t j = tp.lo(J); j < tp.hi(J); ++j) R[j] += col_part[p * kTile + (j - tp.lo(J))];
    }
    for (std::size_t p = 0; p < np; ++p) {
        const auto [I, J] = tp.pairs[p];
        (void)J;
        for (int64_t i = tp.lo(I); i < tp.hi(I); ++i) R[i] += row_part[p * kTile + (i - tp.lo(I))];
    }
    total_gk = total_gkd = 0.0;
    for (std::size_t p = 0; p < np; ++p) {
        total_gk += part_gk[p];
        total_gkd += part_gkd[p];
    }
}

// For the kernel of a set with itself: S = M + M^T, the row sums of S, sum(G k) and
// sum(G k D) with D the bank's distance (squared for the Gaussian form). c is the constant
// factor of M, thr the distance at or below which a pair coincides.
nb::tuple bank_grad(Matrix G_, Matrix k_, Matrix dist_, double c, bool squared, double thr,
                    int n_threads) {
    const int64_t n = static_cast<int64_t>(G_.shape(0));
    check_square(G_, n, "G");
    check_square(k_, n, "k");
    check_square(dist_, n, "dist");
    double *S = nullptr, *R = nullptr;
    Out s_out = vantor::new_numpy<double>(static_cast<std::size_t>(n * n),
                                          {static_cast<std::size_t>(n), static_cast<std::size_t>(n)}, S);
    Out r_out = vantor::new_numpy<double>(static_cast<std::size_t>(n), {static_cast<std::size_t>(n)}, R);
    double total_gk = 0.0, total_gkd = 0.0;
    {
        nb::gil_scoped_release release;
        if (squared)
            bank_sweep<true>(G_.data(), k_.data(), dist_.data(), c, thr, n, S, R, total_gk,
                             total_gkd, n_threads);
        else
            bank_sweep<false>(G_.data(), k_.data(), dist_.data(), c, thr, n, S, R, total_gk,
                              total_gkd, n_threads);
    }
    return nb::make_tuple(s_out, r_out, total_gk, total_gkd);
}

}  // namespace

void bind_skm_kernel(nb::module_ &m) {
    m.def("skm_nlml_grad", &nlml_grad, nb::arg("inv"), nb::arg("al"), nb::arg("C"),
          nb::arg("scale"), nb::arg("n_threads") = 0,
          "Writes (C * inv - al al^T) * scale over the (n, n) inv, read from its upper triangle.");
    m.def("skm_bank_grad", &bank_grad, nb::arg("G"), nb::arg("k"), nb::arg("dist"), nb::arg("c"),
          nb::arg("squared"), nb::arg("thr"), nb::arg("n_threads") = 0,
          "(M + M^T, its row sums, sum(G k), sum(G k D)) of one bank's kernel of a set with itself.");
}
