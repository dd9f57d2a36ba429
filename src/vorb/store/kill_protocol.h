// What the kill-loop child and its parent share: the vectors and metadata the child writes
// (derived from a seed, so that the parent can rebuild and check them) and the report lines the
// child sends over its pipe. Plain functions; thread-safe.
//
// Report lines, one per write:
//   "I <op> S <id> <seed>"        a set (new or replacing) is about to run
//   "I <op> M <id>"               a metadata-only update is about to run
//   "I <op> D <id>"               a delete is about to run
//   "I <op> B <id> <seed> ..."    a batch set (not logged) is about to run
//   "I <op> F"                    a flush is about to run
//   "I <op> T <id> <seed>"        a set with the text "t<op>" is about to run (text children)
//   "I <op> U <id>"               an update to the text "t<op>", vector kept, is about to run
//   "I <op> Q"                    a text search (which flushes first) is about to run
//   "A <op> <log entries>"        the operation returned success; the log's entry count after
//                                 it (0: a checkpoint made everything before durable)
//   "E <op>"                      the operation returned an error
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "src/util/json.h"
#include "src/vorb/store/persistence.h"
#include "src/vorb/storage_error.h"

namespace vorbix::kill_loop {

inline constexpr uint32_t kDims = 8;

// A non-zero vector for a seed; distinct seeds give distinct vectors.
inline std::vector<float> vector_for(uint64_t seed) {
  std::vector<float> v(kDims);
  uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
  for (uint32_t d = 0; d < kDims; ++d) {
    x ^= x >> 31;
    x *= 0xBF58476D1CE4E5B9ull;
    x ^= x >> 29;
    v[d] = static_cast<float>(static_cast<int64_t>(x % 2001) - 1000) / 100.0f + 0.001f * d + 0.5f;
  }
  v[0] = static_cast<float>(seed % 100000) + 1.0f;  // never all zero, distinct per seed
  return v;
}

// A hash of a vector's bytes, kept in its record's metadata.
inline uint64_t vector_hash(const std::vector<float>& v) {
  uint64_t h = 1469598103934665603ull;
  for (float f : v) {
    uint32_t bits = 0;
    static_assert(sizeof bits == sizeof f);
    __builtin_memcpy(&bits, &f, sizeof bits);
    h = (h ^ bits) * 1099511628211ull;
  }
  return h & ((uint64_t{1} << 52) - 1);  // exact as a JSON number
}

inline util::Json metadata_for(uint64_t op, const std::vector<float>& v) {
  return util::Json{{"op", op}, {"h", vector_hash(v)}};
}

inline std::string id_for(uint32_t n) { return "k" + std::to_string(n); }

// Opens the store, waiting out the lock of a process killed just before: the kernel may drop
// a killed process's file lock a moment after the process is gone when the locked file was
// also mapped.
inline StoreResult<VectorStore> open_after_kill(const std::string& path,
                                                const PersistEnv& env = {}) {
  for (int attempt = 0;; ++attempt) {
    auto opened = open_store(path, env);
    if (opened || attempt == 200 || opened.error().message() != vorb::kLockedMessage) {
      return opened;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace vorbix::kill_loop
