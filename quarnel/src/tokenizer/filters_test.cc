// Tests of the filters: the remove-long limit and its position gaps, lower-casing (ASCII in
// place, per character above it, the remove-long test before it), and the Snowball stemmers.
#include <gtest/gtest.h>
#include <libstemmer.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "quarnel/src/tokenizer/lower_caser.h"
#include "quarnel/src/tokenizer/remove_long_filter.h"
#include "quarnel/src/tokenizer/simple_tokenizer.h"
#include "quarnel/src/tokenizer/stemmer.h"
#include "quarnel/src/tokenizer/text_analyzer.h"
#include "quarnel/src/tokenizer/token_test_support.h"
#include "quarnel/src/tokenizer/tokenizer_manager.h"
#include "quarnel/src/tokenizer/whitespace_tokenizer.h"

namespace quarnel {
namespace {

std::vector<TokenView> analyze(TextAnalyzer& analyzer, std::string_view text) {
  BoxTokenStream stream = analyzer.token_stream(text);
  return collect_tokens(stream);
}

TextAnalyzer default_analyzer() { return *TokenizerManager::make_default().get("default"); }

std::string repeat(std::string_view unit, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += unit;
  return out;
}

TEST(RemoveLongFilter, KeepsTokensStrictlyShorterThanTheLimitInBytes) {
  TextAnalyzer analyzer = default_analyzer();
  const std::string word39 = repeat("a", 39), word40 = repeat("b", 40);
  EXPECT_EQ(analyze(analyzer, word39 + " " + word40), (std::vector<TokenView>{{word39, 0, 0, 39}}));
  // Twenty two-byte letters are forty bytes: dropped although twenty characters long.
  EXPECT_EQ(analyze(analyzer, repeat("é", 20)), std::vector<TokenView>{});
  EXPECT_EQ(analyze(analyzer, repeat("é", 19)).size(), 1u);
  // The dropped token keeps its position: the kept ones have a gap.
  const std::string text = "a " + repeat("x", 45) + " b";
  EXPECT_EQ(analyze(analyzer, text), (std::vector<TokenView>{{"a", 0, 0, 1}, {"b", 2, 48, 49}}));
}

TEST(LowerCaser, MapsEachCharacterAloneWithoutContextOrLocale) {
  TextAnalyzer analyzer = TextAnalyzer::builder(WhitespaceTokenizer()).filter(LowerCaser()).build();
  struct Case {
    std::string text;
    std::string lowered;
  };
  const Case cases[] = {
      {"\u0130", "i\u0307"},                         // İ grows to i + combining dot above: 69 CC 87
      {"\u03A3\u0391\u03A3", "\u03C3\u03B1\u03C3"},  // a final capital sigma still lowers to σ
      {"ÀÉÎÕÜ", "àéîõü"},
      {"ǅ", "ǆ"},                    // a title-case digraph
      {"\U00010400", "\U00010428"},  // astral (Deseret)
      {"Straße", "straße"},
      {"東京Tower", "東京tower"},
      // ASCII of every length around the eight-byte steps, with the letters' neighbours.
      {"@AZ[`az{", "@az[`az{"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZ", "abcdefghijklmnopqrstuvwxyz"},
      {"MIXEDcaseWITHDIGITS0123456789", "mixedcasewithdigits0123456789"},
      {"ABCDEFGHIJKLMNOPÉ", "abcdefghijklmnopé"},  // non-ASCII after two ASCII words
  };
  for (const Case& c : cases) {
    const auto tokens = analyze(analyzer, c.text);
    ASSERT_EQ(tokens.size(), 1u) << c.text;
    EXPECT_EQ(tokens[0].text, c.lowered) << c.text;
    EXPECT_EQ(tokens[0].offset_from, 0u);
    EXPECT_EQ(tokens[0].offset_to, c.text.size()) << "offsets refer to the original text";
  }
  EXPECT_EQ(analyze(analyzer, "\u0130")[0].text, "\x69\xCC\x87");
}

TEST(LowerCaser, KeepsOffsetsAndPositionsAndRunsAfterTheLengthTest) {
  TextAnalyzer analyzer = default_analyzer();
  EXPECT_EQ(analyze(analyzer, "ABC Δx Def"),
            (std::vector<TokenView>{{"abc", 0, 0, 3}, {"δx", 1, 4, 7}, {"def", 2, 8, 11}}));
  // Twenty İ are 40 bytes (dropped), nineteen are 38 (kept) and lower to 57 bytes, past the limit.
  EXPECT_EQ(analyze(analyzer, repeat("\u0130", 20)), std::vector<TokenView>{});
  const auto kept = analyze(analyzer, repeat("\u0130", 19));
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].text, repeat("i\u0307", 19));
  EXPECT_EQ(kept[0].text.size(), 57u);
}

TEST(TextAnalyzerBuilder, AppliesFiltersInTheOrderTheyWereAdded) {
  // Ten İ: 20 bytes before lower-casing, 30 after. Under a limit of 25 the order decides.
  const std::string word = repeat("\u0130", 10);
  TextAnalyzer length_first = TextAnalyzer::builder(SimpleTokenizer())
                                  .filter(RemoveLongFilter::limit(25))
                                  .filter(LowerCaser())
                                  .build();
  TextAnalyzer lower_first = TextAnalyzer::builder(SimpleTokenizer())
                                 .filter(LowerCaser())
                                 .filter(RemoveLongFilter::limit(25))
                                 .build();
  EXPECT_EQ(analyze(length_first, word).size(), 1u);
  EXPECT_EQ(analyze(lower_first, word).size(), 0u);
}

TEST(Stemmer, EnglishStemsLowerCasedWordsAndKeepsTheirOffsets) {
  TextAnalyzer analyzer = *TokenizerManager::make_default().get("en_stem");
  EXPECT_EQ(analyze(analyzer, "Running"), (std::vector<TokenView>{{"run", 0, 0, 7}}));
  EXPECT_EQ(analyze(analyzer, "The ponies were JUMPING"),
            (std::vector<TokenView>{
                {"the", 0, 0, 3}, {"poni", 1, 4, 10}, {"were", 2, 11, 15}, {"jump", 3, 16, 23}}));
}

TEST(Stemmer, EveryLanguageOpensItsOwnAlgorithm) {
  struct Case {
    Language language;
    const char* name;
    const char* word;
    const char* stem;
  };
  // One inflected word per language, with the stem that language's algorithm gives.
  const Case cases[] = {
      {Language::kArabic, "arabic", "الكتاب", "كتاب"},
      {Language::kDanish, "danish", "hestene", "hest"},
      {Language::kDutch, "dutch", "boeken", "boek"},
      {Language::kEnglish, "english", "running", "run"},
      {Language::kFinnish, "finnish", "taloissa", "talo"},
      {Language::kFrench, "french", "continuellement", "continuel"},
      {Language::kGerman, "german", "häuser", "haus"},
      {Language::kGreek, "greek", "δρόμος", "δρομ"},
      {Language::kHungarian, "hungarian", "házakat", "ház"},
      {Language::kItalian, "italian", "gattini", "gattin"},
      {Language::kNorwegian, "norwegian", "hestene", "hest"},
      {Language::kPortuguese, "portuguese", "gatinhos", "gatinh"},
      {Language::kRomanian, "romanian", "frumoasele", "frumoas"},
      {Language::kRussian, "russian", "книги", "книг"},
      {Language::kSpanish, "spanish", "gatos", "gat"},
      {Language::kSwedish, "swedish", "hästarna", "häst"},
      {Language::kTamil, "tamil", "வீடுகள்", "வீடு"},
      {Language::kTurkish, "turkish", "kitaplar", "kitap"},
  };
  static_assert(std::size(cases) == kNumLanguages);
  for (std::size_t i = 0; i < kNumLanguages; ++i) {
    const Case& c = cases[i];
    ASSERT_EQ(static_cast<std::size_t>(c.language), i);
    EXPECT_STREQ(snowball_algorithm_name(c.language), c.name);
    TextAnalyzer analyzer =
        TextAnalyzer::builder(WhitespaceTokenizer()).filter(Stemmer(c.language)).build();
    const auto tokens = analyze(analyzer, c.word);
    ASSERT_EQ(tokens.size(), 1u) << c.name;
    EXPECT_EQ(tokens[0].text, c.stem) << c.name;
    // A clone opens its own stemmer and stems alike.
    TextAnalyzer clone = analyzer;
    EXPECT_EQ(analyze(clone, c.word), tokens) << c.name;
  }
}

// Optional: Debian's snowball-data ships the English vocabulary with expected stems. Every
// word must get, through "en_stem", the stem the library gives for it; the package's own
// expected stems come from another Snowball version, so differences are only counted.
TEST(Stemmer, EnglishVocabularyOfSnowballData) {
  std::ifstream vocabulary("/usr/share/snowball/data/english/voc.txt");
  std::ifstream expected_output("/usr/share/snowball/data/english/output.txt");
  if (!vocabulary || !expected_output) GTEST_SKIP() << "snowball-data is not installed";
  TextAnalyzer analyzer = *TokenizerManager::make_default().get("en_stem");
  sb_stemmer* reference = sb_stemmer_new("english", "UTF_8");
  ASSERT_NE(reference, nullptr);
  std::size_t words = 0, checked = 0, differ_from_package = 0, mismatches = 0;
  std::string word, packaged;
  while (std::getline(vocabulary, word) && std::getline(expected_output, packaged)) {
    ++words;
    const auto* stem = sb_stemmer_stem(reference, reinterpret_cast<const sb_symbol*>(word.data()),
                                       static_cast<int>(word.size()));
    const std::string library_stem(reinterpret_cast<const char*>(stem),
                                   sb_stemmer_length(reference));
    if (library_stem != packaged) ++differ_from_package;
    // Words with an apostrophe split into several tokens; they are no single-word check.
    if (word.empty() || word.find_first_not_of("abcdefghijklmnopqrstuvwxyz") != std::string::npos ||
        word.size() >= 40) {
      continue;
    }
    ++checked;
    const auto tokens = analyze(analyzer, word);
    if ((tokens.size() != 1 || tokens[0].text != library_stem) && ++mismatches <= 10) {
      ADD_FAILURE() << word << " gave " << testing::PrintToString(tokens) << ", expected "
                    << library_stem;
    }
  }
  sb_stemmer_delete(reference);
  EXPECT_EQ(mismatches, 0u);
  EXPECT_GT(checked, 29000u);
  std::printf(
      "snowball-data english: %zu words, %zu checked through en_stem; the package's expected "
      "output differs from this library's stem for %zu\n",
      words, checked, differ_from_package);
}

}  // namespace
}  // namespace quarnel
