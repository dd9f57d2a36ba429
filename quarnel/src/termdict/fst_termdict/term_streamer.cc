// Term streams. See term_streamer.h.
#include "quarnel/src/termdict/fst_termdict/term_streamer.h"

namespace quarnel {

// Joins an FST walk with term info lookups: each step takes a key and its ordinal from the FST
// stream, then asks the dictionary for that ordinal's info.
io::Result<TermStreamer> TermStreamerBuilder::into_stream() && {
  return TermStreamer(std::move(stream_builder_).into_stream(), std::move(fst_map_));
}

TermStreamer::TermStreamer(fst::Stream stream, TermDictionary dictionary)
    : stream_(std::move(stream)), fst_map_(std::move(dictionary)) {
  current_key_.reserve(kKeyCapacity);
}

void TermStreamer::fail(const io::Error& error) {
  status_ = std::unexpected(QuarnelError(DataCorruption::comment_only(error.message())));
}

bool TermStreamer::advance() {
  if (ended_) return false;
  const std::optional<fst::StreamItem> item = stream_.next();
  if (!item) {
    ended_ = true;
    // The FST stream stops the same way at its end and at damage; only its status tells them
    // apart.
    if (const io::Result<void> status = stream_.status(); !status) fail(status.error());
    return false;
  }
  io::Result<TermInfo> info = fst_map_.term_info_from_ord(item->value);
  if (!info) {
    ended_ = true;
    fail(info.error());
    return false;
  }
  // Assigned only after the lookup succeeded, so a failed step leaves the last good term in place.
  current_key_.assign(item->key.begin(), item->key.end());
  term_ord_ = item->value;
  current_value_ = *info;
  return true;
}

}  // namespace quarnel
