// Helpers shared by the kernel families: a static split of a range over threads and the
// hand-over of a result buffer to NumPy without a copy.
#pragma once

#include <algorithm>
#include <cstddef>
#include <initializer_list>
#include <thread>
#include <utility>
#include <vector>

#include "threads.hpp"

#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>

namespace vantor {

namespace nb = nanobind;

// Threads to use for `work` items: 0 takes the package's thread setting; never more threads
// than items.
inline std::size_t thread_count(long requested, std::size_t work) {
    std::size_t n = requested > 0 ? static_cast<std::size_t>(requested) : default_thread_count();
    n = std::max<std::size_t>(n, 1);
    return std::max<std::size_t>(1, std::min(n, work));
}

// Calls fn(begin, end, chunk) on contiguous chunks of [0, n). Each chunk is fixed by n and the
// thread count alone, and callers write disjoint outputs per item, so results never depend on
// scheduling.
template <class Fn>
void parallel_for(std::size_t n, std::size_t n_threads, Fn fn) {
    if (n == 0) return;
    if (n_threads <= 1) {
        fn(std::size_t{0}, n, std::size_t{0});
        return;
    }
    std::vector<std::thread> pool;
    pool.reserve(n_threads);
    const std::size_t step = (n + n_threads - 1) / n_threads;
    for (std::size_t c = 0; c < n_threads; ++c) {
        const std::size_t begin = c * step;
        const std::size_t end = std::min(n, begin + step);
        if (begin >= end) break;
        pool.emplace_back([=] { fn(begin, end, c); });
    }
    for (auto &t : pool) t.join();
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
