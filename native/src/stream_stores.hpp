// Writing a large result past the caches. A kernel that writes a result far larger than the
// last-level cache gains nothing from keeping it there, and an ordinary store first reads every
// line it writes (to own it): the result crosses memory twice. Non-temporal stores write whole
// lines without that read. The kernel builds a block of its result in a small buffer, which
// stays in cache, and streams the block out; the stores are SSE2, which every x86-64 has, or on processors with
// AVX-512 (chosen at run time) whole lines from one register each.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "cpu_features.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#define VANTOR_STREAM_AVX512 1
#endif

namespace vantor {

// Results of at least this many bytes are streamed: past about the size of the last-level
// cache, which a result of that size would evict anyway.
constexpr std::size_t kStreamFrom = std::size_t{16} << 20;

#if defined(VANTOR_STREAM_AVX512)
// `lines` whole cache lines from `from` (in cache) to `to` (on a line boundary), each one
// non-temporal store of a register, for processors with AVX-512.
__attribute__((target("avx512f"))) inline void stream_lines_avx512(char *to, const char *from, std::size_t lines) {
    for (std::size_t i = 0; i < lines; ++i)
        _mm512_stream_si512(reinterpret_cast<__m512i *>(to + 64 * i), _mm512_loadu_si512(from + 64 * i));
}
#endif

// Copies count values from src (in cache) to dst with non-temporal stores where the target
// allows it. The stores are weakly ordered: call stream_fence() before other threads read dst.
template <class T>
inline void stream_copy(T *dst, const T *src, std::size_t count) {
#if defined(__SSE2__)
    static_assert(16 % sizeof(T) == 0, "whole values in a 16-byte store");
    char *to = reinterpret_cast<char *>(dst);
    const char *from = reinterpret_cast<const char *>(src);
    std::size_t bytes = count * sizeof(T), i = 0;
#if defined(VANTOR_STREAM_AVX512)
    // The values before dst's first line boundary and after its last whole line copied plainly.
    const std::size_t lead = (64 - reinterpret_cast<std::uintptr_t>(to) % 64) % 64;
    if (lead % sizeof(T) == 0 && lead + 64 <= bytes && has_avx512f()) {
        const std::size_t lines = (bytes - lead) / 64;
        std::copy(from, from + lead, to);
        stream_lines_avx512(to + lead, from + lead, lines);
        std::copy(from + lead + 64 * lines, from + bytes, to + lead + 64 * lines);
        return;
    }
#endif
    const std::size_t head = (16 - reinterpret_cast<std::uintptr_t>(to) % 16) % 16;
    if (head % sizeof(T) != 0 || head > bytes) {
        std::copy(src, src + count, dst);
        return;
    }
    std::copy(from, from + head, to);
    for (i = head; i + 16 <= bytes; i += 16)
        _mm_stream_si128(reinterpret_cast<__m128i *>(to + i), _mm_loadu_si128(reinterpret_cast<const __m128i *>(from + i)));
    std::copy(from + i, from + bytes, to + i);
#else
    std::copy(src, src + count, dst);
#endif
}

// Orders the streamed stores of this thread before its later stores (the hand-over of its part).
inline void stream_fence() {
#if defined(__SSE2__)
    _mm_sfence();
#endif
}

// Bytes of result a block of rows is built in before it is streamed: well inside the first-level
// cache, beside the inputs the block reads.
constexpr std::size_t kStreamBlock = std::size_t{16} << 10;

// Rows [begin, end) of a row-major result `width` values wide, filled by fill(b, e, to), which
// writes rows [b, e) from `to` on. Streamed, a block of rows is filled in a buffer and streamed
// to dst; otherwise fill writes straight into dst.
template <class T, class Fill>
void fill_rows(std::size_t begin, std::size_t end, std::size_t width, T *dst, bool stream, Fill fill) {
    if (!stream || width == 0) {
        fill(begin, end, dst + begin * width);
        return;
    }
    const std::size_t per = std::max<std::size_t>(1, kStreamBlock / (width * sizeof(T)));
    std::vector<T> block(per * width);
    for (std::size_t b = begin; b < end; b += per) {
        const std::size_t e = std::min(end, b + per);
        fill(b, e, block.data());
        stream_copy(dst + b * width, block.data(), (e - b) * width);
    }
    stream_fence();
}

}  // namespace vantor
