// Segment file access through the index's managed directory. Thread-safe.
#include "quarnel/src/index/segment.h"

namespace quarnel {

// Both methods take the file name from the segment's own meta, ask the index's managed directory
// for the file, and wrap a directory error in a QuarnelError before returning it.
Result<FileSlice> Segment::open_read(SegmentComponent component) const {
  auto slice = index_.directory().open_read(relative_path(component));
  if (!slice) return std::unexpected(QuarnelError(std::move(slice).error()));
  return std::move(*slice);
}

Result<WritePtr> Segment::open_write(SegmentComponent component) const {
  auto writer = index_.directory().open_write(relative_path(component));
  if (!writer) return std::unexpected(QuarnelError(std::move(writer).error()));
  return std::move(*writer);
}

}  // namespace quarnel
