/*
 * Chooses the teaching-unit rows for a sheet and keeps them in the cache under campus and track. A
 * sheet with its own table has missing labels filled from the catalogue and its rows stored; a
 * sheet without one gets the rows stored earlier under the same key.
 */
#include "src/emargement/ue.hpp"

#include <algorithm>
#include <optional>

#include "core/ascii.hpp"
#include "core/emargement/ue.hpp"

namespace velk::emargement {

namespace asio = boost::asio;

namespace {

// Only a code with a digit is worth a catalogue read: the catalogue's codes
// all carry one.
bool needs_catalogue(const std::vector<SheetUe>& rows) {
  // One row with a missing label and a digit in its code is enough to ask for the catalogue.
  return std::any_of(rows.begin(), rows.end(), [](const SheetUe& row) {
    return row.label.empty() && std::any_of(row.code.begin(), row.code.end(), velk_core::ascii::is_digit);
  });
}

}  // namespace

std::string ue_key(std::string_view campus, std::string_view taf) {
  std::string key(kUePrefix);
  key += campus;
  key += ':';
  key += taf;
  return key;
}

asio::awaitable<std::pair<std::vector<SheetUe>, bool>> taf_ue(LookupServices search, ::velk::session::UserSession session,
                                                              modules::fpc::Lane lane, std::string campus, SheetHeader header) {
  const std::string key = ue_key(campus, header.taf);
  auto remembering = search.cache.get<std::vector<SheetUe>>(key);
  std::optional<std::vector<SheetUe>> remembered = co_await std::move(remembering);
  if (header.ue.empty()) {
    // An empty remembered list is treated like none, so the flag is true just when there are rows
    // to show.
    if (remembered && !remembered->empty()) co_return std::pair{std::move(*remembered), true};
    co_return std::pair{std::vector<SheetUe>{}, false};
  }

  std::vector<SheetUe> rows = header.ue;
  if (needs_catalogue(rows)) {
    auto reading = modules::fpc::fetch_full_catalog(session.auth, search.http, search.cache, search.config->addresses.pass_base,
                                           std::move(lane));
    auto catalogue = co_await std::move(reading);
    // Leaving before the `set` keeps rows with missing labels from replacing a list stored
    // earlier.
    if (!catalogue) co_return std::pair{std::move(rows), false};
    rows = velk_core::emargement::ue::fill_missing_labels(rows, *catalogue);
  }
  // Rows that needed no catalogue are stored too, with a new lifetime.
  auto storing = search.cache.set(key, rows, search.config->emargement_ue_ttl);
  co_await std::move(storing);
  co_return std::pair{std::move(rows), false};
}

}  // namespace velk::emargement
