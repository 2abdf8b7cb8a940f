// A small pool of threads that lives for one blend: the calling thread and threads - 1 workers
// run the tasks of one stage together, and the stage ends when every task has ended.
#ifndef SORVANE_ENGINE_FAST_WORKER_POOL_H_
#define SORVANE_ENGINE_FAST_WORKER_POOL_H_

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace sorvane::fast {

// CPUs this process may run on (its affinity mask), at least 1.
int32_t available_cpus();

class worker_pool {
 public:
  // Starts up to threads - 1 workers, from a thread of its own, so that the caller's first
  // stages run while they start (starting a dozen threads takes about a millisecond). If the
  // system refuses a thread, the pool makes do with those it has (the results do not depend on
  // the number); a failed allocation is rethrown, by check_started() if the starter met it.
  explicit worker_pool(int32_t threads);
  ~worker_pool();
  worker_pool(const worker_pool&) = delete;
  worker_pool& operator=(const worker_pool&) = delete;

  // Number of threads that may run tasks, the calling thread included; thread indices stay
  // below it.
  int32_t size() const { return planned_; }

  // Runs task(index, thread) for every index in [0, count), thread being 0 .. size() - 1 (0 is
  // the caller), and returns when all have run; count is below 65536. The first exception a
  // task throws is rethrown.
  void run(int64_t count, const std::function<void(int64_t, int32_t)>& task);

  // run() for the pool's last stage: the workers end as they finish it, so that join() waits
  // only for their exits instead of waking each one (0.5 to 0.7 ms for 7 workers on a loaded
  // 15-CPU virtual machine). Any later stage runs on the calling thread.
  void run_last(int64_t count, const std::function<void(int64_t, int32_t)>& task);

  // Waits until every worker has been started and rethrows a failed allocation of the start.
  void check_started();

  // Stops and joins the workers; afterwards run() runs every task on the calling thread. The
  // blend joins them before it frees its levels: unmapping memory while other threads of the
  // process exist costs each CPU they last ran on a TLB flush.
  void join() { stop(); }

 private:
  void start_workers(int32_t wanted);
  void work(int32_t thread);
  void take_tasks(uint32_t stage, int32_t thread);
  void run_stage(int64_t count, const std::function<void(int64_t, int32_t)>& task, bool last);
  void stop();

  int32_t planned_ = 1;
  std::thread starter_;
  std::exception_ptr start_error_;    // written by the starter, read after it is joined
  std::vector<std::thread> workers_;  // written by the starter until it is joined
  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable done_;
  // The stage's claims in one word: stage number (32 bits), task count (16), next task (16).
  // A thread takes a task only by advancing the word of the stage it has seen, so a worker
  // that wakes late never takes a task of a later stage, and the caller never waits for a
  // worker that has taken nothing: on some systems waking a sleeping thread takes longer than
  // a whole stage.
  std::atomic<uint64_t> claims_{0};
  std::atomic<int64_t> finished_{0};
  const std::function<void(int64_t, int32_t)>* task_ = nullptr;
  uint32_t stage_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> finishing_{false};  // the last stage is posted: workers end after it
  int32_t spins_ = 0;                   // no polling when the threads outnumber the CPUs
  std::exception_ptr error_;
};

}  // namespace sorvane::fast

#endif  // SORVANE_ENGINE_FAST_WORKER_POOL_H_
