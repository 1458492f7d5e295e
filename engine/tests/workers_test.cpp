#include "engine/workers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <vector>

namespace veltrano::engine {
namespace {

TEST(BatchHelpers, NoneBelowFourCoresAtMostThree) {
  const std::pair<std::size_t, std::size_t> cases[] = {{0, 0}, {1, 0}, {2, 0}, {3, 0}, {4, 3}, {6, 3}, {64, 3}};
  for (const auto& [cores, helpers] : cases) EXPECT_EQ(batch_helpers(cores), helpers) << cores << " cores";
}

// Threads that called the batch function and have not run after_batch since.
std::atomic<int> dirty_threads{0};
thread_local bool dirty = false;
void clean_thread() {
  if (dirty) --dirty_threads;
  dirty = false;
}

// Whatever the helpers' timing, each item of each batch is done exactly once and within its own
// batch (a helper that wakes late must not touch the next one), and every thread that worked has
// run after_batch by the time run returns. The counts cover a batch below the parallel threshold,
// ragged last chunks and one larger than a claim can name.
TEST(BatchWorkers, EveryItemOnceWithinItsBatch) {
  const std::size_t counts[] = {0, 1, BatchWorkers::kMinParallel - 1, BatchWorkers::kMinParallel, 17, 64, 100,
                                BatchWorkers::kMaxCount + 20};
  for (const std::size_t helpers : {0, 1, 3}) {
    BatchWorkers workers(helpers, clean_thread);
    for (int round = 0; round < 50; ++round) {
      for (const std::size_t count : counts) {
        auto calls = std::make_unique<std::vector<std::atomic<int>>>(count);
        auto fn = [&calls](std::size_t i) {
          if (!dirty) ++dirty_threads;
          dirty = true;
          ++(*calls)[i];
        };
        workers.run(count, fn);
        EXPECT_EQ(dirty_threads.load(), 0) << helpers << " helpers, " << count << " items";
        for (std::size_t i = 0; i < count; ++i) {
          ASSERT_EQ((*calls)[i].load(), 1) << helpers << " helpers, item " << i << " of " << count;
        }
        calls.reset();  // a late call into this batch would now touch freed memory (ASan)
      }
    }
  }
}

}  // namespace
}  // namespace veltrano::engine
