// The answers a page test gives to the requests its browser intercepts:
// fixtures by address ("path?query", else the bare path; a status below 0
// is a network failure), requests held until the test releases them, and
// the record of every request seen.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "tests/support/browser.hpp"

namespace velk::testing {

struct FixtureAnswers {
  std::map<std::string, Answer> answers;
  std::set<std::string> hold;               // the next request to each address waits
  std::map<std::string, std::string> held;  // address to the waiting request's id
  std::vector<PausedRequest> seen;

  // Unknown addresses get 404.
  void answer(Browser& browser, const PausedRequest& r) {
    seen.push_back(r);
    const std::string key = r.query.empty() ? r.path : r.path + "?" + r.query;
    if (hold.erase(key)) {
      held[key] = r.id;
      return;
    }
    auto found = answers.find(key);
    if (found == answers.end()) found = answers.find(r.path);
    if (found == answers.end()) {
      browser.fulfil(r.id, Answer{404, "Not found", "text/plain"});
    } else {
      send(browser, r.id, found->second);
    }
  }

  // Answers a held request, with its fixture or with `with`.
  // Handles the browser's messages until a request to `key` is held.
  bool wait_held(Browser& browser, const std::string& key, std::chrono::milliseconds timeout) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (!held.contains(key) && std::chrono::steady_clock::now() < end) {
      browser.pump(std::chrono::milliseconds(20));
    }
    return held.contains(key);
  }

  // A request the page has only just sent may still be on its way: it is
  // waited for, for as long as a slow machine needs.
  void release(Browser& browser, const std::string& key, std::optional<Answer> with = std::nullopt) {
    wait_held(browser, key, std::chrono::seconds(20));
    auto at = held.find(key);
    ASSERT_NE(at, held.end()) << key << " was not asked for";
    const std::string id = at->second;
    held.erase(at);
    if (with) {
      send(browser, id, *with);
      return;
    }
    const auto found = answers.find(key);
    ASSERT_NE(found, answers.end()) << key;
    send(browser, id, found->second);
  }

  // The queries of the requests to `path`, in order.
  std::vector<std::string> asked(const std::string& path) const {
    std::vector<std::string> out;
    for (const auto& r : seen) {
      if (r.path == path) out.push_back(r.query);
    }
    return out;
  }

 private:
  static void send(Browser& browser, const std::string& id, const Answer& a) {
    if (a.status < 0) {
      browser.fail(id);
    } else {
      browser.fulfil(id, a);
    }
  }
};

}  // namespace velk::testing
