// BitSetDocSet: the documents of one segment gathered into a bit set (one bit per document),
// walked word by word. Owns its bit set; belongs to one search task.
#pragma once

#include <cstdint>

#include "quarnel/common/bit_set.h"
#include "quarnel/src/docset/doc_set.h"

namespace quarnel {

class BitSetDocSet final : public DocSet {
 public:
  // Positioned on the lowest member, or on DOC_TERMINATED when there is none.
  explicit BitSetDocSet(BitSet docs);

  DocId advance() override;
  DocId seek(DocId target) override;
  DocId doc() const override { return doc_; }
  // The number of members when built; it does not shrink as the set is walked.
  std::uint32_t size_hint() const override { return static_cast<std::uint32_t>(docs_.len()); }

 private:
  void go_to_bucket(std::uint32_t bucket);

  BitSet docs_;
  std::uint32_t cursor_bucket_ = 0;
  TinySet cursor_tinybitset_;
  DocId doc_ = 0;
};

}  // namespace quarnel
