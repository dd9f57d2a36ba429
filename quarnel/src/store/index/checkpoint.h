// Checkpoint: one entry of the document store's skip index, a document range and the byte
// range that holds it (a stored block in the bottom layer, a group of the layer below higher
// up). Plain value; thread-safe.
// Byte layout: doc/quarnel-store-skip-index.md.
#pragma once

#include <cstdint>
#include <string>

namespace quarnel {

// A half-open range [start, end) of document numbers.
struct DocRange {
  std::uint32_t start = 0;
  std::uint32_t end = 0;

  friend bool operator==(const DocRange&, const DocRange&) = default;
};

// A half-open range [start, end) of byte offsets.
struct OffsetRange {
  std::uint64_t start = 0;
  std::uint64_t end = 0;

  std::uint64_t len() const { return end > start ? end - start : 0; }
  friend bool operator==(const OffsetRange&, const OffsetRange&) = default;
};

struct Checkpoint {
  OffsetRange byte_range;
  DocRange doc_range;

  // True when this checkpoint starts, in documents and in bytes, where `prev` ends.
  bool follows(const Checkpoint& prev) const {
    return doc_range.start == prev.doc_range.end && byte_range.start == prev.byte_range.end;
  }
  // "(doc=[0..3), bytes=[0..120))".
  std::string debug() const;

  friend bool operator==(const Checkpoint&, const Checkpoint&) = default;
};

}  // namespace quarnel
