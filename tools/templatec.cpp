// Compiles the page templates into C++ at build time: one render function
// per template, over the typed record the template names.
//
//   templatec <template root> <out header> <out source> <template.html>...
//
// Template language (a small Jinja-like subset):
//   {{ expr }}         the value, HTML-escaped when it is text; booleans and
//                      integers written as they are (the overloads of
//                      velk::context::templates::write choose by type)
//   {{ expr|raw }}     trusted text, unchanged
//   {{ expr|js }}      a JavaScript string literal, for inside <script>
//   {% record Type %}  the C++ type of the template's record, named `t`
//   {% import "h" %}   a header the record types need
//   {% if e %} {% elif e %} {% else %} {% endif %}
//   {% for x in e %} {% endfor %}
//   {% include "name" with e %}   another template over the record `e`
//                                 (default `t`)
//   {% verbatim "path" %}         a file's text, unchanged (page scripts)
//   {% raw %}...{% endraw %}      text carried as it is
//   {# comment #}
// Expressions are C++ over the record, so a misspelt field fails to compile.
// A statement or comment alone on its line takes the whole line with it.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "tools/generated_source.hpp"

namespace fs = std::filesystem;

namespace {

using velk::tools::cpp_literal;
using velk::tools::Failure;
using velk::tools::read_file;
using velk::tools::write_if_changed;

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\n' || s.front() == '\r')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

bool starts_with_word(std::string_view s, std::string_view word) {
  if (s.substr(0, word.size()) != word) return false;
  return s.size() == word.size() || s[word.size()] == ' ' || s[word.size()] == '\t';
}

// "templates/shell/head.html" below the root gives "render_shell_head".
std::string function_name(const std::string& template_name) {
  std::string out = "render_";
  for (char c : template_name) {
    const bool word = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    out += word ? c : '_';
  }
  return out;
}

std::string template_name(const fs::path& root, const fs::path& file) {
  fs::path rel = fs::relative(file, root);
  rel.replace_extension();
  return rel.generic_string();
}

std::string quoted_argument(std::string_view rest, const std::string& where) {
  rest = trim(rest);
  if (rest.size() < 2 || rest.front() != '"') throw Failure{where + ": expected a quoted name"};
  auto end = rest.find('"', 1);
  if (end == std::string_view::npos) throw Failure{where + ": unterminated quoted name"};
  return std::string(rest.substr(1, end - 1));
}

struct Compiled {
  std::string name;
  std::string record;
  std::vector<std::string> imports;
  std::string body;
};

class Compiler {
 public:
  Compiler(const fs::path& root, const fs::path& file) : root_(root), file_(file), text_(read_file(file)) {
    out_.name = template_name(root, file);
  }

  Compiled run() {
    std::size_t pos = 0;
    while (pos < text_.size()) {
      const auto open = text_.find('{', pos);
      if (open == std::string::npos || open + 1 >= text_.size()) {
        pending_ += text_.substr(pos);
        break;
      }
      const char kind = text_[open + 1];
      if (kind != '{' && kind != '%' && kind != '#') {
        pending_ += text_.substr(pos, open + 1 - pos);
        pos = open + 1;
        continue;
      }
      pending_ += text_.substr(pos, open - pos);
      const std::string closer = kind == '{' ? "}}" : kind == '%' ? "%}" : "#}";
      const auto close = text_.find(closer, open + 2);
      if (close == std::string::npos) fail(open, "unterminated tag");
      std::string_view inner = trim(std::string_view(text_).substr(open + 2, close - open - 2));
      std::size_t after = close + 2;
      if (kind == '{') {
        flush();
        expression(inner, open);
        pos = after;
        continue;
      }
      const bool alone = alone_on_line(after);
      if (alone) {
        trim_line_start();
        after = skip_line_end(after);
      }
      if (kind == '#') {
        pos = after;
        continue;
      }
      if (inner == "raw") {
        const auto end = text_.find("{% endraw %}", after);
        if (end == std::string::npos) fail(open, "raw without endraw");
        pending_ += text_.substr(after, end - after);
        pos = end + 12;
        if (alone_on_line(pos)) {
          trim_line_start();
          pos = skip_line_end(pos);
        }
        continue;
      }
      flush();
      statement(inner, open);
      line_start_ = alone;
      pos = after;
    }
    flush();
    if (!blocks_.empty()) fail(text_.size(), "unclosed " + blocks_.back());
    if (out_.record.empty()) fail(0, "no {% record %} statement");
    return out_;
  }

 private:
  [[noreturn]] void fail(std::size_t offset, const std::string& message) {
    std::size_t line = 1;
    for (std::size_t i = 0; i < offset && i < text_.size(); ++i) line += text_[i] == '\n';
    throw Failure{file_.string() + ":" + std::to_string(line) + ": " + message};
  }

  // A statement alone on its line takes the indentation before it (already
  // in `pending_`) and the line end after it.
  bool alone_on_line(std::size_t after) const {
    std::size_t i = after;
    while (i < text_.size() && (text_[i] == ' ' || text_[i] == '\t')) ++i;
    if (i != text_.size() && text_[i] != '\n') return false;
    for (auto it = pending_.rbegin(); it != pending_.rend(); ++it) {
      if (*it == '\n') return true;
      if (*it != ' ' && *it != '\t') return false;
    }
    return line_start_;
  }
  std::size_t skip_line_end(std::size_t after) const {
    std::size_t i = after;
    while (i < text_.size() && (text_[i] == ' ' || text_[i] == '\t')) ++i;
    return i == text_.size() ? i : i + 1;
  }
  void trim_line_start() {
    while (!pending_.empty() && (pending_.back() == ' ' || pending_.back() == '\t')) pending_.pop_back();
  }

  void flush() {
    if (!pending_.empty()) {
      line_start_ = pending_.back() == '\n';
      emit("out.append(" + cpp_literal(pending_) + ", " + std::to_string(pending_.size()) + ");");
      pending_.clear();
    }
  }
  void emit(const std::string& line) {
    out_.body += std::string(2 + 2 * blocks_.size(), ' ');
    out_.body += line;
    out_.body += '\n';
  }

  void expression(std::string_view inner, std::size_t at) {
    std::string_view filter;
    const auto bar = inner.rfind('|');
    if (bar != std::string_view::npos && bar > 0 && inner[bar - 1] != '|') {
      filter = trim(inner.substr(bar + 1));
      if (filter == "raw" || filter == "js") {
        inner = trim(inner.substr(0, bar));
      } else {
        filter = {};
      }
    }
    if (inner.empty()) fail(at, "empty expression");
    const std::string writer = filter == "raw" ? "write_raw" : filter == "js" ? "write_js" : "write";
    emit("::velk::context::templates::" + writer + "(out, (" + std::string(inner) + "));");
    line_start_ = false;
  }

  void statement(std::string_view inner, std::size_t at) {
    const std::string where = file_.string();
    if (starts_with_word(inner, "record")) {
      out_.record = std::string(trim(inner.substr(6)));
    } else if (starts_with_word(inner, "import")) {
      out_.imports.push_back(quoted_argument(inner.substr(6), where));
    } else if (starts_with_word(inner, "if")) {
      emit("if (" + std::string(trim(inner.substr(2))) + ") {");
      blocks_.push_back("if");
    } else if (starts_with_word(inner, "elif")) {
      close_block(at, "if", "elif");
      emit("} else if (" + std::string(trim(inner.substr(4))) + ") {");
      blocks_.push_back("if");
    } else if (inner == "else") {
      close_block(at, "if", "else");
      emit("} else {");
      blocks_.push_back("if");
    } else if (inner == "endif") {
      close_block(at, "if", "endif");
      emit("}");
    } else if (starts_with_word(inner, "for")) {
      std::string_view rest = trim(inner.substr(3));
      const auto in = rest.find(" in ");
      if (in == std::string_view::npos) fail(at, "for without 'in'");
      emit("for (const auto& " + std::string(trim(rest.substr(0, in))) + " : (" + std::string(trim(rest.substr(in + 4))) +
           ")) {");
      blocks_.push_back("for");
    } else if (inner == "endfor") {
      close_block(at, "for", "endfor");
      emit("}");
    } else if (starts_with_word(inner, "include")) {
      std::string_view rest = trim(inner.substr(7));
      const std::string name = quoted_argument(rest, where);
      std::string_view args = trim(rest.substr(name.size() + 2));
      std::string record = "t";
      if (starts_with_word(args, "with")) {
        record = std::string(trim(args.substr(4)));
      } else if (!args.empty()) {
        fail(at, "include takes only 'with <record>'");
      }
      emit(function_name(name) + "(out, " + record + ");");
    } else if (starts_with_word(inner, "verbatim")) {
      const std::string path = quoted_argument(inner.substr(8), where);
      pending_ += read_file(root_ / path);
      flush();
    } else {
      fail(at, "unknown statement '" + std::string(inner) + "'");
    }
  }

  void close_block(std::size_t at, const std::string& kind, const std::string& word) {
    if (blocks_.empty() || blocks_.back() != kind) fail(at, word + " outside " + kind);
    blocks_.pop_back();
  }

  fs::path root_;
  fs::path file_;
  std::string text_;
  std::string pending_;
  bool line_start_ = true;
  std::vector<std::string> blocks_;
  Compiled out_;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::cerr << "usage: templatec <template root> <out header> <out source> <template.html>...\n";
    return 2;
  }
  try {
    const fs::path root = argv[1];
    const fs::path header = argv[2];
    const fs::path source = argv[3];
    std::vector<Compiled> compiled;
    for (int i = 4; i < argc; ++i) compiled.push_back(Compiler(root, argv[i]).run());

    std::set<std::string> imports;
    for (const auto& c : compiled) imports.insert(c.imports.begin(), c.imports.end());
    std::string h = "// Generated from the page templates by tools/templatec; do not edit.\n#pragma once\n\n#include <string>\n\n";
    for (const auto& i : imports) h += "#include \"" + i + "\"\n";
    h += "\nnamespace velk::context::templates {\n\n";
    for (const auto& c : compiled) {
      h += "// " + c.name + ".html\n";
      h += "void " + function_name(c.name) + "(std::string& out, const " + c.record + "& t);\n";
    }
    h += "\n}  // namespace velk::context::templates\n";

    std::string s = "// Generated from the page templates by tools/templatec; do not edit.\n";
    s += "#include \"" + header.filename().string() + "\"\n\n#include \"src/context/template_output.hpp\"\n\n";
    s += "namespace velk::context::templates {\n";
    for (const auto& c : compiled) {
      s += "\nvoid " + function_name(c.name) + "(std::string& out, const " + c.record + "& t) {\n";
      s += "  (void)t;\n";
      s += c.body;
      s += "}\n";
    }
    s += "\n}  // namespace velk::context::templates\n";
    write_if_changed(header, h);
    write_if_changed(source, s);
  } catch (const Failure& f) {
    std::cerr << "templatec: " << f.message << "\n";
    return 1;
  } catch (const std::exception& e) {
    std::cerr << "templatec: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
