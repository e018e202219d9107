// Number reading and writing shared by the parsers and the JSON writer.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velk_core::numbers {

// Whole numbers: an optional '+' or '-' (only '+' for the unsigned readers)
// then one or more ASCII digits, nothing else. Out-of-range values are
// refused.
std::optional<std::int64_t> parse_i64(std::string_view text);
std::optional<std::uint64_t> parse_u64(std::string_view text);
std::optional<std::int32_t> parse_i32(std::string_view text);
std::optional<std::uint32_t> parse_u32(std::string_view text);

// Decimal numbers: an optional sign, digits with an optional '.' fraction
// (at least one digit on either side), an optional exponent. No "inf", no
// "nan", no blanks. A value too large for a double is refused.
std::optional<double> parse_decimal(std::string_view text);

// Shortest text that reads back to the same value: decimal notation from 1e-5
// up to below 1e16 (a whole value keeps ".0": 12.0), exponent notation outside
// it (1e16, 1.5e-7). The caller handles non-finite values.
void append_shortest(std::string& out, double value);
void append_shortest(std::string& out, float value);
std::string shortest(double value);
std::string shortest(float value);

// a + b, held at the type's bounds instead of wrapping (expiry times, counters).
std::int64_t saturating_add(std::int64_t a, std::int64_t b);

}  // namespace velk_core::numbers
