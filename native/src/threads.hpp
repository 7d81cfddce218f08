// The package's one thread setting, the rule of vantor.utils.threads.thread_count():
// VANTOR_NUM_THREADS when it holds a positive whole number, else OMP_NUM_THREADS, else the
// processors this process may run on (its CPU affinity), not every processor of the machine.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <initializer_list>
#include <thread>

#if defined(__linux__)
#include <sched.h>
#endif

namespace vantor {

inline long positive_whole_number(const char *text) {
    if (text == nullptr) return 0;
    char *end = nullptr;
    const long n = std::strtol(text, &end, 10);
    return (end != text && *end == '\0' && n > 0) ? n : 0;
}

inline std::size_t default_thread_count() {
    for (const char *name : {"VANTOR_NUM_THREADS", "OMP_NUM_THREADS"}) {
        if (const long n = positive_whole_number(std::getenv(name))) return static_cast<std::size_t>(n);
    }
#if defined(__linux__)
    cpu_set_t mask;
    if (sched_getaffinity(0, sizeof(mask), &mask) == 0 && CPU_COUNT(&mask) > 0) {
        return static_cast<std::size_t>(CPU_COUNT(&mask));
    }
#endif
    return std::max(1u, std::thread::hardware_concurrency());
}

}  // namespace vantor
