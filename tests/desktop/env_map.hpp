// An environment for tests: a fixed map of variables, the process
// environment untouched.
#pragma once

#include <map>
#include <optional>
#include <string>

#include "src/context/config.hpp"

namespace velk::testing {

inline velk::context::config::EnvLookup env_of(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
    auto it = vars.find(std::string(name));
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

}  // namespace velk::testing
