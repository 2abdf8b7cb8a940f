// The worker pool on its own: every task of a stage runs exactly once, on a thread index the
// pool gave out, stage after stage; an exception thrown by a task reaches the caller of run()
// and leaves the pool usable; empty and one-task stages run on the caller alone. The
// ThreadSanitizer build runs these too.
#include "fast/worker_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace sorvane::fast {
namespace {

const int32_t kThreadCounts[] = {1, 2, 3, 8};

// A stage of `count` tasks; returns how often each index ran.
std::vector<int> run_counting(worker_pool& pool, int64_t count) {
  std::unique_ptr<std::atomic<int>[]> runs(new std::atomic<int>[static_cast<size_t>(count + 1)]);
  for (int64_t i = 0; i <= count; ++i) runs[i].store(0);
  std::atomic<bool> bad_thread{false};
  pool.run(count, [&](int64_t index, int32_t thread) {
    if (thread < 0 || thread >= pool.size()) bad_thread.store(true);
    runs[index].fetch_add(1);
  });
  EXPECT_FALSE(bad_thread.load()) << "a thread index outside 0 .. size() - 1";
  std::vector<int> result;
  for (int64_t i = 0; i < count; ++i) result.push_back(runs[i].load());
  return result;
}

TEST(WorkerPool, EveryTaskOfEveryStageRunsOnce) {
  for (int32_t threads : kThreadCounts) {
    worker_pool pool(threads);
    EXPECT_GE(pool.size(), 1);
    EXPECT_LE(pool.size(), threads);
    // Stages of different sizes back to back: a worker that wakes late must not take a task
    // of a later stage, nor run one twice.
    for (int round = 0; round < 40; ++round) {
      for (int64_t count : {2, 7, 64, 1000, 65535}) {
        if (count == 65535 && round % 10 != 0) continue;
        const std::vector<int> runs = run_counting(pool, count);
        ASSERT_EQ(runs, std::vector<int>(static_cast<size_t>(count), 1))
            << threads << " threads, " << count << " tasks, round " << round;
      }
    }
  }
}

TEST(WorkerPool, ZeroAndOneTaskRunOnTheCaller) {
  for (int32_t threads : kThreadCounts) {
    worker_pool pool(threads);
    int calls = 0;
    pool.run(0, [&](int64_t, int32_t) { ++calls; });
    EXPECT_EQ(calls, 0) << threads << " threads";

    const std::thread::id caller = std::this_thread::get_id();
    std::thread::id ran_on;
    int64_t index = -1;
    int32_t thread = -1;
    pool.run(1, [&](int64_t i, int32_t t) {
      ++calls;
      index = i;
      thread = t;
      ran_on = std::this_thread::get_id();
    });
    EXPECT_EQ(calls, 1) << threads << " threads";
    EXPECT_EQ(index, 0);
    EXPECT_EQ(thread, 0);
    EXPECT_EQ(ran_on, caller);
    // A full stage still works after them.
    EXPECT_EQ(run_counting(pool, 50), std::vector<int>(50, 1)) << threads << " threads";
  }
}

// The last stage still runs every task once with the workers that see it; the workers then
// end without being woken, and any later stage runs on the caller alone. Repeated, since a
// worker may meet the stop before, during or after its last tasks.
TEST(WorkerPool, TheLastStageRunsEveryTaskAndTheWorkersEndAfterIt) {
  for (int round = 0; round < 30; ++round) {
    for (int32_t threads : kThreadCounts) {
      for (int64_t count : {0, 1, 5, 300}) {
        worker_pool pool(threads);
        if (round % 2 == 0) {
          EXPECT_EQ(run_counting(pool, 20), std::vector<int>(20, 1));
        }
        std::vector<std::atomic<int>> runs(static_cast<size_t>(count));
        std::atomic<bool> bad_thread{false};
        pool.run_last(count, [&](int64_t index, int32_t thread) {
          if (thread < 0 || thread >= pool.size()) bad_thread.store(true);
          runs[static_cast<size_t>(index)].fetch_add(1);
        });
        EXPECT_FALSE(bad_thread.load());
        for (int64_t i = 0; i < count; ++i) {
          ASSERT_EQ(runs[static_cast<size_t>(i)].load(), 1)
              << threads << " threads, " << count << " tasks, task " << i;
        }
        const std::thread::id caller = std::this_thread::get_id();
        std::atomic<int> elsewhere{0};
        pool.run(50, [&](int64_t, int32_t thread) {
          if (thread != 0 || std::this_thread::get_id() != caller) elsewhere.fetch_add(1);
        });
        EXPECT_EQ(elsewhere.load(), 0) << threads << " threads: a task ran off the caller";
        pool.join();
      }
    }
  }
}

struct task_failure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

TEST(WorkerPool, AnExceptionOfATaskReachesTheCaller) {
  for (int32_t threads : kThreadCounts) {
    worker_pool pool(threads);
    for (int64_t count : {1, 2, 5, 300}) {
      for (int64_t thrower : {int64_t{0}, count / 2, count - 1}) {
        const std::string what = "task " + std::to_string(thrower) + " of " + std::to_string(count);
        try {
          pool.run(count, [&](int64_t index, int32_t) {
            if (index == thrower) throw task_failure(what);
          });
          ADD_FAILURE() << what << ", " << threads << " threads: nothing was thrown";
        } catch (const task_failure& e) {
          EXPECT_EQ(e.what(), what) << threads << " threads";
        }
        // The failed stage has ended: the next one runs every task once.
        EXPECT_EQ(run_counting(pool, 100), std::vector<int>(100, 1))
            << "after " << what << ", " << threads << " threads";
      }
    }
  }
}

TEST(WorkerPool, OnlyTheFirstOfSeveralExceptionsIsRethrown) {
  worker_pool pool(4);
  try {
    pool.run(200, [](int64_t index, int32_t) { throw task_failure(std::to_string(index)); });
    ADD_FAILURE() << "nothing was thrown";
  } catch (const task_failure& e) {
    const int index = std::stoi(e.what());
    EXPECT_GE(index, 0);
    EXPECT_LT(index, 200);
  }
  EXPECT_EQ(run_counting(pool, 100), std::vector<int>(100, 1));
}

TEST(WorkerPool, ADestroyedPoolStopsItsThreadsWhetherOrNotItRan) {
  // Destruction can meet the starter thread still starting workers, or workers that never saw
  // a stage; each must end (a hang or a race shows here, under ThreadSanitizer especially).
  for (int i = 0; i < 50; ++i) {
    for (int32_t threads : kThreadCounts) {
      worker_pool idle(threads);
    }
    worker_pool used(1 + i % 8);
    if (i % 2 == 0) used.check_started();
    EXPECT_EQ(run_counting(used, 3 + i), std::vector<int>(static_cast<size_t>(3 + i), 1));
  }
}

}  // namespace
}  // namespace sorvane::fast
