// Helpers of the document store tests: an in-memory file writer that records termination and
// can fail or throw on a chosen write, store builders over it, and small byte utilities.
// Test code; a MemoryFile is written by one thread and read after that thread is joined.
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "quarnel/common/file_slice.h"
#include "quarnel/common/terminating_write.h"
#include "quarnel/src/core/read_only_bit_set.h"
#include "quarnel/src/store/store_reader.h"
#include "quarnel/src/store/store_writer.h"

namespace quarnel::store_test {

using Bytes = std::vector<std::uint8_t>;

struct MemoryFileState {
  Bytes bytes;
  bool terminated = false;
  std::size_t writes = 0;
  // The write with this number (1 = the first) fails with EIO, or throws.
  std::optional<std::size_t> fail_write;
  bool throw_instead = false;
};

class MemoryFile final : public TerminatingWrite {
 public:
  explicit MemoryFile(std::shared_ptr<MemoryFileState> state) : state_(std::move(state)) {}

  io::Result<std::size_t> write(std::span<const std::uint8_t> bytes) override {
    ++state_->writes;
    if (state_->fail_write && state_->writes == *state_->fail_write) {
      if (state_->throw_instead) throw std::runtime_error("a write that throws");
      return std::unexpected(io::Error::from_errno(EIO));
    }
    state_->bytes.insert(state_->bytes.end(), bytes.begin(), bytes.end());
    return bytes.size();
  }
  io::Result<void> flush() override { return {}; }
  io::Result<void> terminate_ref(AntiCallToken) override {
    state_->terminated = true;
    return {};
  }

 private:
  std::shared_ptr<MemoryFileState> state_;
};

struct StoreOptions {
  Compressor compressor = Compressor::kLz4;
  std::uint64_t block_size = 16384;
  bool dedicated = false;
  BlockLimits limits = {};
};

inline StoreWriter new_writer(const std::shared_ptr<MemoryFileState>& state,
                              const StoreOptions& options) {
  auto writer = StoreWriter::create(std::make_unique<MemoryFile>(state), options.compressor,
                                    options.block_size, options.dedicated, options.limits);
  if (!writer) throw std::runtime_error(writer.error().message());
  return std::move(*writer);
}

// The store file of `docs` stored as raw bytes.
inline Bytes write_store(const std::vector<Bytes>& docs, const StoreOptions& options = {}) {
  auto state = std::make_shared<MemoryFileState>();
  StoreWriter writer = new_writer(state, options);
  for (const Bytes& doc : docs) EXPECT_TRUE(writer.store_bytes(doc));
  EXPECT_TRUE(std::move(writer).close());
  EXPECT_TRUE(state->terminated);
  return state->bytes;
}

inline StoreReader open_store(const Bytes& file, std::size_t cache_num_blocks = 100) {
  auto reader = StoreReader::open(FileSlice::from(file), cache_num_blocks);
  if (!reader) throw std::runtime_error(reader.error().message());
  return std::move(*reader);
}

inline Bytes to_bytes(const OwnedBytes& bytes) {
  return Bytes(bytes.as_slice().begin(), bytes.as_slice().end());
}

inline std::vector<Checkpoint> checkpoints_of(const StoreReader& reader) {
  std::vector<Checkpoint> out;
  LayerCursor cursor = reader.block_checkpoints();
  while (auto checkpoint = cursor.next()) out.push_back(*checkpoint);
  return out;
}

// Documents of pseudo-random lengths in [0, max_len) with a recognisable content.
inline std::vector<Bytes> random_docs(std::size_t count, std::size_t max_len, std::uint64_t seed) {
  std::vector<Bytes> docs;
  std::uint64_t state = seed;
  for (std::size_t i = 0; i < count; ++i) {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    Bytes doc((state >> 33) % max_len);
    for (std::size_t j = 0; j < doc.size(); ++j) doc[j] = static_cast<std::uint8_t>((i * 31 + j / 7) & 0xff);
    docs.push_back(std::move(doc));
  }
  return docs;
}

// A live set over documents [0, max_doc): bit i set when live(i).
template <typename F>
ReadOnlyBitSet alive_set(std::uint32_t max_doc, F live) {
  Bytes bytes(4 + 8 * ((max_doc + 63) / 64), 0);
  for (int i = 0; i < 4; ++i) bytes[i] = static_cast<std::uint8_t>(max_doc >> (8 * i));
  for (std::uint32_t doc = 0; doc < max_doc; ++doc) {
    if (live(doc)) bytes[4 + doc / 8] |= static_cast<std::uint8_t>(1u << (doc % 8));
  }
  auto set = ReadOnlyBitSet::open(OwnedBytes::from_vec(std::move(bytes)));
  if (!set) throw std::runtime_error(set.error().display());
  return std::move(*set);
}

// The text an error carries, without the display form's wrapping.
inline std::string error_text(const QuarnelError& error) {
  if (const auto* io = error.get_if<QuarnelError::IoError>()) return io->error->message();
  if (const auto* arg = error.get_if<QuarnelError::InvalidArgument>()) return arg->text;
  if (const auto* internal = error.get_if<QuarnelError::InternalError>()) return internal->text;
  if (const auto* corruption = error.get_if<DataCorruption>()) return corruption->comment;
  return error.display();
}

inline std::uint64_t load_u64(const Bytes& bytes, std::size_t at) {
  std::uint64_t value = 0;
  for (int i = 0; i < 8; ++i) value |= static_cast<std::uint64_t>(bytes[at + i]) << (8 * i);
  return value;
}

inline void store_u32(Bytes& bytes, std::size_t at, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<std::uint8_t>(value >> (8 * i));
}

// The skip index offset of a store file.
inline std::uint64_t skip_index_offset(const Bytes& file) { return load_u64(file, file.size() - 24); }

// A store whose bottom layer loses its last byte: the layer table stays valid (its last end
// is lowered by one), the bottom layer's last group cannot be decoded. The table's numbers must
// be one-byte VInts.
inline Bytes cut_bottom_layer(const Bytes& file) {
  const std::size_t offset = skip_index_offset(file);
  const std::size_t layers = file[offset] & 0x7f;
  Bytes cut(file.begin(), file.begin() + offset + 1 + layers);
  for (std::size_t i = 0; i <= layers; ++i) EXPECT_TRUE(file[offset + i] & 0x80);
  cut.back() = static_cast<std::uint8_t>(cut.back() - 1);
  cut.insert(cut.end(), file.begin() + offset + 1 + layers, file.end() - 29);
  cut.insert(cut.end(), file.end() - 28, file.end());
  return cut;
}

// The threads of this process that carry the compressor thread's (cut) name.
inline std::size_t compressor_threads_running() {
  std::size_t n = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    if (name == "docstore-compre") ++n;
  }
  return n;
}

}  // namespace quarnel::store_test
