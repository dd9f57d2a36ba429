// The recorders: the in-memory posting list of one term while a segment is written, a small
// fixed-size value stored inline in the term map entry, holding the head of a byte stream in
// the recorder arena. DocIdRecorder keeps document deltas, TermFrequencyRecorder adds each
// document's frequency (the last one outside the stream), TfAndPositionRecorder adds
// position + 1 per occurrence and 0 after every document but the last. `serialize` replays
// the stream into a field serializer. Not thread-safe: recorders live in one worker's arena.
#pragma once

#include <cstdint>
#include <cstring>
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

namespace recorder_detail {
inline std::uint32_t load_u32(const std::uint8_t* p) {
  std::uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}
inline void store_u32(std::uint8_t* p, std::uint32_t v) { std::memcpy(p, &v, 4); }
}  // namespace recorder_detail

// Each recorder's operations exist twice: on a recorder value, and `_in_place` on the bytes
// of a recorder stored in the term map at any alignment (its stream head first, then its
// counters), which the postings writer updates without copying the recorder out and back.
class DocIdRecorder {
 public:
  static constexpr bool kHasTermFreq = false;
  static constexpr std::size_t kCurrentDoc = 12;

  static void new_doc_in_place(std::uint8_t* self, DocId doc, stacker::MemoryArena& arena) {
    stacker::ExpUnrolledLinkedListWriter(self, arena)
        .write_u32_vint(doc - recorder_detail::load_u32(self + kCurrentDoc));
    recorder_detail::store_u32(self + kCurrentDoc, doc);
  }
  static void record_position_in_place(std::uint8_t*, std::uint32_t, stacker::MemoryArena&) {}
  static void close_doc_in_place(std::uint8_t*, stacker::MemoryArena&) {}
  static DocId current_doc_in_place(const std::uint8_t* self) {
    return recorder_detail::load_u32(self + kCurrentDoc);
  }

  void new_doc(DocId doc, stacker::MemoryArena& arena) { new_doc_in_place(bytes(), doc, arena); }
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
  std::uint8_t* bytes() { return reinterpret_cast<std::uint8_t*>(this); }

  stacker::ExpUnrolledLinkedList stack_;
  DocId current_doc_ = 0;
};

class TermFrequencyRecorder {
 public:
  static constexpr bool kHasTermFreq = true;
  static constexpr std::size_t kCurrentDoc = 12;
  static constexpr std::size_t kCurrentTf = 16;
  static constexpr std::size_t kTermDocFreq = 20;

  static void new_doc_in_place(std::uint8_t* self, DocId doc, stacker::MemoryArena& arena) {
    using namespace recorder_detail;
    store_u32(self + kTermDocFreq, load_u32(self + kTermDocFreq) + 1);
    stacker::ExpUnrolledLinkedListWriter(self, arena).write_u32_vint(doc - load_u32(self + kCurrentDoc));
    store_u32(self + kCurrentDoc, doc);
  }
  static void record_position_in_place(std::uint8_t* self, std::uint32_t, stacker::MemoryArena&) {
    using namespace recorder_detail;
    store_u32(self + kCurrentTf, load_u32(self + kCurrentTf) + 1);
  }
  static void close_doc_in_place(std::uint8_t* self, stacker::MemoryArena& arena) {
    using namespace recorder_detail;
    stacker::ExpUnrolledLinkedListWriter(self, arena).write_u32_vint(load_u32(self + kCurrentTf));
    store_u32(self + kCurrentTf, 0);
  }
  static DocId current_doc_in_place(const std::uint8_t* self) {
    return recorder_detail::load_u32(self + kCurrentDoc);
  }

  void new_doc(DocId doc, stacker::MemoryArena& arena) { new_doc_in_place(bytes(), doc, arena); }
  void record_position(std::uint32_t position, stacker::MemoryArena& arena) {
    record_position_in_place(bytes(), position, arena);
  }
  void close_doc(stacker::MemoryArena& arena) { close_doc_in_place(bytes(), arena); }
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
  std::uint8_t* bytes() { return reinterpret_cast<std::uint8_t*>(this); }

  stacker::ExpUnrolledLinkedList stack_;
  DocId current_doc_ = 0;
  std::uint32_t current_tf_ = 0;
  std::uint32_t term_doc_freq_ = 0;
};

class TfAndPositionRecorder {
 public:
  static constexpr bool kHasTermFreq = true;
  static constexpr std::size_t kCurrentDoc = 12;
  static constexpr std::size_t kTermDocFreq = 16;

  static void new_doc_in_place(std::uint8_t* self, DocId doc, stacker::MemoryArena& arena) {
    using namespace recorder_detail;
    store_u32(self + kTermDocFreq, load_u32(self + kTermDocFreq) + 1);
    stacker::ExpUnrolledLinkedListWriter(self, arena).write_u32_vint(doc - load_u32(self + kCurrentDoc));
    store_u32(self + kCurrentDoc, doc);
  }
  // Stored as position + 1, keeping 0 for the end of a document.
  static void record_position_in_place(std::uint8_t* self, std::uint32_t position,
                                       stacker::MemoryArena& arena) {
    stacker::ExpUnrolledLinkedListWriter(self, arena).write_u32_vint(position + 1);
  }
  static void close_doc_in_place(std::uint8_t* self, stacker::MemoryArena& arena) {
    stacker::ExpUnrolledLinkedListWriter(self, arena).write_u32_vint(0);
  }
  static DocId current_doc_in_place(const std::uint8_t* self) {
    return recorder_detail::load_u32(self + kCurrentDoc);
  }

  void new_doc(DocId doc, stacker::MemoryArena& arena) { new_doc_in_place(bytes(), doc, arena); }
  void record_position(std::uint32_t position, stacker::MemoryArena& arena) {
    record_position_in_place(bytes(), position, arena);
  }
  void close_doc(stacker::MemoryArena& arena) { close_doc_in_place(bytes(), arena); }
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
  std::uint8_t* bytes() { return reinterpret_cast<std::uint8_t*>(this); }

  stacker::ExpUnrolledLinkedList stack_;
  DocId current_doc_ = 0;
  std::uint32_t term_doc_freq_ = 0;
};

static_assert(sizeof(DocIdRecorder) == 16 && std::is_trivially_copyable_v<DocIdRecorder>);
static_assert(sizeof(TermFrequencyRecorder) == 24 &&
              std::is_trivially_copyable_v<TermFrequencyRecorder>);
static_assert(sizeof(TfAndPositionRecorder) == 20 &&
              std::is_trivially_copyable_v<TfAndPositionRecorder>);
// The in-place operations rely on this layout.
static_assert(std::is_standard_layout_v<DocIdRecorder> && std::is_standard_layout_v<TermFrequencyRecorder> &&
              std::is_standard_layout_v<TfAndPositionRecorder>);

}  // namespace quarnel
