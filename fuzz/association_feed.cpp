// The association feed's addresses: the first line is the address an
// administrator registered, each later line the Location of one more
// redirect, resolved against the address before it. At every hop the host
// a request would go to is a dotted domain name that the client's strict
// parser reads alike, never an address in any form a resolver takes as a
// number (which would skip the resolution and its check) nor an internal
// name; and the check of the resolved addresses lets no loopback, private,
// link-local, shared or multicast address through, IPv4 written inside
// IPv6 included (the input's first bytes as an address, and its first line
// when it is one).
#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include <boost/asio/ip/address.hpp>
#include <boost/url/parse.hpp>

#include "core/ascii.hpp"
#include "fuzz/check.hpp"
#include "src/http/url.hpp"
#include "src/modules/assos.hpp"

namespace asio = boost::asio;
namespace assos = velk::modules::assos;

namespace {

bool is_numeric_host(const std::string& host) {
  in_addr v4{};
  in6_addr v6{};
  if (inet_aton(host.c_str(), &v4) != 0 || inet_pton(AF_INET6, host.c_str(), &v6) == 1) return true;
  addrinfo hints{};
  hints.ai_flags = AI_NUMERICHOST;
  addrinfo* found = nullptr;
  const int rc = getaddrinfo(host.c_str(), nullptr, &hints, &found);
  if (found != nullptr) freeaddrinfo(found);
  return rc == 0;
}

void check_target(const std::string& url, const assos::FeedTarget& target) {
  const std::string& host = target.host;
  VELK_FUZZ_CHECK(!host.empty() && host.back() != '.' && host.find('.') != std::string::npos);
  VELK_FUZZ_CHECK(std::all_of(host.begin(), host.end(), [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return b > 0x20 && b < 0x7f && !(c >= 'A' && c <= 'Z');
  }));
  VELK_FUZZ_CHECK(!is_numeric_host(host));
  VELK_FUZZ_CHECK(!host.ends_with(".internal") && host != "localhost.localdomain" && host != "host.docker.internal");
  VELK_FUZZ_CHECK(target.port.size() <= 5 && std::all_of(target.port.begin(), target.port.end(), [](char c) {
    return c >= '0' && c <= '9';
  }));
  if (!target.port.empty()) VELK_FUZZ_CHECK(std::stoi(target.port) <= 65535);
  const auto parsed = boost::urls::parse_absolute_uri(url);
  VELK_FUZZ_CHECK(parsed.has_value());
  VELK_FUZZ_CHECK(velk_core::ascii::to_lower(parsed->scheme()) == "https");
  VELK_FUZZ_CHECK(velk_core::ascii::to_lower(parsed->encoded_host()) == host);
}

bool in_v4(std::uint32_t v, std::uint32_t net, int bits) { return (v >> (32 - bits)) == (net >> (32 - bits)); }

// Loopback, private, link-local, shared, "this network", multicast and
// broadcast: never to be reached.
bool inner_v4(std::uint32_t v) {
  return in_v4(v, 0x7f000000, 8) || in_v4(v, 0x0a000000, 8) || in_v4(v, 0xac100000, 12) ||
         in_v4(v, 0xc0a80000, 16) || in_v4(v, 0xa9fe0000, 16) || in_v4(v, 0x64400000, 10) ||
         in_v4(v, 0x00000000, 8) || in_v4(v, 0xe0000000, 4) || v == 0xffffffff;
}

bool inner(const asio::ip::address& address) {
  if (address.is_v4()) return inner_v4(address.to_v4().to_uint());
  const auto b = address.to_v6().to_bytes();
  const auto zero = [&](int from, int to) { return std::all_of(b.begin() + from, b.begin() + to, [](auto x) { return x == 0; }); };
  const std::uint32_t tail = (std::uint32_t{b[12]} << 24) | (std::uint32_t{b[13]} << 16) | (std::uint32_t{b[14]} << 8) | b[15];
  if (zero(0, 10) && b[10] == 0xff && b[11] == 0xff) return inner_v4(tail);               // ::ffff:a.b.c.d
  if (zero(0, 12)) return inner_v4(tail);                                              // ::a.b.c.d, :: and ::1
  if (b[0] == 0 && b[1] == 0x64 && b[2] == 0xff && b[3] == 0x9b && zero(4, 12)) return inner_v4(tail);  // NAT64
  return b[0] == 0xff || (b[0] & 0xfe) == 0xfc || (b[0] == 0xfe && (b[1] & 0xc0) == 0x80) ||
         (b[0] == 0xfe && (b[1] & 0xc0) == 0xc0);
}

void check_address(const asio::ip::address& address) {
  if (inner(address)) VELK_FUZZ_CHECK(!assos::is_public_address(address));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = velk::fuzz::text_of(data, size);
  if (size >= 16) {
    asio::ip::address_v6::bytes_type v6{};
    std::copy(data, data + 16, v6.begin());
    check_address(asio::ip::address_v6(v6));
  }
  if (size >= 4) check_address(asio::ip::address_v4(asio::ip::address_v4::bytes_type{data[0], data[1], data[2], data[3]}));

  std::vector<std::string_view> lines;
  for (std::size_t at = 0; at <= input.size();) {
    const std::size_t nl = std::min(input.find('\n', at), input.size());
    lines.push_back(input.substr(at, nl - at));
    at = nl + 1;
  }
  boost::system::error_code ec;
  const auto written = asio::ip::make_address(std::string(lines.front()), ec);
  if (!ec) check_address(written);

  std::string current(lines.front());
  for (std::size_t hop = 0; hop <= static_cast<std::size_t>(assos::kFeedMaxRedirects); ++hop) {
    const auto target = assos::feed_target(current);
    if (!target) break;
    check_target(current, *target);
    if (hop + 1 >= lines.size()) break;
    auto next = velk::http::resolve_url(current, lines[hop + 1]);
    if (!next) break;
    current = std::move(*next);
  }
  return 0;
}
