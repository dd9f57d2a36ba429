// Texts of the directory errors. Pure; thread-safe.
#include "quarnel/src/core/directory_error.h"

#include <fmt/format.h>

#include "quarnel/common/debug_text.h"
#include "src/util/overloaded.h"

namespace quarnel {

namespace {

using vorbix::util::Overloaded;

// The pointer must not be null. The display texts below use this as well as the debug ones, so the
// I/O error appears in its debug form in both.
std::string io_debug(const SharedIoError& error) { return error->debug(); }

}  // namespace

// Doubled braces are fmt's escape for literal ones. Version 0.25.1 with index format 7 gives
// "Version { major: 0, minor: 25, patch: 1, index_format_version: 7 }".
std::string Version::debug() const {
  return fmt::format("Version {{ major: {}, minor: {}, patch: {}, index_format_version: {} }}",
                     major, minor, patch, index_format_version);
}

// Serves both as the tail of OpenReadError's display text and, through debug(), as the field in
// its debug text, so a change of wording here shows up in both.
std::string Incompatibility::text() const {
  return std::visit(
      Overloaded{
          [](const IndexMismatch& m) {
            // The first argument alone describes the library; the other four come from the index,
            // because the advice is to move the library to the version that wrote the index. The
            // patch number is left out and the text says x in its place.
            return fmt::format(
                "Library version: {}, index version: {}. Change quarnel to a version compatible "
                "with index format {} (e.g. {}.{}.x) and rebuild your project.",
                m.library_version.index_format_version, m.index_version.index_format_version,
                m.index_version.index_format_version, m.index_version.major,
                m.index_version.minor);
          },
          [](const CompressionMismatch& m) {
            // The index's format is passed twice: once to state the mismatch and once as the
            // feature to switch to. Swapping the two formats would advise the reader to keep the
            // build they already have.
            return fmt::format(
                "Library was compiled with {} compression, index was compressed with {}. Change "
                "the feature flag to {} and rebuild the library",
                debug_str(m.library_compression_format), debug_str(m.index_compression_format),
                debug_str(m.index_compression_format));
          }},
      value_);
}

// The two lambdas for a missing directory and a non-directory put the stored path between the
// single quotes as it is.
std::string OpenDirectoryError::display() const {
  return std::visit(
      Overloaded{
          [](const DoesNotExist& e) {
            return fmt::format("Directory does not exist: '{}'.", e.path);
          },
          [](const NotADirectory& e) {
            return fmt::format("Path exists but is not a directory: '{}'.", e.path);
          },
          [](const IoError& e) {
            // Here the path goes through debug_path before it is placed between the single quotes,
            // unlike in the two cases above.
            return fmt::format("IoError '{}' while create directory in: '{}'.",
                               io_debug(e.io_error), debug_path(e.directory_path));
          }},
      value_);
}

// Each path goes through debug_path here, including those that display() prints raw.
std::string OpenDirectoryError::debug() const {
  return std::visit(
      Overloaded{
          [](const DoesNotExist& e) { return debug_tuple("DoesNotExist", {debug_path(e.path)}); },
          [](const NotADirectory& e) {
            return debug_tuple("NotADirectory", {debug_path(e.path)});
          },
          [](const IoError& e) {
            // Two fields of different meaning, so they are labelled with their member names; the
            // variants with one path use the positional form.
            return debug_struct("IoError", {{"io_error", io_debug(e.io_error)},
                                            {"directory_path", debug_path(e.directory_path)}});
          }},
      value_);
}

std::string OpenReadError::display() const {
  return std::visit(
      Overloaded{
          [](const FileDoesNotExist& e) {
            // The format has no quotes of its own around the path; its rendering is left to
            // debug_path.
            return fmt::format("Files does not exist: {}", debug_path(e.path));
          },
          [](const IoError& e) {
            // The I/O error comes first and the path second, the order of the struct's members.
            // The path is printed raw here and through debug_path in debug().
            return fmt::format(
                "IoError: '{}' happened while opening the following file for Read: {}.",
                io_debug(e.io_error), e.filepath);
          },
          [](const IncompatibleIndex& e) {
            // The explanation and the rebuild advice come whole from Incompatibility::text().
            return fmt::format("Index version unsupported: {}", e.incompatibility.text());
          }},
      value_);
}

std::string OpenReadError::debug() const {
  return std::visit(
      Overloaded{
          [](const FileDoesNotExist& e) {
            return debug_tuple("FileDoesNotExist", {debug_path(e.path)});
          },
          [](const IoError& e) {
            return debug_struct("IoError", {{"io_error", io_debug(e.io_error)},
                                            {"filepath", debug_path(e.filepath)}});
          },
          [](const IncompatibleIndex& e) {
            // Incompatibility::debug() returns the same sentences as text(), and they are not
            // quoted again, so the tuple holds plain prose.
            return debug_tuple("IncompatibleIndex", {e.incompatibility.debug()});
          }},
      value_);
}

// Both cases print the path raw between single quotes; debug() below uses debug_path for the same
// members.
std::string OpenWriteError::display() const {
  return std::visit(
      Overloaded{
          [](const FileAlreadyExists& e) {
            return fmt::format("File already exists: '{}'", e.path);
          },
          [](const IoError& e) {
            return fmt::format("IoError '{}' while opening file for write: '{}'.",
                               io_debug(e.io_error), e.filepath);
          }},
      value_);
}

std::string OpenWriteError::debug() const {
  return std::visit(
      Overloaded{
          [](const FileAlreadyExists& e) {
            return debug_tuple("FileAlreadyExists", {debug_path(e.path)});
          },
          [](const IoError& e) {
            return debug_struct("IoError", {{"io_error", io_debug(e.io_error)},
                                            {"filepath", debug_path(e.filepath)}});
          }},
      value_);
}

// DeleteError offers this text alone, so a message for a user has to be built from value() or from
// this.
std::string DeleteError::debug() const {
  return std::visit(
      Overloaded{
          [](const FileDoesNotExist& e) {
            return debug_tuple("FileDoesNotExist", {debug_path(e.path)});
          },
          [](const IoError& e) {
            return debug_struct("IoError", {{"io_error", io_debug(e.io_error)},
                                            {"filepath", debug_path(e.filepath)}});
          }},
      value_);
}

std::string LockError::debug() const {
  // The explicit std::string matters: std::visit requires one return type from all the lambdas,
  // and a bare literal would make this one return const char*.
  return std::visit(Overloaded{[](const LockBusy&) { return std::string("LockBusy"); },
                               [](const IoError& e) {
                                 // LockError::IoError carries no path, so the I/O error is the
                                 // single positional field.
                                 return debug_tuple("IoError", {io_debug(e.io_error)});
                               }},
                    value_);
}

}  // namespace quarnel
