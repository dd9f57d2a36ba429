// Scratch directories through mkdtemp; removal goes through the POSIX seam.
#include "src/util/temp_dir.h"

#include <stdlib.h>

#include <cstdlib>
#include <vector>

#include "src/util/error.h"
#include "src/util/fs.h"

namespace vorbix::util {

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  // An empty TMPDIR counts as unset, so the pattern cannot become "/vorbix-XXXXXX" in the root
  // directory.
  std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") +
                        "/vorbix-XXXXXX";
  // mkdtemp replaces the X's in place, so it needs a writable, null-terminated copy.
  std::vector<char> buf(pattern.begin(), pattern.end());
  buf.push_back('\0');
  VX_INVARIANT(::mkdtemp(buf.data()) != nullptr, "cannot create a temporary directory");
  path_ = buf.data();
}

// A failed removal is ignored and leaves the directory behind.
TempDir::~TempDir() { (void)default_file_system().remove_all(path_); }

std::string TempDir::file(const std::string& name) const { return join_path(path_, name); }

}  // namespace vorbix::util
