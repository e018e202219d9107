// What the letterhead module (velk_letterhead.so, next to the executable)
// gives: the PDF work of the stamp, so that the PDF object library is
// loaded at the first sheet stamped and not with the program.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "src/emargement/letterhead.hpp"

namespace velk::emargement::letterhead {

struct Part {
  // The stamped PDF; none when the PDF cannot be read or written.
  std::optional<std::string> (*stamped)(std::string_view pdf, const Art& head, const Art& foot);
};

inline constexpr const char* kPartFile = "velk_letterhead.so";
inline constexpr const char* kPartEntry = "velk_letterhead_part";

}  // namespace velk::emargement::letterhead

extern "C" {
using VelkLetterheadEntry = const velk::emargement::letterhead::Part* (*)();
}
