// Plain text out of a snippet cut from a page by string search.
#pragma once

#include <string>
#include <string_view>

namespace velk_core::html_text {

// A text without '&' comes back unchanged (markup included). Otherwise the
// text is parsed as the content of a body element and its text nodes are
// joined, so character references are decoded and tags dropped.
std::string decode_entities(std::string_view text);

}  // namespace velk_core::html_text
