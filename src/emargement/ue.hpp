// The teaching units of a sheet: its own table, completed from the course
// catalogue and remembered for its campus and track; or, for a sheet
// without a table, the list remembered for the same campus and track.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/emargement/header.hpp"
#include "src/emargement/lookup.hpp"
#include "src/modules/fpc.hpp"
#include "src/session/session.hpp"

namespace velk::emargement {

using velk_core::emargement::header::SheetHeader;
using velk_core::emargement::header::SheetUe;

inline constexpr std::string_view kUePrefix = "emarg:ue:";

// "emarg:ue:{campus}:{taf}", both texts as given.
std::string ue_key(std::string_view campus, std::string_view taf);

// The rows to print and whether they are the cohort's rather than the
// sheet's own. Never fails: a catalogue that cannot be read leaves the
// labels missing and nothing remembered.
boost::asio::awaitable<std::pair<std::vector<SheetUe>, bool>> taf_ue(LookupServices search,
                                                                     ::velk::session::UserSession session,
                                                                     modules::fpc::Lane lane, std::string campus,
                                                                     SheetHeader header);

}  // namespace velk::emargement
