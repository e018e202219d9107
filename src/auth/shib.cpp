/*
 * Reads the pages of a single sign-on chain and decides which hosts the chain may visit. The
 * extractors parse a page, find its form and give the address to submit to, resolved against the
 * page, with the fields to send where asked; they give none when the form or its action is
 * missing. The host checks compare an https address with the known hosts, and the redirect policy
 * applies them to each hop. Nothing here sends a request or keeps state.
 */
#include "src/auth/shib.hpp"
#include "core/ascii.hpp"
#include "src/http/url.hpp"
#include "src/web/message.hpp"

#include <algorithm>

#include <boost/url/parse.hpp>

namespace velk::auth::shib {

namespace html = velk_core::html;
using velk_core::err;

namespace {

constexpr std::size_t kMaxRequestsPerChain = 20;

// Either condition is enough: the id `fm1`, or an action containing "login".
constexpr html::LazySelector kCasFormSelector{R"(#fm1, form[action*="login"])"};
constexpr html::LazySelector kFormSelector{"form"};
constexpr html::LazySelector kHiddenInputSelector{"input[type=hidden]"};
constexpr html::LazySelector kInputSelector{"input"};

// One pass that never rereads its own output, so "&amp;amp;" becomes "&amp;" and not "&". Other
// entities are left as they are.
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

std::vector<html::Node> forms_of(const html::Document& doc) { return doc.select(kFormSelector); }
std::optional<html::Node> first_form(const html::Document& doc) { return doc.select_first(kFormSelector); }
std::vector<html::Node> inputs_of(const html::Node& form) { return form.select(kInputSelector); }

// An `_eventId` the page already supplies is kept, whatever its value.
void add_default_event(Fields& fields) {
  if (std::none_of(fields.begin(), fields.end(), [](const auto& f) { return f.first == "_eventId"; })) {
    fields.emplace_back("_eventId", "submit");
  }
}

bool is_absolute_http(std::string_view reference) {
  return reference.starts_with("http://") || reference.starts_with("https://");
}

// Scheme and host are lower-cased and the port is left out, so `CAS.Example:8443` gives
// "cas.example". An address that does not parse, or is not https, has no host here.
std::optional<std::string> https_host(std::string_view url) {
  auto u = boost::urls::parse_uri(url);
  if (!u || velk_core::ascii::to_lower(u->scheme()) != "https" || !u->has_authority()) return std::nullopt;
  std::string host = velk_core::ascii::to_lower(u->encoded_host());
  if (host.empty()) return std::nullopt;
  return host;
}

bool is_trusted(std::string_view url, const SsoHosts& hosts, const std::vector<std::string>& extra_hosts) {
  auto host = https_host(url);
  if (!host) return false;
  // Whole hosts are compared, so a subdomain of a listed host does not pass. The listed names must
  // be in lower case, as `https_host` gives them.
  if (*host == hosts.cas || *host == hosts.idp) return true;
  return std::find(extra_hosts.begin(), extra_hosts.end(), *host) != extra_hosts.end();
}

bool is_cas(std::string_view url, const SsoHosts& hosts) {
  auto host = https_host(url);
  return host && *host == hosts.cas;
}

std::string resolve_url(std::string_view link, std::string_view base) {
  if (is_absolute_http(link)) return std::string(link);
  // A link that cannot be resolved comes back unchanged, possibly still relative; `https_host`
  // gives none for such text.
  return http::resolve_url(base, link).value_or(std::string(link));
}

std::optional<std::string> get_location(const http::Headers& headers, std::string_view requested_url) {
  for (const auto& [name, value] : headers) {
    if (velk_core::ascii::to_lower(name) != "location") continue;
    // The first Location header decides: when its value is not header text, later ones are not
    // tried.
    if (!web::is_header_text(value)) return std::nullopt;
    return resolve_url(value, requested_url);
  }
  return std::nullopt;
}

// A known name keeps its place and takes the new value: a=1, b=2, then a=3 gives a=3, b=2. A form
// that repeats a name therefore sends only the last value.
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
    // When unnamed inputs are kept they all share the empty name, so `set_field` folds them into
    // one field with the last value.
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
  // Only hidden inputs are taken; visible ones, such as those the user fills in, are left for the
  // caller to add.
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
  // Unlike the CAS form, this one takes named inputs of every type, submit buttons included.
  for (const auto& input : inputs_of(*form)) {
    auto name = input.attr("name").value_or("");
    if (name.empty()) continue;
    set_field(out.fields, name, input.attr("value").value_or(""));
  }
  // A form without a named input has nothing to send on, so it counts as no form.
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
        // A chain of 20 addresses may still go on; one of 21 stops, even if the next host is
        // known.
        if (chain.size() <= kMaxRequestsPerChain && is_trusted(next, hosts, extra)) return http::RedirectAction::Follow;
        return http::RedirectAction::Stop;
      });
}

// The match is on any part of the name, in any case, so "_eventId_reject" goes.
// `extract_auto_form` collects accept and reject buttons alike, and sending both would make the
// choice ambiguous.
Fields drop_reject_fields(Fields fields) {
  std::erase_if(fields, [](const auto& f) { return velk_core::ascii::to_lower(f.first).find("reject") != std::string::npos; });
  return fields;
}

}  // namespace velk::auth::shib
