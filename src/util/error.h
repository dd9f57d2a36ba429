// Error and result types shared by every layer: std::expected results, the
// I/O error, the invariant-violation exception and early-return macros.
// Plain values; safe to use from any thread.
#pragma once

#include <cerrno>
#include <expected>
#include <stdexcept>
#include <string>
#include <utility>

namespace vorbix::util {

// What went wrong, in terms a caller can act on. Corruption (bytes that do
// not decode) is never reported as Io (the OS refused), nor the reverse.
enum class ErrorKind {
  kInvalidArgument,
  kNotFound,
  kCorruption,
  kIo,
  kInternal,
};

const char* error_kind_name(ErrorKind kind);

// The error number of a path that names a FIFO, socket or device where a file is expected: no
// system error says that, and opening such a path could block or read a stream.
inline constexpr int kNotRegularFileErrno = -1;

// An operating-system failure: errno, the operation and the path it was
// about. `message()` is the OS error text alone (strerror), which is what
// user-visible messages embed; `describe()` adds operation and path.
class IoError {
 public:
  IoError() = default;
  IoError(int errno_value, std::string operation, std::string path = {})
      : errno_(errno_value), operation_(std::move(operation)), path_(std::move(path)) {}

  // An I/O error built from the current errno.
  static IoError from_errno(std::string operation, std::string path = {}) {
    return IoError(errno, std::move(operation), std::move(path));
  }

  int errno_value() const { return errno_; }
  const std::string& operation() const { return operation_; }
  const std::string& path() const { return path_; }

  // The operating system's error text, e.g. "No such file or directory".
  std::string message() const;
  // "open /x/y: No such file or directory" for diagnostics.
  std::string describe() const;
  // The project's debug form: IoError { errno: 2, op: "open", path: "/x", message: "..." }
  std::string debug() const;

 private:
  int errno_ = 0;
  std::string operation_;
  std::string path_;
};

// The operating system's text for an errno value. The one place that forms it.
std::string os_error_text(int errno_value);

// A generic error for layers without a domain error type of their own.
struct Error {
  ErrorKind kind = ErrorKind::kInternal;
  std::string message;

  static Error invalid_argument(std::string m) { return {ErrorKind::kInvalidArgument, std::move(m)}; }
  static Error not_found(std::string m) { return {ErrorKind::kNotFound, std::move(m)}; }
  static Error corruption(std::string m) { return {ErrorKind::kCorruption, std::move(m)}; }
  static Error internal(std::string m) { return {ErrorKind::kInternal, std::move(m)}; }
  static Error io(const IoError& e) { return {ErrorKind::kIo, e.message()}; }
};

template <typename T, typename E = Error>
using Result = std::expected<T, E>;

// A violated internal invariant. Thrown (never abort()) so that the current
// operation is abandoned, pool joins carry it to the caller and the module
// boundary raises it as an internal error.
class InvariantViolation : public std::logic_error {
 public:
  explicit InvariantViolation(const std::string& what) : std::logic_error(what) {}
};

[[noreturn]] void throw_invariant_violation(const char* condition, const char* file, int line,
                                            const std::string& detail);

}  // namespace vorbix::util

// Checks an internal invariant in every build; throws InvariantViolation.
#define VX_INVARIANT(cond, detail)                                                \
  do {                                                                            \
    if (!(cond)) [[unlikely]]                                                     \
      ::vorbix::util::throw_invariant_violation(#cond, __FILE__, __LINE__, detail); \
  } while (0)

// Early return of the error of an expected<void/T, E>; the error converts to
// the enclosing function's error type.
#define VX_RETURN_IF_ERROR(expr)                                 \
  do {                                                           \
    auto&& vx_status_ = (expr);                                  \
    if (!vx_status_) [[unlikely]]                                \
      return ::std::unexpected(std::move(vx_status_).error());   \
  } while (0)

#define VX_CONCAT_INNER(a, b) a##b
#define VX_CONCAT(a, b) VX_CONCAT_INNER(a, b)

// VX_ASSIGN_OR_RETURN(auto x, expr): binds the value or returns the error.
#define VX_ASSIGN_OR_RETURN(lhs, expr) \
  VX_ASSIGN_OR_RETURN_IMPL(VX_CONCAT(vx_result_, __LINE__), lhs, expr)
#define VX_ASSIGN_OR_RETURN_IMPL(tmp, lhs, expr)         \
  auto tmp = (expr);                                     \
  if (!tmp) [[unlikely]]                                 \
    return ::std::unexpected(std::move(tmp).error());    \
  lhs = std::move(*tmp)
