// The student's calendar feed: the dedicated download client, the hub's
// lookup of a student's calendar export address, and the address the
// student saved earlier.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>

#include "core/json.hpp"
#include "core/result.hpp"
#include "src/session/session.hpp"
#include "src/cache/cache.hpp"
#include "src/http/client.hpp"

namespace velk::modules::ical {

// The domain of the students' mail addresses.
inline constexpr std::string_view kStudentMailDomain = "etu.ecole.example";
inline constexpr std::string_view kIcalLocationPath = "/passtools/export-ics/ws-getICSlocation.php";

// The login as a mail address: trimmed, and given the students' domain when
// it has no "@"; blank gives "".
std::string login_email(std::string_view login);

// Asks the hub where the student's calendar export lives. The hub answers
// {"answer": "<address>"}; anything else gives none. An empty address is
// passed on as it came.
boost::asio::awaitable<std::optional<std::string>> fetch_ical_url(const http::Client& client, std::string hub_base,
                                                                  std::string pass_base, std::string login);

// The feed address the student saved, under "ical_feed:" + user id; none when
// absent, unreadable or empty.
boost::asio::awaitable<std::optional<std::string>> remembered_feed(cache::Cache cache, std::string user_id);

// Saves the address for 400 days; `forget_feed` drops it.
inline constexpr std::uint64_t kRememberedFeedTtlSeconds = 34'560'000;
boost::asio::awaitable<void> remember_feed(cache::Cache cache, std::string user_id, std::string address);
boost::asio::awaitable<void> forget_feed(cache::Cache cache, std::string user_id);

// A session without a calendar address takes the one the student saved,
// written into the stored record `session_id` names so that it keeps it
// from then on; the session as it is afterwards.
boost::asio::awaitable<velk::session::UserSession> with_remembered_feed(cache::Cache cache,
                                                                        session::SessionStore sessions,
                                                                        std::string session_id,
                                                                        velk::session::UserSession session);

// No feed is ever held beyond this.
inline constexpr std::size_t kFeedBodyCapBytes = 8'388'608;

// Why a feed could not be downloaded.
struct FeedError {
  enum class Kind { Unreachable, Refused, TooLarge, Unreadable };
  Kind kind = Kind::Unreachable;
  int status = 0;  // the answer's status, for `Refused`

  friend bool operator==(const FeedError&, const FeedError&) = default;
};

// The French text shown to the student (and written in logs).
std::string feed_error_text(const FeedError& error);

// One GET of the address through `client` (the feed client: no redirects,
// https only), with the body capped and checked as UTF-8 once its folded
// lines are joined (`velk_core::ical::unfold_lines`): a writer may fold a
// line inside a character, which only the joined line holds whole. The text
// comes back as it was sent.
boost::asio::awaitable<velk_core::Result<std::string, FeedError>> read_feed(const http::Client& client,
                                                                            std::string address);

// Whether one of the first five lines is "BEGIN:VCALENDAR" (byte-order marks
// and surrounding white space aside).
bool looks_like_a_calendar(std::string_view text);
// The lines that read "BEGIN:VEVENT" once trimmed the same way.
std::size_t count_events(std::string_view text);

}  // namespace velk::modules::ical

namespace velk::modules::ical {

// The part of a session a calendar-feed token carries, so the public feed
// can read the timetable without the student. Written and read by its one
// codec below.
struct FeedTokenSnapshot {
  std::string asp_token;
  velk::session::AuthSession auth;
  std::string group_id;
  std::string user_id;

  static FeedTokenSnapshot of(const velk::session::UserSession& session);
  // A session record (never stored) that stands for the student.
  velk::session::UserSession session() const;
};

}  // namespace velk::modules::ical

// The snapshot's JSON form: {"asp_token", "auth", "group_id", "user_id"} in
// that order. Reading wants an object with readable credentials; any other
// member that is absent or not a text counts as empty.
template <>
struct velk_core::json::Codec<velk::modules::ical::FeedTokenSnapshot> {
  using Snapshot = velk::modules::ical::FeedTokenSnapshot;
  static void write(std::string& out, const Snapshot& v);
  static Value to_value(const Snapshot& v);
  static bool read(const Value& j, Snapshot& out, Error& e);
};

namespace velk::modules::ical {

// The snapshot lives under "ical_token:" + token, and the student's token
// under "ical_user:" + user id, both for seven days after their last use; a
// token whose intranet session was lost carries "ical:dead:" + token.
inline constexpr std::string_view kFeedTokenPrefix = "ical_token:";
inline constexpr std::string_view kFeedUserPrefix = "ical_user:";
inline constexpr std::string_view kFeedDeadPrefix = "ical:dead:";
inline constexpr std::uint64_t kFeedTokenTtlSeconds = 604'800;

// After a sign-in: a live calendar-feed token of the student gets the new
// intranet credentials and seven more days; a token that expired or was
// revoked stays gone.
boost::asio::awaitable<void> refresh_ical_snapshot(velk::cache::Cache cache, velk::session::UserSession session);

// The student's calendar-feed token: the one the student has while its
// snapshot lives; otherwise (the snapshot gone, or none yet) a new one with a
// snapshot of `session`, the stale name dropped first.
boost::asio::awaitable<std::string> issue_feed_token(velk::cache::Cache cache, velk::session::UserSession session);
// Drops the student's token and its snapshot; nothing to drop is no fault.
boost::asio::awaitable<void> revoke_feed_token(velk::cache::Cache cache, std::string user_id);

}  // namespace velk::modules::ical
