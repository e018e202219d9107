#include "src/modules/ical_feed.hpp"

#include <exception>

#include "core/json.hpp"
#include "core/unicode.hpp"
#include "src/app_state.hpp"

namespace velk::modules::ical {

http::Client feed_client(boost::asio::io_context& io, const http::ClientOptions& transport) {
  http::ClientOptions o = feed_client_options();
  o.extra_ca_file = transport.extra_ca_file;
  o.connect_to = transport.connect_to;
  try {
    return http::Client(io, std::move(o));
  } catch (const std::exception&) {
    return http::Client(io, http::ClientOptions{});
  }
}

std::string login_email(std::string_view login) {
  const std::string_view trimmed = velk_core::unicode::trim(login);
  if (trimmed.empty()) return {};
  if (trimmed.find('@') != std::string_view::npos) return std::string(trimmed);
  return std::string(trimmed) + "@" + std::string(kStudentMailDomain);
}

boost::asio::awaitable<std::optional<std::string>> fetch_ical_url(const http::Client& client, std::string hub_base,
                                                                  std::string pass_base, std::string login) {
  http::Request request;
  request.method = "POST";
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
  auto read = cache.get<std::string>("ical_feed:" + user_id);
  auto address = co_await std::move(read);
  if (!address || address->empty()) co_return std::nullopt;
  co_return address;
}

}  // namespace velk::modules::ical

namespace velk::routes::api {

boost::asio::awaitable<void> refresh_ical_snapshot(velk::cache::Cache cache, velk::auth::session::UserSession session) {
  auto read = cache.get<std::string>("ical_user:" + session.user_id);
  const auto token = co_await std::move(read);
  if (!token) co_return;
  auto check = cache.exists("ical_token:" + *token);
  const bool live = co_await std::move(check);
  if (!live) co_return;
  auto undead = cache.del("ical:dead:" + *token);
  co_await std::move(undead);
  const FeedTokenSnapshot snapshot{session.asp_token, session.auth, session.group_id, session.user_id};
  auto write = cache.set("ical_token:" + *token, snapshot, kFeedTokenTtlSeconds);
  co_await std::move(write);
  auto touch = cache.touch("ical_user:" + session.user_id, kFeedTokenTtlSeconds);
  co_await std::move(touch);
}

}  // namespace velk::routes::api
