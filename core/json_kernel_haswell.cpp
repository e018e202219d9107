// The walk on simdjson's AVX2 kernel ("haswell"), compiled for those
// instructions whatever the build targets (core/CMakeLists.txt) and run
// only on a processor that has them (core/json_events.cpp).
//
// Everything else this file compiles (the standard library's templates,
// simdjson's inline functions) holds those instructions too: it is built
// without weak symbols, so that each such copy stays its own, and a call
// from any other file never lands in it. Only `haswell::fill_text` leaves
// the file (tests/layout/kernel_objects_test.cmake checks it).
#include "core/json_kernels.hpp"

#define SIMDJSON_BUILTIN_IMPLEMENTATION haswell
#include "core/json_walk.hpp"
