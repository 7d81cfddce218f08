// Hard leaf codes and co-membership blocks of the fused-kernel tree channel.
//
// A hard code row holds one 1.0 per tree, at the tree's column block offset plus the
// position of the row's leaf id in that tree's sorted vocabulary. The co-membership block of
// two code matrices counts shared columns per row pair; it is computed through an inverted
// index of the second matrix, so its cost follows the shared pairs, not na * nb * T.
#include "bindings.hpp"
#include "cpu_features.hpp"
#include "fresh_arrays.hpp"
#include "parallel.hpp"

#include <nanobind/ndarray.h>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#define VANTOR_VOCAB_AVX2 1
#endif

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdlib>
#include <memory>
#include <cstdint>
#include <functional>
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

// Smallest and largest id of every tree over the rows of a (n, trees) leaf-id matrix, n >= 1.
void leaf_ranges(const int64_t *L, int64_t n, size_t trees, int64_t *lo, int64_t *hi) {
    std::copy(L, L + trees, lo);
    std::copy(L, L + trees, hi);
    for (int64_t i = 1; i < n; ++i) {
        const int64_t *row = L + i * static_cast<int64_t>(trees);
        for (size_t t = 0; t < trees; ++t) {
            lo[t] = std::min(lo[t], row[t]);
            hi[t] = std::max(hi[t], row[t]);
        }
    }
}

// Marks id of tree t at base[t] + (id - low[t]) where that lies below size[t]; an id of a tree
// with marks (size[t] > 0) that lies outside them is kept in stray[t] (only where marks were
// placed by some of the rows: `Strays`), and the ids of a tree without marks go to the byte at
// `spare`. Returns whether it kept the id.
template <bool Strays>
inline bool mark_id(int64_t id, size_t t, const uint64_t *low, const uint64_t *size, const uint64_t *base,
                    uint64_t spare, uint8_t *seen, std::vector<int64_t> *stray) {
    const uint64_t at = static_cast<uint64_t>(id) - low[t];
    if (at < size[t]) {
        seen[base[t] + at] = 1;
    } else if (Strays && size[t] != 0) {
        stray[t].push_back(id);
        return true;
    } else {
        seen[spare] = 1;
    }
    return false;
}

// mark_id for every id of n rows; returns the ids kept.
template <bool Strays>
size_t mark_ids(const int64_t *L, int64_t n, size_t trees, const uint64_t *low, const uint64_t *size,
                const uint64_t *base, uint64_t spare, uint8_t *seen, std::vector<int64_t> *stray) {
    size_t strays = 0;
    for (int64_t i = 0; i < n; ++i) {
        const int64_t *row = L + i * static_cast<int64_t>(trees);
        for (size_t t = 0; t < trees; ++t) strays += mark_id<Strays>(row[t], t, low, size, base, spare, seen, stray);
    }
    return strays;
}

#if defined(VANTOR_VOCAB_AVX2)
// leaf_ranges for processors with AVX2 (chosen at run time): four trees a comparison.
__attribute__((target("avx2"))) void leaf_ranges_avx2(const int64_t *L, int64_t n, size_t trees, int64_t *lo,
                                                      int64_t *hi) {
    const size_t whole = trees / 4 * 4;
    std::copy(L, L + trees, lo);
    std::copy(L, L + trees, hi);
    for (int64_t i = 1; i < n; ++i) {
        const int64_t *row = L + i * static_cast<int64_t>(trees);
        for (size_t t = 0; t < whole; t += 4) {
            const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(row + t));
            __m256i *l = reinterpret_cast<__m256i *>(lo + t), *h = reinterpret_cast<__m256i *>(hi + t);
            const __m256i a = _mm256_loadu_si256(l), b = _mm256_loadu_si256(h);
            _mm256_storeu_si256(l, _mm256_blendv_epi8(a, v, _mm256_cmpgt_epi64(a, v)));
            _mm256_storeu_si256(h, _mm256_blendv_epi8(b, v, _mm256_cmpgt_epi64(v, b)));
        }
        for (size_t t = whole; t < trees; ++t) {
            lo[t] = std::min(lo[t], row[t]);
            hi[t] = std::max(hi[t], row[t]);
        }
    }
}

// mark_ids for processors with AVX2: the mark positions of four trees at a time, then set where
// one of them is not yet.
// at < size in unsigned terms is (at ^ 2^63) < (size ^ 2^63) in signed ones.
template <bool Strays>
__attribute__((target("avx2"))) size_t mark_ids_avx2(const int64_t *L, int64_t n, size_t trees, const uint64_t *low,
                                                     const uint64_t *size, const uint64_t *base, uint64_t spare,
                                                     uint8_t *seen, std::vector<int64_t> *stray) {
    const size_t whole = trees / 4 * 4;
    size_t strays = 0;
    const __m256i sign = _mm256_set1_epi64x(INT64_MIN), away = _mm256_set1_epi64x(static_cast<int64_t>(spare));
    alignas(32) uint64_t at[4];
    for (int64_t i = 0; i < n; ++i) {
        const int64_t *row = L + i * static_cast<int64_t>(trees);
        for (size_t t = 0; t < whole; t += 4) {
            const __m256i offset = _mm256_sub_epi64(_mm256_loadu_si256(reinterpret_cast<const __m256i *>(row + t)),
                                                    _mm256_loadu_si256(reinterpret_cast<const __m256i *>(low + t)));
            const __m256i limit = _mm256_xor_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i *>(size + t)), sign);
            const __m256i inside = _mm256_cmpgt_epi64(limit, _mm256_xor_si256(offset, sign));
            if constexpr (Strays) {
                // A tree with marks has a size above 0, which in signed terms (size ^ 2^63) lies
                // above the smallest int64.
                const __m256i marked = _mm256_cmpgt_epi64(limit, sign);
                if (_mm256_movemask_pd(_mm256_castsi256_pd(_mm256_andnot_si256(inside, marked))) != 0) {
                    for (size_t u = t; u < t + 4; ++u)
                        if (size[u] != 0 && static_cast<uint64_t>(row[u]) - low[u] >= size[u]) {
                            stray[u].push_back(row[u]);
                            ++strays;
                        }
                }
            }
            const __m256i slot = _mm256_add_epi64(offset, _mm256_loadu_si256(reinterpret_cast<const __m256i *>(base + t)));
            _mm256_store_si256(reinterpret_cast<__m256i *>(at), _mm256_blendv_epi8(away, slot, inside));
            // The marks of all trees outgrow the first-level cache, and a store that misses it
            // waits for its line: once a tree's ids are all seen, reading the marks is cheaper.
            if (!(seen[at[0]] & seen[at[1]] & seen[at[2]] & seen[at[3]])) {
                seen[at[0]] = 1;
                seen[at[1]] = 1;
                seen[at[2]] = 1;
                seen[at[3]] = 1;
            }
        }
        for (size_t t = whole; t < trees; ++t) strays += mark_id<Strays>(row[t], t, low, size, base, spare, seen, stray);
    }
    return strays;
}
// mark_ids for processors with AVX-512 (chosen at run time): the mark positions of eight trees
// at a time, their eight marks read one by one and set where one of them is not yet (as in the
// AVX2 path, once a tree's ids are all seen its marks are only read), the ids kIdsAhead bytes on
// prefetched. Scalar loads, not a gather of the eight marks: on an Ice Lake server whose
// microcode guards gathers, the gather took longer than the eight loads (a loop marking the
// benchmark's 20,000 x 400 ids: 11.7 ms gathered, 7.6 ms loaded one by one, on one thread).
// Bytes of leaf ids a loop of table reads (the marks of the vocabulary, the codes) asks for ahead
// of the row it reads: the reads fill the processor's window of instructions, which then holds
// too few loads of later ids for the memory to stream them (without it the vocabulary's marks
// read their ids at a fifth of a plain pass's rate).
constexpr size_t kIdsAhead = 4096;
template <bool Strays>
__attribute__((target("avx512f"))) size_t mark_ids_avx512(const int64_t *L, int64_t n, size_t trees,
                                                          const uint64_t *low, const uint64_t *size,
                                                          const uint64_t *base, uint64_t spare, uint8_t *seen,
                                                          std::vector<int64_t> *stray) {
    const size_t whole = trees / 8 * 8;
    size_t strays = 0;
    const __m512i away = _mm512_set1_epi64(static_cast<int64_t>(spare)), zero = _mm512_setzero_si512();
    alignas(64) uint64_t at[8];
    for (int64_t i = 0; i < n; ++i) {
        const int64_t *row = L + i * static_cast<int64_t>(trees);
        for (size_t t = 0; t < whole; t += 8) {
            _mm_prefetch(reinterpret_cast<const char *>(row + t) + kIdsAhead, _MM_HINT_T0);
            const __m512i offset = _mm512_sub_epi64(_mm512_loadu_si512(row + t), _mm512_loadu_si512(low + t));
            const __m512i limit = _mm512_loadu_si512(size + t);
            const __mmask8 inside = _mm512_cmplt_epu64_mask(offset, limit);
            if constexpr (Strays) {
                const __mmask8 marked = _mm512_cmpneq_epu64_mask(limit, zero);
                if (static_cast<__mmask8>(marked & ~inside) != 0) {
                    for (size_t u = t; u < t + 8; ++u)
                        if (size[u] != 0 && static_cast<uint64_t>(row[u]) - low[u] >= size[u]) {
                            stray[u].push_back(row[u]);
                            ++strays;
                        }
                }
            }
            const __m512i slot = _mm512_mask_add_epi64(away, inside, offset, _mm512_loadu_si512(base + t));
            _mm512_store_si512(at, slot);
            if (!(seen[at[0]] & seen[at[1]] & seen[at[2]] & seen[at[3]] & seen[at[4]] & seen[at[5]] & seen[at[6]] &
                  seen[at[7]]))
                for (size_t k = 0; k < 8; ++k) seen[at[k]] = 1;
        }
        for (size_t t = whole; t < trees; ++t) strays += mark_id<Strays>(row[t], t, low, size, base, spare, seen, stray);
    }
    return strays;
}
#endif

// Stretches [lo, hi) of n rows that the threads take in turn, about 32 a thread, so that a
// thread that runs slow (a virtual CPU whose host core is busy) holds up no more than a
// stretch. Each thread first makes its own scratch with make(), then calls
// work(scratch, lo, hi) for every stretch it takes.
template <typename Make, typename Work>
void rows_in_turn(int64_t n, int n_threads, Make make, Work work) {
    if (n <= 0) return;
    const std::size_t threads = vantor::thread_count(n_threads, static_cast<std::size_t>(n));
    const int64_t stretch = std::max<int64_t>(1, n / static_cast<int64_t>(32 * threads));
    std::atomic<int64_t> next{0};
    vantor::run_parallel(threads, threads, [&](std::size_t) {
        auto scratch = make();
        for (int64_t lo = next.fetch_add(stretch); lo < n; lo = next.fetch_add(stretch))
            work(scratch, lo, std::min(n, lo + stretch));
    });
}

// The distinct values of v in ascending order, in place: marked over their range where that
// spans fewer than `widest` values (the strays of rows in the order of their leaves are many),
// else sorted. `marks` is scratch.
void distinct_in_order(std::vector<int64_t> &v, uint64_t widest, std::vector<uint8_t> &marks) {
    if (v.size() >= 64) {
        const auto [least, most] = std::minmax_element(v.begin(), v.end());
        const uint64_t from = static_cast<uint64_t>(*least), range = static_cast<uint64_t>(*most) - from;
        if (range < widest) {
            marks.assign(static_cast<size_t>(range) + 1, 0);
            for (const int64_t id : v) marks[static_cast<uint64_t>(id) - from] = 1;
            v.clear();
            for (uint64_t k = 0; k <= range; ++k)
                if (marks[k]) v.push_back(static_cast<int64_t>(from + k));
            return;
        }
    }
    std::sort(v.begin(), v.end());
    v.erase(std::unique(v.begin(), v.end()), v.end());
}

constexpr int64_t kVocabFirstRows = 256;  // rows whose ids place each tree's marks
constexpr uint64_t kVocabMargin = 16;      // marks beyond a quarter of that range on either side
constexpr int64_t kVocabBlock = 256;       // rows marked between two counts of the strays

// Sorted distinct ids of every column of a (n, T) leaf-id matrix, concatenated tree after
// tree, and the T + 1 block offsets. Leaf ids are node numbers, within a few times the rows of
// each other: marking the ids seen over each tree's range lists them in order without a sort.
// The matrix is read in its own order, not a strided column at a time: once, or a second time
// where its rows come in the order of their leaves; a tree whose ids spread wider is sorted.
nb::tuple leaf_vocab(I64Matrix leaves) {
    const int64_t n = static_cast<int64_t>(leaves.shape(0));
    const int64_t T = static_cast<int64_t>(leaves.shape(1));
    const int64_t *L = leaves.data();
    std::vector<int64_t> values, off(static_cast<size_t>(T) + 1, 0);
    {
        nb::gil_scoped_release release;
        const auto trees = static_cast<size_t>(T);
        auto ranges = leaf_ranges;
        auto mark_exact = mark_ids<false>, mark_strays = mark_ids<true>;
#if defined(VANTOR_VOCAB_AVX2)
        if (vantor::has_avx2()) {
            ranges = leaf_ranges_avx2;
            mark_exact = mark_ids_avx2<false>;
            mark_strays = mark_ids_avx2<true>;
        }
        if (vantor::has_avx512f()) {
            mark_exact = mark_ids_avx512<false>;
            mark_strays = mark_ids_avx512<true>;
        }
#endif
        // Marks of tree t at base[t] + (id - low[t]) for the `size[t]` ids from low[t] on, placed
        // by the range of its ids over the first `rows` rows, widened on both sides (when
        // `widen`) by a quarter of that range and a margin. A tree whose ids spread too far has
        // no marks (size 0) and is sorted.
        std::vector<int64_t> lo(trees, 0), hi(trees, 0);
        std::vector<uint64_t> low(trees), size(trees), base(trees);
        std::vector<uint8_t> seen;
        std::vector<std::vector<int64_t>> stray;
        auto place_marks = [&](int64_t rows, bool widen) {
            if (rows > 0) ranges(L, rows, trees, lo.data(), hi.data());
            uint64_t total = 0;
            for (size_t t = 0; t < trees; ++t) {
                size[t] = 0;
                base[t] = total;
                const uint64_t range = static_cast<uint64_t>(hi[t]) - static_cast<uint64_t>(lo[t]);
                if (range >= 4 * static_cast<uint64_t>(n) + 4096) continue;
                // Below the smallest int64 the marks start at it: in the order of x ^ 2^63, the
                // unsigned order of int64 values, the margin is taken off without wrapping.
                // Above the largest they end at it, so that no mark stands for an id past it.
                const uint64_t margin = widen ? range / 4 + kVocabMargin : 0;
                const uint64_t biased = static_cast<uint64_t>(lo[t]) ^ (uint64_t{1} << 63);
                const uint64_t start = biased < margin ? 0 : biased - margin;
                low[t] = start ^ (uint64_t{1} << 63);
                size[t] = std::min((biased - start) + range + margin, ~start) + 1;
                total += size[t];
            }
            seen.assign(static_cast<size_t>(total) + 1, 0);  // and the spare mark
            return total;
        };
        // Read once: marks placed by the first rows, the ids outside them kept as strays, block
        // by block. Should the strays of a block pass one in 32 of its ids (rows in the order of
        // their leaves), the marks are placed again by every row's ids and the matrix read a
        // second time.
        const int64_t first = std::min<int64_t>(n, kVocabFirstRows);
        const bool exact = first == n;
        if (!exact) stray.resize(trees);  // no id strays from marks placed by every row
        uint64_t spare = place_marks(first, !exact);
        int64_t marked = exact ? 0 : n;  // rows read into these marks
        if (!exact) {
            for (int64_t b = 0; b < n; b += kVocabBlock) {
                const int64_t rows = std::min(kVocabBlock, n - b);
                const size_t strays = mark_strays(L + b * T, rows, trees, low.data(), size.data(), base.data(), spare,
                                                  seen.data(), stray.data());
                if (strays * 32 > static_cast<size_t>(rows) * trees) {
                    marked = b + rows;
                    break;
                }
            }
            if (marked < n) {
                // The ids marked and kept so far, moved onto marks placed by every row's ids
                // (which hold them all); then the rows not yet read.
                std::vector<int64_t> known;
                for (size_t t = 0; t < trees; ++t) {
                    for (uint64_t k = 0; k < size[t]; ++k)
                        if (seen[base[t] + k]) known.push_back(static_cast<int64_t>(low[t] + k));
                    known.insert(known.end(), stray[t].begin(), stray[t].end());
                    std::vector<int64_t>().swap(stray[t]);
                    stray[t].swap(known);
                }
                spare = place_marks(n, false);
                for (size_t t = 0; t < trees; ++t) {
                    if (size[t] != 0)
                        for (const int64_t id : stray[t]) seen[base[t] + (static_cast<uint64_t>(id) - low[t])] = 1;
                    std::vector<int64_t>().swap(stray[t]);
                }
            }
        }
        if (marked < n)
            mark_exact(L + marked * T, n - marked, trees, low.data(), size.data(), base.data(), spare, seen.data(),
                       stray.data());
        std::vector<int64_t> col;
        std::vector<uint8_t> marks;
        values.reserve(static_cast<size_t>(std::count(seen.begin(), seen.begin() + static_cast<std::ptrdiff_t>(spare), uint8_t{1})));
        for (size_t t = 0; t < trees; ++t) {
            if (size[t] != 0 || n == 0) {
                // The strays lie below or above the marks: in order, they go before and after them.
                const bool strays = !stray.empty() && !stray[t].empty();
                std::vector<int64_t>::iterator above;
                if (strays) {
                    std::vector<int64_t> &out = stray[t];
                    distinct_in_order(out, 4 * static_cast<uint64_t>(n) + 4096, marks);
                    above = std::partition_point(out.begin(), out.end(),
                                                 [&](int64_t v) { return v < static_cast<int64_t>(low[t]); });
                    values.insert(values.end(), out.begin(), above);
                }
                const uint8_t *mark = seen.data() + base[t];
                for (uint64_t k = 0; k < size[t]; ++k)
                    if (mark[k]) values.push_back(static_cast<int64_t>(low[t] + k));
                if (strays) values.insert(values.end(), above, stray[t].end());
            } else {
                col.resize(static_cast<size_t>(n));
                for (int64_t i = 0; i < n; ++i) col[static_cast<size_t>(i)] = L[i * T + static_cast<int64_t>(t)];
                std::sort(col.begin(), col.end());
                auto last = std::unique(col.begin(), col.end());
                values.insert(values.end(), col.begin(), last);
            }
            off[t + 1] = static_cast<int64_t>(values.size());
        }
    }
    return nb::make_tuple(vantor::to_numpy(std::move(values), {values.size()}), vantor::to_numpy(std::move(off), {off.size()}));
}

// Per tree, its leaf ids' code columns as a dense table over the ids' range: leaf ids are small
// node numbers, so a row's code is one load instead of a binary search. A tree whose ids spread
// too far for a table keeps the search (size 0). The tables lie end to end in one buffer, and
// one entry of -1 past the last stands for every id outside a table's range.
struct CodeTable {
    int64_t low = 0;     // smallest id of the tree
    uint64_t size = 0;   // entries of its table, 0 for none
    const int32_t *dense = nullptr;  // id - low -> code column, -1 where absent
};

std::vector<CodeTable> code_tables(const int64_t *V, const int64_t *O, int64_t T, std::vector<int32_t> &buffer) {
    std::vector<CodeTable> tables(static_cast<size_t>(T));
    std::vector<size_t> start(static_cast<size_t>(T), 0);
    size_t total = 0;
    for (int64_t t = 0; t < T; ++t) {
        const int64_t count = O[t + 1] - O[t];
        // Columns beyond int32 keep the search, as do spread ids.
        if (count <= 0 || O[t + 1] > INT32_MAX) continue;
        const int64_t *b = V + O[t];
        // Sorted ids: the range is last - first, read as unsigned so that it cannot overflow.
        const uint64_t range = static_cast<uint64_t>(b[count - 1]) - static_cast<uint64_t>(b[0]);
        if (range >= 64 * static_cast<uint64_t>(count) + 4096) continue;
        // A block out of order with an id outside its first and last keeps the search too: its
        // table could not hold that id.
        bool held = true;
        for (int64_t k = 1; k + 1 < count; ++k)
            held &= static_cast<uint64_t>(b[k]) - static_cast<uint64_t>(b[0]) <= range;
        if (!held) continue;
        tables[static_cast<size_t>(t)].low = b[0];
        tables[static_cast<size_t>(t)].size = range + 1;
        start[static_cast<size_t>(t)] = total;
        total += static_cast<size_t>(range) + 1;
    }
    buffer.assign(total + 1, -1);
    for (int64_t t = 0; t < T; ++t) {
        CodeTable &c = tables[static_cast<size_t>(t)];
        if (c.size == 0) continue;
        int32_t *dense = buffer.data() + start[static_cast<size_t>(t)];
        for (int64_t k = O[t]; k < O[t + 1]; ++k)
            dense[static_cast<uint64_t>(V[k]) - static_cast<uint64_t>(c.low)] = static_cast<int32_t>(k);
        c.dense = dense;
    }
    return tables;
}

// Code column of `id` in tree t (block [O[t], O[t + 1]) of V), or -1 when the tree never saw it.
inline int64_t code_column(const CodeTable &c, const int64_t *V, const int64_t *O, int64_t t, int64_t id) {
    if (c.size != 0) {
        const uint64_t at = static_cast<uint64_t>(id) - static_cast<uint64_t>(c.low);
        return at < c.size ? c.dense[at] : -1;
    }
    const int64_t *b = V + O[t], *e = V + O[t + 1];
    const int64_t *pos = std::lower_bound(b, e, id);
    return pos != e && *pos == id ? pos - V : -1;
}

// The codes of one row written from `to` on, the unseen ids (-1) left out; returns how many
// are kept. Every tree's code goes to its own slot first, so that no store waits on the load
// before it, and a row with an unseen id is then packed in place by `pack`.
template <class Pack>
inline int64_t code_row(const int64_t *row, int64_t T, const CodeTable *table, const int64_t *V, const int64_t *O,
                        int64_t *to, Pack pack) {
    int64_t missing = 0;
    for (int64_t t = 0; t < T; ++t) {
        const int64_t column = code_column(table[t], V, O, t, row[t]);
        to[t] = column;
        missing += column < 0;
    }
    if (missing) pack(to, T);
    return T - missing;
}

// Packs the kept codes (>= 0) of to[0, T) to its front.
inline void pack_codes(int64_t *to, int64_t T) {
    int64_t kept = 0;
    for (int64_t t = 0; t < T; ++t) {
        to[kept] = to[t];
        kept += to[t] >= 0;
    }
}

#if defined(VANTOR_VOCAB_AVX2)
// pack_codes for processors with AVX2 (chosen at run time), four codes at a time: their kept
// ones are moved to the front of the four in a register and the four stored where the kept
// codes so far end. That store never reaches the four read next (it ends before them), and
// what it leaves past the kept codes is overwritten by the next store or lies past the last.
__attribute__((target("avx2,popcnt"))) void pack_codes_avx2(int64_t *to, int64_t T) {
    // Orders of four 64-bit lanes (as pairs of 32-bit ones) that put the lanes of each mask first.
    alignas(32) static const int32_t kPack[16][8] = {
        {0, 1, 2, 3, 4, 5, 6, 7}, {0, 1, 2, 3, 4, 5, 6, 7}, {2, 3, 0, 1, 4, 5, 6, 7}, {0, 1, 2, 3, 4, 5, 6, 7},
        {4, 5, 0, 1, 2, 3, 6, 7}, {0, 1, 4, 5, 2, 3, 6, 7}, {2, 3, 4, 5, 0, 1, 6, 7}, {0, 1, 2, 3, 4, 5, 6, 7},
        {6, 7, 0, 1, 2, 3, 4, 5}, {0, 1, 6, 7, 2, 3, 4, 5}, {2, 3, 6, 7, 0, 1, 4, 5}, {0, 1, 2, 3, 6, 7, 4, 5},
        {4, 5, 6, 7, 0, 1, 2, 3}, {0, 1, 4, 5, 6, 7, 2, 3}, {2, 3, 4, 5, 6, 7, 0, 1}, {0, 1, 2, 3, 4, 5, 6, 7}};
    int64_t kept = 0, t = 0;
    for (; t + 4 <= T; t += 4) {
        const __m256i codes = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(to + t));
        const unsigned keep = ~static_cast<unsigned>(_mm256_movemask_pd(_mm256_castsi256_pd(codes))) & 0xF;
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(to + kept),
                            _mm256_permutevar8x32_epi32(codes, _mm256_load_si256(reinterpret_cast<const __m256i *>(kPack[keep]))));
        kept += __builtin_popcount(keep);
    }
    for (; t < T; ++t) {
        to[kept] = to[t];
        kept += to[t] >= 0;
    }
}
#endif

#if defined(VANTOR_VOCAB_AVX2)
// The tables of code_tables side by side, tree after tree, for code_row_avx2: each tree's
// smallest id, its table's size (as x ^ 2^63, so that a signed comparison orders sizes as
// unsigned ones) and start in the tables' buffer, whose last entry stands for every id out of
// range. Only where every tree has a table.
struct CodeLanes {
    std::vector<int64_t> low, biased_size, start;
    const int32_t *entries = nullptr;
    int64_t outside = 0;
};

bool code_lanes(const std::vector<CodeTable> &tables, const std::vector<int32_t> &buffer, CodeLanes &lanes) {
    for (const CodeTable &c : tables)
        if (c.size == 0) return false;
    for (const CodeTable &c : tables) {
        lanes.low.push_back(c.low);
        lanes.biased_size.push_back(static_cast<int64_t>(c.size ^ (uint64_t{1} << 63)));
        lanes.start.push_back(c.dense - buffer.data());
    }
    lanes.entries = buffer.data();
    lanes.outside = static_cast<int64_t>(buffer.size()) - 1;
    return true;
}

// code_row for processors with AVX2 where every tree has a table: the entries of four trees
// chosen at once (as code_column chooses one) and read one by one, the ids kIdsAhead bytes on
// prefetched. Scalar loads, not a gather: on an Ice Lake server whose microcode guards gathers,
// the gather of four entries took longer than four loads (a loop of the benchmark's 6,000 x 400
// ids: 13.4 ms gathered, 8.2 ms loaded one by one, on one thread).
template <class Pack>
__attribute__((target("avx2,popcnt"))) int64_t code_row_avx2(const int64_t *row, int64_t T, const CodeLanes &lanes,
                                                              const CodeTable *table, const int64_t *V,
                                                              const int64_t *O, int64_t *to, Pack pack) {
    const __m256i sign = _mm256_set1_epi64x(INT64_MIN), outside = _mm256_set1_epi64x(lanes.outside);
    const int32_t *entries = lanes.entries;
    alignas(32) int64_t slots[4];
    int64_t missing = 0, t = 0;
    for (; t + 4 <= T; t += 4) {
        _mm_prefetch(reinterpret_cast<const char *>(row + t) + kIdsAhead, _MM_HINT_T0);
        const __m256i at = _mm256_sub_epi64(_mm256_loadu_si256(reinterpret_cast<const __m256i *>(row + t)),
                                            _mm256_loadu_si256(reinterpret_cast<const __m256i *>(lanes.low.data() + t)));
        const __m256i inside = _mm256_cmpgt_epi64(
            _mm256_loadu_si256(reinterpret_cast<const __m256i *>(lanes.biased_size.data() + t)),
            _mm256_xor_si256(at, sign));
        const __m256i slot = _mm256_blendv_epi8(
            outside, _mm256_add_epi64(at, _mm256_loadu_si256(reinterpret_cast<const __m256i *>(lanes.start.data() + t))),
            inside);
        _mm256_store_si256(reinterpret_cast<__m256i *>(slots), slot);
        for (size_t j = 0; j < 4; ++j) {
            const int64_t code = entries[slots[j]];
            to[t + j] = code;
            missing += code < 0;
        }
    }
    for (; t < T; ++t) {
        const int64_t column = code_column(table[t], V, O, t, row[t]);
        to[t] = column;
        missing += column < 0;
    }
    if (missing) pack(to, T);
    return T - missing;
}
#endif

#if defined(VANTOR_VOCAB_AVX2)
// code_row_avx2 for processors with AVX-512 (chosen at run time): the entries of eight trees
// chosen at once and read one by one, each code stored to its tree's slot, then the row's codes
// packed in place eight at a time, each vector's kept codes compressed to the front of a
// register and stored where the kept codes so far end (as pack_codes_avx2 does four at a time
// through a table of orders; the store never reaches codes not yet read). Every row is packed,
// whether or not it misses an id: a pass over its codes in the first-level cache, where the
// AVX2 path counts the missing codes one by one to skip it.
__attribute__((target("avx512f,popcnt"))) int64_t code_row_avx512(const int64_t *row, int64_t T,
                                                                 const CodeLanes &lanes, const CodeTable *table,
                                                                 const int64_t *V, const int64_t *O, int64_t *to) {
    const __m512i sign = _mm512_set1_epi64(INT64_MIN), outside = _mm512_set1_epi64(lanes.outside);
    const int32_t *entries = lanes.entries;
    alignas(64) int64_t slots[8];
    int64_t t = 0;
    for (; t + 8 <= T; t += 8) {
        _mm_prefetch(reinterpret_cast<const char *>(row + t) + kIdsAhead, _MM_HINT_T0);
        const __m512i at = _mm512_sub_epi64(_mm512_loadu_si512(row + t), _mm512_loadu_si512(lanes.low.data() + t));
        const __mmask8 inside =
            _mm512_cmpgt_epi64_mask(_mm512_loadu_si512(lanes.biased_size.data() + t), _mm512_xor_si512(at, sign));
        _mm512_store_si512(slots, _mm512_mask_add_epi64(outside, inside, at, _mm512_loadu_si512(lanes.start.data() + t)));
        for (size_t j = 0; j < 8; ++j) to[t + j] = entries[slots[j]];
    }
    for (; t < T; ++t) to[t] = code_column(table[t], V, O, t, row[t]);
    int64_t kept = 0;
    for (t = 0; t + 8 <= T; t += 8) {
        const __m512i codes = _mm512_loadu_si512(to + t);
        const __mmask8 keep = _mm512_cmpge_epi64_mask(codes, _mm512_setzero_si512());
        _mm512_storeu_si512(to + kept, _mm512_maskz_compress_epi64(keep, codes));
        kept += __builtin_popcount(keep);
    }
    for (; t < T; ++t) {
        to[kept] = to[t];
        kept += to[t] >= 0;
    }
    return kept;
}
#endif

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
    for (int64_t t = 0; t < T; ++t)
        if (O[t] < 0 || O[t + 1] < O[t])
            throw std::invalid_argument("off must be non-negative and non-decreasing");
    // Each part of the rows writes its codes packed from its first row's full-width slot on:
    // the first part's stand where they belong, and with one part (or every id known) that
    // buffer is the indices as they stand (with one part, the pages past the last code are
    // never touched). Written in place: the buffer is fresh memory, whose pages the system
    // clears as they are first touched, so the streamed stores that pay for other results
    // measured no faster.
    const std::size_t full = static_cast<std::size_t>(n * T);
    int64_t *cols = static_cast<int64_t *>(vantor::fresh_bytes(full * sizeof(int64_t)));
    nb::capsule cols_owner(cols, [](void *p) noexcept { std::free(p); });
    std::vector<int64_t> indptr(static_cast<size_t>(n) + 1, 0);
    const auto rows = static_cast<std::size_t>(n);
    const std::size_t threads = vantor::thread_count(n_threads, rows);
    std::size_t total = 0;
    {
        nb::gil_scoped_release release;
        std::vector<int32_t> buffer;
        const std::vector<CodeTable> tables = code_tables(V, O, T, buffer);
        const CodeTable *table = tables.data();
        auto pack = pack_codes;
        auto row_codes = [&](const int64_t *row, int64_t *to) { return code_row(row, T, table, V, O, to, pack); };
        std::function<int64_t(const int64_t *, int64_t *)> codes_of = row_codes;
#if defined(VANTOR_VOCAB_AVX2)
        CodeLanes lanes;
        if (vantor::has_avx2() && vantor::has_popcnt()) {
            pack = pack_codes_avx2;
            if (code_lanes(tables, buffer, lanes)) {
                codes_of = [&](const int64_t *row, int64_t *to) {
                    return code_row_avx2(row, T, lanes, table, V, O, to, pack_codes_avx2);
                };
                if (vantor::has_avx512f())
                    codes_of = [&](const int64_t *row, int64_t *to) {
                        return code_row_avx512(row, T, lanes, table, V, O, to);
                    };
            }
        }
#endif
        vantor::parallel_for(rows, threads, [&](std::size_t lo, std::size_t hi, std::size_t) {
            int64_t *to = cols + lo * static_cast<std::size_t>(T);
            for (std::size_t i = lo; i < hi; ++i) {
                const int64_t kept = codes_of(L + static_cast<int64_t>(i) * T, to);
                // A branch, not a select: where rows keep every code, the next row's stores then
                // need not wait for this row's loads to know where they go.
                if (__builtin_expect(kept == T, 1))
                    to += T;
                else
                    to += kept;
                indptr[i + 1] = kept;
            }
        });
        for (int64_t i = 0; i < n; ++i) indptr[i + 1] += indptr[i];
        total = static_cast<std::size_t>(indptr[n]);
    }
    if (total == full || threads <= 1)
        return nb::make_tuple(vantor::to_numpy(std::move(indptr), {indptr.size()}),
                              nb::ndarray<nb::numpy, int64_t>(cols, {total}, cols_owner));
    int64_t *indices = nullptr;
    auto kept_indices = vantor::fresh_numpy<int64_t>(total, {total}, indices);
    {
        nb::gil_scoped_release release;
        // The parts of the pass above, each moved to where its rows' codes begin.
        vantor::parallel_for(rows, threads, [&](std::size_t lo, std::size_t hi, std::size_t) {
            const int64_t *from = cols + lo * static_cast<std::size_t>(T);
            std::copy(from, from + (indptr[hi] - indptr[lo]), indices + indptr[lo]);
        });
    }
    return nb::make_tuple(vantor::to_numpy(std::move(indptr), {indptr.size()}), kept_indices);
}

void check_csr(const I64Vector &indptr, const I64Vector &indices, const char *name) {
    const int64_t rows = static_cast<int64_t>(indptr.shape(0)) - 1;
    if (rows < 0 || indptr.data()[rows] != static_cast<int64_t>(indices.shape(0)))
        throw std::invalid_argument(std::string(name) +
                                    " indices must have shape (indptr[-1],) with indptr of shape "
                                    "(rows + 1,)");
}

// Shared-column counts of two 0/1 CSR code matrices written as the float32 block counts / T,
// rounded once from double so that it equals the sparse product of the codes divided by T.
struct CountTable {
    std::vector<float> table;
    double Td;
    explicit CountTable(int64_t T) : table(static_cast<size_t>(T) + 1), Td(static_cast<double>(T)) {
        for (int64_t c = 0; c <= T; ++c) table[c] = static_cast<float>(static_cast<double>(c) / Td);
    }
    float operator()(uint64_t c) const {
        return c < table.size() ? table[c] : static_cast<float>(static_cast<double>(c) / Td);
    }
};

struct Csr {
    int64_t rows;
    const int64_t *ptr, *idx;
};

// Entries that one thread checks, counts or files at a time, and the fewest worth a thread.
constexpr std::size_t kEntriesPerPart = 1 << 16;

std::size_t entry_threads(int64_t entries, int n_threads) {
    return vantor::thread_count(n_threads, 1 + static_cast<std::size_t>(entries) / kEntriesPerPart);
}

Csr checked_csr(const I64Vector &indptr, const I64Vector &indices, int64_t n_cols, const char *name, int n_threads) {
    check_csr(indptr, indices, name);
    const int64_t *I = indices.data();
    const auto m = static_cast<std::size_t>(indices.shape(0));
    std::atomic<bool> outside{false};
    vantor::parallel_for(m, entry_threads(static_cast<int64_t>(m), n_threads),
                         [&](std::size_t lo, std::size_t hi, std::size_t) {
                             bool bad = false;
                             for (std::size_t k = lo; k < hi; ++k) bad |= I[k] < 0 || I[k] >= n_cols;
                             if (bad) outside.store(true);
                         });
    if (outside.load()) throw std::invalid_argument(std::string(name) + " column out of range");
    return {static_cast<int64_t>(indptr.shape(0)) - 1, indptr.data(), indices.data()};
}

// The second matrix, checked as the first unless it is the first itself (a block of rows with
// themselves), which has passed.
Csr checked_pair(const Csr &a, const I64Vector &indptr, const I64Vector &indices, int64_t n_cols, int n_threads) {
    if (indptr.data() == a.ptr && indices.data() == a.idx && static_cast<int64_t>(indptr.shape(0)) == a.rows + 1 &&
        static_cast<int64_t>(indices.shape(0)) == a.ptr[a.rows])
        return a;
    return checked_csr(indptr, indices, n_cols, "Zb", n_threads);
}

// The rows of b cut into `parts` stretches of about equal entries' worth of rows: part k holds
// rows [first[k], first[k + 1]).
std::vector<int64_t> row_parts(const Csr &b, std::size_t parts) {
    std::vector<int64_t> first(parts + 1, b.rows);
    first[0] = 0;
    const int64_t entries = b.ptr[b.rows];
    for (std::size_t k = 1; k < parts; ++k) {
        const int64_t want = entries / static_cast<int64_t>(parts) * static_cast<int64_t>(k);
        first[k] = std::lower_bound(b.ptr, b.ptr + b.rows, want) - b.ptr;
        first[k] = std::max(first[k], first[k - 1]);
    }
    return first;
}

// The parts of b's rows that its inverted index is counted and filed in, one a thread as
// `entry_threads` gives them, but never more than b's entries per column: each part keeps a
// count and a slot for every column, which would otherwise outgrow the index itself where the
// leaves are many and hold few rows.
std::vector<int64_t> index_parts(const Csr &b, int64_t n_cols, int n_threads) {
    const int64_t entries = b.ptr[b.rows];
    const auto most = static_cast<std::size_t>(std::max<int64_t>(1, entries / std::max<int64_t>(n_cols, 1)));
    return row_parts(b, std::min(entry_threads(entries, n_threads), most));
}

// Entries of each column of b, part by part: counts[k * n_cols + c] for part k of `first`.
std::vector<uint32_t> part_counts(const Csr &b, int64_t n_cols, const std::vector<int64_t> &first) {
    const std::size_t parts = first.size() - 1, cols = static_cast<std::size_t>(n_cols);
    std::vector<uint32_t> counts(parts * cols, 0);
    vantor::run_parallel(parts, parts, [&](std::size_t k) {
        uint32_t *c = counts.data() + k * cols;
        for (int64_t e = b.ptr[first[k]]; e < b.ptr[first[k + 1]]; ++e) ++c[b.idx[e]];
    });
    return counts;
}

// Files b's rows into the index, column by column from post_ptr on, in b's parts side by side:
// each part from the slots its counts reserve after those of the parts before it. The slots
// are `Slot` numbers, 32 bits where the index has no more entries: the parts' slots are looked
// up at random, one an entry, and narrower they stay in the second-level cache.
template <typename Slot, typename Row>
void file_index(const Csr &b, std::size_t cols, const std::vector<int64_t> &first, const std::vector<uint32_t> &counts,
                const std::vector<int64_t> &post_ptr, Row *index) {
    const std::size_t parts = first.size() - 1;
    std::vector<Slot> fill(parts * cols);
    for (std::size_t c = 0; c < cols; ++c) {
        auto at = static_cast<Slot>(post_ptr[c]);
        for (std::size_t k = 0; k < parts; ++k) {
            fill[k * cols + c] = at;
            at += counts[k * cols + c];
        }
    }
    vantor::run_parallel(parts, parts, [&](std::size_t k) {
        Slot *slot = fill.data() + k * cols;
        for (int64_t j = first[k]; j < first[k + 1]; ++j)
            for (int64_t e = b.ptr[j]; e < b.ptr[j + 1]; ++e) index[slot[b.idx[e]]++] = static_cast<Row>(j);
    });
}

// Counts through an inverted index of b: for each column, the rows of b holding it; the cost
// follows the shared pairs. The index lists every column's rows in ascending order; it is
// built in parts of b's rows side by side, each part filing its rows into the slots its
// counts reserve after those of the parts before it, so it is the index one pass would build.
// Its rows are `Row` numbers: 16 bits where b has no more rows, which halves what a row of a
// reads of it.
template <typename Row>
void count_through_index(const Csr &a, const Csr &b, int64_t n_cols, const std::vector<int64_t> &first,
                         const std::vector<uint32_t> &counts, const CountTable &table, float *out, int n_threads) {
    const int64_t nb_ = b.rows;
    const auto cols = static_cast<std::size_t>(n_cols);
    const std::size_t parts = first.size() - 1;
    std::vector<int64_t> post_ptr(cols + 1, 0);
    for (std::size_t k = 0; k < parts; ++k)
        for (std::size_t c = 0; c < cols; ++c) post_ptr[c + 1] += counts[k * cols + c];
    for (std::size_t c = 0; c < cols; ++c) post_ptr[c + 1] += post_ptr[c];
    // Not cleared first: the parts write every slot. Fresh memory of a large index lies on huge
    // pages, so that filing it faults a page in every 2 MiB, not every 4 KiB.
    const std::unique_ptr<Row, void (*)(void *)> post(
        static_cast<Row *>(vantor::fresh_bytes((static_cast<size_t>(b.ptr[nb_]) + 1) * sizeof(Row))), std::free);
    Row *const index = post.get();
    if (static_cast<uint64_t>(b.ptr[nb_]) <= UINT32_MAX)
        file_index<uint32_t>(b, cols, first, counts, post_ptr, index);
    else
        file_index<uint64_t>(b, cols, first, counts, post_ptr, index);
    // A row's columns send it to scattered stretches of the index, which the hardware does not
    // fetch ahead of time: the rows of the column kAhead entries on are asked for while these
    // are counted, their first kLines cache lines (the rest of a long column follows in order).
    constexpr int64_t kAhead = 4, kLines = 8, kPerLine = 64 / sizeof(Row);
    rows_in_turn(a.rows, n_threads, [&] { return std::vector<uint32_t>(static_cast<size_t>(nb_)); },
                 [&](std::vector<uint32_t> &cnt, int64_t lo, int64_t hi) {
        for (int64_t i = lo; i < hi; ++i) {
            std::fill(cnt.begin(), cnt.end(), 0u);
            const int64_t end = a.ptr[i + 1];
            for (int64_t k = a.ptr[i]; k < end; ++k) {
                if (k + kAhead < end) {
                    const int64_t ahead = a.idx[k + kAhead];
                    const int64_t from = post_ptr[ahead], to = std::min(post_ptr[ahead + 1], from + kLines * kPerLine);
                    for (int64_t p = from; p < to; p += kPerLine) __builtin_prefetch(index + p);
                }
                const int64_t c = a.idx[k];
                for (int64_t p = post_ptr[c]; p < post_ptr[c + 1]; ++p) ++cnt[index[p]];
            }
            float *row = out + i * nb_;
            for (int64_t j = 0; j < nb_; ++j) row[j] = table(cnt[j]);
        }
    });
}

// `first` and `counts` are b's parts and their column counts (index_parts, part_counts).
void count_inverted(const Csr &a, const Csr &b, int64_t n_cols, const std::vector<int64_t> &first,
                    const std::vector<uint32_t> &counts, const CountTable &table, float *out, int n_threads) {
    if (b.rows <= 0x10000)
        count_through_index<uint16_t>(a, b, n_cols, first, counts, table, out, n_threads);
    else
        count_through_index<int32_t>(a, b, n_cols, first, counts, table, out, n_threads);
}

// Local leaf position of every code entry within its tree's block, tree by tree: a (T, rows)
// matrix when `by_tree`, else (rows, T); `missing` where a row has no entry in a tree. Returns
// false, leaving `loc` partly filled, when a row holds two entries of one tree. Rows are filed
// on the threads, each into its own slots.
bool local_codes(const Csr &z, const int64_t *off, int64_t T, const std::vector<int32_t> &tree_of,
                 uint16_t missing, bool by_tree, std::vector<uint16_t> &loc, int n_threads) {
    loc.assign(static_cast<size_t>(z.rows * T), missing);
    std::atomic<bool> twice{false};
    vantor::parallel_for(static_cast<std::size_t>(z.rows), entry_threads(z.ptr[z.rows], n_threads),
                         [&](std::size_t lo, std::size_t hi, std::size_t) {
        for (auto i = static_cast<int64_t>(lo); i < static_cast<int64_t>(hi); ++i)
            for (int64_t k = z.ptr[i]; k < z.ptr[i + 1]; ++k) {
                const int64_t c = z.idx[k], t = tree_of[c];
                uint16_t &slot = loc[by_tree ? t * z.rows + i : i * T + t];
                if (slot != missing) {
                    twice.store(true);
                    return;
                }
                slot = static_cast<uint16_t>(c - off[t]);
            }
    });
    return !twice.load();
}

// Counts by comparing leaf positions tree by tree, in 16-bit lanes: the cost is
// rows(a) * T * rows(b) / lanes, whatever the leaf sizes. Returns false, writing nothing,
// when a row holds two entries of one tree.
bool count_dense(const Csr &a, const Csr &b, const int64_t *off, int64_t T, const CountTable &table,
                 float *out, int n_threads) {
    const int64_t n_cols = off[T], nb_ = b.rows;
    std::vector<int32_t> tree_of(static_cast<size_t>(n_cols));
    for (int64_t t = 0; t < T; ++t)
        for (int64_t c = off[t]; c < off[t + 1]; ++c) tree_of[c] = static_cast<int32_t>(t);
    // Distinct sentinels: a row missing from a tree matches nothing there.
    std::vector<uint16_t> A, B;
    if (!local_codes(a, off, T, tree_of, 0xFFFF, false, A, n_threads) ||
        !local_codes(b, off, T, tree_of, 0xFFFE, true, B, n_threads))
        return false;
    // Tiles of kRows rows of a by kCols rows of b: each tree's slice of b is loaded once for
    // the tile's rows, and the tile's counts stay in the first-level cache.
    constexpr int64_t kRows = 4, kCols = 512;
    const int64_t tiles = (a.rows + kRows - 1) / kRows;
    struct Counts {
        alignas(64) uint16_t cnt[kRows][kCols];
    };
    rows_in_turn(tiles, n_threads, [] { return Counts(); }, [&](Counts &scratch, int64_t lo, int64_t hi) {
        auto &cnt = scratch.cnt;
        for (int64_t tile = lo; tile < hi; ++tile) {
            const int64_t i0 = tile * kRows, rows = std::min(kRows, a.rows - i0);
            for (int64_t j0 = 0; j0 < nb_; j0 += kCols) {
                const int64_t cols = std::min(kCols, nb_ - j0);
                std::fill(&cnt[0][0], &cnt[0][0] + kRows * kCols, uint16_t{0});
                for (int64_t t = 0; t < T; ++t) {
                    // Rows past the end of a take the sentinel and count nothing.
                    uint16_t v[kRows];
                    for (int64_t r = 0; r < kRows; ++r) v[r] = r < rows ? A[(i0 + r) * T + t] : 0xFFFF;
                    const uint16_t *bt = B.data() + t * nb_ + j0;
                    for (int64_t j = 0; j < cols; ++j) {
                        const uint16_t x = bt[j];
                        cnt[0][j] = static_cast<uint16_t>(cnt[0][j] + (x == v[0]));
                        cnt[1][j] = static_cast<uint16_t>(cnt[1][j] + (x == v[1]));
                        cnt[2][j] = static_cast<uint16_t>(cnt[2][j] + (x == v[2]));
                        cnt[3][j] = static_cast<uint16_t>(cnt[3][j] + (x == v[3]));
                    }
                }
                for (int64_t r = 0; r < rows; ++r) {
                    float *row = out + (i0 + r) * nb_ + j0;
                    for (int64_t j = 0; j < cols; ++j) row[j] = table(cnt[r][j]);
                }
            }
        }
    });
    return true;
}

// The (rows(a), rows(b)) result, uninitialised: both counts write every entry, from the
// threads that compute them.
Out<float> new_block(const Csr &a, const Csr &b, float *&data) {
    const auto na = static_cast<size_t>(a.rows), nb_ = static_cast<size_t>(b.rows);
    return vantor::fresh_numpy<float>(na * nb_, {na, nb_}, data);
}

// (na, nb) float32 block: shared columns of two 0/1 CSR code matrices divided by T, rounded
// once from double so that it equals the sparse product of the codes divided by T.
Out<float> comemb(I64Vector a_ptr, I64Vector a_idx, I64Vector b_ptr, I64Vector b_idx,
                  int64_t n_cols, int64_t T, int n_threads) {
    if (T <= 0) throw std::invalid_argument("T must be positive");
    const Csr a = checked_csr(a_ptr, a_idx, n_cols, "Za", n_threads), b = checked_pair(a, b_ptr, b_idx, n_cols, n_threads);
    float *out = nullptr;
    Out<float> block = new_block(a, b, out);
    {
        nb::gil_scoped_release release;
        const std::vector<int64_t> first = index_parts(b, n_cols, n_threads);
        count_inverted(a, b, n_cols, first, part_counts(b, n_cols, first), CountTable(T), out, n_threads);
    }
    return block;
}

// The same block for hard leaf codes, whose columns fall in per-tree blocks [off[t], off[t+1])
// with at most one entry per row and block. Counted by whichever of the two methods does less
// work for these codes: the inverted index when leaves hold few rows of b, the tree-by-tree
// comparison otherwise. Both count the same pairs, so the block is the same.
Out<float> comemb_trees(I64Vector a_ptr, I64Vector a_idx, I64Vector b_ptr, I64Vector b_idx,
                        I64Vector off_, int64_t T, int n_threads) {
    if (T <= 0) throw std::invalid_argument("T must be positive");
    const int64_t n_trees = static_cast<int64_t>(off_.shape(0)) - 1;
    if (n_trees < 0) throw std::invalid_argument("off must hold the block offsets of every tree");
    const int64_t *off = off_.data();
    const int64_t n_cols = off[n_trees];
    const Csr a = checked_csr(a_ptr, a_idx, n_cols, "Za", n_threads), b = checked_pair(a, b_ptr, b_idx, n_cols, n_threads);
    bool small_blocks = n_trees <= 0xFFFF;
    for (int64_t t = 0; t < n_trees && small_blocks; ++t) small_blocks = off[t + 1] - off[t] < 0xFFFE;
    float *out = nullptr;
    Out<float> block = new_block(a, b, out);
    {
        nb::gil_scoped_release release;
        const CountTable table(T);
        // Work of the inverted index: one increment per shared (row of b, entry of a) pair,
        // summed exactly in integers.
        const auto cols = static_cast<std::size_t>(n_cols);
        const std::vector<int64_t> first = index_parts(b, n_cols, n_threads);
        const std::vector<uint32_t> counts = part_counts(b, n_cols, first);
        std::vector<uint64_t> col_rows(counts.begin(), counts.begin() + static_cast<std::ptrdiff_t>(cols));
        for (std::size_t k = 1; k + 1 < first.size(); ++k)
            for (std::size_t c = 0; c < cols; ++c) col_rows[c] += counts[k * cols + c];
        const auto a_entries = static_cast<std::size_t>(a.ptr[a.rows]);
        const std::size_t sum_threads = entry_threads(a.ptr[a.rows], n_threads);
        std::vector<uint64_t> part_sums(sum_threads, 0);
        vantor::parallel_for(a_entries, sum_threads, [&](std::size_t lo, std::size_t hi, std::size_t k) {
            uint64_t sum = 0;
            for (std::size_t e = lo; e < hi; ++e) sum += col_rows[static_cast<std::size_t>(a.idx[e])];
            part_sums[k] = sum;
        });
        uint64_t pairs = 0;
        for (const uint64_t sum : part_sums) pairs += sum;
        const double inverted = static_cast<double>(pairs);
        // A comparison lane costs about 1/24 of an increment of the inverted index (measured:
        // ~23e9 lanes and ~1e9 increments a second on two threads).
        const double dense = static_cast<double>(a.rows) * n_trees * b.rows / 24.0;
        if (!(small_blocks && inverted > dense &&
              count_dense(a, b, off, n_trees, table, out, n_threads)))
            count_inverted(a, b, n_cols, first, counts, table, out, n_threads);
    }
    return block;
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
    m.def("fk_comemb_trees", &comemb_trees, nb::arg("a_indptr"), nb::arg("a_indices"),
          nb::arg("b_indptr"), nb::arg("b_indices"), nb::arg("off"), nb::arg("T"),
          nb::arg("n_threads") = 0,
          "fk_comemb for hard leaf codes in the per-tree column blocks given by off.");
}
