// Texts of the engine error. Pure; thread-safe.
#include "quarnel/src/core/quarnel_error.h"

#include <fmt/format.h>

#include "quarnel/common/debug_text.h"
#include "src/util/overloaded.h"

namespace quarnel {

namespace {

using vorbix::util::Overloaded;

}  // namespace

// Builds the texts of the engine error and adds file names to it. display() and debug() each visit
// value_ with one lambda per payload type, so a payload without a matching lambda does not
// compile. DataCorruption::debug() feeds both of them: display() puts it between quotes, debug()
// wraps it in the variant's name. naming_file() works earlier, on the payload itself, so the path
// it adds shows up in whichever text is asked for later. source() gives only the text of a nested
// cause.
std::string DataCorruption::debug() const {
  std::string out = "Data corruption";
  if (filepath) out += fmt::format(" (in file `{}`)", debug_path(*filepath));
  // The full stop is added whatever the comment ends with: "bad" gives ": bad." and a comment with
  // its own stop ends in two, which the tests expect.
  out += fmt::format(": {}.", comment);
  return out;
}

// Tries the two payloads that can take a path, one after the other; get_if() gives null for a
// payload of another type, so the rest fall through to the last return.
QuarnelError naming_file(QuarnelError error, const std::string& path) {
  if (const DataCorruption* corruption = error.get_if<DataCorruption>()) {
    // The first path stays, so a caller further out that names its own file does not hide where
    // the damage was found.
    if (corruption->filepath) return error;
    return DataCorruption(path, corruption->comment);
  }
  if (const QuarnelError::IoError* io = error.get_if<QuarnelError::IoError>()) {
    const io::Error& cause = *io->error;
    // A new error is built and the held one is only read. Kind and errno are carried over, so code
    // that branches on them sees no difference; the text alone grows.
    return io::Error(cause.kind(),
                     fmt::format("{} (in file `{}`)", cause.message(), debug_path(path)),
                     cause.os_errno());
  }
  return error;
}

// Text payloads go in raw here, while types with several cases of their own supply the text
// through their debug() or display().
std::string QuarnelError::display() const {
  return std::visit(
      Overloaded{
          [](const ::quarnel::AggregationError& e) { return e.display(); },
          [](const ::quarnel::OpenDirectoryError& e) {
            // The quotes hold the debug form, as in 'DoesNotExist("/no/such")'; the open error's
            // own sentence is what source() returns.
            return fmt::format("Failed to open the directory: '{}'", e.debug());
          },
          [](const ::quarnel::OpenReadError& e) {
            return fmt::format("Failed to open file for read: '{}'", e.debug());
          },
          [](const ::quarnel::OpenWriteError& e) {
            return fmt::format("Failed to open file for write: '{}'", e.debug());
          },
          [](const IndexAlreadyExists&) { return std::string("Index already exists"); },
          [](const LockFailure& e) {
            // A missing message still prints, as None, and "held" prints as Some("held").
            return fmt::format("Failed to acquire Lockfile: {}. {}", e.error.debug(),
                               debug_option_str(e.message));
          },
          [](const IoError& e) { return fmt::format("An IO error occurred: '{}'", e.error->message()); },
          [](const ::quarnel::DataCorruption& e) {
            return fmt::format("Data corrupted: '{}'", e.debug());
          },
          [](const Poisoned&) {
            return std::string("A thread holding the locked panicked and poisoned the lock");
          },
          [](const FieldNotFound& e) {
            // The name is not escaped: ti"tle keeps its bare quote here, while debug() passes it
            // through debug_str().
            return fmt::format("The field does not exist: '{}'", e.name);
          },
          [](const InvalidArgument& e) {
            return fmt::format("An invalid argument was passed: '{}'", e.text);
          },
          [](const ErrorInThread& e) {
            return fmt::format("An error occurred in a thread: '{}'", e.text);
          },
          [](const IndexBuilderMissingArgument& e) {
            // The payload holds a bare const char* and does not own it, so the text must outlive
            // the error, as a string literal does.
            return fmt::format(
                "Missing required index builder argument when open/create index: '{}'", e.name);
          },
          [](const SchemaError& e) { return fmt::format("Schema error: '{}'", e.text); },
          [](const SystemError& e) { return fmt::format("System error.'{}'", e.text); },
          [](const IncompatibleIndex& e) { return e.incompatibility.debug(); },
          [](const InternalError& e) { return fmt::format("Internal error: '{}'", e.text); },
          [](const ::quarnel::DeserializeError& e) {
            return fmt::format("Deserialize error: {}", e.display());
          }},
      value_);
}

// Payloads without data give their bare name, the others go through debug_tuple(). Strings pass
// through debug_str() first, which quotes and escapes them; nested errors are already in debug
// form and go in unquoted.
std::string QuarnelError::debug() const {
  return std::visit(
      Overloaded{
          [](const ::quarnel::AggregationError& e) {
            return debug_tuple("AggregationError", {e.debug()});
          },
          [](const ::quarnel::OpenDirectoryError& e) {
            return debug_tuple("OpenDirectoryError", {e.debug()});
          },
          [](const ::quarnel::OpenReadError& e) { return debug_tuple("OpenReadError", {e.debug()}); },
          [](const ::quarnel::OpenWriteError& e) {
            return debug_tuple("OpenWriteError", {e.debug()});
          },
          [](const IndexAlreadyExists&) { return std::string("IndexAlreadyExists"); },
          [](const LockFailure& e) {
            return debug_tuple("LockFailure", {e.error.debug(), debug_option_str(e.message)});
          },
          [](const IoError& e) { return debug_tuple("IoError", {e.error->debug()}); },
          [](const ::quarnel::DataCorruption& e) {
            return debug_tuple("DataCorruption", {e.debug()});
          },
          [](const Poisoned&) { return std::string("Poisoned"); },
          [](const FieldNotFound& e) { return debug_tuple("FieldNotFound", {debug_str(e.name)}); },
          [](const InvalidArgument& e) {
            return debug_tuple("InvalidArgument", {debug_str(e.text)});
          },
          [](const ErrorInThread& e) { return debug_tuple("ErrorInThread", {debug_str(e.text)}); },
          [](const IndexBuilderMissingArgument& e) {
            return debug_tuple("IndexBuilderMissingArgument", {debug_str(e.name)});
          },
          [](const SchemaError& e) { return debug_tuple("SchemaError", {debug_str(e.text)}); },
          [](const SystemError& e) { return debug_tuple("SystemError", {debug_str(e.text)}); },
          [](const IncompatibleIndex& e) {
            return debug_tuple("IncompatibleIndex", {e.incompatibility.debug()});
          },
          [](const InternalError& e) { return debug_tuple("InternalError", {debug_str(e.text)}); },
          [](const ::quarnel::DeserializeError& e) {
            return debug_tuple("DeserializeError", {e.debug()});
          }},
      value_);
}

std::optional<std::string> QuarnelError::source() const {
  if (const auto* e = get_if<::quarnel::OpenDirectoryError>()) return e->display();
  if (const auto* e = get_if<::quarnel::OpenReadError>()) return e->display();
  if (const auto* e = get_if<::quarnel::OpenWriteError>()) return e->display();
  if (const auto* e = get_if<::quarnel::AggregationError>()) {
    // An aggregation error is a variant of its own, so a second lookup is needed. A parse error
    // gives its debug form, such as OutOfBounds("9").
    if (const auto* parse = std::get_if<DateHistogramParseError>(&e->value())) {
      return parse->debug();
    }
  }
  return std::nullopt;
}

}  // namespace quarnel
