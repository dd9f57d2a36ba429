// Seeds of the index decoders' fuzz targets, written through the real encoders:
// segment files (float32, SQ8, every metric, empty, damaged node ids), segment
// manifests with pending merges, metadata indexes, edge stores, sparse indexes
// and multi-vector token storage with encoder settings. Single-threaded tool code.
#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "fuzz/regression_inputs.h"
#include "fuzz/seeds.h"
#include "src/util/coding.h"
#include "src/util/error.h"
#include "src/util/fs.h"
#include "src/util/json.h"
#include "src/util/temp_dir.h"
#include "src/vector/hnsw/background_merge.h"
#include "src/vector/hnsw/index.h"
#include "src/vector/hnsw/segment.h"
#include "src/vector/hnsw/segment_file.h"
#include "src/vector/hnsw/segment_manager.h"
#include "src/vector/metadata/metadata_index.h"
#include "src/vector/muvera/storage.h"
#include "src/vector/sparse/index.h"
#include "src/vector/store/edges.h"
#include "src/vector/store/vector_store.h"
#include "src/vorb/store/persistence.h"

namespace vorbix::fuzz {

namespace {

using util::Json;

util::FileSystem& posix() { return util::default_file_system(); }

// Unwraps a result, with `what` as the message of the check when it holds an error. The value is
// moved out and returned by value, so the caller owns it even when the result was a temporary; a
// named result passed in is left moved-from.
template <typename R>
auto must(R&& result, const char* what) {
  VX_INVARIANT(result.has_value(), what);
  // A result without a value has nothing to dereference. The branch is dropped at compile time for
  // it, and the deduced return type becomes void, so calls such as must(index.insert(v), ...) can
  // stand as statements.
  if constexpr (!std::is_void_v<typename std::remove_cvref_t<R>::value_type>) {
    return std::move(*result);
  }
}

// One target's corpus folder. Names are stored as given and no mode byte is added, unlike
// SeedWriter in fuzz/seeds.cc: callers choose the "seed-" or "regression-" prefix and build the
// target's whole input themselves.
class SeedDir {
 public:
  SeedDir(const std::string& root, const std::string& target)
      : dir_(util::join_path(root, target)) {
    (void)posix().create_dirs(dir_);
  }
  void put(const std::string& name, ByteSpan bytes) const {
    write_file(util::join_path(dir_, name), bytes);
  }
  void put(const std::string& name, std::string_view text) const {
    write_file(util::join_path(dir_, name), text);
  }

 private:
  std::string dir_;
};

// The generator starts from the given seed, so a rerun with the same standard library gives the
// same floats in [-1, 1) and the seed files stay stable. With n = 0 the result is empty, which is
// how the empty segments are made.
std::vector<std::vector<float>> random_vectors(size_t n, size_t dims, uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
  std::vector<std::vector<float>> out(n, std::vector<float>(dims));
  for (auto& v : out) {
    for (float& x : v) x = dist(rng);
  }
  return out;
}

// A frozen segment of n random vectors (slots 0, 1, ...), as the store freezes one.
hnsw::FrozenSegment make_segment(size_t n, size_t dims, Metric metric, bool sq8, uint64_t id) {
  auto index =
      must(hnsw::HNSWIndex::create(dims, hnsw::HNSWParams::for_store(16, 100), metric, sq8),
           "create an index");
  // Seeding with id + n gives segments that share an id but differ in size their own vectors: id 7
  // with 120 nodes uses seed 127, with 60 nodes seed 67.
  for (const auto& v : random_vectors(n, dims, static_cast<uint32_t>(id + n))) {
    must(index.insert(v), "insert a vector");
  }
  // Identity mapping: the i-th inserted vector belongs to slot i, so the list must be exactly as
  // long as the number of inserts.
  std::vector<uint32_t> slots(n);
  for (size_t i = 0; i < n; ++i) slots[i] = static_cast<uint32_t>(i);
  return hnsw::FrozenSegment::from_index(std::move(index), slots, id);
}

// Saving works on a path, so the bytes take a detour through a temporary directory and are read
// back while `dir` is still in scope.
Bytes segment_bytes(const hnsw::FrozenSegment& segment) {
  util::TempDir dir;
  const std::string path = dir.file(hnsw::segment_file_name(segment.id()));
  must(segment.save(path, posix()), "save a segment");
  return must(posix().read_file(path), "read a segment");
}

// Where the auxiliary block's upper-level entries start in a segment file.
size_t upper_entries_offset(const hnsw::FrozenSegment& segment, size_t header_bytes) {
  // Adds up the sizes of the fields before the entries, so it has to follow the segment writer's
  // layout exactly; a field added there shifts the result onto other data. Without SQ8 parameters,
  // norms or sums, the part after the node block comes to 3 + 8 + 8 + 10 + 26 + 8 = 63 bytes.
  const auto& s = segment.index().storage();
  size_t at = header_bytes + s.len() * s.node_size() + 8;  // the block, after its length
  at += 3 + (s.sq8_params() ? 8 : 0);
  // An 8-byte count precedes the 4-byte elements, so an empty array still takes 8 bytes; the SQ8
  // sums below follow the same pattern.
  at += 8 + 4 * s.norms().size();
  at += 8 + 4 * s.sq8_sums().size();
  at += 1 + 1 + 8;          // retired group 1
  at += 1 + 1 + 8 + 8 + 8;  // retired group 2
  return at + 8;            // the entry count
}

void segment_file_seeds(const std::string& root) {
  const SeedDir out(root, "segment_file");
  // Kept as an object because the damaged copies below need its storage layout as well as its
  // bytes.
  const auto plain = make_segment(120, 4, Metric::L2, false, 7);
  const Bytes plain_bytes = segment_bytes(plain);
  out.put("seed-float32-l2", plain_bytes);
  out.put("seed-sq8-l2", segment_bytes(make_segment(60, 8, Metric::L2, true, 7)));
  out.put("seed-cosine", segment_bytes(make_segment(40, 3, Metric::Cosine, false, 7)));
  out.put("seed-inner-product", segment_bytes(make_segment(20, 5, Metric::InnerProduct, false, 7)));
  out.put("seed-one-node", segment_bytes(make_segment(1, 2, Metric::L2, false, 7)));
  out.put("seed-empty", segment_bytes(make_segment(0, 4, Metric::L2, false, 7)));

  // Serialized again only for its length, from which the patch positions inside the saved file are
  // computed.
  const auto header =
      must(hnsw::serialize_segment_header(plain.index(), plain.id()), "a segment header");
  // A level-0 neighbour id beyond the node count: loaded, and skipped by searches.
  Bytes level0 = plain_bytes;
  store_u32(level0, header.size() + plain.index().storage().neighbors_offset(), 0xFFFFFFF0u);
  out.put("regression-level0-neighbour-beyond-len", level0);
  // An upper-level neighbour id beyond the node count: the load refuses the file.
  if (plain.index().storage().has_upper_neighbors()) {
    // The guard above matters: levels come out of index construction, and without an upper-level
    // list the computed position would not be a neighbour id. In that case this seed is not
    // written.
    Bytes upper = plain_bytes;
    // node id (4), level count (1), first list's count (2), then its first id.
    const size_t first_id = upper_entries_offset(plain, header.size()) + 4 + 1 + 2;
    // With 120 nodes the valid ids are 0 to 119, and the one stored here is 125.
    store_u32(upper, first_id, static_cast<uint32_t>(plain.len() + 5));
    out.put("regression-upper-neighbour-beyond-len", upper);
  }
}

// The segment_manifest target's input: mode, u16 manifest length, manifest, meta.
Bytes manifest_input(uint8_t mode, std::string_view manifest, std::string_view meta) {
  // The length is stored low byte first, so 300 bytes become 2C 01. The manifest must stay below
  // 65536 bytes, or the split between manifest and meta would move. The meta needs no length
  // because it takes the rest of the input.
  Bytes in{mode};
  in.push_back(static_cast<uint8_t>(manifest.size() & 0xFF));
  in.push_back(static_cast<uint8_t>(manifest.size() >> 8));
  in.insert(in.end(), manifest.begin(), manifest.end());
  in.insert(in.end(), meta.begin(), meta.end());
  return in;
}

// Builds real segments of the given sizes and returns only the manifest text that the manager
// saves for them. An empty list gives a manifest without segments.
std::string saved_manifest(std::initializer_list<size_t> segment_sizes, bool quantization) {
  hnsw::MergePolicy policy;
  // Merging is switched off so that the manifest describes the segments as they were added, one
  // per requested size.
  policy.enabled = false;
  auto config = hnsw::SegmentConfig::create(4)
                    .with_params(hnsw::HNSWParams::for_store(16, 100))
                    .with_quantization(quantization);
  auto manager = must(hnsw::SegmentManager::with_merge_policy(config, policy), "a manager");
  // Counts up per segment, so sizes {5, 7} and {5, 7, 3} share the vectors of their first two
  // segments.
  uint64_t seed = 1;
  for (size_t n : segment_sizes) {
    // The dimension 4 must agree with the one given to SegmentConfig::create above and with the
    // vectors generated below.
    auto index = must(hnsw::HNSWIndex::create(4, config.params, Metric::L2, quantization),
                      "create an index");
    for (const auto& v : random_vectors(n, 4, static_cast<uint32_t>(seed++))) {
      must(index.insert(v), "insert a vector");
    }
    std::vector<uint32_t> slots(n);
    for (size_t i = 0; i < n; ++i) slots[i] = static_cast<uint32_t>(i);
    must(manager.add_frozen_from_index(std::move(index), slots), "add a frozen segment");
  }
  util::TempDir dir;
  must(manager.save(dir.path()), "save a segment directory");
  // The segment files saved beside the manifest are left behind; the target's mode bits decide
  // which segment files are present.
  const Bytes bytes = must(posix().read_file(dir.file("manifest.json")), "read the manifest");
  return std::string(bytes.begin(), bytes.end());
}

void segment_manifest_seeds(const std::string& root) {
  const SeedDir out(root, "segment_manifest");
  // Mode bits 1-4: segment files 0-3 present (0: 5 nodes, 1: 7, 2: 3, 3: 12); bit 5: no meta.
  constexpr uint8_t k0 = 2, k1 = 4, k2 = 8, k3 = 16, kNoMeta = 0x20;
  const std::string two = saved_manifest({5, 7}, false);
  const std::string three = saved_manifest({5, 7, 3}, false);
  // Merges segments 0 and 1 into segment 3; 12 is 5 + 7, the node count of segment file 3.
  const std::string merge = hnsw::pending_merge_meta_json(3, {0, 1}, 12);
  out.put("seed-pending-merge-applied", manifest_input(k0 | k1 | k3, two, merge));
  // The same merge text beside a manifest of three segments: these hold 5 + 7 + 3 = 15 nodes,
  // while the meta still says 12.
  out.put("seed-pending-merge-wrong-total", manifest_input(k0 | k1 | k2 | k3, three, merge));
  out.put("seed-three-segments", manifest_input(k0 | k1 | k2 | kNoMeta, three, ""));
  // The manifest names two segments, but only the bit of file 0 is set.
  out.put("seed-missing-segment-file", manifest_input(k0 | kNoMeta, two, ""));
  out.put("seed-no-segments", manifest_input(kNoMeta, saved_manifest({}, false), ""));
  out.put("seed-quantized", manifest_input(kNoMeta, saved_manifest({}, true), ""));
  // The meta is cut off inside its list, so it is not valid JSON although the manifest beside it
  // is intact.
  out.put("seed-meta-unparsable", manifest_input(k0 | k1 | k3, two, "{\"source_ids\": [0, 1"));
  // Written by hand to mix types the manager's own manifest would not: segment ids that are
  // negative, a string or a fraction, and a null threshold.
  out.put("seed-lenient-keys",
          manifest_input(k0 | k1 | kNoMeta,
                         R"({"dimensions": 4, "distance_fn": "cosine", "params": {"max_level": 264},
"quantization_mode": "none", "use_quantization": true, "segment_ids": [1, -2, "3", 4.5, 0],
"merge_policy": {"size_ratio_threshold": null, "enabled": false}, "next_segment_id": 2})",
                         ""));
}

void metadata_index_seeds(const std::string& root) {
  const SeedDir out(root, "metadata_index");
  MetadataIndex index;
  out.put("seed-empty", must(index.to_bytes(), "encode an index"));
  // The field "cat" changes type between slots (integer, fraction, negative, string), slots 3 and
  // 4 are never filled, and slot 6 has an object without fields.
  index.index_json(0, Json{{"cat", 3}, {"name", "alpha"}, {"flag", true}});
  index.index_json(1, Json{{"cat", 4.5}, {"name", "beta"}, {"flag", false}});
  index.index_json(2, Json{{"cat", -1}, {"name", "alpha"}, {"tags", {"x", "y"}}});
  index.index_json(5, Json{{"cat", "not a number"}, {"rare", 7}});
  index.index_json(6, Json::object());
  out.put("seed-three-kinds", must(index.to_bytes(), "encode an index"));
  MetadataIndex wide;
  for (uint32_t slot = 0; slot < 300; ++slot) {
    // Gives value lists of different lengths: each "cat" value covers 30 slots, each "rare" value
    // 3, and each "g" value 150.
    wide.index_json(slot, Json{{"cat", slot % 10}, {"rare", slot % 100}, {"g", slot % 2 == 0}});
  }
  // Slot 17 held cat 7, rare 17 and g false, so after the removal rare 17 is left with slots 117
  // and 217 only.
  wide.remove(17);
  out.put("seed-many-slots", must(wide.to_bytes(), "encode an index"));
}

void edge_store_seeds(const std::string& root) {
  const SeedDir out(root, "edge_store");
  EdgeStore store;
  out.put("seed-empty", must(store.to_bytes(), "encode edges"));
  // Together the edges cover two types between the same pair, a cycle, a self-loop, a negative
  // weight, a target that has no edges of its own, and metadata that is absent as opposed to
  // present but null.
  store.add_edge({"a", "b", "x", 1.0f, std::nullopt});
  store.add_edge({"a", "b", "y", 0.5f, Json{{"since", 2020}}});
  store.add_edge({"b", "c", "x", 2.0f, Json{{"note", "hi"}, {"tags", {1, 2}}}});
  store.add_edge({"c", "a", "x", -1.0f, std::nullopt});
  store.add_edge({"a", "a", "self", 1.0f, Json(nullptr)});
  store.add_edge({"d", "ghost", "x", 3.0f, std::nullopt});
  out.put("seed-typed-graph", must(store.to_bytes(), "encode edges"));
  EdgeStore chain;
  // 40 edges link 41 nodes, n0 to n40.
  for (int i = 0; i < 40; ++i) {
    chain.add_edge(
        {"n" + std::to_string(i), "n" + std::to_string(i + 1), "next", 1.0f, Json{{"i", i}}});
  }
  out.put("seed-chain", must(chain.to_bytes(), "encode edges"));
}

void sparse_index_seeds(const std::string& root) {
  const SeedDir out(root, "sparse_index");
  SparseIndex index;
  out.put("seed-empty", must(index.to_bytes(), "encode a sparse index"));
  const auto vec = [](std::vector<std::pair<uint32_t, float>> pairs) {
    return must(SparseVector::from_pairs(pairs), "a sparse vector");
  };
  // Indices 1 and 7 each occur in two vectors, and the slots have gaps. The vectors below add an
  // explicit zero weight, an empty vector, and an index of 4000000000, which needs a five-byte
  // varint.
  index.insert(0, vec({{1, 0.5f}, {7, 2.0f}, {300, 1.0f}}));
  index.insert(3, vec({{7, 1.5f}, {9, 0.0f}}));
  index.insert(4, vec({}));
  index.insert(9, vec({{1, -1.0f}, {4000000000u, 3.0f}}));
  out.put("seed-four-vectors", must(index.to_bytes(), "encode a sparse index"));
  // A vector whose indices are not strictly increasing (4, 4): refused with
  // "Corrupted SparseIndex: vector at slot 4 has unsorted indices".
  Bytes unsorted;
  util::write_varint_u64(unsorted, 0);  // no postings
  util::write_varint_u64(unsorted, 1);  // one vector
  // The slot number. It equals the two indices written below only by coincidence; the 2 between
  // them is the index count, and the later 2 counts the values.
  util::write_varint_u32(unsorted, 4);
  util::write_varint_u64(unsorted, 2);
  util::write_varint_u32(unsorted, 4);
  util::write_varint_u32(unsorted, 4);
  util::write_varint_u64(unsorted, 2);
  util::write_f32(unsorted, 1.0f);
  util::write_f32(unsorted, 1.0f);
  util::write_varint_u64(unsorted, 1);
  out.put("regression-unsorted-indices", unsorted);
}

// A flushed store whose one sparse vector, indices (4, 777), reads back as (4, 4): 777's
// varint 89 06 becomes the two-byte form 84 00 of 4, so nothing else moves. In the store-open
// target's checksum-fixing mode the open fails with "Failed to deserialize SparseIndex:
// Corrupted SparseIndex: vector at slot 0 has unsorted indices".
void store_open_seeds(const std::string& root) {
  const SeedDir out(root, "store_open");
  util::TempDir dir;
  {
    // The inner block destroys the store after the flush, before its files are read back.
    VectorStoreOptions options;
    options.dimensions = 4;
    auto store = must(open_store_with_options(dir.file("store"), options), "open a store");
    store.enable_sparse();
    const std::pair<uint32_t, float> pairs[] = {{4, 1.0f}, {777, 2.0f}};
    must(store.set_sparse("s", must(SparseVector::from_pairs(pairs), "a sparse vector"),
                          Json::object()),
         "set a sparse vector");
    must(flush_store(store), "flush");
  }
  StoreFiles files = read_store_files(dir.path());
  VX_INVARIANT(files[0].has_value(), "the store has no storage file");
  // A reference, so the edits below change `files` itself, and with it both the seed and the store
  // rebuilt for the check.
  Bytes& vorb = *files[0];
  // The vector entry: slot 0, two indices 4 and 777, two values.
  const uint8_t entry[] = {0x00, 0x02, 0x04, 0x89, 0x06, 0x02};
  // 777 is 6 * 128 + 9, hence the bytes 89 06 at positions 3 and 4 of the pattern. The patch keeps
  // the continuation bit, so 84 00 still takes two bytes and decodes to 4 + 0 * 128 = 4.
  auto at = std::search(vorb.begin(), vorb.end(), std::begin(entry), std::end(entry));
  VX_INVARIANT(at != vorb.end(), "the sparse vector entry is not in the storage file");
  at[3] = 0x84;
  at[4] = 0x00;
  // Encoded before the checksums are repaired, so the stored seed keeps the stale ones and depends
  // on mode 1 to fix them.
  out.put("regression-sparse-unsorted-indices", encode_store_open_input(1, files));

  // The input must fail the open exactly so once its checksums are fixed.
  fix_vorb_checksums(vorb);
  util::TempDir damaged;
  for (size_t i = 0; i < kStoreFileCount; ++i) {
    // A file the flushed store did not have stays absent in the rebuilt one too.
    if (!files[i]) continue;
    const std::string path = util::join_path(damaged.path(), kStoreFileNames[i]);
    (void)posix().create_dirs(util::parent_path(path));
    write_file(path, *files[i]);
  }
  auto opened = open_store(damaged.file("store"));
  // Compares the whole message, because an open that fails for another reason, such as a checksum,
  // would show that the seed misses the sparse decoder. Rewording the error means changing this
  // text as well.
  VX_INVARIANT(!opened && opened.error().message() ==
                              "Failed to deserialize SparseIndex: Corrupted SparseIndex: vector "
                              "at slot 0 has unsorted indices",
               "the damaged sparse index does not fail the open as expected");
}

// The multivec target's input: flags, settings, vector byte length, vectors, offsets.
Bytes multivec_input(const MultiVectorConfig& c, uint64_t token_dim,
                     const MultiVecStorage& storage) {
  // Unset options are written as 0 and told apart from a real 0 by the flag bits, so the settings
  // keep a fixed size: 5 single bytes and three 8-byte numbers, 29 bytes in all. The vectors carry
  // their own length; the offsets take the rest.
  Bytes in;
  util::write_u8(in, (c.d_proj ? 1 : 0) | (c.pool_factor ? 2 : 0) | (c.max_tokens ? 4 : 0));
  util::write_u8(in, c.repetitions);
  util::write_u8(in, c.partition_bits);
  util::write_u8(in, c.d_proj.value_or(0));
  util::write_u8(in, c.pool_factor.value_or(0));
  util::write_u64(in, c.seed);
  util::write_u64(in, token_dim);
  util::write_u64(in, c.max_tokens.value_or(0));
  const Bytes vectors = storage.vectors_to_bytes();
  util::write_u32(in, static_cast<uint32_t>(vectors.size()));
  util::write_bytes(in, vectors);
  util::write_bytes(in, storage.offsets_to_bytes());
  return in;
}

void multivec_seeds(const std::string& root) {
  const SeedDir out(root, "multivec");
  MultiVecStorage storage(8);
  // Document `doc` gets doc + 1 tokens, so the four hold 1, 2, 3 and 4, ten in all.
  for (size_t doc = 0; doc < 4; ++doc) {
    const TokenList tokens = random_vectors(doc + 1, 8, static_cast<uint32_t>(doc));
    const auto views = token_views(tokens);
    must(storage.add(views), "store tokens");
  }
  must(storage.align_to(6), "align the storage");
  MultiVectorConfig projected;
  // With all three options set, the flags byte is 1 + 2 + 4 = 7.
  projected.repetitions = 4;
  projected.partition_bits = 3;
  projected.d_proj = 4;
  projected.pool_factor = 2;
  projected.max_tokens = 100;
  out.put("seed-projected-pooled", multivec_input(projected, 8, storage));
  MultiVectorConfig plain;
  plain.repetitions = 2;
  plain.partition_bits = 2;
  // Cleared explicitly, so that flag bit 0 is 0 whatever the default of the setting is.
  plain.d_proj = std::nullopt;
  out.put("seed-no-projection", multivec_input(plain, 8, storage));
  out.put("seed-empty-storage", multivec_input(MultiVectorConfig{}, 128, MultiVecStorage(128)));
}

}  // namespace

// The writers do not depend on each other. store_open_seeds shares its folder with
// write_storage_seeds in fuzz/seeds.cc, so file names must stay distinct between the two.
void write_index_seeds(const std::string& corpus_root) {
  segment_file_seeds(corpus_root);
  segment_manifest_seeds(corpus_root);
  metadata_index_seeds(corpus_root);
  edge_store_seeds(corpus_root);
  sparse_index_seeds(corpus_root);
  multivec_seeds(corpus_root);
  store_open_seeds(corpus_root);
}

}  // namespace vorbix::fuzz
