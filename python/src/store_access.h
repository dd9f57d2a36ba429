// The one road from a method of the Python interface to its store: reach the store's handle
// (refusing one inherited across fork), take the store lock in the method's mode with the
// interpreter lock kept or released, run one piece of store work, and raise a store error as
// its Python exception. Also the graph build that every vector search may owe first.
// Called with the interpreter lock held, which is held again on return. The work runs under the
// store lock and touches no Python object: arguments are converted before, results built after.
// A thread that waits for the store lock never keeps the interpreter lock while it waits (see
// StoreLockGuard).
#pragma once

#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include "python/src/binding/borrow.h"
#include "python/src/binding/gil.h"
#include "python/src/binding/store_lock.h"
#include "python/src/conversions.h"
#include "python/src/database.h"

namespace vorbix::py {

// Whether the work runs with the interpreter lock held or released.
enum class Gil { kHeld, kReleased };

struct StoreAccess {
  LockMode mode;
  Gil gil;
};

inline constexpr StoreAccess kRead{LockMode::kShared, Gil::kHeld};
inline constexpr StoreAccess kReadWithoutGil{LockMode::kShared, Gil::kReleased};
inline constexpr StoreAccess kWrite{LockMode::kExclusive, Gil::kHeld};
inline constexpr StoreAccess kWriteWithoutGil{LockMode::kExclusive, Gil::kReleased};

namespace detail {

// The store as the work sees it: read-only under the shared lock.
template <LockMode M>
using StoreView = std::conditional_t<M == LockMode::kShared, const VectorStore&, VectorStore&>;

// What with_store hands back for a result of type R: a StoreResult's value (std::monostate for
// void and for work that returns nothing), or R itself.
template <typename R>
struct Outcome {
  using Value = R;
  static constexpr bool kStoreResult = false;
};
template <>
struct Outcome<void> {
  using Value = std::monostate;
  static constexpr bool kStoreResult = false;
};
template <typename T>
struct Outcome<StoreResult<T>> {
  using Value = T;
  static constexpr bool kStoreResult = true;
};
template <>
struct Outcome<StoreResult<void>> {
  using Value = std::monostate;
  static constexpr bool kStoreResult = true;
};

template <StoreAccess A, typename Fn>
using WorkResult = std::invoke_result_t<Fn&, StoreView<A.mode>>;

template <typename R>
std::optional<typename Outcome<R>::Value> unwrap(R result) {
  using Value = typename Outcome<R>::Value;
  if constexpr (Outcome<R>::kStoreResult) {
    if (!result) {
      convert_error(result.error().message());
      return std::nullopt;
    }
    if constexpr (std::is_same_v<Value, std::monostate>) {
      return std::monostate{};
    } else {
      return std::optional<Value>(std::in_place, std::move(*result));
    }
  } else {
    // In place: a value that is itself an optional stays engaged here, whatever it holds.
    return std::optional<Value>(std::in_place, std::move(result));
  }
}

template <typename Store, typename Fn>
auto call_work(Fn& fn, Store store) {
  if constexpr (std::is_void_v<std::invoke_result_t<Fn&, Store>>) {
    fn(store);
    return std::monostate{};
  } else {
    return fn(store);
  }
}

}  // namespace detail

// Runs fn(store) on `handle` under its store lock, as `A` says; returns what fn returns. No
// reach check and no error conversion: for the walks that gather several stores' errors and for
// the repeated rounds inside one call, whose caller has reached the store already.
template <StoreAccess A, typename Fn>
auto run_locked(StoreHandle& handle, Fn&& fn) {
  using Store = detail::StoreView<A.mode>;
  if constexpr (A.gil == Gil::kReleased) {
    // Declared first: the store lock goes before the interpreter lock is taken back.
    GilRelease release;
    auto guard = StoreLockGuard::acquire_without_gil(handle.lock, A.mode);
    return detail::call_work<Store>(fn, handle.store);
  } else {
    auto guard = StoreLockGuard::acquire_with_gil(handle.lock, A.mode);
    return detail::call_work<Store>(fn, handle.store);
  }
}

// Reaches the store of `inner` and runs fn(store) as run_locked does. Returns fn's value (a
// StoreResult unwrapped), or nullopt with the exception set: RuntimeError for a store inherited
// across fork, or the store error through convert_error once the store lock is released.
template <StoreAccess A, typename Fn>
auto with_store(const SharedStore& inner, Fn&& fn)
    -> std::optional<typename detail::Outcome<detail::WorkResult<A, Fn>>::Value> {
  if (reach_store(inner) == nullptr) return std::nullopt;
  if constexpr (A.gil == Gil::kReleased) {
    // Our own share keeps the store alive while the interpreter lock is free.
    const SharedStore share = inner;
    return detail::unwrap(run_locked<A>(*share, fn));
  } else {
    return detail::unwrap(run_locked<A>(*inner, fn));
  }
}

// As with_store, for a caller that holds an exclusive borrow of its object (the ef_search
// setter) or must not keep its borrow across the wait (an iterator step): the borrow is given
// back while the thread waits for the lock and taken again once the lock is held. When another
// borrow got in meanwhile, RuntimeError "Already borrowed" is raised and fn does not run.
template <StoreAccess A, typename Fn>
  requires(A.gil == Gil::kHeld)
auto with_store(const SharedStore& inner, BorrowGuard& borrow, Fn&& fn)
    -> std::optional<typename detail::Outcome<detail::WorkResult<A, Fn>>::Value> {
  StoreHandle* handle = reach_store(inner);
  if (handle == nullptr) return std::nullopt;
  auto guard = StoreLockGuard::acquire_with_gil_borrowed(handle->lock, A.mode, borrow);
  if (!guard) return std::nullopt;
  auto result = detail::call_work<detail::StoreView<A.mode>>(fn, handle->store);
  guard->unlock();
  return detail::unwrap(std::move(result));
}

// How a search finds out whether the graph index is due before it builds it.
enum class IndexTest {
  kSharedFirst,      // tested under the shared lock; the exclusive lock only when it is due
  kExclusiveAtOnce,  // the exclusive lock at once (the batch searches)
};

// Builds the graph index when the store has none and enough records to want one, under the
// exclusive lock with the interpreter lock held (the build tests again: another thread may have
// built it meanwhile). False with the exception set when the store could not be reached or the
// build failed.
[[nodiscard]] bool ensure_index(const SharedStore& inner, IndexTest test);

}  // namespace vorbix::py
