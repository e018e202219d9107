#include "src/http/url.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "core/ascii.hpp"

namespace velk::http {

namespace {

bool is_c0_or_space(char c) { return static_cast<unsigned char>(c) <= 0x20; }

std::string browser_clean(std::string_view s) {
  while (!s.empty() && is_c0_or_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_c0_or_space(s.back())) s.remove_suffix(1);
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  bool in_fragment = false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c == '\t' || c == '\n' || c == '\r') continue;
    if (c == '\\' && !in_fragment) {
      out.push_back('/');
      continue;
    }
    const bool bad_percent = c == '%' && !(i + 2 < s.size() && velk_core::ascii::hex_value(s[i + 1]) >= 0 &&
                                           velk_core::ascii::hex_value(s[i + 2]) >= 0);
    const bool second_hash = c == '#' && in_fragment;
    if (c == '#') in_fragment = true;
    if (c <= 0x20 || c >= 0x7F || c == '"' || c == '<' || c == '>' || c == '^' || c == '`' || c == '{' || c == '|' ||
        c == '}' || (c == '\\' && in_fragment) || bad_percent || second_hash) {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

}  // namespace

std::optional<std::string> resolve_url(std::string_view base, std::string_view reference) {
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
