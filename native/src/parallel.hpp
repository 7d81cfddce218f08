// Helpers shared by the kernel families: a static split of a range over the pool's threads
// (threads.hpp) and the hand-over of a result buffer to NumPy without a copy.
#pragma once

#include <algorithm>
#include <cstddef>
#include <initializer_list>
#include <utility>
#include <vector>

#include "threads.hpp"

#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>

namespace vantor {

namespace nb = nanobind;

// Calls fn(begin, end, chunk) on contiguous chunks of [0, n). Each chunk is fixed by n and the
// thread count alone, and callers write disjoint outputs per item, so results never depend on
// scheduling (nor on which thread runs a chunk).
template <class Fn>
void parallel_for(std::size_t n, std::size_t n_threads, Fn fn) {
    if (n == 0) return;
    if (n_threads <= 1) {
        fn(std::size_t{0}, n, std::size_t{0});
        return;
    }
    const std::size_t step = (n + n_threads - 1) / n_threads;
    const std::size_t chunks = (n + step - 1) / step;
    run_parallel(chunks, chunks, [&](std::size_t c) { fn(c * step, std::min(n, c * step + step), c); });
}

// Moves a filled buffer into a NumPy array that owns it.
template <class T>
nb::ndarray<nb::numpy, T> to_numpy(std::vector<T> &&buffer, std::initializer_list<std::size_t> shape) {
    auto *owned = new std::vector<T>(std::move(buffer));
    nb::capsule owner(owned, [](void *p) noexcept { delete static_cast<std::vector<T> *>(p); });
    return nb::ndarray<nb::numpy, T>(owned->data(), shape, owner);
}

// Hands an uninitialised array of n values to NumPy through `data`; the kernel fills every
// entry, so a large result is first touched by the threads that fill it, not zeroed first.
template <class T>
nb::ndarray<nb::numpy, T> new_numpy(std::size_t n, std::initializer_list<std::size_t> shape, T *&data) {
    T *owned = new T[n > 0 ? n : 1];
    data = owned;
    nb::capsule owner(owned, [](void *p) noexcept { delete[] static_cast<T *>(p); });
    return nb::ndarray<nb::numpy, T>(owned, shape, owner);
}

}  // namespace vantor
