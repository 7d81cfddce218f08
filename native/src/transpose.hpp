// Transposes of double tables: four registers of four among themselves, and a whole table
// (a row-major table into its column-major copy, a tile into its mirror), portable or in AVX2
// registers (the caller chooses at run time).
#pragma once

#include <algorithm>
#include <cstdint>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#define VANTOR_TRANSPOSE_AVX2 1
#endif

namespace vantor {

// dst[c * ld_dst + r] = src[r * ld_src + c] for r < rows, c < cols, eight rows at a time.
inline void transpose_scalar(double *dst, std::int64_t ld_dst, const double *src, std::int64_t ld_src, std::int64_t rows,
                             std::int64_t cols) {
    for (std::int64_t r0 = 0; r0 < rows; r0 += 8)
        for (std::int64_t c = 0; c < cols; ++c)
            for (std::int64_t r = r0; r < std::min<std::int64_t>(rows, r0 + 8); ++r) dst[c * ld_dst + r] = src[r * ld_src + c];
}

#if defined(VANTOR_TRANSPOSE_AVX2)
// Four registers transposed: lane k of out[c] is lane c of a[k].
__attribute__((target("avx2"))) inline void transpose4(const __m256d a[4], __m256d out[4]) {
    const __m256d lo01 = _mm256_unpacklo_pd(a[0], a[1]), hi01 = _mm256_unpackhi_pd(a[0], a[1]),
                  lo23 = _mm256_unpacklo_pd(a[2], a[3]), hi23 = _mm256_unpackhi_pd(a[2], a[3]);
    out[0] = _mm256_permute2f128_pd(lo01, lo23, 0x20);
    out[1] = _mm256_permute2f128_pd(hi01, hi23, 0x20);
    out[2] = _mm256_permute2f128_pd(lo01, lo23, 0x31);
    out[3] = _mm256_permute2f128_pd(hi01, hi23, 0x31);
}

// transpose_scalar in blocks of 4 x 4 held in registers.
__attribute__((target("avx2"))) inline void transpose_avx2(double *dst, std::int64_t ld_dst, const double *src,
                                                           std::int64_t ld_src, std::int64_t rows, std::int64_t cols) {
    const std::int64_t r4 = rows / 4 * 4, c4 = cols / 4 * 4;
    for (std::int64_t r = 0; r < r4; r += 4)
        for (std::int64_t c = 0; c < c4; c += 4) {
            const double *x = src + r * ld_src + c;
            const __m256d a[4] = {_mm256_loadu_pd(x), _mm256_loadu_pd(x + ld_src), _mm256_loadu_pd(x + 2 * ld_src),
                                  _mm256_loadu_pd(x + 3 * ld_src)};
            __m256d t[4];
            transpose4(a, t);
            for (std::int64_t k = 0; k < 4; ++k) _mm256_storeu_pd(dst + (c + k) * ld_dst + r, t[k]);
        }
    if (c4 < cols) transpose_scalar(dst + c4 * ld_dst, ld_dst, src + c4, ld_src, r4, cols - c4);
    if (r4 < rows) transpose_scalar(dst + r4, ld_dst, src + r4 * ld_src, ld_src, rows - r4, cols);
}
#endif

}  // namespace vantor
