// Matching the learner names an event lists to the people of the directory,
// whatever the case, accents, word order or compound-name spelling, and never
// guessing between two people who carry the same name.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "core/annuaire.hpp"
#include "core/json.hpp"

namespace velk_core::roster {

using models::AnnuaireEntry;

// One listed person; `id_objet` is empty when the name has no unambiguous
// match in the directory. Only ever written.
struct RosterMember {
  std::string name;
  std::string id_objet;

  static constexpr std::string_view json_name = "RosterMember";
  static constexpr auto json_fields() {
    using json::field;
    return std::tuple{field("name", &RosterMember::name), field("id_objet", &RosterMember::id_objet)};
  }
  friend bool operator==(const RosterMember&, const RosterMember&) = default;
};

// White-space runs become one space; no blank at either end.
std::string tidy(std::string_view name);

// The folded words of a name, split at blanks, apostrophes (' and U+2019) and
// hyphens, in ascending byte order: equal keys mean the same name.
std::vector<std::string> name_key(std::string_view name);

// Name key to directory id, built once from a directory and then only read.
class RosterIndex {
 public:
  static RosterIndex build(std::span<const AnnuaireEntry> entries);

  // The id of the one person with this name; none when nobody, or more than
  // one person, has it.
  std::optional<std::string_view> resolve(std::string_view name) const;

 private:
  // nullopt: several people share the key.
  std::unordered_map<std::string, std::optional<std::string>> ids_;
};

// The listed names, tidied, once per name key (the first spelling wins), each
// with its directory id, ordered by folded name.
std::vector<RosterMember> resolve_roster(std::span<const std::string> names, std::span<const AnnuaireEntry> entries);

}  // namespace velk_core::roster
