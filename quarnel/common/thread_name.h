// Names the calling thread. Linux keeps only the first 15 bytes of a name, so a longer name is
// cut there ("thread-quarnel-meta-file-watcher" shows as "thread-quarnel-"). Thread-safe.
#pragma once

#include <string>
#include <string_view>

namespace quarnel {

inline constexpr std::size_t kThreadNameMaxBytes = 15;

void set_current_thread_name(std::string_view name);
// The calling thread's name as the system keeps it.
std::string current_thread_name();

}  // namespace quarnel
