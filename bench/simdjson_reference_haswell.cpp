// simdjson's reading on its AVX2 kernel (bench/simdjson_reading.hpp),
// compiled for those instructions and without weak symbols, as the record
// reader's own (core/json_kernel_haswell.cpp says why).
#define SIMDJSON_BUILTIN_IMPLEMENTATION haswell
#include "bench/simdjson_reading.hpp"
