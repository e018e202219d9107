// Plays the intranet's classic-ASP hand-over for the revival and the
// keep-alive: counts the hand-overs, can take its time, and fails the ones it
// is told to. The n-th hand-over gives the token "asp-n" unless told otherwise.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "src/auth/bridge_revival.hpp"

namespace velk::fakes {

class CountingBridge {
 public:
  int calls = 0;
  std::chrono::milliseconds delay{0};
  // The error of the n-th hand-over (counted from 1), or none.
  std::function<std::optional<context::models::ApiError>(int)> failure = [](int) { return std::nullopt; };
  // The token of the n-th hand-over.
  std::function<std::string(int)> token = [](int n) { return "asp-" + std::to_string(n); };
  // The Cookie header each hand-over was given.
  std::vector<std::string> cookie_headers;

  // Must not outlive this object.
  auth::bridge::BridgeSetup setup() {
    return [this](session::AuthSession auth) { return hand_over(this, std::move(auth)); };
  }

 private:
  static boost::asio::awaitable<velk_core::Result<auth::bridge::HandOver, context::models::ApiError>> hand_over(
      CountingBridge* self, session::AuthSession auth) {
    const int n = ++self->calls;
    self->cookie_headers.push_back(auth.cookie_header_str());
    if (self->delay.count() > 0) {
      boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
      timer.expires_after(self->delay);
      auto wait = timer.async_wait(boost::asio::use_awaitable);
      co_await std::move(wait);
    }
    if (auto e = self->failure(n)) co_return velk_core::err(std::move(*e));
    co_return auth::bridge::HandOver{self->token(n),
                                     session::CookieMap{{"ASPSESSIONID", "s" + std::to_string(n)}, {"sso", "k"}}};
  }
};

}  // namespace velk::fakes
