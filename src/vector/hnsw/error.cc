// HNSWError texts: display and debug forms. Pure; thread-safe.
#include "src/vector/hnsw/error.h"

#include <fmt/format.h>

#include "src/util/debug_text.h"

namespace vorbix::hnsw {
namespace {

// Turns an HNSWError into text and gives access to the error it wraps. Both text forms hand the
// stored variant to std::visit with a set of lambdas that Overloaded merges into one callable, so
// overload resolution picks the lambda by the held type and a variant without a matching lambda
// does not compile. Io and Serialization pass part of the work to their inner error, which
// source() also exposes through ErrorSource. Nothing here changes the error.
template <typename... Ts>
struct Overloaded : Ts... {
  using Ts::operator()...;
};

}  // namespace

// Each constructor sets one pointer and leaves the other null, so a null io_ means that coding_ is
// the one to read. The pointer given must not be null, since coding_ is dereferenced unchecked.
std::string ErrorSource::message() const { return io_ ? io_->message() : coding_->message(); }

std::string ErrorSource::describe() const {
  // Without a path, an I/O error gives its bare message, as a coding error does.
  if (io_ && !io_->path().empty()) return io_->describe();
  return message();
}

std::string ErrorSource::debug() const { return io_ ? io_->debug() : coding_->debug(); }

std::string HNSWError::to_string() const {
  return std::visit(
      Overloaded{
          [](const DimensionMismatch& e) {
            return fmt::format("Dimension mismatch: expected {}, got {}", e.expected, e.actual);
          },
          [](const VectorNotFound& e) { return fmt::format("Vector not found: id {}", e.id); },
          [](const NodeNotFound& e) { return fmt::format("Node not found: id {}", e.id); },
          [](const InvalidLevel& e) {
            return fmt::format("Invalid level: {} exceeds max_levels {}", e.level, e.max_levels);
          },
          [](const EmptyIndex&) { return std::string("Index is empty (no entry point)"); },
          [](const InvalidSearchParams& e) {
            // States both requirements whichever one was broken: k=0 with ef=100 fails only the
            // first.
            return fmt::format(
                "Invalid search parameters: k={}, ef={}. Requirements: k > 0, ef >= k", e.k, e.ef);
          },
          [](const InvalidVector&) {
            return std::string("Vector contains invalid values (NaN or Infinity)");
          },
          [](const InvalidBatchSize& e) {
            return fmt::format("Invalid batch size: {}. Must be > 0 and < max_elements", e.size);
          },
          [](const Storage& e) { return fmt::format("Storage error: {}", e.message); },
          [](const Serialization& e) {
            return fmt::format("Serialization error: {}", e.error.message());
          },
          [](const Io& e) { return fmt::format("IO error: {}", e.error.describe()); },
          [](const InvalidParams& e) { return fmt::format("Invalid parameters: {}", e.message); },
          [](const Internal& e) {
            return fmt::format("Internal error: {}. This is a bug, please report it.", e.message);
          },
      },
      value_);
}

std::string HNSWError::debug() const {
  return std::visit(
      Overloaded{
          [](const DimensionMismatch& e) {
            // Doubled braces are fmt's escape for literal ones, so {128, 3} prints as
            // DimensionMismatch { expected: 128, actual: 3 }.
            return fmt::format("DimensionMismatch {{ expected: {}, actual: {} }}", e.expected,
                               e.actual);
          },
          [](const VectorNotFound& e) { return fmt::format("VectorNotFound({})", e.id); },
          [](const NodeNotFound& e) { return fmt::format("NodeNotFound({})", e.id); },
          [](const InvalidLevel& e) {
            return fmt::format("InvalidLevel {{ level: {}, max_levels: {} }}", e.level,
                               e.max_levels);
          },
          [](const EmptyIndex&) { return std::string("EmptyIndex"); },
          [](const InvalidSearchParams& e) {
            return fmt::format("InvalidSearchParams {{ k: {}, ef: {} }}", e.k, e.ef);
          },
          [](const InvalidVector&) { return std::string("InvalidVector"); },
          [](const InvalidBatchSize& e) { return fmt::format("InvalidBatchSize({})", e.size); },
          [](const Storage& e) { return fmt::format("Storage({})", util::debug_quoted(e.message)); },
          [](const Serialization& e) { return fmt::format("Serialization({})", e.error.debug()); },
          [](const Io& e) { return fmt::format("Io({})", e.error.debug()); },
          [](const InvalidParams& e) {
            // Free text is quoted and escaped, so a quote or line break inside the message cannot
            // be taken for the end of the form.
            return fmt::format("InvalidParams({})", util::debug_quoted(e.message));
          },
          [](const Internal& e) { return fmt::format("Internal({})", util::debug_quoted(e.message)); },
      },
      value_);
}

std::optional<ErrorSource> HNSWError::source() const {
  // The pointer leads into value_ itself and nothing is copied, so assigning another variant to
  // this error also ends the view.
  if (const auto* io = std::get_if<Io>(&value_)) return ErrorSource(&io->error);
  if (const auto* ser = std::get_if<Serialization>(&value_)) return ErrorSource(&ser->error);
  return std::nullopt;
}

}  // namespace vorbix::hnsw
