// BinarySerializable of strings. Pure; thread-safe.
#include "quarnel/common/binary_serializable.h"

#include "src/util/coding.h"

namespace quarnel {

// Stores a string as a variable-length byte count followed by its bytes, and reads it back only if
// they are valid UTF-8.
io::Result<void> BinarySerializable<std::string>::serialize(const std::string& value,
                                                           Write& writer) {
  VX_RETURN_IF_ERROR(VInt::serialize(value.size(), writer));
  return writer.write_all(value);
}

io::Result<std::string> BinarySerializable<std::string>::deserialize(
    std::span<const std::uint8_t>& input) {
  // Works on a copy of the span, so a failure leaves the caller's input where it was.
  std::span<const std::uint8_t> view = input;
  auto declared = VInt::deserialize(view);
  if (!declared) return std::unexpected(std::move(declared).error());
  const std::size_t n = *declared < view.size() ? static_cast<std::size_t>(*declared) : view.size();
  std::string text(reinterpret_cast<const char*>(view.data()), n);
  if (!vorbix::util::is_valid_utf8(text)) {
    return std::unexpected(io::Error::invalid_data(kInvalidUtf8StreamText));
  }
  // Moves the caller past the count and the text, ready for the next value.
  input = view.subspan(n);
  return text;
}

}  // namespace quarnel
