// The intranet's directory: one person record, the reader of one page of the
// directory's data grid, the checks that keep a page-by-page scan on its own
// listing, entry search and the staff e-mail rule.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "core/json.hpp"

namespace velk_core::models {

// One person of a directory. Every key is required on reading.
struct AnnuaireEntry {
  std::string id_objet;   // the intranet's object id: ASCII digits
  std::string name;
  std::string email;      // as the grid shows it; empty when none
  std::string group;      // never filled by the grid reader
  std::string photo_url;  // filled by whoever serves the photos

  static constexpr std::string_view json_name = "AnnuaireEntry";
  static constexpr auto json_fields() {
    using json::field;
    return std::tuple{field("id_objet", &AnnuaireEntry::id_objet), field("name", &AnnuaireEntry::name),
                      field("email", &AnnuaireEntry::email), field("group", &AnnuaireEntry::group),
                      field("photo_url", &AnnuaireEntry::photo_url)};
  }
  friend bool operator==(const AnnuaireEntry&, const AnnuaireEntry&) = default;
};

}  // namespace velk_core::models

namespace velk_core::annuaire {

using models::AnnuaireEntry;

// The entries of one grid page in row order, one per id (the first row wins).
// Header rows, rows naming several people and placeholder rows are left out.
std::vector<AnnuaireEntry> parse_contenu_grid(std::string_view html);

// The person id in a link's onclick handler: the digits right after
// "ouvrirDossierObjet(".
std::optional<std::string> extract_ouvrir_dossier_id(std::string_view onclick);

// The page number the grid's pager marks as current.
std::optional<std::uint64_t> current_page(std::string_view html);

// What page 1 of a listing says about the whole listing.
struct DirectoryShape {
  std::uint64_t total_pages = 1;
  bool mostly_with_email = false;

  static DirectoryShape from_page1(std::span<const AnnuaireEntry> entries, std::uint64_t total_pages);
  friend bool operator==(const DirectoryShape&, const DirectoryShape&) = default;
};

// A later page of a scan: one of the listing's (`Usable`), nothing
// (`Empty`), or a page of another listing served in its place (`Foreign`).
enum class PageVerdict { Usable, Empty, Foreign };

// "Usable", "Empty" or "Foreign".
std::string_view to_string(PageVerdict verdict);

PageVerdict classify_page(std::span<const AnnuaireEntry> entries, std::optional<std::uint64_t> page_count,
                          const DirectoryShape& shape);

// Every blank-separated term of `search` occurs in the entry's name and
// e-mail, accents and case aside. A blank search matches everything.
bool entry_matches(const AnnuaireEntry& entry, std::string_view search);

// "given-names.family-names@<staff_mail_domain>" for a name written with its
// family name in capitals ("Zoé-Lin VAN KARVOSE"); empty when the name does
// not show which words are which.
std::string derive_keld_staff_email(std::string_view full_name, std::string_view staff_mail_domain);

}  // namespace velk_core::annuaire
