// Test helpers for the storage file family: the forwarding file system that calls a hook before
// every call (src/util/hook_fs.h), scratch families, small record tables and the bytes of a
// storage file built by hand. Test-only; not thread-safe.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "src/util/coding.h"
#include "src/util/crc32.h"
#include "src/util/fault_fs.h"
#include "src/util/fs.h"
#include "src/util/hook_fs.h"
#include "src/vorb/footer.h"
#include "src/vorb/header.h"
#include "src/vorb/manifest.h"
#include "src/vorb/record_source.h"

namespace vorbix::vorb::testing {

// The forwarding file system with a hook, shared with the text engine's crash tests.
using util::Hook;
using util::HookAction;
using util::HookFile;
using util::HookFileSystem;

// Ends the bytes of a records snapshot as the writer does: "VCRC" and the CRC-32 of the bytes.
inline void append_records_checksum(std::vector<std::uint8_t>& bytes) {
  const std::uint32_t crc = util::crc32(bytes);
  bytes.insert(bytes.end(), {'V', 'C', 'R', 'C'});
  util::write_u32(bytes, crc);
}

// Runs `body` in a forked child and returns its exit status (or -1 when it did not exit).
// The child must not use the worker pool or GoogleTest.
inline int run_in_child(const std::function<int()>& body) {
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(body());
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// A table of `n` records "r0".."r{n-1}" of dimension `dims`, with small metadata objects.
inline RecordTable sample_records(std::uint32_t n, std::uint32_t dims) {
  RecordTable t(dims);
  for (std::uint32_t i = 0; i < n; ++i) {
    std::vector<float> v(dims);
    for (std::uint32_t d = 0; d < dims; ++d) v[d] = static_cast<float>(i) + 0.25f * d;
    t.set("r" + std::to_string(i), std::move(v), util::Json{{"i", i}});
  }
  return t;
}

// A storage file laid out like a new one: the header, `sections`, then the manifest with its
// prefix and the footer.
inline std::vector<std::uint8_t> build_file(const VorbHeader& header, const VorbManifest& manifest,
                                            std::vector<std::uint8_t> sections = {}) {
  std::vector<std::uint8_t> out;
  const auto h = header.to_bytes();
  out.insert(out.end(), h.begin(), h.end());
  out.insert(out.end(), sections.begin(), sections.end());
  const std::uint64_t offset = out.size();
  const std::vector<std::uint8_t> m = manifest.encode();
  const auto prefix = ManifestHeader::make(m).to_bytes();
  out.insert(out.end(), prefix.begin(), prefix.end());
  out.insert(out.end(), m.begin(), m.end());
  const auto footer = VorbFooter::make(offset, out.size()).to_bytes();
  out.insert(out.end(), footer.begin(), footer.end());
  return out;
}

}  // namespace vorbix::vorb::testing
