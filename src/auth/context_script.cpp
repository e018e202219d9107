/*
 * Reads the user and group ids out of JavaScript text by searching for "name=", without running or
 * parsing the script. After fetch has brought the answer, its body goes through one of two rules:
 * context_value with canonical_user_id, or parse_user_context, which calls extract_js_var for each
 * id. The functions share no state and can be called in any order.
 */
#include "src/auth/context_script.hpp"

#include <utility>

#include "core/numbers.hpp"
#include "core/unicode.hpp"
#include "src/auth/pass_read.hpp"

namespace velk::auth::context_script {

namespace {

bool is_quote(char c) { return c == '"' || c == '\''; }

}  // namespace

boost::asio::awaitable<velk_core::Result<http::Response, http::Error>> fetch(http::Client client, std::string base,
                                                                             std::string cookie_header) {
  http::Request request;
  request.method = "GET";
  // kPath begins with a slash and is appended to base as it stands, so base must not end in one.
  request.url = std::move(base) + std::string(kPath);
  request.headers.emplace_back("Cookie", std::move(cookie_header));
  auto sending = pass_read::fetch(std::move(client), std::move(request));
  co_return co_await std::move(sending);
}

std::string context_value(std::string_view script, std::string_view name) {
  // The equals sign must follow the name directly: "name =5" is not found.
  const std::string needle = std::string(name) + "=";
  const auto at = script.find(needle);
  if (at == std::string_view::npos) return {};
  std::string_view rest = script.substr(at + needle.size());
  if (auto end = rest.find(';'); end != std::string_view::npos) rest = rest.substr(0, end);
  rest = velk_core::unicode::trim(rest);
  while (!rest.empty() && is_quote(rest.front())) rest.remove_prefix(1);
  while (!rest.empty() && is_quote(rest.back())) rest.remove_suffix(1);
  return std::string(rest);
}

std::optional<std::string> canonical_user_id(std::string_view text) {
  if (text.empty() || text.front() == '-') return std::nullopt;
  const auto id = velk_core::numbers::parse_u64(text);
  // Zero is no user, so is_signed_in_user_id is false for it.
  if (!id || *id == 0) return std::nullopt;
  return std::to_string(*id);
}

std::optional<std::string> extract_js_var(std::string_view script, std::string_view name) {
  const std::string needle = std::string(name) + "=";
  const auto at = script.find(needle);
  if (at == std::string_view::npos) return std::nullopt;
  const std::string_view after = script.substr(at + needle.size());
  const auto semi = after.find(';');
  if (semi == std::string_view::npos) return std::nullopt;
  // Blanks go before quotes, so blanks inside quotes stay. Single quotes go before double ones:
  // '"7"' gives 7, but "'7'" keeps its single quotes.
  std::string_view value = velk_core::unicode::trim(after.substr(0, semi));
  while (!value.empty() && value.front() == '\'') value.remove_prefix(1);
  while (!value.empty() && value.back() == '\'') value.remove_suffix(1);
  while (!value.empty() && value.front() == '"') value.remove_prefix(1);
  while (!value.empty() && value.back() == '"') value.remove_suffix(1);
  if (value.empty() || value == "0") return std::nullopt;
  return std::string(value);
}

std::optional<UserContext> parse_user_context(std::string_view script) {
  const auto user = extract_js_var(script, kUserId);
  const auto group = extract_js_var(script, kGroupId);
  if (!user || !group) return std::nullopt;
  const auto number = velk_core::numbers::parse_u64(*user);
  // extract_js_var refuses only the exact text "0"; a value such as "00" gets past it and is
  // stopped here.
  if (!number || *number == 0) return std::nullopt;
  return UserContext{std::to_string(*number), *group};
}

}  // namespace velk::auth::context_script
