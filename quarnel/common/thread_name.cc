// Thread names. Thread-safe.
#include "quarnel/common/thread_name.h"

#include <pthread.h>

namespace quarnel {

void set_current_thread_name(std::string_view name) {
  // pthread_setname_np refuses a longer name instead of cutting it, and a string_view need not end
  // in the null byte it wants.
  const std::string cut(name.substr(0, kThreadNameMaxBytes));
  (void)pthread_setname_np(pthread_self(), cut.c_str());
}

std::string current_thread_name() {
  char buffer[kThreadNameMaxBytes + 1] = {};
  if (pthread_getname_np(pthread_self(), buffer, sizeof(buffer)) != 0) return {};
  return buffer;
}

}  // namespace quarnel
