// Search hits copied out of the store while its lock is held, as flat plain
// values (ids, distances and each hit's metadata as its compact JSON text, or
// as a list of tokens when it comes as a tree), and the hit dicts built from
// that copy once the lock is released. Unlike a copy of the JSON tree, a hit
// costs no allocation of its own.
// A HitCopy belongs to one thread at a time: add() needs no interpreter
// lock, to_py() needs it and no store lock.
#pragma once

#include <Python.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "python/src/conversions.h"
#include "src/types/metric.h"
#include "src/util/json.h"
#include "src/vector/store/metadata_texts.h"

namespace vorbix::py {

// A value from its compact JSON text, as json_to_pyobject(json_parse(text)) gives it; nullptr
// with an exception set. Needs the interpreter lock.
PyObject* json_text_to_py(std::string_view text, KeyCache* keys = nullptr);

class HitCopy {
 public:
  // One hit; `metadata` nullptr for a record without, which reports {}.
  void add(std::string_view id, float distance, const util::Json* metadata);
  // One hit with the record table's metadata: its text is copied, parsed by to_py.
  void add(std::string_view id, float distance, const StoredMetadata& metadata);
  std::size_t size() const { return hits_.size(); }

  // Starts loading what add() reads of `metadata` (nullptr: nothing):
  // stage 1 its body, stage 2 (once the body has arrived) the first and last
  // member. Metadata trees lie scattered over the heap; prefetching the hits
  // of one search stage by stage lets their cache misses overlap.
  static void prefetch(const util::Json* metadata, int stage);
  static void prefetch(const StoredMetadata& metadata, int stage);

  // A new list of search hit dicts, in the order added, exactly as
  // results_to_py makes them; nullptr with an exception set.
  PyObject* to_py(Metric metric, KeyCache* keys) const;

 private:
  enum class Kind : uint8_t {
    kNull,
    kFalse,
    kTrue,
    kSigned,
    kUnsigned,
    kFloat,
    kString,  // `size` bytes of text_ from `at`; also an object member's key
    kArray,   // `size` elements follow
    kObject,  // `size` members follow, each a key token and a value
    kText,    // a whole value as `size` bytes of compact JSON text in text_ from `at`
    kOther,   // a kind metadata never holds
  };
  struct Token {
    Kind kind;
    uint64_t size = 0;
    union {
      int64_t integer;
      uint64_t unsigned_integer;
      double number;
      uint64_t at;
    };
  };
  struct Hit {
    uint64_t id_at;
    uint64_t id_size;
    float distance;
    uint64_t metadata;  // index of its first token
  };

  uint64_t add_text(std::string_view text);
  void add_value(const util::Json& value);
  // The value whose first token is tokens_[next]; advances next past it.
  PyObject* value_to_py(std::size_t& next, KeyCache* keys) const;
  std::string_view text(uint64_t at, uint64_t size) const {
    return std::string_view(text_).substr(at, size);
  }

  std::vector<Hit> hits_;
  std::vector<Token> tokens_;
  std::string text_;
};

}  // namespace vorbix::py
