/*
 * Builds an attendance sheet header from profile readings and account names, or lists what stops
 * it. compose_header goes through the fields in a fixed order; a step either fills its part of the
 * header or adds a gap, and a single gap turns the whole result into an error. The formation is
 * settled before the TAF because its year digit picks which TAF reading counts. The small readers
 * in front of it keep apart a value that is absent and one that is present in an unexpected form,
 * and say_fr words a gap in French.
 */
#include "core/emargement/composed.hpp"

#include "core/ascii.hpp"
#include "core/unicode.hpp"

namespace velk_core::emargement::composed {
namespace {

std::string_view field_name(GapField f) {
  switch (f) {
    case GapField::LastName: return "le nom";
    case GapField::FirstName: return "le prénom";
    case GapField::Formation: return "la formation";
    case GapField::Taf: return "la TAF";
    case GapField::Campus: return "le campus";
  }
  return {};
}

std::string_view reason_text(GapReason r) {
  switch (r) {
    case GapReason::Unwritten: return "aucune source ne l'a écrit";
    case GapReason::Misread: return "la valeur lue n'est pas celle qu'imprime la fiche";
    case GapReason::Conflict: return "deux sources ne disent pas la même chose";
  }
  return {};
}

// The reading of a field, trimmed, or the reason it cannot be used.
Result<std::string_view, GapReason> reading(const FieldFacts& f) {
  // The conflict is tested first, so a disagreement is reported as such whether or not a value
  // came with it. The returned view points into `f.value`, so the facts must outlive it.
  if (f.conflict) return err(GapReason::Conflict);
  const std::string_view v = f.value ? unicode::trim(*f.value) : std::string_view{};
  if (v.empty()) return err(GapReason::Unwritten);
  return v;
}

// "FIP A2" or "FISE A3" at the end of a year reading such as
// "2024-2025 - FISE A2"; the year digit, or none.
std::optional<std::string_view> formation_of(std::string_view year) {
  // The hyphen inside "2024-2025" has no blanks around it, so the last " - " of "2024-2025 - FISE
  // A2" leaves "FISE A2": seven bytes with the digit at index 6. Without a separator the whole
  // reading must have that form.
  const std::size_t sep = year.rfind(" - ");
  const std::string_view f = unicode::trim(sep == std::string_view::npos ? year : year.substr(sep + 3));
  const bool fip = f.size() == 6 && f.starts_with("FIP A") && ascii::is_digit(f[5]);
  const bool fise = f.size() == 7 && f.starts_with("FISE A") && ascii::is_digit(f[6]);
  if (!fip && !fise) return std::nullopt;
  return f;
}

// The leading code of a TAF reading ("ILSD - Ingénierie..." gives ILSD).
std::optional<std::string> taf_token(std::string_view v) {
  std::string_view token = v;
  std::size_t chars = 0;
  bool clean = true;
  for (std::size_t i = 0; i < v.size();) {
    const std::size_t at = i;
    const char32_t c = unicode::next(v, i);
    if (unicode::is_white_space(c) || c == U'(' || c == U',' || c == U'-' || c == U'/' || c == U':') {
      token = v.substr(0, at);
      break;
    }
    ++chars;
    clean = clean && unicode::is_alphanumeric(c);
  }
  // Code points are counted, not bytes, so a single accented letter is still too short. A sign
  // inside the code, as in "A&B", refuses it too.
  if (chars < 2 || !clean) return std::nullopt;
  return unicode::to_upper(token);
}

}  // namespace

std::string HeaderGap::say_fr() const {
  std::string out(field_name(field));
  out += " (";
  out += reason_text(reason);
  out += ')';
  return out;
}

Composed compose_header(const ProfileFacts& profile, std::string_view first_name, std::string_view last_name,
                        const CampusTable& campuses) {
  std::vector<HeaderGap> gaps;
  SheetHeader h;
  h.last_name = std::string(unicode::trim(last_name));
  h.first_name = std::string(unicode::trim(first_name));
  if (h.last_name.empty()) gaps.push_back({GapField::LastName, GapReason::Unwritten});
  if (h.first_name.empty()) gaps.push_back({GapField::FirstName, GapReason::Unwritten});

  if (auto year = reading(profile.year); !year) {
    gaps.push_back({GapField::Formation, year.error()});
  } else if (auto formation = formation_of(*year); !formation) {
    gaps.push_back({GapField::Formation, GapReason::Misread});
  } else {
    h.formation = std::string(*formation);
    const char level = h.formation.back();
    const FieldFacts* taf = level == '2' ? &profile.taf_a2 : level == '3' ? &profile.taf_a3 : nullptr;
    // A level other than 2 or 3, as in "FIP A1", has no TAF field to read, so it ends in a gap.
    if (!taf) {
      gaps.push_back({GapField::Taf, GapReason::Unwritten});
    } else if (auto value = reading(*taf); !value) {
      gaps.push_back({GapField::Taf, value.error()});
    } else if (auto token = taf_token(*value); !token) {
      gaps.push_back({GapField::Taf, GapReason::Misread});
    } else {
      h.taf = std::move(*token);
    }
  }

  if (auto campus = reading(profile.campus); !campus) {
    gaps.push_back({GapField::Campus, campus.error()});
  } else {
    const std::string folded = header::fold(*campus);
    bool known = false;
    for (const std::string& name : campuses.sheet_names) {
      if (header::fold(name) == folded) {
        // The comparison is made on folded text, but the header takes the table's own spelling.
        h.campus = name;
        known = true;
        break;
      }
    }
    if (!known) gaps.push_back({GapField::Campus, GapReason::Misread});
  }

  if (!gaps.empty()) return err(std::move(gaps));
  return h;
}

}  // namespace velk_core::emargement::composed
