// TerminatingWrite: a writer that must be finished exactly once (a file writer adds its footer
// and syncs there), and the 8 KiB BufferedWriter over one. `terminate_ref` takes an
// AntiCallToken, which only `terminate` can make, so the finishing step is reached only through
// `terminate`. Writers are used by one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "quarnel/common/write.h"

namespace quarnel {

class TerminatingWrite;

// Proof that a call comes from `TerminatingWrite::terminate`. Implementations pass the token
// they received on to the writer they wrap.
class AntiCallToken {
 private:
  friend class TerminatingWrite;
  AntiCallToken() = default;
};

class TerminatingWrite : public Write {
 public:
  // Finishes the stream. The writer must not be used afterwards.
  [[nodiscard]] io::Result<void> terminate() { return terminate_ref(AntiCallToken()); }
  [[nodiscard]] virtual io::Result<void> terminate_ref(AntiCallToken token) = 0;
};

// Buffers writes in 8192 bytes over an owned TerminatingWrite. Writes at least as large as the
// buffer go straight to the inner writer. Dropping it writes out the buffered bytes (errors
// ignored) but neither flushes nor terminates the inner writer.
class BufferedWriter final : public TerminatingWrite {
 public:
  static constexpr std::size_t kCapacity = 8192;

  explicit BufferedWriter(std::unique_ptr<TerminatingWrite> inner);
  ~BufferedWriter() override;
  BufferedWriter(const BufferedWriter&) = delete;
  BufferedWriter& operator=(const BufferedWriter&) = delete;

  io::Result<std::size_t> write(std::span<const std::uint8_t> bytes) override;
  io::Result<void> flush() override;
  // (1) write out the buffer, (2) flush the inner writer, (3) terminate it. The first error
  // stops the sequence; the inner writer is released in every case.
  io::Result<void> terminate_ref(AntiCallToken token) override;

  std::size_t buffered() const { return buffer_.size(); }
  // The inner writer, taken out. The buffer must be empty.
  std::unique_ptr<TerminatingWrite> into_inner();

 private:
  TerminatingWrite& inner();
  io::Result<void> flush_buffer();

  std::unique_ptr<TerminatingWrite> inner_;
  std::vector<std::uint8_t> buffer_;
};

// What every directory's open_write returns.
using WritePtr = std::unique_ptr<BufferedWriter>;

}  // namespace quarnel
