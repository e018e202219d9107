// What the other features learn from the student's attendance sheet: the
// header the last sheet lookup found (without searching for it), and the
// unit pairings that apply to the sheet.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/emargement/header.hpp"
#include "core/emargement/pairing.hpp"
#include "core/emargement/records.hpp"
#include "src/cache/cache.hpp"

namespace velk::emargement {

// The header of the student's sheet when the lookup stored under
// "emarg:header:{user_id}" found it; none for any other outcome, and for an
// absent or unreadable lookup. Never searches for the sheet.
boost::asio::awaitable<std::optional<velk_core::emargement::header::SheetHeader>> known_sheet_header(
    cache::Cache cache, std::string user_id);

// The student's own answers for uncoded titles, then the cohort's (scoped by
// `sheet` when one is given) where the student has none.
boost::asio::awaitable<std::vector<velk_core::emargement::pairing::TitlePairing>> sheet_pairings(
    cache::Cache cache, std::string user_id, std::optional<velk_core::emargement::StudentSheet> sheet);

}  // namespace velk::emargement
