// The small functions with which clients drive the school's single sign-on like
// a browser (identity provider, CAS login form, pages whose only content is a
// form a browser would submit by script): which hosts may receive the
// student's traffic, absolute addresses from links and Location headers, the
// forms of a page, and the redirect rule of clients that follow redirects.
// Nothing here fails or does input/output: a problem gives no result.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/html.hpp"
#include "core/result.hpp"
#include "src/http/client.hpp"

namespace velk::auth::shib {

// Host names of the sign-on, as the URL parser gives them (lower case, no
// port). They are settings: the caller passes the configured values.
struct SsoHosts {
  std::string cas;  // the only host that ever receives the password
  std::string idp;
};

// Form fields; a name appears once. Kept in page order, as a browser posts.
using Fields = std::vector<std::pair<std::string, std::string>>;

struct Form {
  std::string action;  // absolute address
  Fields fields;
};

// The host of an https address; none for any other scheme or an unparsable one.
std::optional<std::string> https_host(std::string_view url);
bool is_trusted(std::string_view url, const SsoHosts& hosts, const std::vector<std::string>& extra_hosts);
bool is_cas(std::string_view url, const SsoHosts& hosts);

// The absolute address of `link` found on the page at `base`; the link as
// given when it cannot be joined.
std::string resolve_url(std::string_view link, std::string_view base);
// The first Location header resolved against the requested address; none when
// absent or holding a byte outside tab and 0x20..0x7E.
std::optional<std::string> get_location(const http::Headers& headers, std::string_view requested_url);

// The CAS login form (`#fm1` or a form posting to a "login" address), its
// named hidden inputs, and "_eventId" = "submit" unless the page has one.
// The caller adds the user name and password.
std::optional<Form> extract_cas_form(std::string_view html, std::string_view page_url);
// The first form of the page with every named input, as a browser submits it.
std::optional<Form> extract_auto_form(std::string_view html, std::string_view page_url);
// The resolved action of the first form of the page.
std::optional<std::string> extract_form_action(std::string_view html, std::string_view page_url);

// Follows a redirect while at most 20 addresses have been requested and the
// next one is trusted; otherwise hands the 3xx answer back, never an error.
http::RedirectPolicy sso_redirect_policy(SsoHosts hosts, std::vector<std::string> extra_hosts);

// Drops the fields whose lower-cased name contains "reject", so that a
// consent page is never answered with its refusal button.
Fields drop_reject_fields(Fields fields);

// Building blocks shared with the intranet sign-on's own readers.

// Whether `reference` starts with "http://" or "https://", byte for byte.
bool is_absolute_http(std::string_view reference);
// Sets `name` to `value`, replacing an earlier value of that name in place
// (no temporary copy of the value is made, which matters for a password).
void set_field(Fields& fields, std::string_view name, std::string_view value);
// The hidden inputs under `form`: name -> value ("" when absent); a later
// name replaces an earlier one. Unnamed inputs are kept under "" only when
// `keep_unnamed`.
Fields hidden_inputs(const velk_core::html::Node& form, bool keep_unnamed);
std::vector<velk_core::html::Node> forms_of(const velk_core::html::Document& doc);
std::optional<velk_core::html::Node> first_form(const velk_core::html::Document& doc);
std::vector<velk_core::html::Node> inputs_of(const velk_core::html::Node& form);
// Adds "_eventId" = "submit" unless the fields hold one.
void add_default_event(Fields& fields);
// The first element matching the CAS login form selector.
std::optional<velk_core::html::Node> find_cas_form(const velk_core::html::Document& doc);

}  // namespace velk::auth::shib
