// The walk on simdjson's fallback kernel: plain instructions, which every
// processor of the architecture runs, whatever the build targets.
#include "core/json_kernels.hpp"

#define SIMDJSON_BUILTIN_IMPLEMENTATION fallback
#include "core/json_walk.hpp"
