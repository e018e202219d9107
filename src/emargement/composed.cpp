/*
 * Composes a sheet from two cache readings and one request to Moodle, in an order the steps depend
 * on. Without a profile Moodle is not asked, and the units are looked up by the campus and track
 * of the finished header. Missing names do not stop the work here: they go on empty to
 * `compose_header`, whose error becomes the refusal. Missing units refuse nothing and leave the
 * sheet without rows.
 */
#include "src/emargement/composed.hpp"

#include "core/emargement/ue.hpp"
#include "core/profile.hpp"
#include "core/unicode.hpp"
#include "src/emargement/lookup.hpp"
#include "src/emargement/ue.hpp"

namespace velk::emargement::composed {

namespace asio = boost::asio;
namespace json = velk_core::json;
using ::velk::session::UserSession;

namespace {

// An absent member, one of another type and a blank text all come back empty, so callers cannot
// tell them apart.
std::string trimmed_text(const json::Value& object, const char* name) {
  if (!object.is_object()) return {};
  const auto found = object.find(name);
  if (found == object.end() || !found->is_string()) return {};
  return std::string(velk_core::unicode::trim(found->get_ref<const std::string&>()));
}

}  // namespace

std::pair<std::string, std::string> split_name(const json::Value& site_info) {
  return {trimmed_text(site_info, "firstname"), trimmed_text(site_info, "lastname")};
}

asio::awaitable<std::pair<std::string, std::string>> account_name(http::Client client, std::string moodle_base,
                                                                 const std::string& moodle_token) {
  // This case, a failed request and a body that does not parse all end in the same pair of empty
  // names.
  if (moodle_token.empty()) co_return std::pair<std::string, std::string>{};
  auto asking = client.get(site_info_url(moodle_base, moodle_token));
  auto answer = co_await std::move(asking);
  if (!answer) co_return std::pair<std::string, std::string>{};
  auto parsed = json::parse(answer->body);
  if (!parsed) co_return std::pair<std::string, std::string>{};
  co_return split_name(*parsed);
}

StudentSheet assemble(SheetHeader header, const std::optional<std::vector<SheetUe>>& units) {
  StudentSheet sheet;
  // An empty list is treated like a missing one, so the sheet is not marked as shared.
  if (units && !units->empty()) {
    sheet.ue = *units;
    sheet.ue_shared = true;
  }
  // Reads `sheet.ue`, so it must follow the copying of the units.
  sheet.unlabelled = velk_core::emargement::ue::unlabelled_codes(sheet.ue);
  // Copied before the header is moved into the sheet below; afterwards its campus could no longer
  // be relied on.
  sheet.campus = header.campus;
  sheet.composed = true;
  sheet.header = std::move(header);
  return sheet;
}

asio::awaitable<Composed> compose(LookupServices search, UserSession session) {
  auto reading = search.cache.get<velk_core::profile::StudentProfile>(std::string(kProfilePrefix) + session.user_id);
  std::optional<velk_core::profile::StudentProfile> profile = co_await std::move(reading);
  if (!profile) co_return NoProfile{};

  // The token goes by reference; `session` lives in this coroutine's frame and so outlasts the
  // request.
  auto naming = account_name(search.http, search.config->addresses.moodle_base, session.moodle_token);
  const std::pair<std::string, std::string> names = co_await std::move(naming);
  auto header = velk_core::emargement::composed::compose_header(
      *profile, names.first, names.second, velk_core::emargement::header::CampusTable::of(search.config->campuses));
  if (!header) co_return Refused{std::move(header).error()};

  // The key needs the header's campus and track, so the header is moved into the sheet only after
  // this reading.
  auto remembering = search.cache.get<std::vector<SheetUe>>(ue_key(header->campus, header->taf));
  std::optional<std::vector<SheetUe>> units = co_await std::move(remembering);
  co_return Sheet{assemble(std::move(*header), units)};
}

}  // namespace velk::emargement::composed
