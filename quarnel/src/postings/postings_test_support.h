// Test support: a segment's terms, postings and positions files written into an in-memory
// directory and read back the way the segment reader opens them (a field's dictionary, its
// postings data after the token count, its positions), and field norm files. Single-threaded.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "quarnel/src/directory/composite_file.h"
#include "quarnel/src/directory/ram_directory.h"
#include "quarnel/src/fieldnorm/fieldnorm_reader.h"
#include "quarnel/src/fieldnorm/fieldnorms_serializer.h"
#include "quarnel/src/postings/postings_serializer.h"
#include "quarnel/src/postings/segment_postings.h"
#include "quarnel/src/termdict/fst_termdict/term_dictionary.h"

namespace quarnel::postings_test {

using Bytes = std::vector<std::uint8_t>;

inline std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// One field of a written segment.
struct FieldData {
  TermDictionary termdict = TermDictionary::empty();
  std::uint64_t total_num_tokens = 0;
  OwnedBytes postings;   // after the 8-byte token count
  OwnedBytes positions;  // the whole positions sub-file
  IndexRecordOption record_option = IndexRecordOption::kBasic;

  std::optional<TermInfo> term_info(std::span<const std::uint8_t> key) const {
    auto found = termdict.get(key);
    EXPECT_TRUE(found.has_value());
    return found ? *found : std::nullopt;
  }
  OwnedBytes postings_bytes(const TermInfo& info) const { return postings.read_bytes(info.postings_range); }
  OwnedBytes positions_bytes(const TermInfo& info) const {
    return positions.read_bytes(info.positions_range);
  }
  // What the inverted index reader does with a TermInfo.
  io::Result<SegmentPostings> open(const TermInfo& info, IndexRecordOption requested) const {
    const IndexRecordOption option = downgrade(record_option, requested);
    VX_ASSIGN_OR_RETURN(BlockSegmentPostings block,
                        BlockSegmentPostings::open(info.doc_freq, postings_bytes(info),
                                                   record_option, option));
    std::optional<PositionReader> positions_reader;
    if (has_positions(option)) {
      VX_ASSIGN_OR_RETURN(PositionReader reader, PositionReader::open(positions_bytes(info)));
      positions_reader.emplace(std::move(reader));
    }
    return SegmentPostings::from_block_postings(std::move(block), std::move(positions_reader));
  }
  SegmentPostings open_term(std::string_view key, IndexRecordOption requested) const {
    auto info = term_info(bytes_of(key));
    EXPECT_TRUE(info.has_value()) << key;
    auto postings = open(*info, requested);
    EXPECT_TRUE(postings.has_value()) << key;
    return std::move(*postings);
  }
};

class SegmentFiles {
 public:
  SegmentFiles() : directory_(RamDirectory::create()) {}

  InvertedIndexSerializer serializer(const Schema& schema) {
    return InvertedIndexSerializer::open(*directory_.open_write("s.term"),
                                         *directory_.open_write("s.idx"),
                                         *directory_.open_write("s.pos"), schema);
  }

  // Written norms for (field, one id per document), read back for `max_doc` documents.
  FieldNormReaders norms(const std::map<std::uint32_t, Bytes>& fields, std::uint32_t max_doc) {
    FieldNormsSerializer serializer = FieldNormsSerializer::from_write(*directory_.open_write("s.fieldnorm"));
    for (const auto& [field, ids] : fields) EXPECT_TRUE(serializer.serialize_field(Field(field), ids));
    EXPECT_TRUE(std::move(serializer).close());
    auto readers = FieldNormReaders::open(*directory_.open_read("s.fieldnorm"), max_doc);
    EXPECT_TRUE(readers.has_value());
    return std::move(*readers);
  }

  CompositeFile composite(const char* path) const {
    auto composite = CompositeFile::open(*directory_.open_read(path));
    EXPECT_TRUE(composite.has_value()) << path;
    return std::move(*composite);
  }

  // After the serializer was closed: the field's data, or none when the postings file has
  // no sub-file for it.
  std::optional<FieldData> field(Field field, IndexRecordOption record_option) const {
    auto postings = composite("s.idx").open_read(field.field_id());
    if (!postings) return std::nullopt;
    FieldData data;
    auto terms = composite("s.term").open_read(field.field_id());
    EXPECT_TRUE(terms.has_value());
    auto termdict = TermDictionary::open(*terms);
    EXPECT_TRUE(termdict.has_value());
    data.termdict = std::move(*termdict);
    OwnedBytes bytes = *postings->read_bytes();
    data.total_num_tokens = *bytes.read_u64();
    data.postings = bytes;
    auto positions = composite("s.pos").open_read(field.field_id());
    EXPECT_TRUE(positions.has_value());
    data.positions = *positions->read_bytes();
    data.record_option = record_option;
    return data;
  }

 private:
  RamDirectory directory_;
};

inline std::vector<DocId> all_docs(Postings& postings) {
  std::vector<DocId> docs;
  for (DocId d = postings.doc(); d != DOC_TERMINATED; d = postings.advance()) docs.push_back(d);
  return docs;
}

}  // namespace quarnel::postings_test
