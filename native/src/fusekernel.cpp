// Hard leaf codes and co-membership blocks of the fused-kernel tree channel.
//
// A hard code row holds one 1.0 per tree, at the tree's column block offset plus the
// position of the row's leaf id in that tree's sorted vocabulary. The co-membership block of
// two code matrices counts shared columns per row pair; it is computed through an inverted
// index of the second matrix, so its cost follows the shared pairs, not na * nb * T.
#include "bindings.hpp"
#include "parallel.hpp"

#include <nanobind/ndarray.h>

#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

template <typename T>
using Out = nb::ndarray<nb::numpy, T>;
using I64Matrix = nb::ndarray<const int64_t, nb::ndim<2>, nb::c_contig, nb::device::cpu>;
using I64Vector = nb::ndarray<const int64_t, nb::ndim<1>, nb::c_contig, nb::device::cpu>;

// Row ranges [lo, hi) over the shared static thread split.
template <typename F>
void run_rows(int64_t n, int n_threads, F body) {
    const auto rows = static_cast<std::size_t>(n);
    vantor::parallel_for(rows, vantor::thread_count(n_threads, rows),
                         [&](std::size_t lo, std::size_t hi, std::size_t) {
                             body(static_cast<int64_t>(lo), static_cast<int64_t>(hi));
                         });
}

// Sorted distinct ids of every column of a (n, T) leaf-id matrix, concatenated tree after
// tree, and the T + 1 block offsets.
nb::tuple leaf_vocab(I64Matrix leaves) {
    const int64_t n = static_cast<int64_t>(leaves.shape(0));
    const int64_t T = static_cast<int64_t>(leaves.shape(1));
    const int64_t *L = leaves.data();
    std::vector<int64_t> values, off(static_cast<size_t>(T) + 1, 0);
    {
        nb::gil_scoped_release release;
        std::vector<int64_t> col(static_cast<size_t>(n));
        for (int64_t t = 0; t < T; ++t) {
            for (int64_t i = 0; i < n; ++i) col[i] = L[i * T + t];
            std::sort(col.begin(), col.end());
            auto last = std::unique(col.begin(), col.end());
            values.insert(values.end(), col.begin(), last);
            off[t + 1] = static_cast<int64_t>(values.size());
        }
    }
    return nb::make_tuple(vantor::to_numpy(std::move(values), {values.size()}), vantor::to_numpy(std::move(off), {off.size()}));
}

// CSR (indptr, indices) of the hard codes of a (n, T) leaf-id matrix against a vocabulary;
// ids absent from their tree's vocabulary give no entry.
nb::tuple leaf_codes(I64Matrix leaves, I64Vector values, I64Vector off, int n_threads) {
    const int64_t n = static_cast<int64_t>(leaves.shape(0));
    const int64_t T = static_cast<int64_t>(leaves.shape(1));
    if (static_cast<int64_t>(off.shape(0)) != T + 1)
        throw std::invalid_argument("off must have shape (" + std::to_string(T + 1) +
                                    ",), one more than the leaf matrix's columns");
    const int64_t *L = leaves.data(), *V = values.data(), *O = off.data();
    if (O[T] != static_cast<int64_t>(values.shape(0)))
        throw std::invalid_argument("values must have shape (" + std::to_string(O[T]) +
                                    ",), the last block offset");
    std::vector<int64_t> cols(static_cast<size_t>(n * T));
    std::vector<int64_t> indptr(static_cast<size_t>(n) + 1, 0);
    std::vector<int64_t> indices;
    {
        nb::gil_scoped_release release;
        run_rows(n, n_threads, [&](int64_t lo, int64_t hi) {
            for (int64_t i = lo; i < hi; ++i) {
                int64_t kept = 0;
                int64_t *dst = cols.data() + i * T;
                for (int64_t t = 0; t < T; ++t) {
                    const int64_t *b = V + O[t], *e = V + O[t + 1];
                    const int64_t id = L[i * T + t];
                    const int64_t *pos = std::lower_bound(b, e, id);
                    if (pos != e && *pos == id) dst[kept++] = O[t] + (pos - b);
                }
                indptr[i + 1] = kept;
            }
        });
        for (int64_t i = 0; i < n; ++i) indptr[i + 1] += indptr[i];
        indices.resize(static_cast<size_t>(indptr[n]));
        run_rows(n, n_threads, [&](int64_t lo, int64_t hi) {
            for (int64_t i = lo; i < hi; ++i)
                std::copy(cols.data() + i * T, cols.data() + i * T + (indptr[i + 1] - indptr[i]),
                          indices.data() + indptr[i]);
        });
    }
    return nb::make_tuple(vantor::to_numpy(std::move(indptr), {indptr.size()}), vantor::to_numpy(std::move(indices), {indices.size()}));
}

void check_csr(const I64Vector &indptr, const I64Vector &indices, const char *name) {
    const int64_t rows = static_cast<int64_t>(indptr.shape(0)) - 1;
    if (rows < 0 || indptr.data()[rows] != static_cast<int64_t>(indices.shape(0)))
        throw std::invalid_argument(std::string(name) +
                                    " indices must have shape (indptr[-1],) with indptr of shape "
                                    "(rows + 1,)");
}

// (na, nb) float32 block: shared columns of two 0/1 CSR code matrices divided by T, rounded
// once from double so that it equals the sparse product of the codes divided by T.
Out<float> comemb(I64Vector a_ptr, I64Vector a_idx, I64Vector b_ptr, I64Vector b_idx,
                  int64_t n_cols, int64_t T, int n_threads) {
    check_csr(a_ptr, a_idx, "Za");
    check_csr(b_ptr, b_idx, "Zb");
    if (T <= 0) throw std::invalid_argument("T must be positive");
    const int64_t na = static_cast<int64_t>(a_ptr.shape(0)) - 1;
    const int64_t nb_ = static_cast<int64_t>(b_ptr.shape(0)) - 1;
    const int64_t *AP = a_ptr.data(), *AI = a_idx.data(), *BP = b_ptr.data(), *BI = b_idx.data();
    for (int64_t k = 0, m = static_cast<int64_t>(a_idx.shape(0)); k < m; ++k)
        if (AI[k] < 0 || AI[k] >= n_cols) throw std::invalid_argument("Za column out of range");
    for (int64_t k = 0, m = static_cast<int64_t>(b_idx.shape(0)); k < m; ++k)
        if (BI[k] < 0 || BI[k] >= n_cols) throw std::invalid_argument("Zb column out of range");
    std::vector<float> out(static_cast<size_t>(na * nb_));
    {
        nb::gil_scoped_release release;
        // Inverted index of Zb: for each column, the rows of Zb holding it (ascending).
        std::vector<int64_t> post_ptr(static_cast<size_t>(n_cols) + 1, 0);
        for (int64_t k = 0; k < BP[nb_]; ++k) ++post_ptr[BI[k] + 1];
        for (int64_t c = 0; c < n_cols; ++c) post_ptr[c + 1] += post_ptr[c];
        std::vector<int32_t> post(static_cast<size_t>(BP[nb_]));
        {
            std::vector<int64_t> fill(post_ptr.begin(), post_ptr.end() - 1);
            for (int64_t j = 0; j < nb_; ++j)
                for (int64_t k = BP[j]; k < BP[j + 1]; ++k)
                    post[fill[BI[k]]++] = static_cast<int32_t>(j);
        }
        const double Td = static_cast<double>(T);
        std::vector<float> table(static_cast<size_t>(T) + 1);
        for (int64_t c = 0; c <= T; ++c)
            table[c] = static_cast<float>(static_cast<double>(c) / Td);
        run_rows(na, n_threads, [&](int64_t lo, int64_t hi) {
            std::vector<uint32_t> cnt(static_cast<size_t>(nb_));
            for (int64_t i = lo; i < hi; ++i) {
                std::fill(cnt.begin(), cnt.end(), 0u);
                for (int64_t k = AP[i]; k < AP[i + 1]; ++k) {
                    const int64_t c = AI[k];
                    for (int64_t p = post_ptr[c]; p < post_ptr[c + 1]; ++p) ++cnt[post[p]];
                }
                float *row = out.data() + i * nb_;
                for (int64_t j = 0; j < nb_; ++j) {
                    const uint32_t c = cnt[j];
                    row[j] = c <= static_cast<uint64_t>(T)
                                 ? table[c]
                                 : static_cast<float>(static_cast<double>(c) / Td);
                }
            }
        });
    }
    return vantor::to_numpy(std::move(out), {static_cast<size_t>(na), static_cast<size_t>(nb_)});
}

}  // namespace

void bind_fusekernel(nb::module_ &m) {
    m.def("fk_leaf_vocab", &leaf_vocab, nb::arg("leaves"),
          "Sorted distinct leaf ids per tree of an (n, T) int64 matrix, with block offsets.");
    m.def("fk_leaf_codes", &leaf_codes, nb::arg("leaves"), nb::arg("values"), nb::arg("off"),
          nb::arg("n_threads") = 0,
          "CSR (indptr, indices) of the hard leaf codes of an (n, T) int64 matrix.");
    m.def("fk_comemb", &comemb, nb::arg("a_indptr"), nb::arg("a_indices"), nb::arg("b_indptr"),
          nb::arg("b_indices"), nb::arg("n_cols"), nb::arg("T"), nb::arg("n_threads") = 0,
          "(na, nb) float32 block of shared code columns divided by T.");
}
