// Splitting a kernel's work into blocks that worker threads take in turn (dynamic balance,
// for loops whose items differ in cost).
#pragma once

#include <algorithm>
#include <cstddef>

#include "threads.hpp"

namespace vantor {

// Calls body(begin, end) for consecutive ranges of at most `grain` items covering [0, count),
// on at most `threads` threads (0: the default of threads.hpp). The first exception thrown by a
// body is rethrown on the calling thread.
template <class Body>
void parallel_blocks(std::size_t count, std::size_t grain, long threads, Body body) {
    if (grain == 0) grain = 1;
    const std::size_t blocks = (count + grain - 1) / grain;
    run_parallel(blocks, thread_count(threads, blocks), [&](std::size_t block) {
        const std::size_t begin = block * grain;
        body(begin, std::min(count, begin + grain));
    });
}

}  // namespace vantor
