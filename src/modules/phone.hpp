// What the phone API of the hosted server works with: the checks of every
// call (the quota, then the phone's intranet cookie), the directory read
// with that cookie, and the year statistics' two steps, which belong to the
// schedule subsystem above this floor and come in built by the wiring.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/models.hpp"
#include "src/auth/phone_cookie.hpp"
#include "src/modules/annuaire.hpp"

namespace velk::modules::phone {

struct PhoneServices {
  // The quota's counts (the cache every phone route reads too), the
  // context script's client and the configuration.
  auth::PhoneCheck check;
  // The year the scan cached for the user, personalised; empty when none is.
  std::function<boost::asio::awaitable<std::vector<velk_core::models::AgendaEvent>>(std::string user_id,
                                                                                  std::string group_id)>
      year_events;
  // Starts a year scan with the phone's cookie unless one is under way.
  std::function<boost::asio::awaitable<void>(std::string cookie, std::string user_id, std::string group_id)>
      start_year_scan;
};

// The directory reader on the configured intranet with the phone's cookie.
inline annuaire::Reader directory_reader(const PhoneServices& services, std::string cookie) {
  return {services.check.http, services.check.config->addresses.pass_base, std::move(cookie)};
}

}  // namespace velk::modules::phone
