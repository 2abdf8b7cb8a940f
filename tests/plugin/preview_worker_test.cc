// The preview worker's hand-over: what a clear drops and what busy() reports, on the real
// engine's blend. A job takes some milliseconds, long enough to be caught while it runs.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

#include "blend_preview.h"

namespace sorvane::plugin {
namespace {

preview_job slow_job() {
  preview_job job;
  job.width = 600;
  job.height = 600;
  job.channels = 4;
  job.mask_channels = 4;
  const std::size_t size = std::size_t(job.width) * job.height * 4;
  job.image1.assign(size, 200);
  job.image2.assign(size, 20);
  job.mask.resize(size);
  for (std::size_t i = 0; i < size; ++i) job.mask[i] = uint8_t(i * 7);
  return job;
}

void wait_until_idle(preview_worker& worker) {
  while (worker.busy()) std::this_thread::yield();
}

TEST(preview_worker, job_cleared_while_it_runs_never_delivers_its_frame) {
  std::atomic<int> frames{0};
  preview_worker worker([&] { ++frames; });
  const preview_job job = slow_job();
  // A clear after which the worker is still busy came while the job ran, as a clear forgets
  // a job that only waits; the worker is given a moment to start it, more on a slow machine.
  bool cleared_while_running = false;
  for (int attempt = 1; attempt <= 50 && !cleared_while_running; ++attempt) {
    worker.submit(job);
    std::this_thread::sleep_for(std::chrono::milliseconds(attempt));
    worker.clear();
    cleared_while_running = worker.busy();
    wait_until_idle(worker);
  }
  ASSERT_TRUE(cleared_while_running) << "every job finished or was still waiting at its clear";
  EXPECT_EQ(frames, 0);
  EXPECT_FALSE(worker.take());
}

TEST(preview_worker, finished_frame_is_dropped_by_a_clear) {
  std::atomic<int> frames{0};
  preview_worker worker([&] { ++frames; });
  worker.submit(slow_job());
  wait_until_idle(worker);
  ASSERT_EQ(frames, 1);
  worker.clear();
  EXPECT_FALSE(worker.take());
}

TEST(preview_worker, busy_while_a_job_waits_to_be_started) {
  // Right after a submit the worker's thread has seldom woken: the job only waits. Over a few
  // fresh workers a busy() that counted running jobs alone would be caught.
  const preview_job job = slow_job();
  for (int k = 0; k < 8; ++k) {
    preview_worker worker;
    worker.submit(job);
    EXPECT_TRUE(worker.busy()) << "worker " << k;
  }
}

}  // namespace
}  // namespace sorvane::plugin
