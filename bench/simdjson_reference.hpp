// simdjson's own on-demand reading of the records the JSON benchmarks read,
// as its documentation writes it, built for the processor it runs on as our
// record reader is: its front end compiled for the AVX2 kernel and for the
// fallback (bench/simdjson_reading.hpp), the one run chosen as simdjson
// chooses its own stage 1.
#pragma once

#include <string_view>
#include <vector>

#include "bench/records.hpp"
#include "core/models.hpp"

namespace velk::bench::simdjson_reference {

using Week = std::vector<velk_core::models::AgendaEvent>;

// The kernel the reading below runs on: "haswell" when simdjson chose its
// AVX2 kernel or a wider one on this processor, else "fallback".
std::string_view kernel();

// The record, or the week, from the text; false when it is not one.
bool entry(std::string_view text, Entry& out);
bool week(std::string_view text, Week& out);

// The same reading on one kernel.
namespace haswell {
bool entry(std::string_view text, Entry& out);
bool week(std::string_view text, Week& out);
}  // namespace haswell
namespace fallback {
bool entry(std::string_view text, Entry& out);
bool week(std::string_view text, Week& out);
}  // namespace fallback

}  // namespace velk::bench::simdjson_reference
