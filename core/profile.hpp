// The student profile: what the system knows of one student's studies, each
// value kept with the source that gave it, the sources consulted for it and
// the first primary source that disagreed.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "core/emargement/header.hpp"
#include "core/json.hpp"
#include "core/profile/dossier.hpp"
#include "core/profile/parcours.hpp"

namespace velk_core::profile {

using parcours::Inscription;

// Where a reading comes from. The first three are primary; the last two are
// secondary and yield to any primary reading.
enum class ProfileSource { ParcoursTab, DossierScolarite, EmargementHeader, MoodleGroups, CampusVotes };

bool is_primary(ProfileSource source);

}  // namespace velk_core::profile

template <>
struct velk_core::json::EnumText<velk_core::profile::ProfileSource> {
  using S = velk_core::profile::ProfileSource;
  static constexpr std::pair<S, std::string_view> items[] = {
      {S::ParcoursTab, "ParcoursTab"},   {S::DossierScolarite, "DossierScolarite"},
      {S::EmargementHeader, "EmargementHeader"},
      {S::MoodleGroups, "MoodleGroups"}, {S::CampusVotes, "CampusVotes"}};
};

namespace velk_core::profile {

// One value as one source gave it. Every key is required on reading.
struct FieldReading {
  std::string value;  // as offered, untrimmed; never blank
  ProfileSource source = ProfileSource::ParcoursTab;
  std::string read_at;

  static constexpr std::string_view json_name = "FieldReading";
  static constexpr auto json_fields() {
    using json::field;
    return std::tuple{field("value", &FieldReading::value), field("source", &FieldReading::source),
                      field("read_at", &FieldReading::read_at)};
  }
  friend bool operator==(const FieldReading&, const FieldReading&) = default;
};

// One profile value with its provenance. The first non-blank primary reading
// wins for good; later readings never displace it, whatever their time.
struct ProfileField {
  std::optional<FieldReading> reading;
  std::vector<ProfileSource> sources_tried;  // order of first consultation, no repeats
  std::optional<FieldReading> conflict;      // set once, only beside a reading

  // Records `source` as consulted and, when `value` is not blank, lets the
  // reading compete for the field.
  void offer(std::string value, ProfileSource source, std::string_view read_at);
  // The decision between the field's reading (`current`) and a newcomer.
  void resolve(FieldReading current, FieldReading incoming);

  static constexpr std::string_view json_name = "ProfileField";
  static constexpr auto json_fields() {
    using json::field;
    return std::tuple{field("reading", &ProfileField::reading), field("sources_tried", &ProfileField::sources_tried),
                      field("conflict", &ProfileField::conflict)};
  }
  friend bool operator==(const ProfileField&, const ProfileField&) = default;
};

// The comparison form of a value: white-space runs collapsed to one space and
// full Unicode upper-casing. Accents are kept: "É" and "E" differ.
std::string normalize_reading(std::string_view value);

struct StudentProfile {
  std::optional<std::string> ics_address;  // the personal calendar feed; key left out when absent
  std::string first_name;                  // from the sheet header, without provenance
  std::string last_name;
  ProfileField formation;
  ProfileField year;  // "<start year> - <level>" of the current enrolment
  ProfileField campus;
  ProfileField entry_date;
  ProfileField exit_date;
  ProfileField lv2;
  ProfileField taf_a2;
  ProfileField taf_a3;
  ProfileField cursus;
  std::vector<Inscription> inscriptions;  // newest year first
  std::string built_at;                   // RFC 3339, UTC

  // Fills `formation` and `year` from the current enrolment and takes over the
  // whole enrolment list.
  void apply_parcours(const parcours::ParcoursReading& reading, std::string_view read_at);
  void apply_dossier(const dossier::DossierScolarite& record, std::string_view read_at);
  // Takes the names and, when the sheet's formation ends in a second- or
  // third-year marker ("A2", "A3"), the TAF of that year. No header: no change.
  void apply_sheet(const std::optional<emargement::header::SheetHeader>& header, std::string_view read_at);

  static constexpr std::string_view json_name = "StudentProfile";
  static constexpr auto json_fields() {
    using json::field;
    using S = StudentProfile;
    return std::tuple{field("ics_address", &S::ics_address).skip_if(&json::is_none<std::optional<std::string>>),
                      field("first_name", &S::first_name).or_default(),
                      field("last_name", &S::last_name).or_default(),
                      field("formation", &S::formation),
                      field("year", &S::year),
                      field("campus", &S::campus),
                      field("entry_date", &S::entry_date),
                      field("exit_date", &S::exit_date),
                      field("lv2", &S::lv2),
                      field("taf_a2", &S::taf_a2),
                      field("taf_a3", &S::taf_a3),
                      field("cursus", &S::cursus),
                      field("inscriptions", &S::inscriptions),
                      field("built_at", &S::built_at)};
  }
  friend bool operator==(const StudentProfile&, const StudentProfile&) = default;
};

}  // namespace velk_core::profile
