// ColumnValues<T>: random access to the dense values of one column by value row, the read
// interface of every column value reader and view; Iterable<T>, a sequence that can be walked
// any number of times (each walk through a fresh iterator), which the value writers read.
// ColumnValues objects are immutable and shared between threads by reference count; an
// iterator belongs to one thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "src/util/error.h"

namespace quarnel::columnar {

// An inclusive value range [start, end]; empty when start > end.
template <typename T>
struct RangeInclusive {
  T start;
  T end;
};

// A half-open row range [start, end).
struct RowRange {
  std::uint32_t start = 0;
  std::uint32_t end = 0;

  std::uint32_t len() const { return end > start ? end - start : 0; }
  bool is_empty() const { return end <= start; }
  friend bool operator==(const RowRange&, const RowRange&) = default;
};

inline constexpr const char* kUnequalLengthsText = "assertion failed: indexes.len() == output.len()";

template <typename T>
class ColumnValues;

// Yields the values of rows 0 to num_vals - 1 in order.
template <typename T>
class ColumnValuesIter {
 public:
  explicit ColumnValuesIter(const ColumnValues<T>* values)
      : values_(values), end_(values->num_vals()) {}
  std::optional<T> next() {
    if (row_ >= end_) return std::nullopt;
    return values_->get_val(row_++);
  }

 private:
  const ColumnValues<T>* values_;
  std::uint32_t row_ = 0;
  std::uint32_t end_;
};

template <typename T>
class ColumnValues {
 public:
  virtual ~ColumnValues() = default;

  // `idx` < num_vals().
  virtual T get_val(std::uint32_t idx) const = 0;
  // output[i] = get_val(indexes[i]); unequal lengths throw InvariantViolation.
  virtual void get_vals(std::span<const std::uint32_t> indexes, std::span<T> output) const {
    VX_INVARIANT(indexes.size() == output.size(), kUnequalLengthsText);
    std::size_t i = 0;
    for (; i + 4 <= indexes.size(); i += 4) {
      output[i] = get_val(indexes[i]);
      output[i + 1] = get_val(indexes[i + 1]);
      output[i + 2] = get_val(indexes[i + 2]);
      output[i + 3] = get_val(indexes[i + 3]);
    }
    for (; i < indexes.size(); ++i) output[i] = get_val(indexes[i]);
  }
  // As get_vals; every value is present.
  virtual void get_vals_opt(std::span<const std::uint32_t> indexes,
                            std::span<std::optional<T>> output) const {
    VX_INVARIANT(indexes.size() == output.size(), kUnequalLengthsText);
    for (std::size_t i = 0; i < indexes.size(); ++i) output[i] = get_val(indexes[i]);
  }
  // output[i] = the value of row start + i.
  virtual void get_range(std::uint64_t start, std::span<T> output) const {
    for (std::size_t i = 0; i < output.size(); ++i) {
      output[i] = get_val(static_cast<std::uint32_t>(start + i));
    }
  }
  // Appends to `hits`, in increasing order, the rows of `rows` (its end lowered to num_vals())
  // whose value lies in `range`. Callers pass an empty list.
  virtual void get_row_ids_for_value_range(const RangeInclusive<T>& range, RowRange rows,
                                           std::vector<std::uint32_t>& hits) const {
    const std::uint32_t end = rows.end < num_vals() ? rows.end : num_vals();
    for (std::uint32_t row = rows.start; row < end; ++row) {
      const T value = get_val(row);
      if (range.start <= value && value <= range.end) hits.push_back(row);
    }
  }
  virtual T min_value() const = 0;
  virtual T max_value() const = 0;
  virtual std::uint32_t num_vals() const = 0;

  ColumnValuesIter<T> iter() const { return ColumnValuesIter<T>(this); }
};

template <typename T>
class ValueIterator {
 public:
  virtual ~ValueIterator() = default;
  virtual std::optional<T> next() = 0;
};

template <typename T>
class Iterable {
 public:
  virtual ~Iterable() = default;
  // A fresh iterator over the whole sequence, every time.
  virtual std::unique_ptr<ValueIterator<T>> boxed_iter() const = 0;
};

// A sequence in memory, borrowed: it must outlive the iterable and its iterators.
template <typename T>
class SpanIterable final : public Iterable<T> {
 public:
  explicit SpanIterable(std::span<const T> values) : values_(values) {}
  explicit SpanIterable(const std::vector<T>& values) : values_(values) {}

  std::unique_ptr<ValueIterator<T>> boxed_iter() const override {
    return std::make_unique<Iter>(values_);
  }

 private:
  class Iter final : public ValueIterator<T> {
   public:
    explicit Iter(std::span<const T> values) : values_(values) {}
    std::optional<T> next() override {
      if (next_ >= values_.size()) return std::nullopt;
      return values_[next_++];
    }

   private:
    std::span<const T> values_;
    std::size_t next_ = 0;
  };

  std::span<const T> values_;
};

// A sequence in memory, owned.
template <typename T>
class VecIterable final : public Iterable<T> {
 public:
  explicit VecIterable(std::vector<T> values) : values_(std::move(values)), view_(values_) {}

  std::unique_ptr<ValueIterator<T>> boxed_iter() const override { return view_.boxed_iter(); }
  const std::vector<T>& values() const { return values_; }

 private:
  std::vector<T> values_;
  SpanIterable<T> view_;
};

// The values of a shared ColumnValues in row order, walked any number of times.
template <typename T>
class ColumnValuesIterable final : public Iterable<T> {
 public:
  explicit ColumnValuesIterable(std::shared_ptr<const ColumnValues<T>> values)
      : values_(std::move(values)) {}

  std::unique_ptr<ValueIterator<T>> boxed_iter() const override {
    return std::make_unique<Iter>(values_.get());
  }

 private:
  class Iter final : public ValueIterator<T> {
   public:
    explicit Iter(const ColumnValues<T>* values) : iter_(values) {}
    std::optional<T> next() override { return iter_.next(); }

   private:
    ColumnValuesIter<T> iter_;
  };

  std::shared_ptr<const ColumnValues<T>> values_;
};

// Walks an iterable into a vector (tests and small sequences).
template <typename T>
std::vector<T> collect(const Iterable<T>& iterable) {
  std::vector<T> out;
  auto it = iterable.boxed_iter();
  while (auto value = it->next()) out.push_back(*value);
  return out;
}

}  // namespace quarnel::columnar
