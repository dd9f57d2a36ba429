// Writes one field's terms file term by term for the postings serializer: each term's bytes
// (strictly increasing) go into the FST with the next ordinal, its TermInfo into the term info
// store. Layout: doc/terms-file.md. Belongs to one thread.
#pragma once

#include <cstdint>

#include "quarnel/common/io_error.h"
#include "quarnel/common/write.h"
#include "quarnel/fst/builder.h"
#include "quarnel/fst/types.h"
#include "quarnel/src/termdict/fst_termdict/term_info_store.h"
#include "quarnel/src/termdict/term_info.h"

namespace quarnel {

class TermDictionaryBuilder {
 public:
  // Starts the FST (its header goes to `output` at once). `output` must outlive the builder;
  // the FST's addresses count from this point. Fails with the writer's error.
  [[nodiscard]] static io::Result<TermDictionaryBuilder> create(Write& output);

  // Adds the next term with the next ordinal. A term not above the previous one is refused with
  // kind other and the FST's text; the builder is then unchanged. Write errors pass through.
  [[nodiscard]] io::Result<void> insert_key(fst::KeyBytes term);
  // The TermInfo of the term inserted last; one per term, after its insert_key.
  [[nodiscard]] io::Result<void> insert_value(const TermInfo& term_info);
  // Writes the FST's remaining nodes and trailer, the term info store, its length (u64), the
  // version (u32 1) and the dictionary type (u32 1): the whole terms file.
  [[nodiscard]] io::Result<void> finish();
  // The same without the dictionary type word.
  [[nodiscard]] io::Result<void> finish_fst();

  std::uint64_t num_terms() const { return term_ord_; }

 private:
  TermDictionaryBuilder(fst::MapBuilder fst_builder, Write& output)
      : fst_builder_(std::move(fst_builder)), output_(&output) {}

  fst::MapBuilder fst_builder_;
  TermInfoStoreWriter term_info_store_writer_;
  std::uint64_t term_ord_ = 0;
  Write* output_;
};

}  // namespace quarnel
