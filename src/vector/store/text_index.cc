// The installed text index factories (in memory and in a directory).
#include "src/vector/store/text_index.h"

#include <mutex>
#include <utility>

namespace vorbix {
namespace {

// A function-local static is built on its first call, with thread-safe initialisation, so a static
// initialiser in another source file can install a factory without depending on initialisation
// order.
std::mutex& factory_mutex() {
  static std::mutex mu;
  return mu;
}

TextIndex::Factory& installed_factory() {
  static TextIndex::Factory factory;  // guarded by factory_mutex()
  return factory;
}

TextIndex::DirectoryFactory& installed_directory_factory() {
  static TextIndex::DirectoryFactory factory;  // guarded by factory_mutex()
  return factory;
}

}  // namespace

TextQueueOutcome TextIndex::replace_documents(std::span<const TextDocument> documents) {
  TextQueueOutcome outcome;
  for (const TextDocument& document : documents) {
    delete_document(document.id);
    if (StoreResult<void> indexed = index_document(document.id, document.text); !indexed) {
      outcome.error = std::move(indexed).error();
      return outcome;
    }
    // Counted once the text is queued: if the third of five documents is refused, queued is 2 and
    // error belongs to documents[2].
    ++outcome.queued;
  }
  return outcome;
}

StoreResult<std::unique_ptr<TextIndex>> TextIndex::open_in_memory_with_config(
    const TextSearchConfig& config) {
  Factory factory;
  {
    std::lock_guard lock(factory_mutex());
    // Copied under the lock and called after its release, so a slow open does not hold up other
    // threads and a factory that itself calls one of the setters does not block on this
    // non-recursive mutex.
    factory = installed_factory();
  }
  if (!factory) return store_error("Text search is not available in this build");
  return factory(config);
}

TextIndex::Factory TextIndex::set_in_memory_factory(Factory factory) {
  std::lock_guard lock(factory_mutex());
  return std::exchange(installed_factory(), std::move(factory));
}

StoreResult<std::unique_ptr<TextIndex>> TextIndex::open_with_config(
    const std::string& dir, uint64_t writer_buffer_mb,
    const std::shared_ptr<util::FileSystem>& fs) {
  DirectoryFactory factory;
  {
    std::lock_guard lock(factory_mutex());
    factory = installed_directory_factory();
  }
  // An empty std::function tests false; calling it would throw std::bad_function_call instead of
  // returning an error.
  if (!factory) return store_error("Text search is not available in this build");
  return factory(dir, writer_buffer_mb, fs);
}

TextIndex::DirectoryFactory TextIndex::set_directory_factory(DirectoryFactory factory) {
  std::lock_guard lock(factory_mutex());
  return std::exchange(installed_directory_factory(), std::move(factory));
}

}  // namespace vorbix
