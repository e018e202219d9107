/*
 * Takes an address through checks of rising cost (its shape, its domain, a real download) and
 * writes nothing until all have passed. set_feed is the way in for a new address: discover_feed
 * asks the hub for one and hands it over to the same checks. Setting and forgetting both write in
 * the same order, saved address, session copy, parsed feed, and each write is awaited before the
 * next begins.
 */
#include "src/modules/ical_settings.hpp"

#include <utility>

#include "core/ical.hpp"
#include "core/unicode.hpp"
#include "src/context/app_state.hpp"
#include "src/modules/assos.hpp"
#include "src/modules/ical_events.hpp"
#include "src/modules/ical_feed.hpp"

namespace velk::modules::ical_settings {

namespace asio = boost::asio;
namespace feed = modules::ical;

namespace {

// Unreachable and Unreadable leave the switch and share the text after it. With no default case, a
// compiler that checks switches can point out a kind added later.
std::string refusal_for(const feed::FeedError& error) {
  switch (error.kind) {
    case feed::FeedError::Kind::Refused:
      return "L'école a refusé cette adresse. Récupère-la à nouveau depuis VAZU.";
    case feed::FeedError::Kind::TooLarge:
      return "Cette adresse renvoie bien trop de données pour un agenda.";
    case feed::FeedError::Kind::Unreachable:
    case feed::FeedError::Kind::Unreadable:
      break;
  }
  return "Cette adresse ne répond pas. Vérifie qu'elle est complète.";
}

// Writes the address into the stored session (nothing when there is none).
// Read just before the write and change one field, so that the window in
// which another request's change to the record could be overwritten stays
// as short as the store allows.
asio::awaitable<void> remember_in_session(const FeedServices& services, std::optional<std::string> session_id,
                                          std::string address) {
  // A missing id and an id whose session is gone both end quietly, so the address saved in the
  // cache stands either way.
  if (!session_id) co_return;
  auto load = services.sessions.get(*session_id);
  auto session = co_await std::move(load);
  if (!session) co_return;
  // forget_feed passes an empty string here, which blanks the field.
  session->ical_url = std::move(address);
  auto store = services.sessions.update(*session_id, std::move(*session));
  co_await std::move(store);
}

asio::awaitable<void> forget_parsed_feed(const FeedServices& services, std::string user_id) {
  // The key is the prefix followed by the user id, so only this user's parsed feed is dropped.
  auto drop = services.cache.del(std::string(feed::kFeedMapPrefix) + user_id);
  co_await std::move(drop);
}

}  // namespace

// The values follow the order of the struct's fields. `http` and `ical_client` have the same type
// there, so swapping them would still compile.
FeedServices FeedServices::of(const context::AppState& state) {
  return {state.cache, state.sessions, state.http, state.ical_client, state.config};
}

asio::awaitable<velk_core::Result<std::size_t, std::string>> set_feed(const FeedServices& services,
                                                                      std::optional<std::string> session_id,
                                                                      std::string user_id, std::string url) {
  // The checks, the download and both stored copies use this trimmed text, so spaces pasted around
  // a link do no harm.
  const std::string address(velk_core::unicode::trim(url));
  if (!modules::assos::valid_ical_url(address)) {
    co_return velk_core::err(std::string("Cette adresse ne convient pas : il faut un lien https complet."));
  }
  // Compared before the download, so that an address on another domain is refused without a
  // request being sent to it.
  const std::string domain = velk_core::ical::feed_domain(services.config->pass_url);
  if (!velk_core::ical::feed_is_on_domain(address, domain)) {
    co_return velk_core::err("VELK ne va chercher un agenda que sur " + domain + ". Reprends le lien depuis VAZU.");
  }
  auto download = feed::read_feed(services.ical_client, address);
  const auto text = co_await std::move(download);
  if (!text) co_return velk_core::err(refusal_for(text.error()));
  // A download can succeed and still bring back an ordinary web page. This is the last check
  // before the writes.
  if (!feed::looks_like_a_calendar(*text)) {
    co_return velk_core::err(
        std::string("Cette adresse répond, mais pas avec un agenda. C'est en général un lien tronqué."));
  }

  // `user_id` and `address` are needed again below, so they are not moved here. `user_id` is moved
  // at its last use.
  auto remember = feed::remember_feed(services.cache, user_id, address);
  co_await std::move(remember);
  auto in_session = remember_in_session(services, std::move(session_id), address);
  co_await std::move(in_session);
  auto forget = forget_parsed_feed(services, std::move(user_id));
  co_await std::move(forget);
  // Counted in the text downloaded for the check, so no second request is made.
  co_return feed::count_events(*text);
}

asio::awaitable<void> forget_feed(const FeedServices& services, std::optional<std::string> session_id,
                                  std::string user_id) {
  auto forget = feed::forget_feed(services.cache, user_id);
  co_await std::move(forget);
  auto blank = remember_in_session(services, std::move(session_id), std::string());
  co_await std::move(blank);
  auto drop = forget_parsed_feed(services, std::move(user_id));
  co_await std::move(drop);
}

asio::awaitable<std::optional<std::string>> discover_feed(const FeedServices& services,
                                                          std::optional<std::string> session_id, std::string user_id,
                                                          std::string login) {
  auto ask = feed::fetch_ical_url(services.http, services.config->addresses.hub_base, services.config->addresses.pass_base,
                                  std::move(login));
  const auto found = co_await std::move(ask);
  if (!found) co_return std::nullopt;
  std::string address(velk_core::unicode::trim(*found));
  // `address` is passed without a move because it is returned once the feed is set.
  auto set = set_feed(services, std::move(session_id), std::move(user_id), address);
  const auto set_answer = co_await std::move(set);
  // The refusal text is dropped here: the caller sees the same empty result as when the hub knows
  // no address.
  if (!set_answer) co_return std::nullopt;
  co_return address;
}

}  // namespace velk::modules::ical_settings
