// serialize_u64_based_column_values: writes the codec byte and the body of the smallest of the
// candidate codecs for a column's stored u64 forms. The values are walked twice (statistics and
// estimates, then the chosen codec). One thread.
// Byte layout: doc/quarnel-columnar.md.
#pragma once

#include <span>

#include "quarnel/columnar/column_values/column_values.h"
#include "quarnel/columnar/column_values/monotonic_mapping.h"
#include "quarnel/columnar/column_values/u64_based/codec.h"
#include "quarnel/common/io_error.h"
#include "quarnel/common/write.h"

namespace quarnel::columnar {

// The codecs of column values and merged values.
inline constexpr CodecType kValueCodecs[] = {CodecType::kBitpacked, CodecType::kBlockwiseLinear};
// The codecs of the start offsets of a multivalued column index.
inline constexpr CodecType kStartOffsetCodecs[] = {CodecType::kBitpacked, CodecType::kLinear};

inline constexpr const char* kNoApplicableCodecText = "No available applicable codec.";

// Estimates every codec in list order; the strictly smallest estimate wins and ties keep the
// earlier codec. No estimate at all fails with "No available applicable codec." (invalid data)
// before anything is written; the writer's errors are returned.
[[nodiscard]] io::Result<void> serialize_u64_based_column_values(
    const Iterable<std::uint64_t>& values, std::span<const CodecType> codec_types, Write& writer);

// The same over the stored forms of any value type with one.
template <typename T>
[[nodiscard]] io::Result<void> serialize_u64_based_column_values(
    const Iterable<T>& values, std::span<const CodecType> codec_types, Write& writer) {
  if constexpr (std::is_same_v<T, std::uint64_t>) {
    return serialize_u64_based_column_values(static_cast<const Iterable<std::uint64_t>&>(values),
                                             codec_types, writer);
  } else {
    return serialize_u64_based_column_values(ToU64Iterable<T>(values), codec_types, writer);
  }
}

}  // namespace quarnel::columnar
