/*
 * Merges readings from several sources into one student profile, keeping for each field the value,
 * where it came from and which sources were consulted. The apply functions pass what a source says
 * to ProfileField::offer, which stores a first reading and leaves later ones to resolve.
 * is_primary ranks the sources: a primary reading displaces a secondary one, and two primaries
 * that disagree are both kept, the later as the conflict. The order of the apply calls therefore
 * decides which of two primaries is the reading.
 */
#include "core/profile.hpp"

#include <algorithm>

#include "core/numbers.hpp"
#include "core/unicode.hpp"

namespace velk_core::profile {

namespace {

// Characters after which a longer reading is taken as the shorter one with a
// remark: "ISSC" and "ISSC (parcours recherche)" agree, "ISSC" and "ISSCA" do not.
constexpr std::string_view kRemarkSeparators = " -:/(,";

// Case and spacing are evened out first, then one text may extend the other if the extension
// starts with a separator.
bool agree(std::string_view a, std::string_view b) {
  const std::string na = normalize_reading(a);
  const std::string nb = normalize_reading(b);
  if (na == nb) return true;
  const std::string_view shorter = na.size() < nb.size() ? na : nb;
  const std::string_view longer = na.size() < nb.size() ? nb : na;
  if (shorter.empty() || !longer.starts_with(shorter)) return false;
  // The index is in range: two different texts of equal length have already failed starts_with, so
  // longer has at least one more character.
  return kRemarkSeparators.find(longer[shorter.size()]) != std::string_view::npos;
}

void note_consulted(ProfileField& field, ProfileSource source) {
  if (std::ranges::find(field.sources_tried, source) == field.sources_tried.end())
    field.sources_tried.push_back(source);
}

// A missing value still records the source, which lets a field tell "asked, nothing there" from
// "not asked yet".
void offer_or_note(ProfileField& field, const std::optional<std::string>& value, ProfileSource source,
                   std::string_view read_at) {
  if (value) {
    field.offer(*value, source, read_at);
  } else {
    note_consulted(field, source);
  }
}

// The study year a sheet's formation ends with: "… A2" or "… a3" ("A+3" and
// "A03" read too).
std::optional<std::uint64_t> sheet_study_year(std::string_view formation) {
  const auto words = unicode::split_whitespace(formation);
  if (words.empty()) return std::nullopt;
  const std::string_view last = words.back();
  if (last.empty() || (last.front() != 'A' && last.front() != 'a')) return std::nullopt;
  const std::string_view number = last.substr(1);
  if (!number.empty() && number.front() == '-') return std::nullopt;
  return numbers::parse_u64(number);
}

}  // namespace

// The switch has no default so that compilers can warn when a new source is left unranked; the
// return after it covers values outside the enumeration.
bool is_primary(ProfileSource source) {
  switch (source) {
    case ProfileSource::ParcoursTab:
    case ProfileSource::DossierScolarite:
    case ProfileSource::EmargementHeader:
      return true;
    case ProfileSource::MoodleGroups:
    case ProfileSource::CampusVotes:
      return false;
  }
  return false;
}

std::string normalize_reading(std::string_view value) {
  std::string collapsed;
  for (const auto word : unicode::split_whitespace(value)) {
    if (!collapsed.empty()) collapsed.push_back(' ');
    collapsed.append(word);
  }
  return unicode::to_upper(collapsed);
}

void ProfileField::offer(std::string value, ProfileSource source, std::string_view read_at) {
  // Recorded before the blank test, so a source that answered with blanks counts as consulted even
  // though it supplies no reading.
  note_consulted(*this, source);
  if (unicode::trim(value).empty()) return;
  FieldReading incoming{std::move(value), source, std::string(read_at)};
  if (!reading) {
    reading = std::move(incoming);
  } else {
    resolve(*reading, std::move(incoming));
  }
}

void ProfileField::resolve(FieldReading current, FieldReading incoming) {
  const bool incoming_primary = is_primary(incoming.source);
  // No conflict is recorded here: a secondary value gives way silently, whatever it said.
  if (incoming_primary && !is_primary(current.source)) {
    reading = std::move(incoming);
    return;
  }
  // A secondary reading never replaces or disputes a stored one, so between two secondaries the
  // first stays.
  if (!incoming_primary) return;
  // The first conflict is kept; later disagreeing primaries do not overwrite it.
  if (conflict || agree(current.value, incoming.value)) return;
  conflict = std::move(incoming);
}

void StudentProfile::apply_parcours(const parcours::ParcoursReading& parsed, std::string_view read_at) {
  // Noted up front because the offers below are skipped when no current inscription is marked or
  // its index is out of range.
  note_consulted(formation, ProfileSource::ParcoursTab);
  note_consulted(year, ProfileSource::ParcoursTab);
  if (parsed.current && *parsed.current < parsed.inscriptions.size()) {
    const Inscription& now = parsed.inscriptions[*parsed.current];
    formation.offer(now.formation, ProfileSource::ParcoursTab, read_at);
    year.offer(std::to_string(now.year) + " - " + now.level, ProfileSource::ParcoursTab, read_at);
  }
  // The list is replaced whole, not merged, even when there is no current inscription.
  inscriptions = parsed.inscriptions;
}

void StudentProfile::apply_dossier(const dossier::DossierScolarite& record, std::string_view read_at) {
  constexpr auto kSource = ProfileSource::DossierScolarite;
  offer_or_note(campus, record.campus, kSource, read_at);
  offer_or_note(entry_date, record.entry_date, kSource, read_at);
  offer_or_note(exit_date, record.exit_date, kSource, read_at);
  offer_or_note(lv2, record.lv2, kSource, read_at);
  offer_or_note(taf_a2, record.taf_a2, kSource, read_at);
  offer_or_note(taf_a3, record.taf_a3, kSource, read_at);
  offer_or_note(cursus, record.cursus, kSource, read_at);
}

void StudentProfile::apply_sheet(const std::optional<emargement::header::SheetHeader>& header,
                                 std::string_view read_at) {
  if (!header) return;
  // Unlike the fields with sources, names are plain values: the latest sheet with a non-blank name
  // wins, and a blank one leaves the earlier name.
  if (const auto first = unicode::trim(header->first_name); !first.empty()) first_name = first;
  if (const auto last = unicode::trim(header->last_name); !last.empty()) last_name = last;
  const std::string_view taf = unicode::trim(header->taf);
  if (taf.empty()) return;
  const auto study_year = sheet_study_year(header->formation);
  ProfileField* target = nullptr;
  // The sheet does not say which year its taf belongs to, so the end of the formation decides: "…
  // A2" fills taf_a2, "… A3" fills taf_a3. With any other ending the taf is dropped and neither
  // field is touched.
  if (study_year == 2u) target = &taf_a2;
  if (study_year == 3u) target = &taf_a3;
  if (target) target->offer(std::string(taf), ProfileSource::EmargementHeader, read_at);
}

}  // namespace velk_core::profile
