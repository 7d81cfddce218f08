// The body of a registered frame's CSV file parsed into its columns, a block of lines at a time,
// on the caller's threads: float64 and int64 columns straight into the caller's arrays, text
// columns into Arrow string buffers.
//
// It reads only the forms the files' writer gives (float_texts.cpp and the Arrow formatting
// beside it), each exactly: a float as the shortest text that reads back to it (std::from_chars
// rounds correctly, as Arrow's parser does), "inf", "-inf" or "nan", an empty field as a missing
// float; an integer as its digits; a text bare, or quoted with its quotes doubled. Any other
// field (a quoted number, a '+' sign, spaces, a carriage return, a line of another number of
// fields, a number out of range) makes the whole block come back unread: the caller then reads
// the file with the general reader, whatever it holds.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <system_error>
#include <vector>

#include <nanobind/ndarray.h>
#include <nanobind/stl/vector.h>

#include "bindings.hpp"
#include "fresh_arrays.hpp"
#include "threads.hpp"

namespace {

using Body = nb::ndarray<const std::uint8_t, nb::ndim<1>, nb::c_contig, nb::device::cpu>;
using FloatColumns = nb::ndarray<double, nb::ndim<2>, nb::c_contig, nb::device::cpu>;
using IntColumns = nb::ndarray<std::int64_t, nb::ndim<2>, nb::c_contig, nb::device::cpu>;
using Bytes = nb::ndarray<nb::numpy, std::uint8_t>;
using Offsets = nb::ndarray<nb::numpy, std::int32_t>;

enum Kind : int { kFloat = 0, kInt = 1, kText = 2 };

struct Layout {
    std::vector<int> kinds;
    std::vector<std::size_t> slot;  // the column's row in its kind's array, or its text number
    std::size_t texts = 0;
    double *floats = nullptr;
    std::int64_t *ints = nullptr;
    std::size_t rows = 0;  // rows the arrays hold
};

// The texts one part of a block read for each text column.
struct TextParts {
    std::vector<std::vector<char>> bytes;
    std::vector<std::vector<std::int32_t>> offsets;
};

// Whether the field at p is `word` followed by `delimiter`.
inline bool is_word(const char *p, const char *end, const char *word, char delimiter) {
    const std::size_t n = std::strlen(word);
    return static_cast<std::size_t>(end - p) > n && std::memcmp(p, word, n) == 0 && p[n] == delimiter;
}

// One float field at p, followed by `delimiter`: its end, or nullptr for another form.
inline const char *float_field(const char *p, const char *end, char delimiter, double &value) {
    if (*p == delimiter) {
        value = std::numeric_limits<double>::quiet_NaN();
        return p;
    }
    const char *digits = *p == '-' ? p + 1 : p;
    if (digits < end && !((*digits >= '0' && *digits <= '9') || *digits == '.')) {
        // Only the words the writer gives: "infinity", "NaN" or "nan(...)" go to the general reader.
        if (is_word(p, end, "inf", delimiter)) {
            value = std::numeric_limits<double>::infinity();
            return p + 3;
        }
        if (is_word(p, end, "-inf", delimiter)) {
            value = -std::numeric_limits<double>::infinity();
            return p + 4;
        }
        if (is_word(p, end, "nan", delimiter)) {
            value = std::numeric_limits<double>::quiet_NaN();
            return p + 3;
        }
        return nullptr;
    }
    const auto read = std::from_chars(p, end, value);
    if (read.ec != std::errc() || read.ptr == end || *read.ptr != delimiter) return nullptr;
    return read.ptr;
}

inline const char *int_field(const char *p, const char *end, char delimiter, std::int64_t &value) {
    const auto read = std::from_chars(p, end, value);
    if (read.ec != std::errc() || read.ptr == end || *read.ptr != delimiter) return nullptr;
    return read.ptr;
}

inline bool has_line_break(const char *p, const char *end) {
    return std::memchr(p, '\n', end - p) != nullptr || std::memchr(p, '\r', end - p) != nullptr;
}

// One text field at p, its text appended to `out`: its end, or nullptr for another form.
inline const char *text_field(const char *p, const char *end, char delimiter, std::vector<char> &out) {
    if (*p != '"') {
        const char *q = p;
        while (q < end && *q != ',' && *q != '\n' && *q != '"' && *q != '\r') ++q;
        if (q == end || *q != delimiter) return nullptr;
        out.insert(out.end(), p, q);
        return q;
    }
    ++p;
    for (;;) {
        const char *q = static_cast<const char *>(std::memchr(p, '"', end - p));
        // A line break inside quotes: the file holds one though its record says none, or a line
        // was cut at it. Either way the general reader reads it.
        if (q == nullptr || q + 1 >= end || has_line_break(p, q)) return nullptr;
        out.insert(out.end(), p, q);
        if (q[1] == '"') {  // a doubled quote stands for one
            out.push_back('"');
            p = q + 2;
            continue;
        }
        return q[1] == delimiter ? q + 1 : nullptr;
    }
}

// Parses the lines of [p, end), each ended by '\n', as the rows from `row` on; false when a
// field is not of the forms read here or there are more rows than the arrays hold.
bool parse_lines(const char *p, const char *end, std::size_t row, const Layout &layout, TextParts &texts) {
    const std::size_t columns = layout.kinds.size();
    while (p < end) {
        if (row >= layout.rows) return false;
        for (std::size_t j = 0; j < columns; ++j) {
            const char delimiter = j + 1 == columns ? '\n' : ',';
            const std::size_t slot = layout.slot[j];
            if (layout.kinds[j] == kFloat) {
                p = float_field(p, end, delimiter, layout.floats[slot * layout.rows + row]);
            } else if (layout.kinds[j] == kInt) {
                p = int_field(p, end, delimiter, layout.ints[slot * layout.rows + row]);
            } else {
                std::vector<char> &bytes = texts.bytes[slot];
                p = text_field(p, end, delimiter, bytes);
                if (bytes.size() > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) return false;
                texts.offsets[slot].push_back(static_cast<std::int32_t>(bytes.size()));
            }
            if (p == nullptr) return false;
            ++p;  // past the delimiter
        }
        ++row;
    }
    return true;
}

// The parts of [begin, end) that `threads` threads parse: about equal in size, each from a
// line's start to just after a line break.
std::vector<const char *> line_parts(const char *begin, const char *end, std::size_t threads) {
    const std::size_t length = static_cast<std::size_t>(end - begin);
    std::vector<const char *> cuts{begin};
    for (std::size_t k = 1; k < threads; ++k) {
        const char *at = std::max(cuts.back(), begin + length * k / threads);
        if (at == end) break;
        const char *line_end = at == begin ? nullptr : static_cast<const char *>(std::memchr(at - 1, '\n', end - (at - 1)));
        if (line_end == nullptr || line_end + 1 == end) break;
        if (line_end + 1 > cuts.back()) cuts.push_back(line_end + 1);
    }
    cuts.push_back(end);
    return cuts;
}

// Reads the whole lines at the start of `body` (all of it when `final`) into the arrays' rows
// from `first` on. Returns (bytes read, rows read, [(bytes, int32 offsets)] for each text
// column), or None when a field is not of the forms read here, a final block's last line has
// no line break, or the arrays hold fewer rows.
nb::object csv_block(Body body, bool final, std::vector<int> kinds, FloatColumns floats, IntColumns ints,
                     std::size_t first, long n_threads) {
    Layout layout;
    layout.kinds = kinds;
    std::size_t n_floats = 0, n_ints = 0;
    for (int kind : kinds) {
        if (kind == kFloat) layout.slot.push_back(n_floats++);
        else if (kind == kInt) layout.slot.push_back(n_ints++);
        else if (kind == kText) layout.slot.push_back(layout.texts++);
        else throw nb::value_error("a column kind must be 0 (float), 1 (integer) or 2 (text)");
    }
    if (kinds.empty()) throw nb::value_error("kinds must name at least one column");
    if (floats.shape(0) != n_floats || ints.shape(0) != n_ints || floats.shape(1) != ints.shape(1))
        throw nb::value_error("floats and ints must hold a row for each column of their kind, of one length");
    layout.rows = floats.shape(1);
    layout.floats = floats.data();
    layout.ints = ints.data();

    const char *begin = reinterpret_cast<const char *>(body.data());
    std::size_t length = body.shape(0);
    // Up to the last line break: the rest begins the next block's first line.
    while (length > 0 && begin[length - 1] != '\n') --length;
    if (final && length != body.shape(0)) return nb::none();
    const char *end = begin + length;

    std::vector<TextParts> parts;
    std::vector<std::size_t> rows;
    bool read = true;
    {
        nb::gil_scoped_release release;
        const std::vector<const char *> cuts =
            line_parts(begin, end, vantor::thread_count(n_threads, length / (std::size_t{1} << 16) + 1));
        const std::size_t n_parts = cuts.size() - 1;
        rows.assign(n_parts + 1, 0);
        parts.resize(n_parts);
        std::vector<char> ok(n_parts, 1);
        // The rows of each part first, so that each part knows its first row.
        vantor::run_parallel(n_parts, n_parts, [&](std::size_t k) {
            rows[k + 1] = static_cast<std::size_t>(std::count(cuts[k], cuts[k + 1], '\n'));
        });
        for (std::size_t k = 0; k < n_parts; ++k) rows[k + 1] += rows[k];
        vantor::run_parallel(n_parts, n_parts, [&](std::size_t k) {
            TextParts &texts = parts[k];
            texts.bytes.resize(layout.texts);
            texts.offsets.resize(layout.texts);
            for (auto &offsets : texts.offsets) offsets.reserve(rows[k + 1] - rows[k]);
            ok[k] = parse_lines(cuts[k], cuts[k + 1], first + rows[k], layout, texts);
        });
        for (char good : ok) read = read && good;
    }
    if (!read) return nb::none();
    const std::size_t n_rows = rows.back();
    nb::list texts;
    for (std::size_t t = 0; t < layout.texts; ++t) {
        std::size_t bytes = 0;
        for (const TextParts &part : parts) bytes += part.bytes[t].size();
        if (bytes > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) return nb::none();
        std::uint8_t *data = nullptr;
        std::int32_t *offsets = nullptr;
        Bytes data_array = vantor::fresh_numpy<std::uint8_t>(bytes, {bytes}, data);
        Offsets offsets_array = vantor::fresh_numpy<std::int32_t>(n_rows + 1, {n_rows + 1}, offsets);
        std::int32_t base = 0;
        std::size_t at = 0;
        offsets[0] = 0;
        for (const TextParts &part : parts) {
            const std::vector<char> &part_bytes = part.bytes[t];
            if (!part_bytes.empty()) std::memcpy(data + base, part_bytes.data(), part_bytes.size());
            for (std::int32_t offset : part.offsets[t]) offsets[++at] = base + offset;
            base += static_cast<std::int32_t>(part_bytes.size());
        }
        texts.append(nb::make_tuple(data_array, offsets_array));
    }
    return nb::make_tuple(length, n_rows, texts);
}

}  // namespace

void bind_csv_fields(nb::module_ &m) {
    m.def("csv_block", &csv_block, nb::arg("body"), nb::arg("final"), nb::arg("kinds"), nb::arg("floats"),
          nb::arg("ints"), nb::arg("first"), nb::arg("n_threads") = 0,
          "Parse the whole CSV lines at the start of the uint8 buffer `body` (all of it when `final`), "
          "one column of `kinds` a field (0: float64, 1: int64, 2: text), into rows `first` on: "
          "floats into the rows of the 2-D float64 array `floats` (an empty field as NaN), integers "
          "into those of the 2-D int64 array `ints`, one row of each array per column of its kind. "
          "Returns (bytes read, rows read, [(uint8 bytes, int32 offsets)] for each text column, the "
          "rows' texts unquoted), or None when a field is not of the forms the frame writer gives, "
          "a final block's last line has no line break, or the arrays hold too few rows.");
}
