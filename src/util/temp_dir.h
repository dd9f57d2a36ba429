// A scratch directory for tests and tools: created empty under $TMPDIR (or /tmp) and removed
// with everything in it when the object goes away. Not thread-safe; one owner.
#pragma once

#include <string>

namespace vorbix::util {

class TempDir {
 public:
  // Throws InvariantViolation when no directory can be created: callers are tests.
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // path() + "/" + name.
  std::string file(const std::string& name) const;

 private:
  std::string path_;
};

}  // namespace vorbix::util
