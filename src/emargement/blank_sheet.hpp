// The header and units of the student's weekly attendance sheet before any
// line is added: the official sheet when the lookup found one, else a sheet
// composed from what is known, else the refusal that says why there is none
// (the download and pairing routes send it as it is).
#pragma once

#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/emargement/composed.hpp"
#include "core/emargement/records.hpp"
#include "src/emargement/composed.hpp"
#include "src/emargement/lookup.hpp"
#include "src/session/session.hpp"

namespace velk::emargement {

using velk_core::emargement::StudentSheet;
using velk_core::emargement::composed::HeaderGap;

inline constexpr std::string_view kMoodleUnreachable = "Moodle injoignable";
inline constexpr std::string_view kNoMoodleAccess =
    "Session sans accès Moodle : reconnecte-toi pour récupérer ta fiche";
inline constexpr std::string_view kProfileNotRead = "Ton dossier VAZU n'a pas encore été lu — réessaie dans une minute";
inline constexpr std::string_view kCannotCompose = "En-tête impossible à composer sans l'inventer : ";

// Why the student has no sheet, with the text the student reads.
struct SheetRefusal {
  enum class Kind {
    // The sheet lookup failed (Moodle unreachable, or no Moodle access).
    LookupFailed,
    // No header could be composed without inventing a part of it.
    CannotCompose,
    // The student's intranet record has not been read yet.
    NoProfile,
  };
  Kind kind;
  std::string text;

  bool operator==(const SheetRefusal&) const = default;
};

using SheetOrRefusal = std::variant<StudentSheet, SheetRefusal>;

boost::asio::awaitable<SheetOrRefusal> blank_sheet(LookupServices search, ::velk::session::UserSession session);

boost::asio::awaitable<composed::Composed> compose(LookupServices search, ::velk::session::UserSession session);

// The text of a header that cannot be composed: the fixed text, then the
// gaps in French joined by ", ".
std::string refusal(const std::vector<HeaderGap>& gaps);

}  // namespace velk::emargement
