// The calendar feed's address check. An address it takes for one on the
// school's domain names that host to a standard URL parser too (no other
// reading of the same text reaches another host), and the canonical feed
// address built from an export page's link is itself on the domain.
#include <boost/url/parse.hpp>

#include "core/ical_feed_address.hpp"
#include "core/unicode.hpp"
#include "fuzz/check.hpp"

namespace ical = velk_core::ical;

namespace {

constexpr std::string_view kDomain = "example.fr";

std::string lowered(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = velk::fuzz::text_of(data, size);
  const std::string_view address = velk_core::unicode::trim(input);
  if (ical::feed_is_on_domain(address, kDomain)) {
    const auto host = ical::feed_host(address);
    VELK_FUZZ_CHECK(host.has_value());
    const auto url = boost::urls::parse_uri(address);
    if (url) {
      std::string other = lowered(url->encoded_host());
      while (!other.empty() && other.back() == '.') other.pop_back();
      VELK_FUZZ_CHECK(other == *host);
      VELK_FUZZ_CHECK(!url->has_userinfo());
    }
  }
  if (const auto feed = ical::canonical_feed(input, kDomain, "jdupont")) {
    VELK_FUZZ_CHECK(ical::feed_is_on_domain(*feed, kDomain));
  }
  if (const auto feed = ical::ics_address_in(input, kDomain, "JDupont@example.fr")) {
    VELK_FUZZ_CHECK(ical::feed_is_on_domain(*feed, kDomain));
  }
  (void)ical::feed_domain(input);
  return 0;
}
