// Linked into every test program of the ASan tree only. A forked child cannot see its
// parent's threads, so what they held when it was forked (a merge's buffers, a loop's scratch)
// is reachable from no stack the child knows and looks leaked at its exit: the leak check runs
// in the program's own process, not in its forked children.
#if defined(__SANITIZE_ADDRESS__)
#include <unistd.h>

namespace {
const pid_t forked_child_leak_check_pid = ::getpid();
}  // namespace

// Exported: the sanitizer runtime, a shared library, looks it up in the program.
extern "C" __attribute__((visibility("default"), used)) int __lsan_is_turned_off() {
  return ::getpid() != forked_child_leak_check_pid;
}
#endif
