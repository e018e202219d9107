// Compiles the client files into C++ at build time: one source holding
// every file's bytes and the table of names that `velk::routes::static_files`
// serves from.
//
//   embedc <out source> <name>=<file>...
//
// A name is the file's path below "/static/" ("icons/icon-192.png").
#include <algorithm>
#include <filesystem>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include "tools/generated_source.hpp"

namespace {

using velk::tools::Failure;

struct Entry {
  std::string name;
  std::filesystem::path file;
};

// The names the server can ask for: plain downward paths.
bool plain_name(std::string_view name) {
  if (name.empty() || name.find_first_of(std::string_view("\\\0\"", 3)) != std::string_view::npos) return false;
  for (;;) {
    const auto slash = name.find('/');
    const std::string_view segment = name.substr(0, slash);
    if (segment.empty() || segment == "." || segment == "..") return false;
    if (slash == std::string_view::npos) return true;
    name.remove_prefix(slash + 1);
  }
}

Entry parse_entry(std::string_view argument) {
  const auto eq = argument.find('=');
  if (eq == std::string_view::npos) throw Failure{"expected <name>=<file>, got " + std::string(argument)};
  Entry e{std::string(argument.substr(0, eq)), std::filesystem::path(std::string(argument.substr(eq + 1)))};
  if (!plain_name(e.name)) throw Failure{"not a plain file name: " + e.name};
  return e;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: embedc <out source> <name>=<file>...\n";
    return 2;
  }
  try {
    std::vector<Entry> entries;
    for (int i = 2; i < argc; ++i) entries.push_back(parse_entry(argv[i]));
    std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.name < b.name; });
    for (std::size_t i = 1; i < entries.size(); ++i) {
      if (entries[i].name == entries[i - 1].name) throw Failure{"two files named " + entries[i].name};
    }

    std::string s = "// Generated from the client files by tools/embedc; do not edit.\n";
    s += "#include \"src/routes/static_files.hpp\"\n\nnamespace velk::routes::static_files {\n\nnamespace {\n";
    for (std::size_t i = 0; i < entries.size(); ++i) {
      s += "\n// " + entries[i].name + "\nconstexpr char kBody" + std::to_string(i) + "[] =\n      " +
           velk::tools::cpp_literal(velk::tools::read_file(entries[i].file)) + ";\n";
    }
    s += "\nconstexpr File kFiles[] = {\n";
    for (std::size_t i = 0; i < entries.size(); ++i) {
      const std::string body = "kBody" + std::to_string(i);
      s += "    {\"" + entries[i].name + "\", std::string_view(" + body + ", sizeof " + body + " - 1)},\n";
    }
    if (entries.empty()) s += "    {},\n";
    s += "};\n\n}  // namespace\n\n";
    s += "std::span<const File> embedded() { return std::span<const File>(kFiles, " +
         std::to_string(entries.size()) + "); }\n\n}  // namespace velk::routes::static_files\n";
    velk::tools::write_if_changed(argv[1], s);
  } catch (const Failure& f) {
    std::cerr << "embedc: " << f.message << "\n";
    return 1;
  } catch (const std::exception& e) {
    std::cerr << "embedc: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
