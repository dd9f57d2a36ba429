// The edge store's upserts, removals, lookups, walks and byte form.
// Walk state (queues, visited sets) lives in each call; no shared mutable state.
#include "src/vector/store/edges.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>

#include "src/util/coding.h"

namespace vorbix {

namespace {

using util::Error;
using util::Result;

using IdSet = std::unordered_set<std::string_view, EdgeIdHash, std::equal_to<>>;

// Buckets a walk's visited set starts with, so that small walks never rehash.
constexpr std::size_t kWalkReserve = 128;

// FIFO of (id, depth). Every id enters at most once per walk, so a vector
// with a read position serves without a deque's allocations.
class WalkQueue {
 public:
  // The start enters at depth 0, so an entry's depth is the number of edges walked to reach it.
  // The queue holds views into the caller's id and the store's records: the store must not change
  // during a walk.
  explicit WalkQueue(std::string_view start) { items_.emplace_back(start, 0); }
  bool empty() const { return head_ == items_.size(); }
  // Needs a queue that is not empty. It moves the read position and leaves the item in the vector.
  // The pair is returned by value, because a push during the visit may reallocate items_.
  std::pair<std::string_view, std::size_t> pop() { return items_[head_++]; }
  void push(std::string_view id, std::size_t depth) { items_.emplace_back(id, depth); }

 private:
  std::vector<std::pair<std::string_view, std::size_t>> items_;
  std::size_t head_ = 0;
};

// The start counts as visited from the outset, so a cycle or a self-loop cannot bring it back as a
// result. Keys are views and have to outlive the set.
IdSet visited_set(std::string_view start) {
  IdSet visited;
  visited.reserve(kWalkReserve);
  visited.insert(start);
  return visited;
}

// No filter lets every type pass. A filter holding an empty string is something else: it matches
// just the edges whose type is empty.
inline bool passes(const EdgeRecord& record, EdgeTypeFilter filter) {
  return !filter || record.edge_type == *filter;
}

Edge make_edge(std::string_view from, std::string_view to, const EdgeRecord& record) {
  return Edge{std::string(from), std::string(to), record.edge_type, record.weight,
              record.metadata};
}

// Removes every record (peer, type), keeping the order of the others.
void erase_all(AdjacencyList& list, std::string_view peer, std::string_view type) {
  // Searches afresh after each removal, because erase changes the list and any position found
  // earlier is void by then.
  for (std::size_t pos = list.find(peer, type); pos != AdjacencyList::npos;
       pos = list.find(peer, type)) {
    list.erase(pos);
  }
}

// Absent metadata and metadata holding JSON null count as different.
bool optional_json_equal(const std::optional<util::Json>& a, const std::optional<util::Json>& b) {
  if (a.has_value() != b.has_value()) return false;
  return !a || util::json_equal(*a, *b);
}

// One entry of the byte form: the three strings, the weight and the metadata tag and text.
Result<void> write_edge_entry(std::vector<uint8_t>& out, std::string_view from,
                              const EdgeRecord& r) {
  // The metadata is serialized before the first byte is written, so a failure leaves `out` exactly
  // as it was and no half entry can end up in a buffer that is kept.
  std::optional<std::string> text;
  if (r.metadata) {
    auto dumped = util::json_dump(*r.metadata);
    if (!dumped) {
      return std::unexpected(Error::invalid_argument(
          fmt::format("Failed to serialize edge metadata: {}", dumped.error().message)));
    }
    text = std::move(*dumped);
  }
  // The order source, target, type is part of the format and must match read_edge_entry. For a, b
  // and x without metadata the entry takes 2 + 2 + 2 bytes for the strings, 4 for the weight and 1
  // for the tag: 11 in all.
  for (std::string_view s : {from, std::string_view(r.peer_id), std::string_view(r.edge_type)}) {
    util::write_varint_u64(out, s.size());
    util::write_bytes(out, s);
  }
  util::write_f32(out, r.weight);
  if (!text) {
    util::write_u8(out, 0);
  } else {
    util::write_u8(out, 1);
    util::write_varint_u64(out, text->size());
    util::write_bytes(out, *text);
  }
  return {};
}

// Gives all decode failures the same error kind and prefix, whichever field they arise in.
Error deserialize_error(std::string_view detail) {
  return Error::corruption(fmt::format("Failed to deserialize EdgeStore: {}", detail));
}

// A view into the decoded bytes, which outlive the decode.
Result<std::string_view> read_string(util::ByteReader& reader, std::string_view what) {
  auto length = reader.read_varint_u64();
  if (!length) return std::unexpected(deserialize_error(length.error().message()));
  auto bytes = reader.read_bytes(*length);
  if (!bytes) return std::unexpected(deserialize_error(bytes.error().message()));
  // Ids and types are checked here, so a decoded store holds valid UTF-8 strings. `what` just
  // names the field in the message.
  if (!util::is_valid_utf8(*bytes)) {
    return std::unexpected(deserialize_error(fmt::format("invalid UTF-8 in {}", what)));
  }
  return std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size());
}

// Interns decoded ids: open addressing over (hash, id) slots, the key bytes
// kept together in one arena, so that a probe stays within small, warm
// memory instead of reaching back into the input.
class IdInterner {
 public:
  // Returns the number of the key, handing out 0, 1, 2 and so on in order of first appearance.
  // Since the numbers have no gaps, they can index plain arrays in the grouping pass.
  uint32_t intern(std::string_view key) {
    // Keeps the table at most half full, so the probe below is bound to meet an empty slot and
    // end. The first call finds no slots and creates 1024; once 512 keys are in, the next call
    // doubles the table.
    if ((spans_.size() + 1) * 2 > slots_.size()) grow();
    const uint64_t h = EdgeIdHash()(key);
    // Works as a remainder because the slot count is a power of two: 1024, then doubled at each
    // growth.
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t pos = h & mask;; pos = (pos + 1) & mask) {
      Slot& slot = slots_[pos];
      if (slot.id_plus_one == 0) {
        const auto next = static_cast<uint32_t>(spans_.size());
        // The offset is the arena's length before the key is appended, so the span must be
        // recorded first.
        spans_.emplace_back(arena_.size(), key.size());
        arena_.append(key);
        slot = Slot{h, next + 1};
        return next;
      }
      // The full hash is compared first, and the key bytes are read just when it agrees. Different
      // keys with equal hashes are still told apart.
      if (slot.hash == h && id(slot.id_plus_one - 1) == key) return slot.id_plus_one - 1;
    }
  }

  // The view points into the arena, which may move when the next key is appended. Use it before
  // calling intern again, or keep the number instead.
  std::string_view id(uint32_t i) const {
    return std::string_view(arena_).substr(spans_[i].first, spans_[i].second);
  }
  std::size_t size() const { return spans_.size(); }

 private:
  struct Slot {
    uint64_t hash = 0;
    uint32_t id_plus_one = 0;  // 0: empty
  };

  // Doubles the table and puts the occupied slots in again by their stored hashes. The keys are
  // known to differ, so looking for a free slot is enough and no key bytes are read. Numbers and
  // spans stay as they are.
  void grow() {
    std::vector<Slot> old = std::move(slots_);
    slots_.assign(std::max<std::size_t>(1024, old.size() * 2), Slot{});
    const std::size_t mask = slots_.size() - 1;
    for (const Slot& s : old) {
      if (s.id_plus_one == 0) continue;
      std::size_t pos = s.hash & mask;
      while (slots_[pos].id_plus_one != 0) pos = (pos + 1) & mask;
      slots_[pos] = s;
    }
  }

  std::vector<Slot> slots_;
  std::string arena_;
  std::vector<std::pair<std::size_t, std::size_t>> spans_;  // (offset, length) in arena_
};

// The decode of the byte form takes two passes. Pass 1 reads every entry, its ids and type
// interned; pass 2 groups the entries by source and by target with a stable counting sort, so
// that every list is allocated once at its final size.

constexpr uint32_t kNoEdgeMetadata = std::numeric_limits<uint32_t>::max();

// Holds numbers instead of strings, so the grouping and the search for repeats compare integers
// and copy no text.
struct DecodedEdge {
  uint32_t from = 0, to = 0, type = 0;  // interned
  uint32_t metadata = kNoEdgeMetadata;  // index into DecodedEdges::metadata
  float weight = 1.0f;
};

struct DecodedEdges {
  std::vector<DecodedEdge> entries;
  std::vector<util::Json> metadata;
  // Sources and targets share one numbering, so an id has the same number on both sides and both
  // groupings can use the same group count. Types are numbered on their own.
  IdInterner ids, types;
};

Result<std::size_t> read_edge_count(util::ByteReader& reader) {
  auto count = reader.read_varint_u64();
  if (!count) return std::unexpected(deserialize_error(count.error().message()));
  // The smallest entry: three empty strings, a weight and a tag.
  constexpr std::size_t kMinEntryBytes = 3 + 4 + 1;
  // Checks the count against the bytes at hand, at 8 per entry, before the caller sizes a vector
  // by it. A damaged count is refused here instead of leading to a huge allocation.
  if (auto ok = reader.check_count(*count, kMinEntryBytes); !ok) {
    return std::unexpected(deserialize_error(ok.error().message()));
  }
  // Entries are numbered in 32 bits.
  if (*count > std::numeric_limits<uint32_t>::max()) {
    // The highest count let through is 4294967295, so entry and metadata indexes stop one short of
    // that. The value kNoEdgeMetadata can therefore not collide with a real index.
    return std::unexpected(deserialize_error(fmt::format("edge count {} too large", *count)));
  }
  return static_cast<std::size_t>(*count);
}

// The tag and, after tag 1, the JSON text; JSON null or text that does not parse gives none.
Result<void> read_edge_metadata(util::ByteReader& reader, DecodedEdge& e,
                                std::vector<util::Json>& metadata) {
  auto tag = reader.read_u8();
  if (!tag) return std::unexpected(deserialize_error(tag.error().message()));
  // Refuses unknown tags: without knowing what follows such a tag, the start of the next entry
  // could not be found.
  if (*tag > 1) {
    return std::unexpected(deserialize_error(fmt::format("invalid metadata tag {}", *tag)));
  }
  if (*tag == 0) return {};
  auto length = reader.read_varint_u64();
  if (!length) return std::unexpected(deserialize_error(length.error().message()));
  auto text = reader.read_bytes(*length);
  if (!text) return std::unexpected(deserialize_error(text.error().message()));
  auto value = util::json_parse(
      std::string_view(reinterpret_cast<const char*>(text->data()), text->size()));
  // The text has been consumed by now whether or not it parses, so the reader stands at the next
  // entry either way, and an edge with unreadable metadata still loads with its weight.
  if (value && !value->is_null()) {
    // The index is taken before the push, so it is the place the value is about to get.
    e.metadata = static_cast<uint32_t>(metadata.size());
    metadata.push_back(std::move(*value));
  }
  return {};
}

// Fills entry i, which the caller has already created. Entries must be read in ascending order,
// both because the reader moves forward through the bytes and because entry i - 1 is consulted for
// the source.
Result<void> read_edge_entry(util::ByteReader& reader, DecodedEdges& d, std::size_t i) {
  DecodedEdge& e = d.entries[i];
  VX_ASSIGN_OR_RETURN(std::string_view from, read_string(reader, "from_id"));
  VX_ASSIGN_OR_RETURN(std::string_view to, read_string(reader, "to_id"));
  VX_ASSIGN_OR_RETURN(std::string_view type, read_string(reader, "edge_type"));
  e.type = d.types.intern(type);
  // Encoded stores group the edges of one source, so most sources repeat the previous entry's.
  e.from = (i != 0 && from == d.ids.id(d.entries[i - 1].from)) ? d.entries[i - 1].from
                                                              : d.ids.intern(from);
  // The string views point into the input and not into the arena, so interning one of them does
  // not disturb the others.
  e.to = d.ids.intern(to);
  auto weight = reader.read_f32();
  if (!weight) return std::unexpected(deserialize_error(weight.error().message()));
  e.weight = *weight;
  return read_edge_metadata(reader, e, d.metadata);
}

// Pass 1 as a whole. The entries are created at once from the checked count and filled in place,
// and the first bad entry ends the decode with its error.
Result<DecodedEdges> read_edge_entries(std::span<const uint8_t> bytes) {
  util::ByteReader reader(bytes);
  VX_ASSIGN_OR_RETURN(const std::size_t count, read_edge_count(reader));
  DecodedEdges d;
  d.entries.resize(count);
  for (std::size_t i = 0; i < count; ++i) VX_RETURN_IF_ERROR(read_edge_entry(reader, d, i));
  return d;
}

// The entries of key g are order[start[g]] .. order[start[g + 1] - 1], in byte order.
struct EdgeGroups {
  // One element longer than the number of groups, so that the last group has an end as well. An
  // empty group has equal start and end.
  std::vector<uint32_t> start;
  std::vector<uint32_t> order;
};

// Groups the entries by key_of(entry) < id_count, leaving out those `skip` marks.
template <typename KeyOf>
EdgeGroups group_edges(const std::vector<DecodedEdge>& entries, std::size_t id_count,
                       KeyOf key_of, const std::vector<bool>* skip) {
  // With sources 1, 0, 1 and two ids, counting one place to the right gives start = 0, 1, 2 and
  // the running sum 0, 1, 3. The second loop then places the entries as order = 1, 0, 2: group 0
  // holds entry 1, group 1 holds entries 0 and 2, still in byte order.
  const std::size_t n = entries.size();
  std::vector<uint32_t> start(id_count + 1, 0);
  for (std::size_t i = 0; i < n; ++i) {
    if (!skip || !(*skip)[i]) ++start[key_of(entries[i]) + 1];
  }
  for (std::size_t g = 0; g < id_count; ++g) start[g + 1] += start[g];
  // After the running sum the last element is the number of entries kept, so skipped ones take no
  // room.
  std::vector<uint32_t> order(start[id_count]);
  // A separate set of write positions, because `start` has to survive as the group bounds. The
  // final bound is left out, as no entry is written from there.
  std::vector<uint32_t> fill(start.begin(), start.end() - 1);
  for (std::size_t i = 0; i < n; ++i) {
    if (!skip || !(*skip)[i]) order[fill[key_of(entries[i])]++] = static_cast<uint32_t>(i);
  }
  return EdgeGroups{std::move(start), std::move(order)};
}

// Entries that repeat an earlier triple, and for each entry the one whose payload it keeps:
// the first occurrence takes the last one's.
struct EdgeRepeats {
  // If entries 4, 7 and 9 hold the same triple, repeat is set for 7 and 9, and payload[4] is 9.
  // The record then stands at the place of entry 4 with the weight and metadata of entry 9.
  std::vector<bool> repeat;
  std::vector<uint32_t> payload;
};

struct EdgePeerHash {
  // The key has the peer in its high half and the type in its low half. The low bits of the
  // product depend on the low bits of the key alone, that is on the type, so the shift drops some
  // of them and lets the peer count.
  std::size_t operator()(uint64_t k) const { return (k * 0x9e3779b97f4a7c15ULL) >> 17; }
};
using FirstOfPeer = std::unordered_map<uint64_t, uint32_t, EdgePeerHash>;

// The repeats within one source's group. A short group is scanned, a long one hashed (in
// `first_of`, left empty again), so high-degree ids stay linear.
void mark_group_repeats(const std::vector<DecodedEdge>& entries, const uint32_t* begin,
                        const uint32_t* end, EdgeRepeats& repeats, FirstOfPeer& first_of) {
  constexpr std::size_t kScanLimit = 16;
  // A scan of up to 16 entries makes at most 120 comparisons, so the hash map is not worth its
  // cost there.
  const bool hashed = static_cast<std::size_t>(end - begin) > kScanLimit;
  for (const uint32_t* p = begin; p != end; ++p) {
    const DecodedEdge& e = entries[*p];
    std::optional<uint32_t> first;
    if (hashed) {
      // Both numbers have 32 bits, so the joined key is unique to its peer and type. An existing
      // key keeps its value, which is why it->second is the first occurrence however many follow.
      auto [it, fresh] = first_of.try_emplace((uint64_t{e.to} << 32) | e.type, *p);
      if (!fresh) first = it->second;
    } else {
      for (const uint32_t* q = begin; q != p; ++q) {
        // Skips entries already marked as repeats, so the match is the first occurrence, the same
        // answer the hashed branch gives.
        if (!repeats.repeat[*q] && entries[*q].to == e.to && entries[*q].type == e.type) {
          first = *q;
          break;
        }
      }
    }
    if (first) {
      repeats.repeat[*p] = true;
      // Written again at each further repeat. Entries come in byte order, so the last one wins.
      repeats.payload[*first] = *p;
    }
  }
  // The group's keys leave one by one: clear() would zero the whole bucket array, which a hub
  // has grown large, once for every later group.
  if (hashed) {
    // A repeated triple is erased several times, which does nothing after the first.
    for (const uint32_t* p = begin; p != end; ++p) {
      first_of.erase((uint64_t{entries[*p].to} << 32) | entries[*p].type);
    }
  }
}

// Repeats of a triple lie in its source's group.
EdgeRepeats find_edge_repeats(const std::vector<DecodedEdge>& entries,
                              const EdgeGroups& by_source) {
  const std::size_t n = entries.size();
  EdgeRepeats repeats{std::vector<bool>(n, false), std::vector<uint32_t>(n)};
  // Each entry starts out with its own payload, which is the final answer for a triple that occurs
  // once.
  for (std::size_t i = 0; i < n; ++i) repeats.payload[i] = static_cast<uint32_t>(i);
  // Shared by all groups, so its buckets are allocated once and used again. This relies on
  // mark_group_repeats handing it back empty.
  FirstOfPeer first_of;
  for (std::size_t g = 0; g + 1 < by_source.start.size(); ++g) {
    mark_group_repeats(entries, by_source.order.data() + by_source.start[g],
                       by_source.order.data() + by_source.start[g + 1], repeats, first_of);
  }
  return repeats;
}

enum class EdgeSide { kOutgoing, kIncoming };

// The adjacency list of group g on one side: a record per distinct triple, its peer the
// entry's other end, its payload the last occurrence's. The incoming lists are built last, so
// they take the metadata values that the outgoing ones copied.
std::vector<EdgeRecord> edge_group_records(DecodedEdges& d, const EdgeGroups& groups,
                                           std::size_t g, const EdgeRepeats& repeats,
                                           EdgeSide side) {
  std::vector<EdgeRecord> list;
  // The group size is an upper limit; repeats among the outgoing entries make the list shorter.
  list.reserve(groups.start[g + 1] - groups.start[g]);
  for (uint32_t k = groups.start[g]; k < groups.start[g + 1]; ++k) {
    const uint32_t i = groups.order[k];
    if (repeats.repeat[i]) continue;  // only the source grouping holds repeats
    const DecodedEdge& entry = d.entries[i];
    // Place and peer come from the first occurrence, weight and metadata from the entry chosen by
    // find_edge_repeats.
    const DecodedEdge& src = d.entries[repeats.payload[i]];
    std::optional<util::Json> meta;
    if (src.metadata != kNoEdgeMetadata) {
      if (side == EdgeSide::kIncoming) {
        // Each metadata value belongs to one distinct triple, and a triple has one record per
        // side, so nothing reads the value after this move.
        meta = std::move(d.metadata[src.metadata]);
      } else {
        meta = d.metadata[src.metadata];
      }
    }
    const uint32_t peer = side == EdgeSide::kOutgoing ? entry.to : entry.from;
    list.push_back(EdgeRecord{std::string(d.ids.id(peer)), std::string(d.types.id(entry.type)),
                              src.weight, std::move(meta)});
  }
  return list;
}

}  // namespace

// Weights are compared by their bits: a NaN weight equals the same NaN, while 0.0 and -0.0 differ.
bool operator==(const Edge& a, const Edge& b) {
  return a.from_id == b.from_id && a.to_id == b.to_id && a.edge_type == b.edge_type &&
         std::bit_cast<uint32_t>(a.weight) == std::bit_cast<uint32_t>(b.weight) &&
         optional_json_equal(a.metadata, b.metadata);
}

// Null means that the id has no entry. A list can also exist and be empty, since remove_edge
// leaves the emptied list in its map, so callers must cope with both.
const AdjacencyList* EdgeStore::outgoing_list(std::string_view id) const {
  auto it = outgoing_.find(id);
  return it == outgoing_.end() ? nullptr : &it->second;
}

const AdjacencyList* EdgeStore::incoming_list(std::string_view id) const {
  auto it = incoming_.find(id);
  return it == incoming_.end() ? nullptr : &it->second;
}

template <typename Fn>
void EdgeStore::for_each_neighbor(std::string_view id, EdgeDirection direction,
                                  EdgeTypeFilter filter, Fn&& fn) const {
  // Under Both the outgoing peers come first, then the incoming ones, so a self-loop reaches `fn`
  // twice. There is no way to stop early: callers that are done have to ignore the remaining
  // calls. The view passed is into the store, so `fn` must not change any list.
  if (direction != EdgeDirection::Incoming) {
    if (const auto* list = outgoing_list(id)) {
      for (const EdgeRecord& r : *list) {
        if (passes(r, filter)) fn(std::string_view(r.peer_id));
      }
    }
  }
  if (direction != EdgeDirection::Outgoing) {
    if (const auto* list = incoming_list(id)) {
      for (const EdgeRecord& r : *list) {
        if (passes(r, filter)) fn(std::string_view(r.peer_id));
      }
    }
  }
}

// Drops the whole encoding and the kept bytes of one source. Call it with the source whenever an
// outgoing record is changed or removed, or encode() would go on returning the old bytes. Changes
// to incoming lists need no call, as the bytes are made from the outgoing side.
void EdgeStore::forget_encoding(std::string_view from) {
  encoded_.reset();
  if (auto it = kept_lists_.find(from); it != kept_lists_.end()) kept_lists_.erase(it);
}

// Adds the edge or, if its triple exists, replaces weight and metadata in place, so the record
// keeps its position and edge_count_ stays. Both sides are updated in the same call, because
// lookups from the target read the incoming copy.
void EdgeStore::add_edge(Edge edge) {
  // Both paths below change the bytes. Just this cache goes at first, because a new edge can
  // extend the source's kept bytes instead of discarding them.
  encoded_.reset();
  auto out_it = outgoing_.find(std::string_view(edge.from_id));
  if (out_it == outgoing_.end()) out_it = outgoing_.emplace(edge.from_id, AdjacencyList()).first;
  AdjacencyList& out = out_it->second;
  auto in_it = incoming_.find(std::string_view(edge.to_id));
  if (in_it == incoming_.end()) in_it = incoming_.emplace(edge.to_id, AdjacencyList()).first;
  AdjacencyList& in = in_it->second;

  std::size_t pos = out.find(edge.to_id, edge.edge_type);
  if (pos != AdjacencyList::npos) {
    forget_encoding(edge.from_id);
    out.at(pos).weight = edge.weight;
    // Copied here, since the incoming record still needs the value and takes it by move a few
    // lines on.
    out.at(pos).metadata = edge.metadata;
    std::size_t back = in.find(edge.from_id, edge.edge_type);
    if (back != AdjacencyList::npos) {
      in.at(back).weight = edge.weight;
      in.at(back).metadata = std::move(edge.metadata);
    }
    return;
  }
  // Peer, type and metadata are copied, as the lookup, the kept bytes and the incoming record
  // below still read them from `edge`.
  out.push_back(EdgeRecord{edge.to_id, edge.edge_type, edge.weight, edge.metadata});
  // A new edge ends its list, so its bytes end the list's kept bytes.
  if (auto kept = kept_lists_.find(std::string_view(edge.from_id)); kept != kept_lists_.end()) {
    // The triple was not in the list before the append, so the lookup can find no other record
    // than the new one.
    const EdgeRecord& added = out.at(out.find(edge.to_id, edge.edge_type));
    // If the metadata cannot be serialized, the kept bytes lack this edge and have to go. The edge
    // itself stays, and the next encode() writes the list anew and reports the error.
    if (!write_edge_entry(kept->second, edge.from_id, added)) kept_lists_.erase(kept);
  }
  // Moves the strings out of `edge`, so this must come after the last use of its ids and type.
  in.push_back(EdgeRecord{std::move(edge.from_id), std::move(edge.edge_type), edge.weight,
                          std::move(edge.metadata)});
  ++edge_count_;
}

// Returns false, with nothing changed, when the triple is unknown. On both sides the list's last
// record moves into the gap: removing b from a list of b, c, d leaves d, c. The kept bytes are in
// the old order and cannot be trimmed, so they are dropped.
bool EdgeStore::remove_edge(std::string_view from_id, std::string_view to_id,
                            std::string_view edge_type) {
  auto out_it = outgoing_.find(from_id);
  if (out_it == outgoing_.end()) return false;
  std::size_t pos = out_it->second.find(to_id, edge_type);
  if (pos == AdjacencyList::npos) return false;
  forget_encoding(from_id);
  out_it->second.swap_remove(pos);
  auto in_it = incoming_.find(to_id);
  if (in_it != incoming_.end()) {
    std::size_t back = in_it->second.find(from_id, edge_type);
    // The two lists have their own orders, so the position on this side must be looked up and
    // cannot be taken from the outgoing one.
    if (back != AdjacencyList::npos) in_it->second.swap_remove(back);
  }
  // The count is unsigned; the test keeps it from wrapping round at zero.
  if (edge_count_ > 0) --edge_count_;
  return true;
}

std::optional<Edge> EdgeStore::get_edge(std::string_view from_id, std::string_view to_id,
                                        std::string_view edge_type) const {
  const auto* list = outgoing_list(from_id);
  if (list == nullptr) return std::nullopt;
  std::size_t pos = list->find(to_id, edge_type);
  if (pos == AdjacencyList::npos) return std::nullopt;
  // Returns a copy, so the caller may keep it across later changes of the store.
  return make_edge(from_id, to_id, list->at(pos));
}

std::vector<Edge> EdgeStore::get_outgoing(std::string_view id, EdgeTypeFilter filter) const {
  std::vector<Edge> edges;
  if (const auto* list = outgoing_list(id)) {
    for (const EdgeRecord& r : *list) {
      if (passes(r, filter)) edges.push_back(make_edge(id, r.peer_id, r));
    }
  }
  return edges;
}

// The list is the target's, so the peer is the edge's source and goes first.
std::vector<Edge> EdgeStore::get_incoming(std::string_view id, EdgeTypeFilter filter) const {
  std::vector<Edge> edges;
  if (const auto* list = incoming_list(id)) {
    for (const EdgeRecord& r : *list) {
      if (passes(r, filter)) edges.push_back(make_edge(r.peer_id, id, r));
    }
  }
  return edges;
}

// Under Both an edge from an id to itself lies in both of its lists. It is reported from the
// outgoing one and passed over among the incoming, so it appears once.
std::vector<Edge> EdgeStore::get_edges(std::string_view id, EdgeDirection direction,
                                       EdgeTypeFilter filter) const {
  switch (direction) {
    case EdgeDirection::Outgoing:
      return get_outgoing(id, filter);
    case EdgeDirection::Incoming:
      return get_incoming(id, filter);
    case EdgeDirection::Both:
      break;
  }
  std::vector<Edge> edges = get_outgoing(id, filter);
  if (const auto* list = incoming_list(id)) {
    for (const EdgeRecord& r : *list) {
      if (passes(r, filter) && r.peer_id != id) edges.push_back(make_edge(r.peer_id, id, r));
    }
  }
  return edges;
}

// Peers are not made distinct: two edges of different types to the same peer give its id twice,
// and so does a self-loop under Both.
std::vector<std::string> EdgeStore::neighbors(std::string_view id, EdgeDirection direction,
                                              EdgeTypeFilter filter) const {
  std::vector<std::string> ids;
  for_each_neighbor(id, direction, filter, [&](std::string_view peer) { ids.emplace_back(peer); });
  return ids;
}

std::size_t EdgeStore::node_degree(std::string_view id, EdgeDirection direction,
                                   EdgeTypeFilter filter) const {
  // One direction without a type filter is the list's length.
  if (!filter && direction != EdgeDirection::Both) {
    const auto* list = direction == EdgeDirection::Outgoing ? outgoing_list(id) : incoming_list(id);
    return list == nullptr ? 0 : list->size();
  }
  // With edges a to a, a to b and c to a, the degree of a under Both is 3: two outgoing and, the
  // self-loop left out, one incoming.
  std::size_t count = 0;
  if (direction != EdgeDirection::Incoming) {
    if (const auto* list = outgoing_list(id)) {
      for (const EdgeRecord& r : *list) count += passes(r, filter) ? 1 : 0;
    }
  }
  if (direction != EdgeDirection::Outgoing) {
    if (const auto* list = incoming_list(id)) {
      for (const EdgeRecord& r : *list) {
        // Under Both an incoming self-loop is the outgoing one seen again.
        if (passes(r, filter) && !(direction == EdgeDirection::Both && r.peer_id == id)) ++count;
      }
    }
  }
  return count;
}

// The set holds views of the map keys, so an id found on both sides is copied into the result
// once. The order is that of the hash set and not sorted.
std::vector<std::string> EdgeStore::node_ids() const {
  IdSet ids;
  ids.reserve(outgoing_.size() + incoming_.size());
  for (const auto& [id, list] : outgoing_) ids.insert(id);
  for (const auto& [id, list] : incoming_) ids.insert(id);
  return std::vector<std::string>(ids.begin(), ids.end());
}

// The outgoing side is enough, as each edge has its record there.
std::vector<std::string> EdgeStore::edge_types() const {
  IdSet types;
  for (const auto& [id, list] : outgoing_) {
    for (const EdgeRecord& r : list) types.insert(r.edge_type);
  }
  return std::vector<std::string>(types.begin(), types.end());
}

// Breadth first, so ids come out by rising depth, and within a depth in the order of the lists
// walked. The start is not in the result.
std::vector<std::string> EdgeStore::traverse(std::string_view start_id, EdgeDirection direction,
                                             std::size_t max_depth, EdgeTypeFilter filter) const {
  std::vector<std::string> found;
  if (max_depth == 0) return found;
  IdSet visited = visited_set(start_id);
  WalkQueue queue(start_id);
  while (!queue.empty()) {
    auto [node, depth] = queue.pop();
    // Nodes at the limit are reported but not expanded. For a to b to c with a limit of 1, b is
    // found at depth 1, popped and passed over, so c is not reached.
    if (depth >= max_depth) continue;
    for_each_neighbor(node, direction, filter, [&](std::string_view peer) {
      // An id is marked when it is queued, not when it is popped. Otherwise two nodes of one level
      // could both queue the same neighbour.
      if (visited.insert(peer).second) {
        found.emplace_back(peer);
        queue.push(peer, depth + 1);
      }
    });
  }
  return found;
}

std::vector<TraversalHit> EdgeStore::traverse_edges(std::string_view start_id,
                                                    EdgeDirection direction,
                                                    std::size_t max_depth,
                                                    EdgeTypeFilter filter) const {
  std::vector<TraversalHit> hits;
  if (max_depth == 0) return hits;
  IdSet visited = visited_set(start_id);
  WalkQueue queue(start_id);
  // `far` is the newly reached end, while `from` and `to` keep the edge's own direction. An id
  // reached by several edges gives one hit, with the edge that came first and the depth of that
  // step.
  auto reach = [&](std::string_view far, std::string_view from, std::string_view to,
                   const EdgeRecord& r, std::size_t depth) {
    if (!visited.insert(far).second) return;
    queue.push(far, depth);
    hits.push_back(TraversalHit{std::string(far), depth, make_edge(from, to, r)});
  };
  while (!queue.empty()) {
    auto [node, depth] = queue.pop();
    if (depth >= max_depth) continue;
    // Same edges and order as get_edges(node, direction, filter).
    if (direction != EdgeDirection::Incoming) {
      if (const auto* list = outgoing_list(node)) {
        for (const EdgeRecord& r : *list) {
          if (passes(r, filter)) reach(r.peer_id, node, r.peer_id, r, depth + 1);
        }
      }
    }
    if (direction != EdgeDirection::Outgoing) {
      if (const auto* list = incoming_list(node)) {
        for (const EdgeRecord& r : *list) {
          if (!passes(r, filter)) continue;
          if (direction == EdgeDirection::Both && r.peer_id == node) continue;
          // Walked against its direction: the peer is both the node reached and the edge's source.
          reach(r.peer_id, r.peer_id, node, r, depth + 1);
        }
      }
    }
  }
  return hits;
}

bool EdgeStore::has_path(std::string_view from_id, std::string_view to_id,
                         EdgeDirection direction, std::size_t max_depth,
                         EdgeTypeFilter filter) const {
  // Comes before the depth test: an id has a path to itself even at depth 0 and even if the store
  // does not know it.
  if (from_id == to_id) return true;
  if (max_depth == 0) return false;
  IdSet visited = visited_set(from_id);
  WalkQueue queue(from_id);
  while (!queue.empty()) {
    auto [node, depth] = queue.pop();
    if (depth >= max_depth) continue;
    bool found = false;
    for_each_neighbor(node, direction, filter, [&](std::string_view peer) {
      // for_each_neighbor cannot be stopped, so after a hit the remaining peers are passed over
      // here.
      if (found) return;
      if (peer == to_id) {
        found = true;
        return;
      }
      if (visited.insert(peer).second) queue.push(peer, depth + 1);
    });
    if (found) return true;
  }
  return false;
}

std::optional<std::vector<std::string>> EdgeStore::shortest_path(std::string_view from_id,
                                                                 std::string_view to_id,
                                                                 EdgeDirection direction,
                                                                 std::size_t max_depth,
                                                                 EdgeTypeFilter filter) const {
  // The path from an id to itself is that single id, whatever the depth limit.
  if (from_id == to_id) return std::vector<std::string>{std::string(from_id)};
  if (max_depth == 0) return std::nullopt;
  // The start maps to itself: it has an entry but no predecessor.
  std::unordered_map<std::string_view, std::string_view, EdgeIdHash, std::equal_to<>> previous;
  previous.reserve(kWalkReserve);
  previous.emplace(from_id, from_id);
  WalkQueue queue(from_id);
  while (!queue.empty()) {
    auto [node, depth] = queue.pop();
    if (depth >= max_depth) continue;
    bool found = false;
    for_each_neighbor(node, direction, filter, [&](std::string_view peer) {
      // The map also serves as the visited set. A peer keeps its first predecessor, and as the
      // walk is breadth first, that one lies on a path with the fewest edges.
      if (found || !previous.emplace(peer, node).second) return;
      if (peer == to_id) {
        found = true;
        return;
      }
      queue.push(peer, depth + 1);
    });
    if (found) {
      std::vector<std::string> path{std::string(to_id)};
      // Follows the predecessors back to the start. For a to b to c it collects c, b, a, which is
      // then reversed. The loop ends because each entry but the start's leads to an id that was
      // found earlier.
      for (std::string_view at = to_id; at != from_id;) {
        at = previous.find(at)->second;
        path.emplace_back(at);
      }
      std::reverse(path.begin(), path.end());
      return path;
    }
  }
  return std::nullopt;
}

Subgraph EdgeStore::subgraph(std::string_view id, std::size_t max_depth, EdgeDirection direction,
                             EdgeTypeFilter filter) const {
  std::vector<std::string> reached = traverse(id, direction, max_depth, filter);
  // These are views into the strings of `reached`, which must stay in place until the result is
  // built.
  IdSet nodes(reached.begin(), reached.end());
  nodes.insert(id);

  Subgraph result;
  result.node_ids.reserve(nodes.size());
  struct TripleHash {
    std::size_t operator()(const EdgeTriple& t) const noexcept {
      EdgeIdHash h;
      // The factors make the hash depend on which end an id is at. With a plain exclusive or, the
      // edges a to b and b to a would hash alike.
      return h(t.from_id) ^ (h(t.to_id) * 31) ^ (h(t.edge_type) * 131);
    }
  };
  // An edge between two nodes of the set is met at its source and again at its target, so this
  // lets it in once.
  std::unordered_set<EdgeTriple, TripleHash> taken;
  auto take = [&](std::string_view from, std::string_view to, const EdgeRecord& r) {
    EdgeTriple triple{std::string(from), std::string(to), r.edge_type};
    if (taken.insert(std::move(triple)).second) result.edges.push_back(make_edge(from, to, r));
  };
  for (std::string_view node : nodes) {
    result.node_ids.emplace_back(node);
    if (const auto* list = outgoing_list(node)) {
      for (const EdgeRecord& r : *list) {
        // Both ends must be in the set: an edge that leads from a node at the depth limit to an id
        // outside is left out.
        if (passes(r, filter) && nodes.contains(std::string_view(r.peer_id))) {
          take(node, r.peer_id, r);
        }
      }
    }
    // Under Outgoing the incoming lists would add nothing, since the edges among these nodes are
    // found at their sources.
    if (direction == EdgeDirection::Outgoing) continue;
    if (const auto* list = incoming_list(node)) {
      for (const EdgeRecord& r : *list) {
        if (passes(r, filter) && nodes.contains(std::string_view(r.peer_id))) {
          take(r.peer_id, node, r);
        }
      }
    }
  }
  return result;
}

std::vector<std::string> EdgeStore::expand(std::span<const std::string> ids,
                                           EdgeDirection direction, EdgeTypeFilter filter) const {
  // Starts with the given ids, so they are in the result whether or not they have edges, and
  // duplicates among them fall together. The views need `ids` and the store unchanged until the
  // copy at the end.
  IdSet set(ids.begin(), ids.end());
  for (const std::string& id : ids) {
    // traverse at depth 1: the distinct neighbours, without the start itself.
    for_each_neighbor(id, direction, filter, [&](std::string_view peer) {
      if (peer != id) set.insert(peer);
    });
  }
  return std::vector<std::string>(set.begin(), set.end());
}

std::vector<EdgeTriple> EdgeStore::edges_involving(std::string_view id) const {
  std::vector<EdgeTriple> triples;
  if (const auto* list = outgoing_list(id)) {
    for (const EdgeRecord& r : *list) {
      triples.push_back(EdgeTriple{std::string(id), r.peer_id, r.edge_type});
    }
  }
  if (const auto* list = incoming_list(id)) {
    for (const EdgeRecord& r : *list) {
      // A self-loop was already taken from the outgoing list.
      if (r.peer_id != id) triples.push_back(EdgeTriple{r.peer_id, std::string(id), r.edge_type});
    }
  }
  return triples;
}

// Empties both sides of an id and removes the matching record from the list at each edge's other
// end. Those lists keep their order, unlike after remove_edge.
void EdgeStore::remove_all_for(std::string_view id) {
  // `id` may be a view into a key erased below.
  const std::string self(id);
  // The list is taken out of the map before it is walked, so the removals below cannot change it
  // underfoot. For a self-loop the first loop removes the record from this id's incoming list, so
  // the second does not meet it again and the edge is counted down once.
  if (auto node = outgoing_.extract(self)) {
    forget_encoding(self);
    for (const EdgeRecord& r : node.mapped()) {
      if (edge_count_ > 0) --edge_count_;
      auto it = incoming_.find(std::string_view(r.peer_id));
      if (it != incoming_.end()) erase_all(it->second, self, r.edge_type);
    }
  }
  if (auto node = incoming_.extract(self)) {
    for (const EdgeRecord& r : node.mapped()) {
      if (edge_count_ > 0) --edge_count_;
      auto it = outgoing_.find(std::string_view(r.peer_id));
      if (it != outgoing_.end()) {
        // Here the edge's source is the peer, so it is the peer's kept bytes that have gone stale.
        forget_encoding(r.peer_id);
        erase_all(it->second, self, r.edge_type);
      }
    }
  }
}

// Removes edges with at least one end that `is_live` rejects. The triples are collected first
// because remove_edge reorders the lists being walked. Liveness of the source is asked once per
// list, that of the target once per edge.
void EdgeStore::gc_orphaned(const std::function<bool(std::string_view)>& is_live) {
  std::vector<EdgeTriple> orphans;
  for (const auto& [from, list] : outgoing_) {
    bool from_live = is_live(from);
    for (const EdgeRecord& r : list) {
      if (!from_live || !is_live(r.peer_id)) orphans.push_back({from, r.peer_id, r.edge_type});
    }
  }
  for (const EdgeTriple& t : orphans) remove_edge(t.from_id, t.to_id, t.edge_type);
}

std::vector<Edge> EdgeStore::all_edges() const {
  std::vector<Edge> edges;
  edges.reserve(edge_count_);
  for (const auto& [from, list] : outgoing_) {
    for (const EdgeRecord& r : list) edges.push_back(make_edge(from, r.peer_id, r));
  }
  return edges;
}

Result<std::vector<uint8_t>> EdgeStore::to_bytes() const {
  std::vector<uint8_t> out;
  // The count written is the number of records walked, which is what a
  // reader will find even if edge_count_ had saturated.
  std::size_t count = 0;
  // The count precedes the entries in the byte form, so the lists are walked once to add up their
  // sizes before anything is written.
  for (const auto& [from, list] : outgoing_) count += list.size();
  util::write_varint_u64(out, count);
  for (const auto& [from, list] : outgoing_) {
    for (const EdgeRecord& r : list) VX_RETURN_IF_ERROR(write_edge_entry(out, from, r));
  }
  return out;
}

// Gives the same bytes as to_bytes, but keeps them at two levels: the whole encoding until any
// change, and each source's entries until that source's list changes. After one edge is altered,
// just its source is serialized again and the rest is copied.
Result<util::ByteChain> EdgeStore::encode() {
  if (!encoded_) {
    std::size_t count = 0;
    std::size_t bytes = 0;
    for (const auto& [from, list] : outgoing_) {
      if (list.empty()) continue;
      count += list.size();
      auto kept = kept_lists_.find(std::string_view(from));
      if (kept == kept_lists_.end()) {
        std::vector<uint8_t> written;
        // On an error this list is not kept, but those written before it are, and encoded_ stays
        // unset, so the next call tries again from there.
        for (const EdgeRecord& r : list) VX_RETURN_IF_ERROR(write_edge_entry(written, from, r));
        kept = kept_lists_.emplace(from, std::move(written)).first;
      }
      bytes += kept->second.size();
    }
    std::vector<uint8_t> out;
    // The exact final size, so the joined bytes are allocated once.
    out.reserve(util::varint_length(count) + bytes);
    util::write_varint_u64(out, count);
    for (const auto& [from, list] : outgoing_) {
      if (list.empty()) continue;
      // Needs no check: the first loop has made sure that each list that is not empty has its kept
      // bytes, and it skips the empty ones by the same test.
      const std::vector<uint8_t>& kept = kept_lists_.find(std::string_view(from))->second;
      out.insert(out.end(), kept.begin(), kept.end());
    }
    encoded_ = std::move(out);
  }
  return util::ByteChain(*encoded_);
}

Result<EdgeStore> EdgeStore::from_bytes(std::span<const uint8_t> bytes) {
  VX_ASSIGN_OR_RETURN(DecodedEdges decoded, read_edge_entries(bytes));
  // The store built is exactly what add_edge in byte order would: each list holds the distinct
  // triples in order of first occurrence, with the payload of the last occurrence.
  const std::size_t id_count = decoded.ids.size();
  // Grouped with the repeats still in, since they are found within a source's group. The grouping
  // by target comes later and leaves them out.
  const EdgeGroups by_source =
      group_edges(decoded.entries, id_count, [](const DecodedEdge& e) { return e.from; }, nullptr);
  const EdgeRepeats repeats = find_edge_repeats(decoded.entries, by_source);

  EdgeStore store;
  // Keys enter the maps in order of first appearance as source (target).
  const auto fill = [&](AdjacencyMap& map, const EdgeGroups& groups, EdgeSide side) {
    map.reserve(id_count);
    for (std::size_t g = 0; g < id_count; ++g) {
      // An id that appears just as a target has an empty source group and gets no outgoing entry,
      // and the reverse holds for the incoming map.
      if (groups.start[g] == groups.start[g + 1]) continue;
      std::vector<EdgeRecord> list = edge_group_records(decoded, groups, g, repeats, side);
      // Counted on the outgoing side alone and after the repeats are dropped, so each distinct
      // triple counts once.
      if (side == EdgeSide::kOutgoing) store.edge_count_ += list.size();
      map.emplace(std::string(decoded.ids.id(g)), std::move(list));
    }
  };
  // Must run before the incoming side, which moves the metadata values out of `decoded` that this
  // call copies.
  fill(store.outgoing_, by_source, EdgeSide::kOutgoing);
  fill(store.incoming_,
       group_edges(decoded.entries, id_count, [](const DecodedEdge& e) { return e.to; },
                   &repeats.repeat),
       EdgeSide::kIncoming);
  return store;
}

}  // namespace vorbix
