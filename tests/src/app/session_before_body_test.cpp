// The writes that need a session, on the whole hosted server: without one,
// each is answered from its head, the body it declares is never read, and
// the connection closes after the answer.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/hosted_server.hpp"
#include "tests/support/raw_http.hpp"

namespace {

namespace asio = boost::asio;

struct Case {
  std::string method;
  std::string path;
  std::string content_type;
  std::size_t route_limit;  // the row's own body limit, when below the megabyte
  int status;               // the route's answer without a session
};

TEST(SessionBeforeBody, WithoutASessionNoDeclaredBodyIsRead) {
  constexpr std::size_t kDeclaredBytes = 1024 * 1024;
  const std::string json = "application/json";
  const std::vector<Case> cases = {
      // Signing is offered to its users only: anyone else finds nothing.
      {"POST", "/api/signature", json, kDeclaredBytes, 404},
      {"PUT", "/api/signature", json, kDeclaredBytes, 404},
      {"POST", "/api/events/batch", json, kDeclaredBytes, 401},
      {"POST", "/api/ical/feed", json, kDeclaredBytes, 401},
      {"POST", "/api/emargement/ue-pairing", json, 4096, 401},
      {"POST", "/api/admin/rooms/map", json, kDeclaredBytes, 401},
      {"POST", "/api/admin/catalog", json, kDeclaredBytes, 401},
      {"POST", "/api/push/subscribe", json, kDeclaredBytes, 401},
      {"POST", "/api/push/unsubscribe", json, kDeclaredBytes, 401},
      {"POST", "/api/admin/assos", json, kDeclaredBytes, 401},
      {"POST", "/api/fiches/ue/UE101", "multipart/form-data; boundary=b", kDeclaredBytes, 401},
  };
  velk::testing::HostedServer server;
  server.start();
  ASSERT_FALSE(server.base.empty());
  const auto port = static_cast<std::uint16_t>(std::stoi(server.base.substr(server.base.rfind(':') + 1)));
  auto working = asio::make_work_guard(server.io);
  std::thread running([&server] { server.io.run(); });
  for (const auto& c : cases) {
    const std::size_t declared = std::min(kDeclaredBytes, c.route_limit);
    velk::testing::RawClient client(port);
    client.send(c.method + " " + c.path + " HTTP/1.1\r\nHost: x\r\nContent-Type: " + c.content_type +
                "\r\nContent-Length: " + std::to_string(declared) + "\r\n\r\n[");
    const std::string answer = client.read_to_close();
    EXPECT_EQ(velk::testing::status_of(answer), c.status) << c.method << " " << c.path << ": " << answer;
    EXPECT_NE(answer.find("Connection: close"), std::string::npos) << c.method << " " << c.path << ": " << answer;
  }
  working.reset();
  server.io.stop();
  running.join();
}

}  // namespace
