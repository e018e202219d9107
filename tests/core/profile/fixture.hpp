// The saved record tabs under tests/fixtures/profile/.
#pragma once

#include <fstream>
#include <sstream>
#include <string>

namespace velk_test::profile {

inline std::string read_fixture(const char* name) {
  std::ifstream in(std::string(VELK_FIXTURES) + "/profile/" + name, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace velk_test::profile
