// The FST builder. Node layouts: doc/fst-format.md.
#include "quarnel/fst/builder.h"

#include <algorithm>

#include "quarnel/fst/node_format.h"
#include "src/util/error.h"

namespace quarnel::fst {

namespace {

void append_u64(std::vector<std::uint8_t>& out, std::uint64_t v) {
  std::uint8_t bytes[8];
  pack_uint(v, 8, bytes);
  out.insert(out.end(), bytes, bytes + 8);
}

void append_packed(std::vector<std::uint8_t>& out, std::uint64_t v, std::uint8_t n) {
  std::uint8_t bytes[8];
  pack_uint(v, n, bytes);
  out.insert(out.end(), bytes, bytes + n);
}

// A target as stored: 0 for the empty final node, else how far below the node's lowest byte.
std::uint64_t target_delta(CompiledAddr node_start, CompiledAddr target) {
  return target == kEmptyAddress ? 0 : node_start - target;
}

// Turns the writer's io::Error into the FST Error, so that builder methods can pass it on with the
// macros.
Result<void> write_bytes(Write& w, const std::vector<std::uint8_t>& bytes) {
  if (auto written = w.write_all(bytes); !written) {
    return std::unexpected(Error(std::move(written).error()));
  }
  return {};
}

}  // namespace

// `owned_` is declared before `wtr_` and so initialised first, which lets `wtr_` take its pointer
// when there is no destination. The root entry is pushed here because the path must hold at least
// one node before the first insert.
Builder::Builder(Write* destination, std::unique_ptr<VecWrite> owned)
    : owned_(std::move(owned)),
      wtr_(destination != nullptr ? destination : owned_.get()),
      registry_(std::make_unique<Registry>()) {
  unfinished_.reserve(64);
  unfinished_.push_back(UnfinishedNode{});
  node_bytes_.reserve(512);
}

Builder::Builder(Builder&&) noexcept = default;
Builder& Builder::operator=(Builder&&) noexcept = default;
Builder::~Builder() = default;

Result<Builder> Builder::new_type(Write& destination, std::uint64_t ty) {
  Builder builder(&destination, nullptr);
  std::vector<std::uint8_t> header;
  append_u64(header, kVersion);
  append_u64(header, ty);
  // The header goes through `wtr_`, so it is counted: the first node starts at offset 16, and no
  // written node can have address 0, which stands for the empty final node.
  VX_RETURN_IF_ERROR(write_bytes(builder.wtr_, header));
  return builder;
}

Builder Builder::memory() {
  auto owned = std::make_unique<VecWrite>();
  std::vector<std::uint8_t> initial;
  initial.reserve(kMemoryCapacity);
  *owned = VecWrite(std::move(initial));
  auto builder = new_type(*owned, 0);
  // Writing into memory cannot fail.
  VX_INVARIANT(builder.has_value(), "in-memory FST header");
  // `wtr_` already points at the VecWrite. Moving the unique_ptr hands over ownership without
  // moving that object, so the pointer stays valid, also when the builder itself is moved.
  builder->owned_ = std::move(owned);
  return std::move(*builder);
}

Result<void> Builder::check_last_key(KeyBytes key) const {
  if (!last_) return {};
  const int order = compare_keys(key.span(), *last_);
  if (order == 0) return std::unexpected(Error(raw::Error::duplicate_key(key.span())));
  if (order < 0) return std::unexpected(Error(raw::Error::out_of_order(*last_, key.span())));
  return {};
}

Result<void> Builder::insert(KeyBytes key, Output output) {
  VX_INVARIANT(!finished_, "FST builder used after finish");
  // The order check comes before any change to `last_`, the path or the count; that is what keeps
  // the builder usable after a rejected key.
  VX_RETURN_IF_ERROR(check_last_key(key));
  if (last_) {
    last_->assign(key.data(), key.data() + key.size());
  } else {
    last_.emplace(key.data(), key.data() + key.size());
  }
  if (key.empty()) {
    // Only the first key can be empty.
    len_ = 1;
    unfinished_[0].node.is_final = true;
    unfinished_[0].node.final_output = output;
    return {};
  }
  // The order of the three steps matters: outputs are adjusted while the old path is still
  // unfrozen, then its tail is written, and only then is the new suffix attached to the node where
  // the keys part.
  const auto [prefix_len, rest] = find_common_prefix_and_set_output(key, output);
  ++len_;
  VX_RETURN_IF_ERROR(compile_from(prefix_len));
  add_suffix(key.span().subspan(prefix_len), rest);
  return {};
}

// Each shared transition keeps the smaller of the old and new outputs, and the excess of the old
// one moves down. With "ab" = 5 and then "ac" = 3, the 'a' transition drops from 5 to 3, 'b' gets
// 2, and nothing is left for 'c'. Sums along the path stay 3 + 2 = 5 and 3 + 0 = 3.
std::pair<std::size_t, Output> Builder::find_common_prefix_and_set_output(KeyBytes key,
                                                                          Output out) {
  std::size_t i = 0;
  while (i < key.size()) {
    std::optional<LastTransition>& last = unfinished_[i].last;
    if (!last || last->inp != key[i]) break;
    const Output common = std::min(last->out, out);
    const Output add = last->out - common;
    out -= common;
    last->out = common;
    ++i;
    if (add != 0) {
      // The rest of the old output moves one level down.
      UnfinishedNode& next = unfinished_[i];
      // Every way to end at or leave the child needs the amount: its own final output, its
      // finished transitions and the pending one. Missing one would change the value of an older
      // key.
      if (next.node.is_final) next.node.final_output += add;
      for (Transition& t : next.node.trans) t.out += add;
      if (next.last) next.last->out += add;
    }
  }
  return {i, out};
}

void Builder::add_suffix(std::span<const std::uint8_t> bytes, Output out) {
  if (bytes.empty()) return;
  UnfinishedNode& top = unfinished_.back();
  VX_INVARIANT(!top.last.has_value(), "FST path entry already has a pending transition");
  // All of the remaining output sits on the first byte of the suffix. The later transitions carry
  // 0, which makes equal tails easier to share.
  top.last = LastTransition{bytes[0], out};
  for (std::size_t i = 1; i < bytes.size(); ++i) {
    UnfinishedNode entry;
    entry.last = LastTransition{bytes[i], 0};
    unfinished_.push_back(std::move(entry));
  }
  UnfinishedNode end;
  end.node.is_final = true;
  unfinished_.push_back(std::move(end));
}

// Each round pops the deepest entry, completes its pending transition with the address of the
// child just compiled, and compiles it. After "abc", inserting "abd" calls this with depth 2: only
// the end node is popped, then the node after "ab" gets its 'c' transition and stays open for 'd'.
Result<void> Builder::compile_from(std::size_t depth) {
  CompiledAddr addr = kNoneAddress;
  while (depth + 1 < unfinished_.size()) {
    UnfinishedNode entry = std::move(unfinished_.back());
    unfinished_.pop_back();
    // kNoneAddress marks the first round, where the entry is the end of the last key and has no
    // child.
    if (addr == kNoneAddress) {
      VX_INVARIANT(!entry.last.has_value(), "deepest FST path entry has a pending transition");
    } else {
      VX_INVARIANT(entry.last.has_value(), "FST path entry lost its pending transition");
      entry.node.trans.push_back(Transition{entry.last->inp, entry.last->out, addr});
    }
    VX_ASSIGN_OR_RETURN(addr, compile(entry.node));
  }
  UnfinishedNode& top = unfinished_.back();
  // There is no pending transition when the new key merely extends the last one; the loop then ran
  // zero times and `addr` is unset.
  if (top.last) {
    top.node.trans.push_back(Transition{top.last->inp, top.last->out, addr});
    top.last.reset();
  }
  return {};
}

Result<CompiledAddr> Builder::compile(const BuilderNode& node) {
  if (node.is_final && node.trans.empty() && node.final_output == 0) return kEmptyAddress;
  // The lookup also yields the cell in which a new node is recorded. The cell gets its address
  // only after the write succeeded, so a later hit never leads to bytes that were not written.
  const Registry::Entry entry = registry_->entry(node);
  if (entry.found) return entry.addr;
  const CompiledAddr start = wtr_.written_bytes();
  node_bytes_.clear();
  encode_node(node, start);
  VX_RETURN_IF_ERROR(write_bytes(wtr_, node_bytes_));
  // A node's address is that of its last byte, the state byte, because the encoders append the
  // fields in the reverse of reading order.
  last_addr_ = wtr_.written_bytes() - 1;
  registry_->set_addr(entry.cell, last_addr_);
  return last_addr_;
}

void Builder::encode_node(const BuilderNode& node, CompiledAddr start) {
  if (node.is_final || node.trans.size() != 1) {
    encode_any_trans(node, start);
    return;
  }
  const Transition& t = node.trans[0];
  const std::uint8_t code = common_idx(t.inp);
  // No address is stored in this form, so it holds only if the target ends directly below this
  // node. `last_addr_` changes on writes alone, not on registry hits, which keeps this test exact.
  if (t.addr == last_addr_ && t.out == 0) {
    // OneTransNext: the target is the node written just before this one.
    if (code == 0) node_bytes_.push_back(t.inp);
    node_bytes_.push_back(kStateOneTransNext | code);
    return;
  }
  const std::uint8_t osize = t.out == 0 ? 0 : pack_size(t.out);
  const std::uint64_t delta = target_delta(start, t.addr);
  const std::uint8_t tsize = pack_size(delta);
  if (osize > 0) append_packed(node_bytes_, t.out, osize);
  append_packed(node_bytes_, delta, tsize);
  // Both sizes share one byte, target size in the high half: 2-byte targets with 1-byte outputs
  // give 0x21.
  node_bytes_.push_back(static_cast<std::uint8_t>(tsize << 4 | osize));
  if (code == 0) node_bytes_.push_back(t.inp);
  node_bytes_.push_back(kStateOneTrans | code);
}

void Builder::encode_any_trans(const BuilderNode& node, CompiledAddr start) {
  const std::size_t n = node.trans.size();
  VX_INVARIANT(n <= 256, "FST node with more than 256 transitions");
  bool any_output = node.is_final && node.final_output != 0;
  std::uint8_t osize = node.is_final ? pack_size(node.final_output) : 0;
  std::uint8_t tsize = 0;
  for (const Transition& t : node.trans) {
    any_output = any_output || t.out != 0;
    osize = std::max(osize, pack_size(t.out));
    tsize = std::max(tsize, pack_size(target_delta(start, t.addr)));
  }
  // Zero outputs must not take space, whatever size pack_size gives for 0. If just one output is
  // non-zero, all of them are stored at the common width, zeros included.
  if (!any_output) osize = 0;

  if (node.is_final && osize > 0) append_packed(node_bytes_, node.final_output, osize);
  if (osize > 0) {
    // Transitions are appended last to first, so a reader going down from the state byte meets
    // them in ascending order.
    for (std::size_t i = n; i-- > 0;) append_packed(node_bytes_, node.trans[i].out, osize);
  }
  for (std::size_t i = n; i-- > 0;) {
    append_packed(node_bytes_, target_delta(start, node.trans[i].addr), tsize);
  }
  for (std::size_t i = n; i-- > 0;) node_bytes_.push_back(node.trans[i].inp);
  if (n > kTransIndexThreshold) {
    const std::size_t index_start = node_bytes_.size();
    // The table maps an input byte to its transition's position, 255 meaning absent. That is
    // unambiguous: with fewer than 256 transitions the highest position is 254, and with 256 no
    // byte is absent.
    node_bytes_.resize(index_start + 256, 255);
    for (std::size_t i = 0; i < n; ++i) {
      node_bytes_[index_start + node.trans[i].inp] = static_cast<std::uint8_t>(i);
    }
  }
  node_bytes_.push_back(static_cast<std::uint8_t>(tsize << 4 | osize));
  const bool inline_count = n >= 1 && n <= 63;
  // 256 does not fit in a byte and is stored as 1, which is free here because a real count of 1 is
  // kept in the state byte. A count of 0 also takes this extra byte, as 0 in the state byte
  // announces it.
  if (!inline_count) node_bytes_.push_back(static_cast<std::uint8_t>(n == 256 ? 1 : n));
  node_bytes_.push_back(static_cast<std::uint8_t>((node.is_final ? kStateFinalFlag : 0) |
                                                  (inline_count ? n : 0)));
}

Result<void> Builder::finish() {
  VX_INVARIANT(!finished_, "FST builder finished twice");
  // Set before anything is written, so a finish that fails halfway cannot be repeated.
  finished_ = true;
  VX_RETURN_IF_ERROR(compile_from(0));
  VX_INVARIANT(unfinished_.size() == 1 && !unfinished_[0].last.has_value(),
               "FST root still has a pending transition");
  const BuilderNode root = std::move(unfinished_[0].node);
  unfinished_.clear();
  // The root goes last, once all its transitions have addresses. It may itself yield address 0,
  // when the empty key with output 0 is the only key.
  VX_ASSIGN_OR_RETURN(const CompiledAddr root_addr, compile(root));
  std::vector<std::uint8_t> trailer;
  append_u64(trailer, len_);
  append_u64(trailer, root_addr);
  VX_RETURN_IF_ERROR(write_bytes(wtr_, trailer));
  if (auto flushed = wtr_.flush(); !flushed) return std::unexpected(Error(flushed.error()));
  return {};
}

Result<std::vector<std::uint8_t>> Builder::into_bytes() && {
  VX_INVARIANT(owned_ != nullptr, "into_bytes of an FST builder that writes elsewhere");
  // The trailer has to be in the buffer before the buffer is moved out.
  VX_RETURN_IF_ERROR(finish());
  return std::move(*owned_).into_bytes();
}

Result<MapBuilder> MapBuilder::create(Write& destination) {
  VX_ASSIGN_OR_RETURN(Builder builder, Builder::new_type(destination, 0));
  return MapBuilder(std::move(builder));
}

}  // namespace quarnel::fst
