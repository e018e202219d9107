/*
 * Turns a snippet into plain text, running the HTML parser only when an '&' occurs.
 */
#include "core/html_text.hpp"

#include "core/html.hpp"

namespace velk_core::html_text {

std::string decode_entities(std::string_view text) {
  if (text.find('&') == std::string_view::npos) return std::string(text);
  auto doc = html::Document::parse_fragment(text);
  return doc.root().text();
}

}  // namespace velk_core::html_text
