// Tests of the blocking channel: order, the ends' counts, a full queue that blocks its sender,
// and a receiver that goes away while a sender waits. Run under ThreadSanitizer by make test-tsan.
#include "src/util/channel.h"

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace vorbix::util {
namespace {

TEST(Channel, KeepsOrderAndDrainsAfterTheLastSenderLeaves) {
  auto [tx, rx] = make_channel<int>(3);
  std::thread producer([tx = std::move(tx)]() mutable {
    for (int i = 0; i < 1000; ++i) ASSERT_TRUE(tx.send(i));
  });
  std::vector<int> got;
  while (auto message = rx.recv()) got.push_back(*message);
  producer.join();
  ASSERT_EQ(got.size(), 1000u);
  for (int i = 0; i < 1000; ++i) EXPECT_EQ(got[i], i);
  EXPECT_FALSE(rx.recv().has_value());
}

TEST(Channel, EndsOnlyWhenEveryCopyOfTheSenderIsGone) {
  auto [tx, rx] = make_channel<int>(kUnboundedChannel);
  std::vector<std::thread> producers;
  for (int t = 0; t < 4; ++t) {
    producers.emplace_back([copy = tx, t]() mutable {
      for (int i = 0; i < 250; ++i) ASSERT_TRUE(copy.send(t * 1000 + i));
    });
  }
  tx.reset();
  std::vector<int> last(4, -1);
  int count = 0;
  while (auto message = rx.recv()) {
    const int t = *message / 1000;
    EXPECT_GT(*message % 1000, last[t]) << "each sender's messages stay in order";
    last[t] = *message % 1000;
    ++count;
  }
  for (auto& p : producers) p.join();
  EXPECT_EQ(count, 1000);
}

TEST(Channel, AReceiverThatGoesAwayReleasesABlockedSender) {
  auto [tx, rx] = make_channel<std::unique_ptr<int>>(3);
  std::atomic<int> sent{0};
  std::atomic<bool> refused{false};
  std::thread producer([&, tx = std::move(tx)]() mutable {
    for (int i = 0; i < 10; ++i) {
      if (!tx.send(std::make_unique<int>(i))) {
        refused = true;
        return;
      }
      ++sent;
    }
  });
  // Three sends fit; the fourth waits for a slot that never frees.
  while (sent.load() < 3) std::this_thread::yield();
  rx.reset();
  producer.join();
  EXPECT_TRUE(refused.load());
  EXPECT_EQ(sent.load(), 3);
}

TEST(Channel, SendingWithoutAReceiverFailsAtOnce) {
  auto [tx, rx] = make_channel<int>(1);
  rx.reset();
  EXPECT_FALSE(tx.send(1));
  Sender<int> unconnected;
  EXPECT_FALSE(unconnected.send(1));
}

}  // namespace
}  // namespace vorbix::util
