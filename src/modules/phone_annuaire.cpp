/*
 * Answers phones from one cached list per directory and, when the list is absent, lets the caller
 * that wins the claim start a detached scan. That caller gets nullopt like the others, since
 * nobody waits for the scan: a later call finds its list.
 */
#include "src/modules/phone_annuaire.hpp"

#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "src/support/log.hpp"

namespace velk::modules::annuaire {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kPhoneAnnuaireLog = "velk::modules::phone_annuaire";

}  // namespace

std::string phone_list_key(std::string_view dir) { return "mobileannuaire:" + std::string(dir); }
std::string phone_scan_claim_key(std::string_view dir) { return "mobileannuaire:lock:" + std::string(dir); }

asio::awaitable<void> scan_for_phones(cache::Cache cache, Reader reader, std::string dir) {
  auto reading = fetch_all_annuaire(std::move(reader), dir);
  auto read = co_await std::move(reading);
  if (!read) {
    support::log::warn(kPhoneAnnuaireLog, "phone directory scan: page 1 could not be read", {{"dir", dir}});
    co_return;
  }
  ScanOutcome outcome = std::move(*read);
  if (outcome.pages_missed > 0) {
    support::log::warn(kPhoneAnnuaireLog, "phone directory scan incomplete, nothing stored",
              {{"dir", dir}, {"pages_missed", std::to_string(outcome.pages_missed)}});
    co_return;
  }
  if (outcome.entries.empty()) co_return;
  auto storing = cache.set(phone_list_key(dir), outcome.entries, kPhoneListSeconds);
  co_await std::move(storing);
}

asio::awaitable<std::optional<std::vector<AnnuaireEntry>>> phone_directory(cache::Cache cache, Reader reader,
                                                                          std::string dir) {
  auto reading = cache.get<std::vector<AnnuaireEntry>>(phone_list_key(dir));
  auto list = co_await std::move(reading);
  if (list) co_return list;
  // A scan that stores nothing leaves the claim in place, so a directory that cannot be read is
  // tried at most once per 600 seconds, however many phones ask.
  auto claiming = cache.try_lock(phone_scan_claim_key(dir), kPhoneScanClaimSeconds);
  if (co_await std::move(claiming)) {
    auto executor = co_await asio::this_coro::executor;
    // The scan takes its cache, reader and directory by value, so its own frame keeps them after
    // this coroutine has returned.
    asio::co_spawn(executor, scan_for_phones(cache, std::move(reader), dir), asio::detached);
  }
  co_return std::nullopt;
}

}  // namespace velk::modules::annuaire
