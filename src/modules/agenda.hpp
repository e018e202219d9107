// The classic-ASP agenda's two reads: the week page of one calendar (a
// student's "USR…" or a room's "RES…") and the detail answer of one event.
// Both send the student's intranet cookies themselves (the shared client
// keeps none) and end with the intranet's lost-session tests, so that a
// caller can revive the bridge once and read again.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/models.hpp"
#include "core/result.hpp"
#include "src/session/pass_session.hpp"
#include "src/http/client.hpp"
#include "src/context/models.hpp"

namespace velk::modules::agenda {

// A successful agenda page is never shorter: a shorter one is the intranet's
// empty shell for a session it no longer knows.
inline constexpr std::size_t kMinAgendaPageBytes = 10'000;

inline constexpr std::string_view kAgendaPath =
    "/Eplug/Agenda/Agenda.asp?IdApplication=190&TypeAcces=Utilisateur&groupe=31&token=";
inline constexpr std::string_view kDetailPath = "/Eplug/Agenda/Eve-Det.asp";

// POSTs the week page. `day` and `calendar` are sent as given, each only
// when present.
boost::asio::awaitable<velk_core::Result<std::string, context::models::ApiError>> fetch_agenda_html(
    http::Client client, std::string pass_base, session::AuthSession auth, std::string asp_token,
    std::optional<std::string> day, std::optional<std::string> calendar);

// A detail answer and whether it was the intranet's detail script at all.
// An answer that was not gives an empty detail, which callers must not
// keep: it is no statement about the event.
struct CheckedDetail {
  velk_core::models::EventDetail detail;
  bool recognised = false;
};

boost::asio::awaitable<velk_core::Result<CheckedDetail, context::models::ApiError>> fetch_event_detail_checked(
    http::Client client, std::string pass_base, session::AuthSession auth, std::string event_id, std::string day,
    std::string calendar);

}  // namespace velk::modules::agenda
