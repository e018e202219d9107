/*
 * Looks up, remembers and downloads a student's calendar feed, and manages the token under which a
 * snapshot of the student's session is kept. The address comes from the hub or from the cache, and
 * read_feed turns a download into either the raw text or one kind of FeedError. The token
 * functions share two cache entries, user id to token and token to snapshot; a token counts as
 * live only while its snapshot exists, so the order in which the two are written and deleted
 * matters.
 */
#include "src/modules/ical_feed.hpp"

#include <exception>

#include "core/ical_reader.hpp"
#include "core/json.hpp"
#include "core/unicode.hpp"
#include "src/support/random_id.hpp"

namespace velk::modules::ical {


std::string login_email(std::string_view login) {
  const std::string_view trimmed = velk_core::unicode::trim(login);
  if (trimmed.empty()) return {};
  // A login that already has an "@" keeps its own domain, whichever that is.
  if (trimmed.find('@') != std::string_view::npos) return std::string(trimmed);
  return std::string(trimmed) + "@" + std::string(kStudentMailDomain);
}

boost::asio::awaitable<std::optional<std::string>> fetch_ical_url(const http::Client& client, std::string hub_base,
                                                                  std::string pass_base, std::string login) {
  http::Request request;
  request.method = "POST";
  // The path begins with a slash, so hub_base must come without a trailing one.
  request.url = hub_base + std::string(kIcalLocationPath);
  request.headers.emplace_back("Origin", std::move(pass_base));
  request.form.emplace_back("login", login_email(login));
  auto task = client.send(std::move(request));
  auto answer = co_await std::move(task);
  if (!answer) co_return std::nullopt;
  const auto value = velk_core::json::parse(answer->body);
  if (!value || !value->is_object()) co_return std::nullopt;
  const auto it = value->find("answer");
  if (it == value->end() || !it->is_string()) co_return std::nullopt;
  co_return it->get<std::string>();
}

boost::asio::awaitable<std::optional<std::string>> remembered_feed(cache::Cache cache, std::string user_id) {
  // The same key is spelled out in remember_feed and forget_feed; a change to one must be made in
  // all three.
  auto read = cache.get<std::string>("ical_feed:" + user_id);
  auto address = co_await std::move(read);
  if (!address || address->empty()) co_return std::nullopt;
  co_return address;
}


boost::asio::awaitable<void> remember_feed(cache::Cache cache, std::string user_id, std::string address) {
  auto write = cache.set("ical_feed:" + user_id, address, kRememberedFeedTtlSeconds);
  co_await std::move(write);
}

boost::asio::awaitable<void> forget_feed(cache::Cache cache, std::string user_id) {
  auto drop = cache.del("ical_feed:" + user_id);
  co_await std::move(drop);
}

boost::asio::awaitable<velk::session::UserSession> with_remembered_feed(cache::Cache cache,
                                                                        session::SessionStore sessions,
                                                                        std::string session_id,
                                                                        velk::session::UserSession session) {
  // An address already in the session wins, and the cache is then not asked at all.
  if (!session.ical_url.empty()) co_return session;
  auto remembered = remembered_feed(std::move(cache), session.user_id);
  auto address = co_await std::move(remembered);
  if (address) {
    // The address goes into the local copy first, because that same copy is both stored and
    // returned.
    session.ical_url = std::move(*address);
    auto keeping = sessions.update(session_id, session);
    co_await std::move(keeping);
  }
  co_return session;
}

std::string feed_error_text(const FeedError& error) {
  // Unreadable leaves the switch for the last return, which also gives the function a result for a
  // value outside the enum. Only Refused makes use of the status.
  switch (error.kind) {
    case FeedError::Kind::Unreachable:
      return "l'adresse ne répond pas";
    case FeedError::Kind::Refused:
      return "l'école a refusé l'adresse (" + http::status_line(error.status) + ")";
    case FeedError::Kind::TooLarge:
      return "la réponse dépasse ce qu'un agenda peut peser";
    case FeedError::Kind::Unreadable:
      break;
  }
  return "la réponse n'a pas pu être lue";
}

namespace {

// The lines of a feed as the light checks read them: split at line feeds, a
// carriage return before one dropped, byte-order marks and white space
// trimmed.
std::string_view check_line(std::string_view line) {
  static constexpr std::string_view kBom = "\xEF\xBB\xBF";
  while (line.starts_with(kBom)) line.remove_prefix(kBom.size());
  return velk_core::unicode::trim(line);
}

// Hands each line to `visit` until that returns false. The text after the last line feed counts as
// a line even when it is empty: "a\n" gives "a" and "", and an empty text gives one empty line.
template <class Visit>
void each_line(std::string_view text, Visit&& visit) {
  std::size_t pos = 0;
  while (pos <= text.size()) {
    std::size_t end = text.find('\n', pos);
    const bool last = end == std::string_view::npos;
    if (last) end = text.size();
    if (!visit(check_line(text.substr(pos, end - pos)))) return;
    if (last) return;
    pos = end + 1;
  }
}

}  // namespace

// The client is held by reference and must outlive the awaited download. Failures of the client
// itself are sorted first, then the status, the size and the encoding of an answer that did
// arrive.
boost::asio::awaitable<velk_core::Result<std::string, FeedError>> read_feed(const http::Client& client,
                                                                            std::string address) {
  using Kind = FeedError::Kind;
  http::Request request;
  request.url = std::move(address);
  // The cap goes to the client, whose BodyTooLarge failure is sorted below; the size is compared
  // once more on an answer that arrives.
  request.body_cap = kFeedBodyCapBytes;
  auto task = client.send(std::move(request));
  auto answer = co_await std::move(task);
  if (!answer) {
    const auto& failure = answer.error();
    // The status is judged before the size: a large error page is a refusal.
    if (failure.kind == http::ErrorKind::BodyTooLarge && failure.status != 0 &&
        !(failure.status >= 200 && failure.status < 300)) {
      co_return velk_core::err(FeedError{Kind::Refused, failure.status});
    }
    // Left here are oversized bodies with a 2xx status or with status 0, meaning no status to
    // judge by. An oversized 404 page has already become Refused with 404, while an oversized 200
    // is TooLarge.
    if (failure.kind == http::ErrorKind::BodyTooLarge) co_return velk_core::err(FeedError{Kind::TooLarge});
    co_return velk_core::err(FeedError{Kind::Unreachable});
  }
  if (!answer->is_success()) co_return velk_core::err(FeedError{Kind::Refused, answer->status});
  if (answer->body.size() > kFeedBodyCapBytes) co_return velk_core::err(FeedError{Kind::TooLarge});
  // A writer may fold a line inside a character: only the joined lines
  // must be UTF-8.
  if (!velk_core::unicode::is_valid_utf8(velk_core::ical::unfold_lines(answer->body))) {
    co_return velk_core::err(FeedError{Kind::Unreadable});
  }
  // The joined copy served only for the check. The body goes back still folded, so a reader such
  // as parse_ical has to unfold it itself.
  co_return std::move(answer->body);
}

bool looks_like_a_calendar(std::string_view text) {
  bool found = false;
  int seen = 0;
  each_line(text, [&](std::string_view line) {
    if (line == "BEGIN:VCALENDAR") found = true;
    // The count is raised after the comparison, so the fifth line is still looked at: it makes
    // `seen` 5 and stops the walk. Blank lines count towards the five.
    return !found && ++seen < 5;
  });
  return found;
}

// Counts opening lines only, so the number can exceed the size of the map from parse_ical, which
// leaves out events that never close or have another UID prefix, and merges those with the same
// id.
std::size_t count_events(std::string_view text) {
  std::size_t count = 0;
  each_line(text, [&](std::string_view line) {
    if (line == "BEGIN:VEVENT") ++count;
    return true;
  });
  return count;
}

}  // namespace velk::modules::ical

namespace velk::modules::ical {

FeedTokenSnapshot FeedTokenSnapshot::of(const velk::session::UserSession& session) {
  // The values are matched by position with the declared order of the fields. Three of those are
  // strings, so two of them swapped would still compile.
  return {session.asp_token, session.auth, session.group_id, session.user_id};
}

// Fields the snapshot does not carry, such as ical_url, keep their defaults.
velk::session::UserSession FeedTokenSnapshot::session() const {
  velk::session::UserSession session;
  session.auth = auth;
  session.asp_token = asp_token;
  session.user_id = user_id;
  session.group_id = group_id;
  return session;
}

}  // namespace velk::modules::ical

namespace velk_core::json {

namespace {

// A member that is absent or not a text counts as empty.
std::string text_member(const Value& snapshot, const char* name) {
  const auto found = snapshot.find(name);
  if (found == snapshot.end() || !found->is_string()) return {};
  return found->get<std::string>();
}

}  // namespace

// The member names are written by hand here and repeated in to_value and read; all three must
// change together.
void Codec<velk::modules::ical::FeedTokenSnapshot>::write(std::string& out, const Snapshot& v) {
  out += R"({"asp_token":)";
  write_value(out, v.asp_token);
  out += R"(,"auth":)";
  write_value(out, v.auth);
  out += R"(,"group_id":)";
  write_value(out, v.group_id);
  out += R"(,"user_id":)";
  write_value(out, v.user_id);
  out.push_back('}');
}

Value Codec<velk::modules::ical::FeedTokenSnapshot>::to_value(const Snapshot& v) {
  Value o = Value::object();
  o["asp_token"] = v.asp_token;
  o["auth"] = json::to_value(v.auth);
  o["group_id"] = v.group_id;
  o["user_id"] = v.user_id;
  return o;
}

bool Codec<velk::modules::ical::FeedTokenSnapshot>::read(const Value& j, Snapshot& out, Error& e) {
  if (!j.is_object()) return (e = invalid_type(j, "struct FeedTokenSnapshot"), false);
  const auto auth = j.find("auth");
  if (auth == j.end()) return (e = missing_field("auth"), false);
  // The credentials are read before the text members, so a failure leaves those three in `out`
  // untouched.
  if (!read_value(*auth, out.auth, e)) return false;
  out.asp_token = text_member(j, "asp_token");
  out.group_id = text_member(j, "group_id");
  out.user_id = text_member(j, "user_id");
  return true;
}

}  // namespace velk_core::json

namespace velk::modules::ical {

boost::asio::awaitable<void> refresh_ical_snapshot(velk::cache::Cache cache, velk::session::UserSession session) {
  auto read = cache.get<std::string>(std::string(kFeedUserPrefix) + session.user_id);
  const auto token = co_await std::move(read);
  if (!token) co_return;
  auto check = cache.exists(std::string(kFeedTokenPrefix) + *token);
  const bool live = co_await std::move(check);
  // Without this check the write below would bring back the snapshot of a token that has expired
  // or been revoked.
  if (!live) co_return;
  // The snapshot is about to receive fresh credentials, so the mark of a lost intranet session no
  // longer applies.
  auto undead = cache.del(std::string(kFeedDeadPrefix) + *token);
  co_await std::move(undead);
  const auto snapshot = FeedTokenSnapshot::of(session);
  auto write = cache.set(std::string(kFeedTokenPrefix) + *token, snapshot, kFeedTokenTtlSeconds);
  co_await std::move(write);
  // The name keeps its value and only needs its time renewed along with the snapshot's. If it ran
  // out earlier, issue_feed_token would hand out a second token while the first still worked.
  auto touch = cache.touch(std::string(kFeedUserPrefix) + session.user_id, kFeedTokenTtlSeconds);
  co_await std::move(touch);
}

boost::asio::awaitable<std::string> issue_feed_token(velk::cache::Cache cache, velk::session::UserSession session) {
  const std::string user_key = std::string(kFeedUserPrefix) + session.user_id;
  auto read = cache.get<std::string>(user_key);
  const auto current = co_await std::move(read);
  if (current) {
    auto check = cache.exists(std::string(kFeedTokenPrefix) + *current);
    const bool live = co_await std::move(check);
    // A live token is returned as it stands: its snapshot is not rewritten from `session`, and
    // neither entry gets more time here. That is the work of refresh_ical_snapshot.
    if (live) co_return *current;
    auto drop = cache.del(user_key);
    co_await std::move(drop);
  }
  std::string token = support::random_id::new_uuid();
  const auto snapshot = FeedTokenSnapshot::of(session);
  // The snapshot is stored before the name. The other way round, a call running in between would
  // find a name without a snapshot, take it for stale and replace it.
  auto store = cache.set(std::string(kFeedTokenPrefix) + token, snapshot, kFeedTokenTtlSeconds);
  co_await std::move(store);
  auto name = cache.set(user_key, token, kFeedTokenTtlSeconds);
  co_await std::move(name);
  co_return token;
}

boost::asio::awaitable<void> revoke_feed_token(velk::cache::Cache cache, std::string user_id) {
  const std::string user_key = std::string(kFeedUserPrefix) + user_id;
  // The name is the only way from the user to the snapshot's key, so it is read first and deleted
  // last. With the name gone first, a stop in between would leave the snapshot usable until its
  // time ran out.
  auto read = cache.get<std::string>(user_key);
  const auto current = co_await std::move(read);
  if (current) {
    auto drop = cache.del(std::string(kFeedTokenPrefix) + *current);
    co_await std::move(drop);
  }
  auto unname = cache.del(user_key);
  co_await std::move(unname);
}

}  // namespace velk::modules::ical
