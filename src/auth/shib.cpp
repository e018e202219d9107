#include "src/auth/shib.hpp"
#include "core/ascii.hpp"

#include <algorithm>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

namespace velk::modules::shib {

namespace html = velk_core::html;
using velk_core::err;

namespace {

constexpr std::size_t kMaxRequestsPerChain = 20;

constexpr html::LazySelector kCasFormSelector{R"(#fm1, form[action*="login"])"};
constexpr html::LazySelector kFormSelector{"form"};
constexpr html::LazySelector kHiddenInputSelector{"input[type=hidden]"};
constexpr html::LazySelector kInputSelector{"input"};

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// What a browser does to a link before parsing it: surrounding blanks and
// controls go, tabs and line breaks inside vanish, "\" reads as "/", and the
// bytes a URL cannot hold are percent-encoded.
std::string browser_clean(std::string_view s) {
  auto is_c0_or_space = [](char c) { return static_cast<unsigned char>(c) <= 0x20; };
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
    const bool bad_percent = c == '%' && !(i + 2 < s.size() && is_hex(s[i + 1]) && is_hex(s[i + 2]));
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

std::string amp_unescaped(std::string_view action) {
  std::string out;
  out.reserve(action.size());
  for (std::size_t i = 0; i < action.size();) {
    if (action.substr(i, 5) == "&amp;") {
      out.push_back('&');
      i += 5;
    } else {
      out.push_back(action[i++]);
    }
  }
  return out;
}

// The action of a form (required), "&amp;" read as "&", resolved against the page.
std::optional<std::string> action_of(const html::Node& form, std::string_view page_url) {
  auto action = form.attr("action");
  if (!action) return std::nullopt;
  return resolve_url(amp_unescaped(*action), page_url);
}

}  // namespace

std::string ascii_lower(std::string_view s) { return velk_core::ascii::to_lower(s); }

std::vector<html::Node> forms_of(const html::Document& doc) { return doc.select(kFormSelector); }
std::optional<html::Node> first_form(const html::Document& doc) { return doc.select_first(kFormSelector); }
std::vector<html::Node> inputs_of(const html::Node& form) { return form.select(kInputSelector); }

void add_default_event(Fields& fields) {
  if (std::none_of(fields.begin(), fields.end(), [](const auto& f) { return f.first == "_eventId"; })) {
    fields.emplace_back("_eventId", "submit");
  }
}

bool is_absolute_http(std::string_view reference) {
  return reference.starts_with("http://") || reference.starts_with("https://");
}

velk_core::Result<std::string, std::string> join_url(std::string_view reference, std::string_view base) {
  const std::string clean_base = browser_clean(base);
  auto b = boost::urls::parse_uri(clean_base);
  if (!b) return err(std::string(b.error().message()));
  const std::string clean_ref = browser_clean(reference);
  auto r = boost::urls::parse_uri_reference(clean_ref);
  if (!r) return err(std::string(r.error().message()));
  boost::urls::url dest;
  auto rc = boost::urls::resolve(*b, *r, dest);
  if (!rc) return err(std::string(rc.error().message()));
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

std::optional<std::string> https_host(std::string_view url) {
  auto u = boost::urls::parse_uri(url);
  if (!u || ascii_lower(u->scheme()) != "https" || !u->has_authority()) return std::nullopt;
  std::string host = ascii_lower(u->encoded_host());
  if (host.empty()) return std::nullopt;
  return host;
}

bool is_trusted(std::string_view url, const SsoHosts& hosts, const std::vector<std::string>& extra_hosts) {
  auto host = https_host(url);
  if (!host) return false;
  if (*host == hosts.cas || *host == hosts.idp) return true;
  return std::find(extra_hosts.begin(), extra_hosts.end(), *host) != extra_hosts.end();
}

bool is_cas(std::string_view url, const SsoHosts& hosts) {
  auto host = https_host(url);
  return host && *host == hosts.cas;
}

std::string resolve_url(std::string_view link, std::string_view base) {
  if (is_absolute_http(link)) return std::string(link);
  auto joined = join_url(link, base);
  if (!joined) return std::string(link);
  return std::move(*joined);
}

bool is_visible_ascii(std::string_view value) {
  return std::all_of(value.begin(), value.end(), [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return c == '\t' || (c >= 0x20 && c <= 0x7E);
  });
}

std::optional<std::string> get_location(const http::Headers& headers, std::string_view requested_url) {
  for (const auto& [name, value] : headers) {
    if (ascii_lower(name) != "location") continue;
    if (!is_visible_ascii(value)) return std::nullopt;
    return resolve_url(value, requested_url);
  }
  return std::nullopt;
}

void set_field(Fields& fields, std::string_view name, std::string_view value) {
  for (auto& [k, v] : fields) {
    if (k == name) {
      v.assign(value);
      return;
    }
  }
  fields.emplace_back(std::string(name), std::string(value));
}

Fields hidden_inputs(const html::Node& form, bool keep_unnamed) {
  Fields out;
  for (const auto& input : form.select(kHiddenInputSelector)) {
    auto name = input.attr("name").value_or("");
    if (name.empty() && !keep_unnamed) continue;
    set_field(out, name, input.attr("value").value_or(""));
  }
  return out;
}

std::optional<html::Node> find_cas_form(const html::Document& doc) { return doc.select_first(kCasFormSelector); }

std::optional<Form> extract_cas_form(std::string_view page, std::string_view page_url) {
  auto doc = html::Document::parse(page);
  auto form = find_cas_form(doc);
  if (!form) return std::nullopt;
  auto action = action_of(*form, page_url);
  if (!action) return std::nullopt;
  Form out{std::move(*action), hidden_inputs(*form, false)};
  add_default_event(out.fields);
  return out;
}

std::optional<Form> extract_auto_form(std::string_view page, std::string_view page_url) {
  auto doc = html::Document::parse(page);
  auto form = first_form(doc);
  if (!form) return std::nullopt;
  auto action = action_of(*form, page_url);
  if (!action) return std::nullopt;
  Form out{std::move(*action), {}};
  for (const auto& input : inputs_of(*form)) {
    auto name = input.attr("name").value_or("");
    if (name.empty()) continue;
    set_field(out.fields, name, input.attr("value").value_or(""));
  }
  if (out.fields.empty()) return std::nullopt;
  return out;
}

std::optional<std::string> extract_form_action(std::string_view page, std::string_view page_url) {
  auto doc = html::Document::parse(page);
  auto form = first_form(doc);
  if (!form) return std::nullopt;
  return action_of(*form, page_url);
}

http::RedirectPolicy sso_redirect_policy(SsoHosts hosts, std::vector<std::string> extra_hosts) {
  return http::RedirectPolicy::custom(
      [hosts = std::move(hosts), extra = std::move(extra_hosts)](const std::vector<std::string>& chain,
                                                                  const std::string& next) {
        if (chain.size() <= kMaxRequestsPerChain && is_trusted(next, hosts, extra)) return http::RedirectAction::Follow;
        return http::RedirectAction::Stop;
      });
}

Fields drop_reject_fields(Fields fields) {
  std::erase_if(fields, [](const auto& f) { return ascii_lower(f.first).find("reject") != std::string::npos; });
  return fields;
}

}  // namespace velk::modules::shib
