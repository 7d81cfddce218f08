// Result arrays of the kernels, handed to NumPy without a copy and left uninitialised: the kernel
// fills every entry. A large one is laid on transparent huge pages where the system offers them
// (as NumPy itself does for its large arrays): first touching fresh memory costs a page fault
// per 4 KiB page otherwise, which for a kernel writing a big result costs more than the kernel.
#pragma once

#include <cstddef>
#include <cstdint>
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

// `bytes` of uninitialised memory taken as NumPy takes its arrays', from the allocator with no
// alignment of its own, freed with std::free; never null (throws std::bad_alloc). The allocator
// hands a block freed by an earlier call back with its pages still mapped (glibc keeps freed
// blocks below its mmap threshold, which it raises to the size of the blocks freed, up to 32 MiB),
// where fresh_bytes' alignment to a huge page maps new pages, which the system zeroes, every time.
// The whole huge pages within a large block are advised as fresh_bytes advises them.
inline void *reusable_bytes(std::size_t bytes) {
    void *p = std::malloc(bytes == 0 ? 1 : bytes);
    if (p == nullptr) throw std::bad_alloc();
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    if (bytes >= kHugeFrom) {
        const std::uintptr_t start = reinterpret_cast<std::uintptr_t>(p);
        const std::uintptr_t first = (start + kHugePage - 1) / kHugePage * kHugePage;
        const std::uintptr_t last = (start + bytes) / kHugePage * kHugePage;
        if (last > first) madvise(reinterpret_cast<void *>(first), last - first, MADV_HUGEPAGE);
    }
#endif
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
