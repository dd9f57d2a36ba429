// FastFieldTextOptions answers and debug text. Pure; thread-safe.
#include "quarnel/src/schema/text_options.h"

#include "quarnel/common/debug_text.h"

namespace quarnel {

// Answers come from testing which alternative the variant holds. Naming a tokenizer implies
// enabled, so only the plain flag can say no, as it does in a default-constructed value.
bool FastFieldTextOptions::enabled() const {
  if (const auto* flag = std::get_if<IsEnabled>(&value_)) return flag->enabled;
  return true;
}

std::optional<std::string_view> FastFieldTextOptions::tokenizer_name() const {
  if (const auto* named = std::get_if<EnabledWithTokenizer>(&value_)) {
    // The view points into this object's own string, so it must not outlive the options or a
    // change to them.
    return std::string_view(named->with_tokenizer.name());
  }
  return std::nullopt;
}

std::string FastFieldTextOptions::debug() const {
  if (const auto* flag = std::get_if<IsEnabled>(&value_)) {
    return debug_tuple("IsEnabled", {flag->enabled ? "true" : "false"});
  }
  const auto& named = std::get<EnabledWithTokenizer>(value_);
  return debug_struct("EnabledWithTokenizer",
                      {{"with_tokenizer", debug_str(named.with_tokenizer.name())}});
}

}  // namespace quarnel
