// The phones' copy of a whole directory: one list per directory that every
// phone with a signed-in intranet cookie reads, filled by a background scan
// made with the cookie of the phone that found it missing. A claim with an
// expiry allows one scan per directory at a time across every server that
// shares the store; it is never released, it expires.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "src/cache/cache.hpp"
#include "src/modules/annuaire.hpp"

namespace velk::modules::annuaire {

inline constexpr std::uint64_t kPhoneListSeconds = 86400;
inline constexpr std::uint64_t kPhoneScanClaimSeconds = 600;

// "mobileannuaire:" + directory number.
std::string phone_list_key(std::string_view dir);
// "mobileannuaire:lock:" + directory number.
std::string phone_scan_claim_key(std::string_view dir);

// Reads the whole directory and stores it under its list key for a day,
// only when every page was read: a scan stopped by a lost session or missing
// pages stores nothing, so the list is never answered as whole when it is
// not. An empty directory stores nothing either.
boost::asio::awaitable<void> scan_for_phones(cache::Cache cache, Reader reader, std::string dir);

// The stored whole directory; none while it is unknown, in which case a scan
// with `reader` is started detached unless another one holds the claim.
boost::asio::awaitable<std::optional<std::vector<AnnuaireEntry>>> phone_directory(cache::Cache cache, Reader reader,
                                                                                 std::string dir);

}  // namespace velk::modules::annuaire
