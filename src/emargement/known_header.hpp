// What the other features may know of the student's attendance sheet
// without searching for it: the header the last sheet lookup found.
#pragma once

#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/emargement/header.hpp"
#include "src/cache/cache.hpp"

namespace velk::emargement {

// The header of the student's sheet when the lookup stored under
// "emarg:header:{user_id}" found it; none for any other outcome, and for an
// absent or unreadable lookup. Never searches for the sheet.
boost::asio::awaitable<std::optional<velk_core::emargement::header::SheetHeader>> known_sheet_header(
    cache::Cache cache, std::string user_id);

}  // namespace velk::emargement
