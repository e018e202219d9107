// The libraries' files are compiled in batches, several files to one
// translation unit, and which files share a batch follows from their order.
// Two files that define the same file-local name (in an unnamed namespace,
// or a namespace-scope constant or static) in one namespace would then fail
// to compile whenever they land in one batch. So no two files of a library
// may do that at all, whatever the batches are today: this test reads every
// source of core/ and src/ and names both files of any such pair.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <unistd.h>

#include "tests/support/paths.hpp"

namespace fs = std::filesystem;

namespace {

// The text without comments, string and character literals' contents, and
// preprocessor lines; newlines kept so that lines can still be counted.
std::string code_only(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  bool line_start = true;
  while (i < text.size()) {
    const char c = text[i];
    if (line_start && (c == ' ' || c == '\t')) {
      out += c;
      ++i;
      continue;
    }
    if (line_start && c == '#') {
      // A directive runs to the end of its line, continuation lines included.
      while (i < text.size() && text[i] != '\n') {
        if (text[i] == '\\' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
        ++i;
      }
      continue;
    }
    line_start = false;
    if (c == '\n') {
      out += c;
      line_start = true;
      ++i;
    } else if (c == '/' && i + 1 < text.size() && text[i + 1] == '/') {
      while (i < text.size() && text[i] != '\n') ++i;
    } else if (c == '/' && i + 1 < text.size() && text[i + 1] == '*') {
      const auto end = text.find("*/", i + 2);
      const std::size_t stop = end == std::string_view::npos ? text.size() : end + 2;
      for (; i < stop; ++i) out += text[i] == '\n' ? '\n' : ' ';
    } else if (c == 'R' && i + 1 < text.size() && text[i + 1] == '"' &&
               (i == 0 || !(std::isalnum(static_cast<unsigned char>(text[i - 1])) || text[i - 1] == '_'))) {
      const auto open = text.find('(', i + 2);
      if (open == std::string_view::npos) break;
      const std::string closing = ")" + std::string(text.substr(i + 2, open - i - 2)) + "\"";
      const auto end = text.find(closing, open);
      const std::size_t stop = end == std::string_view::npos ? text.size() : end + closing.size();
      out += "\"\"";
      for (; i < stop; ++i) {
        if (text[i] == '\n') out += '\n';
      }
    } else if (c == '"' || c == '\'') {
      // A digit separator is not a character literal.
      if (c == '\'' && i > 0 && std::isxdigit(static_cast<unsigned char>(text[i - 1]))) {
        ++i;
        continue;
      }
      out += c;
      ++i;
      while (i < text.size() && text[i] != c && text[i] != '\n') {
        if (text[i] == '\\') ++i;
        ++i;
      }
      out += c;
      ++i;
    } else {
      out += c;
      ++i;
    }
  }
  return out;
}

struct Token {
  std::string text;
  int line;
};

std::vector<Token> tokens_of(const std::string& code) {
  std::vector<Token> tokens;
  int line = 1;
  std::size_t i = 0;
  auto word = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; };
  while (i < code.size()) {
    const char c = code[i];
    if (c == '\n') {
      ++line;
      ++i;
    } else if (std::isspace(static_cast<unsigned char>(c))) {
      ++i;
    } else if (word(c)) {
      std::size_t j = i;
      while (j < code.size() && word(code[j])) ++j;
      tokens.push_back({code.substr(i, j - i), line});
      i = j;
    } else if (c == ':' && i + 1 < code.size() && code[i + 1] == ':') {
      tokens.push_back({"::", line});
      i += 2;
    } else {
      tokens.push_back({std::string(1, c), line});
      ++i;
    }
  }
  return tokens;
}

// One file-local definition: the named namespace it is in (unnamed ones are
// left out: in one batch they are all the same namespace), what it is and,
// for a function, its parameters (an overload is not a collision).
struct Local {
  std::string key;
  int line;
};

bool is_word(const std::string& t) {
  return !t.empty() && (std::isalpha(static_cast<unsigned char>(t[0])) || t[0] == '_');
}

const std::set<std::string, std::less<>> kNotNames = {
    "const", "constexpr", "static", "inline", "struct", "class", "enum", "union", "unsigned", "signed",
    "int", "char", "bool", "void", "auto", "long", "short", "double", "float", "operator", "template",
    "typename", "extern", "thread_local", "volatile", "noexcept", "return", "if", "for", "while",
};

// Reads one declaration at namespace scope, its tokens from `begin` to its
// end (`;` or the `{` of a body or of an initializer), and records its
// name when it has internal linkage.
void read_declaration(const std::vector<Token>& tokens, std::size_t begin, std::size_t end, bool unnamed,
                      const std::string& ns, std::vector<Local>& out) {
  if (begin >= end) return;
  std::vector<std::string> words;
  for (std::size_t i = begin; i < end; ++i) words.push_back(tokens[i].text);
  auto has = [&](std::string_view w) { return std::find(words.begin(), words.end(), w) != words.end(); };
  if (words[0] == "using" || words[0] == "namespace" || words[0] == "template" || words[0] == "friend" ||
      words[0] == "extern" || words[0] == "static_assert" || words[0] == "typedef")
    return;
  // `const` makes a variable file-local only where it qualifies the
  // variable itself, not what it points to (`const char* name`).
  const auto last_pointer = std::find(words.rbegin(), words.rend(), "*");
  const bool const_itself =
      has("const") && (last_pointer == words.rend() || std::find(words.rbegin(), last_pointer, "const") != last_pointer);
  const bool internal =
      unnamed || ((has("static") || has("constexpr") || const_itself) && !has("inline") && !has("extern"));
  if (!internal) return;
  // A type defined here: `struct Name {`, `enum class Name : T {`.
  if (words[0] == "struct" || words[0] == "class" || words[0] == "union" || words[0] == "enum") {
    std::size_t at = 1;
    if (words[0] == "enum" && at < words.size() && (words[at] == "class" || words[at] == "struct")) ++at;
    const bool defined = end < tokens.size() && tokens[end].text == "{";
    if (at < words.size() && is_word(words[at]) && defined && (at + 1 == words.size() || words[at + 1] == ":" ||
                                                                 words[at + 1] == "final")) {
      out.push_back({ns + "::" + words[at], tokens[begin + at].line});
      return;
    }
  }
  // A function: the last name before the first "(" at this level, then its
  // parameters as written.
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (words[i] == "=") break;
    if (words[i] == "(") {
      if (i == 0 || !is_word(words[i - 1]) || kNotNames.count(words[i - 1]) != 0) return;
      if (i >= 2 && words[i - 2] == "::") return;  // a member defined out of its class
      const bool body = end < tokens.size() && tokens[end].text == "{";
      const bool variable = !body;  // `T name(args);` is a variable here, or a declaration only
      if (variable) {
        // A declaration without a body defines nothing.
        return;
      }
      int depth = 0;
      std::string parameters;
      for (std::size_t j = i; j < words.size(); ++j) {
        if (words[j] == "(") ++depth;
        if (words[j] == ")") --depth;
        parameters += words[j] + " ";
        if (depth == 0) break;
      }
      out.push_back({ns + "::" + words[i - 1] + parameters, tokens[begin + i - 1].line});
      return;
    }
  }
  // A variable: the name before "=", "{" or the end.
  std::size_t name_at = words.size();
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (words[i] == "=" || words[i] == "[") {
      name_at = i;
      break;
    }
  }
  if (name_at == 0) return;
  const std::string& name = words[name_at - 1];
  if (!is_word(name) || kNotNames.count(name) != 0) return;
  if (name_at >= 2 && words[name_at - 2] == "::") return;  // a static member defined here
  out.push_back({ns + "::" + name, tokens[begin + name_at - 1].line});
}

std::vector<Local> file_locals(const std::string& text) {
  const std::vector<Token> tokens = tokens_of(code_only(text));
  struct Scope {
    bool is_namespace;
    bool unnamed;
    std::string name;  // the named namespace path this scope is in
  };
  std::vector<Scope> scopes = {{true, false, ""}};
  std::vector<Local> out;
  std::size_t statement = 0;
  int paren = 0;
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    const std::string& t = tokens[i].text;
    const bool at_namespace_scope = std::all_of(scopes.begin(), scopes.end(), [](const Scope& s) { return s.is_namespace; });
    if (t == "(") ++paren;
    if (t == ")") --paren;
    if (t == "{") {
      if (at_namespace_scope && paren == 0) {
        // `namespace a::b {`, `namespace {`, `inline namespace v1 {`.
        std::size_t k = statement;
        if (k < i && tokens[k].text == "inline") ++k;
        if (k < i && tokens[k].text == "namespace") {
          std::string name;
          for (std::size_t j = k + 1; j < i; ++j) name += tokens[j].text;
          const Scope& outer = scopes.back();
          if (name.empty()) {
            scopes.push_back({true, true, outer.name});
          } else {
            scopes.push_back({true, outer.unnamed, outer.name + "::" + name});
          }
          statement = i + 1;
          continue;
        }
        const bool unnamed = std::any_of(scopes.begin(), scopes.end(), [](const Scope& s) { return s.unnamed; });
        if (!(i > statement && tokens[statement].text == "extern")) {
          read_declaration(tokens, statement, i, unnamed, scopes.back().name, out);
        }
      }
      scopes.push_back({false, false, scopes.back().name});
      continue;
    }
    if (t == "}") {
      if (scopes.size() > 1) scopes.pop_back();
      if (std::all_of(scopes.begin(), scopes.end(), [](const Scope& s) { return s.is_namespace; })) {
        statement = i + 1;
        // A definition followed by its declarators, as in `struct {…} x;`, or
        // a brace initializer, `T name{…};`: skip to its end.
        if (i + 1 < tokens.size() && tokens[i + 1].text == ";") statement = i + 2;
      }
      continue;
    }
    if (t == ";" && at_namespace_scope && paren == 0) {
      const bool unnamed = std::any_of(scopes.begin(), scopes.end(), [](const Scope& s) { return s.unnamed; });
      read_declaration(tokens, statement, i, unnamed, scopes.back().name, out);
      statement = i + 1;
    }
  }
  return out;
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The clashes among the given files (paths relative to the root): one line
// per name two files define, naming both.
std::vector<std::string> clashes(const fs::path& root, const std::vector<std::string>& files) {
  std::map<std::string, std::pair<std::string, int>> first;
  std::vector<std::string> found;
  for (const auto& file : files) {
    std::set<std::string> seen_here;
    for (const auto& local : file_locals(read_file(root / file))) {
      if (!seen_here.insert(local.key).second) continue;
      const auto [at, fresh] = first.emplace(local.key, std::make_pair(file, local.line));
      if (!fresh) {
        found.push_back(local.key + " is defined in " + at->second.first + ":" + std::to_string(at->second.second) +
                        " and in " + file + ":" + std::to_string(local.line));
      }
    }
  }
  return found;
}

// The files src/CMakeLists.txt builds apart from the server library: the
// child mode's entry and the two modules loaded at their first use.
const std::set<std::string, std::less<>> kBuiltApart = {
    "src/app/child.cpp", "src/emargement/letterhead_pdf.cpp", "src/modules/push_crypto.cpp"};

std::vector<std::string> sources_under(const fs::path& root, const std::string& folder) {
  std::vector<std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(root / folder)) {
    const std::string file = fs::relative(entry.path(), root).generic_string();
    if (entry.is_regular_file() && entry.path().extension() == ".cpp" && kBuiltApart.count(file) == 0) {
      files.push_back(file);
    }
  }
  std::sort(files.begin(), files.end());
  return files;
}

fs::path root() { return fs::path(velk_test::paths::source_dir); }

TEST(FileLocalNames, TheReaderFindsWhatABatchWouldRefuse) {
  const std::string a = R"(
#include "x.hpp"
namespace velk::schedule {
namespace {
constexpr std::string_view kLog = "a";  // a comment { with a brace
struct Row { int n; };
int twice(int n) { return 2 * n; }
int twice(double n) { return 3; }
}  // namespace
const char* kName = "not file-local";
constexpr int kLimit = 4;
void api(int n) {
  constexpr int kInside = 1;
}
}  // namespace velk::schedule
namespace velk::other {
namespace {
constexpr int kLog = 1;
}
}
)";
  std::set<std::string> keys;
  for (const auto& local : file_locals(a)) keys.insert(local.key);
  const std::set<std::string> expected = {"::velk::schedule::kLog", "::velk::schedule::Row",
                                          "::velk::schedule::twice( int n ) ", "::velk::schedule::twice( double n ) ",
                                          "::velk::schedule::kLimit", "::velk::other::kLog"};
  EXPECT_EQ(keys, expected);
}

TEST(FileLocalNames, TwoFilesWithOneNameInOneNamespaceAreBothNamed) {
  const fs::path dir = fs::temp_directory_path() / ("velk-file-locals-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  std::ofstream(dir / "one.cpp") << "namespace velk::schedule {\nnamespace {\nconstexpr int kLog = 1;\n}\n}\n";
  std::ofstream(dir / "two.cpp") << "namespace velk::schedule {\n\nconstexpr int kLog = 2;\n}\n";
  std::ofstream(dir / "three.cpp") << "namespace velk::emargement {\nnamespace {\nconstexpr int kLog = 3;\n}\n}\n";
  const auto found = clashes(dir, {"one.cpp", "two.cpp", "three.cpp"});
  fs::remove_all(dir);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0], "::velk::schedule::kLog is defined in one.cpp:3 and in two.cpp:3");
}

TEST(FileLocalNames, NoTwoFilesOfALibraryDefineOneFileLocalName) {
  for (const auto& file : kBuiltApart) EXPECT_TRUE(fs::exists(root() / file)) << file;
  for (const std::string library : {"core", "src"}) {
    for (const auto& clash : clashes(root(), sources_under(root(), library))) ADD_FAILURE() << clash;
  }
}

}  // namespace
