/*
 * Narrows the cached sheet lookup to its header; a lookup that is absent and one that holds no
 * sheet both end in none, so a caller cannot tell them apart.
 */
#include "src/emargement/known_header.hpp"

#include <utility>

#include "core/emargement/records.hpp"
#include "src/emargement/lookup.hpp"

namespace velk::emargement {

boost::asio::awaitable<std::optional<velk_core::emargement::header::SheetHeader>> known_sheet_header(
    cache::Cache cache, std::string user_id) {
  auto reading = cached_lookup(std::move(cache), std::move(user_id));
  const std::optional<velk_core::emargement::SheetLookup> lookup = co_await std::move(reading);
  if (!lookup || !lookup->sheet()) co_return std::nullopt;
  co_return lookup->sheet()->header;
}

}  // namespace velk::emargement
