// Tests of the blocking channel: order, the ends' counts, a full queue that blocks its sender,
// a receiver that goes away while a sender waits, and many senders and receivers at once. Run under ThreadSanitizer by make test-tsan.
#include "src/util/channel.h"

#include <algorithm>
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

// Several senders and several receivers on one bounded channel: every message comes out exactly
// once, and each receiver sees the messages of one sender in the order they were sent. The
// senders share one handle, the receivers each hold a copy.
TEST(Channel, ManySendersAndReceiversDeliverEachMessageOnce) {
  constexpr int kSenders = 4;
  constexpr int kPerSender = 2000;
  auto [tx, rx] = make_channel<int>(8);
  std::vector<std::vector<int>> got(3);
  std::vector<std::thread> receivers;
  for (auto& out : got) {
    receivers.emplace_back([copy = rx, &out]() mutable {
      while (auto message = copy.recv()) out.push_back(*message);
    });
  }
  rx.reset();
  std::vector<std::thread> senders;
  for (int s = 0; s < kSenders; ++s) {
    senders.emplace_back([&tx, s] {
      for (int i = 0; i < kPerSender; ++i) ASSERT_TRUE(tx.send(s * kPerSender + i));
    });
  }
  for (auto& t : senders) t.join();
  tx.reset();
  for (auto& t : receivers) t.join();
  std::vector<int> all;
  for (const auto& out : got) {
    std::vector<int> last(kSenders, -1);
    for (int message : out) {
      EXPECT_GT(message, last[message / kPerSender]);
      last[message / kPerSender] = message;
    }
    all.insert(all.end(), out.begin(), out.end());
  }
  std::sort(all.begin(), all.end());
  ASSERT_EQ(all.size(), static_cast<std::size_t>(kSenders * kPerSender));
  for (int i = 0; i < kSenders * kPerSender; ++i) EXPECT_EQ(all[i], i);
}

}  // namespace
}  // namespace vorbix::util
