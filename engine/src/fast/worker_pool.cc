#include "fast/worker_pool.h"

#include <sched.h>

#include <algorithm>
#include <new>
#include <system_error>

namespace sorvane::fast {
namespace {

// A short poll before a thread blocks. Longer polls cost more than they save: measured on a
// 15-CPU virtual machine, 20000 polls made a 1000 x 1000 RGB blend 1.5 times slower than 200,
// the polling threads taking time from the ones with work.
constexpr int kSpins = 256;

inline void relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

}  // namespace

int32_t available_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) == 0) return std::max(1, CPU_COUNT(&set));
  return static_cast<int32_t>(std::max(1u, std::thread::hardware_concurrency()));
}

worker_pool::worker_pool(int32_t threads) {
  const int32_t wanted = threads > 1 ? threads - 1 : 0;
  spins_ = threads <= available_cpus() ? kSpins : 0;
  try {
    workers_.reserve(static_cast<size_t>(wanted));
    for (int32_t t = 0; t < wanted; ++t) workers_.emplace_back(&worker_pool::work, this, t + 1);
  } catch (const std::system_error&) {
    // Fewer threads than asked for: the same bytes, only slower.
  } catch (...) {
    stop();
    throw;
  }
}

worker_pool::~worker_pool() { stop(); }

void worker_pool::stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_.store(true);
  }
  wake_.notify_all();
  for (std::thread& worker : workers_) worker.join();
  workers_.clear();
}

void worker_pool::run(int64_t count, const std::function<void(int64_t, int32_t)>& task) {
  if (count <= 0) return;
  if (workers_.empty() || count == 1) {
    for (int64_t i = 0; i < count; ++i) task(i, 0);
    return;
  }
  // The fields of the stage are published by the generation's release; spinning workers pick
  // them up without the mutex, sleeping ones are woken through it.
  task_ = &task;
  count_ = count;
  error_ = nullptr;
  next_.store(0, std::memory_order_relaxed);
  busy_.store(static_cast<int32_t>(workers_.size()), std::memory_order_relaxed);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    generation_.fetch_add(1, std::memory_order_release);
  }
  wake_.notify_all();
  take_tasks(0);
  for (int i = 0; i < spins_ && busy_.load(std::memory_order_acquire) != 0; ++i) relax();
  if (busy_.load(std::memory_order_acquire) != 0) {
    std::unique_lock<std::mutex> lock(mutex_);
    done_.wait(lock, [this] { return busy_.load(std::memory_order_acquire) == 0; });
  }
  task_ = nullptr;
  std::exception_ptr error = error_;
  error_ = nullptr;
  if (error) std::rethrow_exception(error);
}

void worker_pool::take_tasks(int32_t thread) {
  for (;;) {
    const int64_t i = next_.fetch_add(1, std::memory_order_relaxed);
    if (i >= count_) return;
    try {
      (*task_)(i, thread);
    } catch (...) {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!error_) error_ = std::current_exception();
      next_.store(count_, std::memory_order_relaxed);  // skip what is left
    }
  }
}

void worker_pool::work(int32_t thread) {
  uint64_t seen = 0;
  for (;;) {
    uint64_t now = generation_.load(std::memory_order_acquire);
    for (int i = 0; i < spins_ && now == seen && !stopping_.load(std::memory_order_relaxed); ++i) {
      relax();
      now = generation_.load(std::memory_order_acquire);
    }
    if (now == seen) {
      std::unique_lock<std::mutex> lock(mutex_);
      wake_.wait(lock, [&] {
        return stopping_.load(std::memory_order_relaxed) ||
               generation_.load(std::memory_order_acquire) != seen;
      });
      now = generation_.load(std::memory_order_acquire);
    }
    if (stopping_.load(std::memory_order_relaxed)) return;
    seen = now;
    take_tasks(thread);
    if (busy_.fetch_sub(1, std::memory_order_acq_rel) == 1) {
      std::lock_guard<std::mutex> lock(mutex_);
      done_.notify_one();
    }
  }
}

}  // namespace sorvane::fast
