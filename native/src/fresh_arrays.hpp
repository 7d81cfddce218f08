// Result arrays of the kernels, handed to NumPy without a copy and left uninitialised: the kernel
// fills every entry. A large one is laid on transparent huge pages where the system offers them
// (as NumPy itself does for its large arrays): first touching fresh memory costs a page fault
// per 4 KiB page otherwise, which for a kernel writing a big result costs more than the kernel.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <initializer_list>
#include <new>

#if defined(__linux__)
#include <sys/mman.h>
#endif

#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>

namespace vantor {

namespace nb = nanobind;

constexpr std::size_t kHugePage = std::size_t{1} << 21;
constexpr std::size_t kHugeFrom = std::size_t{4} << 20;  // bytes from which huge pages pay

// `bytes` of uninitialised memory, freed with std::free; never null (throws std::bad_alloc).
inline void *fresh_bytes(std::size_t bytes) {
    if (bytes == 0) bytes = 1;
    void *p = nullptr;
    if (bytes >= kHugeFrom) {
        const std::size_t rounded = (bytes + kHugePage - 1) / kHugePage * kHugePage;
        if (posix_memalign(&p, kHugePage, rounded) != 0) p = nullptr;
#if defined(__linux__) && defined(MADV_HUGEPAGE)
        if (p != nullptr) madvise(p, rounded, MADV_HUGEPAGE);  // advice only: a refusal is harmless
#endif
    } else {
        p = std::malloc(bytes);
    }
    if (p == nullptr) throw std::bad_alloc();
    return p;
}

// An uninitialised NumPy array of n values of T in the given shape, its memory at `data`.
template <class T>
nb::ndarray<nb::numpy, T> fresh_numpy(std::size_t n, std::initializer_list<std::size_t> shape, T *&data) {
    data = static_cast<T *>(fresh_bytes(n * sizeof(T)));
    nb::capsule owner(data, [](void *p) noexcept { std::free(p); });
    return nb::ndarray<nb::numpy, T>(data, shape, owner);
}

}  // namespace vantor
