/*
 * Looks up and edits the headers, query pairs and path captures of requests and answers, and
 * builds the common answers. Headers are a flat list of pairs whose names are compared without
 * regard to ASCII case, so one name may occur several times. Header and capture lookups hand out
 * views into the stored strings, which last only while those strings stay in place and unchanged.
 * An answer's own bytes sit in body and borrowed ones in shared; share_body and own_body each
 * clear the other.
 */
#include "src/web/message.hpp"

#include "core/ascii.hpp"
#include "core/percent.hpp"

namespace velk::web {

using velk_core::ascii::iequals;

bool is_header_text(std::string_view value) {
  for (unsigned char c : value) {
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
  }
  return true;
}

namespace {

std::optional<std::string_view> find_header(const Headers& headers, std::string_view name) {
  for (const auto& [k, v] : headers) {
    if (iequals(k, name)) return std::string_view(v);
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string_view> Request::header(std::string_view name) const { return find_header(headers, name); }

std::vector<std::string_view> Request::header_values(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const auto& [k, v] : headers) {
    if (iequals(k, name)) out.emplace_back(v);
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> Request::query_pairs() const { return velk_core::percent::form_decode(query); }

// Decodes the whole query again at each call and returns the first match as a copy, since the
// decoded pairs end with the loop.
std::optional<std::string> Request::query_value(std::string_view name) const {
  for (auto& [k, v] : query_pairs()) {
    if (k == name) return v;
  }
  return std::nullopt;
}

std::string_view Request::param(std::string_view name) const {
  auto it = params.find(std::string(name));
  return it == params.end() ? std::string_view{} : std::string_view(it->second);
}

std::optional<std::string_view> Response::header(std::string_view name) const { return find_header(headers, name); }

void Response::set_header(std::string_view name, std::string value) {
  // Drops every earlier header of that name, in whatever case, so the new one stands alone at the
  // end of the list.
  remove_header(name);
  headers.emplace_back(std::string(name), std::move(value));
}

void Response::add_header(std::string name, std::string value) { headers.emplace_back(std::move(name), std::move(value)); }

void Response::remove_header(std::string_view name) {
  std::erase_if(headers, [&](const auto& h) { return iequals(h.first, name); });
}

void Response::share_body(std::string_view bytes, std::shared_ptr<const void> keeper) {
  body.clear();
  // Replaces an earlier SharedBody whole, so its file falls back to -1 and cannot refer to the
  // former bytes.
  shared = SharedBody{bytes, std::move(keeper)};
}

void Response::own_body(std::string bytes) {
  shared.reset();
  body = std::move(bytes);
}

Response status_only(int status) {
  Response r;
  r.status = status;
  return r;
}

Response text(int status, std::string body) {
  Response r;
  r.status = status;
  r.headers.emplace_back("content-type", "text/plain; charset=utf-8");
  r.body = std::move(body);
  return r;
}

Response html(std::string body) {
  Response r;
  r.headers.emplace_back("content-type", "text/html; charset=utf-8");
  r.body = std::move(body);
  return r;
}

Response json_text(int status, std::string body) {
  Response r;
  r.status = status;
  r.headers.emplace_back("content-type", "application/json");
  r.body = std::move(body);
  return r;
}

}  // namespace velk::web
