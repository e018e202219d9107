// The year in numbers is a pure rule of the core (core/stats.hpp); its names
// stay reachable here for the callers that still name them under the
// schedule.
#pragma once

#include "core/stats.hpp"

namespace velk::schedule::stats {

using velk_core::stats::build_stats_response;
using velk_core::stats::StatsResponse;
using velk_core::stats::to_json;

}  // namespace velk::schedule::stats
