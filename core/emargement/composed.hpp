// A sheet header put together from the student profile and the Moodle
// account, for students whose official sheet is not published. Nothing is
// guessed: each value that cannot be read with certainty is reported.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "core/emargement/header.hpp"
#include "core/result.hpp"

namespace velk_core::emargement::composed {

using header::CampusTable;
using header::SheetHeader;

enum class GapField { LastName, FirstName, Formation, Taf, Campus };
enum class GapReason { Unwritten, Misread, Conflict };

struct HeaderGap {
  GapField field;
  GapReason reason;

  // "le campus (deux sources ne disent pas la même chose)"
  std::string say_fr() const;
  friend bool operator==(const HeaderGap&, const HeaderGap&) = default;
};

// What the composition needs of one profile field: whether its sources
// disagree and, if not, the current reading.
struct FieldFacts {
  bool conflict = false;
  std::optional<std::string> value;
};

struct ProfileFacts {
  FieldFacts year;
  FieldFacts taf_a2;
  FieldFacts taf_a3;
  FieldFacts campus;
};

// A profile field record has a `conflict` member that tests true when two
// sources disagree and an optional `reading` with a text `value`.
template <class Field>
FieldFacts facts_of(const Field& f) {
  FieldFacts out;
  out.conflict = static_cast<bool>(f.conflict);
  if (!out.conflict && f.reading) out.value = std::string(f.reading->value);
  return out;
}

// A student profile record has the fields `year`, `taf_a2`, `taf_a3` and
// `campus`, each such a field record.
template <class Profile>
ProfileFacts profile_facts(const Profile& p) {
  return ProfileFacts{facts_of(p.year), facts_of(p.taf_a2), facts_of(p.taf_a3), facts_of(p.campus)};
}

using Composed = Result<SheetHeader, std::vector<HeaderGap>>;

// The header, with an empty contract and no unit rows, or the gaps in the
// order last name, first name, formation (then TAF), campus.
Composed compose_header(const ProfileFacts& profile, std::string_view first_name, std::string_view last_name,
                        const CampusTable& campuses = {});

template <class Profile>
  requires(!std::is_same_v<Profile, ProfileFacts>)
Composed compose_header(const Profile& profile, std::string_view first_name, std::string_view last_name,
                        const CampusTable& campuses = {}) {
  return compose_header(profile_facts(profile), first_name, last_name, campuses);
}

}  // namespace velk_core::emargement::composed
