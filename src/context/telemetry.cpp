/*
 * Works out the traits from a cache hash of campus votes and the two reads supplied in
 * TraitSources. `of` creates the three awaitables first and starts them by awaiting their
 * combination; `most_voted` is the plain reduction behind the campus. A campus or feed that is not
 * found ends as an empty or false trait.
 */
#include "src/context/telemetry.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "core/numbers.hpp"

namespace velk::context::telemetry {

namespace asio = boost::asio;

std::optional<std::string> most_voted(std::vector<std::pair<std::string, std::string>> votes) {
  std::optional<std::string> best;
  std::int64_t best_count = 0;
  for (auto& [campus, count_text] : votes) {
    auto count = velk_core::numbers::parse_i64(count_text);
    if (!count) continue;
    // `!best` admits the first readable count even below the starting 0: of -3 and then -5, the
    // campus with -3 stays.
    if (!best || *count >= best_count) {
      best = std::move(campus);
      best_count = *count;
    }
  }
  return best;
}

asio::awaitable<std::optional<std::string>> home_campus(cache::Cache cache, std::string user_id) {
  auto reading = cache.hgetall("campusvotes:" + user_id);
  auto votes = co_await std::move(reading);
  co_return most_voted(std::move(votes));
}

asio::awaitable<bool> feed_on_file(std::string user_id, std::string ical_url, TraitSources sources) {
  if (!ical_url.empty()) co_return true;
  auto reading = sources.remembered_feed(std::move(user_id));
  std::optional<std::string> feed = co_await std::move(reading);
  co_return feed && !feed->empty();
}

asio::awaitable<SessionTraits> SessionTraits::of(cache::Cache cache, std::string user_id, std::string ical_url,
                                                 TraitSources sources) {
  using namespace asio::experimental::awaitable_operators;
  // `user_id` is needed three times and so is not moved, while `sources` stays in this frame until
  // all three reads are done.
  auto campus = telemetry::home_campus(std::move(cache), user_id);
  auto push = sources.has_subscription(user_id);
  auto feed = telemetry::feed_on_file(user_id, std::move(ical_url), sources);
  // The operator joins the results into one flat tuple in the order written, which the structured
  // binding below relies on.
  auto first_two = std::move(campus) && std::move(push);
  auto all = std::move(first_two) && std::move(feed);
  auto [found_campus, subscribed, on_file] = co_await std::move(all);
  SessionTraits traits;
  traits.home_campus = found_campus.value_or(std::string());
  traits.feed_on_file = on_file;
  traits.push_subscribed = subscribed;
  traits.signed_in = true;
  co_return traits;
}

}  // namespace velk::context::telemetry
