#include "src/schedule/changes.hpp"

#include <algorithm>
#include <optional>
#include <utility>
#include <type_traits>
#include <variant>

#include "src/support/log.hpp"
#include "src/context/app_state.hpp"
#include "src/modules/push.hpp"
#include "src/schedule/week.hpp"

namespace velk::schedule {

namespace asio = boost::asio;
namespace diff = velk_core::schedule_diff;
namespace push = velk::modules::push;

namespace {

constexpr std::string_view kChangesLog = "velk::schedule::changes";

}  // namespace

std::string snapshot_key(std::string_view user_id, std::string_view week_key) {
  return std::string(kSnapshotPrefix) + std::string(user_id) + ":" + std::string(week_key);
}

bool looks_truncated(std::size_t known, std::size_t removed) {
  return known > 0 && removed > std::max<std::size_t>(2, known / 3);
}

const std::string& change_day(const diff::Change& change) {
  return std::visit(
      [](const auto& c) -> const std::string& {
        using C = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<C, diff::Added> || std::is_same_v<C, diff::Removed>) {
          return c.event.date;
        } else {
          return c.new_event.date;
        }
      },
      change);
}

ChangeServices ChangeServices::of(const context::AppState& state) {
  ChangeServices services;
  // A client of its own for each announcement, on the state's event loop and
  // with its test seams.
  services.push_client = [io = state.io, transport = state.transport] { return push::push_client(*io, *transport); };
  services.today = local_today;
  return services;
}

asio::awaitable<void> detect_schedule_changes(Handles handles, ChangeServices services, std::string user_id,
                                              std::string week_key, std::vector<diff::EventSnapshot> snapshots) {
  const std::string key = snapshot_key(user_id, week_key);
  auto read = handles.cache.get<std::vector<diff::EventSnapshot>>(key);
  std::optional<std::vector<diff::EventSnapshot>> known = co_await std::move(read);
  // Folded alike: a reference stored before repeats were folded holds an
  // event twice that the fresh read holds once, which is no cancellation.
  snapshots = diff::one_snapshot_per_event(std::move(snapshots));
  if (known) known = diff::one_snapshot_per_event(std::move(*known));
  if (!known) {
    // The first read of a week is the reference and announces nothing.
    auto store = handles.cache.set(key, snapshots, kSnapshotTtlSeconds);
    co_await std::move(store);
    co_return;
  }

  const auto changes = diff::diff(*known, snapshots);
  const auto removed = static_cast<std::size_t>(std::count_if(
      changes.begin(), changes.end(), [](const diff::Change& c) { return std::holds_alternative<diff::Removed>(c); }));
  if (looks_truncated(known->size(), removed)) {
    support::log::warn(kChangesLog, "lecture d'agenda incomplète : aucune annonce, référence conservée",
              {{"removed", std::to_string(removed)}, {"connus", std::to_string(known->size())}});
    co_return;
  }

  // Stored before any announcement, so a later read compares with this one
  // even when sending takes long.
  auto store = handles.cache.set(key, snapshots, kSnapshotTtlSeconds);
  co_await std::move(store);

  const std::string day_today = services.today ? services.today() : std::string();
  std::optional<http::Client> client;
  for (const auto& change : changes) {
    if (change_day(change) < day_today) continue;
    // Set before sending: a change counts as announced even when no browser
    // receives it, and two detections at once announce it once.
    auto mark = handles.cache.try_lock(std::string(kAnnouncedPrefix) + user_id + ":" + diff::change_key(change),
                                     kAnnouncedTtlSeconds);
    if (!co_await std::move(mark)) continue;
    if (!handles.config->push || !services.push_client) continue;
    if (!client) client = services.push_client();
    auto send = push::send_to_user(handles.cache, *handles.config->push, *client, user_id,
                                   push::Payload{"Emploi du temps", diff::describe(change), "/planning"});
    co_await std::move(send);
  }
}

}  // namespace velk::schedule
