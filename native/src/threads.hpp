// How the kernels get their threads. The caller gives every kernel its thread count (the
// package passes vantor.utils.threads.thread_count(), which bounded_threads() narrows, or a
// model's n_jobs); a kernel given none (0) takes the rule of thread_count() as this process
// first read it: VANTOR_NUM_THREADS when it holds a positive whole number, else
// OMP_NUM_THREADS, else the processors this process may run on (its CPU affinity), at most
// what its cgroup's CPU quota allows.
//
// The threads themselves come from one pool per process, started on first need and grown to
// the widest call seen. Its workers sleep on a condition variable between calls, never spin:
// on a machine whose cores are all taken, a spinning worker burns the time slice its partners
// need. The calling thread works too, and the tasks go to whoever is free, so a call never
// waits on a worker that the scheduler has not run yet.
#pragma once

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#if defined(__linux__)
#include <sched.h>
#endif
#if defined(__unix__) || defined(__APPLE__)
#include <pthread.h>
#endif

namespace vantor {

inline long positive_whole_number(const char *text) {
    if (text == nullptr) return 0;
    char *end = nullptr;
    const long n = std::strtol(text, &end, 10);
    return (end != text && *end == '\0' && n > 0) ? n : 0;
}

#if defined(__linux__)
// The processors the CPU quota of one cgroup folder allows, rounded up; 0 for none.
inline std::size_t quota_in(const std::string &folder, bool v2) {
    long long quota = 0, period = 0;
    if (v2) {
        std::ifstream file(folder + "/cpu.max");
        std::string first;
        if (!(file >> first >> period) || first == "max") return 0;
        quota = std::atoll(first.c_str());
    } else {
        std::ifstream quota_file(folder + "/cpu.cfs_quota_us"), period_file(folder + "/cpu.cfs_period_us");
        if (!(quota_file >> quota) || !(period_file >> period)) return 0;
    }
    if (quota <= 0 || period <= 0) return 0;
    return static_cast<std::size_t>(std::max(1LL, (quota + period - 1) / period));
}

// As vantor.utils.threads.cpu_quota(): the tightest quota of the process's cgroups and those
// above them; 0 for none.
inline std::size_t cpu_quota() {
    const std::string root = "/sys/fs/cgroup";
    std::ifstream listing("/proc/self/cgroup");
    std::string line;
    std::size_t tightest = 0;
    while (std::getline(listing, line)) {
        const std::size_t first = line.find(':'), second = line.find(':', first + 1);
        if (first == std::string::npos || second == std::string::npos) continue;
        const std::string controllers = line.substr(first + 1, second - first - 1), path = line.substr(second + 1);
        std::vector<std::pair<std::string, bool>> bases;
        if (controllers.empty()) {
            bases = {{root, true}, {root + "/unified", true}};
        } else if (("," + controllers + ",").find(",cpu,") != std::string::npos) {
            bases = {{root + "/" + controllers, false}, {root + "/cpu", false}};
        }
        for (const auto &[base, v2] : bases) {
            std::string folder = base + (path == "/" ? "" : path);
            for (;;) {
                if (const std::size_t n = quota_in(folder, v2)) tightest = tightest ? std::min(tightest, n) : n;
                if (folder.size() <= base.size()) break;
                folder.erase(folder.rfind('/'));
            }
        }
    }
    return tightest;
}
#endif

inline std::size_t read_thread_setting() {
    for (const char *name : {"VANTOR_NUM_THREADS", "OMP_NUM_THREADS"}) {
        if (const long n = positive_whole_number(std::getenv(name))) return static_cast<std::size_t>(n);
    }
    std::size_t allowed = std::max(1u, std::thread::hardware_concurrency());
#if defined(__linux__)
    cpu_set_t mask;
    if (sched_getaffinity(0, sizeof(mask), &mask) == 0 && CPU_COUNT(&mask) > 0) {
        allowed = static_cast<std::size_t>(CPU_COUNT(&mask));
    }
    if (const std::size_t quota = cpu_quota()) allowed = std::min(allowed, quota);
#endif
    return allowed;
}

// The count of a kernel called without one: read once, not at every call.
inline std::size_t default_thread_count() {
    static const std::size_t count = read_thread_setting();
    return count;
}

// Threads to use for `work` items: `requested` when positive, 0 the default above; never more
// threads than items.
inline std::size_t thread_count(long requested, std::size_t work) {
    const std::size_t n = requested > 0 ? static_cast<std::size_t>(requested) : default_thread_count();
    return std::max<std::size_t>(1, std::min(n, work));
}

namespace detail {

struct Job {
    void (*call)(void *, std::size_t);
    void *context;
    std::size_t tasks;
    std::atomic<std::size_t> next{0};
    std::mutex failure_lock;
    std::exception_ptr failure;
};

// Set while the thread runs a task: a kernel called from a task runs on that thread alone.
inline thread_local bool in_task = false;

inline void take_tasks(Job &job) {
    const bool outer = in_task;
    in_task = true;
    for (std::size_t i = job.next.fetch_add(1); i < job.tasks; i = job.next.fetch_add(1)) {
        try {
            job.call(job.context, i);
        } catch (...) {
            std::lock_guard<std::mutex> guard(job.failure_lock);
            if (!job.failure) job.failure = std::current_exception();
            job.next.store(job.tasks);
        }
    }
    in_task = outer;
}

class Pool {
public:
    // Runs the job on the calling thread and `helpers` workers; false, with nothing run, when
    // another call holds the pool (kernels called side by side from several threads).
    bool run(Job &job, std::size_t helpers) {
        std::unique_lock<std::mutex> turn(turn_, std::try_to_lock);
        if (!turn.owns_lock()) return false;
        {
            std::lock_guard<std::mutex> guard(lock_);
            while (workers_ < helpers) {
                try {
                    std::thread(&Pool::serve, this).detach();
                } catch (const std::system_error &) {  // no more threads to be had: run with fewer
                    break;
                }
                ++workers_;
            }
            helpers = std::min(helpers, workers_);
            job_ = &job;
            seats_ = helpers;
        }
        if (helpers == workers_) {
            wake_.notify_all();
        } else {
            for (std::size_t h = 0; h < helpers; ++h) wake_.notify_one();
        }
        take_tasks(job);
        std::unique_lock<std::mutex> guard(lock_);
        // Workers that have not taken their seat yet are not waited for.
        seats_ = 0;
        done_.wait(guard, [&] { return inside_ == 0; });
        job_ = nullptr;
        return true;
    }

private:
    void serve() {
#if defined(__linux__)
        pthread_setname_np(pthread_self(), "vantor-worker");
#endif
        std::unique_lock<std::mutex> guard(lock_);
        for (;;) {
            wake_.wait(guard, [&] { return seats_ > 0; });
            --seats_;
            ++inside_;
            Job *job = job_;
            guard.unlock();
            take_tasks(*job);
            guard.lock();
            if (--inside_ == 0) done_.notify_all();
        }
    }

    std::mutex turn_;  // one call at a time
    std::mutex lock_;  // guards the fields below
    std::condition_variable wake_, done_;
    Job *job_ = nullptr;
    std::size_t workers_ = 0, seats_ = 0, inside_ = 0;
};

// The process's pool. It is never destroyed (its workers sleep until the process ends); a
// child made by fork() has none of the parent's threads, so it starts a pool of its own.
inline Pool *&pool() {
    static Pool *instance = [] {
#if defined(__unix__) || defined(__APPLE__)
        pthread_atfork(nullptr, nullptr, [] { pool() = new Pool(); });
#endif
        return new Pool();
    }();
    return instance;
}

template <class Task>
void call_task(void *task, std::size_t i) {
    (*static_cast<Task *>(task))(i);
}

}  // namespace detail

// Calls task(i) once for every i in [0, tasks) on at most `threads` threads, the calling one
// among them, each thread taking the next task in turn. The first exception a task throws is
// rethrown here once the running tasks are done; the tasks not yet started are skipped.
template <class Task>
void run_parallel(std::size_t tasks, std::size_t threads, Task &&task) {
    threads = std::min(threads, tasks);
    if (threads <= 1 || detail::in_task) {
        for (std::size_t i = 0; i < tasks; ++i) task(i);
        return;
    }
    using Plain = std::remove_reference_t<Task>;
    detail::Job job;
    job.call = &detail::call_task<Plain>;
    job.context = const_cast<void *>(static_cast<const void *>(&task));
    job.tasks = tasks;
    if (!detail::pool()->run(job, threads - 1)) {
        // The pool is busy with another thread's call: this call starts its own threads.
        std::vector<std::thread> own;
        own.reserve(threads - 1);
        for (std::size_t t = 1; t < threads; ++t) {
            try {
                own.emplace_back(detail::take_tasks, std::ref(job));
            } catch (const std::system_error &) {
                break;
            }
        }
        detail::take_tasks(job);
        for (auto &thread : own) thread.join();
    }
    if (job.failure) std::rethrow_exception(job.failure);
}

}  // namespace vantor
