// Opening term dictionaries and looking terms up. Layout: doc/terms-file.md.
#include "quarnel/src/termdict/fst_termdict/term_dictionary.h"

#include <fmt/format.h>

#include "quarnel/src/termdict/fst_termdict/term_dictionary_builder.h"
#include "src/util/error.h"

namespace quarnel {

namespace {

// Opens a terms file by taking fixed-size parts off its end: first the type word, then the
// trailer, whose store length splits the remaining bytes into the FST and the term info store. A
// lookup then takes two steps, from term to ordinal in the FST and from ordinal to TermInfo in the
// store. The empty dictionary takes the same path through open_fst, over bytes that the real
// builder wrote, so it needs no special case in lookups or streams.
constexpr std::size_t kTypeWordLen = 4;
constexpr std::size_t kTrailerLen = 12;  // u64 store length, u32 version

// The first byte is the lowest, so the bytes 01 02 give 0x0201, or 513. The span may hold at most
// 8 bytes, since a ninth would shift by 64 bits, which is undefined.
std::uint64_t load_le_bytes(std::span<const std::uint8_t> bytes) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < bytes.size(); ++i) v |= std::uint64_t{bytes[i]} << (8 * i);
  return v;
}

// The terms file of a dictionary without terms, without its type word: built once per process.
const std::vector<std::uint8_t>& empty_term_dict_file() {
  // A function-local static is initialized by one thread while others wait, and it stays in place
  // until the process exits, so empty() can build on these bytes as static data.
  static const std::vector<std::uint8_t> bytes = [] {
    VecWrite out;
    auto builder = TermDictionaryBuilder::create(out);
    VX_INVARIANT(builder.has_value(), "empty term dictionary");
    const io::Result<void> finished = builder->finish_fst();
    VX_INVARIANT(finished.has_value(), "empty term dictionary");
    return std::move(out).into_bytes();
  }();
  return bytes;
}

}  // namespace

io::Result<TermDictionary> TermDictionary::open(const FileSlice& file) {
  if (file.len() < kTypeWordLen) return std::unexpected(io::Error::unexpected_eof());
  auto [main, type_slice] = file.split_from_end(kTypeWordLen);
  VX_ASSIGN_OR_RETURN(const OwnedBytes type_bytes, type_slice.read_bytes());
  const std::uint64_t type = load_le_bytes(type_bytes.as_slice());
  if (type == static_cast<std::uint32_t>(DictionaryType::kFst)) return open_fst(main);
  if (type == static_cast<std::uint32_t>(DictionaryType::kSSTable)) {
    return std::unexpected(io::Error::other(
        "Unsupported dictionary type, compiled quarnel with Fst, but got SSTable"));
  }
  return std::unexpected(
      io::Error::other(fmt::format("Unsupported dictionary type, found {}", type)));
}

io::Result<TermDictionary> TermDictionary::open_fst(const FileSlice& file) {
  if (file.len() < kTrailerLen) return std::unexpected(io::Error::unexpected_eof());
  auto [main, trailer_slice] = file.split_from_end(kTrailerLen);
  VX_ASSIGN_OR_RETURN(const OwnedBytes trailer, trailer_slice.read_bytes());
  const std::uint64_t store_len = load_le_bytes(trailer.as_slice().first(8));
  const std::uint64_t version = load_le_bytes(trailer.as_slice().subspan(8, 4));
  if (version != kFstTermDictVersion) {
    return std::unexpected(io::Error::other(fmt::format(
        "Unsupported fst version, expected {}, found {}", kFstTermDictVersion, version)));
  }
  // The length comes from the file, so it is checked before the cast to size_t and before the
  // split that relies on it.
  if (store_len > main.len()) {
    return std::unexpected(io::Error::invalid_data(fmt::format(
        "term info store length {} exceeds the {} bytes before the terms file trailer",
        store_len, main.len())));
  }
  // With 100 bytes before the trailer and a store length of 30, the FST is the first 70 bytes and
  // the store the last 30.
  auto [fst_slice, store_slice] = main.split_from_end(static_cast<std::size_t>(store_len));
  VX_ASSIGN_OR_RETURN(OwnedBytes fst_bytes, fst_slice.read_bytes());
  auto fst_index = fst::Map::open(std::move(fst_bytes));
  if (!fst_index) {
    return std::unexpected(io::Error::invalid_data(
        fmt::format("Fst data is corrupted: {}", fst_index.error().message())));
  }
  VX_ASSIGN_OR_RETURN(OwnedBytes store_bytes, store_slice.read_bytes());
  VX_ASSIGN_OR_RETURN(TermInfoStore store, TermInfoStore::open(std::move(store_bytes)));
  return TermDictionary(std::move(*fst_index), std::move(store));
}

TermDictionary TermDictionary::empty() {
  const std::vector<std::uint8_t>& bytes = empty_term_dict_file();
  auto dictionary = open_fst(FileSlice::from(OwnedBytes::from_static(bytes)));
  VX_INVARIANT(dictionary.has_value(), "the empty term dictionary opens");
  return std::move(*dictionary);
}

// An absent term is a success that holds nothing. An error means the term has an ordinal but the
// store could not give its info.
io::Result<std::optional<TermInfo>> TermDictionary::get(fst::KeyBytes term) const {
  const std::optional<std::uint64_t> ord = term_ord(term);
  if (!ord) return std::optional<TermInfo>();
  VX_ASSIGN_OR_RETURN(TermInfo info, term_info_from_ord(*ord));
  return std::optional<TermInfo>(info);
}

TermStreamerBuilder TermDictionary::range() const {
  return TermStreamerBuilder(*this, fst_index_.range());
}

TermStreamerBuilder TermDictionary::search(std::shared_ptr<const fst::Automaton> automaton) const {
  return TermStreamerBuilder(*this, fst_index_.search(std::move(automaton)));
}

io::Result<TermStreamer> TermDictionary::stream() const { return range().into_stream(); }

}  // namespace quarnel
