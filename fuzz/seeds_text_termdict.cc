// Seeds of the text_termdict fuzz target, written through the real terms file builder: empty,
// small and larger dictionaries, wide nodes, the inner form without the type word, a refused
// type word and damaged FST bytes. Single-threaded tool code.
#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "fuzz/seeds.h"
#include "quarnel/src/termdict/fst_termdict/term_dictionary_builder.h"
#include "src/util/error.h"
#include "src/util/fs.h"

namespace vorbix::fuzz {

namespace {

void check(const quarnel::io::Result<void>& done, const char* what) {
  VX_INVARIANT(done.has_value(), what);
}

// A terms file of `terms` (sorted, distinct) with consecutive ranges.
Bytes terms_file(const std::vector<std::string>& terms, bool type_word) {
  quarnel::VecWrite out;
  auto builder = quarnel::TermDictionaryBuilder::create(out);
  VX_INVARIANT(builder.has_value(), "terms file builder");
  std::size_t postings = 0;
  for (std::size_t i = 0; i < terms.size(); ++i) {
    const std::size_t len = 1 + i % 37;
    const quarnel::TermInfo info{static_cast<std::uint32_t>(1 + i % 5),
                                 {postings, postings + len},
                                 {2 * i, 2 * i + 2}};
    postings += len;
    check(builder->insert_key(terms[i]), "sorted seed terms");
    check(builder->insert_value(info), "seed term info");
  }
  check(type_word ? builder->finish() : builder->finish_fst(), "finished terms file");
  return std::move(out).into_bytes();
}

// mode, u16 probe length, probe, file. Bit 0 of the mode is always set: the target appends the
// engine footer.
Bytes input(std::uint8_t mode, const std::string& probe, const Bytes& file) {
  Bytes out;
  out.reserve(3 + probe.size() + file.size());
  out.push_back(static_cast<std::uint8_t>(mode | 1));
  out.push_back(static_cast<std::uint8_t>(probe.size()));
  out.push_back(static_cast<std::uint8_t>(probe.size() >> 8));
  out.insert(out.end(), probe.begin(), probe.end());
  out.insert(out.end(), file.begin(), file.end());
  return out;
}

void put(const std::string& dir, const std::string& name, const Bytes& bytes) {
  write_file(util::join_path(dir, "seed-" + name), bytes);
}

}  // namespace

void write_text_termdict_seeds(const std::string& corpus_root) {
  const std::string dir = util::join_path(corpus_root, "text_termdict");
  (void)util::default_file_system().create_dirs(dir);

  std::vector<std::string> words;
  for (int i = 0; i < 400; ++i) words.push_back("w" + std::to_string(i * 7919 % 100003));
  std::sort(words.begin(), words.end());
  words.erase(std::unique(words.begin(), words.end()), words.end());
  std::vector<std::string> bytes;
  for (int b = 0; b < 256; ++b) bytes.push_back(std::string(1, static_cast<char>(b)) + "x");
  const std::vector<std::string> abc = {"", "a", "ab", "abc", "b", "cb"};

  put(dir, "empty", input(0, "a", terms_file({}, true)));
  put(dir, "abc", input(0, "ab", terms_file(abc, true)));
  put(dir, "words", input(0, words[17], terms_file(words, true)));
  put(dir, "wide-nodes", input(0, "\x80x", terms_file(bytes, true)));
  put(dir, "inner-form", input(2, "b", terms_file(abc, false)));
  Bytes sstable = terms_file(abc, true);
  sstable[sstable.size() - 4] = 2;
  put(dir, "sstable-type", input(0, "a", sstable));
  Bytes damaged = terms_file(words, true);
  damaged[40] ^= 0xFF;
  put(dir, "damaged-node", input(0, words[3], damaged));
  // Levenshtein walks: distance in bits 2-3, transpositions at cost one in bit 4, prefix in 5.
  put(dir, "fuzzy-1", input(1 << 2, "w1234", terms_file(words, true)));
  put(dir, "fuzzy-2-transposed", input((2 << 2) | 0x10, "bca", terms_file(abc, true)));
  put(dir, "fuzzy-prefix", input((1 << 2) | 0x20, "w12", terms_file(words, true)));
  put(dir, "fuzzy-wide-nodes", input(2 << 2, "\xC3\xA9x", terms_file(bytes, true)));
}

}  // namespace vorbix::fuzz
