// Fuzz target of ".managed.json" as every index open reads it: ManagedDirectory::wrap over a
// directory holding the file; a set that loaded is saved and wrapped again to the same set, a
// new name registered by open_write joins it, and the garbage collector, keeping every other
// name alive, leaves exactly those (and any it failed to delete) behind in the file. Input: the file, no mode byte (it carries
// no footer). Single-threaded.
#include <cstdint>
#include <string>
#include <unordered_set>

#include "fuzz/fuzz_support.h"
#include "quarnel/src/directory/managed_directory.h"
#include "quarnel/src/directory/ram_directory.h"

namespace {

using namespace quarnel;

std::unordered_set<std::string> rewrapped(const RamDirectory& inner) {
  auto managed = ManagedDirectory::wrap(inner.box_clone());
  VORBIX_FUZZ_CHECK(managed.has_value());
  return managed->managed_paths();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  RamDirectory inner = RamDirectory::create();
  VORBIX_FUZZ_CHECK(inner.atomic_write(kManagedFilepath, std::span(data, size)).has_value());
  auto managed = ManagedDirectory::wrap(inner.box_clone());
  if (!managed) return 0;
  std::unordered_set<std::string> paths = managed->managed_paths();

  // What was read (invalid UTF-8 already replaced) saves and reads back whole.
  RamDirectory copy = RamDirectory::create();
  VORBIX_FUZZ_CHECK(save_managed_paths(copy, paths).has_value());
  VORBIX_FUZZ_CHECK(rewrapped(copy) == paths);

  const std::string added = "fuzz-new.idx";
  auto writer = managed->open_write(added);
  if (writer) VORBIX_FUZZ_CHECK((*writer)->terminate().has_value());
  paths.insert(added);
  VORBIX_FUZZ_CHECK(rewrapped(inner) == paths);

  std::unordered_set<std::string> living;
  bool keep = false;
  for (const std::string& path : paths) {
    if (keep) living.insert(path);
    keep = !keep;
  }
  auto collected = managed->garbage_collect([&] { return living; });
  if (!collected) return 0;
  for (const std::string& path : collected->failed_to_delete_files) living.insert(path);
  VORBIX_FUZZ_CHECK(collected->deleted_files.size() + living.size() == paths.size());
  VORBIX_FUZZ_CHECK(managed->managed_paths() == living);
  if (!collected->deleted_files.empty()) VORBIX_FUZZ_CHECK(rewrapped(inner) == living);
  return 0;
}
