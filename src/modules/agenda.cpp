/*
 * Reads the intranet's agenda pages over HTTP with the session's cookies and sorts each answer
 * into a usable result, a lost session or a service error. Both functions build a request, send it
 * through auth::pass_read::fetch and test the answer before handing it on, each in its own order
 * of tests. No state is kept between calls and nothing is retried here, so reviving a session is
 * left to the caller.
 */
#include "src/modules/agenda.hpp"

#include <utility>

#include "core/agenda.hpp"
#include "core/pass_session.hpp"
#include "src/support/log.hpp"
#include "src/auth/pass_read.hpp"

namespace velk::modules::agenda {

namespace {

constexpr std::string_view kAgendaLog = "velk::modules::agenda";

bool success(int status) { return status >= 200 && status <= 299; }

}  // namespace

boost::asio::awaitable<velk_core::Result<std::string, context::models::ApiError>> fetch_agenda_html(
    http::Client client, std::string pass_base, session::AuthSession auth, std::string asp_token,
    std::optional<std::string> day, std::optional<std::string> calendar) {
  http::Request request;
  request.method = "POST";
  // The path ends in "token=", so the token has to come last.
  request.url = pass_base + std::string(kAgendaPath) + asp_token;
  // An absent value leaves its field out of the form, which therefore has five to seven fields.
  if (day) request.form.emplace_back("NumDat", *day);
  if (calendar) request.form.emplace_back("NomCal", *calendar);
  request.form.emplace_back("TypVis", "Vis-Sem.xsl");
  request.form.emplace_back("DebHor", "07");
  request.form.emplace_back("FinHor", "20");
  request.form.emplace_back("ValGra", "60");
  request.form.emplace_back("NumLng", "1");
  request.headers.emplace_back("Cookie", auth.cookie_header_str());
  // The address carries the classic-ASP token: only its fixed part is logged.
  velk::support::log::info(kAgendaLog, "agenda: POST " + pass_base + std::string(kAgendaPath.substr(0, kAgendaPath.find('?'))),
                  {{"fields", std::to_string(request.form.size())}});

  // Decoded from the page's declared charset, so that what is parsed and
  // cached is UTF-8 text.
  auto send = auth::pass_read::fetch(std::move(client), std::move(request));
  auto answer = co_await std::move(send);
  if (!answer) co_return velk_core::err(context::models::ApiError(answer.error()));
  velk::support::log::debug(kAgendaLog, "Agenda response: " + std::to_string(answer->body.size()) + " chars");
  // Comes before the status test: a lost session answered with an error status must still be
  // reported as session_lost, which a caller can act on, and not as a service error. The answer's
  // address is tested along with its body.
  if (velk_core::pass_session::agenda_lost_session_for_sure(answer->body, answer->url)) {
    co_return velk_core::err(context::models::ApiError::session_lost());
  }
  if (!success(answer->status)) {
    co_return velk_core::err(context::models::ApiError::service("VAZU a répondu " + http::status_line(answer->status) +
                                                       " à l'agenda"));
  }
  // Catches what the marker test let through: a successful answer of 9999 bytes counts as a lost
  // session, one of 10000 is returned.
  if (answer->body.size() < kMinAgendaPageBytes) co_return velk_core::err(context::models::ApiError::session_lost());
  co_return std::move(answer->body);
}

boost::asio::awaitable<velk_core::Result<CheckedDetail, context::models::ApiError>> fetch_event_detail_checked(
    http::Client client, std::string pass_base, session::AuthSession auth, std::string event_id, std::string day,
    std::string calendar) {
  http::Request request;
  request.url = pass_base + std::string(kDetailPath) + "?NumEve=" + event_id + "&DatSrc=" + day + "&NomCal=" + calendar;
  request.headers.emplace_back("Cookie", auth.cookie_header_str());
  auto send = auth::pass_read::fetch(std::move(client), std::move(request));
  auto answer = co_await std::move(send);
  if (!answer) co_return velk_core::err(context::models::ApiError(answer.error()));
  // Unlike the agenda page, the status is judged before the markers.
  if (!success(answer->status)) {
    co_return velk_core::err(context::models::ApiError::service("Eve-Det answered " + http::status_line(answer->status) +
                                                       " for event " + event_id));
  }
  if (velk_core::pass_session::is_session_lost(answer->body)) co_return velk_core::err(context::models::ApiError::session_lost());
  // An answer that is not the detail script is still a success here; only the flag tells callers
  // so.
  auto [detail, recognised] = velk_core::agenda::parse_event_detail_checked(answer->body);
  co_return CheckedDetail{std::move(detail), recognised};
}

}  // namespace velk::modules::agenda
