// The remote shared cache service, played on a FakeServer host: GET and PUT
// of values under "<prefix>/c/<key>", POST of locks under
// "<prefix>/lock/<key>", each checked for the bearer token. It records what
// it was asked and can be scripted to answer otherwise or not at all.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/fakes/fake_server.hpp"

namespace velk::fakes {

class SharedCacheFake {
 public:
  struct Call {
    std::string method;
    std::string raw_path;  // the request's path exactly as sent, without the query
    std::string key;       // the key segment, decoded
    std::optional<std::string> ttl;  // the "X-Cache-TTL" header, when sent
    std::string authorization;
    std::string content_type;  // "" when none was sent
    std::string body;
  };

  SharedCacheFake(FakeServer& server, std::string host = "cache.test", std::string prefix = "",
                  std::string token = "secret-token");

  std::string base_url() const;  // "https://host<prefix>"
  const std::string& token() const;

  // Values the service holds; lifetimes are recorded, not counted.
  void put(const std::string& key, std::string value);
  std::optional<std::string> value(const std::string& key) const;
  // Locks already held elsewhere.
  void hold_lock(const std::string& key);

  // Every later request of `method` gets this answer instead ("" for all
  // methods); cleared by `reset_script`.
  void script(const std::string& method, Script answer);
  void reset_script();

  std::vector<Call> calls() const;
  // The latest call; an empty one (no method) when none came, so that a
  // check of it fails instead of reading past an empty record.
  Call last_call() const;
  std::size_t count(const std::string& method) const;

  struct State;

 private:
  std::shared_ptr<State> state_;
  std::string host_;
  std::string prefix_;
};

}  // namespace velk::fakes
