/*
 * Turns students' answers into cache entries and back: one list per user under own_key, and one
 * hash per cohort under the key held in a Scope. cast_vote writes a hash field made of title key,
 * separator and voter id, with its value marked by stored. shared reads the hash back through
 * votes_of and spoken, then passes the votes to the core's settled. Both directions must agree on
 * kFieldSeparator and kTypedMark, or existing entries are misread.
 */
#include "src/emargement/pairing.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "core/unicode.hpp"
#include "src/support/digest.hpp"
#include "src/support/log.hpp"

namespace velk::emargement::pairing {

namespace asio = boost::asio;
namespace unicode = velk_core::unicode;
namespace core_pairing = velk_core::emargement::pairing;

namespace {

constexpr std::string_view kLog = "velk::emargement::pairing";

std::string trimmed(std::string_view text) { return std::string(unicode::trim(text)); }

}  // namespace

// Runs of '-' inside are kept, only the ends are cut: " Génie Civil (A) " is lowered to "génie
// civil (a)", becomes "génie-civil--a-" and gives "génie-civil--a", 15 bytes.
std::optional<std::string> segment(std::string_view text) {
  const std::string lower = unicode::to_lower(unicode::trim(text));
  std::string out;
  out.reserve(lower.size());
  for (std::size_t i = 0; i < lower.size();) {
    const std::size_t start = i;
    const char32_t c = unicode::next(lower, i);
    if (unicode::is_alphanumeric(c)) {
      // Copies the character's whole byte range, so a multi-byte letter such as "é" stays intact
      // and counts as two bytes toward the limit.
      out.append(lower, start, i - start);
    } else {
      out += '-';
    }
  }
  const std::size_t first = out.find_first_not_of('-');
  if (first == std::string::npos) return std::nullopt;
  out = out.substr(first, out.find_last_not_of('-') - first + 1);
  if (out.size() > kSegmentMaxBytes) return std::nullopt;
  return out;
}

std::optional<Scope> Scope::of(const StudentSheet& sheet) {
  const std::optional<std::string> campus = segment(sheet.campus);
  if (!campus) return std::nullopt;
  const std::optional<std::string> taf = segment(sheet.header.taf);
  if (!taf) return std::nullopt;
  // segment turns ':' into '-', so neither part can contain the separator and two different pairs
  // cannot build the same key.
  return Scope{std::string(kSharedPrefix) + *campus + ":" + *taf};
}

std::string voter(const Scope& scope, std::string_view user_id) {
  std::string input = scope.key;
  // Added as a char, since appending the literal "\0" would add nothing. A segment cannot hold a
  // zero byte, so the boundary between key and user id is unambiguous.
  input += '\0';
  input.append(user_id);
  return support::digest::sha256_hex(input);
}

std::string stored(std::string_view code, bool typed) {
  std::string out;
  if (typed) out += kTypedMark;
  out.append(code);
  return out;
}

std::pair<std::string, bool> spoken(std::string_view value) {
  // Only the first mark is removed: "~~X" gives "~X" and true, "X" gives "X" and false.
  if (!value.empty() && value.front() == kTypedMark) return {std::string(value.substr(1)), true};
  return {std::string(value), false};
}

std::vector<TitleVote> votes_of(const std::vector<std::pair<std::string, std::string>>& pairs) {
  std::vector<TitleVote> votes;
  votes.reserve(pairs.size());
  for (const auto& [field, value] : pairs) {
    // With the title key "algebra" the cut is 7: the text before it is the title, the text after
    // the separator is the voter.
    const std::size_t cut = field.find(kFieldSeparator);
    if (cut == std::string::npos) continue;
    auto [code, typed] = spoken(value);
    votes.push_back(TitleVote{field.substr(0, cut), std::move(code), field.substr(cut + kFieldSeparator.size()), typed});
  }
  return votes;
}

std::string own_key(std::string_view user_id) { return std::string(kOwnPrefix) + std::string(user_id); }

asio::awaitable<std::vector<TitlePairing>> load(cache::Cache cache, std::string user_id) {
  auto read = cache.get<std::vector<TitlePairing>>(own_key(user_id));
  std::optional<std::vector<TitlePairing>> list = co_await std::move(read);
  co_return list ? std::move(*list) : std::vector<TitlePairing>{};
}

asio::awaitable<void> save(cache::Cache cache, std::string user_id, std::vector<TitlePairing> list) {
  if (list.empty()) {
    auto removing = cache.del(own_key(user_id));
    co_await std::move(removing);
    co_return;
  }
  // Each save starts the 365 days again.
  auto writing = cache.set(own_key(user_id), list, kPairingTtlSeconds);
  co_await std::move(writing);
}

asio::awaitable<std::vector<SharedAnswer>> shared(cache::Cache cache, std::optional<Scope> scope) {
  if (!scope) co_return std::vector<SharedAnswer>{};
  auto read = cache.hgetall(scope->key);
  const auto pairs = co_await std::move(read);
  co_return core_pairing::settled(votes_of(pairs));
}

asio::awaitable<Answers> answers(cache::Cache cache, std::string user_id, std::optional<StudentSheet> sheet) {
  using namespace asio::experimental::awaitable_operators;
  std::optional<Scope> scope = sheet ? Scope::of(*sheet) : std::nullopt;
  auto own = load(cache, std::move(user_id));
  auto cohort = shared(cache, std::move(scope));
  // The operator runs both reads concurrently and, if one throws, cancels the other. Neither load
  // nor shared has started before the await below, because an awaitable is lazy.
  auto both = std::move(own) && std::move(cohort);
  auto [own_list, shared_list] = co_await std::move(both);
  co_return Answers{std::move(own_list), std::move(shared_list)};
}

asio::awaitable<void> cast_vote(cache::Cache cache, std::optional<Scope> scope, std::string title,
                                std::string user_id, std::string code, bool typed) {
  if (!scope) co_return;
  const std::optional<std::string> key = core_pairing::title_key(title);
  if (!key) co_return;
  std::string field = *key;
  field += kFieldSeparator;
  // The same student and title give the same field, so a second answer overwrites the first
  // instead of counting twice.
  field += voter(*scope, user_id);
  const std::string clean = trimmed(code);
  if (clean.empty()) {
    // Withdrawing frees room, so a full record never refuses it.
    auto removing = cache.hdel(scope->key, std::move(field));
    co_await std::move(removing);
    co_return;
  }
  auto counting = cache.hlen(scope->key);
  const std::uint64_t fields = co_await std::move(counting);
  // hlen counts fields over all titles, so the limit is on student and title pairs: at 3,999 the
  // write goes ahead, at 4,000 it does not.
  if (fields >= kSharedCapacity) {
    support::log::warn(kLog, "emargement: shared UE record full, answer kept for its author only");
    co_return;
  }
  auto writing = cache.hset_with_ttl(scope->key, std::move(field), stored(clean, typed), kPairingTtlSeconds);
  co_await std::move(writing);
}

}  // namespace velk::emargement::pairing
