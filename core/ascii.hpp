// ASCII-only case rules, for protocol text (header names, schemes, hosts,
// attribute names) where Unicode case mapping would be wrong.
#pragma once

#include <string>
#include <string_view>

namespace velk_core::ascii {

std::string to_lower(std::string_view text);
bool iequals(std::string_view a, std::string_view b);

}  // namespace velk_core::ascii
