// A test of a module that reads the student's records on the fake intranet:
// the fake, the captured log, a memory cache and a client through the fake.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include <boost/asio/io_context.hpp>

#include "src/cache/cache.hpp"
#include "src/cache/mem/clock.hpp"
#include "src/http/client.hpp"
#include "src/support/log.hpp"
#include "tests/fakes/fake_server.hpp"
#include "tests/fakes/intranet_records.hpp"

namespace velk::testing {

struct RecordsTest : ::testing::Test {
  boost::asio::io_context io;
  fakes::FakeServer fake;
  fakes::FakeRecords vazu{fake};
  support::log::Capture capture;
  cache::Cache cache = cache::Cache::in_memory(std::make_shared<cache::mem::ManualClock>());
  http::Client client{io, fake.client_options()};
};

}  // namespace velk::testing
