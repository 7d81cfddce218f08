// A 64-bit key per row of a table's values, read in place from its columns: each value as the
// 32 bits of the float32 it rounds to (-0 as 0, every NaN as one), two words a 64-bit number,
// the numbers weighed by odd weights of their position and summed (modulo 2**64), the sum mixed
// by splitmix64's finaliser. The key of vantor.utils.training_rows, in one pass of the rows.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <nanobind/ndarray.h>

#include "array_checks.hpp"
#include "bindings.hpp"
#include "worker_blocks.hpp"

namespace {

using Doubles = nb::ndarray<const double, nb::ndim<1>, nb::device::cpu>;
using Floats = nb::ndarray<const float, nb::ndim<1>, nb::device::cpu>;
using Words = nb::ndarray<const std::uint32_t, nb::ndim<1>, nb::device::cpu>;
using Rows = nb::ndarray<const std::int64_t, nb::ndim<1>, nb::c_contig, nb::device::cpu>;
using Weights = nb::ndarray<const std::uint64_t, nb::ndim<1>, nb::c_contig, nb::device::cpu>;
using Keys = nb::ndarray<nb::numpy, std::uint64_t, nb::ndim<1>>;

// Rows are handed to the threads in blocks of this many; the block size affects only how work is
// shared out, since a row's key depends on that row alone.
constexpr std::size_t kRowsPerTask = 4096;
constexpr std::uint32_t kNaNWord = 0x7FC00000u;  // NumPy's float32 NaN

// One column: its values' address, their stride in elements, and how its words are read.
struct Column {
    // `word_at` reads kWord through its default branch, so a kind added here needs a case of its
    // own there or its data is read as uint32.
    enum Kind { kDouble, kFloat, kWord } kind;
    const void *data;
    std::int64_t stride;
};

// Maps equal floats to equal bits. The zero is added before the bits are taken, because -0 and 0
// compare equal but differ in the sign bit; only a NaN differs from itself, so the second test
// catches every payload and sign.
inline std::uint32_t float_word(float value) {
    value += 0.0f;  // -0 as 0
    if (value != value) return kNaNWord;
    std::uint32_t word;
    std::memcpy(&word, &value, sizeof word);
    return word;
}

inline std::uint32_t word_at(const Column &column, std::int64_t row) {
    switch (column.kind) {
        case Column::kDouble:
            // Narrowing comes first, so a double such as -1e-50, which rounds to -0 in float32,
            // still ends as the word of 0.
            return float_word(static_cast<float>(static_cast<const double *>(column.data)[row * column.stride]));
        case Column::kFloat:
            return float_word(static_cast<const float *>(column.data)[row * column.stride]);
        default:
            // Taken as it is: the word 0x80000000 stays distinct from 0 here, though as a float's
            // bits it would be -0.
            return static_cast<const std::uint32_t *>(column.data)[row * column.stride];
    }
}

// Each step can be undone (a shift xored in, a product with an odd constant modulo 2**64), so
// different sums keep different keys; 0 stays 0.
inline std::uint64_t mixed(std::uint64_t h) {
    h ^= h >> 30;
    h *= 0xBF58476D1CE4E5B9ull;
    h ^= h >> 27;
    h *= 0x94D049BB133111EBull;
    h ^= h >> 31;
    return h;
}

// The call for position 0 sets `n_values` and later calls are checked against it, so columns must
// be taken in order from 0.
Column column_of(nb::handle item, std::size_t &n_values, std::size_t position) {
    Column column{};
    std::size_t size = 0;
    Doubles doubles;
    Floats floats;
    Words words;
    // Conversion is off: the Column keeps a bare address and no reference, so a converted
    // temporary would be gone once this function returns.
    if (nb::try_cast(item, doubles, false)) {
        column = {Column::kDouble, doubles.data(), doubles.stride(0)};
        size = doubles.shape(0);
    } else if (nb::try_cast(item, floats, false)) {
        column = {Column::kFloat, floats.data(), floats.stride(0)};
        size = floats.shape(0);
    } else if (nb::try_cast(item, words, false)) {
        column = {Column::kWord, words.data(), words.stride(0)};
        size = words.shape(0);
    } else {
        throw nb::type_error(("column " + std::to_string(position) +
                              " must be a 1-D float64, float32 or uint32 array").c_str());
    }
    if (position == 0) n_values = size;
    vantor::require_size(size, n_values, "every column", "(values,) of one length");
    return column;
}

Keys row_keys(nb::list columns, nb::object rows, Weights weights, long n_threads) {
    const std::size_t n_columns = nb::len(columns);
    // Rounded up, so a last column without a partner has a weight too: 5 columns need 3 weights.
    if (weights.shape(0) != (n_columns + 1) / 2)
        throw nb::value_error(("weights must hold one weight a pair of columns: " + std::to_string((n_columns + 1) / 2) +
                               ", got " + std::to_string(weights.shape(0))).c_str());
    // Stays 0 for an empty list, in which case every picked row is out of range.
    std::size_t n_values = 0;
    std::vector<Column> read;
    read.reserve(n_columns);
    for (std::size_t j = 0; j < n_columns; ++j) {
        nb::object item = columns[j];
        read.push_back(column_of(item, n_values, j));
    }
    const std::int64_t *picked = nullptr;
    std::size_t n_rows = n_values;
    // Declared outside the branch because `picked` points into it until the sweep ends.
    Rows chosen;
    if (!rows.is_none()) {
        chosen = nb::cast<Rows>(rows);
        picked = chosen.data();
        n_rows = chosen.shape(0);
        // Checked before the sweep, which indexes the columns unchecked. Repeats and any order are
        // accepted.
        for (std::size_t r = 0; r < n_rows; ++r)
            if (picked[r] < 0 || static_cast<std::size_t>(picked[r]) >= n_values)
                throw nb::value_error(("rows holds " + std::to_string(picked[r]) + ", outside 0 .. " +
                                       std::to_string(n_values) + " - 1").c_str());
    }
    auto *out = new std::uint64_t[n_rows > 0 ? n_rows : 1];
    // Owns the buffer from here on, so it is freed if a later step throws, and otherwise lives as
    // long as the returned array.
    nb::capsule owner(out, [](void *p) noexcept { delete[] static_cast<std::uint64_t *>(p); });
    const std::uint64_t *weight = weights.data();
    {
        nb::gil_scoped_release release;
        vantor::parallel_blocks(n_rows, kRowsPerTask, n_threads, [&](std::size_t begin, std::size_t end) {
            for (std::size_t r = begin; r < end; ++r) {
                const std::int64_t row = picked ? picked[r] : static_cast<std::int64_t>(r);
                std::uint64_t sum = 0;
                for (std::size_t j = 0; j < n_columns; j += 2) {
                    std::uint64_t pair = word_at(read[j], row);
                    // Widened before the shift, as shifting a 32-bit value by 32 is undefined.
                    // Words 1 and 2 give 0x0000000200000001; an unpaired last column leaves the
                    // high half 0.
                    if (j + 1 < n_columns) pair |= static_cast<std::uint64_t>(word_at(read[j + 1], row)) << 32;
                    sum += pair * weight[j / 2];
                }
                out[r] = mixed(sum);
            }
        });
    }
    return Keys(out, {n_rows}, owner);
}

}  // namespace

void bind_row_keys(nb::module_ &m) {
    m.def("row_keys", &row_keys, nb::arg("columns"), nb::arg("rows").none(), nb::arg("weights"),
          nb::arg("n_threads") = 0,
          "A 64-bit key per row of the 1-D arrays `columns` (float64 or float32, read as the float32\n"
          "they round to with -0 as 0 and every NaN as one; uint32, read as they are), at the\n"
          "positions `rows` (int64, or None for every row): the words of a row two at a time as\n"
          "64-bit numbers (the first the low half), weighed by `weights` (one a pair), summed modulo\n"
          "2**64 and mixed by splitmix64's finaliser.");
}
