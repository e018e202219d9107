// The choice of the kernel `events::fill` walks the text with: the one
// simdjson chooses for its own stage 1 on this processor (its active
// implementation, which SIMDJSON_FORCE_IMPLEMENTATION may name), the walk
// being built for the AVX2 kernel and for the fallback only
// (core/json_kernels.hpp).
#include "core/json_kernels.hpp"

#include <simdjson.h>

namespace velk_core::json::events {

const Shortcuts kShortcuts{&sink_of<std::string>, &sink_of<std::vector<std::string>>, &sink_of<int>, &sink_of<long>,
                           &sink_of<long long>};

namespace {

using FillText = bool (*)(std::string_view, Slot);

FillText walk_of(Kernel kernel) {
#if VELK_JSON_HASWELL_KERNEL
  if (kernel == Kernel::Haswell) return &haswell::fill_text;
#endif
  (void)kernel;
  return &fallback::fill_text;
}

// The AVX2 walk for the AVX2 kernel and the wider ones, which run it too
// (a processor with AVX-512 has AVX2); the fallback for any other.
Kernel chosen() {
  const std::string_view active = simdjson::get_active_implementation()->name();
  return VELK_JSON_HASWELL_KERNEL && (active == "haswell" || active == "icelake") ? Kernel::Haswell
                                                                                  : Kernel::Fallback;
}

}  // namespace

Kernel kernel() {
  static const Kernel once = chosen();
  return once;
}

bool runs(Kernel kernel) {
  if (kernel == Kernel::Fallback) return true;
  const simdjson::implementation* avx2 = simdjson::get_available_implementations()["haswell"];
  return VELK_JSON_HASWELL_KERNEL && avx2 != nullptr && avx2->supported_by_runtime_system();
}

namespace {

bool fill_with(std::string_view text, Slot root, Kernel kernel) {
  // A NUL byte is never valid JSON; the document path refuses it wherever
  // it is, with its own message.
  if (text.find('\0') != std::string_view::npos) return false;
  return walk_of(kernel)(text, root);
}

}  // namespace

// A kernel named that this processor does not run is not run: the fallback
// is.
bool fill_root(std::string_view text, Slot root, Kernel kernel) {
  return fill_with(text, root, runs(kernel) ? kernel : Kernel::Fallback);
}

bool fill_root(std::string_view text, Slot root) { return fill_with(text, root, kernel()); }

}  // namespace velk_core::json::events
