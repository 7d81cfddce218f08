// Python's repr of every float of a column, as the CSV files of registered data sets hold them
// (float_repr.hpp), and an empty text for NaN.
// The texts come back as one byte buffer and the int64 offsets of an Arrow large-string array,
// or laid straight into the lines of a CSV file beside columns formatted already.
#include <cstdint>
#include <cstring>
#include <vector>

#include <nanobind/ndarray.h>
#include <nanobind/stl/vector.h>

#include "bindings.hpp"
#include "float_repr.hpp"
#include "worker_blocks.hpp"

namespace {

using Values = nb::ndarray<const double, nb::ndim<1>, nb::c_contig, nb::device::cpu>;
using Bytes = nb::ndarray<nb::numpy, std::uint8_t, nb::ndim<1>>;
using Offsets = nb::ndarray<nb::numpy, std::int64_t, nb::ndim<1>>;
using TextBytes = nb::ndarray<const std::uint8_t, nb::ndim<1>, nb::c_contig, nb::device::cpu>;
using TextOffsets = nb::ndarray<const std::int64_t, nb::ndim<1>, nb::c_contig, nb::device::cpu>;

constexpr std::size_t kMaxText = vantor::kMaxFloatText;

// Works in a single pass: each text is written where the last one ended, so the bytes `float_repr`
// spills past a text are overwritten by the next one and only the final spill needs room of its
// own.
nb::tuple float_repr_texts(Values values) {
    const std::size_t n = values.shape(0);
    auto *offsets = new std::int64_t[n + 1];
    // The capsule takes the array before the next allocation, so a throw from that one still frees
    // this.
    nb::capsule offsets_owner(offsets, [](void *ptr) noexcept { delete[] static_cast<std::int64_t *>(ptr); });
    // Sized for the worst case, since lengths are known only after formatting. The last value
    // starts at (n - 1) * 32 at most and may touch 64 bytes from there, which is n * 32 + 32.
    auto *buffer = new std::uint8_t[n * kMaxText + vantor::kFloatSlack];
    nb::capsule buffer_owner(buffer, [](void *ptr) noexcept { delete[] static_cast<std::uint8_t *>(ptr); });
    std::size_t size = 0;
    {
        // The loop uses raw pointers only, so it can run without the GIL; the scope must close
        // before the tuple and arrays below are made, as those are Python objects.
        nb::gil_scoped_release release;
        const double *v = values.data();
        offsets[0] = 0;
        for (std::size_t i = 0; i < n; ++i) {
            size += vantor::float_repr(v[i], reinterpret_cast<char *>(buffer) + size);
            // For 1.5, NaN and -2.0 the offsets become 0, 3, 3, 7: an empty text repeats the
            // offset before it.
            offsets[i + 1] = static_cast<std::int64_t>(size);
        }
    }
    return nb::make_tuple(Bytes(buffer, {size}, buffer_owner), Offsets(offsets, {n + 1}, offsets_owner));
}

// One column of CSV lines: floats formatted here, or texts formatted (and quoted) already.
struct Column {
    // Exactly one kind is set: `floats`, or `bytes` together with `offsets`. The pointers are
    // borrowed from the argument arrays, which outlive the formatting.
    const double *floats = nullptr;
    const std::uint8_t *bytes = nullptr;
    const std::int64_t *offsets = nullptr;
};

nb::list csv_lines(std::vector<Values> floats, std::vector<TextBytes> text_bytes, std::vector<TextOffsets> text_offsets,
                std::vector<int> kinds, std::size_t rows, long n_threads) {
    // With equal lengths, checking `next_text` against `text_bytes` alone below also covers
    // `text_offsets`.
    if (text_bytes.size() != text_offsets.size()) throw nb::value_error("text_bytes and text_offsets differ in length");
    std::vector<Column> columns;
    std::size_t next_float = 0, next_text = 0, widest = 0;
    for (int kind : kinds) {
        Column column;
        if (kind == 0) {
            if (next_float >= floats.size() || floats[next_float].shape(0) != rows)
                throw nb::value_error("a float column is missing or does not hold one value per row");
            column.floats = floats[next_float++].data();
            // Only float columns add to the per-row bound; text bytes are counted exactly for each
            // block.
            widest += kMaxText;
        } else {
            if (next_text >= text_bytes.size() || text_offsets[next_text].shape(0) != rows + 1)
                throw nb::value_error("a text column is missing or does not hold one offset per row and one more");
            column.bytes = text_bytes[next_text].data();
            column.offsets = text_offsets[next_text++].data();
        }
        columns.push_back(column);
    }
    const bool lone = columns.size() == 1;
    constexpr std::size_t kGrain = 8192;
    // Rounded up, so 8193 rows make 2 blocks and 0 rows make none, giving an empty list.
    const std::size_t blocks = (rows + kGrain - 1) / kGrain;
    // Each block of lines is laid out in a buffer of its own, sized for its widest case.
    std::vector<std::uint8_t *> parts(blocks, nullptr);
    // Each block writes only its own slot of `parts` and `sizes`, so the workers need no lock.
    std::vector<std::size_t> sizes(blocks, 0);
    try {
        nb::gil_scoped_release release;
        vantor::parallel_blocks(rows, kGrain, n_threads, [&](std::size_t begin, std::size_t end) {
            std::size_t texts = 0;
            for (const Column &column : columns)
                if (column.offsets) texts += static_cast<std::size_t>(column.offsets[end] - column.offsets[begin]);
            // The slot follows from the first row, which relies on every range starting at a
            // multiple of kGrain.
            const std::size_t block = begin / kGrain;
            // Beyond the field bytes a row needs columns - 1 commas, a newline and at most two
            // quotes, hence columns + 2. One float column takes up to 32 + 3 = 35 bytes a row.
            parts[block] = new std::uint8_t[(end - begin) * (widest + columns.size() + 2) + texts + vantor::kFloatSlack];
            char *const first = reinterpret_cast<char *>(parts[block]);
            char *o = first;
            for (std::size_t i = begin; i < end; ++i) {
                for (std::size_t j = 0; j < columns.size(); ++j) {
                    if (j) *o++ = ',';
                    const Column &column = columns[j];
                    std::size_t size;
                    if (column.floats) {
                        // May write past its text, so fields must be laid out left to right;
                        // whatever follows overwrites the spill.
                        size = vantor::float_repr(column.floats[i], o);
                    } else {
                        size = static_cast<std::size_t>(column.offsets[i + 1] - column.offsets[i]);
                        std::memcpy(o, column.bytes + column.offsets[i], size);
                    }
                    o += size;
                    // The csv module quotes a line's only field when it is empty, so the line is not blank.
                    if (lone && size == 0) {
                        *o++ = '"';
                        *o++ = '"';
                    }
                }
                *o++ = '\n';
            }
            sizes[block] = static_cast<std::size_t>(o - first);
        });
    } catch (...) {
        // Slots no block has filled are still null, which delete[] ignores.
        for (std::uint8_t *part : parts) delete[] part;
        throw;
    }
    nb::list out;
    for (std::size_t block = 0; block < blocks; ++block) {
        // Ownership of each buffer moves from `parts` to a capsule here. Going by block index
        // keeps the lines in row order, whichever block finished first.
        nb::capsule owner(parts[block], [](void *ptr) noexcept { delete[] static_cast<std::uint8_t *>(ptr); });
        out.append(Bytes(parts[block], {sizes[block]}, owner));
    }
    return out;
}

}  // namespace

void bind_float_texts(nb::module_ &m) {
    m.def("float_repr_texts", &float_repr_texts, nb::arg("values"),
          "Python's repr of each float of a 1-D float64 array (an empty text for NaN), as a pair: "
          "the uint8 buffer of all texts one after another, and the n + 1 int64 offsets where each "
          "begins and the last ends.");
    // The nb::arg names pair with the parameters by position, so both lists must change together.
    m.def("csv_lines", &csv_lines, nb::arg("floats"), nb::arg("text_bytes"), nb::arg("text_offsets"),
          nb::arg("kinds"), nb::arg("rows"), nb::arg("n_threads") = 0,
          "The CSV lines of `rows` rows as a list of uint8 buffers (lines in order), fields joined by "
          "commas, each line ended "
          "by a newline. `kinds` gives each column's kind in order: 0 takes the next float64 array of "
          "`floats`, written as Python's repr (NaN as an empty field); 1 takes the next text column, "
          "its bytes and its rows + 1 int64 offsets, copied as they are. The only field of a "
          "one-column line is written as \"\" when empty.");
}
