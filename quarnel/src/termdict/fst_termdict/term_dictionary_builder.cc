// The terms file writer. See term_dictionary_builder.h.
#include "quarnel/src/termdict/fst_termdict/term_dictionary_builder.h"

#include "quarnel/common/binary_serializable.h"
#include "quarnel/src/termdict/fst_termdict/term_dictionary.h"
#include "src/util/error.h"

namespace quarnel {

namespace {

// FST write errors pass through; the FST's own errors become kind other with their text.
io::Error to_io_error(const fst::Error& error) {
  if (const io::Error* e = error.io()) return *e;
  return io::Error::other(error.message());
}

}  // namespace

// The output is used twice: the FST builder writes to it from here on, and the pointer kept here
// serves the store and the trailer later.
io::Result<TermDictionaryBuilder> TermDictionaryBuilder::create(Write& output) {
  auto fst_builder = fst::MapBuilder::create(output);
  if (!fst_builder) return std::unexpected(to_io_error(fst_builder.error()));
  return TermDictionaryBuilder(std::move(*fst_builder), output);
}

io::Result<void> TermDictionaryBuilder::insert_key(fst::KeyBytes term) {
  if (auto inserted = fst_builder_.insert(term, term_ord_); !inserted) {
    return std::unexpected(to_io_error(inserted.error()));
  }
  // The ordinal moves on only after the FST took the term, which keeps ordinals dense when a term
  // is refused.
  ++term_ord_;
  return {};
}

io::Result<void> TermDictionaryBuilder::insert_value(const TermInfo& term_info) {
  // insert_key has already counted the term: after the third key term_ord_ is 3 and the store must
  // hold 2 infos. A second value for the same term fails here too.
  VX_INVARIANT(term_info_store_writer_.num_terms() + 1 == term_ord_,
               "insert_value must follow the insert_key of its term");
  return term_info_store_writer_.write_term_info(term_info);
}

io::Result<void> TermDictionaryBuilder::finish_fst() {
  VX_INVARIANT(term_info_store_writer_.num_terms() == term_ord_,
               "every term of the dictionary needs its TermInfo");
  // The FST must be complete before the store starts, because both go to one output and the reader
  // takes all bytes before the store as the FST.
  if (auto finished = fst_builder_.finish(); !finished) {
    return std::unexpected(to_io_error(finished.error()));
  }
  VX_ASSIGN_OR_RETURN(const std::uint64_t store_len, term_info_store_writer_.serialize(*output_));
  VX_RETURN_IF_ERROR(binary_serialize(store_len, *output_));
  return binary_serialize(kFstTermDictVersion, *output_);
}

io::Result<void> TermDictionaryBuilder::finish() {
  VX_RETURN_IF_ERROR(finish_fst());
  return binary_serialize(static_cast<std::uint32_t>(DictionaryType::kFst), *output_);
}

}  // namespace quarnel
