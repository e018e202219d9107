// A teaching unit's description sheet from the intranet's catalogue. Labels
// are found by fixed fragments of their text and each value is read from the
// "valeur_champ" block that follows. Values keep the page's entities as they
// are written; only tags are removed.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velk_core::fiche {

// A person named on a sheet: directory id (ASCII digits) and link text, both
// non-empty.
struct PersonRef {
  std::string id;
  std::string name;

  friend bool operator==(const PersonRef&, const PersonRef&) = default;
};

// The parsed sheet. A field whose source is missing from the page stays empty
// (0 for the credits).
struct UeFiche {
  std::string code;  // `fpc::short_ue_code(full_code)`
  std::string full_code;
  std::string title;
  std::string offered_by;
  std::vector<PersonRef> coordinators;
  std::vector<PersonRef> teaching_team;
  std::string keywords;
  std::string contents;
  std::string prerequisites;
  std::string challenges;
  std::string learning_outcomes;
  std::string title_en;
  std::string keywords_en;
  std::string contents_en;
  std::string prerequisites_en;
  std::string challenges_en;
  std::string learning_outcomes_en;
  std::string learning_situations;
  std::string assessment;
  double ects = 0;

  friend bool operator==(const UeFiche&, const UeFiche&) = default;
};

UeFiche parse_fiche(std::string_view html);

// The trimmed text between the first `start` and the next `end` after it
// (present even when empty).
std::optional<std::string> extract_between(std::string_view html, std::string_view start, std::string_view end);

// The one-line value of the block labelled by `label`; an empty value is none.
std::optional<std::string> extract_field_value(std::string_view html, std::string_view label);

// The text of the block labelled by `label`, line breaks kept as line feeds and
// tags removed; none when the block is missing or blank before tag removal.
std::optional<std::string> extract_field_div(std::string_view html, std::string_view label);

// The people linked in the block labelled by `label`, in page order.
std::vector<PersonRef> extract_people(std::string_view html, std::string_view label);

}  // namespace velk_core::fiche
