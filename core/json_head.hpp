// Reading the head of a long JSON array: for a caller with a cap on the
// items it takes, so that a body of megabytes past the cap is never built.
#pragma once

#include <cstddef>
#include <string_view>

#include "core/json.hpp"

namespace velk_core::json {

// As `parse`, but a root array is read only up to its item `most + 1`:
// past that the text is neither read nor checked, and the array holds
// `most + 1` items, which tells the caller that its cap was passed.
Result<Value, Error> parse_array_head(std::string_view text, std::size_t most);

}  // namespace velk_core::json
