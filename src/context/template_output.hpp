// How the compiled page templates write values: text is HTML-escaped, while
// booleans and integers are written as they are. The type picks the form,
// so a template cannot forget to escape a text value.
#pragma once

#include <concepts>
#include <string>
#include <string_view>

namespace velk::context::templates {

// The five characters that can end an attribute value or open markup
// become decimal references (&#38; &#60; &#62; &#34; &#39;); nothing else
// changes.
void append_escaped(std::string& out, std::string_view text);

// A double-quoted JavaScript string literal with the same text, for inside
// a <script> element: quotes, backslashes and controls are escaped, and so
// are "<", ">", "&" and the two line separators, so that the text can close
// neither the string nor the element.
void append_js_string(std::string& out, std::string_view text);

inline void write(std::string& out, std::string_view text) { append_escaped(out, text); }
inline void write(std::string& out, const std::string& text) { append_escaped(out, text); }
inline void write(std::string& out, const char* text) { append_escaped(out, text); }
inline void write(std::string& out, bool value) { out += value ? "true" : "false"; }
template <std::integral I>
  requires(!std::same_as<I, bool> && !std::same_as<I, char>)
void write(std::string& out, I value) {
  out += std::to_string(value);
}

inline void write_raw(std::string& out, std::string_view text) { out.append(text); }
inline void write_js(std::string& out, std::string_view text) { append_js_string(out, text); }

}  // namespace velk::context::templates
