/*
 * Answers two questions about a student's sheet: one coroutine narrows the cached lookup to the
 * sheet's header, the other obtains the own and shared title answers and merges them with the
 * sheet's units. The two share no state and can be called in either order.
 */
#include "src/emargement/known.hpp"

#include <utility>

#include "core/emargement/records.hpp"
#include "src/emargement/lookup.hpp"
#include "src/emargement/pairing.hpp"

namespace velk::emargement {

boost::asio::awaitable<std::optional<velk_core::emargement::header::SheetHeader>> known_sheet_header(
    cache::Cache cache, std::string user_id) {
  auto reading = cached_lookup(std::move(cache), std::move(user_id));
  const std::optional<velk_core::emargement::SheetLookup> lookup = co_await std::move(reading);
  if (!lookup || !lookup->sheet()) co_return std::nullopt;
  co_return lookup->sheet()->header;
}

boost::asio::awaitable<std::vector<velk_core::emargement::pairing::TitlePairing>> sheet_pairings(
    cache::Cache cache, std::string user_id, std::optional<velk_core::emargement::StudentSheet> sheet) {
  // Copied out before `sheet` is moved into the call below; without a sheet the merge gets an
  // empty unit list.
  const std::vector<velk_core::emargement::header::SheetUe> ues =
      sheet ? sheet->ue : std::vector<velk_core::emargement::header::SheetUe>{};
  auto answering = pairing::answers(std::move(cache), std::move(user_id), std::move(sheet));
  const auto answers = co_await std::move(answering);
  co_return velk_core::emargement::pairing::effective_pairings(answers.own, answers.shared, ues);
}

}  // namespace velk::emargement
