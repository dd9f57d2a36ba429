// Segment metadata: DeleteMeta, the SegmentComponent file kinds, SegmentMeta (a shared handle on
// one immutable record) and the SegmentMetaInventory that lists every record still held
// anywhere, which tells the file garbage collector what is alive. Records are shared between
// threads by reference count; the inventory is safe to use from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "quarnel/src/index/segment_id.h"

namespace quarnel {

struct DeleteMeta {
  std::uint32_t num_deleted_docs = 0;
  std::uint64_t opstamp = 0;

  friend bool operator==(const DeleteMeta&, const DeleteMeta&) = default;
};

enum class SegmentComponent : std::uint8_t {
  kPostings = 0,   // ".idx"
  kPositions = 1,  // ".pos"
  kFastFields = 2,  // ".fast"
  kFieldNorms = 3,  // ".fieldnorm"
  kTerms = 4,       // ".term"
  kStore = 5,       // ".store"
  kTempStore = 6,   // ".store.temp"
  kDelete = 7,      // "." + delete opstamp + ".del"
};

inline constexpr SegmentComponent kAllSegmentComponents[] = {
    SegmentComponent::kPostings, SegmentComponent::kPositions, SegmentComponent::kFastFields,
    SegmentComponent::kFieldNorms, SegmentComponent::kTerms, SegmentComponent::kStore,
    SegmentComponent::kTempStore, SegmentComponent::kDelete};

struct InnerSegmentMeta {
  SegmentId segment_id;
  std::uint32_t max_doc = 0;
  std::optional<DeleteMeta> deletes;
  // Whether the temporary document store counts among the files; shared by the records derived
  // from one another.
  std::shared_ptr<std::atomic<bool>> include_temp_doc_store =
      std::make_shared<std::atomic<bool>>(false);
};

class SegmentMetaInventory;

class SegmentMeta {
 public:
  const SegmentId& id() const { return tracked_->segment_id; }
  std::uint32_t max_doc() const { return tracked_->max_doc; }
  std::uint32_t num_deleted_docs() const {
    return tracked_->deletes ? tracked_->deletes->num_deleted_docs : 0;
  }
  std::uint32_t num_docs() const { return max_doc() - num_deleted_docs(); }
  std::optional<std::uint64_t> delete_opstamp() const {
    return tracked_->deletes ? std::optional(tracked_->deletes->opstamp) : std::nullopt;
  }
  const std::optional<DeleteMeta>& deletes() const { return tracked_->deletes; }
  bool has_deletes() const { return num_deleted_docs() > 0; }
  bool include_temp_doc_store() const { return tracked_->include_temp_doc_store->load(); }

  // The segment id's 32 digits and the component's suffix; the delete file carries the delete
  // opstamp (0 without deletes).
  std::string relative_path(SegmentComponent component) const;
  // One name per component, without ".store.temp" once the temporary store is untracked.
  std::unordered_set<std::string> list_files() const;
  void untrack_temp_docstore() const { tracked_->include_temp_doc_store->store(false); }

  // A new record (registered in the same inventory) for a finished new segment. The record
  // must have max_doc 0 and no deletes.
  SegmentMeta with_max_doc(std::uint32_t max_doc) const;
  // A new record with these deletes, same id and max_doc. More deleted docs than docs throws
  // InvariantViolation "There cannot be more deleted docs than there are docs.".
  SegmentMeta with_delete_meta(std::uint32_t num_deleted_docs, std::uint64_t opstamp) const;

  const InnerSegmentMeta& inner() const { return *tracked_; }
  std::string debug() const;

 private:
  friend class SegmentMetaInventory;
  struct Registry;
  SegmentMeta(std::shared_ptr<const InnerSegmentMeta> tracked, std::shared_ptr<Registry> registry)
      : tracked_(std::move(tracked)), registry_(std::move(registry)) {}

  std::shared_ptr<const InnerSegmentMeta> tracked_;
  std::shared_ptr<Registry> registry_;
};

// Shared by every copy of one index handle; copies of the inventory share its list.
class SegmentMetaInventory {
 public:
  SegmentMetaInventory();

  // A fresh record with no deletes and the temporary store counted.
  SegmentMeta new_segment_meta(SegmentId segment_id, std::uint32_t max_doc) const;
  // Registers a record read from disk, unchanged.
  SegmentMeta track(InnerSegmentMeta inner) const;
  // Every record some handle still holds (records no longer held are pruned).
  std::vector<SegmentMeta> all() const;

 private:
  std::shared_ptr<SegmentMeta::Registry> registry_;
};

// The component file name of `component` for a segment id and delete opstamp.
std::string segment_component_path(const SegmentId& id, SegmentComponent component,
                                   std::uint64_t delete_opstamp);

}  // namespace quarnel
