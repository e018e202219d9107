// The student's own administrative record, read from the intranet's
// directory application: the record's object id (its GObjet) from the record
// entry page, then three tabs of the record (enrolment path, student record,
// calendar export), which fill a fresh `StudentProfile`. This is background
// work: every request first waits for the student's turn on the background
// lane, so the student's own pages go first.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/profile.hpp"
#include "src/session/pass_session.hpp"
#include "src/http/client.hpp"
#include "src/context/pass_priority.hpp"

namespace velk::modules::profile {

using velk_core::profile::StudentProfile;

enum class RecordTab { Parcours, Dossier, ExportIcs };

struct TabAddress {
  std::string_view path;
  std::uint32_t onglet;      // IdOnglet
  std::string_view trailer;  // what follows the IdAnnDos value
};

TabAddress tab_address(RecordTab tab);

// The record's object id in a page: the first "GObjet=" followed by a UUID,
// either written in any letter case; the id as found.
std::optional<std::string> find_gobjet(std::string_view page);

// The current UTC time in RFC 3339 ("2024-03-15T08:00:00Z").
std::string rfc3339_now();

// What one profile build needs besides the lane.
struct Reader {
  http::Client client;
  session::AuthSession auth;
  std::string pass_base;
};

// One GET with the student's cookies after the lane's turn; absent on a
// transport failure or a lost session (logged at INFO).
boost::asio::awaitable<std::optional<std::string>> get_text(Reader reader, std::string url,
                                                            context::pass_priority::BackgroundLane lane);

std::string tab_url(std::string_view pass_base, std::string_view user_id, std::string_view gobjet, RecordTab tab);

boost::asio::awaitable<std::optional<std::string>> fetch_tab(Reader reader, std::string user_id, std::string gobjet,
                                                             RecordTab tab, context::pass_priority::BackgroundLane lane);

// Opens the directory application's frames in the student's session; every
// answer and failure is ignored.
boost::asio::awaitable<void> prime_annuaire_frameset(Reader reader, context::pass_priority::BackgroundLane lane);

boost::asio::awaitable<std::optional<std::string>> fetch_gobjet(Reader reader, std::string user_id,
                                                                context::pass_priority::BackgroundLane lane);

// The profile from the three tabs; absent when the record id or one of the
// first two tabs cannot be read. `export_host` is the school domain the
// personal calendar address must be on; `prime` opens the directory frames
// first (the caller leaves it unset while the student's directory scan
// session is open). `now` gives the build time.
boost::asio::awaitable<std::optional<StudentProfile>> fetch_profile(Reader reader, std::string user_id,
                                                                    std::string login, std::string export_host,
                                                                    context::pass_priority::BackgroundLane lane, bool prime,
                                                                    std::function<std::string()> now = rfc3339_now);

}  // namespace velk::modules::profile
