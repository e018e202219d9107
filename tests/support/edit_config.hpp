// Tests that need a setting other than the environment's: the state's
// configuration is shared and never changed by the program, so a test
// changes its own copy, which from then on is the state's.
#pragma once

#include <memory>

#include "src/context/app_state.hpp"
#include "src/context/config.hpp"

namespace velk::testing {

inline context::config::Config& edit_config(context::AppState& state) {
  auto copy = std::make_shared<context::config::Config>(*state.config);
  context::config::Config& edited = *copy;
  state.config = std::move(copy);
  return edited;
}

}  // namespace velk::testing
