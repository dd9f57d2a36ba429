// The engine's text of a float in messages: the shortest decimal digits that read back as the
// same f32, written positionally without an exponent (2 -> "2", 0.5 -> "0.5",
// 1e20 -> "100000000000000000000"). Pure; thread-safe.
#pragma once

#include <string>

namespace quarnel {

// NaN is "NaN", infinities "inf" and "-inf".
std::string float_text(float value);

}  // namespace quarnel
