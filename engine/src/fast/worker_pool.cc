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

constexpr uint32_t stage_of(uint64_t claims) { return static_cast<uint32_t>(claims >> 32); }
constexpr int64_t count_of(uint64_t claims) {
  return static_cast<int64_t>((claims >> 16) & 0xFFFF);
}
constexpr int64_t next_of(uint64_t claims) { return static_cast<int64_t>(claims & 0xFFFF); }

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
  if (wanted == 0) return;
  try {
    workers_.reserve(static_cast<size_t>(wanted));
    starter_ = std::thread(&worker_pool::start_workers, this, wanted);
  } catch (const std::system_error&) {
    // No starter: the calling thread runs every task, the same bytes, only slower.
    return;
  }
  planned_ = wanted + 1;
}

void worker_pool::start_workers(int32_t wanted) {
  try {
    for (int32_t t = 0; t < wanted && !stopping_.load(std::memory_order_relaxed); ++t) {
      workers_.emplace_back(&worker_pool::work, this, t + 1);
    }
  } catch (const std::system_error&) {
    // Fewer threads than asked for: the same bytes, only slower.
  } catch (...) {
    start_error_ = std::current_exception();
  }
}

void worker_pool::check_started() {
  if (starter_.joinable()) starter_.join();
  std::exception_ptr error = start_error_;
  start_error_ = nullptr;
  if (error) std::rethrow_exception(error);
}

worker_pool::~worker_pool() { stop(); }

void worker_pool::stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_.store(true);
  }
  if (starter_.joinable()) starter_.join();
  // Workers started after the first call see stopping_ before they wait.
  wake_.notify_all();
  for (std::thread& worker : workers_) worker.join();
  workers_.clear();
}

void worker_pool::run(int64_t count, const std::function<void(int64_t, int32_t)>& task) {
  run_stage(count, task, false);
}

void worker_pool::run_last(int64_t count, const std::function<void(int64_t, int32_t)>& task) {
  run_stage(count, task, true);
}

void worker_pool::run_stage(int64_t count, const std::function<void(int64_t, int32_t)>& task,
                            bool last) {
  if (planned_ == 1 || count <= 1 || finishing_.load()) {
    if (last) finishing_.store(true);
    for (int64_t i = 0; i < count; ++i) task(i, 0);
    return;
  }
  task_ = &task;
  error_ = nullptr;
  finished_.store(0, std::memory_order_relaxed);
  uint32_t stage;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stage = ++stage_;
    claims_.store(uint64_t{stage} << 32 | static_cast<uint64_t>(count) << 16,
                  std::memory_order_release);
    // With the stage, under the same lock: a worker that sees the end sees the stage too. The
    // starter still starts every worker (each takes what is left of the stage, then ends), so
    // that a blend always makes the same allocations.
    if (last) finishing_.store(true);
  }
  wake_.notify_all();
  take_tasks(stage, 0);
  for (int i = 0; i < spins_ && finished_.load(std::memory_order_acquire) != count; ++i) relax();
  if (finished_.load(std::memory_order_acquire) != count) {
    std::unique_lock<std::mutex> lock(mutex_);
    done_.wait(lock, [&] { return finished_.load(std::memory_order_acquire) == count; });
  }
  task_ = nullptr;
  std::exception_ptr error = error_;
  error_ = nullptr;
  if (error) std::rethrow_exception(error);
}

void worker_pool::take_tasks(uint32_t stage, int32_t thread) {
  uint64_t claims = claims_.load(std::memory_order_acquire);
  for (;;) {
    if (stage_of(claims) != stage || next_of(claims) >= count_of(claims)) return;
    if (!claims_.compare_exchange_weak(claims, claims + 1, std::memory_order_acq_rel,
                                       std::memory_order_acquire)) {
      continue;
    }
    // The task is ours and unfinished, so the stage (and task_) is still this one.
    try {
      (*task_)(next_of(claims), thread);
    } catch (...) {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!error_) error_ = std::current_exception();
    }
    if (finished_.fetch_add(1, std::memory_order_acq_rel) + 1 == count_of(claims)) {
      std::lock_guard<std::mutex> lock(mutex_);
      done_.notify_one();
    }
    claims = claims_.load(std::memory_order_acquire);
  }
}

void worker_pool::work(int32_t thread) {
  uint32_t seen = 0;
  for (;;) {
    uint64_t claims = claims_.load(std::memory_order_acquire);
    for (int i = 0;
         i < spins_ && stage_of(claims) == seen && !stopping_.load(std::memory_order_relaxed);
         ++i) {
      relax();
      claims = claims_.load(std::memory_order_acquire);
    }
    if (stage_of(claims) == seen) {
      std::unique_lock<std::mutex> lock(mutex_);
      wake_.wait(lock, [&] {
        return stopping_.load(std::memory_order_relaxed) ||
               stage_of(claims_.load(std::memory_order_acquire)) != seen;
      });
      claims = claims_.load(std::memory_order_acquire);
    }
    if (stopping_.load(std::memory_order_relaxed)) return;
    seen = stage_of(claims);
    take_tasks(seen, thread);
    if (finishing_.load(std::memory_order_relaxed)) return;
  }
}

}  // namespace sorvane::fast
