#include "src/routes/emargement_pairing.hpp"

#include <optional>
#include <utility>

#include "core/emargement/lines.hpp"
#include "core/unicode.hpp"
#include "src/emargement/year.hpp"
#include "src/emargement/pairing.hpp"
#include "src/context/request_helpers.hpp"
#include "src/routes/bind.hpp"
#include "src/web/extract.hpp"

namespace velk::routes::emargement::pairing {

namespace asio = boost::asio;
namespace json = velk_core::json;
namespace core_pairing = velk_core::emargement::pairing;
namespace store = modules::emargement::pairing;

std::vector<TitlePairing> Answer::applied_to(const std::vector<TitlePairing>& own) const {
  const std::string_view clean = velk_core::unicode::trim(code);
  if (clean.empty() && !blank) return core_pairing::without_pairing(own, title);
  if (clean.empty()) return core_pairing::answered(own, title, "", false);
  return core_pairing::answered(own, title, clean, typed);
}

bool block_prints(const std::vector<SheetUe>& rows, std::string_view code) {
  const std::vector<TitlePairing> probe{TitlePairing{"x", std::string(code), false}};
  return !core_pairing::honoured(probe, rows).empty();
}

json::Object gap_object(const TitleGap& gap) {
  json::Object o = json::Object::object();
  o["answered"] = gap.answered;
  o["code"] = gap.code;
  o["key"] = gap.key;
  o["mine"] = gap.mine;
  o["shared"] = gap.shared;
  o["shared_typed"] = gap.shared_typed;
  o["slots"] = gap.slots;
  o["title"] = gap.title;
  o["typed"] = gap.typed;
  o["voters"] = gap.voters;
  return o;
}

std::string gaps_answer(const std::vector<TitleGap>& gaps) {
  json::Object list = json::Object::array();
  for (const TitleGap& g : gaps) list.push_back(gap_object(g));
  json::Object answer = json::Object::object();
  answer["ue_gaps"] = std::move(list);
  return json::dump(answer);
}

PairingServices PairingServices::of(const AppState&) {
  return PairingServices{&::velk::routes::emargement::blank_sheet, &::velk::routes::emargement::year_events};
}

asio::awaitable<web::Response> api_ue_pairing(AppState state, PairingServices services, web::Request request) {
  auto signing_in = signed_in(request.headers, state.sessions);
  auto session = co_await std::move(signing_in);
  if (!session) co_return std::move(session.error());
  const std::string user_id = session->user_id;

  // One answer for every body the page could not have sent: whatever the
  // reason, the student can only retry.
  auto body = web::extract::json_body<Answer>(request);
  if (!body) co_return web::text(400, std::string(kUnreadable));
  const Answer answer = std::move(*body);
  if (!core_pairing::title_key(answer.title)) co_return web::text(400, std::string(kNoTitle));

  auto finding = services.sheet(state, *session);
  SheetOrRefusal found = co_await std::move(finding);
  if (auto* refusal = std::get_if<web::Response>(&found)) co_return std::move(*refusal);
  const StudentSheet sheet = std::get<StudentSheet>(std::move(found));

  const std::string code(velk_core::unicode::trim(answer.code));
  if (!code.empty()) {
    if (answer.typed) {
      // The upper-cased form only validates; the code is kept as written.
      if (!core_pairing::ue_code(code)) co_return web::text(422, std::string(kBadShape));
    } else if (!block_prints(sheet.ue, code)) {
      co_return web::text(422, std::string(kNotOnSheet));
    }
  }

  auto counting = state.cache.incr_with_ttl(std::string(kWritesPrefix) + user_id, kWritesWindowSeconds);
  const std::uint64_t writes = co_await std::move(counting);
  if (writes > kWritesPerWindow) co_return web::text(429, std::string(kTooManyWrites));

  auto loading = store::load(state.cache, user_id);
  const std::vector<TitlePairing> own = co_await std::move(loading);
  std::vector<TitlePairing> updated = answer.applied_to(own);
  if (updated.size() > kMaxOwnAnswers) co_return web::text(409, std::string(kTooManyTitles));

  auto saving = store::save(state.cache, user_id, updated);
  co_await std::move(saving);

  // Only administrators share hand-typed codes: anyone else's typed answer
  // stays theirs, and their earlier vote for the title is withdrawn.
  const bool shares = !answer.typed || state.config.is_admin(user_id);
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
  co_return web::json_text(200, gaps_answer(gaps));
}

web::Handler bind_ue_pairing(const AppState& state) {
  return bind_services<PairingServices, &api_ue_pairing>(state);
}

}  // namespace velk::routes::emargement::pairing
