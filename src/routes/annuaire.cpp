/*
 * Serves directory searches as JSON and directory photos as raw bytes. A search has its parameters
 * checked before `list_directory` runs, and the listing is then written out by `into_response`. A
 * photo request passes through the id check, the session lookup, the address lookup and the fetch,
 * in that order, and `photo_answer` turns the result into a response. On both routes a failed
 * directory read is handed to `answers::pass_failure`.
 */
#include "src/routes/annuaire.hpp"

#include <utility>

#include "core/ascii.hpp"
#include "core/json.hpp"
#include "core/unicode.hpp"
#include "src/routes/answers.hpp"
#include "src/routes/gates.hpp"
#include "src/web/answers.hpp"

namespace velk::routes::annuaire {

namespace {

namespace asio = boost::asio;
namespace client = velk::modules::annuaire;
using velk_core::json::Object;

// 200 with a JSON object whose members (and the entries' members) are in
// name order; absent values are null.
web::Response into_response(const client::Listing& listing) {
  Object list = Object::array();
  for (const auto& e : listing.entries) {
    list.push_back(Object{{"email", e.email}, {"group", e.group}, {"id_objet", e.id_objet}, {"name", e.name},
                          {"photo_url", e.photo_url}});
  }
  // Both arms of each conditional are wrapped in `Object` because the operator needs a common
  // type; an absent value thus keeps its key.
  Object body{{"complete", listing.complete},
              {"entries", std::move(list)},
              {"group_id", listing.group_id},
              {"mode", listing.mode},
              {"notice", listing.notice ? Object(*listing.notice) : Object(nullptr)},
              {"refreshing", listing.refreshing},
              {"total_pages", listing.total_pages ? Object(*listing.total_pages) : Object(nullptr)}};
  return web::json_answer(200, body);
}

// The first value of a query parameter; a repeated one makes the query unreadable.
struct QueryValue {
  std::optional<std::string> value;
  bool repeated = false;
};
QueryValue query_param(const web::Request& request, std::string_view name) {
  QueryValue out;
  for (auto& [k, v] : request.query_pairs()) {
    if (k != name) continue;
    // From the second match on, `value` is overwritten: "q=a&q=b" leaves "b" with `repeated` set,
    // so callers have to test `repeated` before they use the value.
    if (out.value) out.repeated = true;
    out.value = std::move(v);
  }
  return out;
}

}  // namespace

asio::awaitable<web::Response> api_annuaire_search(const session::SessionStore& sessions, const context::Mode& mode,
                                                   const client::DirectoryServices& directory,
                                                   session::UserSession session, web::Request request) {
  const auto dir_param = query_param(request, "dir");
  const auto q_param = query_param(request, "q");
  if (dir_param.repeated || q_param.repeated) co_return web::text(400, "Failed to deserialize query string");
  // Only an absent `dir` falls back to the student directory; an unknown one is refused below, not
  // replaced.
  const std::string dir = dir_param.value.value_or(std::string(client::kStudentDirectory));
  if (dir != client::kStudentDirectory && dir != client::kStaffDirectory) {
    co_return web::text(400, "Invalid directory ID");
  }
  const std::string term(velk_core::unicode::trim(q_param.value.value_or("")));
  // The limit counts Unicode scalars of the trimmed term, so a precomposed "é" weighs one although
  // it takes two bytes in UTF-8. A blank term passes and reaches the listing as an empty string.
  if (velk_core::unicode::scalar_count(term) > kMaxTermChars) co_return web::text(400, "Search term too long");

  auto listing = client::list_directory(directory, std::move(session), dir, term);
  auto listed = co_await std::move(listing);
  if (!listed) {
    auto failing = answers::pass_failure(sessions, mode, request.headers, std::move(listed).error());
    co_return co_await std::move(failing);
  }
  co_return into_response(*listed);
}

web::Response photo_answer(velk_core::Result<client::Photo, client::PhotoMiss> photo) {
  // An oversized photo is reported as an upstream problem with 502; any other miss reads as "no
  // photo".
  if (!photo) return web::status_only(photo.error() == client::PhotoMiss::TooLarge ? 502 : 404);
  web::Response out;
  out.status = 200;
  out.body = std::move(photo->bytes);
  out.set_header("Content-Type", photo->content_type);
  // 604800 seconds are seven days; `private` keeps shared caches from storing a picture that was
  // served behind a session.
  out.set_header("Cache-Control", "private, max-age=604800");
  out.set_header("X-Content-Type-Options", "nosniff");
  return out;
}

asio::awaitable<web::Response> api_annuaire_photo(const session::SessionStore& sessions, const context::Mode& mode,
                                                  const client::DirectoryServices& directory,
                                                  const client::PhotoProxy& proxy, web::Request request) {
  const std::string id(request.param("id_objet"));
  // A malformed id therefore gets 400 even from a visitor who is not signed in.
  if (!velk_core::ascii::is_digits(id)) co_return web::text(400, "Invalid ID");
  // The gates check the session first; here the id precedes it.
  auto looking = gates::signed_in(request, sessions);
  auto who = co_await std::move(looking);
  if (!who) co_return web::status_only(401);

  auto asking = client::photo_address(directory.cache, client::reader_for(directory, who->session), id,
                                      client::NoPhotoRule::AnyFailure);
  auto address = co_await std::move(asking);
  // Two layers are unwrapped: the outer one is empty when the lookup failed, the inner one when it
  // succeeded but found no photo address.
  if (!address) {
    auto failing = answers::pass_failure(sessions, mode, request.headers, std::move(address).error());
    co_return co_await std::move(failing);
  }
  if (!*address) co_return web::status_only(404);
  // The double dereference relies on both checks above having passed.
  auto fetching = client::fetch_photo(proxy, std::move(**address));
  auto photo = co_await std::move(fetching);
  co_return photo_answer(std::move(photo));
}

}  // namespace velk::routes::annuaire
