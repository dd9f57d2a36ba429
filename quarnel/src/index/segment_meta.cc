// Segment metadata and the inventory. Safe to use from any thread.
#include "quarnel/src/index/segment_meta.h"

#include <fmt/format.h>

#include "src/util/error.h"

namespace quarnel {

// Keeps immutable segment records behind shared handles, together with a mutex-guarded list of
// weak pointers to them. New and derived records alike go through add, and because the list holds
// them weakly it never keeps a record alive. Each handle also shares ownership of the registry, so
// a derived record joins the same list as its source. Listing turns the weak pointers back into
// handles and prunes the dead ones on the way.
struct SegmentMeta::Registry {
  std::mutex mu;
  std::vector<std::weak_ptr<const InnerSegmentMeta>> records;  // guarded by mu

  SegmentMeta add(std::shared_ptr<Registry> self, InnerSegmentMeta inner) {
    auto tracked = std::make_shared<const InnerSegmentMeta>(std::move(inner));
    {
      std::lock_guard lock(mu);
      records.push_back(tracked);
    }
    return SegmentMeta(std::move(tracked), std::move(self));
  }
};

std::string segment_component_path(const SegmentId& id, SegmentComponent component,
                                   std::uint64_t delete_opstamp) {
  const std::string stem = id.uuid_string();
  switch (component) {
    case SegmentComponent::kPostings: return stem + ".idx";
    case SegmentComponent::kPositions: return stem + ".pos";
    case SegmentComponent::kFastFields: return stem + ".fast";
    case SegmentComponent::kFieldNorms: return stem + ".fieldnorm";
    case SegmentComponent::kTerms: return stem + ".term";
    case SegmentComponent::kStore: return stem + ".store";
    case SegmentComponent::kTempStore: return stem + ".store.temp";
    // The opstamp in the name gives each set of deletes its own file, so a new one does not take
    // the name an older record still uses.
    case SegmentComponent::kDelete: return fmt::format("{}.{}.del", stem, delete_opstamp);
  }
  // Reached only for a value outside the enumeration.
  return stem;
}

std::string SegmentMeta::relative_path(SegmentComponent component) const {
  return segment_component_path(id(), component, delete_opstamp().value_or(0));
}

std::unordered_set<std::string> SegmentMeta::list_files() const {
  std::unordered_set<std::string> files;
  for (SegmentComponent component : kAllSegmentComponents) {
    if (component == SegmentComponent::kTempStore && !include_temp_doc_store()) continue;
    // The delete file is named even without deletes, as ".0.del", so a listed name is no proof
    // that the file exists.
    files.insert(relative_path(component));
  }
  return files;
}

SegmentMeta SegmentMeta::with_max_doc(std::uint32_t max_doc) const {
  VX_INVARIANT(tracked_->max_doc == 0 && !tracked_->deletes,
               "with_max_doc is for a new segment: max_doc 0 and no deletes");
  // The copy shares the temporary store flag itself, not just its value, so untracking through
  // either record shows in both.
  InnerSegmentMeta inner = *tracked_;
  inner.max_doc = max_doc;
  return registry_->add(registry_, std::move(inner));
}

SegmentMeta SegmentMeta::with_delete_meta(std::uint32_t num_deleted_docs,
                                          std::uint64_t opstamp) const {
  // Keeps num_docs() from wrapping: 5 docs with 6 deleted would give 4294967295.
  VX_INVARIANT(num_deleted_docs <= max_doc(),
               "There cannot be more deleted docs than there are docs.");
  InnerSegmentMeta inner = *tracked_;
  // Replaces any earlier deletes, so the count is the segment's total and not an addition.
  inner.deletes = DeleteMeta{num_deleted_docs, opstamp};
  return registry_->add(registry_, std::move(inner));
}

std::string SegmentMeta::debug() const {
  return fmt::format("SegmentMeta {{ segment_id: {}, max_doc: {}, num_deleted_docs: {} }}",
                     id().debug(), max_doc(), num_deleted_docs());
}

SegmentMetaInventory::SegmentMetaInventory()
    : registry_(std::make_shared<SegmentMeta::Registry>()) {}

SegmentMeta SegmentMetaInventory::new_segment_meta(SegmentId segment_id,
                                                   std::uint32_t max_doc) const {
  InnerSegmentMeta inner;
  inner.segment_id = segment_id;
  inner.max_doc = max_doc;
  inner.include_temp_doc_store = std::make_shared<std::atomic<bool>>(true);
  return registry_->add(registry_, std::move(inner));
}

// The flag pointer is kept as given, and list_files() dereferences it.
SegmentMeta SegmentMetaInventory::track(InnerSegmentMeta inner) const {
  return registry_->add(registry_, std::move(inner));
}

std::vector<SegmentMeta> SegmentMetaInventory::all() const {
  std::vector<SegmentMeta> live;
  std::lock_guard lock(registry_->mu);
  auto& records = registry_->records;
  std::size_t i = 0;
  while (i < records.size()) {
    // Taking the strong pointer is the liveness test as well: it either keeps the record alive for
    // the caller or shows that it is gone.
    if (auto record = records[i].lock()) {
      live.push_back(SegmentMeta(std::move(record), registry_));
      ++i;
    } else {
      // The last entry fills the gap and i stays put so that this entry is tested next. The list's
      // order is therefore not stable.
      records[i] = std::move(records.back());
      records.pop_back();
    }
  }
  return live;
}

}  // namespace quarnel
