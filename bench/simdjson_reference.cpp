// The kernel of simdjson's reading, chosen once as simdjson chose its own.
#include "bench/simdjson_reference.hpp"

#include <simdjson.h>

namespace velk::bench::simdjson_reference {

namespace {

// Decided at the first call and kept. "icelake" counts too, as its processors also run AVX2 code.
// Without the haswell reading in the build this is false, so kernel() names the branch that entry
// and week really take.
bool wide() {
  static const bool once = [] {
    const std::string_view active = simdjson::get_active_implementation()->name();
    return VELK_BENCH_HASWELL_READING && (active == "haswell" || active == "icelake");
  }();
  return once;
}

}  // namespace

std::string_view kernel() { return wide() ? "haswell" : "fallback"; }

bool entry(std::string_view text, Entry& out) {
#if VELK_BENCH_HASWELL_READING
  if (wide()) return haswell::entry(text, out);
#endif
  return fallback::entry(text, out);
}

bool week(std::string_view text, Week& out) {
#if VELK_BENCH_HASWELL_READING
  if (wide()) return haswell::week(text, out);
#endif
  return fallback::week(text, out);
}

}  // namespace velk::bench::simdjson_reference
