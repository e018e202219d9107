/*
 * Keeps a register of associations in the cache and merges the calendars of the active ones into
 * one list of events. `register_asso` validates an administrator's input and stores it through
 * `upsert`. `all_events` goes through `list`, runs one `events_for` per active association in
 * parallel, and joins the results in register order. `events_for` answers from cached events or
 * has `FeedReader::fetch` read the feed, then passes each parsed event through `convert`. Before
 * each hop, `feed_target` checks the address and `pinned_target` fixes where the connection goes.
 * Shared state lives only in the cache: one set of slugs, one record per slug and one event list
 * per slug.
 */
#include "src/modules/assos.hpp"

#include <algorithm>
#include <array>
#include <exception>
#include <tuple>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/url/parse.hpp>

#include "core/ascii.hpp"
#include "core/percent.hpp"
#include "core/unicode.hpp"
#include "src/http/body_text.hpp"
#include "src/http/url.hpp"
#include "src/session/session.hpp"
#include "src/support/log.hpp"

namespace velk::modules::assos {

namespace asio = boost::asio;
namespace unicode = velk_core::unicode;

namespace {

constexpr std::string_view kLog = "velk::modules::assos";

// Compared with a host that is already lower-cased and stripped of trailing dots, so entries must
// be written that way. "localhost.localdomain" is the entry that the other host tests would let
// through.
constexpr std::array<std::string_view, 11> kInternalHosts = {
    "redis",    "localhost",  "localhost.localdomain", "127.0.0.1", "::1",
    "0.0.0.0",  "postgres",   "postgresql",            "mariadb",   "mysql",
    "host.docker.internal",
};

using velk_core::ascii::is_alpha;
using velk_core::ascii::is_digit;
using velk_core::ascii::is_hex_digit;

// Code points that a URL host may not hold once percent-decoded.
bool forbidden_in_host(unsigned char c) {
  if (c <= 0x20 || c == 0x7f) return true;
  // "%" is in the set because the host is decoded only once: "%2561" becomes "%61", which is
  // refused here instead of being left for another reader to decode further. An encoded "/", ":"
  // or "@" is refused too, since it would move the end of the host for whoever reads the decoded
  // text.
  static constexpr std::string_view kForbidden = "#%/:<>?@[\\]^|";
  return kForbidden.find(static_cast<char>(c)) != std::string_view::npos;
}

// A URL parser reads a host whose last label is a number (decimal, "0x"
// hexadecimal, or a leading-zero octal, all digits) as an IPv4 address:
// "127.1" and "0x7f.1" reach 127.0.0.1 just as "127.0.0.1" does.
bool ends_in_a_number(std::string_view host) {
  std::vector<std::string_view> labels;
  std::size_t pos = 0;
  while (true) {
    const std::size_t dot = host.find('.', pos);
    labels.push_back(host.substr(pos, dot == std::string_view::npos ? std::string_view::npos : dot - pos));
    if (dot == std::string_view::npos) break;
    pos = dot + 1;
  }
  // One trailing dot is dropped before judging, so "127.0.0.1." is still judged on "1". The size
  // test keeps at least one label, which makes `back()` valid even for an empty host.
  if (labels.size() > 1 && labels.back().empty()) labels.pop_back();
  const std::string_view last = labels.back();
  if (last.empty()) return false;
  if (velk_core::ascii::is_digits(last)) return true;
  if (last.size() >= 2 && last[0] == '0' && (last[1] == 'x' || last[1] == 'X')) {
    // A bare "0x" has nothing left to test, so `all_of` is true and it counts as a number as well.
    return std::all_of(last.begin() + 2, last.end(), is_hex_digit);
  }
  return false;
}

// The host of an "https" address read the way a browser's URL parser reads
// it: surrounding controls and blanks dropped, tabs and line breaks removed
// anywhere, the scheme in any case, any run of slashes or backslashes before
// the authority, user information skipped, the host percent-decoded and
// lower-cased. None when it does not parse, for another scheme, for an IP
// address in any form, and for a host outside ASCII (such hosts are not
// accepted for feeds).
std::optional<std::string> https_host(std::string_view raw) {
  const std::string text = http::as_browsers_read(raw);
  const std::size_t colon = text.find(':');
  // The order of the tests matters: `text[0]` is read only once a colon was found past position 0,
  // so the text cannot be empty there.
  if (colon == std::string::npos || colon == 0 || !is_alpha(text[0])) return std::nullopt;
  std::string scheme;
  for (std::size_t i = 0; i < colon; ++i) {
    const char c = text[i];
    if (!is_alpha(c) && !is_digit(c) && c != '+' && c != '-' && c != '.') return std::nullopt;
    scheme.push_back(velk_core::ascii::lower(c));
  }
  if (scheme != "https") return std::nullopt;
  std::string_view rest = std::string_view(text).substr(colon + 1);
  while (!rest.empty() && (rest.front() == '/' || rest.front() == '\\')) rest.remove_prefix(1);
  // A backslash ends the authority just as a slash does. When none of the four characters occurs,
  // `substr` receives `npos` and takes the whole rest.
  std::string_view authority = rest.substr(0, rest.find_first_of("/\\?#"));
  if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  if (authority.starts_with('[')) return std::nullopt;  // an IPv6 address
  std::string_view encoded = authority;
  if (const std::size_t port_colon = authority.find(':'); port_colon != std::string_view::npos) {
    encoded = authority.substr(0, port_colon);
    const std::string_view port = authority.substr(port_colon + 1);
    // At most five digits are let through, which keeps `std::stoi` below within range. "99999"
    // passes this test and is refused by the next one, while an empty port, as in "host:", is
    // accepted.
    if (port.size() > 5 || !std::all_of(port.begin(), port.end(), is_digit)) return std::nullopt;
    if (!port.empty() && std::stoi(std::string(port)) > 65535) return std::nullopt;
  }
  std::string host;
  for (const char c : velk_core::percent::percent_decode(encoded)) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x80 || forbidden_in_host(byte)) return std::nullopt;
    host.push_back(velk_core::ascii::lower(c));
  }
  if (host.empty() || ends_in_a_number(host)) return std::nullopt;
  return host;
}

// Resolves the host once and gives back the "ip:port" text to connect to. It gives none when the
// lookup fails, when it has no results, or when one of the results is not public.
asio::awaitable<std::optional<std::string>> pinned_target(asio::io_context& io, std::string host,
                                                          std::string port) {
  asio::ip::tcp::resolver resolver(io);
  auto lookup = resolver.async_resolve(host, port, asio::as_tuple(asio::use_awaitable));
  auto [ec, results] = co_await std::move(lookup);
  if (ec || results.empty()) co_return std::nullopt;
  for (const auto& entry : results) {
    if (!is_public_address(entry.endpoint().address())) co_return std::nullopt;
  }
  const auto address = results.begin()->endpoint().address();
  // An IPv6 address needs brackets, because its own colons could not be told from the one before
  // the port.
  const std::string ip = address.is_v6() ? "[" + address.to_string() + "]" : address.to_string();
  co_return ip + ":" + port;
}

// An entry under the empty key counts as a route for every host. A routed host skips the lookup
// and the public-address test in `fetch`.
bool routed_by_seams(const http::ClientOptions& options, const std::string& host) {
  return options.connect_to.contains("") || options.connect_to.contains(host);
}

}  // namespace

// ---------------------------------------------------------------------------
// Validation

bool valid_slug(std::string_view text) {
  // Lengths are in bytes, and a hyphen may stand anywhere. Leaving out ":" also keeps cache keys
  // apart: a slug "cache:x" would put its record at "asso:cache:x", which is where the events of
  // "x" are kept.
  if (text.size() < 2 || text.size() > 32) return false;
  return std::all_of(text.begin(), text.end(), [](char c) { return velk_core::ascii::is_lower(c) || is_digit(c) || c == '-'; });
}

bool valid_color(std::string_view text) {
  // The length is tested first, so `text[0]` and `begin() + 1` exist. "#1a2B3c" passes; the short
  // form "#abc" does not.
  return text.size() == 7 && text[0] == '#' && std::all_of(text.begin() + 1, text.end(), is_hex_digit);
}

std::optional<std::string> ical_url_host(std::string_view text) {
  // The limit itself is refused: 2047 bytes pass and 2048 do not.
  if (text.size() >= kMaxUrlBytes) return std::nullopt;
  // A URL parser would drop blanks and controls around or inside the
  // address, but the address is stored and requested as written: one that
  // holds any is refused rather than fetched in another form.
  if (text.find(' ') != std::string_view::npos ||
      velk_core::unicode::has_control(text, velk_core::unicode::Controls::c0_and_del)) {
    return std::nullopt;
  }
  auto host = https_host(text);
  if (!host) return std::nullopt;
  // "localhost." is "localhost" to a resolver.
  std::string_view name = *host;
  while (!name.empty() && name.back() == '.') name.remove_suffix(1);
  // A name with a single label, such as "intranet", would be looked up within the server's own
  // network, so at least one inner dot is required. A host made of dots alone is empty by now and
  // is refused here too.
  if (name.find('.') == std::string_view::npos) return std::nullopt;
  if (name.ends_with(".internal")) return std::nullopt;
  if (std::find(kInternalHosts.begin(), kInternalHosts.end(), name) != kInternalHosts.end()) return std::nullopt;
  // The host is returned with its trailing dot, if it has one; only the tests above used the
  // shortened name. `feed_target` relies on this to refuse such an address.
  return host;
}

bool valid_ical_url(std::string_view text) { return ical_url_host(text).has_value(); }

// Reads the address twice, with the lenient reader above and with a strict parser, and accepts it
// only when both name the same host. The host that was checked is thus the one that is resolved,
// pinned and requested.
std::optional<FeedTarget> feed_target(std::string_view url) {
  const auto host = ical_url_host(url);
  // The client must read the same host as the check did: an address that a
  // strict parser reads otherwise (backslashes, encoded or dotted-off
  // hosts) is not sent.
  const auto parsed = boost::urls::parse_absolute_uri(url);
  if (!host || !parsed || host->ends_with('.')) return std::nullopt;
  // The strict host is lower-cased but left encoded, so "ex%61mple.org" differs from the decoded
  // "example.org" and the address is refused.
  std::string strict_host;
  for (char c : parsed->encoded_host()) strict_host.push_back(velk_core::ascii::lower(c));
  if (strict_host != *host) return std::nullopt;
  return FeedTarget{*host, parsed->has_port() ? std::string(parsed->port()) : std::string("443")};
}

bool is_public_address(const asio::ip::address& address) {
  if (address.is_v6()) {
    const auto v6 = address.to_v6();
    if (v6.is_v4_mapped()) return is_public_address(asio::ip::make_address_v4(asio::ip::v4_mapped, v6));
    const auto b = v6.to_bytes();
    if (v6.is_loopback() || v6.is_unspecified() || v6.is_multicast() || v6.is_link_local() || v6.is_site_local()) {
      return false;
    }
    // The mask ignores the lowest bit of the first byte, so both 0xfc and 0xfd match.
    if ((b[0] & 0xfe) == 0xfc) return false;                                   // unique local fc00::/7
    if (b[0] == 0x20 && b[1] == 0x01 && b[2] == 0x0d && b[3] == 0xb8) return false;  // documentation
    // NAT64 (64:ff9b::/96) and the old IPv4-compatible form carry an IPv4
    // address that is judged as such.
    const bool nat64 = b[0] == 0 && b[1] == 0x64 && b[2] == 0xff && b[3] == 0x9b &&
                       std::all_of(b.begin() + 4, b.begin() + 12, [](unsigned char x) { return x == 0; });
    const bool compatible = std::all_of(b.begin(), b.begin() + 12, [](unsigned char x) { return x == 0; });
    if (nat64 || compatible) {
      return is_public_address(asio::ip::address_v4(asio::ip::address_v4::bytes_type{b[12], b[13], b[14], b[15]}));
    }
    return true;
  }
  const std::uint32_t v = address.to_v4().to_uint();
  auto in = [v](std::uint32_t net, int bits) { return (v >> (32 - bits)) == (net >> (32 - bits)); };
  return !(in(0x00000000, 8) || in(0x0a000000, 8) || in(0x64400000, 10) || in(0x7f000000, 8) ||
           in(0xa9fe0000, 16) || in(0xac100000, 12) || in(0xc0000000, 24) || in(0xc0000200, 24) ||
           in(0xc0a80000, 16) || in(0xc6120000, 15) || in(0xc6336400, 24) || in(0xcb007100, 24) ||
           in(0xe0000000, 4) || in(0xf0000000, 4));
}

// ---------------------------------------------------------------------------
// Feed reading

FeedReader::FeedReader(asio::io_context& io, http::ClientOptions options) : io_(&io), options_(std::move(options)) {
  // A client that followed redirects by itself would reach the next host before `fetch` could
  // check and pin it.
  options_.redirects = http::RedirectPolicy::none();
}

// Follows one address after another until an answer is not a redirect. The coroutine reads the
// members after it has been suspended, so the reader must outlive the awaitable; `events_for`
// keeps its own copy in its frame for that.
asio::awaitable<velk_core::Result<http::Response, std::string>> FeedReader::fetch(std::string url) const {
  std::string current = std::move(url);
  for (int hop = 0;; ++hop) {
    const auto target = feed_target(current);
    if (!target) co_return velk_core::err(std::string("address refused"));

    // A fresh copy for each hop, so that one host's pin is not carried over to the next request.
    http::ClientOptions options = options_;
    if (!routed_by_seams(options, target->host)) {
      auto pin = pinned_target(*io_, target->host, target->port);
      auto pinned = co_await std::move(pin);
      if (!pinned) co_return velk_core::err(std::string("host does not resolve to public addresses only"));
      // Only the connection is redirected to the pinned address. The request below still carries
      // the URL with the host name.
      options.connect_to[target->host] = *pinned;
    }
    http::Client client(*io_, std::move(options));
    http::Request request;
    request.url = current;
    request.body_cap = kFeedBodyCapBytes;
    auto send = client.send(std::move(request));
    auto answer = co_await std::move(send);
    if (!answer) co_return velk_core::err(std::move(answer.error().message));
    const auto location = answer->header("location");
    // Whatever is not a redirect ends the loop as the answer, and so does a redirect without a
    // "Location" header.
    if (!answer->is_redirect() || !location) co_return std::move(*answer);
    // `hop` is 0 for the first address, so with a limit of 10 the eleventh request is the last: if
    // it redirects again, the fetch fails.
    if (hop >= kFeedMaxRedirects) co_return velk_core::err(std::string("too many redirects"));
    // "Location" may be relative, so it is resolved against the address just requested, not the
    // first one. The result is checked at the top of the loop like any other.
    auto next = http::resolve_url(current, *location);
    if (!next) co_return velk_core::err(std::string("redirect refused"));
    current = std::move(*next);
  }
}

std::optional<AssoEvent> convert(const Asso& asso, const velk_core::ical::GenericIcalEvent& event) {
  std::string date;
  if (auto part = velk_core::ical::ical_date(event.dtstart)) {
    date = std::move(*part);
  } else if (event.dtstart.size() == 8) {
    // An eight-character value, the length of an all-day date such as "20250314", is taken as it
    // stands; its characters are not examined here.
    date = event.dtstart;
  }
  if (date.empty()) return std::nullopt;
  AssoEvent out;
  out.asso_slug = asso.slug;
  out.asso_name = asso.name;
  out.asso_color = asso.color;
  out.uid = unicode::trim(event.uid);
  out.title = unicode::trim(event.summary);
  out.description = unicode::trim(event.description);
  out.location = unicode::trim(event.location);
  out.url = unicode::trim(event.url);
  out.date = std::move(date);
  // A start or end from which no time can be read becomes an empty string, and the event is kept.
  out.start = velk_core::ical::ical_time_to_hms(event.dtstart).value_or("");
  out.end = velk_core::ical::ical_time_to_hms(event.dtend).value_or("");
  return out;
}

// ---------------------------------------------------------------------------
// The register

asio::awaitable<std::optional<Asso>> get(cache::Cache cache, std::string slug) {
  // Parameters are taken by value, here and in the coroutines below: an awaitable starts only once
  // it is awaited, and a reference to a caller's temporary could be gone by then.
  auto read = cache.get<Asso>(std::string(kRecordPrefix) + slug);
  co_return co_await std::move(read);
}

asio::awaitable<std::vector<Asso>> list(cache::Cache cache) {
  auto members = cache.set_members(std::string(kRegisterKey));
  const std::vector<std::string> slugs = co_await std::move(members);
  std::vector<std::pair<std::string, Asso>> keyed;
  for (const auto& slug : slugs) {
    auto read = get(cache, slug);
    auto record = co_await std::move(read);
    // A slug can outlive its record in the set, for example when the record has expired. It is
    // skipped here and stays registered.
    if (!record) continue;
    // The lower-cased name is computed once per record and kept beside it, so the sort does not
    // convert names at each comparison.
    std::string key = unicode::to_lower(record->name);
    keyed.emplace_back(std::move(key), std::move(*record));
  }
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<Asso> out;
  out.reserve(keyed.size());
  for (auto& [key, record] : keyed) out.push_back(std::move(record));
  co_return out;
}

asio::awaitable<void> upsert(cache::Cache cache, Asso asso) {
  // The record is written before its slug is registered, so a listing made in between does not
  // meet a new slug without a record. The events go last: they carry copies of the name and color
  // and come from the former address, so keeping them would show old data until they expire.
  auto store = cache.set(std::string(kRecordPrefix) + asso.slug, asso, kRecordTtlSeconds);
  co_await std::move(store);
  auto add = cache.set_add(std::string(kRegisterKey), asso.slug);
  co_await std::move(add);
  auto drop = cache.del(std::string(kEventsPrefix) + asso.slug);
  co_await std::move(drop);
}

asio::awaitable<void> del(cache::Cache cache, std::string slug) {
  // The slug is unregistered last. If the work stops halfway, the set still names the slug, and
  // `list` passes over it because its record is gone.
  auto drop_record = cache.del(std::string(kRecordPrefix) + slug);
  co_await std::move(drop_record);
  auto drop_events = cache.del(std::string(kEventsPrefix) + slug);
  co_await std::move(drop_events);
  auto unregister = cache.set_remove(std::string(kRegisterKey), slug);
  co_await std::move(unregister);
}

// ---------------------------------------------------------------------------
// Events

asio::awaitable<std::vector<AssoEvent>> events_for(cache::Cache cache, FeedReader reader, std::string slug) {
  auto read = get(cache, slug);
  const auto record = co_await std::move(read);
  // The record is checked before the cached events, so switching an association off hides its
  // events at once, even while their cache entry is still alive.
  if (!record || !record->active) co_return std::vector<AssoEvent>{};
  const std::string key = std::string(kEventsPrefix) + slug;
  auto cached_read = cache.get<std::vector<AssoEvent>>(key);
  auto cached = co_await std::move(cached_read);
  if (cached) co_return std::move(*cached);

  auto fetch = reader.fetch(record->ical_url);
  auto answer = co_await std::move(fetch);
  if (!answer) {
    // The error text never holds the address, which may carry a secret.
    support::log::warn(kLog, "asso " + slug + ": fetch failed: " + answer.error());
    // A failed fetch is not stored, so the next call tries the feed again.
    co_return std::vector<AssoEvent>{};
  }
  const std::string text = http::body_text(*answer);
  std::vector<AssoEvent> events;
  for (const auto& event : velk_core::ical::parse_generic_ical(text)) {
    if (auto converted = convert(*record, event)) events.push_back(std::move(*converted));
  }
  auto store = cache.set(key, events, kEventsTtlSeconds);
  co_await std::move(store);
  co_return events;
}

asio::awaitable<std::vector<AssoEvent>> all_events(cache::Cache cache, FeedReader reader) {
  auto listing = list(cache);
  const std::vector<Asso> assos = co_await std::move(listing);
  const auto executor = co_await asio::this_coro::executor;
  using Op = decltype(asio::co_spawn(executor, events_for(cache, reader, std::string()), asio::deferred));
  // Deferred operations do not run when they are created; the group starts them together when it
  // is waited on.
  std::vector<Op> reads;
  for (const auto& asso : assos) {
    if (!asso.active) continue;
    reads.push_back(asio::co_spawn(executor, events_for(cache, reader, asso.slug), asio::deferred));
  }
  std::vector<AssoEvent> out;
  // Returns before a group is built, so that the group holds at least one read.
  if (reads.empty()) co_return out;
  auto group = asio::experimental::make_parallel_group(std::move(reads));
  auto waiting = group.async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
  auto [order, failures, lists] = co_await std::move(waiting);
  // Results stand in the order in which the reads were added, whichever finished first, and this
  // keeps the associations in name order. A read that failed is left out without losing the
  // others.
  for (std::size_t i = 0; i < lists.size(); ++i) {
    if (failures[i]) continue;  // never expected: the reads report no error
    for (auto& event : lists[i]) out.push_back(std::move(event));
  }
  co_return out;
}

asio::awaitable<velk_core::Result<Asso, InputRefusal>> register_asso(cache::Cache cache, AssoInput input,
                                                                     std::string admin_id) {
  // Normalised before the check, so " BDE-Info " is accepted and stored as "bde-info".
  const std::string slug = velk_core::unicode::to_lower(velk_core::unicode::trim(input.slug));
  if (!valid_slug(slug)) co_return velk_core::err(InputRefusal::Slug);
  const std::string_view name = velk_core::unicode::trim(input.name);
  // Emptiness is judged on the trimmed name, but the 120-byte limit applies to the name as sent,
  // outer blanks included. An accented letter such as "é" takes two bytes in UTF-8.
  if (name.empty() || input.name.size() > kNameMaxBytes) co_return velk_core::err(InputRefusal::Name);
  if (!valid_color(input.color)) co_return velk_core::err(InputRefusal::Color);
  if (!valid_ical_url(input.ical_url)) co_return velk_core::err(InputRefusal::IcalUrl);

  auto read = get(cache, slug);
  // Must be read before the write below, which replaces the record along with who added it and
  // when.
  const auto existing = co_await std::move(read);
  Asso record;
  record.slug = slug;
  record.name = std::string(name);
  record.color = std::move(input.color);
  record.ical_url = std::move(input.ical_url);
  record.active = input.active;
  if (existing) {
    record.added_by = existing->added_by;
    record.added_at = existing->added_at;
  } else {
    record.added_by = std::move(admin_id);
    record.added_at = static_cast<std::int64_t>(session::unix_now());
  }
  // `record` is passed as a copy because it is still needed for the answer.
  auto store = upsert(cache, record);
  co_await std::move(store);
  co_return record;
}

}  // namespace velk::modules::assos
