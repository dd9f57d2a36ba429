// The recorders: the in-memory posting list of one term while a segment is written, a small
// fixed-size value stored inline in the term map entry, holding the head of a byte stream in
// the recorder arena. DocIdRecorder keeps document deltas, TermFrequencyRecorder adds each
// document's frequency (the last one outside the stream), TfAndPositionRecorder adds
// position + 1 per occurrence and 0 after every document but the last. `serialize` replays
// the stream into a field serializer. Not thread-safe: recorders live in one worker's arena.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <type_traits>
#include <vector>

#include "quarnel/common/vint.h"
#include "quarnel/src/docset/doc_set.h"
#include "quarnel/stacker/exp_unrolled_linked_list.h"
#include "quarnel/stacker/memory_arena.h"

namespace quarnel {

// Two buffers lent to each term of a field in turn, so that replaying a field allocates only
// when a term needs more room than any before it.
class BufferLender {
 public:
  std::vector<std::uint8_t>& lend_u8() {
    buffer_u8_.clear();
    return buffer_u8_;
  }
  std::pair<std::vector<std::uint8_t>&, std::vector<std::uint32_t>&> lend_all() {
    buffer_u8_.clear();
    buffer_u32_.clear();
    return {buffer_u8_, buffer_u32_};
  }

 private:
  std::vector<std::uint8_t> buffer_u8_;
  std::vector<std::uint32_t> buffer_u32_;
};

// The VInts of a byte slice the engine wrote itself; none at the end of the slice.
class VInt32Reader {
 public:
  explicit VInt32Reader(std::span<const std::uint8_t> data) : data_(data) {}
  std::optional<std::uint32_t> next() {
    if (data_.empty()) return std::nullopt;
    return read_u32_vint(data_);
  }

 private:
  std::span<const std::uint8_t> data_;
};

class DocIdRecorder {
 public:
  static constexpr bool kHasTermFreq = false;

  void new_doc(DocId doc, stacker::MemoryArena& arena) {
    stack_.writer(arena).write_u32_vint(doc - current_doc_);
    current_doc_ = doc;
  }
  void record_position(std::uint32_t, stacker::MemoryArena&) {}
  void close_doc(stacker::MemoryArena&) {}
  DocId current_doc() const { return current_doc_; }
  // A DocIdRecorder term is written with doc freq 0.
  std::optional<std::uint32_t> term_doc_freq() const { return std::nullopt; }

  template <typename Serializer>
  void serialize(const stacker::MemoryArena& arena, Serializer& serializer,
                 BufferLender& buffer_lender) const {
    std::vector<std::uint8_t>& buffer = buffer_lender.lend_u8();
    stack_.read_to_end(arena, buffer);
    VInt32Reader reader(buffer);
    DocId doc = 0;
    while (const auto delta = reader.next()) {
      doc += *delta;
      serializer.write_doc(doc, 0, std::span<const std::uint32_t>());
    }
  }

 private:
  stacker::ExpUnrolledLinkedList stack_;
  DocId current_doc_ = 0;
};

class TermFrequencyRecorder {
 public:
  static constexpr bool kHasTermFreq = true;

  void new_doc(DocId doc, stacker::MemoryArena& arena) {
    ++term_doc_freq_;
    stack_.writer(arena).write_u32_vint(doc - current_doc_);
    current_doc_ = doc;
  }
  void record_position(std::uint32_t, stacker::MemoryArena&) { ++current_tf_; }
  void close_doc(stacker::MemoryArena& arena) {
    stack_.writer(arena).write_u32_vint(current_tf_);
    current_tf_ = 0;
  }
  DocId current_doc() const { return current_doc_; }
  std::optional<std::uint32_t> term_doc_freq() const { return term_doc_freq_; }

  template <typename Serializer>
  void serialize(const stacker::MemoryArena& arena, Serializer& serializer,
                 BufferLender& buffer_lender) const {
    std::vector<std::uint8_t>& buffer = buffer_lender.lend_u8();
    stack_.read_to_end(arena, buffer);
    VInt32Reader reader(buffer);
    DocId doc = 0;
    while (const auto delta = reader.next()) {
      doc += *delta;
      // The last document's frequency never went to the stream.
      const std::uint32_t term_freq = reader.next().value_or(current_tf_);
      serializer.write_doc(doc, term_freq, std::span<const std::uint32_t>());
    }
  }

 private:
  stacker::ExpUnrolledLinkedList stack_;
  DocId current_doc_ = 0;
  std::uint32_t current_tf_ = 0;
  std::uint32_t term_doc_freq_ = 0;
};

class TfAndPositionRecorder {
 public:
  static constexpr bool kHasTermFreq = true;

  void new_doc(DocId doc, stacker::MemoryArena& arena) {
    ++term_doc_freq_;
    stack_.writer(arena).write_u32_vint(doc - current_doc_);
    current_doc_ = doc;
  }
  // Stored as position + 1, keeping 0 for the end of a document.
  void record_position(std::uint32_t position, stacker::MemoryArena& arena) {
    stack_.writer(arena).write_u32_vint(position + 1);
  }
  void close_doc(stacker::MemoryArena& arena) { stack_.writer(arena).write_u32_vint(0); }
  DocId current_doc() const { return current_doc_; }
  std::optional<std::uint32_t> term_doc_freq() const { return term_doc_freq_; }

  template <typename Serializer>
  void serialize(const stacker::MemoryArena& arena, Serializer& serializer,
                 BufferLender& buffer_lender) const {
    auto [buffer, positions] = buffer_lender.lend_all();
    stack_.read_to_end(arena, buffer);
    VInt32Reader reader(buffer);
    DocId doc = 0;
    while (const auto delta = reader.next()) {
      doc += *delta;
      positions.clear();
      std::uint32_t previous = 1;
      while (const auto value = reader.next()) {
        if (*value == 0) break;
        positions.push_back(*value - previous);
        previous = *value;
      }
      serializer.write_doc(doc, static_cast<std::uint32_t>(positions.size()), positions);
    }
  }

 private:
  stacker::ExpUnrolledLinkedList stack_;
  DocId current_doc_ = 0;
  std::uint32_t term_doc_freq_ = 0;
};

static_assert(sizeof(DocIdRecorder) == 16 && std::is_trivially_copyable_v<DocIdRecorder>);
static_assert(sizeof(TermFrequencyRecorder) == 24 &&
              std::is_trivially_copyable_v<TermFrequencyRecorder>);
static_assert(sizeof(TfAndPositionRecorder) == 20 &&
              std::is_trivially_copyable_v<TfAndPositionRecorder>);

}  // namespace quarnel
