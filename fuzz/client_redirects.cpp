// The outgoing client's redirect handling, against a loopback server that
// answers each hop from the input: the first byte picks the method (GET,
// POST with a form body, HEAD) and the policy (at most three redirects,
// none, or a predicate), each later line is one hop's answer, its status
// in three digits and then its Location (none when empty). Every host name
// is routed to the server. Properties: the policy's bound holds; the bearer
// token and the caller's own Cookie go only with requests to the first
// host, and never again once a hop went elsewhere; 303, and 301/302 after a
// POST, continue as GET (HEAD stays HEAD) without a body, while 307/308
// repeat the method and the body; an answer comes back only when it is no
// redirect the policy follows, and with the last hop's status.
#include <algorithm>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "core/ascii.hpp"
#include "fuzz/check.hpp"
#include "fuzz/loopback.hpp"
#include "fuzz/run.hpp"
#include "src/http/client.hpp"
#include "src/http/url.hpp"

namespace asio = boost::asio;
namespace http = velk::http;
using velk_core::ascii::to_lower;

namespace {

constexpr int kMostRedirects = 3;
constexpr std::size_t kMostPredicateChain = 5;
constexpr std::string_view kBearer = "s3cret";
constexpr std::string_view kCookie = "c=1";
constexpr std::string_view kFirstUrl = "http://first.test/start?q=1";
constexpr std::string_view kFormBody = "a=b";

struct Hop {
  int status = 200;
  std::string location;
};

std::string answer_of(const Hop& hop) {
  std::string out = "HTTP/1.1 " + std::to_string(hop.status) + " X\r\n";
  if (!hop.location.empty()) out += "Location: " + hop.location + "\r\n";
  return out + "Content-Length: 0\r\nConnection: close\r\n\r\n";
}

bool followed(int status) { return status == 301 || status == 302 || status == 303 || status == 307 || status == 308; }

// The host a request was sent to, without its port, in lower case.
std::string host_of(const velk::fuzz::Received& request) {
  const std::string* host = request.header("host");
  if (!host) return {};
  std::string_view h = *host;
  if (h.starts_with('[')) {
    h = h.substr(0, h.find(']') + 1);
  } else {
    h = h.substr(0, h.rfind(':'));
  }
  return to_lower(h);
}

bool carries_credentials(const velk::fuzz::Received& request) {
  const std::string* authorization = request.header("authorization");
  const std::string* cookie = request.header("cookie");
  return (authorization && authorization->find(kBearer) != std::string::npos) ||
         (cookie && cookie->find(kCookie) != std::string::npos);
}

struct World {
  asio::io_context io;
  velk::fuzz::LoopbackServer server{io};
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static World world;
  if (size == 0) return 0;
  const std::string_view methods[] = {"GET", "POST", "HEAD"};
  const std::string method(methods[data[0] % 3]);
  const int policy = (data[0] / 3) % 3;  // 0: limited, 1: none, 2: a predicate

  std::vector<Hop> hops;
  const std::string_view input = velk::fuzz::text_of(data + 1, size - 1);
  for (std::size_t at = 0; at < input.size();) {
    const std::size_t nl = std::min(input.find('\n', at), input.size());
    std::string_view line = input.substr(at, nl - at);
    at = nl + 1;
    Hop hop;
    if (line.size() >= 3 && std::all_of(line.begin(), line.begin() + 3, [](char c) { return c >= '0' && c <= '9'; })) {
      hop.status = std::stoi(std::string(line.substr(0, 3)));
      line.remove_prefix(3);
    } else {
      hop.status = 302;
    }
    // The line is one header value: no line end of its own.
    for (char c : line) {
      if (c != '\r') hop.location.push_back(c);
    }
    hops.push_back(std::move(hop));
  }
  std::vector<std::string> answers;
  for (const auto& hop : hops) answers.push_back(answer_of(hop));
  world.server.script(std::move(answers), false);

  http::ClientOptions options;
  options.connect_to[""] = "127.0.0.1:" + std::to_string(world.server.port());
  options.total_timeout = std::chrono::seconds(10);
  std::vector<std::vector<std::string>> asked;
  switch (policy) {
    case 0: options.redirects = http::RedirectPolicy::limited(kMostRedirects); break;
    case 1: options.redirects = http::RedirectPolicy::none(); break;
    default:
      options.redirects = http::RedirectPolicy::custom([&asked](const std::vector<std::string>& chain,
                                                                const std::string& next) {
        asked.push_back(chain);
        asked.back().push_back(next);
        if (next.find("error") != std::string::npos) return http::RedirectAction::Error;
        if (next.find("stop") != std::string::npos || chain.size() >= kMostPredicateChain) {
          return http::RedirectAction::Stop;
        }
        return http::RedirectAction::Follow;
      });
  }
  http::Client client(world.io, options);
  http::Request request;
  request.method = method;
  request.url = std::string(kFirstUrl);
  request.bearer = std::string(kBearer);
  request.headers.emplace_back("Cookie", std::string(kCookie));
  if (method == "POST") {
    request.body = std::string(kFormBody);
    request.content_type = "application/x-www-form-urlencoded";
  }
  const auto result = velk::fuzz::run(world.io, client.send(std::move(request)));
  const auto& received = world.server.received();

  const std::size_t most = policy == 0 ? kMostRedirects + 1 : policy == 1 ? 1 : kMostPredicateChain;
  VELK_FUZZ_CHECK(received.size() <= most);
  if (received.empty()) return 0;
  VELK_FUZZ_CHECK(received[0].method == method && received[0].target == "/start?q=1");
  VELK_FUZZ_CHECK(carries_credentials(received[0]));
  bool left = false;
  for (std::size_t i = 0; i < received.size(); ++i) {
    left = left || host_of(received[i]) != host_of(received[0]);
    if (left) VELK_FUZZ_CHECK(!carries_credentials(received[i]));
    if (i == 0) continue;
    const int before = hops[i - 1].status;
    const auto& previous = received[i - 1];
    VELK_FUZZ_CHECK(followed(before));
    if (before == 303 || ((before == 301 || before == 302) && previous.method == "POST")) {
      VELK_FUZZ_CHECK(received[i].method == (previous.method == "HEAD" ? "HEAD" : "GET"));
      VELK_FUZZ_CHECK(received[i].body.empty() && !received[i].header("content-type"));
    } else {
      VELK_FUZZ_CHECK(received[i].method == previous.method && received[i].body == previous.body);
    }
  }
  // The predicate sees the chain so far, which starts at the first address.
  for (std::size_t i = 0; i < asked.size(); ++i) {
    VELK_FUZZ_CHECK(asked[i].size() == i + 2 && asked[i].front() == kFirstUrl);
  }

  if (!result) {
    if (result.error().kind == http::ErrorKind::TooManyRedirects) {
      VELK_FUZZ_CHECK(policy == 0 && received.size() == kMostRedirects + 1);
    }
    if (result.error().kind == http::ErrorKind::RedirectRefused) VELK_FUZZ_CHECK(policy == 2);
    return 0;
  }
  const std::size_t last = received.size() - 1;
  const int status = last < hops.size() ? hops[last].status : 200;
  VELK_FUZZ_CHECK(result->status == status);
  if (policy == 0 && followed(status)) {
    const auto location = result->header("location");
    VELK_FUZZ_CHECK(!location || !http::resolve_url(result->url, *location));
  }
  return 0;
}
