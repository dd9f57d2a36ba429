// Test types of `_vorbix_binding_test`: BindingProbe (methods of every
// calling convention, a get/set and a get-only property, the four type
// slots, borrow and store-lock behaviour, with gates that order threads by
// what they hold) and its lazily created iterator.
// Every entry runs with the interpreter lock held unless it says otherwise.
#include <Python.h>

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "python/src/binding/binder.h"
#include "python/src/binding/gil.h"
#include "python/src/binding/methods.h"
#include "python/src/binding/module.h"
#include "python/src/binding/ref.h"
#include "python/src/binding/registry.h"
#include "python/src/binding/store_lock.h"
#include "src/util/error.h"

namespace vorbix::py::testing {
namespace {

// A gate that `park` waits at until `unpark` opens it, so that tests order
// threads by what they hold instead of by sleeping.
struct Gate {
  std::mutex mu;
  // Serves both directions: park() waits on it for `open`, wait_parked() for `parked`. Each change
  // that a thread may be waiting for is therefore announced with notify_all, since waking just one
  // thread could wake the wrong kind.
  std::condition_variable cv;
  bool parked = false;  // guarded by mu
  bool open = false;    // guarded by mu
};

// The C++ state behind each BindingProbe. `value` and `writes` are there to be used under the
// store lock, `items` backs the length, truth, membership and iteration slots, `gate` orders
// threads, and `held` lets a test build a reference cycle for the garbage collector.
struct Probe {
  static constexpr const char* kClassName = "BindingProbe";

  Probe(std::string n, std::shared_ptr<StoreRwLock> l)
      : name(std::move(n)), lock_ptr(std::move(l)) {}

  std::string name;
  std::uint64_t value = 0;
  std::uint64_t writes = 0;  // guarded by lock
  std::vector<std::string> items;
  // Probes may share a lock, as a database shares its store handle with its
  // iterators: a holder of the lock then need not borrow this object.
  std::shared_ptr<StoreRwLock> lock_ptr;
  // Bound to the object that `lock_ptr` owns. Members are initialised in the order of declaration,
  // so this line must stay after `lock_ptr`, and the constructor must not be given a null pointer.
  StoreRwLock& lock = *lock_ptr;
  // Kept behind a pointer because a mutex cannot be moved; as a direct member the gate would keep
  // Probe from being moved too.
  std::unique_ptr<Gate> gate = std::make_unique<Gate>();
  Ref held;

  // Reports the held object to the garbage collector. Py_VISIT skips a null pointer, returns at
  // once when the visitor gives a nonzero result, and needs the parameters to be called `visit`
  // and `arg`.
  int traverse(visitproc visit, void* arg) {
    Py_VISIT(held.get());
    return 0;
  }
  // Drops the held reference, which is what breaks a cycle that runs through this probe.
  void clear() { held = Ref(); }
};

// Walks its own copy of the items, so a set_items() on the probe during the iteration neither
// changes nor invalidates it.
struct ProbeIterator {
  static constexpr const char* kClassName = "BindingProbeIterator";
  std::vector<std::string> items;
  std::size_t index = 0;
};

// Marks an unset optional with a string and not with None, so that the two look different in the
// results.
PyObject* absent() { return PyUnicode_FromString("<absent>"); }

template <typename T>
PyObject* to_py(const std::optional<T>& v);
// Takes a reference for the result, so that this overload returns a new one like the others. The
// callers rely on that: they give the result to "N" or to Ref::steal.
PyObject* to_py(PyObject* o) { return Ref::borrow(o).release(); }
PyObject* to_py(const std::string& s) {
  return PyUnicode_FromStringAndSize(s.data(), Py_ssize_t(s.size()));
}
PyObject* to_py(std::uint64_t v) { return PyLong_FromUnsignedLongLong(v); }
PyObject* to_py(std::uint32_t v) { return PyLong_FromUnsignedLong(v); }
PyObject* to_py(bool v) { return Ref::borrow(v ? Py_True : Py_False).release(); }
PyObject* to_py(double v) { return PyFloat_FromDouble(v); }
PyObject* to_py(float v) { return PyFloat_FromDouble(v); }
template <typename T>
PyObject* to_py(const std::vector<T>& v) {
  Ref list = Ref::steal(PyList_New(Py_ssize_t(v.size())));
  if (!list) return nullptr;
  for (std::size_t i = 0; i < v.size(); ++i) {
    // The overload is chosen by the element type. For a vector of vectors this is the same
    // template again, which gives a list of lists.
    PyObject* item = to_py(v[i]);
    if (item == nullptr) return nullptr;
    // PyList_SET_ITEM takes over the reference, so `item` is not wrapped in a Ref. When a later
    // item fails, freeing the list releases those already placed.
    PyList_SET_ITEM(list.get(), Py_ssize_t(i), item);
  }
  return list.release();
}
template <typename T>
PyObject* to_py(const std::optional<T>& v) {
  return v ? to_py(*v) : absent();
}

// --- Binding and conversion -------------------------------------------------

constexpr Signature<arg::Any, arg::Opt<arg::Str>, arg::Opt<arg::U64>, arg::Opt<arg::Bool>,
                    arg::Opt<arg::F32Seq>>
    kEcho{"echo",
          {required("a"), optional("b"), optional("c", "0"), keyword_only("d"), keyword_only("e")}};

PyObject* echo(Probe&, PyObject* a, std::optional<std::string> b, std::optional<std::uint64_t> c,
               std::optional<bool> d, std::optional<std::vector<float>> e) {
  // Each "N" hands a new reference over to the tuple. If one conversion returned null, the whole
  // result is null with that exception set.
  return Py_BuildValue("(NNNNN)", to_py(a), to_py(b), to_py(c), to_py(d), to_py(e));
}

// One keyword-only parameter per extractor; returns {name: converted}.
constexpr Signature<arg::Opt<arg::Str>, arg::Opt<arg::U64>, arg::Opt<arg::U32>, arg::Opt<arg::Bool>,
                    arg::Opt<arg::F64>, arg::Opt<arg::F32>, arg::Opt<arg::Dict>,
                    arg::Opt<arg::List>, arg::Opt<arg::StrSeq>, arg::Opt<arg::F32Seq>,
                    arg::Opt<arg::F32Seqs>>
    kKinds{"kinds",
           {keyword_only("str"), keyword_only("u64"), keyword_only("u32"), keyword_only("bool"),
            keyword_only("f64"), keyword_only("f32"), keyword_only("dict"), keyword_only("list"),
            keyword_only("str_seq"), keyword_only("f32_seq"), keyword_only("f32_seqs")}};

PyObject* kinds(Probe&, std::optional<std::string> s, std::optional<std::uint64_t> u64,
                std::optional<std::uint32_t> u32, std::optional<bool> b, std::optional<double> f64,
                std::optional<float> f32, std::optional<PyObject*> dict,
                std::optional<PyObject*> list, std::optional<std::vector<std::string>> str_seq,
                std::optional<std::vector<float>> f32_seq,
                std::optional<std::vector<std::vector<float>>> f32_seqs) {
  Ref out = Ref::steal(PyDict_New());
  if (!out) return nullptr;
  // An absent argument counts as success and leaves its key out of the dict. Its `value` is null
  // then, so there is no reference to drop. For a present one `v` owns the new object, and the
  // dict adds its own reference.
  auto put = [&](const char* key, bool present, PyObject* value) {
    if (!present) return true;
    Ref v = Ref::steal(value);
    return v && PyDict_SetItemString(out.get(), key, v.get()) == 0;
  };
  // The chain stops at the first failure, so no further conversion runs while an exception is
  // pending. A call with just u32=7 returns {"u32": 7}.
  bool ok = put("str", s.has_value(), s ? to_py(*s) : nullptr) &&
            put("u64", u64.has_value(), u64 ? to_py(*u64) : nullptr) &&
            put("u32", u32.has_value(), u32 ? to_py(*u32) : nullptr) &&
            put("bool", b.has_value(), b ? to_py(*b) : nullptr) &&
            put("f64", f64.has_value(), f64 ? to_py(*f64) : nullptr) &&
            put("f32", f32.has_value(), f32 ? to_py(*f32) : nullptr) &&
            put("dict", dict.has_value(), dict ? to_py(*dict) : nullptr) &&
            put("list", list.has_value(), list ? to_py(*list) : nullptr) &&
            put("str_seq", str_seq.has_value(), str_seq ? to_py(*str_seq) : nullptr) &&
            put("f32_seq", f32_seq.has_value(), f32_seq ? to_py(*f32_seq) : nullptr) &&
            put("f32_seqs", f32_seqs.has_value(), f32_seqs ? to_py(*f32_seqs) : nullptr);
  return ok ? out.release() : nullptr;
}

constexpr Signature<arg::Any, arg::Any, arg::Any> kExit{
    "__exit__", {required("_exc_type"), required("_exc_val"), required("_exc_tb")}};

// False tells Python not to suppress an exception raised inside the with block.
PyObject* exit_(Probe&, PyObject*, PyObject*, PyObject*) { Py_RETURN_FALSE; }

constexpr Signature<arg::StrSeq> kSetItems{"set_items", {required("items")}};

PyObject* set_items(Probe& p, std::vector<std::string> items) {
  p.items = std::move(items);
  Py_RETURN_NONE;
}

constexpr Signature<arg::Any> kHold{"hold", {required("obj")}};

PyObject* hold(Probe& p, PyObject* obj) {
  // Takes a reference of its own and gives up the one held before. A probe that is given itself
  // forms a cycle, which reference counting alone cannot free; traverse and clear are there for
  // that.
  p.held = Ref::borrow(obj);
  Py_RETURN_NONE;
}

// --- Borrows and the store lock ----------------------------------------------

constexpr Signature<arg::Bool> kPark{"park", {required("store_lock")}};

// A method that releases the interpreter lock and keeps its shared borrow
// until unpark(); with store_lock, it holds the store lock exclusively as the
// batch road does, and counts one write.
PyObject* park(Probe& p, bool store_lock) {
  // The order inside matters: the store lock is taken before `parked` is set, so a test that has
  // returned from wait_parked() knows that the lock is already held. Nothing in the lambda may
  // touch a Python object.
  without_gil([&] {
    // Declared before the gate's lock and so destroyed after it: the gate's mutex is released
    // first, the store lock last. It stays empty when store_lock is false.
    std::optional<StoreLockGuard> guard;
    if (store_lock) {
      guard.emplace(StoreLockGuard::acquire_without_gil(p.lock, LockMode::kExclusive));
    }
    std::unique_lock lock(p.gate->mu);
    p.gate->parked = true;
    p.gate->cv.notify_all();
    // The wait gives up the mutex while it sleeps, which lets wait_parked() and unpark() in. If
    // unpark() came first, `open` is already true and the wait ends at once.
    p.gate->cv.wait(lock, [&] { return p.gate->open; });
    // Both flags are reset while the mutex is held, so the gate can be used again and one unpark()
    // lets only one park() through.
    p.gate->parked = false;
    p.gate->open = false;
    // Counted only with the exclusive store lock, which `guard` still holds at this point.
    if (store_lock) ++p.writes;
  });
  Py_RETURN_NONE;
}

constexpr char kWaitParkedName[] = "wait_parked";

// Waits, without the interpreter lock, until a park() of this probe is parked.
PyObject* wait_parked(Probe& p) {
  // The thread that is to park needs the interpreter lock to get into park(), so waiting here with
  // that lock held would block both for ever.
  without_gil([&] {
    std::unique_lock lock(p.gate->mu);
    // The flag is set only while a park() is waiting. One that has already returned does not
    // count, and the wait then lasts until the next.
    p.gate->cv.wait(lock, [&] { return p.gate->parked; });
  });
  Py_RETURN_NONE;
}

constexpr char kUnparkName[] = "unpark";

PyObject* unpark(Probe& p) {
  // Taken with the interpreter lock held, which cannot deadlock: the other users of this mutex
  // release it while they wait, and before they take the interpreter lock back.
  std::lock_guard lock(p.gate->mu);
  p.gate->open = true;
  p.gate->cv.notify_all();
  Py_RETURN_NONE;
}

constexpr Signature<arg::U64, arg::U64> kAwaitWaiters{"await_lock_waiters",
                                                      {required("readers"), required("writers")}};

// Waits, without the interpreter lock, until at least that many threads are
// queued for the store lock in each mode.
PyObject* await_lock_waiters(Probe& p, std::uint64_t readers, std::uint64_t writers) {
  without_gil([&] {
    // Polls, yielding between readings, until one reading satisfies both counts. The counts are
    // minimums, so (0, 0) returns at once and more waiters than asked for are accepted.
    for (;;) {
      const StoreRwLock::Waiting now = p.lock.waiting();
      if (now.readers >= readers && now.writers >= writers) return;
      std::this_thread::yield();
    }
  });
  Py_RETURN_NONE;
}

constexpr char kLockWaitersName[] = "lock_waiters";

// (readers, writers) queued for the store lock now.
PyObject* lock_waiters(Probe& p) {
  const StoreRwLock::Waiting now = p.lock.waiting();
  // "K" reads an unsigned long long from the variable arguments, where nothing converts a type of
  // another width; hence the casts.
  return Py_BuildValue("(KK)", static_cast<unsigned long long>(now.readers),
                       static_cast<unsigned long long>(now.writers));
}

constexpr char kExclusiveName[] = "exclusive";

// An exclusive borrower that also takes the store lock exclusively.
PyObject* exclusive(Call<Probe>& call) {
  // Takes the Call and not just the probe, because this way of locking also needs the borrow the
  // method was entered with. An empty guard means that the lock was not taken and an exception is
  // set, so `writes` must not be touched.
  auto guard =
      StoreLockGuard::acquire_with_gil_borrowed(call.self.lock, LockMode::kExclusive, call.borrow);
  if (!guard) return nullptr;
  ++call.self.writes;
  Py_RETURN_NONE;
}

constexpr char kWriteWithGilName[] = "write_with_gil";

// The single-record road: the exclusive store lock taken through the guard
// while the interpreter lock is held.
PyObject* write_with_gil(Probe& p) {
  std::uint64_t writes;
  {
    auto guard = StoreLockGuard::acquire_with_gil(p.lock, LockMode::kExclusive);
    // Copied out under the lock, so that the inner block can end and release it before the Python
    // int is made from the copy.
    writes = ++p.writes;
  }
  return PyLong_FromUnsignedLongLong(writes);
}

constexpr char kFailLockedName[] = "fail_invariant_locked";

// A violated invariant while the interpreter lock is released and the store
// lock held: the guards unwind before the exception becomes SystemError.
PyObject* fail_invariant_locked(Probe& p) {
  {
    // Declared before the guard and so destroyed after it: the store lock is released first, then
    // the interpreter lock is taken back. The other way round, this thread would wait for the
    // interpreter lock while holding the store lock, and could block a thread that does the
    // opposite.
    GilRelease release;
    auto guard = StoreLockGuard::acquire_without_gil(p.lock, LockMode::kExclusive);
    // Compares with 18446744073709551615, the largest 64-bit count, which a counter that starts at
    // 0 and grows by one does not reach in a test, so the invariant fails.
    VX_INVARIANT(p.writes == std::uint64_t(-1), "probe invariant");
  }
  Py_RETURN_NONE;
}

constexpr char kThrowName[] = "throw_runtime_error";

// The return type is there only to fit the binder; control leaves through the exception.
PyObject* throw_runtime_error(Probe&) { throw std::runtime_error("plain C++ failure"); }

// --- Properties and slots -----------------------------------------------------

PyObject* get_value(Probe& p) {
  // The shared mode matches the exclusive one that set_value takes. The guard lives until the
  // result has been built.
  auto guard = StoreLockGuard::acquire_with_gil(p.lock, LockMode::kShared);
  return PyLong_FromUnsignedLongLong(p.value);
}

bool set_value(Call<Probe>& call, std::uint64_t value) {
  auto guard =
      StoreLockGuard::acquire_with_gil_borrowed(call.self.lock, LockMode::kExclusive, call.borrow);
  // False means that the setter failed with an exception set; `value` then keeps its old content.
  if (!guard) return false;
  call.self.value = value;
  return true;
}

PyObject* get_name(Probe& p) { return to_py(p.name); }

Py_ssize_t length(Probe& p) { return Py_ssize_t(p.items.size()); }
// Python asks this slot before the length slot when it needs a truth value. Both read `items`, so
// they agree: a probe without items has length 0 and is false.
int truth(Probe& p) { return p.items.empty() ? 0 : 1; }

constexpr char kIdParam[] = "id";
int contains(Probe& p, std::string id) {
  for (const auto& item : p.items) {
    if (item == id) return 1;
  }
  return 0;
}

PyObject* iterate(Probe& p) {
  // The iterator's type is built on first use and has to exist before make_instance can create an
  // object of it.
  if (ensure_type<ProbeIterator>() == nullptr) return nullptr;
  return make_instance<ProbeIterator>(ProbeIterator{p.items, 0});
}

// An iterator is its own iterable. It takes the Call because the Python object, and not the C++
// value, is returned, with a reference added for the caller.
PyObject* iterator_self(Call<ProbeIterator>& call) { return Ref::borrow(call.object).release(); }

PyObject* iterator_next(ProbeIterator& it) {
  // Null without an exception set is how a next slot reports the end, which Python turns into
  // StopIteration. The index is left alone, so an exhausted iterator stays exhausted.
  if (it.index >= it.items.size()) return nullptr;
  return to_py(it.items[it.index++]);
}

// Runs when the module is loaded. The string has to equal Probe::kClassName, since that name ties
// the group to the type. Of the methods only `exclusive` asks for an exclusive borrow.
const bool kProbeMethods = register_method_group({
    "BindingProbe",
    {
        method<kEcho, &echo>("Returns its arguments as converted."),
        method<kKinds, &kinds>("Converts each keyword argument with its extractor."),
        method<kExit, &exit_>("Context-manager exit."),
        method<kSetItems, &set_items>("Replaces the items."),
        method<kHold, &hold>("Keeps a reference to obj."),
        method<kPark, &park>("Waits without the GIL (holding the store lock) until unpark."),
        method_noargs<kWaitParkedName, &wait_parked>("Waits until a park() is parked."),
        method_noargs<kUnparkName, &unpark>("Lets the park() return."),
        method<kAwaitWaiters, &await_lock_waiters>("Waits until threads queue for the lock."),
        method_noargs<kLockWaitersName, &lock_waiters>("(readers, writers) queued for the lock."),
        method_noargs<kExclusiveName, &exclusive, Borrow::kExclusive>("Exclusive borrow and lock."),
        method_noargs<kWriteWithGilName, &write_with_gil>("One write with the GIL held."),
        method_noargs<kFailLockedName, &fail_invariant_locked>("Violates an invariant."),
        method_noargs<kThrowName, &throw_runtime_error>("Throws a C++ exception."),
    },
    {
        property<&get_value, arg::U64, &set_value>("value", "A settable number."),
        readonly_property<&get_name>("name", "The probe's name."),
    },
    {
        length_slot<&length>(),
        bool_slot<&truth>(),
        contains_slot<arg::Str, &contains, kIdParam>(),
        iter_slot<&iterate>(),
    },
});

// A second group of the same class: the builder gathers both.
constexpr char kWritesName[] = "writes";
PyObject* writes(Probe& p) {
  // Waits while another thread holds the lock exclusively, as park(True) does, so the count is
  // never read in the middle of a write.
  auto guard = StoreLockGuard::acquire_with_gil(p.lock, LockMode::kShared);
  return PyLong_FromUnsignedLongLong(p.writes);
}

const bool kProbeMoreMethods = register_method_group({
    "BindingProbe",
    {method_noargs<kWritesName, &writes>("Number of writes so far.")},
    {},
    {},
});

// The next slot borrows exclusively because each step moves `index`; returning the iterator itself
// changes nothing and needs no such borrow.
const bool kIteratorMethods = register_method_group({
    "BindingProbeIterator",
    {},
    {},
    {iter_slot<&iterator_self>(), iternext_slot<&iterator_next, Borrow::kExclusive>()},
});

// Two groups that both fill the length slot: building the type must fail.
struct Conflicting {
  static constexpr const char* kClassName = "ConflictingProbe";
};
Py_ssize_t conflicting_length(Conflicting&) { return 0; }
// Both registrations go through when the module is loaded. The clash shows only when
// make_conflicting_type asks for the type, so it does not keep the other types from being used.
const bool kConflictA =
    register_method_group({"ConflictingProbe", {}, {}, {length_slot<&conflicting_length>()}});
const bool kConflictB =
    register_method_group({"ConflictingProbe", {}, {}, {length_slot<&conflicting_length>()}});

// --- Module functions -----------------------------------------------------------

constexpr Signature<arg::Str, arg::Opt<arg::Object<Probe>>> kMakeProbe{
    "make_probe", {required("name"), optional("share_lock_with")}};

PyObject* make_probe(std::string name, std::optional<Instance<Probe>*> share_lock_with) {
  std::shared_ptr<StoreRwLock> lock;
  if (share_lock_with) {
    // Both probes then own the same lock through the shared pointer: it outlives whichever probe
    // goes first, and a thread parked on one makes writers of the other wait.
    lock = (*share_lock_with)->value().lock_ptr;
  } else {
    lock = std::make_shared<StoreRwLock>();
  }
  return make_instance<Probe>(std::move(name), std::move(lock));
}

constexpr Signature<> kMakeConflicting{"make_conflicting_type", {}};

PyObject* make_conflicting_type() {
  // Null, with an exception set, is the outcome the two clashing groups lead to. A type that did
  // get built would be returned with a reference of its own.
  PyTypeObject* type = ensure_type<Conflicting>();
  return type == nullptr ? nullptr : Ref::borrow(reinterpret_cast<PyObject*>(type)).release();
}

constexpr Signature<arg::Any, arg::Str, arg::Any> kAddAttribute{
    "add_module_attribute", {required("module"), required("name"), required("value")}};

PyObject* add_attribute(PyObject* module, std::string name, PyObject* value) {
  if (!add_module_attribute(module, name.c_str(), value)) return nullptr;
  Py_RETURN_NONE;
}

// These definitions need static lifetime, because their addresses are registered below and
// Python's function objects go on pointing to them.
PyMethodDef kMakeProbeDef = function<kMakeProbe, &make_probe>("A new BindingProbe.");
PyMethodDef kMakeConflictingDef =
    function<kMakeConflicting, &make_conflicting_type>("Builds a type whose groups conflict.");
PyMethodDef kAddAttributeDef =
    function<kAddAttribute, &add_attribute>("add_module_attribute on any module object.");

// Registered out of order on purpose: attributes follow `order`.
const bool kExportProbe = register_module_export(
    {"_vorbix_binding_test", 1, "BindingProbe", [](PyObject*) -> PyObject* {
       // Called when the export is created and not during static initialisation, so the type can
       // gather the groups registered by then. The string is the docstring of the type.
       PyTypeObject* type = ensure_type<Probe>("A probe of the binding layer.");
       return type == nullptr ? nullptr : Ref::borrow(reinterpret_cast<PyObject*>(type)).release();
     }});
// With these numbers the module gets make_probe (0), BindingProbe (1), make_conflicting_type (2)
// and add_module_attribute (3), although BindingProbe is registered first.
const bool kExportMakeProbe = register_module_function("_vorbix_binding_test", 0, &kMakeProbeDef);
const bool kExportConflicting =
    register_module_function("_vorbix_binding_test", 2, &kMakeConflictingDef);
const bool kExportAddAttribute =
    register_module_function("_vorbix_binding_test", 3, &kAddAttributeDef);

}  // namespace
}  // namespace vorbix::py::testing
