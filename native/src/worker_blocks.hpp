// Splitting a kernel's work into blocks that worker threads take in turn (dynamic balance,
// for loops whose items differ in cost).
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

#include "threads.hpp"

namespace vantor {

// The package's thread setting (threads.hpp), never more workers than blocks.
inline unsigned worker_count(std::size_t blocks) {
    const std::size_t workers = default_thread_count();
    return static_cast<unsigned>(std::min<std::size_t>(workers, std::max<std::size_t>(blocks, 1)));
}

// Calls body(begin, end) for consecutive ranges of at most `grain` items covering [0, count).
// The first exception thrown by a body is rethrown on the calling thread.
template <class Body>
void parallel_blocks(std::size_t count, std::size_t grain, Body body) {
    if (grain == 0) grain = 1;
    const std::size_t blocks = (count + grain - 1) / grain;
    std::atomic<std::size_t> next{0};
    std::exception_ptr failure;
    std::mutex failure_lock;
    auto work = [&]() {
        for (;;) {
            const std::size_t block = next.fetch_add(1);
            if (block >= blocks) return;
            const std::size_t begin = block * grain;
            try {
                body(begin, std::min(count, begin + grain));
            } catch (...) {
                std::lock_guard<std::mutex> guard(failure_lock);
                if (!failure) failure = std::current_exception();
                next.store(blocks);
                return;
            }
        }
    };
    const unsigned workers = worker_count(blocks);
    std::vector<std::thread> threads;
    threads.reserve(workers > 0 ? workers - 1 : 0);
    for (unsigned w = 1; w < workers; ++w) threads.emplace_back(work);
    work();
    for (auto &thread : threads) thread.join();
    if (failure) std::rethrow_exception(failure);
}

}  // namespace vantor
