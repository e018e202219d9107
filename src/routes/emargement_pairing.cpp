#include "src/routes/emargement_pairing.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "core/emargement/gaps.hpp"
#include "core/emargement/lines.hpp"
#include "core/unicode.hpp"
#include "src/emargement/year.hpp"
#include "src/emargement/pairing.hpp"
#include "src/emargement/ue_pairing.hpp"
#include "src/context/request_helpers.hpp"
#include "src/routes/signed_query.hpp"
#include "src/web/extract.hpp"

namespace velk::routes::emargement_pairing {

namespace asio = boost::asio;
namespace core_pairing = velk_core::emargement::pairing;
namespace store = velk::emargement::pairing;
namespace ue_pairing = ::velk::emargement::ue_pairing;
using ue_pairing::Answer;
using velk_core::emargement::pairing::TitleGap;

PairingServices PairingServices::of(const context::AppState&) {
  return PairingServices{&::velk::emargement::blank_sheet, &::velk::emargement::year_events};
}

asio::awaitable<web::Response> api_ue_pairing(context::AppState state, PairingServices services, web::Request request) {
  auto signing_in = context::signed_in_then_body(request, state.sessions);
  auto session = co_await std::move(signing_in);
  if (!session) co_return std::move(session.error());
  const std::string user_id = session->user_id;

  // One answer for every body the page could not have sent: whatever the
  // reason, the student can only retry.
  auto body = web::extract::json_body<Answer>(request);
  if (!body) co_return web::text(400, std::string(ue_pairing::kUnreadable));
  const Answer answer = std::move(*body);
  if (!core_pairing::title_key(answer.title)) co_return web::text(400, std::string(ue_pairing::kNoTitle));

  auto finding = services.sheet(state, *session);
  SheetOrRefusal found = co_await std::move(finding);
  if (auto* refusal = std::get_if<web::Response>(&found)) co_return std::move(*refusal);
  const StudentSheet sheet = std::get<StudentSheet>(std::move(found));

  const std::string code(velk_core::unicode::trim(answer.code));
  if (!code.empty()) {
    if (answer.typed) {
      // The upper-cased form only validates; the code is kept as written.
      if (!core_pairing::ue_code(code)) co_return web::text(422, std::string(ue_pairing::kBadShape));
    } else if (!ue_pairing::block_prints(sheet.ue, code)) {
      co_return web::text(422, std::string(ue_pairing::kNotOnSheet));
    }
  }

  auto counting =
      state.cache.incr_with_ttl(std::string(ue_pairing::kWritesPrefix) + user_id, ue_pairing::kWritesWindowSeconds);
  const std::uint64_t writes = co_await std::move(counting);
  if (writes > ue_pairing::kWritesPerWindow) co_return web::text(429, std::string(ue_pairing::kTooManyWrites));

  auto loading = store::load(state.cache, user_id);
  const std::vector<TitlePairing> own = co_await std::move(loading);
  std::vector<TitlePairing> updated = answer.applied_to(own);
  if (updated.size() > ue_pairing::kMaxOwnAnswers) co_return web::text(409, std::string(ue_pairing::kTooManyTitles));

  auto saving = store::save(state.cache, user_id, updated);
  co_await std::move(saving);

  // Only administrators share hand-typed codes: anyone else's typed answer
  // stays theirs, and their earlier vote for the title is withdrawn.
  const bool shares = !answer.typed || state.config->is_admin(user_id);
  const std::optional<store::Scope> scope = store::Scope::of(sheet);
  auto voting = store::cast_vote(state.cache, scope, answer.title, user_id, shares ? code : std::string(),
                                 shares && answer.typed);
  co_await std::move(voting);

  auto listing = services.year_events(state, *session);
  const std::vector<AgendaEvent> events = co_await std::move(listing);
  auto reading = store::shared(state.cache, scope);
  const std::vector<store::SharedAnswer> cohort = co_await std::move(reading);

  const std::optional<std::string> first_week = velk_core::emargement::integration_week(events);
  const std::vector<TitleGap> gaps = core_pairing::title_gaps(events, sheet.ue, updated, cohort, first_week);
  co_return web::json_text(200, ue_pairing::gaps_answer(gaps));
}

}  // namespace velk::routes::emargement_pairing
