// The engine's thread list: a multiset of names behind one mutex, leaked on purpose.
#include "quarnel/common/thread_registry.h"

#include <mutex>
#include <set>
#include <utility>

#include "quarnel/common/thread_name.h"

namespace quarnel {

namespace {

struct Registry {
  std::mutex mu;
  std::multiset<std::string> names;  // guarded by mu
};

// Never destroyed: threads that outlive main() may still leave the list.
Registry& registry() {
  static Registry* const instance = new Registry;
  return *instance;
}

}  // namespace

EngineThreadListing::EngineThreadListing(std::string name) : name_(std::move(name)) {
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  r.names.insert(name_);
}

EngineThreadListing::EngineThreadListing(EngineThreadListing&& other) noexcept
    : name_(std::move(other.name_)), listed_(std::exchange(other.listed_, false)) {}

EngineThreadListing::~EngineThreadListing() {
  if (!listed_) return;
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  if (auto it = r.names.find(name_); it != r.names.end()) r.names.erase(it);
}

EngineThreadName::EngineThreadName(EngineThreadListing listing) : listing_(std::move(listing)) {
  set_current_thread_name(listing_.name());
}

std::vector<std::string> live_engine_thread_names() {
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  return {r.names.begin(), r.names.end()};
}

}  // namespace quarnel
