// Shape checks shared by the kernels: a wrong shape is a ValueError naming what was expected.
#pragma once

#include <cstddef>
#include <string>

#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>

namespace vantor {

// Works for any array type with ndim(), and should run before a shape(i) call that relies on that
// many dimensions.
template <class Array>
void require_ndim(const Array &array, std::size_t ndim, const char *name, const char *expected) {
    if (array.ndim() != ndim) {
        // The joined string is a temporary that dies with this statement; the exception keeps its
        // own copy of the text.
        throw nanobind::value_error((std::string(name) + " must have shape " + expected + ", got " +
                                     std::to_string(array.ndim()) + " dimensions")
                                        .c_str());
    }
}

// Checks one dimension: triples of shape (10, 4) end in "got 4 where 3 was expected".
inline void require_size(std::size_t got, std::size_t want, const char *name, const char *expected) {
    if (got != want) {
        throw nanobind::value_error((std::string(name) + " must have shape " + expected + ", got " +
                                     std::to_string(got) + " where " + std::to_string(want) +
                                     " was expected")
                                        .c_str());
    }
}

}  // namespace vantor
