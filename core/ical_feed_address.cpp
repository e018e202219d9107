/*
 * Finds a student's calendar feed address in page text and rebuilds it in one fixed form.
 * ics_address_in cuts candidates out of the page and hands each to canonical_feed, which checks
 * host, path and login before composing the result. Host checks go through feed_host and
 * host_on_domain, while bare_login brings differently written logins to one comparable form. The
 * functions share no mutable state, so they need no order of calls.
 */
#include "core/ical_feed_address.hpp"

#include "core/ascii.hpp"
#include "core/unicode.hpp"

namespace velk_core::ical {
namespace {

constexpr std::string_view kHttps = "https://";

bool is_host_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-';
}

// Only the domain is lowercased here, so the host must arrive in lower case, as feed_host returns
// it. The dot test keeps matches on label borders: for "example.fr", "edt.example.fr" passes and
// "myexample.fr" does not.
bool host_on_domain(std::string_view host, std::string_view domain) {
  if (domain.empty()) return false;
  const std::string d = ascii::to_lower(domain);
  if (host == d) return true;
  return host.size() > d.size() && host.ends_with(d) && host[host.size() - d.size() - 1] == '.';
}

// `from` must not be empty: it would match at `pos` forever. Replaced text is not scanned again,
// so "&amp;amp;" becomes "&amp;".
std::string replace_all(std::string_view text, std::string_view from, std::string_view to) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (true) {
    const std::size_t hit = text.find(from, pos);
    if (hit == std::string_view::npos) break;
    out.append(text.substr(pos, hit - pos));
    out.append(to);
    pos = hit + from.size();
  }
  out.append(text.substr(pos));
  return out;
}

// The value of the first "key=" item of a query; none when that item's value
// is empty or no item has the key.
std::optional<std::string_view> query_value(std::string_view query, std::string_view key) {
  std::size_t pos = 0;
  while (pos <= query.size()) {
    const std::size_t amp = query.find('&', pos);
    const std::size_t end = amp == std::string_view::npos ? query.size() : amp;
    const std::string_view item = query.substr(pos, end - pos);
    if (item.starts_with(key)) {
      const std::string_view value = item.substr(key.size());
      if (value.empty()) return std::nullopt;
      return value;
    }
    pos = end + 1;
  }
  return std::nullopt;
}

bool ends_candidate(char32_t c) {
  return unicode::is_white_space(c) || c == '"' || c == '\'' || c == '<' || c == '>' || c == '\\';
}

}  // namespace

std::string feed_domain(std::string_view address_or_host) {
  std::string_view s = unicode::trim(address_or_host);
  while (s.starts_with("https://")) s.remove_prefix(8);
  while (s.starts_with("http://")) s.remove_prefix(7);
  s = s.substr(0, s.find_first_of(":/"));
  while (!s.empty() && s.back() == '.') s.remove_suffix(1);
  std::string host = ascii::to_lower(s);
  const std::size_t first_dot = host.find('.');
  if (first_dot != std::string::npos && host.find('.', first_dot + 1) != std::string::npos) {
    host.erase(0, first_dot + 1);
  }
  return host;
}

std::optional<std::string> feed_host(std::string_view address) {
  std::string_view s = unicode::trim(address);
  if (!s.starts_with(kHttps)) return std::nullopt;
  s.remove_prefix(kHttps.size());
  const std::string_view authority = s.substr(0, s.find_first_of("/?#"));
  if (authority.find('@') != std::string_view::npos) return std::nullopt;
  std::string_view host = authority.substr(0, authority.find(':'));
  while (!host.empty() && host.back() == '.') host.remove_suffix(1);
  if (host.empty()) return std::nullopt;
  // Only plain DNS names pass: a client would read "a.example\.school" as
  // the host "a.example", which string comparison takes for the school's.
  for (char c : host) {
    if (!is_host_char(c)) return std::nullopt;
  }
  return ascii::to_lower(host);
}

bool feed_is_on_domain(std::string_view address, std::string_view domain) {
  if (domain.empty()) return false;
  const auto host = feed_host(address);
  return host && host_on_domain(*host, domain);
}

std::string bare_login(std::string_view login) {
  const std::string s = replace_all(unicode::trim(login), "%40", "@");
  return ascii::to_lower(std::string_view(s).substr(0, s.find('@')));
}

std::optional<std::string> canonical_feed(std::string_view candidate, std::string_view domain,
                                          std::string_view student_bare_login) {
  // In HTML the separator may be written "&amp;"; left so, the second item would begin with
  // "amp;check=" and its key would not be found.
  const std::string address = replace_all(candidate, "&amp;", "&");
  const std::size_t q = address.find('?');
  if (q == std::string::npos) return std::nullopt;
  const std::string_view before = std::string_view(address).substr(0, q);
  const std::string_view query = std::string_view(address).substr(q + 1);
  if (before.find("passcal") == std::string_view::npos) return std::nullopt;
  const auto host = feed_host(address);
  if (!host || !host_on_domain(*host, domain)) return std::nullopt;
  const auto login = query_value(query, "login=");
  const auto check = query_value(query, "check=");
  if (!login || !check) return std::nullopt;
  // `student_bare_login` is compared as given, so it must already have passed through bare_login.
  if (bare_login(*login) != student_bare_login) return std::nullopt;

  // Port, original path and other parameters are dropped; login and check are copied as the
  // candidate wrote them.
  std::string out;
  out.reserve(kHttps.size() + host->size() + login->size() + check->size() + 40);
  out.append(kHttps);
  out.append(*host);
  out.append("/passcal/getics?login=");
  out.append(*login);
  out.append("&check=");
  out.append(*check);
  return out;
}

std::optional<std::string> ics_address_in(std::string_view page_html, std::string_view domain,
                                          std::string_view login) {
  const std::string student = bare_login(login);
  // An empty login would equal the bare form of a value such as "%40example.fr".
  if (student.empty()) return std::nullopt;
  std::size_t pos = page_html.find("http");
  while (pos != std::string_view::npos) {
    std::size_t end = pos;
    while (end < page_html.size()) {
      // `end` moves only once the character is accepted, so the candidate excludes its delimiter.
      std::size_t i = end;
      if (ends_candidate(unicode::next(page_html, i))) break;
      end = i;
    }
    if (auto feed = canonical_feed(page_html.substr(pos, end - pos), domain, student)) return feed;
    // The search resumes just after this "http", not at `end`, so an address nested in a refused
    // candidate is still tried.
    pos = page_html.find("http", pos + 4);
  }
  return std::nullopt;
}

}  // namespace velk_core::ical
