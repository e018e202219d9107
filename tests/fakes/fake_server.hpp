// An HTTPS server on 127.0.0.1 that plays outside services in tests. It
// routes by host name, records every request, and answers from scripts.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "src/http/client.hpp"

namespace velk::fakes {

using Pairs = std::vector<std::pair<std::string, std::string>>;

struct Recorded {
  std::string host;    // without the port
  std::string method;
  std::string target;  // path and query exactly as sent
  std::string path;    // decoded path
  Pairs headers;
  std::string body;
  Pairs form;          // decoded form pairs of a urlencoded body, in wire order
  struct FilePart {
    std::string name, filename, content_type, content;
  };
  std::vector<FilePart> parts;  // of a multipart/form-data body

  std::string header(std::string_view name) const;  // "" when absent
};

struct Script {
  int status = 200;
  Pairs headers;
  std::string body;
  std::chrono::milliseconds delay{0};
  bool never_answer = false;  // holds the request until the server stops
  bool chunked = false;       // sends the body without Content-Length
  // Content coding of the body as sent: "" (none), "gzip" or "br". The fake
  // compresses the body itself and names the coding in Content-Encoding.
  std::string encoding{};
};

using Handler = std::function<Script(const Recorded&)>;

class FakeServer {
 public:
  FakeServer();
  ~FakeServer();
  FakeServer(const FakeServer&) = delete;
  FakeServer& operator=(const FakeServer&) = delete;

  // `path` is compared with the decoded path, without the query; "*" takes
  // every path of the host.
  void route(const std::string& host, const std::string& method, const std::string& path, Handler handler);
  void answer(const std::string& host, const std::string& method, const std::string& path, Script script);

  int port() const;
  std::string base(const std::string& host) const;  // "https://host" (port routed by the client seam)
  const std::string& ca_file() const;

  std::vector<Recorded> requests() const;
  std::vector<Recorded> requests_to(const std::string& host, const std::string& path) const;
  std::size_t in_flight() const;
  std::size_t max_in_flight() const;
  void clear_requests();

  // Client settings that trust the test CA and send every host here.
  http::ClientOptions client_options(http::ClientOptions base = {}) const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace velk::fakes
