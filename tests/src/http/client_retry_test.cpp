// A service that closes its idle connections at its own pace: a request cut
// on a kept connection before any byte of the answer is sent again on a
// fresh connection, once; one that got part of an answer, or that failed
// on a fresh connection, is not.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "src/http/client.hpp"
#include "tests/fakes/idle_closer.hpp"
#include "tests/fakes/run.hpp"

namespace {

using velk::fakes::IdleCloser;
using Cut = IdleCloser::Cut;

struct Sent {
  bool ok = false;
  std::string text;  // the body, or the error's message
};

Sent send(boost::asio::io_context& io, const velk::http::Client& client, velk::http::Request request) {
  auto task = client.send(std::move(request));
  auto result = velk::fakes::run(io, std::move(task));
  if (!result) return {false, result.error().message};
  return {true, result->body};
}

velk::http::Request catalogue(int page) {
  velk::http::Request r;
  r.url = "https://vazu.test/fpc/catalogue?page=" + std::to_string(page);
  return r;
}

// A form post to the same host. A large one, so that the reset lands while
// it is still being sent ("Failed sending data to the peer"), which curl
// does not retry by itself; a smaller one is cut as its head goes out.
velk::http::Request form_post(std::size_t field_bytes) {
  velk::http::Request r;
  r.method = "POST";
  r.url = "https://vazu.test/login";
  r.form = {{"username", "e.student"}, {"password", "hunter2"}, {"state", std::string(field_bytes, 's')}};
  return r;
}

constexpr std::size_t kLargeForm = 4 * 1024 * 1024;

TEST(ClientRetry, ARequestCutOnAKeptConnectionIsSentAgainOnAFreshOne) {
  struct Case {
    const char* name;
    Cut cut;
    std::size_t form_bytes;  // 0: a GET
  };
  const Case cases[] = {
      {"reset while a large form is sent", Cut::Reset, kLargeForm},
      {"reset as a small form is sent", Cut::Reset, 100},
      {"reset as a GET is sent", Cut::Reset, 0},
      {"closed without a reply to a form", Cut::Close, 100},
      {"closed without a reply to a GET", Cut::Close, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    boost::asio::io_context io;
    IdleCloser school(c.cut);
    velk::http::Client client(io, school.client_options());
    // A run of catalogue requests, then the request, a few times over: each
    // one after the first finds its kept connection closing.
    ASSERT_TRUE(send(io, client, catalogue(0)).ok);
    for (int round = 1; round <= 3; ++round) {
      const std::size_t requests = school.requests(), connections = school.connections();
      const Sent page = send(io, client, catalogue(round));
      ASSERT_TRUE(page.ok) << page.text;
      const Sent sent = send(io, client, c.form_bytes ? form_post(c.form_bytes) : catalogue(100 + round));
      ASSERT_TRUE(sent.ok) << "round " << round << ": " << sent.text;
      EXPECT_EQ(sent.text, "answer " + std::to_string(school.answered()));
      // Each of the two: cut once, then answered on a new connection.
      EXPECT_EQ(school.requests() - requests, 4u);
      EXPECT_EQ(school.connections() - connections, 2u);
    }
  }
}

TEST(ClientRetry, APartAnswerOrAFailedFreshConnectionIsNotSentAgain) {
  {
    SCOPED_TRACE("part of an answer on a kept connection");
    boost::asio::io_context io;
    IdleCloser school(Cut::PartialAnswer);
    velk::http::Client client(io, school.client_options());
    ASSERT_TRUE(send(io, client, catalogue(0)).ok);
    for (const auto& request : {catalogue(1), form_post(100)}) {
      const std::size_t requests = school.requests();
      EXPECT_FALSE(send(io, client, request).ok);
      EXPECT_EQ(school.requests() - requests, 1u);
      ASSERT_TRUE(send(io, client, catalogue(2)).ok);  // a fresh connection for the next
    }
  }
  for (const Cut cut : {Cut::Reset, Cut::Close}) {
    SCOPED_TRACE(cut == Cut::Reset ? "reset on a fresh connection" : "closed on a fresh connection");
    boost::asio::io_context io;
    IdleCloser school(cut, /*cut_fresh_too=*/true);
    velk::http::Client client(io, school.client_options());
    for (const auto& request : {catalogue(1), form_post(kLargeForm)}) {
      const std::size_t requests = school.requests();
      EXPECT_FALSE(send(io, client, request).ok);
      EXPECT_EQ(school.requests() - requests, 1u);
    }
    EXPECT_EQ(school.answered(), 0u);
  }
}

}  // namespace
