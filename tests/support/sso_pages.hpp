// The sign-on page files of the tests, and field lookups on form readings.
#pragma once

#include <fstream>
#include <sstream>
#include <string>

#include "src/auth/shib.hpp"

namespace velk::testing {

inline std::string sso_page(const std::string& name) {
  std::ifstream in(std::string(VELK_FIXTURES) + "/sso/" + name);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

inline std::string field_value(const auth::shib::Fields& fields, const std::string& name) {
  for (const auto& [k, v] : fields) {
    if (k == name) return v;
  }
  return "<absent>";
}

}  // namespace velk::testing
