// The process-wide list of the engine's live threads by their full names (the system keeps only
// 15 bytes of a name). Every long-lived thread the engine starts names itself through an
// EngineThreadName for as long as its body runs; tests read the list. The list is allocated once
// and never freed, so that threads still running at process exit may use it. Thread-safe.
#pragma once

#include <string>
#include <vector>

namespace quarnel {

// Lists a full name until it goes away. Made by the spawning thread before the thread starts
// and moved into it, so that the list shows a thread from its spawn on, not from whenever the
// system gets round to running it.
class EngineThreadListing {
 public:
  explicit EngineThreadListing(std::string name);
  ~EngineThreadListing();
  EngineThreadListing(EngineThreadListing&& other) noexcept;
  EngineThreadListing& operator=(EngineThreadListing&&) = delete;
  EngineThreadListing(const EngineThreadListing&) = delete;

  const std::string& name() const { return name_; }

 private:
  std::string name_;
  bool listed_ = true;
};

// Names the calling thread (the system name is the first 15 bytes) and keeps its full name
// listed until the object goes away. Made at the top of a thread's body, on that thread.
class EngineThreadName {
 public:
  explicit EngineThreadName(std::string name)
      : EngineThreadName(EngineThreadListing(std::move(name))) {}
  // Takes over a listing its spawner made.
  explicit EngineThreadName(EngineThreadListing listing);
  EngineThreadName(const EngineThreadName&) = delete;
  EngineThreadName& operator=(const EngineThreadName&) = delete;

 private:
  EngineThreadListing listing_;
};

// The full names of the engine threads alive now, sorted (a name appears once per thread).
std::vector<std::string> live_engine_thread_names();

}  // namespace quarnel
