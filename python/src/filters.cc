// Filter dict translation.
// Called with the interpreter lock held.
#include "python/src/filters.h"

#include <string>
#include <utility>
#include <vector>

#include "python/src/binding/errors.h"
#include "python/src/binding/extract.h"
#include "python/src/binding/ref.h"
#include "python/src/conversions.h"

namespace vorbix::py {

namespace {

// Nested filters recurse; deep nesting raises RecursionError instead of
// exhausting the C stack.
class FilterRecursionGuard {
 public:
  // A nonzero return means the depth limit was hit and RecursionError is already set, so the
  // holder only has to check entered() and return.
  FilterRecursionGuard() : entered_(Py_EnterRecursiveCall(" while translating a filter") == 0) {}
  ~FilterRecursionGuard() {
    // A refused entry was not counted, so leaving is skipped for it; an unmatched leave would
    // unbalance the interpreter's depth counter.
    if (entered_) Py_LeaveRecursiveCall();
  }
  bool entered() const { return entered_; }

 private:
  bool entered_;
};

// The value of `key` in `dict`, borrowed; nullptr when absent (an error of
// the lookup itself is left pending and reported through `failed`).
PyObject* lookup(PyObject* dict, const char* key, bool& failed) {
  Ref name = Ref::steal(PyUnicode_FromString(key));
  if (!name) {
    failed = true;
    return nullptr;
  }
  PyObject* value = PyDict_GetItemWithError(dict, name.get());
  // A null value means either a missing key or a lookup that raised, for instance in a key's
  // comparison; only the pending exception tells them apart.
  failed = value == nullptr && PyErr_Occurred() != nullptr;
  return value;
}

// Each element goes back through parse_filter, so lists nest to any depth the recursion guard
// allows. An empty list is accepted and gives no children. The first bad element ends the walk and
// the children built so far are dropped.
std::optional<std::vector<MetadataFilter>> parse_filter_list(PyObject* value, const char* op) {
  if (!PyList_Check(value))
    return raise_format(PyExc_ValueError, "{} must be an array of filters", op);
  std::vector<MetadataFilter> children;
  // The size is read again on every round and the element is held by its own reference, because
  // converting an element may run Python code that shrinks the list or replaces the entry.
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(value); ++i) {
    Ref element = Ref::borrow(PyList_GET_ITEM(value, i));
    // parse_filter looks up keys without checking its argument's type, so everything but a dict
    // has to be stopped here.
    if (!PyDict_Check(element.get())) {
      return raise_format(PyExc_ValueError, "Each {} element must be a dict", op);
    }
    auto child = parse_filter(element.get());
    if (!child) return std::nullopt;
    children.push_back(std::move(*child));
  }
  return children;
}

// One operator of a field's operator dict.
std::optional<MetadataFilter> parse_operator(const std::string& field, PyObject* op_key,
                                             PyObject* operand) {
  if (!PyUnicode_Check(op_key)) return raise_cast_error(op_key, "str");
  auto op = extract_str(op_key);
  if (!op) return std::nullopt;
  if (*op == "$eq" || *op == "$ne") {
    auto value = pyobject_to_json(operand);
    if (!value) return std::nullopt;
    return *op == "$eq" ? MetadataFilter::eq(field, std::move(*value))
                        : MetadataFilter::ne(field, std::move(*value));
  }
  // Range operators compare against a double, so the operand goes through extract_f64 and not
  // through the JSON conversion that equality uses.
  if (*op == "$gt" || *op == "$gte" || *op == "$lt" || *op == "$lte") {
    auto threshold = extract_f64(operand);
    if (!threshold) return std::nullopt;
    if (*op == "$gt") return MetadataFilter::gt(field, *threshold);
    if (*op == "$gte") return MetadataFilter::gte(field, *threshold);
    if (*op == "$lt") return MetadataFilter::lt(field, *threshold);
    return MetadataFilter::lte(field, *threshold);
  }
  // Only a real list is taken; a tuple or set raises the cast error. An empty list passes and
  // gives an In condition without values.
  if (*op == "$in") {
    if (!PyList_Check(operand)) return raise_cast_error(operand, "list");
    std::vector<util::Json> values;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(operand); ++i) {
      Ref element = Ref::borrow(PyList_GET_ITEM(operand, i));
      auto value = pyobject_to_json(element.get());
      if (!value) return std::nullopt;
      values.push_back(std::move(*value));
    }
    return MetadataFilter::in(field, std::move(values));
  }
  if (*op == "$contains") {
    if (!PyUnicode_Check(operand)) return raise_cast_error(operand, "str");
    auto substring = extract_str(operand);
    if (!substring) return std::nullopt;
    return MetadataFilter::contains(field, std::move(*substring));
  }
  // Logical keys end here too when they stand under a field: {"age": {"$not": {"$gt": 5}}} raises
  // for "$not".
  return raise_format(PyExc_ValueError, "Unknown filter operator: {}", *op);
}

// Appends the conditions of one field item to `conditions`.
bool parse_field(PyObject* key, PyObject* value, std::vector<MetadataFilter>& conditions) {
  if (!PyUnicode_Check(key)) {
    raise_cast_error(key, "str");
    return false;
  }
  auto field = extract_str(key);
  if (!field) return false;
  // A dict value is read as operators, never as a JSON object to compare with: {"a": {"b": 1}}
  // fails with the unknown operator "b". An empty dict adds no condition.
  if (!PyDict_Check(value)) {
    auto json = pyobject_to_json(value);
    if (!json) return false;
    conditions.push_back(MetadataFilter::eq(std::move(*field), std::move(*json)));
    return true;
  }
  Py_ssize_t pos = 0;
  PyObject *op_borrowed, *operand_borrowed;
  while (PyDict_Next(value, &pos, &op_borrowed, &operand_borrowed)) {
    // Operand conversions may run Python code that changes the dict.
    Ref op = Ref::borrow(op_borrowed), operand = Ref::borrow(operand_borrowed);
    // Every operator becomes its own condition in the caller's list, which keeps the And flat:
    // {"age": {"$gte": 18, "$lt": 65}} appends two conditions on "age".
    auto condition = parse_operator(*field, op.get(), operand.get());
    if (!condition) return false;
    conditions.push_back(std::move(*condition));
  }
  return true;
}

}  // namespace

std::optional<MetadataFilter> parse_filter(PyObject* filter) {
  FilterRecursionGuard recursion;
  if (!recursion.entered()) return std::nullopt;
  bool failed = false;
  // The first logical key found decides the result, and the other items of the dict are not read.
  if (PyObject* value = lookup(filter, "$and", failed)) {
    // The value is only borrowed from the dict; this reference keeps it alive should a conversion
    // below remove it from there.
    Ref hold = Ref::borrow(value);
    auto children = parse_filter_list(value, "$and");
    if (!children) return std::nullopt;
    return MetadataFilter::and_(std::move(*children));
  }
  // Without this test a failed lookup would pass for an absent key and the translation would go on
  // with an exception pending.
  if (failed) return std::nullopt;
  if (PyObject* value = lookup(filter, "$or", failed)) {
    Ref hold = Ref::borrow(value);
    auto children = parse_filter_list(value, "$or");
    if (!children) return std::nullopt;
    return MetadataFilter::or_(std::move(*children));
  }
  if (failed) return std::nullopt;
  if (PyObject* value = lookup(filter, "$not", failed)) {
    Ref hold = Ref::borrow(value);
    if (!PyDict_Check(value)) return raise(PyExc_ValueError, "$not must be a filter dict");
    auto child = parse_filter(value);
    if (!child) return std::nullopt;
    return MetadataFilter::not_(std::move(*child));
  }
  if (failed) return std::nullopt;

  std::vector<MetadataFilter> conditions;
  Py_ssize_t pos = 0;
  PyObject *key_borrowed, *value_borrowed;
  while (PyDict_Next(filter, &pos, &key_borrowed, &value_borrowed)) {
    Ref key = Ref::borrow(key_borrowed), value = Ref::borrow(value_borrowed);
    if (!parse_field(key.get(), value.get(), conditions)) return std::nullopt;
  }
  // {"a": 1} gives the bare equality, {"a": 1, "b": 2} an And of two, and {} an And without
  // children.
  if (conditions.size() == 1) return std::move(conditions.front());
  return MetadataFilter::and_(std::move(conditions));
}

}  // namespace vorbix::py
