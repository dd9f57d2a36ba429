// FST error messages. Pure functions; thread-safe.
#include "quarnel/fst/error.h"

#include <fmt/format.h>

#include "quarnel/fst/types.h"

namespace quarnel::fst {

namespace raw {

// Makes error values that own copies of the refused keys, so they outlive the caller's buffers,
// and turns errors into text. The outer error delegates to whichever error it wraps.
Error Error::duplicate_key(std::span<const std::uint8_t> got) {
  return Error(Value(DuplicateKey{{got.begin(), got.end()}}));
}

// Both arguments are byte spans, so the compiler will not catch a swap: the previous key comes
// first here, although the message prints the refused key first.
Error Error::out_of_order(std::span<const std::uint8_t> previous,
                          std::span<const std::uint8_t> got) {
  return Error(Value(OutOfOrder{{previous.begin(), previous.end()}, {got.begin(), got.end()}}));
}

// The visitor has one overload for each alternative of the variant; a new alternative without one
// does not compile.
std::string Error::message() const {
  struct Visitor {
    std::string operator()(const Version& e) const {
      return fmt::format(
          "Error opening FST: expected API version {}, got API version {}.\n"
          "The data is either not an FST or was written in another version of the FST format.\n"
          "Read it with a matching version, or build the FST again with this one.",
          e.expected, e.got);
    }
    std::string operator()(const Format&) const {
      return "Error opening FST: An unknown error occurred. This usually means you're trying\n"
             "to read data that isn't actually an encoded FST.";
    }
    std::string operator()(const DuplicateKey& e) const {
      return fmt::format("Error inserting duplicate key: {}.", format_key(e.got));
    }
    std::string operator()(const OutOfOrder& e) const {
      return fmt::format(
          "Error inserting out-of-order key: {}. (Previous key was {}.) Keys must be\n"
          "inserted in lexicographic order.",
          format_key(e.got), format_key(e.previous));
    }
  };
  return std::visit(Visitor{}, value_);
}

}  // namespace raw

std::string Error::message() const {
  // The variant holds one of two error types, so when fst() is null, io() is not and can be
  // dereferenced unchecked.
  if (const raw::Error* e = fst()) return e->message();
  return io()->message();
}

std::string Error::debug() const {
  if (const raw::Error* e = fst()) return fmt::format("Fst({})", e->debug());
  return fmt::format("Io({})", io()->debug());
}

}  // namespace quarnel::fst
