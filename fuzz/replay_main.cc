// Replays the stored corpus and crashers of every fuzz target as ordinary tests: one test
// FuzzReplay.<t> per target feeds each file of fuzz/corpus/<t>/ and fuzz/crashers/<t>/ to the
// target's entry function. A missing or empty folder passes. Single-threaded.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "src/util/fs.h"

#define VORBIX_FUZZ_TARGET(name) \
  extern "C" int vorbix_fuzz_##name(const std::uint8_t* data, std::size_t size);
#include "fuzz_targets.inc"
#undef VORBIX_FUZZ_TARGET

namespace {

using Entry = int (*)(const std::uint8_t*, std::size_t);

struct Target {
  const char* name;
  Entry entry;
};

constexpr Target kTargets[] = {
#define VORBIX_FUZZ_TARGET(name) {#name, &vorbix_fuzz_##name},
#include "fuzz_targets.inc"
#undef VORBIX_FUZZ_TARGET
};

// Regular files of `dir` by name; none when it does not exist.
std::vector<std::string> inputs_in(const std::string& dir) {
  vorbix::util::FileSystem& fs = vorbix::util::default_file_system();
  std::vector<std::string> out;
  auto names = fs.list_dir(dir);
  if (!names) return out;
  for (const std::string& name : *names) {
    const std::string path = vorbix::util::join_path(dir, name);
    auto st = fs.stat(path);
    if (st && st->is_regular) out.push_back(path);
  }
  return out;
}

class ReplayTest : public testing::Test {
 public:
  explicit ReplayTest(Target target) : target_(target) {}

  void TestBody() override {
    const std::string root = VORBIX_FUZZ_DIR;
    std::size_t replayed = 0;
    for (const char* kind : {"corpus", "crashers"}) {
      const std::string dir = root + "/" + kind + "/" + target_.name;
      for (const std::string& path : inputs_in(dir)) {
        auto bytes = vorbix::util::default_file_system().read_file(path);
        ASSERT_TRUE(bytes.has_value()) << path << ": " << bytes.error().message();
        SCOPED_TRACE(path);
        // A target returns 0 for every input; anything else, a crash or a sanitizer report
        // fails here.
        EXPECT_EQ(target_.entry(bytes->data(), bytes->size()), 0);
        ++replayed;
      }
    }
    RecordProperty("inputs", static_cast<int>(replayed));
  }

 private:
  Target target_;
};

}  // namespace

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  for (const Target& target : kTargets) {
    testing::RegisterTest("FuzzReplay", target.name, nullptr, nullptr, __FILE__, __LINE__,
                          [target]() -> testing::Test* { return new ReplayTest(target); });
  }
  return RUN_ALL_TESTS();
}
