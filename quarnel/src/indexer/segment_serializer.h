// SegmentSerializer: the open writers of every component file of one segment being written
// (".store", ".fast", ".fieldnorm", ".term", ".idx", ".pos"), opened in that order and finished
// in a fixed order by `close`. It writes no content itself: the segment writer or the merger
// writes through the writers it hands out. Belongs to one thread; the document store's
// compressor thread, when the settings ask for one, is joined by `close` or by the destructor.
#pragma once

#include <cstddef>
#include <optional>

#include "quarnel/common/terminating_write.h"
#include "quarnel/src/core/quarnel_error.h"
#include "quarnel/src/fieldnorm/fieldnorms_serializer.h"
#include "quarnel/src/index/segment.h"
#include "quarnel/src/postings/postings_serializer.h"
#include "quarnel/src/store/store_writer.h"

namespace quarnel {

class SegmentSerializer {
 public:
  // Opens the six files through the segment (each recorded as managed first). A file that
  // exists already is OpenWriteError, and then no later file is created; a compressor thread
  // that cannot be started is IoError.
  [[nodiscard]] static Result<SegmentSerializer> for_segment(Segment segment);

  SegmentSerializer(SegmentSerializer&&) noexcept = default;
  SegmentSerializer& operator=(SegmentSerializer&&) = delete;

  const Segment& segment() const { return segment_; }
  StoreWriter& store_writer() { return *store_writer_; }
  BufferedWriter& fast_field_write() { return *fast_field_write_; }
  InvertedIndexSerializer& postings_serializer() { return *postings_serializer_; }
  // Takes the field-norm writer out; none on a second call.
  std::optional<FieldNormsSerializer> extract_fieldnorms_serializer() {
    return std::exchange(fieldnorms_serializer_, std::nullopt);
  }
  // The document store writer's memory: its open block and offsets.
  std::size_t mem_usage() const { return store_writer_->mem_usage(); }

  // Finishes ".fieldnorm" (when still held), ".fast", ".term", ".idx", ".pos", then ".store"
  // (joining the compressor thread). The first error is returned, as IoError; the files not
  // yet finished are then dropped unfinished.
  [[nodiscard]] Result<void> close() &&;

 private:
  SegmentSerializer(Segment segment, StoreWriter store_writer, WritePtr fast_field_write,
                    FieldNormsSerializer fieldnorms_serializer,
                    InvertedIndexSerializer postings_serializer)
      : segment_(std::move(segment)),
        store_writer_(std::move(store_writer)),
        fast_field_write_(std::move(fast_field_write)),
        fieldnorms_serializer_(std::move(fieldnorms_serializer)),
        postings_serializer_(std::move(postings_serializer)) {}

  Segment segment_;
  // Optional only so that close can consume them one by one.
  std::optional<StoreWriter> store_writer_;
  WritePtr fast_field_write_;
  std::optional<FieldNormsSerializer> fieldnorms_serializer_;
  std::optional<InvertedIndexSerializer> postings_serializer_;
};

}  // namespace quarnel
