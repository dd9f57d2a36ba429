// Opening and lookup. See fst.h.
#include "quarnel/fst/fst.h"

#include "quarnel/fst/node_format.h"

namespace quarnel::fst {

// Checks the fixed-size ends of FST data, then answers lookups by walking from the root, one node
// per key byte. The length test comes first because the trailer offsets n - 8 and n - 16 would
// otherwise wrap.
Result<Fst> Fst::open(OwnedBytes data) {
  const std::size_t n = data.len();
  if (n < kHeaderLen + kTrailerLen) return std::unexpected(Error(raw::Error::format()));
  const std::uint8_t* bytes = data.data();
  FstMeta meta;
  meta.version = unpack_uint(bytes, 8);
  if (meta.version != 1 && meta.version != 2) {
    return std::unexpected(Error(raw::Error::version(kVersion, meta.version)));
  }
  meta.root_addr = unpack_uint(bytes + n - 8, 8);
  // Address 0 stands for a final node that takes no bytes, so as a root it fits only data of
  // exactly header plus trailer.
  if (meta.root_addr == kEmptyAddress && n > kHeaderLen + kTrailerLen) {
    return std::unexpected(Error(raw::Error::format()));
  }
  meta.ty = unpack_uint(bytes + 8, 8);
  meta.len = unpack_uint(bytes + n - 16, 8);
  return Fst(std::move(data), meta);
}

std::optional<Output> Fst::get(KeyBytes key) const {
  std::optional<Node> node = root();
  if (!node) return std::nullopt;
  Output out = 0;
  for (std::size_t i = 0; i < key.size(); ++i) {
    const std::optional<std::size_t> t = node->find_input(key[i]);
    if (!t) return std::nullopt;
    out += node->transition_output(*t);
    node = this->node(node->transition_addr(*t));
    if (!node) return std::nullopt;
  }
  // The key may end on a node that is only a prefix of longer keys.
  if (!node->is_final()) return std::nullopt;
  return out + node->final_output();
}

std::optional<Output> Fst::empty_final_output() const {
  std::optional<Node> root_node = root();
  if (!root_node || !root_node->is_final()) return std::nullopt;
  return root_node->final_output();
}

}  // namespace quarnel::fst
