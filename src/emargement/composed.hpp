// A sheet composed when no official sheet can be used: the header from the
// student profile kept in the cache and the names of the student's Moodle
// account, the units from the list remembered for the campus and track.
// Nothing is invented: a value that cannot be settled refuses the sheet.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/emargement/composed.hpp"
#include "core/emargement/header.hpp"
#include "core/emargement/records.hpp"
#include "core/json.hpp"
#include "src/emargement/lookup.hpp"
#include "src/http/client.hpp"
#include "src/session/session.hpp"

namespace velk::emargement::composed {

using velk_core::emargement::StudentSheet;
using velk_core::emargement::composed::HeaderGap;
using velk_core::emargement::header::SheetHeader;
using velk_core::emargement::header::SheetUe;

inline constexpr std::string_view kProfilePrefix = "profile:v5:";

struct Sheet {
  StudentSheet sheet;
};
struct Refused {
  std::vector<HeaderGap> gaps;  // never empty, in the order found
};
struct NoProfile {};

using Composed = std::variant<Sheet, Refused, NoProfile>;

// The profile, the account's names, the header, the remembered units.
boost::asio::awaitable<Composed> compose(LookupServices search, ::velk::session::UserSession session);

// First and last name of the Moodle account, possibly empty; no request
// without a token, which must outlive the awaiting. Never fails.
boost::asio::awaitable<std::pair<std::string, std::string>> account_name(http::Client client,
                                                                        std::string moodle_base,
                                                                        const std::string& moodle_token);

// "firstname" and "lastname" of a site-information answer, trimmed; a
// member that is not a text is empty.
std::pair<std::string, std::string> split_name(const velk_core::json::Value& site_info);

// The composed sheet: the header with the units (copied), shared when the
// list holds rows.
StudentSheet assemble(SheetHeader header, const std::optional<std::vector<SheetUe>>& units);

}  // namespace velk::emargement::composed
