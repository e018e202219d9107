#include "core/ascii.hpp"

namespace velk_core::ascii {

std::string to_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = detail::lower(c);
  return out;
}

}  // namespace velk_core::ascii
