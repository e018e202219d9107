// The event batch's readers of cached values, which other installations
// and earlier versions may have written: an event's detail and the student
// directory, as the first byte's bits say (the event is the student's own,
// the detail is stored, the directory is stored), from the rest split at
// its first 0x1e byte. A value that does not read is a miss, never a
// failure; the roster is only for the student's own events, known exactly
// when the detail reads, and lists each learner's tidied name once, with
// an id only from a directory entry of the same name.
#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "core/json.hpp"
#include "core/roster.hpp"
#include "fuzz/check.hpp"
#include "fuzz/run.hpp"
#include "src/cache/cache.hpp"
#include "src/modules/annuaire_scan.hpp"
#include "src/schedule/event_batch.hpp"
#include "src/schedule/view.hpp"
#include "src/schedule/week.hpp"

namespace json = velk_core::json;
namespace roster = velk_core::roster;
namespace schedule = velk::schedule;
using velk_core::models::AnnuaireEntry;
using velk_core::models::EventDetail;

namespace {

constexpr std::uint64_t kTtlSeconds = 600;

template <class T>
std::optional<T> read_as(std::string_view text) {
  auto parsed = json::from_string<T>(text);
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const bool owned = data[0] & 1, with_detail = data[0] & 2, with_directory = data[0] & 4;
  const std::string_view rest = velk::fuzz::text_of(data + 1, size - 1);
  const std::size_t cut = std::min(rest.find('\x1e'), rest.size());
  const std::string_view detail_text = rest.substr(0, cut);
  const std::string_view directory_text = rest.substr(std::min(cut + 1, rest.size()));

  boost::asio::io_context io;
  const auto cache = velk::cache::Cache::in_memory();
  const std::string key = schedule::detail_key("e1", "20240916");
  const std::string directory_key = velk::modules::annuaire::directory_key(velk::modules::annuaire::kStudentDirectory);
  if (with_detail) velk::fuzz::run(io, cache.set_local(key, std::string(detail_text), kTtlSeconds));
  if (with_directory) velk::fuzz::run(io, cache.set_local(directory_key, std::string(directory_text), kTtlSeconds));
  if (owned) velk::fuzz::run(io, cache.set_add(std::string(schedule::kOwnedEventsPrefix) + "u1", "e1"));

  const auto detail = with_detail ? read_as<EventDetail>(detail_text) : std::nullopt;
  const auto directory = with_directory ? read_as<std::vector<AnnuaireEntry>>(directory_text) : std::nullopt;

  const auto sources = velk::fuzz::run(io, schedule::read_roster_sources(cache, key));
  VELK_FUZZ_CHECK(sources.detail == detail);
  VELK_FUZZ_CHECK(sources.directory == directory);

  const std::vector<schedule::DetailTarget> targets = {{key, "e1", "20240916"},
                                                       {schedule::detail_key("e2", "20240916"), "e2", "20240916"}};
  const auto lookups = velk::fuzz::run(io, schedule::split_cached_details(cache, targets));
  VELK_FUZZ_CHECK(lookups.size() == 2 && lookups[0].first == key && lookups[1].first == targets[1].key);
  VELK_FUZZ_CHECK(lookups[0].second == detail && !lookups[1].second);

  const auto read = velk::fuzz::run(io, schedule::read_event_roster(cache, "u1", "e1", "20240916"));
  VELK_FUZZ_CHECK(read.has_value() == owned);
  if (!read) return 0;
  VELK_FUZZ_CHECK(read->known == detail.has_value());
  if (!detail) {
    VELK_FUZZ_CHECK(read->members.empty());
    return 0;
  }
  std::set<std::string> tidied;
  for (const auto& learner : detail->learners) tidied.insert(roster::tidy(learner));
  std::set<std::vector<std::string>> keys;
  for (const auto& member : read->members) {
    VELK_FUZZ_CHECK(tidied.contains(member.name));
    VELK_FUZZ_CHECK(keys.insert(roster::name_key(member.name)).second);
    if (member.id_objet.empty()) continue;
    VELK_FUZZ_CHECK(directory.has_value());
    VELK_FUZZ_CHECK(std::any_of(directory->begin(), directory->end(), [&](const AnnuaireEntry& entry) {
      return entry.id_objet == member.id_objet && roster::name_key(entry.name) == roster::name_key(member.name);
    }));
  }
  VELK_FUZZ_CHECK(read->members.size() <= detail->learners.size());
  return 0;
}
