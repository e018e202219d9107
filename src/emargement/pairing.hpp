// Where the students' answers for uncoded timetable titles are kept: each
// student's own list, and the record of a campus and track where every
// answer counts as one pseudonymous vote. What the answers mean for a sheet
// is the sheet model's; this module only stores and reads them back.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/emargement/pairing.hpp"
#include "core/emargement/records.hpp"
#include "src/cache/cache.hpp"

namespace velk::emargement::pairing {

using velk_core::emargement::StudentSheet;
using velk_core::emargement::pairing::SharedAnswer;
using velk_core::emargement::pairing::TitlePairing;
using velk_core::emargement::pairing::TitleVote;

inline constexpr std::string_view kOwnPrefix = "emarg:ue-pairing:";
inline constexpr std::string_view kSharedPrefix = "emarg:ue-shared:";
// Both records live a school year and more after their last write.
inline constexpr std::uint64_t kPairingTtlSeconds = 31'536'000;
// A cohort record is full at this many fields; new votes are then refused.
inline constexpr std::uint64_t kSharedCapacity = 4'000;
inline constexpr std::size_t kSegmentMaxBytes = 64;
// Between the title key and the voter id in a cohort field; never part of
// a title key.
inline constexpr std::string_view kFieldSeparator = "\x01";
inline constexpr char kTypedMark = '~';

// The cohort whose students share their answers, held as the key of its
// record ("emarg:ue-shared:{campus}:{taf}").
struct Scope {
  std::string key;

  // None when the sheet's campus or its header's track gives no segment.
  static std::optional<Scope> of(const StudentSheet& sheet);
  friend bool operator==(const Scope&, const Scope&) = default;
};

// A key part made of a free text: trimmed, lower-cased, every character
// neither alphabetic nor numeric turned into '-', '-' trimmed; none when
// empty or longer than 64 bytes.
std::optional<std::string> segment(std::string_view text);

// The student's pseudonym within one scope: hex SHA-256 of the scope key, a
// zero byte and the user id. Different scopes give different ids.
std::string voter(const Scope& scope, std::string_view user_id);

// A cohort value: the code, with '~' in front when it was typed by hand.
std::string stored(std::string_view code, bool typed);
// The reverse of `stored`: one leading '~' is the typed mark.
std::pair<std::string, bool> spoken(std::string_view value);

// The cohort record's pairs as votes; fields without a separator are skipped.
std::vector<TitleVote> votes_of(const std::vector<std::pair<std::string, std::string>>& pairs);

std::string own_key(std::string_view user_id);

// The student's own answers; empty when absent or unreadable.
boost::asio::awaitable<std::vector<TitlePairing>> load(cache::Cache cache, std::string user_id);
// Rewrites the whole list; an empty one removes the key.
boost::asio::awaitable<void> save(cache::Cache cache, std::string user_id, std::vector<TitlePairing> list);
// The cohort's settled answers, in title-key order; empty without a scope.
boost::asio::awaitable<std::vector<SharedAnswer>> shared(cache::Cache cache, std::optional<Scope> scope);

struct Answers {
  std::vector<TitlePairing> own;
  std::vector<SharedAnswer> shared;
};

// Both records at once, the cohort's scoped by the sheet when one is given.
boost::asio::awaitable<Answers> answers(cache::Cache cache, std::string user_id, std::optional<StudentSheet> sheet);

// Sets, replaces or (with a blank code) withdraws the student's vote for the
// title. Nothing happens without a scope or a title key; a full record keeps
// the answer out and says so in the log.
boost::asio::awaitable<void> cast_vote(cache::Cache cache, std::optional<Scope> scope, std::string title,
                                       std::string user_id, std::string code, bool typed);

}  // namespace velk::emargement::pairing
