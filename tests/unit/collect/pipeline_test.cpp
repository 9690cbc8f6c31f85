// The hand-over between the log reading thread and the writing thread: order
// kept, the producer's error delivered after what it handed over, and the
// producer stopped when the consumer fails.
#include "quelm/collect/pipeline.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <vector>

namespace quelm::collect {
namespace {

TEST(Pipeline, KeepsOrderThroughASmallQueue) {
  std::vector<int> got;
  run_pipelined<std::vector<int>>(
      2,
      [](auto&& emit) {
        for (int k = 0; k < 2000; ++k) ASSERT_TRUE(emit(std::vector<int>{k, -k}));
      },
      [&](std::vector<int>& b) {
        ASSERT_EQ(b.size(), 2u);
        EXPECT_EQ(b[1], -b[0]);
        got.push_back(b[0]);
      });
  ASSERT_EQ(got.size(), 2000u);
  for (int k = 0; k < 2000; ++k) ASSERT_EQ(got[static_cast<size_t>(k)], k);
}

TEST(Pipeline, ProducerErrorArrivesAfterItsBatches) {
  std::vector<int> got;
  EXPECT_THROW(
      {
        try {
          run_pipelined<int>(
              3,
              [](auto&& emit) {
                for (int k = 0; k < 5; ++k) emit(int(k));
                throw std::runtime_error("read failed");
              },
              [&](int& b) { got.push_back(b); });
        } catch (const std::runtime_error& e) {
          EXPECT_STREQ(e.what(), "read failed");
          throw;
        }
      },
      std::runtime_error);
  EXPECT_EQ(got, (std::vector<int>{0, 1, 2, 3, 4}));
}

TEST(Pipeline, ConsumerErrorStopsTheProducer) {
  std::atomic<int> emitted{0};
  std::atomic<bool> told_to_stop{false};
  int consumed = 0;
  EXPECT_THROW(run_pipelined<int>(
                   2,
                   [&](auto&& emit) {
                     for (int k = 0; k < 1000000; ++k) {
                       if (!emit(int(k))) {
                         told_to_stop = true;
                         return;
                       }
                       ++emitted;
                     }
                   },
                   [&](int& b) {
                     if (b == 3) throw std::logic_error("write failed");
                     ++consumed;
                   }),
               std::logic_error);
  // The worker has been joined: it saw the stop and handed over only a
  // queue's worth beyond the failed batch.
  EXPECT_TRUE(told_to_stop);
  EXPECT_EQ(consumed, 3);
  EXPECT_LE(emitted.load(), 4 + 2 + 1);
}

}  // namespace
}  // namespace quelm::collect
