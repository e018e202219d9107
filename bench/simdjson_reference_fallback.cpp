// simdjson's reading on its fallback kernel (bench/simdjson_reading.hpp).
#define SIMDJSON_BUILTIN_IMPLEMENTATION fallback
#include "bench/simdjson_reading.hpp"
