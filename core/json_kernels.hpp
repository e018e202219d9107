// The walk of `events::fill` built once for each of simdjson's kernels it
// may run on (core/json_walk.hpp, compiled by core/json_kernel_*.cpp).
#pragma once

#include <string_view>

#include "core/json.hpp"

// Whether the build has the AVX2 kernel (core/CMakeLists.txt says when).
#ifndef VELK_JSON_HASWELL_KERNEL
#define VELK_JSON_HASWELL_KERNEL 0
#endif

namespace velk_core::json::events {

// The slots the walk fills without asking a value its type first, told by
// their sinks' addresses, taken in core/json_events.cpp: in the AVX2
// kernel's file, built without weak symbols, `&sink_of<T>` would be the
// address of a copy of its own, which no slot holds.
struct Shortcuts {
  const Sink* text;
  const Sink* texts;
  const Sink* int32;
  const Sink* int64;
  const Sink* long64;
};
extern const Shortcuts kShortcuts;

// The whole text as one value, and nothing after it; false for anything
// the document path must judge. The text holds no NUL byte.
namespace fallback {
bool fill_text(std::string_view text, Slot root);
}
namespace haswell {
bool fill_text(std::string_view text, Slot root);
}

}  // namespace velk_core::json::events
