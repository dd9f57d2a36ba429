// HNSWError: the one error type of the vector index (graphs, segments, merges,
// segment files), a value with 13 variants whose display texts reach users.
// A plain value; safe to copy and pass between threads.
#pragma once

#include <fmt/format.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "src/util/coding.h"
#include "src/util/error.h"

namespace vorbix::hnsw {

// A failed parameter validation: its message becomes HNSWError's
// InvalidParams. Return it from validators so that VX_RETURN_IF_ERROR passes
// it on into functions that return HNSWError.
struct ParamsError {
  std::string message;
};

// The inner error of an Io or Serialization error, viewed in place; valid while
// the HNSWError it came from lives.
class ErrorSource {
 public:
  explicit ErrorSource(const util::IoError* io) : io_(io) {}
  explicit ErrorSource(const util::CodingError* coding) : coding_(coding) {}

  const util::IoError* io() const { return io_; }
  const util::CodingError* coding() const { return coding_; }
  std::string message() const;
  // The message with the operation and the path of an I/O error that has one.
  std::string describe() const;
  std::string debug() const;

 private:
  const util::IoError* io_ = nullptr;
  const util::CodingError* coding_ = nullptr;
};

class HNSWError {
 public:
  // The variants, in declaration order (the order is the variant number).
  struct DimensionMismatch {
    std::size_t expected = 0;
    std::size_t actual = 0;
  };
  struct VectorNotFound {
    uint32_t id = 0;
  };
  struct NodeNotFound {
    uint32_t id = 0;
  };
  struct InvalidLevel {
    std::size_t level = 0;
    std::size_t max_levels = 0;
  };
  struct EmptyIndex {};
  struct InvalidSearchParams {
    std::size_t k = 0;
    std::size_t ef = 0;
  };
  struct InvalidVector {};
  struct InvalidBatchSize {
    std::size_t size = 0;
  };
  struct Storage {
    std::string message;
  };
  struct Serialization {
    util::CodingError error;
  };
  struct Io {
    util::IoError error;
  };
  struct InvalidParams {
    std::string message;
  };
  struct Internal {
    std::string message;
  };

  using Variant = std::variant<DimensionMismatch, VectorNotFound, NodeNotFound, InvalidLevel,
                               EmptyIndex, InvalidSearchParams, InvalidVector, InvalidBatchSize,
                               Storage, Serialization, Io, InvalidParams, Internal>;

  template <typename T>
  static constexpr bool kIsVariant = []<typename... Ts>(std::variant<Ts...>*) {
    return (std::is_same_v<T, Ts> || ...);
  }(static_cast<Variant*>(nullptr));

  enum class Kind : uint8_t {
    kDimensionMismatch,
    kVectorNotFound,
    kNodeNotFound,
    kInvalidLevel,
    kEmptyIndex,
    kInvalidSearchParams,
    kInvalidVector,
    kInvalidBatchSize,
    kStorage,
    kSerialization,
    kIo,
    kInvalidParams,
    kInternal,
  };

  // From any variant: HNSWError e = HNSWError::VectorNotFound{7};
  template <typename T>
  requires kIsVariant<std::remove_cvref_t<T>> HNSWError(T&& variant)
      : value_(std::forward<T>(variant)) {}  // NOLINT: implicit by design

  // Conversions that let file and validation code pass their errors on.
  HNSWError(util::IoError error) : value_(Io{std::move(error)}) {}  // NOLINT
  HNSWError(util::CodingError error)                                // NOLINT
      : value_(Serialization{std::move(error)}) {}
  HNSWError(ParamsError error) : value_(InvalidParams{std::move(error.message)}) {}  // NOLINT

  // Storage and Internal with an owned copy of the message.
  static HNSWError storage(std::string_view message) { return Storage{std::string(message)}; }
  static HNSWError internal(std::string_view message) { return Internal{std::string(message)}; }
  static HNSWError invalid_params(std::string_view message) {
    return InvalidParams{std::string(message)};
  }

  Kind kind() const { return static_cast<Kind>(value_.index()); }
  const Variant& variant() const { return value_; }
  template <typename T>
  bool is() const {
    return std::holds_alternative<T>(value_);
  }
  template <typename T>
  const T* get_if() const {
    return std::get_if<T>(&value_);
  }

  // The display text, e.g. "Dimension mismatch: expected 128, got 3".
  std::string to_string() const;
  // The debug form: DimensionMismatch { expected: 3, actual: 4 }, VectorNotFound(7),
  // EmptyIndex, Storage("quoted \"text\""), Io(<the I/O error's debug form>).
  std::string debug() const;
  // The inner error of Io and Serialization; nullopt for every other variant.
  std::optional<ErrorSource> source() const;

 private:
  Variant value_;
};

}  // namespace vorbix::hnsw

template <>
struct fmt::formatter<vorbix::hnsw::HNSWError> : fmt::formatter<std::string_view> {
  template <typename FormatContext>
  auto format(const vorbix::hnsw::HNSWError& error, FormatContext& ctx) const {
    return fmt::formatter<std::string_view>::format(error.to_string(), ctx);
  }
};
