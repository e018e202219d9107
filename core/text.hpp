// The comparison key of names, titles and labels: accents, case and
// surrounding blanks do not count.
#pragma once

#include <string>
#include <string_view>

namespace velk_core::text {

// Trims White_Space, decomposes (NFD), drops every mark (Mn, Mc, Me) and
// applies the full lower-case mapping character by character.
std::string fold(std::string_view text);

// `fold` without the trimming, for texts their callers already cut.
std::string fold_untrimmed(std::string_view text);

}  // namespace velk_core::text
