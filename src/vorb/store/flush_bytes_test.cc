// Every flush writes the storage file that encoding the whole store from scratch gives, however
// much of it the side indexes kept from earlier flushes: a table of stores taken through
// writes, metadata updates, deletes, compactions and reopens.
#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <string>
#include <vector>

#include "src/util/temp_dir.h"
#include "src/util/test_seed.h"
#include "src/vector/store/store_parts.h"
#include "src/vorb/family_path.h"
#include "src/vorb/store/persistence.h"
#include "src/vorb/store/test_support.h"

namespace vorbix {
namespace {

using persist_testing::records_snapshot_is_the_whole_encoding;
using persist_testing::storage_file_is_the_whole_encoding;
using persist_testing::vec;
using util::Json;

// Metadata of every kind the index keeps (strings, integers, floats, booleans, lists of
// strings) and some it does not (objects, nulls); keys come and go between writes of one id.
Json metadata(uint32_t id, std::mt19937_64& rng) {
  Json m = Json::object();
  m["name"] = "n" + std::to_string(id) + "-" + std::to_string(rng() % 3);
  m["group"] = "g" + std::to_string(rng() % 5);
  if (rng() % 4 != 0) m["price"] = static_cast<double>(rng() % 1000) / 8.0;
  m["count"] = static_cast<int64_t>(rng() % 7) - 3;
  if (rng() % 3 != 0) m["flag"] = rng() % 2 == 0;
  if (rng() % 2 == 0) m["tags"] = Json::array({"t" + std::to_string(rng() % 4), "all"});
  if (rng() % 5 == 0) m["extra"] = Json{{"inner", 1}};
  if (rng() % 7 == 0) m["gone"] = nullptr;
  return m;
}

std::string id_of(uint32_t n) { return "r" + std::to_string(n); }

struct Kind {
  const char* name;
  // The stores' paths below the test folder; several for a database with collections.
  std::function<std::vector<std::string>(const std::string& dir)> paths;
  // Opens (or first makes) the store on a path.
  std::function<VectorStore(const std::string& path)> open;
  // Changes record `n` the kind's way; `variant` picks which of its ways.
  std::function<void(VectorStore&, uint32_t n, uint32_t variant, std::mt19937_64&)> write;
  // Whether the store holds sparse vectors, edges or tokens (whose log checkpoint is a flush).
  bool side_data = false;
};

void write_plain(VectorStore& s, uint32_t n, uint32_t variant, std::mt19937_64& rng) {
  if (s.contains(id_of(n)) && variant % 2 == 1) {
    ASSERT_TRUE(s.update(id_of(n), std::nullopt, metadata(n, rng)));
  } else {
    ASSERT_TRUE(s.set(id_of(n), vec(n), metadata(n, rng)));
  }
}

SparseVector sparse_of(uint32_t n, std::mt19937_64& rng) {
  SparseVector v;
  for (uint32_t d = static_cast<uint32_t>(rng() % 3); d < 40;
       d += 1 + static_cast<uint32_t>(rng() % 9)) {
    v.indices.push_back(d * 17 + n % 5);
    v.values.push_back(static_cast<float>(rng() % 100) / 10.0f);
  }
  return v;
}

const Kind kKinds[] = {
    {"metadata of every kind", [](const std::string& dir) { return std::vector{dir + "/db"}; },
     [](const std::string& p) { return open_store(p).value(); }, write_plain},
    {"sparse", [](const std::string& dir) { return std::vector{dir + "/db"}; },
     [](const std::string& p) {
       VectorStore s = open_store(p).value();
       if (s.parts().records.dimensions() == 0) EXPECT_TRUE(s.set("dense", vec(0), {}));
       return s;
     },
     [](VectorStore& s, uint32_t n, uint32_t variant, std::mt19937_64& rng) {
       if (variant % 3 == 0) {
         ASSERT_TRUE(s.set_sparse(id_of(n), sparse_of(n, rng), metadata(n, rng)));
       } else if (variant % 3 == 1) {
         ASSERT_TRUE(s.set_hybrid_sparse(id_of(n), vec(n), sparse_of(n, rng), metadata(n, rng)));
       } else {
         // A new dense vector for a record with a sparse one, which moves along.
         for (const auto& [slot, record] : s.parts().records.iter_live()) {
           if (s.parts().sparse_index && s.parts().sparse_index->get(slot) != nullptr) {
             ASSERT_TRUE(s.set(std::string(record.id), vec(n), metadata(n, rng)));
             return;
           }
         }
       }
     },
     true},
    {"edges with a hub", [](const std::string& dir) { return std::vector{dir + "/db"}; },
     [](const std::string& p) { return open_store(p).value(); },
     [](VectorStore& s, uint32_t n, uint32_t variant, std::mt19937_64& rng) {
       const std::string type = rng() % 2 == 0 ? "cites" : "likes";
       switch (variant % 4) {
         case 0:  // new or upserted, the hub's and another source's
           write_plain(s, n, variant / 4, rng);
           ASSERT_TRUE(s.add_edges(
               {Edge{"hub", id_of(n), type, 0.5f + float(rng() % 3), std::nullopt},
                Edge{id_of(n), id_of(n / 2), "up", 1.0f, Json{{"n", rng() % 9}}}}));
           break;
         case 1: {  // one of the hub's edges removed
           const std::vector<Edge> out = s.get_edges("hub", EdgeDirection::Outgoing);
           if (out.empty()) break;
           const Edge& e = out[rng() % out.size()];
           ASSERT_TRUE(s.remove_edge(e.from_id, e.to_id, e.edge_type).value());
           break;
         }
         case 2:  // one edge into the hub
           ASSERT_TRUE(s.add_edge(id_of(n), "hub", type, 2.0f, std::nullopt));
           break;
         default:  // a record and with it its edges deleted
           write_plain(s, n, 0, rng);
           ASSERT_TRUE(s.delete_batch(std::vector{id_of(n)}));
       }
     },
     true},
    {"multi-vector", [](const std::string& dir) { return std::vector{dir + "/db"}; },
     [](const std::string& p) {
       if (util::default_file_system().exists(p + ".vorb").value()) return open_store(p).value();
       MultiVectorConfig config;
       config.repetitions = 2;
       config.partition_bits = 2;
       config.d_proj = std::nullopt;
       return persist_store(VectorStore::multi_vector_with(3, config).value(), p).value();
     },
     [](VectorStore& s, uint32_t n, uint32_t, std::mt19937_64& rng) {
       TokenList tokens;
       for (uint64_t t = 0; t < 1 + rng() % 3; ++t) {
         tokens.push_back({float(n % 7), float(t + 1), float(rng() % 5)});
       }
       ASSERT_TRUE(s.store(id_of(n), token_views(tokens), metadata(n, rng)));
     },
     true},
    {"text", [](const std::string& dir) { return std::vector{dir + "/db"}; },
     [](const std::string& p) {
       EXPECT_TRUE(util::default_file_system().create_dirs(text_index_dir_for(p)));
       return open_store(p).value();
     },
     [](VectorStore& s, uint32_t n, uint32_t, std::mt19937_64& rng) {
       Json m = metadata(n, rng);
       const std::string text = "words of record " + std::to_string(n) + " take " +
                                std::to_string(rng() % 100);
       m["text"] = text;
       ASSERT_TRUE(s.set(id_of(n), vec(n), std::move(m), text));
     }},
    {"collections",
     [](const std::string& dir) {
       const std::string collections = vorb::store_directory(dir + "/db") + "/collections";
       return std::vector{dir + "/db", collections + "/first", collections + "/second"};
     },
     [](const std::string& p) {
       EXPECT_TRUE(util::default_file_system().create_dirs(util::parent_path(p)));
       return open_store(p).value();
     },
     write_plain},
};

TEST(FlushBytesTest, EveryFlushWritesTheWholeEncodingOfTheStore) {
  auto text_calls = std::make_shared<persist_testing::TextCalls>();
  persist_testing::ScopedTextDirectory text(text_calls);
  const uint64_t seed = util::test_seed();
  for (const Kind& kind : kKinds) {
    SCOPED_TRACE(kind.name);
    std::mt19937_64 rng(seed);
    util::TempDir dir;
    const std::vector<std::string> paths = kind.paths(dir.path());
    std::vector<VectorStore> stores;
    for (const std::string& p : paths) stores.push_back(kind.open(p));
    constexpr uint32_t kIds = 700;
    uint32_t one_writes = 0;
    for (uint32_t round = 0; round < 18; ++round) {
      SCOPED_TRACE(round);
      // Every other round one change to each store: a write, each time of another way, or the
      // delete of one record. Between them a few or a large share of the records written with
      // some deletes; in round 7 so many deletes that the flush compacts, in round 10 only a
      // compaction (of the slots that replaced records left).
      const bool one = round % 2 == 0;
      const uint32_t writes = round == 10 || (one && round / 2 % 3 == 2) ? 0
                              : one                                   ? 1
                              : round % 4 == 1                        ? 25
                                                                      : 200;
      for (uint32_t w = 0; w < writes; ++w) {
        const uint32_t n = static_cast<uint32_t>(rng() % kIds);
        if (w == 0) {
          const uint32_t variant = one ? one_writes++ : w;
          for (VectorStore& s : stores) kind.write(s, n, variant, rng);
        } else {
          kind.write(stores[n % stores.size()], n, w, rng);
        }
      }
      for (VectorStore& s : stores) {
        std::vector<std::string> gone;
        std::vector<std::string> ids;
        for (const auto& [slot, record] : s.parts().records.iter_live())
          ids.emplace_back(record.id);
        const std::size_t deletes = round == 10  ? 0
                                    : round == 7 ? ids.size() / 2
                                    : writes == 0 ? 1
                                    : one         ? 0
                                                  : rng() % 6;
        for (std::size_t d = 0; d < deletes && !ids.empty(); ++d) {
          gone.push_back(ids[rng() % ids.size()]);
        }
        ASSERT_TRUE(s.delete_batch(gone));
        if (round == 10) ASSERT_TRUE(s.compact());
      }
      for (VectorStore& s : stores) {
        ASSERT_TRUE(flush_store(s));
        ASSERT_TRUE(storage_file_is_the_whole_encoding(s));
      }
      // A log checkpoint of a store without side data writes the records snapshot instead,
      // unless the last flush left no vector rows (a store emptied): then it is a full flush.
      if (round % 4 == 1 && !kind.side_data) {
        for (VectorStore& s : stores) {
          const bool rows = vorb_storage(s)->file().has_vec_map();
          for (uint32_t w = 0; w < 3; ++w) {
            kind.write(s, static_cast<uint32_t>(rng() % kIds), w, rng);
          }
          ASSERT_TRUE(checkpoint_store_wal(s));
          if (rows) {
            ASSERT_TRUE(records_snapshot_is_the_whole_encoding(s));
          } else {
            ASSERT_TRUE(storage_file_is_the_whole_encoding(s));
          }
        }
      }
      if (round == 5 || round == 10) {
        for (std::size_t i = 0; i < stores.size(); ++i) {
          stores[i] = VectorStore();
          stores[i] = kind.open(paths[i]);
        }
      }
    }
  }
}

}  // namespace
}  // namespace vorbix
