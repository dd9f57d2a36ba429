// DocSet: the ordered cursor over one segment's document numbers that every postings list,
// scorer and combination implements, ending at DOC_TERMINATED; the operations are virtual in
// this order: advance, seek, fill_buffer, doc, size_hint, count, count_including_deleted.
// BoxedDocSet and DocSetRef forward every operation to the set they own or borrow. A doc set
// belongs to one thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "quarnel/src/fastfield/alive_bitset.h"

namespace quarnel {

using DocId = std::uint32_t;

// The largest signed 32-bit value: what a doc set reports once it has no document left.
inline constexpr DocId DOC_TERMINATED = 2147483647;
inline constexpr std::size_t DOC_BUFFER_LEN = 64;

class DocSet {
 public:
  virtual ~DocSet() = default;

  // The next document, or DOC_TERMINATED; a terminated set stays terminated.
  virtual DocId advance() = 0;
  // The first document >= target from the current one (target at most DOC_TERMINATED); a
  // target at or below the current document does not move the set.
  virtual DocId seek(DocId target);
  // Writes the current and following documents, advancing past them; how many (0 to 64).
  virtual std::size_t fill_buffer(std::span<DocId, DOC_BUFFER_LEN> buffer);
  // The current document; valid from the start.
  virtual DocId doc() const = 0;
  // An estimate of the number of documents.
  virtual std::uint32_t size_hint() const = 0;
  // The alive documents from the current one to the end; consumes the set.
  virtual std::uint32_t count(const AliveBitSet& alive_bitset);
  // The documents from the current one to the end; consumes the set.
  virtual std::uint32_t count_including_deleted();
};

// Owns a doc set and forwards to it.
class BoxedDocSet final : public DocSet {
 public:
  explicit BoxedDocSet(std::unique_ptr<DocSet> inner) : inner_(std::move(inner)) {}

  DocId advance() override { return inner_->advance(); }
  DocId seek(DocId target) override { return inner_->seek(target); }
  std::size_t fill_buffer(std::span<DocId, DOC_BUFFER_LEN> buffer) override {
    return inner_->fill_buffer(buffer);
  }
  DocId doc() const override { return inner_->doc(); }
  std::uint32_t size_hint() const override { return inner_->size_hint(); }
  std::uint32_t count(const AliveBitSet& alive_bitset) override { return inner_->count(alive_bitset); }
  std::uint32_t count_including_deleted() override { return inner_->count_including_deleted(); }

 private:
  std::unique_ptr<DocSet> inner_;
};

// Borrows a doc set (which must outlive it) and forwards to it.
class DocSetRef final : public DocSet {
 public:
  explicit DocSetRef(DocSet& inner) : inner_(&inner) {}

  DocId advance() override { return inner_->advance(); }
  DocId seek(DocId target) override { return inner_->seek(target); }
  std::size_t fill_buffer(std::span<DocId, DOC_BUFFER_LEN> buffer) override {
    return inner_->fill_buffer(buffer);
  }
  DocId doc() const override { return inner_->doc(); }
  std::uint32_t size_hint() const override { return inner_->size_hint(); }
  std::uint32_t count(const AliveBitSet& alive_bitset) override { return inner_->count(alive_bitset); }
  std::uint32_t count_including_deleted() override { return inner_->count_including_deleted(); }

 private:
  DocSet* inner_;
};

}  // namespace quarnel
