// Explanation: one node of a score explanation tree, a value with its description and, once
// added, child explanations and context lines. Header-only, since the BM25 core holds its idf
// explanation. Plain value (copies are deep); one owner at a time.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quarnel {

class Explanation {
 public:
  // A node with a fixed description, no details and no context.
  Explanation(std::string description, float value)
      : value_(value), description_(std::move(description)) {}
  // The same for a description built at run time.
  static Explanation new_with_string(std::string description, float value) {
    return Explanation(std::move(description), value);
  }

  void add_detail(Explanation child) {
    if (!details_) details_.emplace();
    details_->push_back(std::move(child));
  }
  void add_const(std::string description, float value) {
    add_detail(Explanation(std::move(description), value));
  }
  void add_context(std::string line) {
    if (!context_) context_.emplace();
    context_->push_back(std::move(line));
  }

  float value() const { return value_; }
  const std::string& description() const { return description_; }
  // Absent until the first child or line is added.
  const std::optional<std::vector<Explanation>>& details() const { return details_; }
  const std::optional<std::vector<std::string>>& context() const { return context_; }

 private:
  float value_;
  std::string description_;
  std::optional<std::vector<Explanation>> details_;
  std::optional<std::vector<std::string>> context_;
};

}  // namespace quarnel
