/*
 * Two separate routes through addresses. resolve_url cleans base and reference with browser_clean
 * and leaves the joining to Boost.URL, then adjusts the result. parse_absolute_url cuts scheme,
 * host and port by hand, uses Boost.URL to check the syntax, and composes the origin last, once
 * the port is known to differ from the scheme's default. Both start from as_browsers_read, so
 * blanks and line breaks are gone before any cutting or parsing. They keep no state between calls
 * and report failure through their return value.
 */
#include "src/http/url.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include <algorithm>

#include <boost/asio/ip/address_v6.hpp>

#include "core/ascii.hpp"
#include "core/numbers.hpp"

namespace velk::http {

// The casts to unsigned char matter: where char is signed, a byte of a UTF-8 letter would be
// negative, pass the "<= 0x20" test and be trimmed. Input made only of blanks ends as an empty
// string.
std::string as_browsers_read(std::string_view address) {
  while (!address.empty() && static_cast<unsigned char>(address.front()) <= 0x20) address.remove_prefix(1);
  while (!address.empty() && static_cast<unsigned char>(address.back()) <= 0x20) address.remove_suffix(1);
  std::string text;
  text.reserve(address.size());
  for (char c : address) {
    if (c != '\t' && c != '\n' && c != '\r') text += c;
  }
  return text;
}

namespace {

std::string browser_clean(std::string_view address) {
  const std::string s = as_browsers_read(address);
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  // Set by the first "#" and never cleared. It changes how two characters are treated: a later "\"
  // is encoded instead of becoming "/", and a later "#" is encoded too.
  bool in_fragment = false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c == '\\' && !in_fragment) {
      out.push_back('/');
      continue;
    }
    // Both digits must lie inside the text: "%41" is kept, while in "%4" at the very end i + 2
    // equals the size, so the "%" itself is encoded and gives "%254".
    const bool bad_percent = c == '%' && !(i + 2 < s.size() && velk_core::ascii::is_hex_digit(s[i + 1]) &&
                                           velk_core::ascii::is_hex_digit(s[i + 2]));
    // Must be worked out before the next line sets the flag, or the first "#" would count as a
    // second one. "a#b#c" becomes "a#b%23c".
    const bool second_hash = c == '#' && in_fragment;
    if (c == '#') in_fragment = true;
    if (c <= 0x20 || c >= 0x7F || c == '"' || c == '<' || c == '>' || c == '^' || c == '`' || c == '{' || c == '|' ||
        c == '}' || (c == '\\' && in_fragment) || bad_percent || second_hash) {
      out.push_back('%');
      // c is unsigned, so both indexes stay within 0 to 15: a space (0x20) gives "%20", the byte
      // 0xC3 gives "%C3".
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

// Compares exactly, so the scheme must already be in lower case. Schemes without a port here are
// treated as not special, "file" excepted.
std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

bool is_special(std::string_view scheme) { return default_port(scheme) || scheme == "file"; }

}  // namespace

velk_core::Result<AbsoluteUrl, std::string> parse_absolute_url(std::string_view input) {
  const std::string text = as_browsers_read(input);

  std::size_t colon = 0;
  if (text.empty() || !velk_core::ascii::is_alpha(text[0])) return velk_core::err(std::string("relative URL without a base"));
  while (colon < text.size() && (velk_core::ascii::is_alnum(text[colon]) || text[colon] == '+' || text[colon] == '-' ||
                                 text[colon] == '.')) {
    ++colon;
  }
  // Any well-formed scheme passes, even one that was meant as a host: "localhost:3000" is read as
  // scheme "localhost" and takes the branch below, with origin "null" and no host.
  if (colon == text.size() || text[colon] != ':') return velk_core::err(std::string("relative URL without a base"));

  AbsoluteUrl url;
  url.scheme = velk_core::ascii::to_lower(std::string_view(text).substr(0, colon));
  std::string rest = text.substr(colon + 1);

  if (!is_special(url.scheme)) {
    // The parsed view points into its text, which must outlive it.
    const std::string whole = url.scheme + ":" + rest;
    auto parsed = boost::urls::parse_uri(whole);
    if (!parsed) return velk_core::err(std::string("invalid URL"));
    url.origin = "null";
    if (parsed->has_authority()) url.host = velk_core::ascii::to_lower(parsed->encoded_host());
    // A blob address takes the origin of the address it wraps.
    if (url.scheme == "blob") {
      auto inner = parse_absolute_url(rest);
      if (inner && (inner->scheme == "http" || inner->scheme == "https")) url.origin = inner->origin;
    }
    return url;
  }

  std::replace(rest.begin(), rest.end(), '\\', '/');
  const std::size_t slashes = rest.find_first_not_of('/');
  rest.erase(0, slashes == std::string::npos ? rest.size() : slashes);
  const std::size_t end = std::min(rest.find_first_of("/?#"), rest.size());
  std::string_view authority = std::string_view(rest).substr(0, end);
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);

  std::string_view host = authority;
  std::string_view port_text;
  bool has_port = false;
  // Inside brackets the colons belong to the address, so the port is looked for only after the
  // closing one: "[::1]:8080" gives host "[::1]" and port text "8080".
  if (const auto close = authority.rfind(']'); !authority.empty() && authority.front() == '[') {
    if (close == std::string_view::npos) return velk_core::err(std::string("invalid IPv6 address"));
    host = authority.substr(0, close + 1);
    const auto after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return velk_core::err(std::string("invalid IPv6 address"));
      has_port = true;
      port_text = after.substr(1);
    }
  } else if (const auto c = authority.rfind(':'); c != std::string_view::npos) {
    host = authority.substr(0, c);
    has_port = true;
    port_text = authority.substr(c + 1);
  }
  if (url.scheme == "file") {
    url.origin = "null";
    if (!host.empty()) url.host = velk_core::ascii::to_lower(host);
    return url;
  }
  if (host.empty()) return velk_core::err(std::string("empty host"));
  if (has_port && !port_text.empty()) {
    const auto number = velk_core::numbers::parse_u32(port_text);
    // The range check makes the narrowing to 16 bits below lossless: 65535 passes, 65536 is
    // refused. Signs are refused here whatever the number parser makes of them.
    if (!number || *number > 65535 || port_text.front() == '+' || port_text.front() == '-') {
      return velk_core::err(std::string("invalid port number"));
    }
    url.port = static_cast<std::uint16_t>(*number);
  }
  std::string host_text = velk_core::ascii::to_lower(host);
  if (host.front() == '[') {
    boost::system::error_code ec;
    const auto v6 = boost::asio::ip::make_address_v6(host.substr(1, host.size() - 2), ec);
    // A "%" introduces a zone id, which Asio's parser can accept but a URL host here may not
    // carry.
    if (ec || host.find('%') != std::string_view::npos) return velk_core::err(std::string("invalid IPv6 address"));
    // Different spellings of one address must give one origin: "[0:0:0:0:0:0:0:1]" becomes
    // "[::1]".
    host_text = "[" + v6.to_string() + "]";  // the compressed form
  }
  // Non-ASCII hosts would need IDNA mapping; such script addresses are
  // refused rather than guessed at.
  auto parsed = boost::urls::parse_uri(url.scheme + "://" + rest);
  if (!parsed || std::any_of(host.begin(), host.end(), [](char ch) { return static_cast<unsigned char>(ch) >= 0x80; })) {
    return velk_core::err(std::string("invalid domain character"));
  }
  url.host = std::move(host_text);
  if (url.port == default_port(url.scheme)) url.port.reset();
  url.origin = url.scheme + "://" + *url.host;
  if (url.port) url.origin += ":" + std::to_string(*url.port);
  return url;
}


std::optional<std::string> resolve_url(std::string_view base, std::string_view reference) {
  // The cleaned texts are named variables because the parsed results only point into them and are
  // still read after the join.
  const std::string clean_base = browser_clean(base);
  auto b = boost::urls::parse_uri(clean_base);
  if (!b) return std::nullopt;
  const std::string clean_reference = browser_clean(reference);
  auto r = boost::urls::parse_uri_reference(clean_reference);
  if (!r) return std::nullopt;
  boost::urls::url dest;
  if (auto joined = boost::urls::resolve(*b, *r, dest); !joined) return std::nullopt;
  // The fragment is the reference's alone (RFC 3986, 5.2.2); Boost.URL keeps
  // the base's when the reference is empty.
  if (!r->has_fragment()) dest.remove_fragment();
  dest.normalize_scheme();
  dest.normalize_authority();
  std::string out(dest.buffer());
  if (dest.has_authority() && dest.encoded_path().empty() && (dest.scheme() == "http" || dest.scheme() == "https")) {
    // Inserted by hand: Boost.URL writes "/./" for this path.
    out.insert(dest.encoded_origin().size(), "/");
  }
  return out;
}

}  // namespace velk::http
