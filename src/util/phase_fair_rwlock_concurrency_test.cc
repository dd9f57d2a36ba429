// Tests of the phase-fair readers-writer lock: who is admitted when, with threads queued in a
// known order (each step waits until the lock reports the thread as waiting), and the two
// starvation cases with threads looping.
#include "src/util/phase_fair_rwlock.h"

#include <atomic>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace vorbix::util {
namespace {

// Blocks until `lock` reports at least this many waiters.
void await_waiting(const PhaseFairRwLock& lock, uint64_t readers, uint64_t writers) {
  for (;;) {
    const PhaseFairRwLock::Waiting now = lock.waiting();
    if (now.readers >= readers && now.writers >= writers) return;
    std::this_thread::yield();
  }
}

TEST(PhaseFairRwLockTest, SharedHoldersCoexistAndExcludeAWriter) {
  PhaseFairRwLock lock;
  lock.lock_shared();
  ASSERT_TRUE(lock.try_lock_shared());
  EXPECT_FALSE(lock.try_lock());
  lock.unlock_shared();
  lock.unlock_shared();
  ASSERT_TRUE(lock.try_lock());
  EXPECT_FALSE(lock.try_lock());
  EXPECT_FALSE(lock.try_lock_shared());
  lock.unlock();
  std::shared_lock reader(lock);  // the standard guards fit
  EXPECT_TRUE(reader.owns_lock());
}

// The order in which threads got in, each recording itself while it holds the lock.
struct Entries {
  std::mutex mu;
  std::vector<std::string> order;
  void add(const std::string& who) {
    std::lock_guard guard(mu);
    order.push_back(who);
  }
  // A thread that takes `lock` in the given mode and records `who` while it holds it.
  enum Mode { kShared, kExclusive };
  std::thread enter(PhaseFairRwLock& lock, Mode mode, std::string who) {
    return std::thread([this, &lock, mode, who = std::move(who)] {
      if (mode == kExclusive) {
        std::unique_lock hold(lock);
        add(who);
      } else {
        std::shared_lock hold(lock);
        add(who);
      }
    });
  }
};

TEST(PhaseFairRwLockTest, ALeavingWriterAdmitsTheWaitingReadersBeforeTheNextWriter) {
  PhaseFairRwLock lock;
  Entries entries;
  lock.lock();
  std::thread writer = entries.enter(lock, Entries::kExclusive, "writer");
  await_waiting(lock, 0, 1);
  std::vector<std::thread> readers;
  for (int i = 0; i < 3; ++i) readers.push_back(entries.enter(lock, Entries::kShared, "reader"));
  await_waiting(lock, 3, 1);
  lock.unlock();
  writer.join();
  for (std::thread& r : readers) r.join();
  EXPECT_EQ(entries.order, (std::vector<std::string>{"reader", "reader", "reader", "writer"}));
}

TEST(PhaseFairRwLockTest, AQueuedWriterHoldsOffReadersThatCameAfterIt) {
  PhaseFairRwLock lock;
  Entries entries;
  lock.lock_shared();
  std::thread writer = entries.enter(lock, Entries::kExclusive, "writer");
  await_waiting(lock, 0, 1);
  EXPECT_FALSE(lock.try_lock_shared());
  std::thread late_reader = entries.enter(lock, Entries::kShared, "late reader");
  await_waiting(lock, 1, 1);
  lock.unlock_shared();
  writer.join();
  late_reader.join();
  EXPECT_EQ(entries.order, (std::vector<std::string>{"writer", "late reader"}));
}

TEST(PhaseFairRwLockTest, WritersEnterInTheOrderTheyAsked) {
  PhaseFairRwLock lock;
  Entries entries;
  lock.lock();
  std::vector<std::thread> writers;
  for (int i = 0; i < 4; ++i) {
    writers.push_back(entries.enter(lock, Entries::kExclusive, std::to_string(i)));
    await_waiting(lock, 0, uint64_t(i) + 1);
  }
  lock.unlock();
  for (std::thread& w : writers) w.join();
  EXPECT_EQ(entries.order, (std::vector<std::string>{"0", "1", "2", "3"}));
}

// Two writers take turns as fast as they can; a reader asks again and again. Each writer notes,
// as it enters, whether the reader is waiting: the reader must get in before a second writer
// turn begins behind its back. Writers stop once the reader is done (or at a cap that only a
// starved reader reaches).
TEST(PhaseFairRwLockTest, TwoLoopingWritersLetAReaderInWithinOneWriterTurn) {
  constexpr int kReads = 300;
  constexpr uint64_t kTurnCap = 2'000'000;
  PhaseFairRwLock lock;
  std::atomic<bool> reader_done{false};
  uint64_t turns = 0;                // guarded by lock
  uint64_t turns_while_waiting = 0;  // guarded by lock; reset by the reader
  auto write_loop = [&] {
    while (!reader_done.load()) {
      std::unique_lock hold(lock);
      if (turns == kTurnCap) return;
      ++turns;
      if (lock.waiting().readers != 0) ++turns_while_waiting;
    }
  };
  std::thread a(write_loop), b(write_loop);
  uint64_t worst = 0;
  int reads_beside_writers = 0;
  for (int i = 0; i < kReads; ++i) {
    std::shared_lock hold(lock);
    worst = std::max(worst, turns_while_waiting);
    turns_while_waiting = 0;
    if (turns < kTurnCap) ++reads_beside_writers;
  }
  reader_done.store(true);
  a.join();
  b.join();
  EXPECT_LE(worst, 1u);
  EXPECT_EQ(reads_beside_writers, kReads) << "the writers hit their cap: the reader starved";
}

// Readers overlap without pause; a writer must still get in, again and again, while they run.
TEST(PhaseFairRwLockTest, AWriterGetsInBesideAStreamOfReaders) {
  constexpr int kWrites = 200;
  constexpr uint64_t kReadCap = 5'000'000;
  PhaseFairRwLock lock;
  std::atomic<bool> writer_done{false};
  std::atomic<uint64_t> reads{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 4; ++i) {
    readers.emplace_back([&] {
      while (!writer_done.load() && reads.load() < kReadCap) {
        std::shared_lock hold(lock);
        reads.fetch_add(1);
      }
    });
  }
  int writes = 0;
  for (int i = 0; i < kWrites; ++i) {
    std::unique_lock hold(lock);
    ++writes;
  }
  const uint64_t reads_when_done = reads.load();
  writer_done.store(true);
  for (std::thread& r : readers) r.join();
  EXPECT_EQ(writes, kWrites);
  EXPECT_LT(reads_when_done, kReadCap) << "the readers ran out their cap first: the writer starved";
}

}  // namespace
}  // namespace vorbix::util
