// A byte string held as a list of borrowed pieces: the encoded form of an index kept in
// parts, written out without joining them first. The pieces belong to whoever built the chain
// and must outlive it unchanged. A plain value; const use is safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace vorbix::util {

class ByteChain {
 public:
  using Piece = std::span<const uint8_t>;

  ByteChain() = default;
  // One piece: a contiguous byte string is a chain too.
  ByteChain(Piece bytes) { append(bytes); }  // NOLINT(google-explicit-constructor)
  ByteChain(const std::vector<uint8_t>& bytes) : ByteChain(Piece(bytes)) {}  // NOLINT

  // Empty pieces are left out.
  void append(Piece bytes);
  void append(const std::vector<uint8_t>& bytes) { append(Piece(bytes)); }
  void append(const ByteChain& other);

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  const std::vector<Piece>& pieces() const { return pieces_; }

  // Copies the bytes into `out`, which holds exactly size() bytes.
  void copy_to(std::span<uint8_t> out) const;
  std::vector<uint8_t> to_vector() const;

  // Same bytes, whatever the cut into pieces.
  friend bool operator==(const ByteChain& a, const ByteChain& b);

 private:
  std::vector<Piece> pieces_;
  std::size_t size_ = 0;
};

}  // namespace vorbix::util
