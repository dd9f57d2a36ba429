// The process-wide list of the engine's live threads by their full names (the system keeps only
// 15 bytes of a name). Every long-lived thread the engine starts names itself through an
// EngineThreadName for as long as its body runs; tests read the list. The list is allocated once
// and never freed, so that threads still running at process exit may use it. Thread-safe.
#pragma once

#include <string>
#include <vector>

namespace quarnel {

// Names the calling thread (the system name is the first 15 bytes) and lists its full name
// until the object goes away. Made at the top of a thread's body, on that thread.
class EngineThreadName {
 public:
  explicit EngineThreadName(std::string name);
  ~EngineThreadName();
  EngineThreadName(const EngineThreadName&) = delete;
  EngineThreadName& operator=(const EngineThreadName&) = delete;

 private:
  std::string name_;
};

// The full names of the engine threads alive now, sorted (a name appears once per thread).
std::vector<std::string> live_engine_thread_names();

}  // namespace quarnel
