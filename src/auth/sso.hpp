// The intranet's single sign-on, driven like a browser: the intranet (a SAML
// service provider) sends us to its identity provider, which shows a CAS
// login form; the pages after the credentials are forms a browser would post
// by script. `authenticate` plays that part and keeps the intranet cookies.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>

#include "core/result.hpp"
#include "src/http/client.hpp"
#include "src/auth/shib.hpp"

namespace velk::auth {

struct AuthError {
  enum class Kind { Http, Parse, Failed };
  Kind kind = Kind::Parse;
  http::Error http;  // for Http
  std::string text;  // for Parse and Failed

  static AuthError from_http(http::Error e) { return {Kind::Http, std::move(e), {}}; }
  static AuthError parse(std::string text) { return {Kind::Parse, {}, std::move(text)}; }
  static AuthError failed(std::string text) { return {Kind::Failed, {}, std::move(text)}; }

  // "HTTP error: …", "Parse error: …", "Auth failed: …". Never holds a secret.
  std::string display() const;
};

// The student's credentials. Both texts are overwritten over their whole
// capacity when the record goes away (and when it is moved from).
struct CasCredentials {
  std::string username;
  std::string password;

  CasCredentials() = default;
  CasCredentials(std::string username, std::string password);
  CasCredentials(CasCredentials&& other) noexcept;
  CasCredentials& operator=(CasCredentials&& other) noexcept;
  CasCredentials(const CasCredentials&) = delete;
  CasCredentials& operator=(const CasCredentials&) = delete;
  ~CasCredentials();
};

// Where the sign-on goes. All three are settings of the program.
struct SignOnAddresses {
  std::string intranet;  // origin, scheme and host, no trailing slash
  shib::SsoHosts hosts;
};

// The intranet cookies a sign-on ends with, as the cookie session of the
// student is built from them.
struct SignOnCookies {
  std::unordered_map<std::string, std::string> cookies;
  std::string cookie_header_str;  // "name=value" pairs joined by "; ", in the map's order
  std::string base_url;
};

using Fields = shib::Fields;
using Form = shib::Form;

struct Landing {
  std::string url;
  std::uint16_t status = 0;
  std::string body;
};

velk_core::Result<std::string, AuthError> resolve_url(std::string_view reference, std::string_view page_url);

// Actions as written in the page, not resolved.
velk_core::Result<Form, AuthError> extract_saml_request_form(std::string_view html);
velk_core::Result<Form, AuthError> extract_saml_response_form(std::string_view html);
// Actions resolved against the page address.
velk_core::Result<Form, AuthError> extract_cas_form(std::string_view html, std::string_view page_url);
velk_core::Result<Form, AuthError> extract_form_with_fields(std::string_view html, std::string_view page_url);

// Follows the redirects of `response` (requested from `url`) one GET at a
// time through `client`, which must not follow redirects itself; at most 20
// responses are examined.
boost::asio::awaitable<velk_core::Result<Landing, AuthError>> follow_redirects_manual(
    std::shared_ptr<const http::Client> client, http::Response response, std::string url);

// `transport` carries the connection settings (time-outs, test CA, host
// routing); the sign-on sets the rest itself (https only, browser user agent,
// its own cookie jar and redirect rules).
boost::asio::awaitable<velk_core::Result<SignOnCookies, AuthError>> authenticate(
    boost::asio::io_context& io, const SignOnAddresses& where, const CasCredentials& credentials,
    http::ClientOptions transport = {});

}  // namespace velk::auth
