// Python's repr of every float of a column, as the CSV files of registered data sets hold them:
// the shortest digits that read back to the same double, laid out as repr lays them out (fixed
// notation for decimal exponents from -4 to 15 with at least one digit after the point, else
// d.ddde+XX with a two-digit exponent at least), "inf" and "-inf", and an empty text for NaN.
// The texts come back as one byte buffer and the int64 offsets of an Arrow large-string array.
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <system_error>

#include <nanobind/ndarray.h>

#include "bindings.hpp"

namespace {

using Values = nb::ndarray<const double, nb::ndim<1>, nb::c_contig, nb::device::cpu>;
using Bytes = nb::ndarray<nb::numpy, std::uint8_t, nb::ndim<1>>;
using Offsets = nb::ndarray<nb::numpy, std::int64_t, nb::ndim<1>>;

// The longest text: a sign, 17 digits, a point and "e-308" fit well within 32 bytes.
constexpr std::size_t kMaxText = 32;

// Writes repr(value) at out and returns its length.
std::size_t repr_of(double value, char *out) {
    if (std::isnan(value)) return 0;
    if (std::isinf(value)) {
        const char *text = value > 0 ? "inf" : "-inf";
        const std::size_t size = std::strlen(text);
        std::memcpy(out, text, size);
        return size;
    }
    char scientific[kMaxText];
    const auto result = std::to_chars(scientific, scientific + kMaxText, value, std::chars_format::scientific);
    const char *p = scientific;
    char *o = out;
    if (*p == '-') *o++ = *p++;
    // The shortest digits d.ddd and the exponent of "d.ddde[+-]XX".
    char digits[kMaxText];
    std::size_t count = 0;
    for (; p < result.ptr && *p != 'e'; ++p)
        if (*p != '.') digits[count++] = *p;
    int exponent = 0;
    std::from_chars(p + 1 + (p[1] == '+'), result.ptr, exponent);
    // repr's point position: the value is 0.ddd times ten to `point`.
    const int point = exponent + 1;
    if (point > -4 && point <= 16) {
        if (point <= 0) {
            *o++ = '0';
            *o++ = '.';
            for (int i = 0; i < -point; ++i) *o++ = '0';
            std::memcpy(o, digits, count);
            o += count;
        } else if (static_cast<std::size_t>(point) >= count) {
            std::memcpy(o, digits, count);
            o += count;
            for (std::size_t i = count; i < static_cast<std::size_t>(point); ++i) *o++ = '0';
            *o++ = '.';
            *o++ = '0';
        } else {
            std::memcpy(o, digits, point);
            o += point;
            *o++ = '.';
            std::memcpy(o, digits + point, count - point);
            o += count - point;
        }
        return static_cast<std::size_t>(o - out);
    }
    *o++ = digits[0];
    if (count > 1) {
        *o++ = '.';
        std::memcpy(o, digits + 1, count - 1);
        o += count - 1;
    }
    *o++ = 'e';
    *o++ = exponent < 0 ? '-' : '+';
    const int magnitude = exponent < 0 ? -exponent : exponent;
    if (magnitude < 10) *o++ = '0';
    o = std::to_chars(o, out + kMaxText, magnitude).ptr;
    return static_cast<std::size_t>(o - out);
}

nb::tuple float_repr_texts(Values values) {
    const std::size_t n = values.shape(0);
    auto *offsets = new std::int64_t[n + 1];
    nb::capsule offsets_owner(offsets, [](void *ptr) noexcept { delete[] static_cast<std::int64_t *>(ptr); });
    auto *buffer = new std::uint8_t[n * kMaxText + 1];
    nb::capsule buffer_owner(buffer, [](void *ptr) noexcept { delete[] static_cast<std::uint8_t *>(ptr); });
    std::size_t size = 0;
    {
        nb::gil_scoped_release release;
        const double *v = values.data();
        offsets[0] = 0;
        for (std::size_t i = 0; i < n; ++i) {
            size += repr_of(v[i], reinterpret_cast<char *>(buffer) + size);
            offsets[i + 1] = static_cast<std::int64_t>(size);
        }
    }
    return nb::make_tuple(Bytes(buffer, {size}, buffer_owner), Offsets(offsets, {n + 1}, offsets_owner));
}

}  // namespace

void bind_float_texts(nb::module_ &m) {
    m.def("float_repr_texts", &float_repr_texts, nb::arg("values"),
          "Python's repr of each float of a 1-D float64 array (an empty text for NaN), as a pair: "
          "the uint8 buffer of all texts one after another, and the n + 1 int64 offsets where each "
          "begins and the last ends.");
}
