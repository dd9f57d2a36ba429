// Segment: one segment of an index, a copy of the index handle and the segment's meta, able to
// name, create and open its component files through the index's managed directory. Plain value;
// safe to copy to and use from any thread.
#pragma once

#include <cstdint>

#include "quarnel/common/file_slice.h"
#include "quarnel/common/terminating_write.h"
#include "quarnel/src/core/quarnel_error.h"
#include "quarnel/src/index/index.h"
#include "quarnel/src/index/segment_meta.h"

namespace quarnel {

class Segment {
 public:
  Segment(Index index, SegmentMeta meta) : index_(std::move(index)), meta_(std::move(meta)) {}

  const Index& index() const { return index_; }
  const SegmentMeta& meta() const { return meta_; }
  const SegmentId& id() const { return meta_.id(); }
  const Schema& schema() const { return index_.schema(); }

  // The same segment with this document count; the meta must have max_doc 0 and no deletes.
  Segment with_max_doc(std::uint32_t max_doc) const {
    return Segment(index_, meta_.with_max_doc(max_doc));
  }
  // The same segment with these deletes ("There cannot be more deleted docs than there are
  // docs." as an InvariantViolation when there are more than max_doc).
  Segment with_delete_meta(std::uint32_t num_deleted_docs, std::uint64_t opstamp) const {
    return Segment(index_, meta_.with_delete_meta(num_deleted_docs, opstamp));
  }

  std::string relative_path(SegmentComponent component) const {
    return meta_.relative_path(component);
  }
  // The finished file, footer checked and removed; OpenReadError otherwise.
  [[nodiscard]] Result<FileSlice> open_read(SegmentComponent component) const;
  // A new file, recorded as managed before it is created; its terminate appends the footer.
  // An existing file or a failed creation is OpenWriteError.
  [[nodiscard]] Result<WritePtr> open_write(SegmentComponent component) const;

 private:
  Index index_;
  SegmentMeta meta_;
};

}  // namespace quarnel
