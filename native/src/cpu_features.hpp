// The processor features the kernels choose their wider-register paths by, read once a process.
// Every kernel keeps a portable loop beside such a path, with the same results; the path runs
// only where the processor has the feature and VANTOR_DISABLE_CPU_FEATURES (names separated by
// commas or spaces: "avx2", "avx512f", "fma", "popcnt") does not turn it off. Turning them off lets the
// portable loops be tested on a machine that has every feature. (Functions the compiler builds
// twice from one source by target_clones are chosen by the loader and stay as it chose.)
#pragma once

#include <cstdlib>
#include <string>

namespace vantor {

struct CpuFeatures {
    bool avx2 = false;
    bool avx512f = false;
    // AVX-512's byte and word instructions, with the 128- and 256-bit forms of them all; turned
    // off with avx512f.
    bool avx512bw = false;
    bool fma = false;
    bool popcnt = false;
};

namespace detail {

inline bool feature_disabled(const char *name) {
    const char *value = std::getenv("VANTOR_DISABLE_CPU_FEATURES");
    if (value == nullptr) return false;
    const std::string text(value), wanted(name);
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t end = text.find_first_of(", ", start);
        if (end == std::string::npos) end = text.size();
        if (text.compare(start, end - start, wanted) == 0) return true;
        start = end + 1;
    }
    return false;
}

inline CpuFeatures read_cpu_features() {
    CpuFeatures found;
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
    found.avx2 = __builtin_cpu_supports("avx2") && !feature_disabled("avx2");
    found.avx512f = __builtin_cpu_supports("avx512f") && !feature_disabled("avx512f");
    found.avx512bw = found.avx512f && __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512vl");
    found.fma = __builtin_cpu_supports("fma") && !feature_disabled("fma");
    found.popcnt = __builtin_cpu_supports("popcnt") && !feature_disabled("popcnt");
#endif
    return found;
}

}  // namespace detail

inline const CpuFeatures &cpu_features() {
    static const CpuFeatures features = detail::read_cpu_features();
    return features;
}

inline bool has_avx2() { return cpu_features().avx2; }
inline bool has_avx512f() { return cpu_features().avx512f; }
inline bool has_avx512bw() { return cpu_features().avx512bw; }
inline bool has_fma() { return cpu_features().fma; }
inline bool has_popcnt() { return cpu_features().popcnt; }

}  // namespace vantor
