// A test of a service the student signs in to through the fake school's
// identity provider and CAS: the fakes, the captured log and the checks
// every such sign-on ends on.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "src/support/log.hpp"
#include "tests/fakes/fake_server.hpp"
#include "tests/fakes/hub.hpp"
#include "tests/fakes/school.hpp"

namespace velk::testing {

struct SsoServiceTest : ::testing::Test {
  boost::asio::io_context io;
  fakes::FakeServer fake;
  fakes::FakeSchool school{fake, std::string(VELK_FIXTURES) + "/sso"};
  support::log::Capture capture;

  // The school's sign-on hosts, identity provider and transport, on the
  // settings of a service.
  template <class Settings>
  void sign_on_settings(Settings& s) const {
    s.hosts = {fakes::FakeSchool::kCasHost, fakes::FakeSchool::kIdpHost};
    s.idp_entity_id = fakes::FakeServiceProvider::kEntityId;
    s.transport = fake.client_options();
  }

  bool logged(const std::string& line) const { return fakes::has_line(capture, line); }
  std::size_t count(const std::string& host, const std::string& method, const std::string& path) const {
    return fakes::count_requests(fake, host, method, path);
  }

  void expect_password_only_at_cas() const {
    EXPECT_TRUE(fakes::password_leaks(fake, school.password).empty())
        << ::testing::PrintToString(fakes::password_leaks(fake, school.password));
  }

  // No password, token, cookie value, ticket or SAML message in any event:
  // `secrets` are the service's own.
  void expect_clean_log(std::vector<std::string> secrets) const {
    secrets.insert(secrets.begin(), school.password);
    auto found = fakes::secrets_logged(capture.events(), std::move(secrets));
    EXPECT_TRUE(found.empty()) << ::testing::PrintToString(found);
  }
};

}  // namespace velk::testing
